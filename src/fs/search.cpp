// Path helpers, the directory search wrappers and the wildcard delete.
#include <string>

#include "fs/fs.h"
#include "platform/ascii.h"
#include "platform/os2.h"

namespace {

// Plain, read-only, system and archived files; hidden files and directories
// are left out of every search, which is what keeps a wildcard delete away
// from them.
constexpr ULONG kSearchAttributes = FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED;

// Directory part of the pattern being deleted and the full path of the
// current match, kept across calls so a long walk reuses their storage.
std::string dir_part;
std::string full_path;

}  // namespace

void append_backslash(std::string& path) {
  if (path.empty() || path.back() != '\\') path.push_back('\\');
}

void strip_backslash(std::string& path) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
}

bool is_not_found(APIRET rc) {
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_NO_MORE_FILES;
}

namespace {

HDIR find_first_of(std::string& spec, ULONG attributes, APIRET* rc) {
  FILEFINDBUF3 buf{};
  HDIR h = HDIR_CREATE;
  ULONG count = 1;
  APIRET r = DosFindFirst(spec.c_str(), &h, attributes, &buf, sizeof buf, &count, FIL_STANDARD);
  if (rc != nullptr) *rc = is_not_found(r) ? NO_ERROR : r;
  if (r != NO_ERROR) return 0;
  spec = buf.achName;
  return h;
}

}  // namespace

HDIR find_first(std::string& spec, APIRET* rc) { return find_first_of(spec, kSearchAttributes, rc); }

int find_next(HDIR handle, std::string& name, APIRET* rc) {
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  APIRET r = DosFindNext(handle, &buf, sizeof buf, &count);
  // Only "no more files" ends a search under way: its directory was there
  // when it started, so a not-found answer now is a search that broke off.
  if (rc != nullptr) *rc = r == ERROR_NO_MORE_FILES ? NO_ERROR : r;
  if (r != NO_ERROR) return 0;
  name = buf.achName;
  return 1;
}

void find_close(HDIR handle) { DosFindClose(handle); }

std::size_t last_component(const std::string& path) {
  if (path.empty()) return 0;
  std::size_t pos = path.size() - 1;
  if (path[pos] == '\\' && pos > 0) --pos;
  while (pos > 0 && path[pos] != '\\') --pos;
  if (path[pos] == '\\') ++pos;
  return pos;
}

bool dir_part_of(const std::string& pattern, std::string& dir) {
  std::size_t p = last_component(pattern);
  if (p == 0) return false;
  dir.assign(pattern, 0, p);
  append_backslash(dir);
  return true;
}

namespace {

bool same_name(const std::string& a, const char* b) { return ascii::same_folded(a, b); }

}  // namespace

namespace {

// delete_matching over the files that a search with `attributes` lists.
int delete_listed(const std::string& pattern, const char* spare, ULONG attributes) {
  std::string work = pattern;
  // A bare name would be searched in whatever directory happens to be
  // current; refuse it.
  if (!dir_part_of(work, dir_part)) return -1;

  APIRET search = NO_ERROR;
  HDIR h = find_first_of(work, attributes, &search);
  if (h == 0) return static_cast<int>(search);
  int result = 0;
  for (;;) {
    if (spare != nullptr && same_name(work, spare)) {
      if (find_next(h, work, &search) == 1) continue;
      result = static_cast<int>(search);
      break;
    }
    full_path.assign(dir_part);
    full_path += work;
    APIRET rc = DosDelete(full_path.c_str());
    if (rc == ERROR_ACCESS_DENIED) {
      // Read-only: clear the attributes and try once more. Whatever the
      // reset answered, the second delete tells.
      DosSetFileMode(full_path.c_str(), FILE_NORMAL, 0);
      rc = DosDelete(full_path.c_str());
    }
    result = static_cast<int>(rc);
    if (result != 0) break;
    if (find_next(h, work, &search) == 0) {
      // A search that broke off leaves files behind: that is no success.
      result = static_cast<int>(search);
      break;
    }
  }
  find_close(h);
  return result;
}

std::string all_in(const std::string& dir) {
  std::string pattern = dir;
  strip_backslash(pattern);
  pattern += "\\*.*";
  return pattern;
}

}  // namespace

int delete_matching(const std::string& pattern, const char* spare) {
  return delete_listed(pattern, spare, kSearchAttributes);
}

int delete_all_files(const std::string& dir, const char* spare) { return delete_matching(all_in(dir), spare); }

int delete_every_file(const std::string& dir, const char* spare) {
  return delete_listed(all_in(dir), spare, kSearchAttributes | FILE_HIDDEN);
}

int holds_other_than(const std::string& dir, const char* name, APIRET* rc) {
  std::string work = all_in(dir);
  APIRET search = NO_ERROR;
  HDIR h = find_first_of(work, kSearchAttributes | FILE_HIDDEN | FILE_DIRECTORY, &search);
  int other = 0;
  if (h != 0) {
    do {
      if (!same_name(work, name)) other = 1;
    } while (other == 0 && find_next(h, work, &search) == 1);
    find_close(h);
  }
  if (rc != nullptr) *rc = other != 0 ? NO_ERROR : search;
  return other;
}
