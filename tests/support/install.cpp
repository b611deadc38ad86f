/*
 * Fills drive trees with known font installations and writes shell scripts that stand in for the
 * tools a run calls. The index script appends each call to the file named by X11CFG_TEST_TOOL_LOG,
 * and read_tool_log parses those lines, so the two must change together. Files are made through
 * DriveTree::write, which creates missing parents.
 */
#include "support/install.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

void config_tree(const DriveTree& tree, const std::string& config) {
  tree.write("c/CONFIG.TCP", config);
  tree.mkdir("c/TCPIP");
}

void staged_misc_tree(const DriveTree& tree) {
  config_tree(tree);
  tree.write("c/TCPIP/X11/miscPM/a.xfn", "staged");
  tree.write("c/TCPIP/X11/miscPM/fonts.dir", "");
  tree.write("c/TCPIP/X11/miscPM/fonts.ali", "");
  tree.mkdir("c/TCPIP/X11/misc");
}

std::string source_text(const std::string& rel) {
  // A file that cannot be opened gives "", not an error.
  std::ifstream in(std::string(X11CFG_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_executable(const DriveTree& tree, const std::string& rel, const std::string& text) {
  tree.write(rel, text);
  ::chmod(tree.host(rel).c_str(), 0755);
}

void write_script(const DriveTree& tree, const std::string& rel, const std::string& body) {
  write_executable(tree, rel, "#!/bin/sh\n" + body);
}

// The script logs its call, optionally writes an index, prints a line and then ends as
// X11CFG_TEST_TOOL_EXIT says. With "kill" it dies by SIGKILL. The ending comes last, so a failing
// run still leaves its log line and index.
void write_index_tool(const DriveTree& tree, const std::string& rel, bool rebuilds_index) {
  std::string script =
      "#!/bin/sh\n"
      "if [ -n \"$X11CFG_TEST_TOOL_LOG\" ]; then\n"
      "  printf '%s|%s|%s\\n' \"$(pwd -P)\" \"$#\" \"$*\" >> \"$X11CFG_TEST_TOOL_LOG\"\n"
      "fi\n";
  if (rebuilds_index) {
    // The shell sees ${1##*\\}, which cuts through the last backslash: C:\TCPIP\X11\misc becomes
    // misc. The index path is thus relative, and the tool must run in the parent directory.
    // Standard error is redirected first so that a failure to open fonts.dir stays quiet.
    script +=
        "d=${1##*\\\\}\n"
        "printf 'index of %s\\n' \"$d\" 2>/dev/null > \"$d/fonts.dir\"\n";
  }
  script +=
      "printf 'stand-in index tool: %s\\n' \"$1\"\n"
      "case \"${X11CFG_TEST_TOOL_EXIT:-0}\" in\n"
      "  kill) kill -KILL $$ ;;\n"
      "  *) exit \"${X11CFG_TEST_TOOL_EXIT:-0}\" ;;\n"
      "esac\n";
  write_executable(tree, rel, script);
}

namespace {

void put(const DriveTree& t, const std::string& dir, const std::vector<std::string>& names, const std::string& tag) {
  // The bytes name the origin, as in "active 6x13.pcf", so a test can tell which copy ended up
  // where.
  for (const std::string& n : names) t.write(dir + "/" + n, tag + " " + n + "\n");
}

}  // namespace

// GoogleTest calls PrintTo to show a value in messages and parameter names it prints.
void PrintTo(InstallKind kind, std::ostream* os) {
  switch (kind) {
    case InstallKind::typical: *os << "typical"; return;
    case InstallKind::refresh: *os << "refresh"; return;
    case InstallKind::old_archive: *os << "old_archive"; return;
  }
  *os << "?";
}

void put_fonts(const DriveTree& t, InstallKind kind, const FamilyDirs& misc, const FamilyDirs& dpi) {
  switch (kind) {
    // No archive yet. hanglg16, jiskan16 and k14 have no staged counterpart, while fixed exists
    // only as staged.
    case InstallKind::typical:
      put(t, misc.active, {"6x13.pcf", "cursor.pcf", "hanglg16.pcf", "jiskan16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"},
          "active");
      put(t, misc.staging, {"6x13.xfn", "cursor.xfn", "fixed.xfn", "fonts.dir", "fonts.ali"}, "staged");
      put(t, dpi.active, {"courR12.pcf", "helvR12.pcf", "fonts.dir"}, "active");
      put(t, dpi.staging, {"courR12.xfn", "helvR12.xfn", "fonts.dir", "fonts.ali"}, "staged");
      break;
    // The .xfn fonts are already active and the .pcf files they correspond to sit in the archive;
    // fixed and helvR12 are staged but not yet active.
    case InstallKind::refresh:
      put(t, misc.active, {"6x13.xfn", "cursor.xfn", "hanglg16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}, "active");
      put(t, misc.archive, {"6x13.pcf", "cursor.pcf"}, "archive");
      put(t, misc.staging, {"6x13.xfn", "fixed.xfn", "fonts.dir", "fonts.ali"}, "staged");
      put(t, dpi.active, {"courR12.xfn", "fonts.dir", "fonts.ali"}, "active");
      put(t, dpi.archive, {"courR12.pcf"}, "archive");
      put(t, dpi.staging, {"courR12.xfn", "helvR12.xfn", "fonts.dir", "fonts.ali"}, "staged");
      break;
    // Active and archive share names such as 6x13.pcf and k14.pcf with different bytes, so
    // overwriting either copy would show; olderfont.pcf is in the archive alone.
    case InstallKind::old_archive:
      put(t, misc.active, {"6x13.pcf", "cursor.pcf", "jiskan16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}, "active");
      put(t, misc.archive, {"6x13.pcf", "k14.pcf", "olderfont.pcf", "fonts.dir"}, "old archive");
      put(t, misc.staging, {"6x13.xfn", "cursor.xfn", "fonts.dir", "fonts.ali"}, "staged");
      put(t, dpi.active, {"courR12.pcf", "fonts.dir"}, "active");
      put(t, dpi.archive, {"courR12.pcf", "fonts.dir"}, "old archive");
      put(t, dpi.staging, {"courR12.xfn", "fonts.dir", "fonts.ali"}, "staged");
      break;
  }
}

std::vector<ToolCall> read_tool_log(const std::string& log_path) {
  std::vector<ToolCall> calls;
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    ToolCall c;
    // Only the first two bars split, so args may contain more but cwd may not. "/t/c|1|a|b" gives
    // "/t/c", "1" and "a|b".
    std::size_t a = line.find('|');
    std::size_t b = line.find('|', a + 1);
    c.cwd = line.substr(0, a);
    c.argc = line.substr(a + 1, b - a - 1);
    c.args = line.substr(b + 1);
    calls.push_back(c);
  }
  return calls;
}
