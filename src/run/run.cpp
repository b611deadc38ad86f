// The run driver: command line, run parameters, run lock, and the ordered
// steps: the two steps and the replacement of CONFIG.TCP (record.h).
#include "run/run.h"

#include <cstring>
#include <string>

#include "config/config.h"
#include "fonts/fonts.h"
#include "fs/fs.h"
#include "fs/params.h"
#include "platform/ascii.h"
#include "platform/crt.h"
#include "platform/os2.h"
#include "run/record.h"

namespace {

// Rewrites of the new text when another program changed CONFIG.TCP during
// the run, before the run gives up with kConfigKeptChanging.
constexpr int kMaxRewrites = 3;

bool has_control_byte(const std::string& text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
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

// Puts the complete temporary file in the place of CONFIG.TCP, `read` being
// CONFIG.TCP as the step read it: record.h's calling sequence. Everything
// else the run changed is on stable storage already.
int replace_config(RunParams& params, FileLook read) {
  for (int rewrites = 0;; ++rewrites) {
    ReplacementRecord r;
    if (int rc = record_replacement(params, r)) return rc;
    // The last look at CONFIG.TCP, with the record on stable storage and
    // right before the delete: a change made until now is seen (a look
    // before the record left the time it takes to write and flush it).
    const FileLook now = look_at_config(params.config_path);
    if (now.rc != NO_ERROR && !is_not_found(now.rc)) {
      (void)drop_record(params, r);
      return static_cast<int>(now.rc);
    }
    if (same_file(now, read)) return put_in_place(params, r);
    if (int rc = drop_record(params, r)) return rc;
    if (rewrites == kMaxRewrites) return kConfigKeptChanging;
    // Another program changed CONFIG.TCP: the new text is made again from
    // what it holds now, into the same name. Flushed as the first was: the
    // record relies on its size and last-write time surviving a power cut,
    // which a flush of its data alone does not promise for the time.
    read = now;
    int rc = update_config_tcp(params);
    if (rc == 0) rc = static_cast<int>(DosResetBuffer(HFILE_ALL));
    if (rc != 0) {
      remove_temp(params);
      return rc;
    }
  }
}

// The two steps and the replacement, under the lock.
int run_steps(RunParams& params) {
  const std::string drive(1, static_cast<char>(params.boot_drive));
  params.config_path = drive + ":\\CONFIG.TCP";
  if (int rc = finish_replacement(params)) return rc;
  choose_temp_name(params, params.boot_drive);

  // CONFIG.TCP as the step is about to read it: looked at again before it
  // is replaced, so that what another program wrote to it meanwhile is not
  // lost.
  const FileLook read = look_at_config(params.config_path);
  if (read.rc != NO_ERROR && !is_not_found(read.rc)) return static_cast<int>(read.rc);
  int config_result = update_config_tcp(params);
  const int font_total = update_fonts(params);
  int result = config_result != 0 ? config_result : font_total;

  // Everything the run changed (the new CONFIG.TCP text, the swapped font
  // directories, what the index tool wrote) is put on stable storage before
  // the old file goes, so that a power cut from here on finds the new state
  // with the old CONFIG.TCP or the new one.
  if (result == 0) result = static_cast<int>(DosResetBuffer(HFILE_ALL));
  if (result != 0) {
    remove_temp(params);
    return result;
  }
  return replace_config(params, read);
}

}  // namespace

int check_boot_drive(const RunParams& params) {
  const auto letter = static_cast<char>(ascii::fold(static_cast<unsigned char>(params.boot_drive)));
  if (letter < 'A' || letter > 'Z') return static_cast<int>(ERROR_INVALID_DRIVE);
  ULONG current = 0;
  ULONG map = 0;
  const APIRET rc = DosQueryCurrentDisk(&current, &map);
  if ((map & (1u << (letter - 'A'))) != 0) return 0;
  // A drive map that could not be read whole says why.
  return static_cast<int>(rc != NO_ERROR ? rc : ERROR_INVALID_DRIVE);
}

int check_target_dir(const std::string& full_dir) {
  if (full_dir.empty()) return 0;
  // The full name of a device (NUL, CON) is «\DEV\...», never a drive's.
  if (full_dir.compare(0, 5, "\\DEV\\") == 0) return static_cast<int>(ERROR_ACCESS_DENIED);
  FILESTATUS3 dir{};
  const APIRET rc = DosQueryPathInfo(full_dir.c_str(), FIL_STANDARD, &dir, sizeof dir);
  if (is_not_found(rc)) return static_cast<int>(ERROR_PATH_NOT_FOUND);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  if ((dir.attrFile & FILE_DIRECTORY) == 0) return static_cast<int>(ERROR_PATH_NOT_FOUND);
  return 0;
}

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

int run(int argc, char** argv) {
  if (argc != 4) return -1;
  alloc_tokens();

  RunParams params;
  params.boot_drive = static_cast<unsigned char>(argv[1][0]);
  arg_or_empty(params.target_dir, argv[2]);
  arg_or_empty(params.host_name, argv[3]);
  if (int rc = check_arguments(params)) return rc;
  if (int rc = check_boot_drive(params)) return rc;
  // Made full once, here: every later step changes current directories, and
  // SET XFILES must name the directory the fonts were put into.
  if (int rc = make_target_dir_full(params)) return rc;
  const std::string full_dir = params.target_dir;  // empty for "-"
  complete_params(params);
  if (int rc = check_font_paths(params)) return rc;
  if (int rc = check_target_dir(full_dir)) return rc;

  RunLock lock;
  if (int rc = lock_run(params, lock)) return rc;
  int result = run_steps(params);
  unlock_run(lock);
  return result;
}
