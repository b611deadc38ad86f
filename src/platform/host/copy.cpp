// DosCopy of one file and DosCopyFiles of many: bytes, permission bits,
// last-write time and user.DOSATTRIB. Each copy is written under a temporary
// hidden name beside its target and renamed into place only once its data is
// on stable storage, so a failure or a power cut at any point leaves an
// existing target whole, old or new.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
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
  host::Fd out;      // the copy, open until its data is on stable storage
  std::uint64_t key = 0;  // hash of the folded name
};

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = ascii::fold(c);
  return out;
}

std::uint64_t hash_of(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

bool holds(const std::vector<std::uint64_t>& sorted, std::uint64_t h) {
  return std::binary_search(sorted.begin(), sorted.end(), h);
}

// The entries of a target directory, read once for a whole batch, as
// hashes of their names and of their case-folded names: 16 bytes an entry,
// whatever the names, so that a batch into a directory of 100,000 fonts
// stays small. A name whose hash is not there is surely not there; one whose
// hash is (a name that exists, or one in another case, or the rare
// collision) is looked up in the directory itself. Names the batch has put
// there are added (`added`, by folded name).
struct NameTable {
  std::vector<std::uint64_t> exact, by_folded, added;

  bool maybe_exact(const std::string& name) const { return holds(exact, hash_of(name)); }
  bool maybe_other_case(std::uint64_t folded_hash) const {
    return holds(by_folded, folded_hash) || holds(added, folded_hash);
  }
};

int read_names(int dirfd, NameTable& table) {
  DIR* d = nullptr;
  if (int err = host::open_listing(dirfd, d)) return err;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string n = e->d_name;
    table.exact.push_back(hash_of(n));
    table.by_folded.push_back(hash_of(folded(n)));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  std::sort(table.exact.begin(), table.exact.end());
  std::sort(table.by_folded.begin(), table.by_folded.end());
  return err;
}

// How many copies are written before they are flushed and renamed: bounds
// the descriptors held open and the memory of a batch.
constexpr std::size_t kChunk = 256;

// fdatasync of each descriptor, issued together from several threads, so
// that a journalling file system commits them in one transaction instead
// of one each. Each copy's write-out was started when it was written
// (sync_file_range), so the waits overlap the device's work. The fault seam
// is asked here, in order, before any call is made: its plan is this
// thread's. `errs[i]` receives each result.
void flush_together(std::vector<Pending>& pending, std::vector<int>& errs) {
  errs.assign(pending.size(), 0);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (host::injected("fsync")) errs[i] = errno;
    else todo.push_back(i);
  }
  auto one = [&](std::size_t i) {
    while (::fdatasync(pending[i].out.get()) != 0) {
      if (errno != EINTR) {
        errs[i] = errno;
        return;
      }
    }
  };
  constexpr std::size_t kThreads = 16;
  if (todo.size() <= 1) {
    for (std::size_t i : todo) one(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k; (k = next++) < todo.size();) one(todo[k]);
  };
  std::vector<std::thread> pool;
  const std::size_t n = std::min(kThreads, todo.size()) - 1;
  try {
    for (std::size_t t = 0; t < n; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // No thread to be had: the ones started and this one do the rest.
  }
  worker();
  for (std::thread& t : pool) t.join();
}

// Makes the written copies durable and renames them into place, in order:
// those before the first failed flush or rename arrive, the others are
// removed. Returns the first failure; `*copied` counts those renamed.
int commit(int dirfd, std::vector<Pending>& pending, NameTable& names, ULONG* copied) {
  std::vector<int> errs;
  flush_together(pending, errs);
  int err = 0;
  std::size_t renamed = 0;
  for (; renamed < pending.size(); ++renamed) {
    Pending& p = pending[renamed];
    err = errs[renamed];
    if (err == 0 && ::close(p.out.release()) != 0) err = errno;
    if (err == 0) err = host::put_in_place(dirfd, p.temp, p.name, p.replace);
    if (err != 0) break;
    names.added.push_back(p.key);
  }
  for (std::size_t i = renamed; i < pending.size(); ++i) {
    pending[i].out.reset();
    ::unlinkat(dirfd, pending[i].temp.c_str(), 0);
  }
  *copied += static_cast<ULONG>(renamed);
  std::sort(names.added.begin(), names.added.end());
  pending.clear();
  return err;
}

}  // namespace

APIRET copy_files(const char* srcdir, const char* names, const char* target, ULONG option, ULONG* pcopied) {
  if (srcdir == nullptr || names == nullptr || target == nullptr || pcopied == nullptr)
    return ERROR_INVALID_PARAMETER;
  *pcopied = 0;
  if ((option & ~DCPY_EXISTING) != 0) return ERROR_INVALID_PARAMETER;
  if (*names == '\0') return NO_ERROR;

  host::Path sp;
  if (APIRET rc = host::parse(srcdir, sp)) return rc;
  host::Target t;
  if (APIRET rc = host::resolve(target, t)) return rc;
  if (!t.exists || !S_ISDIR(t.st.st_mode)) {
    // Not a directory: each file is copied onto that name in turn, the last
    // one staying, as the one-by-one copy does.
    std::string dir = srcdir;
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    for (const char* f = names; *f != '\0'; f += std::strlen(f) + 1) {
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
  //
  // The names usually come from a search of `srcdir` that is still open
  // (copy_matching's): each file is then opened relative to the directory it
  // holds, with the status it read. That rests on the caller, which keeps the
  // search open across this call, and on the process having changed nothing
  // since the search read the entries: the search answers only while that
  // holds, so the batch's change is counted at its end (it changes only the
  // target directory). A name without its search's entry is looked up anew:
  // the same copy, with a stat and an extended-attribute read more (1,000
  // files: 8,159 system calls, 10,158 with the search closed first).
  std::vector<Pending> pending;
  APIRET failure = NO_ERROR;
  int err = 0;
  ULONG itself_count = 0;
  bool renamed_any = false;
  host::Fd from;  // `srcdir`, opened when a name did not come from a search
  for (const char* fp = names; *fp != '\0' && failure == NO_ERROR && err == 0; fp += std::strlen(fp) + 1) {
    const std::string f = fp;
    host::Fd in;
    struct stat src {};
    bool has_attr = true;
    APIRET rc = NO_ERROR;
    int dirfd = -1;
    if (const host::Found* found = host::found_by_search(sp, f, dirfd); found != nullptr && S_ISREG(found->st.st_mode)) {
      rc = host::open_source_only(dirfd, f, in);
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
    Pending p{std::string(), f, false, host::Fd(), hash_of(key)};
    bool planned = false;
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (pending[i].key != p.key || folded(pending[i].name) != key) continue;
      // The same name twice (a source directory with two case spellings):
      // the later copy replaces the earlier, as one by one.
      p.name = pending[i].name;
      p.replace = true;
      planned = true;
      break;
    }
    // An entry of the target under this name: exact spelling first, else
    // the smallest host name in byte order among those in another case.
    struct stat st {};
    std::string on_disk;
    int look = ENOENT;
    if (!planned && existing.maybe_exact(f)) {
      look = ::fstatat(into.get(), f.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      if (look == 0) on_disk = f;
    }
    if (!planned && look == ENOENT && existing.maybe_other_case(p.key)) look = host::lookup(into.get(), f, on_disk, st);
    if (look == 0) {
      bool itself = false;
      if (APIRET r = host::check_replace(st, src, option, itself)) {
        failure = r;
        break;
      }
      if (itself) {
        ++itself_count;
        continue;
      }
      p.name = on_disk;
      p.replace = true;
    } else if (look != ENOENT) {
      failure = host::from_errno(look, true);
      break;
    }
    if (APIRET r = host::create_temp(into.get(), src, p.temp, p.out)) {
      failure = r;
      break;
    }
    int e = host::fill(in.get(), src, p.out.get(), has_attr);
    if (e == 0) (void)::sync_file_range(p.out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);  // a start, not a flush
    if (e != 0) {
      p.out.reset();
      ::unlinkat(into.get(), p.temp.c_str(), 0);
      failure = host::from_errno(e, true);
      break;
    }
    pending.push_back(std::move(p));
    if (pending.size() == kChunk) {
      const ULONG before = *pcopied;
      err = commit(into.get(), pending, existing, pcopied);
      renamed_any = renamed_any || *pcopied != before;
    }
  }
  if (err == 0) {
    const ULONG before = *pcopied;
    err = commit(into.get(), pending, existing, pcopied);
    renamed_any = renamed_any || *pcopied != before;
  }
  host::note_change(t.path.drive);
  if (renamed_any) {
    int e = host::flush_dir(into.get());
    if (err == 0) err = e;
  }
  *pcopied += itself_count;
  if (failure != NO_ERROR) return failure;
  return host::from_errno(err, true);
}

}  // namespace backend
