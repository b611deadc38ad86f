// Directory searches, in directory order (OS/2 promises no order either;
// FAT gives directory order). DosFindFirst reads names only up to the first
// that qualifies, so a search that stops at its first entry costs little;
// DosFindNext then reads the names of the rest of the directory at once and
// hands them out from that list, so that later changes to the directory
// (such as deleting each entry as it comes) neither bring an entry twice nor
// disturb the walk. Each name is looked at (lstat, attributes) only when it
// is about to be handed out.
//
// What a search holds stays small beside the directory: the list keeps the
// names alone, one after another in blocks that go back as the walk passes
// them (about 15 bytes a font name, and nothing of what is handed out), and
// the record of entries handed out keeps only the latest few. A directory of
// 100,000 fonts was 23 MB of search before (every name a string of its own,
// every handed-out entry with its status), and is now about 1.5 MB at the
// start of the walk, nothing at its end.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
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
      } else if (n < name.size() && ascii::fold(c) == ascii::fold(name[n])) {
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

// The last time converted is kept: a search hands out three times an entry,
// and the files of one directory were mostly made within the same second,
// so most conversions (a time-zone lookup each) are repeats. Nothing in the
// process changes its time zone, so a kept answer stays right.
void pack_time(time_t t, FDATE& d, FTIME& tm) {
  static time_t last_t = 0;
  static FDATE last_d{};
  static FTIME last_tm{};
  static bool have_last = false;
  if (have_last && t == last_t) {
    d = last_d;
    tm = last_tm;
    return;
  }
  struct tm lt {};
  if (::localtime_r(&t, &lt) == nullptr || lt.tm_year < 80) {
    d.value = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the first day OS/2 can show
    tm.value = 0;
  } else {
    int year = std::min(lt.tm_year - 80, 127);
    d.value = static_cast<USHORT>(year << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday);
    tm.value = static_cast<USHORT>(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
  }
  last_t = t;
  last_d = d;
  last_tm = tm;
  have_last = true;
}

ULONG clamp(off_t v) { return v > 0xffffffffLL ? 0xffffffffu : static_cast<ULONG>(v < 0 ? 0 : v); }

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A block of the candidate list: names each ended by a NUL. Large enough
// that a directory of fonts needs few, small enough that one passed by the
// walk is soon given back.
constexpr std::size_t kNameBlock = std::size_t{64} * 1024;

// How many of the entries handed out last are remembered for the wildcard
// delete and copy (found_by_search). A delete asks for the one just handed
// out; a copy batch of up to this many files finds each of its names, a
// larger one finds the last ones and looks the others up itself.
constexpr std::size_t kFoundKept = 1024;

struct Search {
  Fd dir;                                   // the directory searched
  Path where;                               // that directory, as parsed
  std::unique_ptr<DIR, CloseDir> stream;    // names not read yet, while open
  std::string pattern;
  std::deque<std::string> names;            // candidates, not yet looked at (blocks)
  std::size_t next = 0;                     // offset of the next one in names.front()
  ULONG mask = 0;
  // The latest entries handed out since the process last changed anything,
  // at most kFoundKept; `found_order` holds their names, oldest first.
  std::unordered_map<std::string, Found> found;
  std::deque<std::string> found_order;
  unsigned long found_at = 0;               // changes() when `found` began
  // Set once an entry and the directory itself have answered that their
  // file system keeps no extended attributes: the entries on that device
  // then get their attributes from the mode and the name, without a read
  // each (an entry on another device, a file mounted there, is still read).
  bool bare = false;
  dev_t bare_dev = 0;
  bool dir_asked = false;  // the directory is asked once a search
};

// Adds a candidate to the end of the list.
void add_name(Search& s, const char* name) {
  const std::size_t len = std::strlen(name) + 1;
  if (s.names.empty() || s.names.back().size() + len > s.names.back().capacity()) {
    s.names.emplace_back();
    s.names.back().reserve(std::max(kNameBlock, len));
  }
  s.names.back().append(name, len);
}

// The next candidate, or nullptr when none is left.
const char* next_name(Search& s) {
  while (!s.names.empty() && s.next >= s.names.front().size()) {
    give_back(s.names.front().size());
    s.names.pop_front();
    s.next = 0;
  }
  return s.names.empty() ? nullptr : s.names.front().c_str() + s.next;
}

// Steps past the candidate next_name() gave.
void pass_name(Search& s, std::size_t len) { s.next += len + 1; }

// Remembers an entry just handed out.
void remember(Search& s, const std::string& name, const Found& f) {
  if (s.found_at != changes()) {
    s.found.clear();
    s.found_order.clear();
    s.found_at = changes();
  }
  auto [it, added] = s.found.insert_or_assign(name, f);
  (void)it;
  if (!added) return;
  s.found_order.push_back(name);
  if (s.found_order.size() > kFoundKept) {
    s.found.erase(s.found_order.front());
    s.found_order.pop_front();
  }
}

std::map<HDIR, Search> searches;

// Reads names from the stream and keeps those that the pattern selects and
// that their directory entry does not rule out already (a link, a directory
// outside the mask, `.`, `..`, a dot name when hidden ones are not asked
// for): with `one`, up to the first such name, else to the end, where the
// stream is closed.
APIRET read_names(Search& s, bool one) {
  errno = 0;
  while (struct dirent* de = ::readdir(s.stream.get())) {
    const char* n = de->d_name;
    bool skip = de->d_type == DT_LNK || (de->d_type == DT_DIR && (s.mask & FILE_DIRECTORY) == 0) ||
                (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) ||
                (n[0] == '.' && (s.mask & FILE_HIDDEN) == 0);
    if (!skip && wild_match(s.pattern, n)) {
      add_name(s, n);
      if (one) return NO_ERROR;
    }
    errno = 0;
  }
  int err = errno;
  s.stream.reset();
  return err != 0 ? from_errno(err, false) : NO_ERROR;
}

// Fills `buf` with the search's next entry that qualifies, or says there is
// none. Hidden, system and directory entries need their bit in the mask;
// read-only and archived ones always qualify. Links and other non-files are
// never listed, nor a name that is gone by now. An entry whose status or
// attributes cannot be read for any other reason ends the search with that
// code and stays the next one: skipped, it would look absent, and a caller that deletes what a
// search left (a staging directory after its fonts were copied) would take
// it with it. An entry that does not fit the buffer stays the next one too.
// While the stream is open, names are read one at a time.
APIRET deliver(Search& s, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount) {
  *pcount = 0;
  std::string name;
  while (true) {
    const char* candidate = next_name(s);
    if (candidate == nullptr) {
      if (!s.stream) return ERROR_NO_MORE_FILES;
      if (APIRET rc = read_names(s, true)) return rc;
      continue;
    }
    name = candidate;
    struct stat st {};
    if (injected("stat") || ::fstatat(s.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return from_errno(errno, true);
      pass_name(s, name.size());
      continue;
    }
    if (!S_ISREG(st.st_mode) && !(S_ISDIR(st.st_mode) && (s.mask & FILE_DIRECTORY))) {
      pass_name(s, name.size());
      continue;
    }
    bool has_attr = true;
    ULONG attr = 0;
    if (s.bare && st.st_dev == s.bare_dev) {
      attr = mode_attributes(name, st);
      has_attr = false;
    } else {
      bool none_kept = false;
      if (APIRET rc = attributes(s.dir.get(), name, st, attr, &has_attr, &none_kept)) {
        // As for the status: only an entry gone by now is passed over.
        if (rc != ERROR_FILE_NOT_FOUND) return rc;
        pass_name(s, name.size());
        continue;
      }
      // The entry alone could be a file of another file system mounted
      // here, or the lower layer of an overlay: the directory must agree.
      if (none_kept && !s.dir_asked) {
        s.dir_asked = true;
        s.bare = !xattrs_kept(s.dir.get());
        s.bare_dev = st.st_dev;
      }
    }
    if ((attr & ~s.mask & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY)) != 0) {
      pass_name(s, name.size());
      continue;
    }
    if (cb_buf < offsetof(FILEFINDBUF3, achName) + name.size() + 1) return ERROR_BUFFER_OVERFLOW;
    remember(s, name, Found{st, has_attr});
    pass_name(s, name.size());
    buf->oNextEntryOffset = 0;
    pack_time(st.st_ctime, buf->fdateCreation, buf->ftimeCreation);
    pack_time(st.st_atime, buf->fdateLastAccess, buf->ftimeLastAccess);
    pack_time(st.st_mtime, buf->fdateLastWrite, buf->ftimeLastWrite);
    buf->cbFile = clamp(st.st_size);
    buf->cbFileAlloc = clamp(st.st_blocks * 512);
    buf->attrFile = attr;
    buf->cchName = static_cast<UCHAR>(name.size());
    std::memcpy(buf->achName, name.c_str(), name.size() + 1);
    *pcount = 1;
    return NO_ERROR;
  }
}

// Opens the stream of the search's directory.
APIRET open_stream(Search& s) {
  DIR* d = nullptr;
  if (int err = open_listing(s.dir.get(), d)) return from_errno(err, false);
  s.stream.reset(d);
  return NO_ERROR;
}

}  // namespace

void forget_searches() { searches.clear(); }

const Found* found_by_search(const Path& dir, const std::string& name, int& dirfd) {
  for (const auto& [h, s] : searches) {
    if (s.where.drive != dir.drive || s.where.comps != dir.comps || s.found_at != changes()) continue;
    auto it = s.found.find(name);
    if (it == s.found.end()) continue;
    dirfd = s.dir.get();
    return &it->second;
  }
  return nullptr;
}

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
  host::Search s;
  s.mask = attribute;
  s.pattern = p.comps.back();
  if (APIRET rc = host::open_dir(p, p.comps.size() - 1, s.dir)) return rc;
  host::trim_tables(s.dir.get());
  s.where = p;
  s.where.comps.pop_back();
  if (APIRET rc = host::open_stream(s)) return rc;
  if (APIRET rc = host::deliver(s, buf, cb_buf, pcount)) return rc;
  HDIR h = reuse != 0 ? reuse : host::free_handle(host::searches);
  host::searches.emplace(h, std::move(s));
  *phdir = h;
  return NO_ERROR;
}

APIRET find_next(HDIR hdir, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount) {
  auto it = host::searches.find(hdir);
  if (it == host::searches.end()) return ERROR_INVALID_HANDLE;
  if (buf == nullptr || pcount == nullptr) return ERROR_INVALID_PARAMETER;
  host::Search& s = it->second;
  if (s.stream) {
    if (APIRET rc = host::read_names(s, false)) {
      *pcount = 0;
      return rc;
    }
  }
  return host::deliver(s, buf, cb_buf, pcount);
}

APIRET find_close(HDIR hdir) {
  return host::searches.erase(hdir) == 1 ? NO_ERROR : ERROR_INVALID_HANDLE;
}

}  // namespace backend
