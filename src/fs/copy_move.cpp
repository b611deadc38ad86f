// Wildcard copy, the move that falls back to copy and delete, the thin
// wrappers and the yes/no probes.
#include <algorithm>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "platform/crt.h"
#include "platform/os2.h"

namespace {

int code(APIRET rc) { return static_cast<int>(rc); }

}  // namespace

int copy_matching(const std::string& pattern, const std::string& target_dir, std::size_t* copied_out) {
  if (copied_out != nullptr) *copied_out = 0;
  std::string work = pattern;
  std::string target = target_dir;
  strip_backslash(target);
  std::string dir;
  if (!dir_part_of(work, dir)) return -1;

  APIRET search = NO_ERROR;
  HDIR h = find_first(work, &search);
  if (h == 0) return code(search);
  // Every match is listed first and then copied in one call, in the order
  // found: the platform can then write all copies and flush them once. A
  // search that fails on the way ends the list; what was found before it is
  // still copied, as it would be one by one, and the search's code is the
  // result. The names are gathered in blocks and joined at the end, each
  // block freed as it is taken over: one string grown name by name is
  // copied into twice its room at each step, and for 100,000 names that
  // moment was the run's peak of memory (a megabyte more).
  constexpr std::size_t kBlock = std::size_t{64} * 1024;
  std::vector<std::string> blocks;
  std::size_t total = 0;
  do {
    if (blocks.empty() || blocks.back().size() + work.size() + 1 > kBlock) {
      blocks.emplace_back();
      blocks.back().reserve(std::max(kBlock, work.size() + 1));
    }
    blocks.back() += work;
    blocks.back() += '\0';
    total += work.size() + 1;
  } while (find_next(h, work, &search) == 1);
  std::string names;
  names.reserve(total + 1);
  for (std::string& b : blocks) {
    names += b;
    std::string().swap(b);
  }
  names += '\0';
  ULONG copied = 0;
  int result = code(DosCopyFiles(dir.c_str(), names.c_str(), target.c_str(), DCPY_EXISTING, &copied));
  if (copied_out != nullptr) *copied_out = copied;
  // Closed only now: while the search is open, the platform copies each name
  // from the status the search read and relative to the directory it holds,
  // instead of looking it up again. Closed before the copy, the copies are
  // the same, each name costing a lookup more.
  find_close(h);
  return result != 0 ? result : code(search);
}

int move_matching(const std::string& pattern, const std::string& target_dir, std::size_t* moved_out) {
  if (moved_out != nullptr) *moved_out = 0;
  std::string work = pattern;
  std::string dir;
  if (!dir_part_of(work, dir)) return -1;
  std::string target = target_dir;
  strip_backslash(target);
  target += '\\';
  const std::size_t target_size = target.size();
  const std::size_t dir_size = dir.size();

  APIRET search = NO_ERROR;
  HDIR h = find_first(work, &search);
  if (h == 0) return code(search);
  // Each match leaves the directory as it comes: the search hands out none
  // twice and passes none over (its directory stream goes on past entries
  // gone behind it, and the first DosFindNext lists the rest).
  int result = 0;
  std::size_t moved = 0;
  do {
    dir.resize(dir_size);
    dir += work;
    target.resize(target_size);
    target += work;
    result = code(DosMoveReplace(dir.c_str(), target.c_str()));
    if (result != 0) break;
    ++moved;
  } while (find_next(h, work, &search) == 1);
  find_close(h);
  if (moved_out != nullptr) *moved_out = moved;
  return result != 0 ? result : code(search);
}

int move_file(const std::string& src, const std::string& dst) {
  APIRET rc = DosMove(src.c_str(), dst.c_str());
  // ERROR_ACCESS_DENIED is the answer for an existing target, a directory
  // included; only then does copying make sense. Any other refusal is final.
  if (rc == ERROR_ACCESS_DENIED) {
    rc = DosCopy(src.c_str(), dst.c_str(), DCPY_EXISTING);
    if (rc == NO_ERROR) rc = DosDelete(src.c_str());
  }
  return code(rc);
}

int rename_path(const std::string& oldname, const std::string& newname) {
  return code(DosMove(oldname.c_str(), newname.c_str()));
}

int set_current_dir(const std::string& path) { return code(DosSetCurrentDir(path.c_str())); }

int remove_dir(const std::string& path) { return code(DosDeleteDir(path.c_str())); }

int delete_file(const std::string& path) { return code(DosDelete(path.c_str())); }

int make_empty_file(const std::string& path) {
  APIRET err = 0;
  crt::TextFile* f = crt::text_create_new(path, &err);
  if (f != nullptr) return code(crt::text_close(f));
  if (err != ERROR_ACCESS_DENIED) return err != NO_ERROR ? code(err) : code(ERROR_OPEN_FAILED);
  // The name is taken. A file there (an earlier run's, cut off before it
  // used it) stands for the mark as well as a new one would: it is never
  // written through, so a link planted under the name leads nowhere.
  FILESTATUS3 info{};
  const APIRET q = DosQueryPathInfo(path.c_str(), FIL_STANDARD, &info, sizeof info);
  if (q == ERROR_FILE_NOT_FOUND || q == ERROR_PATH_NOT_FOUND) return code(err);  // refused for another reason
  if (q != NO_ERROR) return code(q);
  return (info.attrFile & FILE_DIRECTORY) != 0 ? code(ERROR_ACCESS_DENIED) : 0;
}

namespace {

// Hands a probe's failure out, when the caller asked for it.
void report(APIRET* rc, APIRET code) {
  if (rc != nullptr) *rc = code;
}

}  // namespace

namespace {

// DosQueryPathInfo at FIL_STANDARD: 1 and the attributes for an entry, a
// sure 0 for a missing one, 0 with the code for one it could not look at.
int query(const std::string& path, ULONG& attributes, APIRET* rc) {
  FILESTATUS3 info{};
  APIRET q = DosQueryPathInfo(path.c_str(), FIL_STANDARD, &info, sizeof info);
  report(rc, q == NO_ERROR || q == ERROR_FILE_NOT_FOUND || q == ERROR_PATH_NOT_FOUND ? NO_ERROR : q);
  attributes = info.attrFile;
  return q == NO_ERROR ? 1 : 0;
}

}  // namespace

int is_dir(const std::string& path, APIRET* rc) {
  std::string test = path;
  strip_backslash(test);
  ULONG attributes = 0;
  return query(test, attributes, rc) == 1 && (attributes & FILE_DIRECTORY) != 0 ? 1 : 0;
}

int path_exists(const std::string& path, APIRET* rc) {
  ULONG attributes = 0;
  return query(path, attributes, rc);
}

int has_xfn_files(const std::string& dir, APIRET* rc) {
  std::string pattern = dir + "\\*.xfn";
  HDIR h = find_first(pattern, rc);
  if (h == 0) return 0;
  find_close(h);
  return 1;
}

int file_readable(const std::string& path, APIRET* rc) {
  APIRET err = 0;
  crt::TextFile* f = crt::text_open_read(path, &err);
  report(rc, f != nullptr || is_not_found(err) ? NO_ERROR : err);
  if (f == nullptr) return 0;
  (void)crt::text_close(f);
  return 1;
}
