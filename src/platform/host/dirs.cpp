// Renames (the one rename that never replaces), the move by copy, and
// directory removal.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {

int rename_noreplace(int olddir, const std::string& oldname, int newdir, const std::string& newname) {
  if (injected("rename")) return errno;
  if (::renameat2(olddir, oldname.c_str(), newdir, newname.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::renameat(olddir, oldname.c_str(), newdir, newname.c_str()) == 0) return 0;
  return errno;
}

namespace {

DirId id_of(const struct stat& st) { return DirId{st.st_dev, st.st_ino}; }

bool same(const DirId& a, const DirId& b) { return a.dev == b.dev && a.ino == b.ino; }

// Whether directory `dirfd` holds an entry spelled exactly `name` (one
// pass over it; only a change of case asks): 0 and the answer in `found`,
// or the errno of a listing that could not be opened or read, which is no
// answer (never "not there").
int listed(int dirfd, const std::string& name, bool& found) {
  found = false;
  DIR* d = nullptr;
  if (int err = open_listing(dirfd, d)) return err;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (name == e->d_name) {
      found = true;
      break;
    }
    errno = 0;
  }
  const int err = found ? 0 : errno;
  ::closedir(d);
  return err;
}

unsigned long temp_counter = 0;

std::string temp_name(const char* what) {
  return ".x11cfg-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++temp_counter);
}

// Changes the spelling of `from` in `dirfd` to `to`, which differs in case
// only. A case-blind host may take the rename for one onto the entry itself
// and keep the old spelling; then the entry goes through a temporary name
// (and back to its old one if the second step fails).
int rename_case(int dirfd, const std::string& from, const std::string& to) {
  int err = rename_noreplace(dirfd, from, dirfd, to);
  // A case-blind host sees the new spelling as taken by the entry itself;
  // anything else that holds it now is never replaced.
  struct stat a {}, b {};
  if (err == EEXIST && ::fstatat(dirfd, from.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstatat(dirfd, to.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && same(id_of(a), id_of(b)))
    err = ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0 ? 0 : errno;
  if (err != 0) return err;
  bool to_listed = false, from_listed = false;
  if ((err = listed(dirfd, to, to_listed)) != 0 || to_listed) return err;
  if ((err = listed(dirfd, from, from_listed)) != 0 || !from_listed) return err;
  const std::string temp = temp_name("case");
  if (::renameat(dirfd, from.c_str(), dirfd, temp.c_str()) != 0) return errno;
  if (::renameat(dirfd, temp.c_str(), dirfd, to.c_str()) == 0) return 0;
  err = errno;
  ::renameat(dirfd, temp.c_str(), dirfd, from.c_str());
  return err;
}

// ---- Moving by copy ---------------------------------------------------------

// What an entry carries besides its contents: user.DOSATTRIB as it is
// stored, the owner where we may set it, the times, the mode. A file system
// that cannot store the attribute or the mode keeps the copy where that
// changes nothing, as DosCopy does.
int copy_meta(int from, int to, const struct stat& st) {
  if (int err = carry_dosattrib(from, to)) return err;
  if (::geteuid() == 0 && ::fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM && errno != ENOSYS)
    return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to, times) != 0) return errno;
  return carry_mode(to, st.st_mode & 07777);
}

int copy_tree(int sdir, const std::string& sname, const struct stat& st, int ddir, const std::string& dname);

int copy_children(int from, int to) {
  DIR* d = nullptr;
  if (int err = host::open_listing(from, d)) return err;
  int err = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      break;
    }
    if ((err = copy_tree(from, e->d_name, st, to, e->d_name)) != 0) break;
    errno = 0;
  }
  if (err == 0) err = errno;
  ::closedir(d);
  return err;
}

// Copies entry `sname` of `sdir` (lstat `st`) as the new entry `dname` of
// `ddir`: a directory with everything in it, a file, a link as a link, any
// other node as such a node.
int copy_tree(int sdir, const std::string& sname, const struct stat& st, int ddir, const std::string& dname) {
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 1);
    ssize_t n = ::readlinkat(sdir, sname.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<std::size_t>(n));
    target.push_back('\0');
    if (::symlinkat(target.data(), ddir, dname.c_str()) != 0) return errno;
    // The link's owner, where we may set it, as best we can (as its times).
    if (::geteuid() == 0 && ::fchownat(ddir, dname.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(ddir, dname.c_str(), times, AT_SYMLINK_NOFOLLOW);  // not every file system times links
    return 0;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return ::mknodat(ddir, dname.c_str(), st.st_mode, st.st_rdev) == 0 ? 0 : errno;
  const bool dir = S_ISDIR(st.st_mode);
  Fd from(::openat(sdir, sname.c_str(),
                   (dir ? O_DIRECTORY : O_NONBLOCK) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return errno;
  Fd to;
  if (dir) {
    if (::mkdirat(ddir, dname.c_str(), 0700) != 0) return errno;
    to.reset(::openat(ddir, dname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid()) return errno;
    if (int err = copy_children(from.get(), to.get())) return err;
  } else {
    ::fcntl(from.get(), F_SETFL, 0);
    to.reset(::openat(ddir, dname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      (st.st_mode & 0700) | S_IWUSR));
    if (!to.valid()) return errno;
    if (int err = copy_by_reading(from.get(), to.get(), st.st_size)) return err;
  }
  if (int err = copy_meta(from.get(), to.get(), st)) return err;
  return ::close(to.release()) == 0 ? 0 : errno;
}

// Removes entry `name` of `dirfd` and, for a directory, everything in it.
// Goes on after a failure, so that as little as possible is left; returns
// the first failure.
int remove_tree(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return injected("unlink") || ::unlinkat(dirfd, name.c_str(), 0) != 0 ? errno : 0;
  int first = 0;
  Fd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno;
  std::vector<std::string> names;
  {
    DIR* d = nullptr;
    if (int err = host::open_listing(dir.get(), d)) return err;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      errno = 0;
    }
    // A listing that broke off is that error, not the directory's refusal
    // to go while it still holds what was not listed.
    const int listing = errno;
    ::closedir(d);
    if (listing != 0) return listing;
  }
  for (const std::string& n : names) {
    int err = remove_tree(dir.get(), n);
    if (first == 0) first = err;
  }
  if ((injected("rmdir") || ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) && first == 0) first = errno;
  return first;
}

int sync_fd(int fd) { return flush_dir(fd); }

// The hidden names a move by copy leaves when it is cut off, each followed
// by the process id and a counter. In the directory of the new name: the
// copy under way. In the directory of the source: the source renamed aside
// once the copy held its name, or (where the source cannot be renamed) a
// file that names the source as the remnant to remove.
constexpr char kMovePrefix[] = ".x11cfg-move-";
constexpr char kGonePrefix[] = ".x11cfg-gone-";
// A copy's temporary file (copy.cpp), never renamed into place.
constexpr char kCopyPrefix[] = ".x11cfg-copy-";

bool starts_with(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

// The record's text: the source's name and a line end. A record cut short
// (no line end at its end) was never relied on: it is made and on stable
// storage before the removal it announces starts.
int write_record(int dirfd, const std::string& record, const std::string& name) {
  Fd f(::openat(dirfd, record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return errno;
  const std::string text = name + "\n";
  const ssize_t w = injected("write") ? -1 : ::write(f.get(), text.data(), text.size());
  if (w < 0) return errno;
  if (w != static_cast<ssize_t>(text.size())) return EIO;
  if (int err = flush_data(f.get())) return err;
  if (::close(f.release()) != 0) return errno;
  return sync_fd(dirfd);
}

// The name a record announces, or "" for a record cut short or not ours.
std::string read_record(int dirfd, const std::string& record) {
  Fd f(::openat(dirfd, record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.valid()) return "";
  char buf[300];
  ssize_t n = ::read(f.get(), buf, sizeof buf);
  if (n < 2 || buf[n - 1] != '\n') return "";
  std::string name(buf, static_cast<std::size_t>(n - 1));
  if (name == "." || name == ".." || name.find_first_of(std::string("/\n\0", 3)) != std::string::npos) return "";
  return name;
}

// A record whose remnant is gone but whose own removal did not reach stable
// storage. Until it does, the name it gives must not be taken again in this
// process: a later run would take the new entry for the remnant.
struct Leftover {
  DirId dir;
  std::string record;
  std::string name;
};
std::vector<Leftover> leftovers;

int remove_record(int dirfd, const std::string& record) {
  if ((injected("unlink") || ::unlinkat(dirfd, record.c_str(), 0) != 0) && errno != ENOENT) return errno;
  return sync_fd(dirfd);
}

// Before a move takes the name `name` of directory `dirfd`: the records of
// this process that still give that name are removed first; when that
// fails, so does the move.
int settle_leftovers(int dirfd, const std::string& name) {
  if (leftovers.empty()) return 0;
  struct stat ds {};
  if (::fstat(dirfd, &ds) != 0) return errno;
  for (auto it = leftovers.begin(); it != leftovers.end();) {
    if (!same(it->dir, id_of(ds)) || !ascii::same_folded(it->name, name)) {
      ++it;
      continue;
    }
    if (int err = remove_record(dirfd, it->record)) return err;
    it = leftovers.erase(it);
  }
  return 0;
}

// Removes the source of a move whose copy holds the new name, complete and on
// stable storage, so that no instant shows a partly removed tree under the
// source's name: the source is renamed aside first. An overlay refuses to
// rename a directory of its lower layer (EXDEV) as it refused the move
// itself; there a record beside the source names it as a remnant before the
// removal starts, and goes only once the removal is on stable storage.
// Either hidden name is what a later run finishes (recover_dir).
int remove_source(int odir, const std::string& oname) {
  const std::string gone = temp_name("gone");
  int err = rename_noreplace(odir, oname, odir, gone);
  if (err == 0) {
    if ((err = sync_fd(odir)) != 0) return err;
    if ((err = remove_tree(odir, gone)) != 0) return err;
    return sync_fd(odir);
  }
  if (err != EXDEV) return err;
  if ((err = write_record(odir, gone, oname)) != 0) return err;
  // A removal cut short leaves the remnant under its name, which no move
  // can take then; the record finishes it in a later run.
  if ((err = remove_tree(odir, oname)) != 0) return err;
  if ((err = sync_fd(odir)) == 0) err = remove_record(odir, gone);
  if (err != 0) {
    struct stat ds {};
    if (::fstat(odir, &ds) == 0) leftovers.push_back(Leftover{id_of(ds), gone, oname});
  }
  return err;
}

// The move of entry `oname` of `odir` (lstat `ost`) to the free name `nname`
// of `ndir` where the host cannot rename it (EXDEV): the tree is copied
// under a temporary hidden name beside the new name, put on stable storage
// and renamed to the new name, which is flushed; only then is the source
// removed (remove_source). A failure before the rename removes the copy
// again and leaves the source untouched; a failure after it leaves the whole
// copy under the new name and the source whole or announced as a remnant
// (nothing is lost), and is the result.
int move_by_copy(int odir, const std::string& oname, const struct stat& ost, int ndir, const std::string& nname) {
  ChangesUnrecorded copying;
  const std::string temp = temp_name("move");
  int err = copy_tree(odir, oname, ost, ndir, temp);
  if (err == 0) err = flush_fs(ndir);
  if (err == 0) err = rename_noreplace(ndir, temp, ndir, nname);
  if (err != 0) {
    remove_tree(ndir, temp);
    return err;
  }
  if ((err = sync_fd(ndir)) != 0) return err;
  return remove_source(odir, oname);
}

// Finishes in directory `dirfd` what a cut-off process of ours left there:
// copies and moves under way are removed (their sources are whole), a
// source renamed aside or announced by a record is removed, then the
// record. The first failure is the result; the rest is still tried.
int recover_in(int dirfd, bool& changed) {
  std::vector<std::string> temps, records;
  {
    // The same pass serves the lookups that follow in this directory.
    begin_table(dirfd);
    DIR* d = nullptr;
    if (int err = host::open_listing(dirfd, d)) {
      end_table(false);
      return err;
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      table_add(e->d_name);
      if (starts_with(e->d_name, kMovePrefix) || starts_with(e->d_name, kCopyPrefix)) temps.emplace_back(e->d_name);
      else if (starts_with(e->d_name, kGonePrefix)) records.emplace_back(e->d_name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    end_table(err == 0 && temps.empty() && records.empty());
    if (err != 0) return err;
  }
  int first = 0;
  auto note = [&first](int err) {
    if (first == 0) first = err;
  };
  for (const std::string& t : temps) {
    changed = true;
    note(remove_tree(dirfd, t));
  }
  for (const std::string& r : records) {
    changed = true;
    struct stat st {};
    if (::fstatat(dirfd, r.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(errno == ENOENT ? 0 : errno);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      note(remove_tree(dirfd, r));
      continue;
    }
    const std::string remnant = read_record(dirfd, r);
    if (!remnant.empty()) {
      int err = remove_tree(dirfd, remnant);
      if (err == 0) err = sync_fd(dirfd);
      if (err != 0) {
        note(err);
        continue;
      }
    }
    note(injected("unlink") || ::unlinkat(dirfd, r.c_str(), 0) != 0 ? errno : 0);
  }
  if (changed) note(sync_fd(dirfd));
  return first;
}

}  // namespace
}  // namespace host

namespace backend {

APIRET move(const char* oldname, const char* newname) {
  host::Path po, pn;
  if (APIRET rc = host::parse(oldname, po)) return rc;
  if (APIRET rc = host::parse(newname, pn)) return rc;
  if (po.drive != pn.drive) return ERROR_NOT_SAME_DEVICE;
  host::Target o, n;
  if (APIRET rc = host::resolve(oldname, o, true)) return rc;
  if (!o.exists) return ERROR_FILE_NOT_FOUND;
  if (o.is_root()) return ERROR_ACCESS_DENIED;
  if (S_ISLNK(o.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (APIRET rc = host::resolve(newname, n, true)) return rc;
  if (n.is_root()) return ERROR_ACCESS_DENIED;
  const host::DirId oid = host::id_of(o.st);
  if (S_ISDIR(o.st.st_mode)) {
    for (const host::DirId& c : n.chain)
      if (host::same(c, oid)) return ERROR_CIRCULARITY_REQUESTED;
    if (host::holds_current_dir(oid, false)) return ERROR_ACCESS_DENIED;
  }
  const std::string& wanted = n.path.comps.back();
  host::note_entries(o.path.drive, o.dir_spelled);
  host::note_entries(n.path.drive, n.dir_spelled);
  int err = 0;
  if (n.exists) {
    // The only existing name a move may take is its own in another case:
    // the same directory, the same name without regard to case, the same
    // object. A case-blind host finds any spelling as the entry itself, so
    // one of the two spellings is not in the directory's listing; a second
    // hard link of another case is an entry of its own, and both are.
    bool own = host::same(n.chain.back(), o.chain.back()) && ascii::same_folded(n.name, o.name) &&
               host::same(host::id_of(n.st), oid);
    if (own && n.name != o.name) {
      bool n_listed = false, o_listed = false;
      if (int e = host::listed(n.dir.get(), n.name, n_listed)) return host::from_errno(e, false);
      if (n_listed) {
        if (int e = host::listed(o.dir.get(), o.name, o_listed)) return host::from_errno(e, false);
      }
      own = !n_listed || !o_listed;
    }
    if (!own) return ERROR_ACCESS_DENIED;
    if (wanted == o.name) return NO_ERROR;
    err = host::rename_case(o.dir.get(), o.name, wanted);
  } else {
    if (int left = host::settle_leftovers(n.dir.get(), wanted)) return host::from_errno(left, true);
    err = host::rename_noreplace(o.dir.get(), o.name, n.dir.get(), wanted);
    if (err == 0) host::note_added(n.dir.get(), wanted);
  }
  // A rename within one drive that crosses a mount point or an overlay
  // layer: moved the way mv moves it.
  if (err == EXDEV) err = host::move_by_copy(o.dir.get(), o.name, o.st, n.dir.get(), wanted);
  if (err == 0) {
    host::note_removed(o.dir.get());
    if (S_ISDIR(o.st.st_mode)) host::note_dir_moved(o.st, n.dir.get(), wanted);
    std::vector<std::string> from = o.dir_spelled, to = n.dir_spelled;
    from.push_back(o.name);
    to.push_back(wanted);
    host::note_moved(o.path.drive, from, to, o.st);
  }
  return err == 0 ? NO_ERROR : host::from_errno(err, true);
}

APIRET recover_dir(const char* path) {
  host::Target t;
  APIRET rc = host::resolve(path, t);
  if (rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) return NO_ERROR;
  if (rc != NO_ERROR) return rc;
  if (!t.exists) return NO_ERROR;
  if (S_ISLNK(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISDIR(t.st.st_mode)) return NO_ERROR;
  host::Fd dir;
  if (t.is_root()) {
    dir.reset(::dup(t.dir.get()));
  } else {
    dir.reset(::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) return host::from_errno(errno, true);
  bool changed = false;
  const int err = host::recover_in(dir.get(), changed);
  if (changed) host::note_change(t.path.drive);
  return err == 0 ? NO_ERROR : host::from_errno(err, true);
}

APIRET delete_dir(const char* path) {
  host::Target t;
  if (APIRET rc = host::resolve(path, t)) return rc;
  if (!t.exists) return ERROR_FILE_NOT_FOUND;
  if (S_ISLNK(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISDIR(t.st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (host::holds_current_dir(host::id_of(t.st), true)) return ERROR_CURRENT_DIRECTORY;
  if (t.is_root()) return ERROR_ACCESS_DENIED;
  if ((t.st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;  // read-only
  host::note_entries(t.path.drive, t.dir_spelled);
  if (host::injected("rmdir") || ::unlinkat(t.dir.get(), t.name.c_str(), AT_REMOVEDIR) != 0)
    return host::from_errno(errno, true);
  return NO_ERROR;
}

}  // namespace backend
