// Helpers for the font-step tests: the real X11 fonts of the system, unpacked
// into a drive tree. The stand-in index tool is in support/install.h.
#pragma once

#include <fstream>
#include <string>

#include "support/drive_tree.h"
#include "support/install.h"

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
