// DosCopy of one file and DosCopyFiles of many: bytes, permission bits,
// last-write time and user.DOSATTRIB. Each copy is written under a temporary
// hidden name beside its target and renamed into place only once its data is
// on stable storage, so a failure or a power cut at any point leaves an
// existing target whole, old or new. The byte copy and the carry of
// user.DOSATTRIB and mode serve the move by copy (dirs.cpp) too.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ascii.h"
#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {

int copy_by_reading(int from, int to, off_t size) {
  char buf[64 * 1024];
  off_t done = 0;
  while (true) {
    ssize_t n = 0;
    if (!injected_read(n)) n = ::read(from, buf, sizeof buf);
    if (n == 0) return done < size ? kEndedEarly : 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t put = 0; put < n;) {
      ssize_t w = injected("write") ? -1 : ::write(to, buf + put, static_cast<size_t>(n - put));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      put += w;
    }
    done += n;
  }
}

namespace {

// The bytes of `from` to its end, as it is now. `size` is what a status
// query saw when the copy began, maybe a search's: the first request (one
// copy_file_range call for a file that stays as it was, so the kernel may
// share the blocks) and the least the copy takes. It goes on until the
// source has no more, so a file that grew meanwhile is not cut short (one
// more call, the one that finds the end); an end before `size` is
// kEndedEarly, never a shorter copy.
int copy_bytes(int from, int to, off_t size) {
  off_t done = 0;
  while (true) {
    const std::size_t want = done < size ? static_cast<std::size_t>(size - done) : std::size_t{1} << 20;
    ssize_t n = 0;
    if (injected("write")) n = -1;
    else if (!injected_read(n)) n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Across file systems on older kernels, and for special files.
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        return copy_by_reading(from, to, size);
      return errno;
    }
    if (n == 0) return done < size ? kEndedEarly : 0;
    done += n;
  }
}

// A file system that does not implement a call answers ENOSYS or ENOTSUP;
// FUSE and network file systems that keep their own permissions refuse
// chmod with EPERM.
bool cannot_store(int err) { return err == ENOTSUP || err == ENOSYS || err == EPERM; }

}  // namespace

int carry_dosattrib(int from, int to) {
  std::string v(256, '\0');
  ssize_t n = -1;
  // A longer value: asked again at the size the kernel gives (which it may
  // outgrow in between).
  for (int tries = 0; tries < 4; ++tries) {
    n = injected("getxattr") ? -1 : ::fgetxattr(from, "user.DOSATTRIB", v.data(), v.size());
    if (n >= 0 || errno != ERANGE) break;
    const ssize_t size = injected("getxattr") ? -1 : ::fgetxattr(from, "user.DOSATTRIB", nullptr, 0);
    if (size < 0) break;
    v.assign(static_cast<std::size_t>(size) + 1, '\0');  // never a call of size 0, which reads nothing
  }
  if (n < 0) return (errno == ENODATA || no_xattrs(errno)) ? 0 : errno;
  if (::fsetxattr(to, "user.DOSATTRIB", v.data(), static_cast<size_t>(n), 0) != 0 && !no_xattrs(errno)) return errno;
  return 0;
}

int carry_mode(int to, mode_t want) {
  if (::fchmod(to, want) == 0) return 0;
  const int err = errno;
  if (!cannot_store(err)) return err;
  struct stat st {};
  if (::fstat(to, &st) != 0) return errno;
  constexpr mode_t kMeaningful = S_IWUSR | S_IXUSR;
  return (st.st_mode & kMeaningful) == (want & kMeaningful) ? 0 : err;
}

int carry_owner(int to, const struct stat& src, mode_t& want) {
  if (::geteuid() != 0) return 0;
  if (::fchown(to, src.st_uid, src.st_gid) == 0) return 0;
  if (!cannot_store(errno)) return errno;
  struct stat st {};
  if (::fstat(to, &st) != 0) return errno;
  if (st.st_uid != src.st_uid) want &= ~static_cast<mode_t>(S_ISUID);
  if (st.st_gid != src.st_gid) want &= ~static_cast<mode_t>(S_ISGID);
  return 0;
}

namespace {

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
int copy_mode(int to, mode_t created, mode_t want) {
  if ((created & ~creation_mask()) == want) return 0;
  return carry_mode(to, want);
}

// Fills the open temporary file `to` from `from` and gives it the source's
// mode, attribute (unless the source is known to have none) and times. Not
// flushed here: the caller decides how the data reaches stable storage
// before the copy is renamed into place.
int fill(int from, const struct stat& src, int to, bool has_attr = true) {
  if (int err = copy_bytes(from, to, src.st_size)) return err;
  if (has_attr) {
    if (int err = carry_dosattrib(from, to)) return err;
  }
  struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (::futimens(to, times) != 0) return errno;
  mode_t want = src.st_mode & 07777;
  if (int err = carry_owner(to, src, want)) return err;
  return copy_mode(to, create_mode(src), want);
}

// Creates a new temporary file in `dirfd` for a copy of `src`.
APIRET create_temp(int dirfd, const struct stat& src, std::string& temp, Fd& out) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    temp = hidden_name(Hidden::copy);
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

// Whether an existing target entry `name` in `dirfd` with status `st` may be
// replaced by a copy of the file `src`; `itself` when it is that very file.
APIRET check_replace(int dirfd, const std::string& name, const struct stat& st, const struct stat& src, ULONG option,
                     bool& itself) {
  itself = false;
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if ((option & DCPY_EXISTING) == 0) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (APIRET rc = refuse_write(dirfd, name, st)) return rc;
  itself = st.st_dev == src.st_dev && st.st_ino == src.st_ino;
  return NO_ERROR;
}

// Puts the finished temporary file in place under `name`: over the existing
// target, or under a name that was free at the lookup. A name that another
// program has taken since is not replaced, DCPY_EXISTING or not: the copy
// fails with EEXIST (5), except on a file system without RENAME_NOREPLACE,
// where the plain rename replaces it.
int put_in_place(int dirfd, const std::string& temp, const std::string& name, bool replace) {
  if (!replace) return rename_noreplace(dirfd, temp, dirfd, name);
  if (injected("rename")) return errno;
  return ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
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

}  // namespace
}  // namespace host

namespace backend {

APIRET copy(const char* source, const char* target, ULONG option) {
  if ((option & ~DCPY_EXISTING) != 0) return ERROR_INVALID_PARAMETER;
  host::Target s;
  if (APIRET rc = host::resolve_entry(source, s)) return rc;
  if (!S_ISREG(s.st.st_mode)) return ERROR_ACCESS_DENIED;
  host::Target t;
  if (APIRET rc = host::resolve_entry(target, t, host::Entry::may_be_new)) return rc;
  if (t.exists && S_ISDIR(t.st.st_mode)) {
    host::forget_scan(t.st);  // the copy changes it
    if (APIRET rc = host::enter_target_dir(t, s.name)) return rc;
  } else if (t.is_root()) {
    return ERROR_ACCESS_DENIED;
  }

  host::ChangesUnrecorded copying;
  host::Fd in;
  struct stat src {};
  if (APIRET rc = host::open_source(s.dir.get(), s.name, in, src)) return rc;
  if (t.exists) {
    bool itself = false;
    if (APIRET rc = host::check_replace(t.dir.get(), t.name, t.st, src, option, itself)) return rc;
    if (itself) return NO_ERROR;
  }

  std::string temp;
  host::Fd out;
  if (APIRET rc = host::create_temp(t.dir.get(), src, temp, out)) return rc;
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
  host::Fd out;      // the copy, open until its data is on stable storage
  std::uint64_t key = 0;  // host::folded_hash of the name
};

// A batch into one target directory.
struct Batch {
  host::Fd into;           // the target directory
  // The folded hashes (host::folded_hash) of its entries, read once, and of
  // the names the batch put there, sorted: 8 bytes a name. A name whose hash
  // is not there is new in the target and needs no look; one whose hash is
  // there is looked up. A deque: it grows without copying.
  std::deque<std::uint64_t> taken;
  host::Fd from;           // the source directory, opened when a name did not come from a search
  std::vector<Pending> pending;  // written, not yet in place
  ULONG itself = 0;        // names whose target is the source file itself
  bool renamed_any = false;
};

// How many copies are written before they are flushed and renamed: bounds
// the descriptors held open and the memory of a batch.
constexpr std::size_t kChunk = 256;

// Makes the written copies durable and renames them into place, in order:
// those before the first failed flush or rename arrive, the others are
// removed. Returns the first failure; `*copied` counts those renamed.
int commit(Batch& b, ULONG* copied) {
  // Each copy's write-out was started when it was written
  // (sync_file_range), so the flushes' waits overlap the device's work.
  std::vector<int> fds, errs;
  fds.reserve(b.pending.size());
  for (const Pending& p : b.pending) fds.push_back(p.out.get());
  host::flush_together(fds, true, errs);
  int err = 0;
  std::size_t renamed = 0;
  const auto before = static_cast<std::ptrdiff_t>(b.taken.size());
  for (; renamed < b.pending.size(); ++renamed) {
    Pending& p = b.pending[renamed];
    err = errs[renamed];
    if (err == 0 && ::close(p.out.release()) != 0) err = errno;
    if (err == 0) err = host::put_in_place(b.into.get(), p.temp, p.name, p.replace);
    if (err != 0) break;
    if (!p.replace) b.taken.push_back(p.key);  // a replaced name's hash is there already
  }
  for (std::size_t i = renamed; i < b.pending.size(); ++i) {
    b.pending[i].out.reset();
    ::unlinkat(b.into.get(), b.pending[i].temp.c_str(), 0);
  }
  *copied += static_cast<ULONG>(renamed);
  b.renamed_any = b.renamed_any || renamed > 0;
  // Only the chunk is sorted, then merged: sorting the whole list after
  // every chunk made a large batch quadratic.
  std::sort(b.taken.begin() + before, b.taken.end());
  std::inplace_merge(b.taken.begin(), b.taken.begin() + before, b.taken.end());
  b.pending.clear();
  return err;
}

// A target that is not a directory: each file is copied onto that name in
// turn, the last one staying, as the one-by-one copy does.
APIRET copy_each_onto(const char* srcdir, const char* names, const char* target, ULONG option, ULONG* copied) {
  std::string dir = srcdir;
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  for (const char* f = names; *f != '\0'; f += std::strlen(f) + 1) {
    if (APIRET rc = copy((dir + f).c_str(), target, option)) return rc;
    ++*copied;
  }
  return NO_ERROR;
}

// The target directory `t` opened and its entries read.
APIRET open_batch(host::Target& t, Batch& b) {
  if (t.is_root()) {
    b.into = std::move(t.dir);
  } else {
    b.into.reset(::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!b.into.valid()) return host::from_errno(errno, false);
  }
  if (int err = host::folded_hashes(b.into.get(), b.taken)) return host::from_errno(err, false);
  return NO_ERROR;
}

// Opens source file `f` of directory `sp`, with its status in `src`.
//
// The names usually come from a search of the source directory that is
// still open (copy_matching's): each file is then opened relative to the
// directory it holds, with the status it read. That rests on the caller,
// which keeps the search open across this call, and on the process having
// changed nothing since the search read the entries: the search answers
// only while that holds, so the batch's change is counted at its end (it
// changes only the target directory), and the search remembers the last
// 1,024 entries it handed out. A name without its search's entry (one of a
// larger batch) is looked up anew: the same copy, with a stat and an
// extended-attribute read more (1,000 files: 8,159 system calls, 10,158
// with the search closed first). Remembering them all cost some 200 bytes
// a file: 20 MB for a refresh of 100,000 fonts.
APIRET open_batch_source(const host::Path& sp, const std::string& f, Batch& b, host::Fd& in, struct stat& src,
                         bool& has_attr) {
  int dirfd = -1;
  if (const host::Found* found = host::found_by_search(sp, f, dirfd); found != nullptr && S_ISREG(found->st.st_mode)) {
    src = found->st;
    has_attr = found->has_attr;
    return host::open_source_only(dirfd, f, in);
  }
  has_attr = true;
  APIRET rc = NO_ERROR;
  if (!b.from.valid()) rc = host::open_dir(sp, sp.comps.size(), b.from);
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_PATH_NOT_FOUND;
  if (rc == NO_ERROR) rc = host::open_source(b.from.get(), f, in, src);
  return rc;
}

// Where the copy of `f` goes, in `p.name` and `p.replace`: the same name
// earlier in this chunk (a source directory with two case spellings: the
// later copy replaces the earlier, as one by one), else an entry of the
// target under this name (exact spelling first, else the smallest host
// name in byte order among those in another case), else a new entry.
// `itself` when the target is the source file itself: nothing to copy.
APIRET place_copy(Batch& b, const std::string& f, const struct stat& src, ULONG option, Pending& p, bool& itself) {
  itself = false;
  for (std::size_t i = b.pending.size(); i-- > 0;) {
    if (b.pending[i].key != p.key || !ascii::same_folded(b.pending[i].name, f)) continue;
    p.name = b.pending[i].name;
    p.replace = true;
    return NO_ERROR;
  }
  // The hashes keep no names: the lookup finds the spelling, with one
  // fstatat when the exact one is there (the usual case of a refresh).
  if (!std::binary_search(b.taken.begin(), b.taken.end(), p.key)) return NO_ERROR;
  struct stat st {};
  std::string on_disk;
  const int look = host::lookup(b.into.get(), f, on_disk, st);
  if (look == ENOENT) return NO_ERROR;
  if (look != 0) return host::from_errno(look, true);
  if (APIRET rc = host::check_replace(b.into.get(), on_disk, st, src, option, itself)) return rc;
  p.name = on_disk;
  p.replace = true;
  return NO_ERROR;
}

// Writes the copy of `in` under a temporary name of the target directory
// and starts its write-out; on failure nothing of it stays.
APIRET write_copy(Batch& b, int in, const struct stat& src, bool has_attr, Pending& p) {
  if (APIRET rc = host::create_temp(b.into.get(), src, p.temp, p.out)) return rc;
  const int err = host::fill(in, src, p.out.get(), has_attr);
  if (err == 0) {
    (void)::sync_file_range(p.out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // a start, not a flush
    return NO_ERROR;
  }
  p.out.reset();
  ::unlinkat(b.into.get(), p.temp.c_str(), 0);
  return host::from_errno(err, true);
}

}  // namespace

APIRET copy_files(const char* srcdir, const char* names, const char* target, ULONG option, ULONG* pcopied) {
  if (srcdir == nullptr || names == nullptr || target == nullptr || pcopied == nullptr)
    return ERROR_INVALID_PARAMETER;
  *pcopied = 0;
  if ((option & ~DCPY_EXISTING) != 0) return ERROR_INVALID_PARAMETER;
  if (*names == '\0') return NO_ERROR;

  host::ChangesUnrecorded copying;
  host::Path sp;
  if (APIRET rc = host::parse(srcdir, sp)) return rc;
  host::Target t;
  if (APIRET rc = host::resolve(target, t)) return rc;
  if (!t.exists || !S_ISDIR(t.st.st_mode)) return copy_each_onto(srcdir, names, target, option, pcopied);
  host::forget_scan(t.st);  // the batch changes it, and reads it itself
  Batch b;
  if (APIRET rc = open_batch(t, b)) return rc;

  // The copies are written a chunk at a time, the write-out of each started
  // as it is written; then the chunk's copies are flushed together and
  // renamed, and the directory is flushed once at the end. Measured on a
  // loop ext4 with its journal and a loop xfs, 1,000 and 10,000 copies of
  // 6 KB, idle and with 2 GB of another program's dirty data (see
  // bench/RESULTS.md): this has the best worst case; a syncfs is as quick
  // idle but waits for all the other data (1.8-3.5 s busy against
  // 0.04-0.6 s), fdatasync of each in turn is a journal commit each (0.4 s
  // idle at 1,000, 19-28 s at 10,000). The files go in the order given and
  // the first failure ends the batch; the copies written before it still go
  // into place, as they would one by one.
  APIRET failure = NO_ERROR;
  int err = 0;
  for (const char* fp = names; *fp != '\0' && failure == NO_ERROR && err == 0; fp += std::strlen(fp) + 1) {
    const std::string f = fp;
    host::Fd in;
    struct stat src {};
    bool has_attr = true;
    if ((failure = open_batch_source(sp, f, b, in, src, has_attr)) != NO_ERROR) break;
    Pending p{std::string(), f, false, host::Fd(), host::folded_hash(f)};
    bool itself = false;
    if ((failure = place_copy(b, f, src, option, p, itself)) != NO_ERROR) break;
    if (itself) {
      ++b.itself;
      continue;
    }
    if ((failure = write_copy(b, in.get(), src, has_attr, p)) != NO_ERROR) break;
    b.pending.push_back(std::move(p));
    if (b.pending.size() == kChunk) err = commit(b, pcopied);
  }
  if (err == 0) err = commit(b, pcopied);
  if (b.renamed_any) {
    int e = host::flush_dir(b.into.get());
    if (err == 0) err = e;
  }
  *pcopied += b.itself;
  if (failure != NO_ERROR) return failure;
  return host::from_errno(err, true);
}

}  // namespace backend
