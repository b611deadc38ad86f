// Run parameters for the tests that call a step directly (header only, so the
// fuzz targets can use it without the test framework).
#pragma once

#include <string>

#include "fs/params.h"

// The parameters of a run whose boot drive is C:, as the run driver fills
// them from the command line before it completes them: C:\CONFIG.TCP read,
// the temporary file C:\0001 written, `host` and `target` as given ("" for
// "-").
inline RunParams c_drive_params(const std::string& host, const std::string& target) {
  RunParams p;
  p.boot_drive = 'C';
  p.config_path = "C:\\CONFIG.TCP";
  p.temp_path = "C:\\0001";
  p.target_dir = target;
  p.host_name = host;
  return p;
}
