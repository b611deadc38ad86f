// The recipes that the README, the man page and the demo give a user, run
// as they stand there on a real failing run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

// The first line of `text` that holds `marker`, with the lines that follow
// it while it ends in a pipe (a pipeline carried on), "" when none does.
std::string line_with(const std::string& text, const std::string& marker) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) == std::string::npos) continue;
    for (std::string next; !line.empty() && line.back() == '|' && std::getline(in, next);) {
      next.erase(0, next.find_first_not_of(' '));
      line += " " + next;
    }
    return line;
  }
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

// The greps of a recipe line, each "grep OPTIONS '...'", joined by " | ":
// the filter, without what the line feeds it from.
std::string filter_of(const std::string& line) {
  std::string out;
  for (std::size_t from = line.find("grep "); from != std::string::npos; from = line.find("grep ", from)) {
    std::size_t open = line.find('\'', from);
    std::size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
    if (close == std::string::npos) return "";
    out += (out.empty() ? "" : " | ") + line.substr(from, close + 1 - from);
    from = close;
  }
  return out;
}

// The filter applied to the trace file `trace`.
ChildEnd filtered(const std::string& filter, const std::string& trace) {
  return run_command("cat '" + trace + "' | " + filter);
}

// The number of lines of `text`.
std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// The trace filter of the README, the one a user copies; the man page and
// the demo must give the same one.
TEST(Recipes, TheTraceFilterIsTheSameEverywhere) {
  const std::string readme = filter_of(line_with(source_text("README.md"), "X11CFG_TRACE=- x11cfg"));
  ASSERT_NE(readme, "");
  EXPECT_EQ(filter_of(unescape_roff(line_with(source_text("man/x11cfg.1"), "myhost 2>&1 | grep"))), readme);
  EXPECT_EQ(filter_of(line_with(source_text("tools/demo"), "shown=$(grep")), readme);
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

    ChildEnd kept = filtered(filter, trace);
    EXPECT_NE(kept.out.find(c.kept), std::string::npos) << kept.out;
    EXPECT_EQ(lines_of(kept.out), 1u) << kept.out;
    EXPECT_EQ(kept.out.find(") = 0 <"), std::string::npos) << kept.out;
    EXPECT_EQ(kept.out.find("-> exit 0 <"), std::string::npos) << kept.out;
  }
}

// What every run answers (probes and searches that find nothing, the lock
// files' first open, no record to finish, CJK fonts an archive does not
// hold) is not shown: runs that work show nothing, in each installation and
// on the rerun that finds nothing to do, and one without its index tool the
// one refused start.
TEST(Recipes, TheTraceFilterShowsNothingOrdinary) {
  const std::string filter = filter_of(line_with(source_text("README.md"), "X11CFG_TRACE=- x11cfg"));
  ASSERT_NE(filter, "");
  for (InstallKind kind : {InstallKind::typical, InstallKind::refresh, InstallKind::old_archive}) {
    SCOPED_TRACE(::testing::PrintToString(kind));
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    put_fonts(tree, kind, {"c/TCPIP/X11/misc", "c/TCPIP/X11/miscPM", "c/TCPIP/X11/miscPCF"},
              {"c/TCPIP/X11/75dpi", "c/TCPIP/X11/75dpiPM", "c/TCPIP/X11/75dpiPCF"});
    tree.mkdir("c/TCPIP/bin");
    const std::string trace = tree.host("trace");
    const std::string x11cfg = "OS2_ROOT='" + tree.root() + "' X11CFG_TRACE='" + trace + "' '" +
                               built_program("x11cfg") + "' C 'C:\\TCPIP' myhost";
    ChildEnd missing = run_command(x11cfg, {.cwd = "/"});
    EXPECT_EQ(missing.status(), 2);
    ChildEnd shown = filtered(filter, trace);
    EXPECT_EQ(lines_of(shown.out), 1u) << shown.out;
    EXPECT_NE(shown.out.find(R"(DosQueryAppType("C:\TCPIP\bin\mkfontdr.exe") = 2 )"), std::string::npos)
        << shown.out;

    write_index_tool(tree);
    for (const char* round : {"the run", "the rerun"}) {
      SCOPED_TRACE(round);
      ::unlink(trace.c_str());
      ChildEnd run = run_command(x11cfg, {.cwd = "/"});
      EXPECT_EQ(run.status(), 0) << run.err;
      EXPECT_EQ(filtered(filter, trace).out, "");
    }
  }
}

}  // namespace
