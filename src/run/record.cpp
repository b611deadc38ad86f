// The replacement of CONFIG.TCP: its names in the root, the record, the
// last look at CONFIG.TCP and the finishing of a cut-off replacement.
#include "run/record.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.h"
#include "platform/ascii.h"
#include "platform/crt.h"
#include "platform/os2.h"

namespace {

// A root that refuses to tell about each name (one this user may not look
// into) cannot be told from one that holds that many links; after this many
// refusals in a row the search for a temporary name stops.
constexpr int kMaxRefusedNames = 64;

// The record's names and its text: see record.h.
const char kRecordBase[] = "X11CFG";
const char kRecordExt[] = ".REC";
const char kRecordNewExt[] = ".NEW";
const char kRecordTag[] = "x11cfg replaces CONFIG.TCP with";
// A record is one short line; a longer file under its name is not one.
constexpr std::size_t kMaxRecordSize = 256;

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

std::string root_of(const RunParams& params) { return std::string(1, static_cast<char>(params.boot_drive)) + ":\\"; }

// DosQueryPathInfo's look (no stamp).
FileLook file_state(const std::string& path) {
  FileLook s;
  s.rc = DosQueryPathInfo(path.c_str(), FIL_STANDARD, &s.info, sizeof s.info);
  return s;
}

}  // namespace

FileLook look_at_config(const std::string& path) {
  FileLook s;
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

bool same_file(const FileLook& a, const FileLook& b) {
  if (a.rc != b.rc) return false;
  if (a.rc != NO_ERROR) return true;
  const FILESTATUS3& x = a.info;
  const FILESTATUS3& y = b.info;
  return std::memcmp(a.stamp.abStamp, b.stamp.abStamp, sizeof a.stamp.abStamp) == 0 &&
         x.fdateLastWrite.value == y.fdateLastWrite.value && x.ftimeLastWrite.value == y.ftimeLastWrite.value &&
         x.cbFile == y.cbFile && x.attrFile == y.attrFile;
}

namespace {

using Record = ReplacementRecord;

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

// Writes the record durably, r.path receiving its name: see record.h's
// calling sequence. 0, or the first failure, with nothing of the record left.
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
  if (rc == NO_ERROR) rc = crt::flush_dir(root);
  if (rc != NO_ERROR) (void)DosDelete(moved ? r.path.c_str() : fresh.c_str());
  return static_cast<int>(rc);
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

// After a failure from the record on: when the old CONFIG.TCP is still there
// (its delete never happened) and the temporary file too, both that file and
// the record go. Otherwise, or when that cannot be told, both stay for the
// next run to finish. A CONFIG.TCP that looks like the temporary file (its
// size and last-write time) may be it, renamed by a call that reported a
// failure: nothing is deleted then.
void undo_replacement(RunParams& params, const Record& r) {
  const FileLook config = file_state(params.config_path);
  if (config.rc != NO_ERROR || matches(config.info, r)) return;
  const FileLook temp = file_state(params.temp_path);
  if (temp.rc != NO_ERROR || !matches(temp.info, r)) return;
  remove_temp(params);
  (void)DosDelete(r.path.c_str());
}

// Finishes what one record of this run's form says: see record.h.
int finish_record(const RunParams& params, const Record& r) {
  const std::string root = root_of(params);
  const std::string temp = root + r.name;
  const FileLook t = file_state(temp);
  if (t.rc != NO_ERROR && !is_not_found(t.rc)) return static_cast<int>(t.rc);
  bool usable = t.rc == NO_ERROR && matches(t.info, r);
  if (usable) {
    if (APIRET rc = own_only(temp, usable)) return static_cast<int>(rc);
  }
  const FileLook config = file_state(params.config_path);
  if (config.rc != NO_ERROR && !is_not_found(config.rc)) return static_cast<int>(config.rc);
  APIRET rc = NO_ERROR;
  if (usable && config.rc == NO_ERROR) {
    // The old CONFIG.TCP was never deleted: it stays, the new text goes
    // (this run makes its own).
    rc = DosDelete(temp.c_str());
  } else if (usable) {
    rc = DosMove(temp.c_str(), params.config_path.c_str());
    if (rc == NO_ERROR) rc = crt::flush_dir(root);
  }
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // Done with, or of no use: a record that does not name a complete
  // temporary file of the run's own puts nothing in place.
  return static_cast<int>(DosDelete(r.path.c_str()));
}

}  // namespace

void remove_temp(RunParams& params) {
  if (!params.temp_created) return;
  (void)DosDelete(params.temp_path.c_str());
  params.temp_created = false;
}

int record_replacement(RunParams& params, ReplacementRecord& r) {
  const FileLook temp = file_state(params.temp_path);
  int rc = static_cast<int>(temp.rc);
  if (rc == 0) {
    r.name = params.temp_path.substr(last_component(params.temp_path));
    r.size = temp.info.cbFile;
    r.date = temp.info.fdateLastWrite.value;
    r.time = temp.info.ftimeLastWrite.value;
    rc = write_record(params, r);
  }
  if (rc != 0) remove_temp(params);
  return rc;
}

int drop_record(RunParams& params, const ReplacementRecord& r) {
  const APIRET rc = DosDelete(r.path.c_str());
  remove_temp(params);
  return static_cast<int>(rc);
}

int put_in_place(RunParams& params, const ReplacementRecord& r) {
  int rc = delete_matching(params.config_path);
  if (rc == 0) rc = static_cast<int>(DosMove(params.temp_path.c_str(), params.config_path.c_str()));
  if (rc != 0) {
    undo_replacement(params, r);
    return rc;
  }
  params.temp_created = false;
  // Exit 0 says the new state is on stable storage, the root's entries
  // included: hence a flush of the root after the rename, and another after
  // the record's delete.
  const std::string root = root_of(params);
  rc = static_cast<int>(crt::flush_dir(root));
  if (rc == 0) rc = static_cast<int>(DosDelete(r.path.c_str()));
  if (rc == 0) rc = static_cast<int>(crt::flush_dir(root));
  return rc;
}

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

