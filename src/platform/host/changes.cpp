// The record of what the process changed and its flush (changes.h states
// the calling sequence; this file keeps the state and its rules).
//
// The record holds every directory whose entries the process changed, every
// file it wrote or gave other attributes, and the directories it handed a
// child program (with what their inotify watches saw). Each directory is
// kept as its drive and components from the drive root and opened again for
// the flush, so that no descriptor stays open between calls; a rename of a directory by this process carries the
// records below it to the new name. A run changes a handful of directories,
// and writes few files through handles or sets their attributes (a copy and
// a move by copy flush their own data), so the record stays small whatever
// the number of fonts.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"

namespace host {
namespace {

unsigned long change_count = 0;

// Whether the files children changed in a directory are known from their
// watches (watched: every child given the directory so far was watched
// whole) or must be found by the status pass at the flush (unwatched, lost).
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

// The time of the last change made and flushed unrecorded (step 3).
struct timespec unrecorded_at {};

// Files flushed through their handle (the new CONFIG.TCP text), with their
// times then: one unchanged since needs no second flush.
struct Flushed {
  dev_t dev;
  ino_t ino;
  struct timespec mtim, ctim;
};
std::vector<Flushed> flushed_files;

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

void note_child_dir(int drive, const std::vector<std::string>& dir, const struct timespec& since) {
  ChangedDir& d = record_dir(drive, dir);
  if (d.child) return;
  d.child = true;
  d.since = since;
}

// The one inotify instance (step 5): closing one whose marks are still
// being freed waits for the kernel's grace period (up to 24 ms measured,
// bench/bounds.md). Each watch is removed once read.
int watch_fd = -2;  // -2: not made yet; -1: could not be made

// A watch of each directory given to a child that has none yet; one that
// cannot be set leaves the directory to the status pass.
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

// Whether change time `c` is at or after a child's start `since`. A file
// system that keeps whole seconds (or, as FAT, even seconds) stamps the
// start of its step: a time without nanoseconds counts from the step that
// holds `since`.
bool changed_since(const struct timespec& c, const struct timespec& since) {
  if (c.tv_nsec == 0) return c.tv_sec >= (since.tv_sec & ~static_cast<time_t>(1));
  return c.tv_sec != since.tv_sec ? c.tv_sec > since.tv_sec : c.tv_nsec >= since.tv_nsec;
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

// flush_entry of each of `names`, in order: 0, or the errno of the first
// whose flush failed. Many at once are opened in chunks and flushed
// together (flush_together), as a refresh's moved fonts are: one by one,
// each waited for a journal commit of its own.
int flush_entries(int dirfd, const std::set<std::string>& names) {
  constexpr std::size_t kMany = 16, kChunk = 256;
  if (names.size() < kMany) {
    for (const std::string& name : names)
      if (int err = flush_entry(dirfd, name.c_str())) return err;
    return 0;
  }
  std::vector<Fd> open;
  auto flush_open = [&] {
    std::vector<int> fds, errs;
    fds.reserve(open.size());
    for (const Fd& f : open) fds.push_back(f.get());
    flush_together(fds, false, errs);
    open.clear();
    for (int err : errs)
      if (err != 0) return err;
    return 0;
  };
  for (const std::string& name : names) {
    Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int err = 0;
    struct stat st {};
    if (!f.valid()) err = errno == ENOENT || errno == ELOOP || errno == ENXIO ? 0 : errno;
    else if (::fstat(f.get(), &st) != 0) err = errno;
    else if ((S_ISREG(st.st_mode) && !flushed_since(st)) || S_ISDIR(st.st_mode)) open.push_back(std::move(f));
    if (err != 0) {
      // Those before it first, as one by one.
      if (int before = flush_open()) return before;
      return err;
    }
    if (open.size() == kChunk) {
      if (int e = flush_open()) return e;
    }
  }
  return flush_open();
}

// The files of a directory handed to a child that changed since the child
// started: the child's own, written and closed or renamed into place, of
// which the host knows nothing else. Those in `done` were just flushed.
int flush_child_files(int dirfd, const struct timespec& since, const std::set<std::string>& done) {
  return list_dir(dirfd, [&](const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISREG(st.st_mode) && changed_since(st.st_ctim, since) && done.count(name) == 0)
      return flush_entry(dirfd, name);
    return 0;
  });
}

// Flushes what one record owes, the files before the directory whose
// entries name them. A directory that is gone (removed by the process
// after its change) has nothing left to keep.
APIRET flush_record(const ChangedDir& d) {
  Fd dir;
  APIRET rc = open_dir(d.path, d.path.comps.size(), dir);
  if (rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) return NO_ERROR;
  if (rc != NO_ERROR) return rc;
  if (int err = flush_entries(dir.get(), d.files)) return from_errno(err);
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

void note_change(Change what, int drive, const std::vector<std::string>& dir, const std::string& name) {
  ++change_count;
  ChangedDir& d = record_dir(drive, dir);
  if (what == Change::entries) d.entries = true;
  else d.files.insert(name);
}

void note_moved(int drive, const std::vector<std::string>& from, const std::vector<std::string>& to,
                const struct stat& st) {
  std::vector<std::string> to_dir(to.begin(), to.end() - 1);
  if (S_ISREG(st.st_mode)) {
    note_change(Change::file, drive, to_dir, to.back());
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
  if (std::vector<std::string>(from.begin(), from.end() - 1) != to_dir) note_change(Change::entries, drive, to);
}

void note_unrecorded() {
  ++change_count;
  ::clock_gettime(CLOCK_REALTIME, &unrecorded_at);
}

void note_drives_mapped() { ::clock_gettime(CLOCK_REALTIME, &unrecorded_at); }

void note_child_start(const std::vector<std::string>& argv) {
  ++change_count;
  const struct timespec before = unrecorded_at;
  struct timespec since {};
  for (;;) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &since);
    if (since.tv_sec > before.tv_sec || (since.tv_sec == before.tv_sec && since.tv_nsec > before.tv_nsec)) break;
    struct timespec pause {0, 500L * 1000};
    ::nanosleep(&pause, nullptr);
  }
  const int drive = current_drive();
  if (drive >= 0) note_child_dir(drive, drive_cwd(drive), since);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    Target t;
    if (resolve(argv[i].c_str(), t) != NO_ERROR || !t.exists || !S_ISDIR(t.st.st_mode)) continue;
    std::vector<std::string> dir = t.dir_spelled;
    if (!t.is_root()) dir.push_back(t.name);
    note_child_dir(t.path.drive, dir, since);
  }
  watch_child_dirs();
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

APIRET flush_changes() {
  // The directories a flush could not reach stay owed, the others are done.
  std::vector<ChangedDir> owed;
  APIRET first = NO_ERROR;
  for (ChangedDir& d : changed_dirs) {
    APIRET rc = first == NO_ERROR ? flush_record(d) : first;
    if (rc != NO_ERROR) {
      if (first == NO_ERROR) first = rc;
      owed.push_back(std::move(d));
    }
  }
  changed_dirs = std::move(owed);
  return first;
}

void note_flushed(const struct stat& st) {
  constexpr std::size_t kKept = 8;
  if (flushed_files.size() >= kKept) flushed_files.erase(flushed_files.begin());
  flushed_files.push_back(Flushed{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
}

void forget_changes() {
  changed_dirs.clear();
  flushed_files.clear();
}

}  // namespace host
