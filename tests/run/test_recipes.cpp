// The recipes that the README, the man page and the demo give a user, run
// as they stand there on a real failing run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

std::string source_text(const std::string& rel) {
  std::ifstream in(std::string(X11CFG_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first line of `text` that holds `marker`, "" when none does.
std::string line_with(const std::string& text, const std::string& marker) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(marker) != std::string::npos) return line;
  return "";
}

// A man page's text as it reads: "\-" is "-" and "\e" a backslash.
std::string unescape_roff(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == 'e')) {
      out += s[i + 1] == '-' ? '-' : '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "grep ... '...'" of a recipe line: from "grep" to the closing quote.
std::string filter_of(const std::string& line) {
  std::size_t from = line.find("grep ");
  std::size_t open = line.find('\'', from);
  std::size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
  if (from == std::string::npos || close == std::string::npos) return "";
  return line.substr(from, close + 1 - from);
}

// The trace filter of the README, the one a user copies; the man page and
// the demo must give the same one.
TEST(Recipes, TheTraceFilterIsTheSameEverywhere) {
  const std::string readme = filter_of(line_with(source_text("README.md"), "X11CFG_TRACE=- x11cfg"));
  ASSERT_NE(readme, "");
  EXPECT_EQ(filter_of(unescape_roff(line_with(source_text("man/x11cfg.1"), "myhost 2>&1 | grep"))), readme);
  EXPECT_EQ(filter_of(line_with(source_text("tools/demo"), "\"$trace\" || true")), readme);
}

// The README's filter on the trace of runs whose index tool failed keeps the
// tool's line with its code (its DosExecPgm succeeded), and drops the calls
// that succeeded.
TEST(Recipes, TheTraceFilterKeepsAFailedIndexRun) {
  const std::string filter = filter_of(line_with(source_text("README.md"), "X11CFG_TRACE=- x11cfg"));
  ASSERT_NE(filter, "");
  struct Case {
    const char* tool_exit;
    const char* kept;
  } cases[] = {
      {"70", R"(DosExecPgm("C:\TCPIP\bin\mkfontdr.exe ", "C:\TCPIP\X11\misc") = 0 -> exit 70 <)"},
      {"kill", R"(DosExecPgm("C:\TCPIP\bin\mkfontdr.exe ", "C:\TCPIP\X11\misc") = 0 -> ended )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool_exit);
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    tree.write("c/TCPIP/X11/misc/fixed.pcf", "old font");
    tree.write("c/TCPIP/X11/miscPM/6x13.xfn", "new font");
    write_index_tool(tree);
    const std::string trace = tree.host("trace");
    ChildEnd run = run_command("OS2_ROOT='" + tree.root() + "' X11CFG_TEST_TOOL_EXIT=" + c.tool_exit +
                                   " X11CFG_TRACE='" + trace + "' '" + built_program("x11cfg") +
                                   "' C 'C:\\TCPIP' myhost",
                               {.cwd = "/"});
    EXPECT_NE(run.status(), 0);

    std::string command = filter;
    command += " '" + trace + "'";
    ChildEnd kept = run_command(command);
    EXPECT_NE(kept.out.find(c.kept), std::string::npos) << kept.out;
    EXPECT_EQ(kept.out.find(") = 0 <"), std::string::npos) << kept.out;
    EXPECT_EQ(kept.out.find("-> exit 0 <"), std::string::npos) << kept.out;
  }
}

}  // namespace
