// Opening, deleting and changing the attributes of files.
//
// The machines run as root, which the kernel lets write and delete anything,
// so the OS/2 refusals (a read-only file is not written or deleted) are made
// here from the attributes, before the host call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

constexpr char kCtrlZ = 26;

// Removes a Ctrl-Z that ends the file open for writing in `wfd`. The byte is
// read through a second, read-only descriptor of the same entry: the handle
// itself stays write-only.
APIRET drop_final_ctrl_z(int dirfd, const std::string& name, int wfd) {
  struct stat ws {};
  if (::fstat(wfd, &ws) != 0) return from_errno(errno);
  if (!S_ISREG(ws.st_mode) || ws.st_size == 0) return NO_ERROR;
  Fd rfd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!rfd.valid()) return from_errno(errno);
  struct stat rs {};
  if (::fstat(rfd.get(), &rs) != 0) return from_errno(errno);
  if (rs.st_dev != ws.st_dev || rs.st_ino != ws.st_ino) return NO_ERROR;  // replaced meanwhile
  char last = 0;
  ssize_t n = 0;
  if (!injected_read(n)) n = ::pread(rfd.get(), &last, 1, ws.st_size - 1);
  if (n < 0) return from_errno(errno);
  if (n == 0) return ERROR_HANDLE_EOF;  // the file ended before the size it has
  if (n == 1 && last == kCtrlZ && ::ftruncate(wfd, ws.st_size - 1) != 0) return from_errno(errno);
  return NO_ERROR;
}

APIRET open_null(backend::Open how, int* handle) {
  int flags = how == backend::Open::read ? O_RDONLY : O_WRONLY;
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return from_errno(errno);
  *handle = fd;
  return NO_ERROR;
}

// The console: the controlling terminal, or, for a process without one,
// its own standard error (standard input for reading), so that output sent
// to CON still reaches whoever watches the run.
APIRET open_console(backend::Open how, int* handle) {
  const bool reading = how == backend::Open::read;
  int flags = (reading ? O_RDONLY : O_WRONLY) | O_NOCTTY | O_CLOEXEC;
  if (how == backend::Open::append_create) flags |= O_APPEND;
  int fd = ::open("/dev/tty", flags);
  if (fd < 0) fd = ::fcntl(reading ? STDIN_FILENO : STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return from_errno(errno);
  *handle = fd;
  return NO_ERROR;
}

}  // namespace
}  // namespace host

namespace backend {

APIRET open_file(const char* path, Open how, int* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  *handle = -1;
  switch (host::device_of(path)) {
    case host::Device::null: return host::open_null(how, handle);
    case host::Device::console:
      // A device always exists: never a new file.
      if (how == Open::write_new) return ERROR_ACCESS_DENIED;
      return host::open_console(how, handle);
    case host::Device::other: return ERROR_ACCESS_DENIED;
    case host::Device::none: break;
  }
  // Two rounds: a name created by someone else between our lookup and our
  // exclusive create is looked up again and opened as an existing file.
  for (int round = 0; round < 2; ++round) {
    host::Target t;
    if (APIRET rc = host::resolve_entry(path, t, host::Entry::may_be_new)) return rc;
    if (t.is_root()) return ERROR_ACCESS_DENIED;
    if (t.exists) {
      if (how == Open::write_new) return ERROR_ACCESS_DENIED;
      if (!S_ISREG(t.st.st_mode)) return ERROR_ACCESS_DENIED;
      if (how != Open::read) {
        if (APIRET rc = host::refuse_write(t.dir.get(), t.name, t.st)) return rc;
        // A file with another link may have that name outside the drive (a
        // link planted in the tree to a file elsewhere): it is not written
        // through this one.
        if (t.st.st_nlink > 1) return ERROR_ACCESS_DENIED;
      }
    } else if (how == Open::read) {
      return ERROR_FILE_NOT_FOUND;
    }
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    switch (how) {
      case Open::read: flags |= O_RDONLY; break;
      case Open::write_truncate: flags |= O_WRONLY | O_TRUNC; break;
      case Open::write_new: flags |= O_WRONLY; break;
      case Open::append_create: flags |= O_WRONLY | O_APPEND; break;
    }
    if (!t.exists) flags |= O_CREAT | O_EXCL;
    // A file made new is writable by its maker alone, whatever the umask:
    // the run trusts a record of its own only when no one else can have
    // changed it.
    const mode_t mode = how == Open::write_new ? 0644 : 0666;
    int fd = ::openat(t.dir.get(), t.name.c_str(), flags, mode);
    if (fd < 0) {
      if (errno == EEXIST && how != Open::write_new && round == 0) continue;
      return host::from_errno(errno, true);
    }
    if (how != Open::read && t.exists) {
      // The same of the file opened, which a link made since the lookup
      // may have changed.
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_nlink > 1) {
        const int err = errno;
        ::close(fd);
        return st.st_nlink > 1 ? ERROR_ACCESS_DENIED : host::from_errno(err);
      }
    }
    if (how != Open::read) {
      host::note_change(host::Change::file, t.path.drive, t.dir_spelled, t.name);
      if (!t.exists) host::note_change(host::Change::entries, t.path.drive, t.dir_spelled);
    }
    if (!t.exists) host::note_added(t.dir.get(), t.name);
    // Non-blocking only guarded the open against a FIFO; file I/O is plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (how == Open::read) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return host::from_errno(err);
      }
      if (S_ISREG(st.st_mode)) host::note_read_handle(fd, st.st_size);
    }
    if (how == Open::append_create && t.exists) {
      if (APIRET rc = host::drop_final_ctrl_z(t.dir.get(), t.name, fd)) {
        ::close(fd);
        return rc;
      }
    }
    *handle = fd;
    return NO_ERROR;
  }
  return ERROR_ACCESS_DENIED;
}

APIRET flush_dir(const char* path) {
  host::Path p;
  if (APIRET rc = host::parse(path, p)) return rc;
  host::Fd fd;
  if (APIRET rc = host::open_dir(p, p.comps.size(), fd)) return rc;
  if (int err = host::flush_dir(fd.get())) return host::from_errno(err);
  return NO_ERROR;
}

}  // namespace backend

namespace host {
namespace {

// The delete of an entry that an open search has just handed out (a
// wildcard delete): relative to the directory that search holds open, with
// the status it read, so that the entry is not looked up again. False when
// that does not apply, or when the entry must be refused (the full lookup
// then gives the code).
bool remove_found(const char* path, APIRET& rc) {
  Path p;
  if (device_of(path) != Device::none || parse(path, p) != NO_ERROR || p.comps.empty()) return false;
  const std::string name = p.comps.back();
  p.comps.pop_back();
  int dirfd = -1;
  const Found* f = found_by_search(p, name, dirfd);
  if (f == nullptr || !S_ISREG(f->st.st_mode) || refuse_write(dirfd, name, f->st, f->has_attr) != NO_ERROR)
    return false;
  note_change(Change::entries, p.drive, p.comps);
  rc = injected("unlink") || ::unlinkat(dirfd, name.c_str(), 0) != 0 ? from_errno(errno, true) : NO_ERROR;
  return true;
}

}  // namespace
}  // namespace host

namespace backend {

APIRET remove_file(const char* path) {
  if (APIRET rc = 0; host::remove_found(path, rc)) return rc;
  host::Target t;
  if (APIRET rc = host::resolve_entry(path, t)) return rc;
  if (S_ISDIR(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (APIRET rc = host::refuse_write(t.dir.get(), t.name, t.st)) return rc;
  host::note_change(host::Change::entries, t.path.drive, t.dir_spelled);
  if (host::injected("unlink") || ::unlinkat(t.dir.get(), t.name.c_str(), 0) != 0)
    return host::from_errno(errno, true);
  return NO_ERROR;
}

APIRET set_file_mode(const char* path, USHORT attribute) {
  constexpr ULONG kSettable = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
  if ((attribute & ~kSettable) != 0) return ERROR_INVALID_PARAMETER;
  host::Target t;
  if (APIRET rc = host::resolve_entry(path, t)) return rc;
  if (t.is_root()) return ERROR_ACCESS_DENIED;
  // The file itself, held so that the check below and the change of mode
  // are of one object, whatever is renamed in between.
  host::Fd pin(::openat(t.dir.get(), t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!pin.valid() || ::fstat(pin.get(), &st) != 0) return host::from_errno(errno, true);
  if (st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino) return ERROR_ACCESS_DENIED;  // replaced meanwhile
  // Bits of user.DOSATTRIB we do not manage (such as Samba's directory bit)
  // are kept; read-only goes into the mode and the attribute both. A value
  // that cannot be read leaves the file as it is.
  ULONG old = 0;
  if (APIRET rc = host::read_dosattrib(t.dir.get(), t.name, old)) return rc;
  ULONG bits = (old & ~kSettable) | (attribute & kSettable);
  const mode_t mode = st.st_mode & 07777;
  const mode_t want = (attribute & FILE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  // A file already read-only by its mode is read-only to every reader:
  // adding the bit to an attribute that lacks it would change nothing seen.
  if (want == mode && (mode & S_IWUSR) == 0 && (old & FILE_READONLY) == 0) bits &= ~FILE_READONLY;
  if (bits == old && want == mode) return NO_ERROR;
  // A file with another link may have that name outside the drive (a link
  // planted in the tree to a file elsewhere): its mode and attributes are
  // that file's too, and are not changed.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return ERROR_ACCESS_DENIED;
  host::note_change(host::Change::file, t.path.drive, t.dir_spelled, t.name);
  if (bits != old) {
    if (APIRET rc = host::write_dosattrib(t.dir.get(), t.name, bits)) return rc;
  }
  const std::string pinned = "/proc/self/fd/" + std::to_string(pin.get());
  if (want != mode && ::fchmodat(AT_FDCWD, pinned.c_str(), want, 0) != 0) return host::from_errno(errno, true);
  return NO_ERROR;
}

}  // namespace backend
