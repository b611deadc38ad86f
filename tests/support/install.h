// The installation that whole runs start from: CONFIG.TCP before and after
// the typical run (x11cfg C C:\TCPIP myhost), and a stand-in for the index
// tool mkfontdr.exe.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "support/drive_tree.h"
#include "support/sweep_files.h"  // kOldConfigTcp, kNewConfigTcp

// The root of drive C: with CONFIG.TCP (`config`) and the installation
// directory C:\TCPIP.
void config_tree(const DriveTree& tree, const std::string& config = kOldConfigTcp);

// config_tree with the misc family staged and nothing else: a font and an
// empty index in miscPM, and an empty misc for it to replace. The index tool
// is the test's own to put.
void staged_misc_tree(const DriveTree& tree);

// The whole text of file `rel` of the source tree ("README.md",
// "tools/mkfontdr.exe"); "" when it cannot be read.
std::string source_text(const std::string& rel);

// Writes `text` to the file `rel` of the tree and makes it executable.
void write_executable(const DriveTree& tree, const std::string& rel, const std::string& text);

// Writes the /bin/sh script `body` to `rel`, executable.
void write_script(const DriveTree& tree, const std::string& rel, const std::string& body);

// Puts the stand-in index tool at `rel`. Called with a directory argument
// (C:\TCPIP\X11\misc), it
//   - appends «working directory|argument count|arguments» to the host file
//     $X11CFG_TEST_TOOL_LOG when that is set (the directory with symbolic
//     links resolved);
//   - with `rebuilds_index`, writes "index of misc" to fonts.dir in the
//     argument's last component, relative to its working directory (which the
//     font step has made the X11 directory), as the real tool would replace
//     the index;
//   - prints "stand-in index tool: ARGUMENT" (which the capture file receives);
//   - exits with $X11CFG_TEST_TOOL_EXIT (0 when unset; "kill" ends it with
//     SIGKILL).
void write_index_tool(const DriveTree& tree, const std::string& rel = "c/TCPIP/bin/mkfontdr.exe",
                      bool rebuilds_index = false);

// The fonts of the three installations whole-run tests start from, each
// file's bytes «{role} {name}\n» so that a font found in the wrong
// generation does not pass for the right one:
//   typical      no archives yet; misc holds three of the six CJK fonts;
//   refresh      archives present, the active directories already hold
//                ".xfn" fonts;
//   old_archive  archives present, the active directories hold only ".pcf"
//                fonts, and the old archive holds a CJK font of the same
//                name as an active one.
enum class InstallKind { typical, refresh, old_archive };

// Its name, for the test framework's messages (GetParam() = refresh).
void PrintTo(InstallKind kind, std::ostream* os);

// Host directories (relative to OS2_ROOT) of one font family.
struct FamilyDirs {
  std::string active, staging, archive;
};

// Puts the fonts of `kind` into the directories of misc and 75dpi.
void put_fonts(const DriveTree& tree, InstallKind kind, const FamilyDirs& misc, const FamilyDirs& dpi);

struct ToolCall {
  std::string cwd;   // host working directory, symbolic links resolved
  std::string argc;  // argument count as text
  std::string args;  // the arguments joined by blanks
};

// The calls recorded in `log_path`; none when the file is missing.
std::vector<ToolCall> read_tool_log(const std::string& log_path);
