// DosCopy of one file: bytes, permission bits, last-write time and
// user.DOSATTRIB. The copy is written under a temporary hidden name beside
// the target and renamed into place, so a failure at any point leaves an
// existing target as it was.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

int copy_bytes(int from, int to) {
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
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

// Gives `to` the mode `want`. Where the file system refuses, the copy still
// stands when the mode it has means the same here: the owner-write bit is
// the read-only attribute, the owner-execute bit what DosExecPgm looks at;
// the other bits change nothing that OS/2 or a started program sees.
int copy_mode(int to, mode_t want) {
  if (::fchmod(to, want) == 0) return 0;
  const int err = errno;
  if (!cannot_store(err)) return err;
  struct stat st {};
  if (::fstat(to, &st) != 0) return errno;
  constexpr mode_t kMeaningful = S_IWUSR | S_IXUSR;
  return (st.st_mode & kMeaningful) == (want & kMeaningful) ? 0 : err;
}

// Fills the open temporary file `to` from `from` and gives it the source's
// mode, attribute and times. There is no fsync: the rename into place is
// what keeps a failed copy from touching an existing target, and durability
// across a power loss is not asked of DosCopy (ext4 and btrfs flush the data
// of a file renamed over another anyway). A flush per file made a copy of a
// thousand small fonts take seconds.
int fill(int from, const struct stat& src, int to) {
  if (int err = copy_bytes(from, to)) return err;
  if (int err = copy_dosattrib(from, to)) return err;
  struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (::futimens(to, times) != 0) return errno;
  return copy_mode(to, src.st_mode & 07777);
}

unsigned long temp_counter = 0;

// The process id in temporary names, asked once. A forked child that copied
// would reuse its parent's, and the exclusive create would try the next name.
const std::string& pid_text() {
  static const std::string text = std::to_string(::getpid());
  return text;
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
    // A directory receives the file under its source name.
    host::Fd dir;
    if (t.is_root()) {
      dir = std::move(t.dir);
    } else {
      dir.reset(::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) return host::from_errno(errno, false);
    }
    t.dir = std::move(dir);
    std::string found;
    struct stat st {};
    int err = host::lookup(t.dir.get(), s.name, found, st);
    if (err != 0 && err != ENOENT) return host::from_errno(err, true);
    t.exists = err == 0;
    t.name = t.exists ? found : s.name;
    t.st = st;
    if (t.exists && S_ISLNK(t.st.st_mode)) return ERROR_ACCESS_DENIED;
    if (t.exists && S_ISDIR(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  } else if (t.is_root()) {
    return ERROR_ACCESS_DENIED;
  }
  if (t.exists) {
    if ((option & DCPY_EXISTING) == 0) return ERROR_ACCESS_DENIED;
    if (!S_ISREG(t.st.st_mode) || (t.st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
    if (t.st.st_dev == s.st.st_dev && t.st.st_ino == s.st.st_ino) return NO_ERROR;  // itself
  }

  host::Fd in(::openat(s.dir.get(), s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return host::from_errno(errno, true);
  struct stat src {};
  if (::fstat(in.get(), &src) != 0) return host::from_errno(errno);
  if (!S_ISREG(src.st_mode)) return ERROR_ACCESS_DENIED;
  ::fcntl(in.get(), F_SETFL, 0);  // of the status flags, only O_NONBLOCK was set

  std::string temp;
  host::Fd out;
  for (int tries = 0; tries < 100 && !out.valid(); ++tries) {
    temp = ".x11cfg-copy-" + host::pid_text() + "-" + std::to_string(++host::temp_counter);
    out.reset(::openat(t.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      (src.st_mode & 0700) | S_IWUSR));
    if (!out.valid() && errno != EEXIST) return host::from_errno(errno, true);
  }
  if (!out.valid()) return ERROR_CANNOT_MAKE;
  int err = host::fill(in.get(), src, out.get());
  if (err == 0 && ::close(out.release()) != 0) err = errno;
  if (err == 0) {
    if (t.exists) {
      if (::renameat(t.dir.get(), temp.c_str(), t.dir.get(), t.name.c_str()) != 0) err = errno;
    } else if (::renameat2(t.dir.get(), temp.c_str(), t.dir.get(), t.name.c_str(), RENAME_NOREPLACE) != 0) {
      // A name taken since the lookup is not replaced without DCPY_EXISTING.
      err = errno;
      if (err == EINVAL &&
          ::renameat(t.dir.get(), temp.c_str(), t.dir.get(), t.name.c_str()) == 0)
        err = 0;
    }
  }
  if (err != 0) {
    out.reset();
    ::unlinkat(t.dir.get(), temp.c_str(), 0);
    return host::from_errno(err, true);
  }
  return NO_ERROR;
}

}  // namespace backend
