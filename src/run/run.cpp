// The run driver: command line, run parameters, run lock, temporary name, the
// two steps and the replacement of CONFIG.TCP.
#include "run/run.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "fonts/fonts.h"
#include "fs/fs.h"
#include "fs/params.h"
#include "platform/ascii.h"
#include "platform/crt.h"
#include "platform/os2.h"

namespace {

// The longest path the font step makes from the installation directory: its
// longest family directory and an 8.3 file name in it.
const char kLongestFontPath[] = "X11\\75dpiPCF\\hanglg16.pcf";

// A root that refuses to tell about each name (one this user may not look
// into) cannot be told from one that holds that many links; after this many
// refusals in a row the search for a temporary name stops.
constexpr int kMaxRefusedNames = 64;

bool has_control_byte(const std::string& text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

enum class Name { free, taken, refused, unknown };

// What the root says of `path`. Only "file not found" says the name is
// free. A refusal is what a link answers (it exists), but also what every
// name of a root that cannot be looked into answers. Any other code (no such
// drive, an unreachable root, no handle left) says nothing about this name
// and would say the same of every other one.
Name look_up(const std::string& path) {
  FILESTATUS3 info{};
  switch (DosQueryPathInfo(path.c_str(), FIL_STANDARD, &info, sizeof info)) {
    case NO_ERROR:
    case ERROR_SHARING_VIOLATION:
      return Name::taken;
    case ERROR_FILE_NOT_FOUND:
      return Name::free;
    case ERROR_ACCESS_DENIED:
      return Name::refused;
    default:
      return Name::unknown;
  }
}

// The run lock: a hidden lock file in each directory whose entries the run
// changes, the boot drive's root (CONFIG.TCP and the temporary file) and the
// X11 directory (the font directories), opened so that no one else can open
// it while the run holds it. A lock file is known by the file it is, so
// every way to the same directory meets the same lock; a run that shares
// neither directory with another never waits for it. The system frees the
// locks when the process ends, however it ends.
struct RunLock {
  HFILE handle[2] = {0, 0};
  bool held[2] = {false, false};
};

const char kConfigLock[] = ".x11cfg-config.lock";
const char kFontsLock[] = ".x11cfg-fonts.lock";
constexpr ULONG kLockMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT;

void unlock_run(RunLock& lock) {
  // The locks end with the process anyway; their release cannot fail the
  // run.
  for (int i = 0; i < 2; ++i)
    if (lock.held[i]) DosClose(lock.handle[i]);
  lock = RunLock{};
}

int lock_run(const RunParams& params, RunLock& lock) {
  std::string path[2];
  const auto drive = static_cast<char>(ascii::fold(static_cast<unsigned char>(params.boot_drive)));
  if (ascii::is_letter(drive)) path[0] = std::string(1, drive) + ":\\" + kConfigLock;
  path[1] = params.xfiles_dir + "\\" + kFontsLock;
  // The lock files already there first, so that a run that finds one held
  // has made nothing; then the missing ones are made.
  for (ULONG if_new : {OPEN_ACTION_FAIL_IF_NEW, OPEN_ACTION_CREATE_IF_NEW}) {
    for (int i = 0; i < 2; ++i) {
      if (lock.held[i] || path[i].empty()) continue;
      ULONG action = 0;
      APIRET rc = DosOpen(path[i].c_str(), &lock.handle[i], &action, 0, FILE_HIDDEN,
                          OPEN_ACTION_OPEN_IF_EXISTS | if_new, kLockMode, nullptr);
      if (rc == NO_ERROR) {
        lock.held[i] = true;
        continue;
      }
      if (rc == ERROR_OPEN_FAILED && if_new == OPEN_ACTION_FAIL_IF_NEW) continue;
      // No such drive or directory: nothing there for this run to change.
      if (rc == ERROR_INVALID_DRIVE || rc == ERROR_PATH_NOT_FOUND) {
        path[i].clear();
        continue;
      }
      unlock_run(lock);
      return static_cast<int>(rc);
    }
  }
  return 0;
}

// The two steps and the replacement, under the lock.
int run_steps(RunParams& params) {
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

}  // namespace

void arg_or_empty(std::string& dest, const char* arg) {
  dest.clear();
  if (std::strcmp(arg, "-") != 0) dest = arg;
}

int check_arguments(const RunParams& params) {
  // A line end or a Ctrl-Z would end the SET line in CONFIG.TCP and start
  // another of the caller's making, or cut the file for text readers.
  if (has_control_byte(params.target_dir) || has_control_byte(params.host_name))
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  if (params.target_dir.find_first_of("*?\"<>|") != std::string::npos) return static_cast<int>(ERROR_INVALID_NAME);
  return 0;
}

int make_target_dir_full(RunParams& params) {
  if (params.target_dir.empty()) return 0;
  char full[CCHMAXPATH];
  APIRET rc = DosQueryPathInfo(params.target_dir.c_str(), FIL_QUERYFULLNAME, full, sizeof full);
  if (rc == ERROR_BUFFER_OVERFLOW) return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  params.target_dir = full;
  return 0;
}

void choose_temp_name(RunParams& params, int drive) {
  std::string candidate;
  int refused = 0;
  for (;;) {
    if (params.temp_counter < INT_MAX) ++params.temp_counter;
    char number[24];
    std::snprintf(number, sizeof number, "%04d", params.temp_counter);
    candidate.assign(1, static_cast<char>(drive));
    candidate += ":\\";
    candidate += number;
    if (params.temp_counter == INT_MAX) break;
    Name n = look_up(candidate);
    if (n == Name::taken) {
      refused = 0;
      continue;
    }
    if (n == Name::refused && ++refused < kMaxRefusedNames) continue;
    break;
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
  if (int rc = check_arguments(params)) return rc;
  // Made full once, here: every later step changes current directories, and
  // SET XFILES must name the directory the fonts were put into.
  if (int rc = make_target_dir_full(params)) return rc;
  complete_params(params);
  if (params.target_dir.size() + std::strlen(kLongestFontPath) >= CCHMAXPATH)
    return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);

  RunLock lock;
  if (int rc = lock_run(params, lock)) return rc;
  int result = run_steps(params);
  unlock_run(lock);
  return result;
}
