// The run driver: command line, run parameters, temporary name, the two
// steps and the replacement of CONFIG.TCP.
#include "run/run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "fonts/fonts.h"
#include "fs/fs.h"
#include "fs/params.h"
#include "platform/crt.h"
#include "platform/os2.h"

namespace {

// Whether the name is taken, judged by opening it for reading. OS/2 opens a
// hidden file by name and finds any case spelling; a directory, or a file
// that cannot be read, answers ERROR_ACCESS_DENIED, a file that another
// program holds ERROR_SHARING_VIOLATION. Only "file not found" says the name
// is free. Any other refusal (no such drive, an unreachable root, no handle
// left) says nothing about this name and would say the same of every other
// one, so the search stops there rather than running on forever: the
// exclusive create of the CONFIG.TCP step is what finally refuses an
// existing name.
bool name_taken(const std::string& path) {
  APIRET err = 0;
  crt::TextFile* f = crt::text_open_read(path, &err);
  if (f != nullptr) {
    crt::text_close(f);
    return true;
  }
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
}

}  // namespace

void arg_or_empty(std::string& dest, const char* arg) {
  dest.clear();
  if (std::strcmp(arg, "-") != 0) dest = arg;
}

void choose_temp_name(RunParams& params, int drive) {
  std::string candidate;
  for (;;) {
    ++params.temp_counter;
    char number[24];
    std::snprintf(number, sizeof number, "%04d", params.temp_counter);
    candidate.assign(1, static_cast<char>(drive));
    candidate += ":\\";
    candidate += number;
    if (!name_taken(candidate)) break;
  }
  params.temp_path = candidate;
}

int run(int argc, char** argv) {
  if (argc != 4) return -1;
  alloc_tokens();

  RunParams params;
  params.boot_drive = static_cast<unsigned char>(argv[1][0]);
  arg_or_empty(params.target_dir, argv[2]);
  arg_or_empty(params.host_name, argv[3]);
  const std::string drive(1, static_cast<char>(params.boot_drive));
  params.config_path = drive + ":\\CONFIG.TCP";
  choose_temp_name(params, params.boot_drive);

  int config_result = update_config_tcp(params);
  int font_result = update_fonts(params);
  int result = config_result != 0 ? config_result : font_result;
  if (result != 0) return result;

  // Everything the run changed (the new CONFIG.TCP text, the swapped font
  // directories, what the index tool wrote) is put on stable storage before
  // the old file goes, so that a power cut from here on finds the new state
  // with the old CONFIG.TCP or the new one. A failure of any of these calls
  // leaves CONFIG.TCP and the temporary file as they are, and is the exit
  // code.
  result = static_cast<int>(DosResetBuffer(HFILE_ALL));
  if (result == 0) result = delete_matching(params.config_path);
  if (result == 0) result = static_cast<int>(DosMove(params.temp_path.c_str(), params.config_path.c_str()));
  // Exit 0 says the new state is on stable storage, the root's entries
  // included: a failure to flush them is reported, though the rename cannot
  // be undone.
  if (result == 0) result = static_cast<int>(crt::sync_dir(drive + ":\\"));
  return result;
}
