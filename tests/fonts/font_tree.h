// Helpers for the font-step tests: the installation they start from, stand-in
// fonts, and the real X11 fonts of the system unpacked into a drive tree.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "support/drive_tree.h"
#include "support/install.h"

// The installation a font-step test starts from: the stand-in index tool at
// C:\TCPIP\bin\mkfontdr.exe recording its calls in tool.log beside the
// drives (the host path returned), its output captured in
// C:\TCPIP\mkfontdr.log, its exit 0, and the CONFIG.TCP of a typical run.
inline std::string install_stand_ins(const DriveTree& tree) {
  const std::string log_path = tree.host("tool.log");
  ::setenv("X11CFG_TEST_TOOL_LOG", log_path.c_str(), 1);
  ::unsetenv("X11CFG_TEST_TOOL_EXIT");
  ::setenv("RUNCMDOUTPUTFILE", "C:\\TCPIP\\mkfontdr.log", 1);
  write_index_tool(tree);
  tree.write("c/CONFIG.TCP", kOldConfigTcp);
  return log_path;
}

// The argument of each index run that the stand-in recorded in `log_path`
// (install_stand_ins' answer), in the order of the runs.
inline std::vector<std::string> indexed_dirs(const std::string& log_path) {
  std::vector<std::string> dirs;
  for (const ToolCall& c : read_tool_log(log_path)) dirs.push_back(c.args);
  return dirs;
}

// A test on a fresh tree with the stand-ins installed (install_stand_ins),
// the fault seam disarmed before and after it.
class StandInTest : public ::testing::Test {
 protected:
  explicit StandInTest(const std::string& drives = "c") : tree(drives) {}
  void SetUp() override {
    fault::reset();
    log_path = install_stand_ins(tree);
  }
  void TearDown() override {
    fault::reset();
    ::unsetenv("RUNCMDOUTPUTFILE");
    ::unsetenv("X11CFG_TEST_TOOL_EXIT");
  }
  // The arguments of the index runs so far.
  std::vector<std::string> indexed() const { return indexed_dirs(log_path); }

  DriveTree tree;
  std::string log_path;
};

// Stand-in fonts: each file of `names` in `rel_dir` holds «{tag}:{name}», so
// a test can tell where it came from.
inline void fill(const DriveTree& tree, const std::string& rel_dir, const std::string& tag,
                 const std::vector<std::string>& names) {
  tree.mkdir(rel_dir);
  for (const auto& n : names) tree.write(rel_dir + "/" + n, tag + ":" + n);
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
