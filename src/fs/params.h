// The run parameters: the one record that every step reads.
//
// The run driver fills it from the command line and completes it once
// (complete_params) before any step runs; the CONFIG.TCP step and the font
// step read it. It lives beside the shared path helpers because config and
// fonts both depend on it while the run driver depends on both of them.
#pragma once

#include <string>

struct RunParams {
  int boot_drive = 0;       // first byte of argument 1, as an unsigned byte
  std::string target_dir;   // argument 2 made a full path, empty for "-"; ends
                            // in '\' once completed
  std::string host_name;    // argument 3, empty for "-"
  std::string config_path;  // "{drive}:\CONFIG.TCP"
  std::string temp_path;    // "{drive}:\NNNN", chosen by choose_temp_name
  std::string xfiles_dir;   // target_dir followed by "X11", once completed
  int temp_counter = 0;     // last number tried by choose_temp_name
  bool temp_created = false;  // set by update_config_tcp once it has made
                              // temp_path: the run's own file, to remove
                              // when the run fails
};

// Appends '\' to params.target_dir if needed (an empty one becomes "\", the
// root of the current drive) and forms params.xfiles_dir from it. Doing it
// twice changes nothing.
void complete_params(RunParams& params);
