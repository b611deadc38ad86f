// Lock files: DosOpen in the one form the program uses, read-write and
// deny-read-write, which no other open of the file may pass while it is
// held.
//
// OS/2 keeps sharing modes with the file. Here the file holds an
// open-file-description write lock (F_OFD_SETLK) over its whole length:
//  - the kernel keeps the lock with the file itself, so every path, mount,
//    OS2_ROOT or network name space that reaches the file meets it, and
//    drops it when the last descriptor of the open file closes, a kill
//    included; the descriptor is close-on-exec, so no child program keeps
//    it;
//  - only a descriptor open for writing can take a write lock, and only one
//    open for reading a read lock (which would block a write lock as well).
//    A new lock file is made with mode 0600, in a directory only someone who
//    may write there can make it in: a user who may not change the directory
//    cannot make the file, open it, or lock it, so cannot block or delay a
//    holder;
//  - a holder removes the name while it still holds the lock (close_lock),
//    so a run leaves no file. One that opened the file just before that and
//    locks it just after holds a file without a name: after locking, the name
//    must still name the locked file (device and inode), else the open starts
//    again with what the name names now. A killed holder's file stays, hidden
//    by its dot name; the next open takes it over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

// Each new try follows a holder's release or a replacement of the file
// between our open and our lock; so many in a row are other runs coming and
// going, which is what ERROR_SHARING_VIOLATION says.
constexpr int kMaxTries = 16;

struct Held {
  Fd dir;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::map<int, Held> held;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One try: 0 with the locked descriptor in `out`, `again` when the name
// changed under us, or the code.
APIRET try_open(const char* path, bool create, ULONG attribute, Fd& out, Held& h, ULONG& action, bool& again) {
  again = false;
  ChangesUnrecorded locking;
  Target t;
  if (APIRET rc = resolve_entry(path, t, Entry::may_be_new)) return rc;
  if (t.is_root()) return ERROR_ACCESS_DENIED;
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  Fd fd;
  if (t.exists) {
    if (!S_ISREG(t.st.st_mode) || (t.st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
    fd.reset(::openat(t.dir.get(), t.name.c_str(), kFlags));
    action = FILE_EXISTED;
  } else {
    if (!create) return ERROR_OPEN_FAILED;
    fd.reset(::openat(t.dir.get(), t.name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    action = FILE_CREATED;
  }
  if (!fd.valid()) {
    // Made or removed by someone else since the lookup.
    again = errno == EEXIST || errno == ENOENT;
    return from_errno(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return from_errno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (action == FILE_CREATED && (attribute & FILE_HIDDEN) != 0 && t.name[0] != '.') {
    if (APIRET rc = write_dosattrib(t.dir.get(), t.name, FILE_HIDDEN)) return rc;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0)
    return errno == EAGAIN || errno == EACCES ? ERROR_SHARING_VIOLATION : from_errno(errno);
  struct stat now {};
  if (::fstatat(t.dir.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st)) {
    again = true;
    return ERROR_SHARING_VIOLATION;
  }
  Fd dir(::fcntl(t.dir.get(), F_DUPFD_CLOEXEC, 3));
  if (!dir.valid()) return from_errno(errno);
  h = Held{std::move(dir), t.name, st.st_dev, st.st_ino};
  out = std::move(fd);
  return NO_ERROR;
}

}  // namespace

void close_lock(int fd) {
  auto it = held.find(fd);
  if (it == held.end()) return;
  const Held& h = it->second;
  // Only while the lock is held may the name go: see the top of the file.
  // Not a change of the installation, so not in the fault seam's counts;
  // a name that stays is a hidden file the next run takes over. Another
  // user's file under the name (planted where that user may write) serves
  // as the lock all the same, but is not removed.
  struct stat now {};
  if (::fstatat(h.dir.get(), h.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == h.dev &&
      now.st_ino == h.ino && now.st_uid == ::geteuid() && now.st_nlink == 1)
    ::unlinkat(h.dir.get(), h.name.c_str(), 0);
  held.erase(it);
}

}  // namespace host

namespace backend {

APIRET open(const char* name, HFILE* phf, ULONG* action, ULONG size, ULONG attribute, ULONG open_flags,
            ULONG open_mode, void* eaop2) {
  constexpr ULONG kLockMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE;
  constexpr ULONG kIfNew = OPEN_ACTION_CREATE_IF_NEW;
  if (name == nullptr || phf == nullptr || action == nullptr || size != 0 || eaop2 != nullptr ||
      (attribute & ~FILE_HIDDEN) != 0 || (open_mode & ~OPEN_FLAGS_NOINHERIT) != kLockMode ||
      (open_flags & ~kIfNew) != OPEN_ACTION_OPEN_IF_EXISTS)
    return ERROR_INVALID_PARAMETER;
  for (int i = 0; i < host::kMaxTries; ++i) {
    host::Fd fd;
    host::Held h;
    bool again = false;
    APIRET rc = host::try_open(name, (open_flags & kIfNew) != 0, attribute, fd, h, *action, again);
    if (rc == NO_ERROR) {
      *phf = static_cast<HFILE>(fd.get());
      host::held.emplace(fd.release(), std::move(h));
      return NO_ERROR;
    }
    if (!again) return rc;
  }
  return ERROR_SHARING_VIOLATION;
}

}  // namespace backend
