// Helpers for the font-step tests: a stand-in index tool, its log, real fonts.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/drive_tree.h"

// The stand-in for mkfontdr.exe: appends «working directory|argument
// count|arguments» to the host file $X11CFG_TEST_TOOL_LOG, prints one line
// (which the capture file receives) and exits with $X11CFG_TEST_TOOL_EXIT
// (0 when unset; "kill" ends it with SIGKILL).
inline const char* stub_tool_script() {
  return "#!/bin/sh\n"
         "printf '%s|%s|%s\\n' \"$(pwd -P)\" \"$#\" \"$*\" >> \"$X11CFG_TEST_TOOL_LOG\"\n"
         "printf 'stand-in index tool: %s\\n' \"$1\"\n"
         "case \"${X11CFG_TEST_TOOL_EXIT:-0}\" in\n"
         "  kill) kill -KILL $$ ;;\n"
         "  *) exit \"${X11CFG_TEST_TOOL_EXIT:-0}\" ;;\n"
         "esac\n";
}

inline void write_executable(const DriveTree& tree, const std::string& rel, const std::string& text) {
  tree.write(rel, text);
  ::chmod(tree.host(rel).c_str(), 0755);
}

struct ToolCall {
  std::string cwd;   // host working directory, symbolic links resolved
  std::string argc;  // argument count as text
  std::string args;  // the arguments joined by blanks
};

// The calls recorded in `log_path`; none when the file is missing.
inline std::vector<ToolCall> read_tool_log(const std::string& log_path) {
  std::vector<ToolCall> calls;
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    ToolCall c;
    std::size_t a = line.find('|');
    std::size_t b = line.find('|', a + 1);
    c.cwd = line.substr(0, a);
    c.argc = line.substr(a + 1, b - a - 1);
    c.args = line.substr(b + 1);
    calls.push_back(c);
  }
  return calls;
}

// Where the real X11 bitmap fonts of xfonts-base live (gzipped PCF).
inline const char* system_misc_fonts() { return "/usr/share/fonts/X11/misc"; }

// Unpacks the system font «{name}.pcf.gz» into «{rel_dir}/{name}.pcf».
inline bool unpack_real_font(const DriveTree& tree, const std::string& name, const std::string& rel_dir) {
  tree.mkdir(rel_dir);
  return run_shell("gzip -dc '" + std::string(system_misc_fonts()) + "/" + name + ".pcf.gz' > '" +
                   tree.host(rel_dir) + "/" + name + ".pcf'") == 0;
}

// The system index's font name for «{name}.pcf.gz», empty when not listed.
inline std::string system_font_name(const std::string& name) {
  std::ifstream in(std::string(system_misc_fonts()) + "/fonts.dir");
  std::string line;
  const std::string key = name + ".pcf.gz ";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return "";
}

inline bool have_program(const std::string& name) {
  return run_shell("command -v " + name + " >/dev/null 2>&1") == 0;
}
