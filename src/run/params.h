// The run parameters: filled by the run driver from the command line, read
// and partly completed by the CONFIG.TCP step, read by the font step.
#pragma once

#include <string>

struct RunParams {
  int boot_drive = 0;       // first byte of argument 1, as an unsigned byte
  std::string target_dir;   // argument 2, empty for "-"; ends in '\' once the
                            // CONFIG.TCP step has run
  std::string host_name;    // argument 3, empty for "-"
  std::string config_path;  // "{drive}:\CONFIG.TCP"
  std::string temp_path;    // "{drive}:\NNNN", chosen by choose_temp_name
  std::string xfiles_dir;   // target_dir followed by "X11"
  int temp_counter = 0;     // last number tried by choose_temp_name
};
