// DosCopy of one file and DosCopyFiles of many: bytes, permission bits,
// last-write time and user.DOSATTRIB. Each copy is written under a temporary
// hidden name beside its target and renamed into place only once its data is
// on stable storage, so a failure or a power cut at any point leaves an
// existing target whole, old or new.
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ascii.h"
#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

// Read and write, for a source that copy_file_range cannot take.
int copy_by_reading(int from, int to) {
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = injected("write") ? -1 : ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// The bytes of `from` to its end, as it is now. `size` is what a status
// query saw, maybe a search's some time ago: it is only the first request
// (one copy_file_range call for a file that stays as it was, so the kernel
// may share the blocks), and the copy goes on until the source has no more,
// so a file that grew meanwhile is not cut short. That costs one more call,
// the one that finds the end.
int copy_bytes(int from, int to, off_t size) {
  off_t done = 0;
  while (true) {
    const std::size_t want = done < size ? static_cast<std::size_t>(size - done) : std::size_t{1} << 20;
    ssize_t n = injected("write") ? -1 : ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Across file systems on older kernels, and for special files.
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        return copy_by_reading(from, to);
      return errno;
    }
    if (n == 0) return 0;
    done += n;
  }
}

// A file system that does not implement a call answers ENOSYS or ENOTSUP;
// FUSE and network file systems that keep their own permissions refuse
// chmod with EPERM.
bool cannot_store(int err) { return err == ENOTSUP || err == ENOSYS || err == EPERM; }

// A target without extended attributes keeps the copy without hidden,
// system and archived: the bytes matter more than those bits.
int copy_dosattrib(int from, int to) {
  char v[256];
  ssize_t n = ::fgetxattr(from, "user.DOSATTRIB", v, sizeof v);
  if (n < 0) return (errno == ENODATA || errno == ENOTSUP || errno == ENOSYS || errno == ERANGE) ? 0 : errno;
  if (::fsetxattr(to, "user.DOSATTRIB", v, static_cast<size_t>(n), 0) != 0 && errno != ENOTSUP &&
      errno != ENOSYS)
    return errno;
  return 0;
}

// The process's file mode creation mask, asked once (it cannot be read
// without setting it).
mode_t creation_mask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// The mode a temporary copy is created with: the source's permission bits
// (owner write added, so that it can be filled), which the mask may narrow.
mode_t create_mode(const struct stat& src) { return (src.st_mode & 0777) | S_IWUSR; }

// Gives `to` the mode `want`, unless its creation gave it that already.
// Where the file system refuses, the copy still stands when the mode it has
// means the same here: the owner-write bit is the read-only attribute, the
// owner-execute bit what DosExecPgm looks at; the other bits change nothing
// that OS/2 or a started program sees.
int copy_mode(int to, mode_t created, mode_t want) {
  if ((created & ~creation_mask()) == want) return 0;
  if (::fchmod(to, want) == 0) return 0;
  const int err = errno;
  if (!cannot_store(err)) return err;
  struct stat st {};
  if (::fstat(to, &st) != 0) return errno;
  constexpr mode_t kMeaningful = S_IWUSR | S_IXUSR;
  return (st.st_mode & kMeaningful) == (want & kMeaningful) ? 0 : err;
}

// Fills the open temporary file `to` from `from` and gives it the source's
// mode, attribute (unless the source is known to have none) and times. Not
// flushed here: the caller decides how the data reaches stable storage
// before the copy is renamed into place.
int fill(int from, const struct stat& src, int to, bool has_attr = true) {
  if (int err = copy_bytes(from, to, src.st_size)) return err;
  if (has_attr) {
    if (int err = copy_dosattrib(from, to)) return err;
  }
  struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (::futimens(to, times) != 0) return errno;
  return copy_mode(to, create_mode(src), src.st_mode & 07777);
}

unsigned long temp_counter = 0;

// The process id in temporary names, asked once. A forked child that copied
// would reuse its parent's, and the exclusive create would try the next name.
const std::string& pid_text() {
  static const std::string text = std::to_string(::getpid());
  return text;
}

// Creates a new temporary file in `dirfd` for a copy of `src`.
APIRET create_temp(int dirfd, const struct stat& src, std::string& temp, Fd& out) {
  for (int tries = 0; tries < 100; ++tries) {
    temp = ".x11cfg-copy-" + pid_text() + "-" + std::to_string(++temp_counter);
    out.reset(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode(src)));
    if (out.valid()) return NO_ERROR;
    if (errno != EEXIST) return from_errno(errno, true);
  }
  return ERROR_CANNOT_MAKE;
}

// Opens a source file found in `dirfd`. Non-blocking only guards the open
// against a FIFO; a regular file reads the same either way.
APIRET open_source_only(int dirfd, const std::string& name, Fd& in) {
  in.reset(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return from_errno(errno, true);  // a link: ELOOP, which is 5
  return NO_ERROR;
}

// The same, and reads its status.
APIRET open_source(int dirfd, const std::string& name, Fd& in, struct stat& st) {
  if (APIRET rc = open_source_only(dirfd, name, in)) return rc;
  if (::fstat(in.get(), &st) != 0) return from_errno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  return NO_ERROR;
}

// Whether an existing target entry with status `st` may be replaced by a
// copy of the file `src`; `itself` when it is that very file.
APIRET check_replace(const struct stat& st, const struct stat& src, ULONG option, bool& itself) {
  itself = false;
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if ((option & DCPY_EXISTING) == 0) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
  itself = st.st_dev == src.st_dev && st.st_ino == src.st_ino;
  return NO_ERROR;
}

// Puts the finished temporary file in place under `name`: over the existing
// target, or under a name that must still be free.
int put_in_place(int dirfd, const std::string& temp, const std::string& name, bool replace) {
  if (injected("rename")) return errno;
  if (replace) return ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // A name taken since the lookup is not replaced without DCPY_EXISTING.
  int err = errno;
  if (err == EINVAL && ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0) return 0;
  return err;
}

// The step "a target that is a directory receives the file under its source
// name": `t` names the directory on entry and the entry inside it on return.
APIRET enter_target_dir(Target& t, const std::string& source_name) {
  if (!t.is_root()) {
    Fd dir(::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return from_errno(errno, false);
    t.dir = std::move(dir);
  }
  std::string found;
  struct stat st {};
  int err = lookup(t.dir.get(), source_name, found, st);
  if (err != 0 && err != ENOENT) return from_errno(err, true);
  t.exists = err == 0;
  t.name = t.exists ? found : source_name;
  t.st = st;
  return NO_ERROR;
}

// Whether flushing the whole file system once is the way to make a batch of
// copies durable. Measured on 10,000 copies of 6 KB: one syncfs 1.5 s on
// ext4 and 2.0 s on xfs, fdatasync of each 27 s and 56 s (each is a journal
// commit of its own). syncfs also writes out what other programs have
// written to that file system and not yet flushed, a cost bounded by their
// dirty data, paid once, and due within seconds anyway. FUSE may accept
// syncfs without passing it on to the file system's server; there each copy
// is flushed by itself.
bool flush_whole_fs(int dirfd) {
  struct statfs fs {};
  if (::fstatfs(dirfd, &fs) != 0) return false;
  return fs.f_type != FUSE_SUPER_MAGIC;
}

}  // namespace
}  // namespace host

namespace backend {

APIRET copy(const char* source, const char* target, ULONG option) {
  if ((option & ~DCPY_EXISTING) != 0) return ERROR_INVALID_PARAMETER;
  host::Target s;
  if (APIRET rc = host::resolve(source, s)) return rc;
  if (!s.exists) return ERROR_FILE_NOT_FOUND;
  if (S_ISLNK(s.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(s.st.st_mode)) return ERROR_ACCESS_DENIED;
  host::Target t;
  if (APIRET rc = host::resolve(target, t)) return rc;
  if (t.exists && S_ISLNK(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (t.exists && S_ISDIR(t.st.st_mode)) {
    if (APIRET rc = host::enter_target_dir(t, s.name)) return rc;
  } else if (t.is_root()) {
    return ERROR_ACCESS_DENIED;
  }

  host::Fd in;
  struct stat src {};
  if (APIRET rc = host::open_source(s.dir.get(), s.name, in, src)) return rc;
  if (t.exists) {
    bool itself = false;
    if (APIRET rc = host::check_replace(t.st, src, option, itself)) return rc;
    if (itself) return NO_ERROR;
  }

  std::string temp;
  host::Fd out;
  if (APIRET rc = host::create_temp(t.dir.get(), src, temp, out)) return rc;
  host::note_change(t.path.drive);
  // The data is on stable storage before the copy takes the target's place,
  // and the new entry before the call returns: a caller may delete the
  // source next.
  int err = host::fill(in.get(), src, out.get());
  if (err == 0) err = host::flush_data(out.get());
  if (err == 0 && ::close(out.release()) != 0) err = errno;
  if (err == 0) err = host::put_in_place(t.dir.get(), temp, t.name, t.exists);
  if (err != 0) {
    out.reset();
    ::unlinkat(t.dir.get(), temp.c_str(), 0);
    return host::from_errno(err, true);
  }
  if (int e = host::flush_dir(t.dir.get())) return host::from_errno(e);
  return NO_ERROR;
}

namespace {

// One file of a batch, written and waiting to be renamed into place.
struct Pending {
  std::string temp;
  std::string name;  // the target's name, as on disk when it exists
  bool replace;
};

// The names of a DosCopyFiles block: each ended by a NUL, the block by one
// more.
std::vector<std::string> block_names(const char* names) {
  std::vector<std::string> out;
  for (const char* p = names; *p != '\0'; p += out.back().size() + 1) out.emplace_back(p);
  return out;
}

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = ascii::fold(c);
  return out;
}

// The entries of a target directory, read once for a whole batch, so that
// each name is looked up as a single lookup would: its exact spelling
// first, else the smallest host name in byte order among those that differ
// from it only in case.
struct NameTable {
  std::unordered_set<std::string> exact;
  std::unordered_map<std::string, std::string> by_folded;

  const std::string* find(const std::string& name) const {
    if (auto it = exact.find(name); it != exact.end()) return &*it;
    auto it = by_folded.find(folded(name));
    return it == by_folded.end() ? nullptr : &it->second;
  }
};

int read_names(int dirfd, NameTable& table) {
  DIR* d = nullptr;
  if (int err = host::open_listing(dirfd, d)) return err;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string n = e->d_name;
    auto [it, fresh] = table.by_folded.try_emplace(folded(n), n);
    if (!fresh && n < it->second) it->second = n;
    table.exact.insert(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  return err;
}

// Makes the written copies durable and renames them into place, in order.
// Returns the first failure; `*copied` counts those renamed. Copies not
// renamed are removed.
int commit(int dirfd, std::vector<Pending>& pending, bool whole_fs, ULONG* copied) {
  int err = 0;
  std::size_t renamed = 0;
  if (!pending.empty() && whole_fs) err = host::flush_fs(dirfd);
  for (; err == 0 && renamed < pending.size(); ++renamed)
    err = host::put_in_place(dirfd, pending[renamed].temp, pending[renamed].name, pending[renamed].replace);
  if (err != 0 && renamed > 0) --renamed;  // the loop counted the failed one
  for (std::size_t i = renamed; i < pending.size(); ++i) ::unlinkat(dirfd, pending[i].temp.c_str(), 0);
  *copied += static_cast<ULONG>(renamed);
  if (renamed > 0) {
    int e = host::flush_dir(dirfd);
    if (err == 0) err = e;
  }
  return err;
}

}  // namespace

APIRET copy_files(const char* srcdir, const char* names, const char* target, ULONG option, ULONG* pcopied) {
  if (srcdir == nullptr || names == nullptr || target == nullptr || pcopied == nullptr)
    return ERROR_INVALID_PARAMETER;
  *pcopied = 0;
  if ((option & ~DCPY_EXISTING) != 0) return ERROR_INVALID_PARAMETER;
  const std::vector<std::string> files = block_names(names);
  if (files.empty()) return NO_ERROR;

  host::Path sp;
  if (APIRET rc = host::parse(srcdir, sp)) return rc;
  host::Target t;
  if (APIRET rc = host::resolve(target, t)) return rc;
  if (!t.exists || !S_ISDIR(t.st.st_mode)) {
    // Not a directory: each file is copied onto that name in turn, the last
    // one staying, as the one-by-one copy does.
    std::string dir = srcdir;
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    for (const std::string& f : files) {
      if (APIRET rc = copy((dir + f).c_str(), target, option)) return rc;
      ++*pcopied;
    }
    return NO_ERROR;
  }
  host::Fd into;
  if (t.is_root()) {
    into = std::move(t.dir);
  } else {
    into.reset(::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!into.valid()) return host::from_errno(errno, false);
  }
  NameTable existing;
  if (int err = read_names(into.get(), existing)) return host::from_errno(err, false);
  const bool whole_fs = host::flush_whole_fs(into.get());
  // The names usually come from a search of `srcdir` that is still open
  // (copy_matching's): each file is then opened relative to the directory it
  // holds, with the status it read. That rests on the caller, which keeps the
  // search open across this call, and on the process having changed nothing
  // since the search read the entries: all are taken here, before
  // note_change() below makes them stale. A name without its search's entry
  // is looked up anew: the same copy, with a stat and an extended-attribute
  // read more (1,000 files: 8,159 system calls, 10,158 with the search
  // closed first).
  std::vector<std::pair<const host::Found*, int>> seen;
  for (const std::string& f : files) {
    int dirfd = -1;
    const host::Found* found = host::found_by_search(sp, f, dirfd);
    seen.emplace_back(found, dirfd);
  }
  host::note_change(t.path.drive);

  // Every copy is written first, then all are flushed at once, then renamed:
  // one flush for the batch instead of one per file. The files go in the
  // order given and the first failure ends the batch; the copies written
  // before it still go into place, as they would one by one.
  std::vector<Pending> pending;
  std::unordered_map<std::string, std::size_t> planned;  // folded name -> index in pending
  APIRET failure = NO_ERROR;
  ULONG itself_count = 0;
  host::Fd from;  // `srcdir`, opened when a name did not come from a search
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    host::Fd in;
    struct stat src {};
    bool has_attr = true;
    APIRET rc = NO_ERROR;
    if (const host::Found* found = seen[i].first; found != nullptr && S_ISREG(found->st.st_mode)) {
      rc = host::open_source_only(seen[i].second, f, in);
      src = found->st;
      has_attr = found->has_attr;
    } else {
      if (!from.valid()) rc = host::open_dir(sp, sp.comps.size(), from);
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_PATH_NOT_FOUND;
      if (rc == NO_ERROR) rc = host::open_source(from.get(), f, in, src);
    }
    if (rc != NO_ERROR) {
      failure = rc;
      break;
    }
    const std::string key = folded(f);
    Pending p{std::string(), f, false};
    if (auto it = planned.find(key); it != planned.end()) {
      // The same name twice (a source directory with two case spellings):
      // the later copy replaces the earlier, as one by one.
      p.name = pending[it->second].name;
      p.replace = true;
    } else if (const std::string* e = existing.find(f)) {
      struct stat st {};
      if (::fstatat(into.get(), e->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        bool itself = false;
        if (APIRET rc = host::check_replace(st, src, option, itself)) {
          failure = rc;
          break;
        }
        if (itself) {
          ++itself_count;
          continue;
        }
        p.name = *e;
        p.replace = true;
      } else if (errno != ENOENT) {
        failure = host::from_errno(errno, true);
        break;
      }
    }
    host::Fd out;
    if (APIRET rc = host::create_temp(into.get(), src, p.temp, out)) {
      failure = rc;
      break;
    }
    int err = host::fill(in.get(), src, out.get(), has_attr);
    if (err == 0 && !whole_fs) err = host::flush_data(out.get());
    if (err == 0 && ::close(out.release()) != 0) err = errno;
    if (err != 0) {
      out.reset();
      ::unlinkat(into.get(), p.temp.c_str(), 0);
      failure = host::from_errno(err, true);
      break;
    }
    planned[key] = pending.size();
    pending.push_back(std::move(p));
  }
  int err = commit(into.get(), pending, whole_fs, pcopied);
  *pcopied += itself_count;
  if (failure != NO_ERROR) return failure;
  return host::from_errno(err, true);
}

}  // namespace backend
