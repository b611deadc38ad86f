// The run driver: command line, run parameters, run lock, temporary name, the
// two steps and the replacement of CONFIG.TCP.
#include "run/run.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// The record of a replacement of CONFIG.TCP under way, in the boot drive's
// root: written under a new name (X11CFG.NEW), flushed, renamed to a record
// name (X11CFG.REC) and the root flushed, all before the old CONFIG.TCP is
// deleted. Hidden where the file system keeps the bit. Both names are made
// exclusively: a name that another program or user holds (a read-only file,
// a link to a file elsewhere) is never opened, emptied or replaced; the run
// takes the next one (X11CFG1.NEW, X11CFG2.REC, ...), and a later run finds
// its record by a search of the root for these names. What it finds there
// is its own only when it has exactly the form the run writes, checksum and
// line end included, and no one else can have written it (the stamp's
// fOwnOnly): anything else is left alone, and a record cut off while it was
// written is no record.
const char kRecordBase[] = "X11CFG";
const char kRecordExt[] = ".REC";
const char kRecordNewExt[] = ".NEW";
// The record's one line: this text, the temporary file's bare name, its
// size, last-write date and time as DosQueryPathInfo gives them when it is
// complete and on stable storage, and a checksum of all that.
const char kRecordTag[] = "x11cfg replaces CONFIG.TCP with";
// A record is one short line; a longer file under its name is not one.
constexpr std::size_t kMaxRecordSize = 256;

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

std::string root_of(const RunParams& params) { return std::string(1, static_cast<char>(params.boot_drive)) + ":\\"; }

// What DosQueryPathInfo says of a file: the answer's code, and with 0 its
// dates, size and attributes; for found_state also its stamp.
struct FileState {
  APIRET rc = NO_ERROR;
  FILESTATUS3 info{};
  FILESTAMP stamp{};
};

FileState file_state(const std::string& path) {
  FileState s;
  s.rc = DosQueryPathInfo(path.c_str(), FIL_STANDARD, &s.info, sizeof s.info);
  return s;
}

// The same of CONFIG.TCP, as a directory search of the root shows it: the
// look before the replacement asks the directory rather than the name, so
// that it leaves the host no entry of that spelling behind (a
// case-insensitive file system through FUSE keeps one for a moment after the
// file, found in another case, is deleted, and the rename into its place
// would find the name taken).
FileState found_state(const std::string& path) {
  FileState s;
  FILEFINDBUF3 buf{};
  HDIR h = HDIR_CREATE;
  ULONG count = 1;
  s.rc = DosFindFirst(path.c_str(), &h, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf,
                      &count, FIL_STANDARD);
  if (s.rc == ERROR_NO_MORE_FILES) s.rc = ERROR_FILE_NOT_FOUND;
  if (s.rc != NO_ERROR) return s;
  DosFindClose(h);
  // By the name the search found, which is the spelling on the disk.
  s.rc = DosQueryFileStamp((path.substr(0, last_component(path)) + buf.achName).c_str(), &s.stamp);
  if (s.rc != NO_ERROR) return s;
  s.info.fdateCreation = buf.fdateCreation;
  s.info.ftimeCreation = buf.ftimeCreation;
  s.info.fdateLastWrite = buf.fdateLastWrite;
  s.info.ftimeLastWrite = buf.ftimeLastWrite;
  s.info.cbFile = buf.cbFile;
  s.info.attrFile = buf.attrFile;
  return s;
}

// Whether two looks at a file (found_state) found the same file unchanged.
// The stamp decides: the times of FILESTATUS3 have two-second steps, within
// which a rewrite to the same size, or another file renamed into the place,
// would pass for the file read.
bool same_file(const FileState& a, const FileState& b) {
  if (a.rc != b.rc) return false;
  if (a.rc != NO_ERROR) return true;
  const FILESTATUS3& x = a.info;
  const FILESTATUS3& y = b.info;
  return std::memcmp(a.stamp.abStamp, b.stamp.abStamp, sizeof a.stamp.abStamp) == 0 &&
         x.fdateLastWrite.value == y.fdateLastWrite.value && x.ftimeLastWrite.value == y.ftimeLastWrite.value &&
         x.cbFile == y.cbFile && x.attrFile == y.attrFile;
}

struct Record {
  std::string name;  // bare name of the temporary file, NNNN
  unsigned long size = 0, date = 0, time = 0;
  std::string path;  // where the record itself is
};

// FNV-1a: enough to tell a record from a torn or edited one.
std::uint32_t checksum(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string record_text(const Record& r) {
  const std::string fields = std::string(kRecordTag) + " " + r.name + " " + std::to_string(r.size) + " " +
                             std::to_string(r.date) + " " + std::to_string(r.time);
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08x", static_cast<unsigned>(checksum(fields)));
  return fields + sum + "\n";
}

// Reads the decimal number at `pos` in `text` up to a blank or the end.
bool take_number(const std::string& text, std::size_t& pos, std::string& digits) {
  digits.clear();
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') digits += text[pos++];
  if (digits.empty() || digits.size() > 10) return false;
  if (pos < text.size()) {
    if (text[pos] != ' ') return false;
    ++pos;
  }
  return true;
}

// Only the bytes of exactly the record's form, as the run writes them
// (record_text, each line end CR LF), are a record, and only one that names
// a temporary file of a run (four or more digits) in the same root.
bool parse_record(const std::string& bytes, Record& r) {
  const std::string tag = std::string(kRecordTag) + " ";
  if (bytes.compare(0, tag.size(), tag) != 0) return false;
  std::size_t pos = tag.size();
  std::string name, size, date, time;
  if (!take_number(bytes, pos, name) || name.size() < 4 || pos == bytes.size()) return false;
  if (!take_number(bytes, pos, size) || pos == bytes.size()) return false;
  if (!take_number(bytes, pos, date) || pos == bytes.size()) return false;
  if (!take_number(bytes, pos, time) || pos == bytes.size()) return false;
  r.name = name;
  r.size = std::stoul(size);
  r.date = std::stoul(date);
  r.time = std::stoul(time);
  std::string written = record_text(r);
  written.insert(written.size() - 1, "\r");
  return bytes == written;
}

// Whether no one but this run's user can have made or changed `path`; 0 or
// the code of the look.
APIRET own_only(const std::string& path, bool& own) {
  FILESTAMP stamp{};
  const APIRET rc = DosQueryFileStamp(path.c_str(), &stamp);
  own = rc == NO_ERROR && stamp.fOwnOnly != 0;
  return rc == ERROR_ACCESS_DENIED || is_not_found(rc) ? NO_ERROR : rc;
}

// What a file under a record's name is to the run.
enum class Found {
  foreign,  // anything the run cannot prove its own: left alone
  whole,    // a record of the run's, in its exact form
  cut,      // the start of one (nothing, or a beginning of its text), by the
            // run's own user: a write the run did not finish
};

// Reads the record at `path`, an entry of `size` bytes by the search that
// found it, and tells what it is in `found`; 0, or the code of a look or
// read that failed.
APIRET read_own_record(const std::string& path, ULONG size, Record& r, Found& found) {
  found = Found::foreign;
  if (size > kMaxRecordSize) return NO_ERROR;
  bool own = false;
  if (APIRET rc = own_only(path, own); rc != NO_ERROR || !own) return rc;
  APIRET rc = NO_ERROR;
  crt::TextFile* f = crt::text_open_read(path, &rc);
  if (f == nullptr) return is_not_found(rc) ? NO_ERROR : (rc != NO_ERROR ? rc : ERROR_OPEN_FAILED);
  std::string bytes;
  std::string_view block;
  while (bytes.size() <= kMaxRecordSize && crt::text_read_block(f, block)) bytes += block;
  rc = crt::text_error(f);
  (void)crt::text_close(f);
  if (rc != NO_ERROR) return rc;
  // The size too: the reader leaves out a Ctrl-Z at the end, which the run
  // never writes.
  if (bytes.size() != size) return NO_ERROR;
  r.path = path;
  const std::string tag(kRecordTag);
  if (parse_record(bytes, r)) found = Found::whole;
  else if (tag.compare(0, bytes.size(), bytes, 0, tag.size()) == 0) found = Found::cut;
  return NO_ERROR;
}

// Which of the record's names `name` is: X11CFG, no number or one without a
// leading zero, and `ext` (case ignored). Any other name is no concern of
// the run's.
bool is_record_name(const std::string& name, const char* ext) {
  const std::size_t base = std::strlen(kRecordBase);
  const std::size_t tail = std::strlen(ext);
  if (name.size() < base + tail) return false;
  auto same = [](const std::string& a, std::size_t at, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (ascii::fold(static_cast<unsigned char>(a[at + i])) != ascii::fold(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  if (!same(name, 0, kRecordBase, base) || !same(name, name.size() - tail, ext, tail)) return false;
  const std::string number = name.substr(base, name.size() - base - tail);
  if (number.empty()) return true;
  if (number[0] == '0' || number.size() > 9) return false;
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// Tries `attempt` on the names the record may take, X11CFG{ext},
// X11CFG1{ext}, X11CFG2{ext}, ..., for as long as it is refused because an
// entry holds the name (as choose_temp_name, a run of refused looks ends
// the search). `path` receives the name of the last try.
template <typename Attempt>
APIRET on_a_free_name(const std::string& root, const char* ext, std::string& path, Attempt attempt) {
  int refused = 0;
  for (int n = 0;; ++n) {
    path = root + kRecordBase + (n == 0 ? std::string() : std::to_string(n)) + ext;
    const APIRET rc = attempt(path);
    if (rc != ERROR_ACCESS_DENIED || n == INT_MAX) return rc;
    const Name held = look_up(path);
    if (held == Name::taken) {
      refused = 0;
      continue;
    }
    if (held == Name::refused && ++refused < kMaxRefusedNames) continue;
    return rc;
  }
}

bool matches(const FILESTATUS3& info, const Record& r) {
  return (info.attrFile & FILE_DIRECTORY) == 0 && info.cbFile == r.size && info.fdateLastWrite.value == r.date &&
         info.ftimeLastWrite.value == r.time;
}

// Writes the record durably, r.path receiving its name: see kRecordBase. 0,
// or the first failure, with nothing of the record left.
int write_record(const RunParams& params, Record& r) {
  const std::string root = root_of(params);
  std::string fresh;
  crt::TextFile* f = nullptr;
  APIRET rc = on_a_free_name(root, kRecordNewExt, fresh, [&f](const std::string& path) {
    APIRET err = NO_ERROR;
    f = crt::text_create_new(path, &err);
    return f != nullptr ? NO_ERROR : (err != NO_ERROR ? err : ERROR_OPEN_FAILED);
  });
  if (f == nullptr) return static_cast<int>(rc);
  rc = crt::text_write(f, record_text(r));
  if (rc == NO_ERROR) rc = crt::text_flush(f, /*durable=*/true);
  const APIRET closed = crt::text_close(f);
  if (rc == NO_ERROR) rc = closed;
  if (rc == NO_ERROR) {
    // Only a mark for the eye: a file system without the bit keeps the
    // record all the same.
    rc = DosSetFileMode(fresh.c_str(), FILE_HIDDEN, 0);
    if (rc == ERROR_NOT_SUPPORTED) rc = NO_ERROR;
  }
  bool moved = false;
  if (rc == NO_ERROR) {
    rc = on_a_free_name(root, kRecordExt, r.path,
                        [&fresh](const std::string& path) { return DosMove(fresh.c_str(), path.c_str()); });
    moved = rc == NO_ERROR;
  }
  if (rc == NO_ERROR) rc = crt::sync_dir(root);
  if (rc != NO_ERROR) (void)DosDelete(moved ? r.path.c_str() : fresh.c_str());
  return static_cast<int>(rc);
}

// The temporary file of this run goes when the run fails before CONFIG.TCP
// was deleted: nothing would read it again.
void remove_temp(RunParams& params) {
  if (!params.temp_created) return;
  (void)DosDelete(params.temp_path.c_str());
  params.temp_created = false;
}

// After a failure from the record on: when the old CONFIG.TCP is still there
// (its delete never happened) and the temporary file too, both that file and
// the record go. Otherwise, or when that cannot be told, both stay for the
// next run to finish. A CONFIG.TCP that looks like the temporary file (its
// size and last-write time) may be it, renamed by a call that reported a
// failure: nothing is deleted then.
void undo_replacement(RunParams& params, const Record& r) {
  const FileState config = file_state(params.config_path);
  if (config.rc != NO_ERROR || matches(config.info, r)) return;
  const FileState temp = file_state(params.temp_path);
  if (temp.rc != NO_ERROR || !matches(temp.info, r)) return;
  remove_temp(params);
  (void)DosDelete(r.path.c_str());
}

// The record of this run names a file that is not to take CONFIG.TCP's
// place after all: it goes, and the file with it.
int drop_record(RunParams& params, const Record& r) {
  const APIRET rc = DosDelete(r.path.c_str());
  remove_temp(params);
  return static_cast<int>(rc);
}

// Puts the complete temporary file in the place of CONFIG.TCP, `read` being
// CONFIG.TCP as the step read it. Everything else the run changed is on
// stable storage already.
int replace_config(RunParams& params, FileState read) {
  const std::string root = root_of(params);
  for (int rewrites = 0;; ++rewrites) {
    const FileState temp = file_state(params.temp_path);
    if (temp.rc != NO_ERROR) {
      remove_temp(params);
      return static_cast<int>(temp.rc);
    }
    Record r;
    r.name = params.temp_path.substr(last_component(params.temp_path));
    r.size = temp.info.cbFile;
    r.date = temp.info.fdateLastWrite.value;
    r.time = temp.info.ftimeLastWrite.value;
    if (int rc = write_record(params, r)) {
      remove_temp(params);
      return rc;
    }
    // The last look at CONFIG.TCP, with the record on stable storage and
    // right before the delete: a change made until now is seen (a look
    // before the record left the time it takes to write and flush it).
    const FileState now = found_state(params.config_path);
    if (now.rc != NO_ERROR && !is_not_found(now.rc)) {
      (void)drop_record(params, r);
      return static_cast<int>(now.rc);
    }
    if (same_file(now, read)) {
      int rc = delete_matching(params.config_path);
      if (rc == 0) rc = static_cast<int>(DosMove(params.temp_path.c_str(), params.config_path.c_str()));
      if (rc != 0) {
        undo_replacement(params, r);
        return rc;
      }
      params.temp_created = false;
      // Exit 0 says the new state is on stable storage, the root's entries
      // included. The record goes only once the rename is: a record removed
      // ahead of it could leave no CONFIG.TCP and nothing that says which
      // file is the new one. A failure here is reported, though the rename
      // cannot be undone; a record left behind is dropped by the next run.
      rc = static_cast<int>(crt::sync_dir(root));
      if (rc == 0) rc = static_cast<int>(DosDelete(r.path.c_str()));
      if (rc == 0) rc = static_cast<int>(crt::sync_dir(root));
      return rc;
    }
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
  const FileState read = found_state(params.config_path);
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

// The entries of the root that may be records of the run: a search for
// X11CFG*, hidden ones included. 0, or the code of a search that failed.
APIRET find_records(const std::string& root, std::vector<FILEFINDBUF3>& found) {
  FILEFINDBUF3 buf{};
  HDIR h = HDIR_CREATE;
  ULONG count = 1;
  APIRET rc = DosFindFirst((root + kRecordBase + "*").c_str(), &h,
                           FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf, &count,
                           FIL_STANDARD);
  if (is_not_found(rc)) return NO_ERROR;
  while (rc == NO_ERROR) {
    found.push_back(buf);
    count = 1;
    rc = DosFindNext(h, &buf, sizeof buf, &count);
  }
  (void)DosFindClose(h);
  return rc == ERROR_NO_MORE_FILES ? NO_ERROR : rc;
}

// Finishes what one record of this run's form says: see finish_replacement.
int finish_record(const RunParams& params, const Record& r) {
  const std::string root = root_of(params);
  const std::string temp = root + r.name;
  const FileState t = file_state(temp);
  if (t.rc != NO_ERROR && !is_not_found(t.rc)) return static_cast<int>(t.rc);
  bool usable = t.rc == NO_ERROR && matches(t.info, r);
  if (usable) {
    if (APIRET rc = own_only(temp, usable)) return static_cast<int>(rc);
  }
  const FileState config = file_state(params.config_path);
  if (config.rc != NO_ERROR && !is_not_found(config.rc)) return static_cast<int>(config.rc);
  APIRET rc = NO_ERROR;
  if (usable && config.rc == NO_ERROR) {
    // The old CONFIG.TCP was never deleted: it stays, the new text goes
    // (this run makes its own).
    rc = DosDelete(temp.c_str());
  } else if (usable) {
    rc = DosMove(temp.c_str(), params.config_path.c_str());
    if (rc == NO_ERROR) rc = crt::sync_dir(root);
  }
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // Done with, or of no use: a record that does not name a complete
  // temporary file of the run's own puts nothing in place.
  return static_cast<int>(DosDelete(r.path.c_str()));
}

}  // namespace

int finish_replacement(const RunParams& params) {
  const std::string root = root_of(params);
  std::vector<FILEFINDBUF3> found;
  if (APIRET rc = find_records(root, found)) return static_cast<int>(rc);
  for (const FILEFINDBUF3& e : found) {
    const bool fresh = is_record_name(e.achName, kRecordNewExt);
    if (!fresh && !is_record_name(e.achName, kRecordExt)) continue;
    Record r;
    Found found = Found::foreign;
    if (APIRET rc = read_own_record(root + e.achName, e.cbFile, r, found)) return static_cast<int>(rc);
    int rc = 0;
    if (fresh && found != Found::foreign) {
      // A record that never took its record name, whole or cut off while
      // it was written: no step relied on it.
      rc = static_cast<int>(DosDelete(r.path.c_str()));
    } else if (!fresh && found == Found::whole) {
      rc = finish_record(params, r);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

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
  FileState dir = file_state(full_dir);
  if (is_not_found(dir.rc)) return static_cast<int>(ERROR_PATH_NOT_FOUND);
  if (dir.rc != NO_ERROR) return static_cast<int>(dir.rc);
  if ((dir.info.attrFile & FILE_DIRECTORY) == 0) return static_cast<int>(ERROR_PATH_NOT_FOUND);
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
  if (int rc = check_boot_drive(params)) return rc;
  // Made full once, here: every later step changes current directories, and
  // SET XFILES must name the directory the fonts were put into.
  if (int rc = make_target_dir_full(params)) return rc;
  const std::string full_dir = params.target_dir;  // empty for "-"
  complete_params(params);
  if (params.target_dir.size() + std::strlen(kLongestFontPath) >= CCHMAXPATH)
    return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  if (int rc = check_target_dir(full_dir)) return rc;

  RunLock lock;
  if (int rc = lock_run(params, lock)) return rc;
  int result = run_steps(params);
  unlock_run(lock);
  return result;
}
