// Raw file primitives, environment and exit of the host backend.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/host/host.h"

namespace host {

bool injected(const char* call) {
  int err = fault::host_check(call);
  if (err == 0) return false;
  errno = err;
  return true;
}

int flush_data(int fd) {
  while (injected("fsync") || ::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flush_dir(int dirfd) {
  while (injected("fsync") || ::fsync(dirfd) != 0) {
    if (errno == EINVAL) return 0;
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flush_fs(int fd) {
  if (injected("syncfs") || ::syncfs(fd) != 0) return errno;
  return 0;
}

namespace {

unsigned long change_count = 0;

// What DosResetBuffer(HFILE_ALL) owes: every directory whose entries the
// process changed, every file it wrote or gave other attributes, and the
// directories it handed a child program. Each directory is kept as its
// drive and components from the drive root and opened again for the flush,
// so that no descriptor stays open between calls; a rename of a directory
// by this process carries the records below it to the new name. A run
// changes a handful of directories, and writes few files through handles
// or sets their attributes (a copy and a move by copy flush their own data),
// so the record stays small whatever the number of fonts.
// Whether the files a child changed in a directory are known from a watch
// (watched: every child given the directory so far was watched whole) or
// must be found by a status pass at the flush (unwatched, lost).
enum class Seen { unwatched, watched, lost };

struct ChangedDir {
  Path path;
  std::string key;            // drive and folded components: one record a directory
  bool entries = false;       // an entry was made, removed or renamed here
  bool child = false;         // a child program was given it
  struct timespec since {};   // the first child's start (for child dirs)
  Seen seen = Seen::unwatched;  // what the children's watches saw here
  int watch = -1;             // the running child's watch
  std::set<std::string> files;  // written, or attributes changed
};
std::vector<ChangedDir> changed_dirs;

std::string key_of(int drive, const std::vector<std::string>& comps) {
  std::string key(1, static_cast<char>('A' + drive));
  for (const std::string& c : comps) {
    key += '\\';
    key += folded(c);
  }
  return key;
}

ChangedDir& record_dir(int drive, const std::vector<std::string>& comps) {
  const std::string key = key_of(drive, comps);
  for (ChangedDir& d : changed_dirs)
    if (d.key == key) return d;
  ChangedDir d;
  d.path.drive = drive;
  d.path.comps = comps;
  d.key = key;
  changed_dirs.push_back(std::move(d));
  return changed_dirs.back();
}

// Whether change time `c` is at or after a child's start `since`. A file
// system that keeps whole seconds (or, as FAT, even seconds) stamps the
// start of its step: a time without nanoseconds counts from the step that
// holds `since`.
bool changed_since(const struct timespec& c, const struct timespec& since) {
  if (c.tv_nsec == 0) return c.tv_sec >= (since.tv_sec & ~static_cast<time_t>(1));
  return c.tv_sec != since.tv_sec ? c.tv_sec > since.tv_sec : c.tv_nsec >= since.tv_nsec;
}

// Files flushed through their handle (the new CONFIG.TCP text), with their
// times then: one unchanged since needs no second flush.
struct Flushed {
  dev_t dev;
  ino_t ino;
  struct timespec mtim, ctim;
};
std::vector<Flushed> flushed_files;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool flushed_since(const struct stat& st) {
  for (const Flushed& f : flushed_files)
    if (f.dev == st.st_dev && f.ino == st.st_ino) return same_time(f.mtim, st.st_mtim) && same_time(f.ctim, st.st_ctim);
  return false;
}

// fsync of entry `name` of `dirfd` when it is a regular file or a directory
// that still exists: 0, or the errno.
int flush_entry(int dirfd, const char* name) {
  Fd f(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return errno == ENOENT || errno == ELOOP || errno == ENXIO ? 0 : errno;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  if (S_ISREG(st.st_mode) && flushed_since(st)) return 0;
  return flush_dir(f.get());
}

// The files of a directory handed to a child that changed since the child
// started: the child's own, written and closed or renamed into place, of
// which the host knows nothing else. Those in `done` were just flushed.
int flush_child_files(int dirfd, const struct timespec& since, const std::set<std::string>& done) {
  DIR* listing = nullptr;
  if (int err = open_listing(dirfd, listing)) return err;
  int err = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(listing)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        err = errno;
        break;
      }
    } else if (S_ISREG(st.st_mode) && changed_since(st.st_ctim, since) && done.count(e->d_name) == 0) {
      if ((err = flush_entry(dirfd, e->d_name)) != 0) break;
    }
    errno = 0;
  }
  if (err == 0) err = errno;
  ::closedir(listing);
  return err;
}

// Flushes what one record owes, the files before the directory whose
// entries name them. A directory that is gone (removed by the process
// after its change) has nothing left to keep.
APIRET flush_record(const ChangedDir& d) {
  Fd dir;
  APIRET rc = open_dir(d.path, d.path.comps.size(), dir);
  if (rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) return NO_ERROR;
  if (rc != NO_ERROR) return rc;
  for (const std::string& name : d.files)
    if (int err = flush_entry(dir.get(), name.c_str())) return from_errno(err);
  if (d.child && d.seen != Seen::watched) {
    if (int err = flush_child_files(dir.get(), d.since, d.files)) return from_errno(err);
  }
  if (d.entries || d.child) {
    if (int err = flush_dir(dir.get())) return from_errno(err);
  }
  return NO_ERROR;
}

}  // namespace

unsigned long changes() { return change_count; }

void note_change(int) { ++change_count; }

void note_entries(int drive, const std::vector<std::string>& dir) {
  ++change_count;
  record_dir(drive, dir).entries = true;
}

void note_file(int drive, const std::vector<std::string>& dir, const std::string& name) {
  ++change_count;
  record_dir(drive, dir).files.insert(name);
}

void note_child_dir(int drive, const std::vector<std::string>& dir, const struct timespec& since) {
  ChangedDir& d = record_dir(drive, dir);
  if (d.child) return;
  d.child = true;
  d.since = since;
}

namespace {

// One inotify instance for the process, never closed: closing one whose
// marks are still being freed waits for the kernel's grace period (up to
// 24 ms measured, bench/bounds.md). Each watch is removed once read.
int watch_fd = -2;  // -2: not made yet; -1: could not be made

}  // namespace

void watch_child_dirs() {
  if (watch_fd == -2) watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (ChangedDir& d : changed_dirs) {
    if (!d.child || d.seen == Seen::lost || d.watch >= 0) continue;
    Fd dir;
    int wd = -1;
    if (watch_fd >= 0 && !injected("watch") && open_dir(d.path, d.path.comps.size(), dir) == NO_ERROR) {
      const std::string self = "/proc/self/fd/" + std::to_string(dir.get());
      constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_ATTRIB | IN_ONLYDIR;
      wd = ::inotify_add_watch(watch_fd, self.c_str(), kEvents);
    }
    if (wd < 0) d.seen = Seen::lost;
    d.watch = wd;
  }
}

void read_child_watches() {
  bool lost = false;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = watch_fd >= 0 ? ::read(watch_fd, buf, sizeof buf) : 0;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR) lost = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      struct inotify_event ev {};
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) lost = true;
      if (ev.len == 0 || name[0] == '\0') continue;
      for (ChangedDir& d : changed_dirs) {
        if (d.watch != ev.wd) continue;
        d.files.insert(name);
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) d.entries = true;
      }
    }
  }
  for (ChangedDir& d : changed_dirs) {
    if (d.watch < 0) continue;
    ::inotify_rm_watch(watch_fd, d.watch);
    d.watch = -1;
    d.seen = lost ? Seen::lost : Seen::watched;
  }
}

void note_moved(int drive, const std::vector<std::string>& from, const std::vector<std::string>& to,
                const struct stat& st) {
  std::vector<std::string> to_dir(to.begin(), to.end() - 1);
  if (S_ISREG(st.st_mode)) {
    note_file(drive, to_dir, to.back());
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  // The records of the directory and of everything below it follow it.
  const std::string old_key = key_of(drive, from);
  for (ChangedDir& d : changed_dirs) {
    if (d.key.compare(0, old_key.size(), old_key) != 0 ||
        (d.key.size() > old_key.size() && d.key[old_key.size()] != '\\'))
      continue;
    std::vector<std::string> comps = to;
    comps.insert(comps.end(), d.path.comps.begin() + static_cast<std::ptrdiff_t>(from.size()), d.path.comps.end());
    d.path.comps = std::move(comps);
    d.key = key_of(drive, d.path.comps);
  }
  // One that got another parent has a new "..".
  if (std::vector<std::string>(from.begin(), from.end() - 1) != to_dir) note_entries(drive, to);
}

namespace {
struct timespec unrecorded_at {};
}  // namespace

void note_unrecorded() { ::clock_gettime(CLOCK_REALTIME, &unrecorded_at); }

const struct timespec& last_unrecorded() { return unrecorded_at; }

void forget_changes() {
  changed_dirs.clear();
  flushed_files.clear();
}

void note_flushed(const struct stat& st) {
  constexpr std::size_t kKept = 8;
  if (flushed_files.size() >= kKept) flushed_files.erase(flushed_files.begin());
  flushed_files.push_back(Flushed{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
}

}  // namespace host

namespace backend {

// Exactly what the process changed, wherever it lives: each recorded file,
// then the changed entries of each directory given to a child, then each
// recorded directory (its entries, and so the files just flushed, are then
// found after a power cut). No file system is flushed whole: that would
// wait for every other program's unwritten data. A file or directory
// removed since it was recorded has nothing left to keep.
APIRET reset_buffer(HFILE h) {
  if (h != HFILE_ALL) return sync_file(static_cast<int>(h));
  // The directories a flush could not reach stay owed, the others are done.
  std::vector<host::ChangedDir> owed;
  APIRET first = NO_ERROR;
  for (host::ChangedDir& d : host::changed_dirs) {
    APIRET rc = first == NO_ERROR ? host::flush_record(d) : first;
    if (rc != NO_ERROR) {
      if (first == NO_ERROR) first = rc;
      owed.push_back(std::move(d));
    }
  }
  host::changed_dirs = std::move(owed);
  return first;
}

APIRET read(int handle, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t r = ::read(handle, buf, n);
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return NO_ERROR;
    }
    if (errno != EINTR) return host::from_errno(errno);
  }
}

APIRET write(int handle, const void* buf, std::size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = host::injected("write") ? -1 : ::write(handle, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return host::from_errno(errno);
    }
    if (w == 0) return ERROR_WRITE_FAULT;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return NO_ERROR;
}

APIRET sync_file(int handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return host::from_errno(errno);
  // The null device and other special files have nothing to make durable,
  // and fsync refuses them.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return NO_ERROR;
  while (host::injected("fsync") || ::fsync(handle) != 0) {
    if (errno != EINTR) return host::from_errno(errno);
  }
  if (S_ISREG(st.st_mode) && ::fstat(handle, &st) == 0) host::note_flushed(st);
  return NO_ERROR;
}

// Never retried: on Linux the descriptor is gone even when close reports
// EINTR, and a retry could close one that another open has just reused. The
// EINTR is still reported, since write-back errors of network file systems
// can arrive with it.
APIRET close_file(int handle) {
  if (::close(handle) != 0) return host::from_errno(errno);
  return NO_ERROR;
}

int stdout_handle() { return STDOUT_FILENO; }

bool get_env(const std::string& name, std::string& value) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  value = v;
  return true;
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // An exit status keeps 8 bits; a failure must not wrap round to success.
  int status = code & 0xFF;
  if (code != 0 && status == 0) status = 255;
  ::_exit(status);
}

}  // namespace backend
