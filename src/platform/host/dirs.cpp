// Renames (the one rename that never replaces), the hidden names of the
// backend's own entries, the move by copy, and directory removal.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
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

const char* hidden_prefix(Hidden kind) {
  switch (kind) {
    case Hidden::copy: return ".x11cfg-copy-";
    case Hidden::move: return ".x11cfg-move-";
    case Hidden::gone: return ".x11cfg-gone-";
    case Hidden::case_change: return ".x11cfg-case-";
  }
  return "";
}

std::string hidden_name(Hidden kind) {
  static unsigned long counter = 0;
  // Asked once. A forked child that made one would reuse its parent's, and
  // the exclusive create would try the next name.
  static const std::string pid = std::to_string(::getpid());
  return hidden_prefix(kind) + pid + "-" + std::to_string(++counter);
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
  // -1, no errno: the pass ends at the name.
  const int err = list_dir(dirfd, [&](const char* n) {
    found = name == n;
    return found ? -1 : 0;
  });
  return found ? 0 : err;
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
  // The temporary name is one no entry holds: another program's is never
  // replaced.
  std::string temp;
  for (int tries = 0;; ++tries) {
    temp = hidden_name(Hidden::case_change);
    err = rename_noreplace(dirfd, from, dirfd, temp);
    if (err == 0) break;
    if (err != EEXIST || tries == kNameTries) return err;
  }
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
  mode_t want = st.st_mode & 07777;
  if (int err = carry_owner(to, st, want)) return err;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to, times) != 0) return errno;
  return carry_mode(to, want);
}

int copy_tree(int sdir, const std::string& sname, const struct stat& st, int ddir, const std::string& dname);

int copy_children(int from, int to) {
  return list_dir(from, [&](const char* n) {
    struct stat st {};
    if (::fstatat(from, n, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return copy_tree(from, n, st, to, n);
  });
}

// Fills the directory `dname` of `ddir`, just made, with a copy of the
// directory `sname` of `sdir` (lstat `st`) and gives it its attributes.
int fill_dir(int sdir, const std::string& sname, const struct stat& st, int ddir, const std::string& dname) {
  Fd from(::openat(sdir, sname.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return errno;
  Fd to(::openat(ddir, dname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to.valid()) return errno;
  if (int err = copy_children(from.get(), to.get())) return err;
  if (int err = copy_meta(from.get(), to.get(), st)) return err;
  return ::close(to.release()) == 0 ? 0 : errno;
}

// Copies entry `sname` of `sdir` (lstat `st`) as the new entry `dname` of
// `ddir`: a directory with everything in it, a file, a link as a link, any
// other node as such a node. Every entry is created exclusively: a name
// that is taken is EEXIST, never replaced.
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
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(ddir, dname.c_str(), 0700) != 0) return errno;
    return fill_dir(sdir, sname, st, ddir, dname);
  }
  Fd from(::openat(sdir, sname.c_str(), O_NONBLOCK | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return errno;
  ::fcntl(from.get(), F_SETFL, 0);
  Fd to(::openat(ddir, dname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 (st.st_mode & 0700) | S_IWUSR));
  if (!to.valid()) return errno;
  if (int err = copy_by_reading(from.get(), to.get(), st.st_size)) return err;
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
  // A listing that broke off is that error, not the directory's refusal to
  // go while it still holds what was not listed.
  if (int err = list_names(dir.get(), names)) return err;
  for (const std::string& n : names) {
    int err = remove_tree(dir.get(), n);
    if (first == 0) first = err;
  }
  if ((injected("rmdir") || ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) && first == 0) first = errno;
  return first;
}

bool starts_with(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// ---- Records ------------------------------------------------------------------

namespace {

constexpr char kRecordHeader[] = "x11cfg move record 1\n";
constexpr std::size_t kRecordMax = 4096;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// A name a record may give: one entry of its directory.
bool entry_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string("/\n\0", 3)) == std::string::npos;
}

// Reads the unsigned decimal numbers of `line` after `word` and one space
// each, then the rest as a name (`name` null: nothing may follow).
bool fields(std::string_view line, std::string_view word, std::uint64_t* nums, std::size_t count, std::string* name) {
  if (line.substr(0, word.size()) != word) return false;
  line.remove_prefix(word.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (line.empty() || line[0] != ' ') return false;
    line.remove_prefix(1);
    std::size_t n = 0;
    std::uint64_t v = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9' && n < 20) v = v * 10 + static_cast<std::uint64_t>(line[n++] - '0');
    if (n == 0 || (n < line.size() && line[n] != ' ')) return false;
    nums[i] = v;
    line.remove_prefix(n);
  }
  if (name == nullptr) return line.empty();
  if (line.empty() || line[0] != ' ') return false;
  *name = std::string(line.substr(1));
  return entry_name(*name);
}

}  // namespace

std::string move_record_text(const MoveRecord& r) {
  std::string t = kRecordHeader;
  t += (r.remnant ? "remnant " : "temp ") + std::to_string(r.ino) + " " + r.name + "\n";
  if (r.remnant) {
    t += "copy " + std::to_string(r.copy_ino) + " " + std::to_string(r.copy_entries) + " " + std::to_string(r.copy_bytes);
    t += r.copy_name.empty() ? std::string("\n") : " " + r.copy_name + "\n";
  }
  return t + "sum " + hex16(fnv1a(t)) + "\n";
}

bool parse_move_record(const std::string& text, MoveRecord& out) {
  const std::string_view all(text);
  if (all.size() > kRecordMax || all.empty() || all.back() != '\n') return false;
  if (all.substr(0, std::strlen(kRecordHeader)) != kRecordHeader) return false;
  const std::size_t last = all.rfind('\n', all.size() - 2);
  if (last == std::string_view::npos) return false;
  const std::string_view body = all.substr(0, last + 1);
  if (all.substr(last + 1) != "sum " + hex16(fnv1a(body)) + "\n") return false;
  std::vector<std::string_view> lines;
  for (std::size_t at = std::strlen(kRecordHeader); at < body.size();) {
    const std::size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  MoveRecord r;
  std::uint64_t n[3] = {};
  if (lines.size() == 1 && fields(lines[0], "temp", n, 1, &r.name)) {
    r.ino = static_cast<ino_t>(n[0]);
  } else if (lines.size() == 2 && fields(lines[0], "remnant", n, 1, &r.name)) {
    r.remnant = true;
    r.ino = static_cast<ino_t>(n[0]);
    if (!fields(lines[1], "copy", n, 3, &r.copy_name) && !fields(lines[1], "copy", n, 3, nullptr)) return false;
    r.copy_ino = static_cast<ino_t>(n[0]);
    r.copy_entries = n[1];
    r.copy_bytes = n[2];
  } else {
    return false;
  }
  out = r;
  return true;
}

int write_move_record(int dirfd, const MoveRecord& r, std::string& record) {
  if (!entry_name(r.name) || (!r.copy_name.empty() && !entry_name(r.copy_name))) return EINVAL;
  Fd f;
  for (int tries = 0; !f.valid(); ++tries) {
    record = hidden_name(Hidden::gone);
    f.reset(::openat(dirfd, record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.valid() && (errno != EEXIST || tries == kNameTries)) return errno;
  }
  const std::string text = move_record_text(r);
  const ssize_t w = injected("write") ? -1 : ::write(f.get(), text.data(), text.size());
  int err = w < 0 ? errno : w != static_cast<ssize_t>(text.size()) ? EIO : 0;
  if (err == 0) err = flush_data(f.get());
  if (err == 0 && ::close(f.release()) != 0) err = errno;
  if (err == 0) err = flush_dir(dirfd);
  if (err != 0) {
    f.reset();
    ::unlinkat(dirfd, record.c_str(), 0);
  }
  return err;
}

int tree_summary(int dirfd, const std::string& name, std::uint64_t& entries, std::uint64_t& bytes) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  ++entries;
  if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  Fd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno;
  std::vector<std::string> names;
  if (int err = list_names(dir.get(), names)) return err;
  for (const std::string& n : names)
    if (int err = tree_summary(dir.get(), n, entries, bytes)) return err;
  return 0;
}

namespace {

// The record `name` of `dirfd` when it is one this program's user wrote: a
// plain file of one link, owned by this user and writable by no one else,
// holding a whole record (`found`). Anything else is no record of ours. 0,
// or the errno of a read that failed or ended before the file's size (what
// was read says nothing of what the file holds).
int read_record(int dirfd, const std::string& name, MoveRecord& out, bool& found) {
  found = false;
  Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return errno == ENOENT || errno == ELOOP || errno == ENXIO ? 0 : errno;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      st.st_size > static_cast<off_t>(kRecordMax))
    return 0;
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = 0;
    if (!injected_read(n)) n = ::read(f.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) {
      if (got < static_cast<std::size_t>(st.st_size)) return kEndedEarly;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  found = parse_move_record(text, out);
  return 0;
}

// A record whose remnant is gone but whose own removal did not reach stable
// storage. Until it does, the name it gives must not be taken again in this
// process: the new entry would share the remnant's name in a later run.
struct Leftover {
  DirId dir;
  std::string record;
  std::string name;
};
std::vector<Leftover> leftovers;

int remove_record(int dirfd, const std::string& record) {
  if ((injected("unlink") || ::unlinkat(dirfd, record.c_str(), 0) != 0) && errno != ENOENT) return errno;
  return flush_dir(dirfd);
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

// Renames entry `from` of `dirfd` to a free hidden name of kind `kind`,
// given back in `aside`.
int rename_aside(int dirfd, const std::string& from, Hidden kind, std::string& aside) {
  for (int tries = 0;; ++tries) {
    aside = hidden_name(kind);
    const int err = rename_noreplace(dirfd, from, dirfd, aside);
    if (err != EEXIST || tries == kNameTries) return err;
  }
}

// Removes the source `oname` of `odir` (lstat `ost`) of a move whose copy
// holds the new name `nname` of `ndir`, complete and on stable storage, so
// that no instant shows a partly removed tree under the source's name: the
// source is renamed aside first. A directory's source is first named in a
// record, with the copy as it stands, so that a later run finishes its
// removal only while that copy is there whole. An overlay refuses to rename
// a directory of its lower layer (EXDEV) as it refused the move itself;
// there it is removed where it is, and the record goes once the removal is
// on stable storage.
int remove_source(int odir, const std::string& oname, const struct stat& ost, int ndir, const std::string& nname) {
  std::string record;
  int err = 0;
  auto write_remnant_record = [&]() {
    MoveRecord r;
    r.remnant = true;
    r.ino = ost.st_ino;
    r.name = oname;
    struct stat a {}, b {}, c {};
    if (::fstat(odir, &a) != 0 || ::fstat(ndir, &b) != 0) return errno;
    if (::fstatat(ndir, nname.c_str(), &c, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    r.copy_ino = c.st_ino;
    if (int e = tree_summary(ndir, nname, r.copy_entries, r.copy_bytes)) return e;
    if (same(id_of(a), id_of(b))) r.copy_name = nname;
    return write_move_record(odir, r, record);
  };
  const bool dir = S_ISDIR(ost.st_mode);
  if (dir && (err = write_remnant_record()) != 0) return err;
  std::string aside;
  err = rename_aside(odir, oname, dir ? Hidden::gone : Hidden::move, aside);
  if (err == EXDEV) {
    if (!dir && (err = write_remnant_record()) != 0) return err;
    aside = oname;
  } else if (err != 0) {
    if (!record.empty()) remove_record(odir, record);
    return err;
  } else if ((err = flush_dir(odir)) != 0) {
    return err;
  }
  // A removal cut short leaves the remnant, which its record (or, for a
  // file renamed aside, its form) lets a later run finish.
  if ((err = remove_tree(odir, aside)) != 0) return err;
  if ((err = flush_dir(odir)) != 0 || record.empty()) return err;
  if ((err = remove_record(odir, record)) != 0) {
    struct stat ds {};
    if (::fstat(odir, &ds) == 0) leftovers.push_back(Leftover{id_of(ds), record, oname});
  }
  return err;
}

// The move of entry `oname` of `odir` (lstat `ost`) to the free name `nname`
// of `ndir` where the host cannot rename it (EXDEV): the tree is copied
// under a temporary hidden name beside the new name (a directory's is named
// in a record as soon as it is made), put on stable storage and renamed to
// the new name, which is flushed; only then is the source removed
// (remove_source). A failure before the rename removes the copy again and
// leaves the source untouched; a failure after it leaves the whole copy
// under the new name and the source whole or recorded as a remnant
// (nothing is lost), and is the result.
int move_by_copy(int odir, const std::string& oname, const struct stat& ost, int ndir, const std::string& nname) {
  ChangesUnrecorded copying;
  const bool dir = S_ISDIR(ost.st_mode);
  std::string temp, record;
  int err = 0;
  for (int tries = 0;; ++tries) {
    temp = hidden_name(Hidden::move);
    err = dir ? (::mkdirat(ndir, temp.c_str(), 0700) == 0 ? 0 : errno) : copy_tree(odir, oname, ost, ndir, temp);
    if (err != EEXIST || tries == kNameTries) break;
  }
  if (err != 0) {
    // A name that was taken is another program's; anything else is ours.
    if (err != EEXIST) remove_tree(ndir, temp);
    return err;
  }
  if (dir) {
    MoveRecord r;
    struct stat st {};
    if (::fstatat(ndir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    r.ino = st.st_ino;
    r.name = temp;
    if (err == 0) err = write_move_record(ndir, r, record);
    if (err == 0) err = fill_dir(odir, oname, ost, ndir, temp);
  }
  if (err == 0) err = flush_fs(ndir);
  if (err == 0) err = rename_noreplace(ndir, temp, ndir, nname);
  if (err != 0) {
    remove_tree(ndir, temp);
    if (!record.empty()) remove_record(ndir, record);
    return err;
  }
  if ((err = flush_dir(ndir)) != 0) return err;
  if (!record.empty() && (err = remove_record(ndir, record)) != 0) return err;
  return remove_source(odir, oname, ost, ndir, nname);
}

// What a record of `dirfd` asks for, made only where it loses nothing. A
// temporary goes when the entry under its name is still the one the record
// names. A remnant (found by its inode under its name or a hidden name of
// ours) goes only while the copy stands whole under the other name: the
// same inode, entries and bytes; else it stays with its record, and the
// result is EACCES, so that the run changes nothing on the way. The record
// itself goes once nothing it names is left.
int finish_record(int dirfd, const std::string& record, const MoveRecord& r, const std::vector<std::string>& ours,
                  std::vector<std::string>& handled) {
  struct stat st {};
  errno = 0;
  if (!r.remnant) {
    if (::fstatat(dirfd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == r.ino) {
      handled.push_back(r.name);
      if (int err = remove_tree(dirfd, r.name)) return err;
      if (int err = flush_dir(dirfd)) return err;
    } else if (errno != ENOENT && errno != 0) {
      return errno;
    }
    return remove_record(dirfd, record);
  }
  std::string remnant;
  errno = 0;
  if (::fstatat(dirfd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == r.ino) remnant = r.name;
  else if (errno != 0 && errno != ENOENT) return errno;
  for (const std::string& n : ours) {
    if (!remnant.empty()) break;
    if (n != record && ::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == r.ino) remnant = n;
  }
  if (remnant.empty()) return remove_record(dirfd, record);
  handled.push_back(remnant);
  std::uint64_t entries = 0, bytes = 0;
  if (r.copy_name.empty() || ::fstatat(dirfd, r.copy_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_ino != r.copy_ino || tree_summary(dirfd, r.copy_name, entries, bytes) != 0 ||
      entries != r.copy_entries || bytes != r.copy_bytes)
    return EACCES;
  if (int err = remove_tree(dirfd, remnant)) return err;
  if (int err = flush_dir(dirfd)) return err;
  return remove_record(dirfd, record);
}

// A leftover of ours that no record names, judged by its form alone: a
// plain file of one link owned by this user (a copy's or a file move's
// temporary, a file's source renamed aside; what it holds is lost nowhere
// else), or an empty directory of this user that no one else may enter (a
// move's copy made but not yet recorded). True when it went.
int remove_by_form(int dirfd, const std::string& name, bool& removed) {
  removed = false;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (st.st_uid != ::geteuid()) return 0;
  const bool record_name = starts_with(name.c_str(), hidden_prefix(Hidden::gone));
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 077) != 0) return 0;
    if (injected("rmdir") || ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0)
      return errno == ENOTEMPTY || errno == EEXIST ? 0 : errno;
  } else {
    // Under a record's name only an empty file: a record cut off before its
    // text, which nothing relied on.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (record_name && st.st_size != 0)) return 0;
    if (injected("unlink") || ::unlinkat(dirfd, name.c_str(), 0) != 0) return errno == ENOENT ? 0 : errno;
  }
  removed = true;
  return 0;
}

// Finishes in directory `dirfd` what a cut-off process of ours left there:
// records first (the temporaries and remnants they name), then what is
// ours by its form. Anything else under our names is left as it is. The
// first failure is the result; the rest is still tried.
int recover_in(int dirfd, bool& changed) {
  std::vector<std::string> ours;
  {
    // The same pass serves the lookups that follow in this directory.
    begin_table(dirfd);
    const int err = list_dir(dirfd, [&](const char* n) {
      table_add(n);
      if (starts_with(n, hidden_prefix(Hidden::move)) || starts_with(n, hidden_prefix(Hidden::copy)) ||
          starts_with(n, hidden_prefix(Hidden::gone)))
        ours.emplace_back(n);
      return 0;
    });
    end_table(err == 0 && ours.empty());
    if (err != 0) return err;
  }
  int first = 0;
  auto note = [&first](int err) {
    if (first == 0) first = err;
  };
  std::vector<std::string> handled;
  for (const std::string& n : ours) {
    MoveRecord r;
    bool found = false;
    if (!starts_with(n.c_str(), hidden_prefix(Hidden::gone))) continue;
    if (int err = read_record(dirfd, n, r, found)) {
      // Kept, with whatever it names, for a run that can read it.
      handled.push_back(n);
      note(err);
      continue;
    }
    if (!found) continue;
    handled.push_back(n);
    changed = true;
    note(finish_record(dirfd, n, r, ours, handled));
  }
  for (const std::string& n : ours) {
    if (std::find(handled.begin(), handled.end(), n) != handled.end()) continue;
    bool removed = false;
    note(remove_by_form(dirfd, n, removed));
    changed = changed || removed;
  }
  if (changed) note(flush_dir(dirfd));
  return first;
}

}  // namespace
}  // namespace host

namespace backend {
namespace {

// Both names parse, and name the same drive: a move cannot cross drives.
APIRET same_drive(const char* oldname, const char* newname) {
  host::Path po, pn;
  if (APIRET rc = host::parse(oldname, po)) return rc;
  if (APIRET rc = host::parse(newname, pn)) return rc;
  return po.drive == pn.drive ? NO_ERROR : ERROR_NOT_SAME_DEVICE;
}

}  // namespace

APIRET move(const char* oldname, const char* newname) {
  if (APIRET rc = same_drive(oldname, newname)) return rc;
  host::Target o, n;
  if (APIRET rc = host::resolve_entry(oldname, o, host::Entry::existing, true)) return rc;
  if (o.is_root()) return ERROR_ACCESS_DENIED;
  if (APIRET rc = host::resolve(newname, n, true)) return rc;
  if (n.is_root()) return ERROR_ACCESS_DENIED;
  const host::DirId oid = host::id_of(o.st);
  if (S_ISDIR(o.st.st_mode)) {
    for (const host::DirId& c : n.chain)
      if (host::same(c, oid)) return ERROR_CIRCULARITY_REQUESTED;
    if (host::holds_current_dir(oid, false)) return ERROR_ACCESS_DENIED;
  }
  const std::string& wanted = n.path.comps.back();
  host::note_change(host::Change::entries, o.path.drive, o.dir_spelled);
  host::note_change(host::Change::entries, n.path.drive, n.dir_spelled);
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

namespace {

// Whether a rename of the file with status `src` leaves what DosCopy of it
// would: the bytes, mode, times and user.DOSATTRIB are the file's own
// either way, but the copy is a file of one name, owned by root's source
// owner or else by the user who copies. A source with other names (its
// bytes would stay shared with them, or it is the target itself) or of
// another owner is copied instead.
bool renames_as_copied(const struct stat& src) {
  if (src.st_nlink != 1) return false;
  const uid_t me = ::geteuid();
  return me == 0 || (src.st_uid == me && src.st_gid == ::getegid());
}

// The source as an open search has just handed it out (a wildcard move):
// in the directory that search holds open, with the status it read, so that
// it is not looked up again. False when that does not apply.
bool found_source(const char* path, host::Target& o) {
  if (host::device_of(path) != host::Device::none || host::parse(path, o.path) != NO_ERROR || o.path.comps.empty())
    return false;
  host::Path dir = o.path;
  const std::string name = dir.comps.back();
  dir.comps.pop_back();
  int dirfd = -1;
  const host::Found* f = host::found_by_search(dir, name, dirfd);
  if (f == nullptr || !S_ISREG(f->st.st_mode)) return false;
  o.dir = host::Fd::borrowed(dirfd);
  o.dir_spelled = dir.comps;
  o.name = name;
  o.exists = true;
  o.st = f->st;
  return true;
}

// The copy, then the source's removal, whatever its attributes (as the
// rename would have taken it).
APIRET copy_then_remove(const char* oldname, const char* newname, const host::Target& o) {
  if (APIRET rc = backend::copy(oldname, newname, DCPY_EXISTING)) return rc;
  host::note_change(host::Change::entries, o.path.drive, o.dir_spelled);
  if (host::injected("unlink") || ::unlinkat(o.dir.get(), o.name.c_str(), 0) != 0)
    return errno == ENOENT ? NO_ERROR : host::from_errno(errno, true);
  host::note_removed(o.dir.get());
  return NO_ERROR;
}

}  // namespace

APIRET move_replace(const char* oldname, const char* newname) {
  if (APIRET rc = same_drive(oldname, newname)) return rc;
  host::Target o, n;
  if (!found_source(oldname, o)) {
    if (APIRET rc = host::resolve(oldname, o)) return rc;
  }
  if (!o.exists) return ERROR_FILE_NOT_FOUND;
  if (o.is_root() || !S_ISREG(o.st.st_mode)) return ERROR_ACCESS_DENIED;  // a link too
  if (APIRET rc = host::resolve(newname, n)) return rc;
  if (n.is_root()) return ERROR_ACCESS_DENIED;
  // The copy's refusals, before anything changes.
  if (n.exists && !S_ISREG(n.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (n.exists) {
    if (APIRET rc = host::refuse_write(n.dir.get(), n.name, n.st)) return rc;
  }
  if (!renames_as_copied(o.st)) return copy_then_remove(oldname, newname, o);
  if (!n.exists) {
    if (int left = host::settle_leftovers(n.dir.get(), n.name)) return host::from_errno(left, true);
  }
  host::note_change(host::Change::entries, o.path.drive, o.dir_spelled);
  host::note_change(host::Change::entries, n.path.drive, n.dir_spelled);
  int err = 0;
  if (!n.exists) err = host::rename_noreplace(o.dir.get(), o.name, n.dir.get(), n.name);
  else if (host::injected("rename")) err = errno;
  else err = ::renameat(o.dir.get(), o.name.c_str(), n.dir.get(), n.name.c_str()) == 0 ? 0 : errno;
  // Across a mount or an overlay layer within the drive.
  if (err == EXDEV) return copy_then_remove(oldname, newname, o);
  if (err != 0) return host::from_errno(err, true);
  // A name replaced keeps the target's table of names, as a new one does.
  host::note_added(n.dir.get(), n.name);
  host::note_removed(o.dir.get());
  std::vector<std::string> from = o.dir_spelled, to = n.dir_spelled;
  from.push_back(o.name);
  to.push_back(n.name);
  host::note_moved(o.path.drive, from, to, o.st);
  return NO_ERROR;
}

APIRET recover_dir(const char* path) {
  host::Target t;
  APIRET rc = host::resolve_entry(path, t);
  if (rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) return NO_ERROR;
  if (rc != NO_ERROR) return rc;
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
  if (changed) host::note_unrecorded();
  return err == 0 ? NO_ERROR : host::from_errno(err, true);
}

APIRET delete_dir(const char* path) {
  host::Target t;
  if (APIRET rc = host::resolve_entry(path, t)) return rc;
  if (!S_ISDIR(t.st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (host::holds_current_dir(host::id_of(t.st), true)) return ERROR_CURRENT_DIRECTORY;
  if (t.is_root()) return ERROR_ACCESS_DENIED;
  if ((t.st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;  // read-only
  host::note_change(host::Change::entries, t.path.drive, t.dir_spelled);
  if (host::injected("rmdir") || ::unlinkat(t.dir.get(), t.name.c_str(), AT_REMOVEDIR) != 0)
    return host::from_errno(errno, true);
  return NO_ERROR;
}

}  // namespace backend
