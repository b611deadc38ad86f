// Directory searches. DosFindFirst reads the whole directory once and keeps
// the matching entries; DosFindNext hands them out one a call.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Each pattern character other than `*` consumes a fixed amount of the name
// from a given position, and that amount never takes a later start past an
// earlier one, so the classic greedy match with backtracking to the last
// star is exact (and linear for the usual "*.*" and "*.ext").
bool wild_match(const std::string& pat, const std::string& name) {
  const bool name_has_dot = name.find('.') != std::string::npos;
  std::size_t p = 0, n = 0;
  std::size_t star = std::string::npos, star_n = 0;
  while (true) {
    bool ok = false;
    if (p < pat.size()) {
      char c = pat[p];
      if (c == '*') {
        star = p++;
        star_n = n;
        continue;
      }
      if (c == '?') {
        ok = true;
        if (n < name.size() && name[n] != '.') ++n;
      } else if (c == '.') {
        if (n < name.size() && name[n] == '.') {
          ok = true;
          ++n;
        } else if (n == name.size() && !name_has_dot) {
          ok = true;
        }
      } else if (n < name.size() && fold_ascii(c) == fold_ascii(name[n])) {
        ok = true;
        ++n;
      }
      if (ok) {
        ++p;
        continue;
      }
    } else if (n == name.size()) {
      return true;
    }
    if (star == std::string::npos || star_n >= name.size()) return false;
    p = star + 1;
    n = ++star_n;
  }
}

namespace {

struct Entry {
  std::string name;
  ULONG attr;
  ULONG size;
  ULONG alloc;
  time_t mtime, atime, ctime;
};

struct Search {
  std::vector<Entry> entries;
  std::size_t next = 0;
};

std::map<HDIR, Search> searches;

void pack_time(time_t t, FDATE& d, FTIME& tm) {
  struct tm lt {};
  if (::localtime_r(&t, &lt) == nullptr || lt.tm_year < 80) {
    d.value = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the first day OS/2 can show
    tm.value = 0;
    return;
  }
  int year = std::min(lt.tm_year - 80, 127);
  d.value = static_cast<USHORT>(year << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday);
  tm.value = static_cast<USHORT>(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
}

ULONG clamp(off_t v) { return v > 0xffffffffLL ? 0xffffffffu : static_cast<ULONG>(v < 0 ? 0 : v); }

// Fills `buf` with the search's next entry, or says there is none.
APIRET deliver(Search& s, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount) {
  if (s.next >= s.entries.size()) {
    *pcount = 0;
    return ERROR_NO_MORE_FILES;
  }
  const Entry& e = s.entries[s.next];
  if (cb_buf < offsetof(FILEFINDBUF3, achName) + e.name.size() + 1) {
    *pcount = 0;
    return ERROR_BUFFER_OVERFLOW;
  }
  ++s.next;
  buf->oNextEntryOffset = 0;
  pack_time(e.ctime, buf->fdateCreation, buf->ftimeCreation);
  pack_time(e.atime, buf->fdateLastAccess, buf->ftimeLastAccess);
  pack_time(e.mtime, buf->fdateLastWrite, buf->ftimeLastWrite);
  buf->cbFile = e.size;
  buf->cbFileAlloc = e.alloc;
  buf->attrFile = e.attr;
  buf->cchName = static_cast<UCHAR>(e.name.size());
  std::memcpy(buf->achName, e.name.c_str(), e.name.size() + 1);
  *pcount = 1;
  return NO_ERROR;
}

// Reads the directory once and keeps the entries the pattern and the
// attribute mask select. Hidden, system and directory entries need their bit
// in the mask; read-only and archived ones always qualify. Links, `.`, `..`
// and other non-files are never listed.
APIRET collect(int dirfd, const std::string& pattern, ULONG mask, std::vector<Entry>& out) {
  int scan = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0) return from_errno(errno, false);
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    int err = errno;
    ::close(scan);
    return from_errno(err, false);
  }
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (de->d_type == DT_LNK) continue;
    if (de->d_type == DT_DIR && (mask & FILE_DIRECTORY) == 0) continue;
    std::string name(de->d_name);
    if (name == "." || name == "..") continue;
    if (name[0] == '.' && (mask & FILE_HIDDEN) == 0) continue;
    if (!wild_match(pattern, name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode) && !(S_ISDIR(st.st_mode) && (mask & FILE_DIRECTORY))) continue;
    ULONG attr = attributes(dirfd, name, st);
    if ((attr & ~mask & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY)) != 0) continue;
    out.push_back(Entry{std::move(name), attr, clamp(st.st_size), clamp(st.st_blocks * 512),
                        st.st_mtime, st.st_atime, st.st_ctime});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return from_errno(err, false);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return NO_ERROR;
}

HDIR free_handle() {
  HDIR h = 1;
  for (const auto& [k, v] : searches) {
    if (k != h) break;
    ++h;
  }
  return h;
}

}  // namespace

void forget_searches() { searches.clear(); }

}  // namespace host

namespace backend {

APIRET find_first(const char* spec, HDIR* phdir, ULONG attribute, FILEFINDBUF3* buf,
                  ULONG cb_buf, ULONG* pcount, ULONG level) {
  // A count of 0 is taken as 1: every call returns at most one entry anyway.
  if (phdir == nullptr || buf == nullptr || pcount == nullptr || level != FIL_STANDARD)
    return ERROR_INVALID_PARAMETER;
  HDIR reuse = 0;
  if (*phdir != HDIR_CREATE) {
    // An open handle may be passed to restart its search.
    if (host::searches.count(*phdir) == 0) return ERROR_INVALID_HANDLE;
    reuse = *phdir;
    host::searches.erase(reuse);
  }
  host::Path p;
  if (APIRET rc = host::parse(spec, p, true)) return rc;
  if (p.comps.empty()) return ERROR_NO_MORE_FILES;  // a bare root names no entry
  host::Fd dir;
  if (APIRET rc = host::open_dir(p, p.comps.size() - 1, dir)) return rc;
  host::Search s;
  if (APIRET rc = host::collect(dir.get(), p.comps.back(), attribute, s.entries)) return rc;
  if (s.entries.empty()) {
    *pcount = 0;
    return ERROR_NO_MORE_FILES;
  }
  if (APIRET rc = host::deliver(s, buf, cb_buf, pcount)) return rc;
  HDIR h = reuse != 0 ? reuse : host::free_handle();
  host::searches.emplace(h, std::move(s));
  *phdir = h;
  return NO_ERROR;
}

APIRET find_next(HDIR hdir, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount) {
  auto it = host::searches.find(hdir);
  if (it == host::searches.end()) return ERROR_INVALID_HANDLE;
  if (buf == nullptr || pcount == nullptr) return ERROR_INVALID_PARAMETER;
  return host::deliver(it->second, buf, cb_buf, pcount);
}

APIRET find_close(HDIR hdir) {
  return host::searches.erase(hdir) == 1 ? NO_ERROR : ERROR_INVALID_HANDLE;
}

}  // namespace backend
