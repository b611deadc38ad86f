// Internals of the Linux backend, shared by its files: the errno table,
// descriptors, the drive map, OS/2 path resolution through directory
// descriptors and the case-blind name index, attributes, the copying helpers
// that DosCopy and the move by copy share, the splitting of a child's
// argument text; the record of what DosResetBuffer(HFILE_ALL) flushes has a
// header of its own (changes.h), included here. Each job has one helper, in
// the file that names it.
//
// Every lookup starts at a drive root descriptor: first in one openat2 call
// that refuses links and stays beneath the root, which succeeds when every
// component has its exact spelling; otherwise one component at a time with
// O_NOFOLLOW. A symbolic link below a drive root is never followed. Names
// are looked up by their exact spelling first and, only on a miss, by one
// scan of the directory without regard to case.
//
// Every call on an entry goes through the descriptor of its directory
// (openat, fstatat, renameat, unlinkat; for extended attributes getxattrat
// where the kernel has it, else the /proc/self/fd link of that descriptor,
// which the writes always take), with one exception: DosExecPgm hands
// execve the host path of the program, because no descriptor form starts a
// "#!" script (execveat of a close-on-exec descriptor leaves the interpreter
// nothing to open). That path is built from the components the walk found
// and checked just before the start; a link put in their place in between
// could still redirect it. host_path() builds such paths for that and for
// display (os2path); nothing else uses them.
//
// The backend's own files include this header; so do tests that check its
// internals. The program above the platform never does.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/changes.h"  // the record of what changed, and its flush
#include "platform/os2.h"

namespace host {

// ---- Errors -----------------------------------------------------------------

// The OS/2 number for a host errno. `last_component` tells ENOENT apart:
// a missing last component is ERROR_FILE_NOT_FOUND, an earlier one
// ERROR_PATH_NOT_FOUND.
APIRET from_errno(int err, bool last_component = true);

// Not an errno: what a read or copy of a file's bytes answers, where host
// error numbers travel, when the file ended before the size it had when it
// was opened or the copy began (it shrank under the run, or its file system
// ended a read early). from_errno makes it ERROR_HANDLE_EOF.
constexpr int kEndedEarly = -1;

// ---- Handles ----------------------------------------------------------------

// The smallest handle from 1 up that `table` (a std::map keyed by handle)
// does not hold.
template <typename Table>
ULONG free_handle(const Table& table) {
  ULONG h = 1;
  for (const auto& entry : table) {
    if (entry.first != h) break;
    ++h;
  }
  return h;
}

// ---- Descriptors ------------------------------------------------------------

// Owns one host file descriptor and closes it on destruction, or borrows
// one that stays open (a drive root kept by the drive map).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  static Fd borrowed(int fd) {
    Fd f(fd);
    f.owned_ = false;
    return f;
  }
  ~Fd();
  Fd(Fd&& other) noexcept : owned_(other.owned_), fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor, no longer closed by this object. A borrowed one must not
  // be closed by the caller either.
  int release() {
    int fd = fd_;
    fd_ = -1;
    owned_ = true;
    return fd;
  }
  void reset(int fd = -1);

 private:
  bool owned_ = true;
  int fd_ = -1;
};

// A directory stream of its own over the directory `dirfd`, which stays open
// and keeps its position: 0 and the stream in `out` (the caller closedir()s
// it), or the errno of the failed open.
int open_listing(int dirfd, DIR*& out);

// The one pass over a directory's entries: `each(name)` for every entry of
// directory `dirfd` but "." and "..", in the order the directory gives
// them, until it returns other than 0. 0 when every entry was read, else
// the errno of the open or of a read, or what `each` returned.
template <typename Each>
int list_dir(int dirfd, Each each) {
  DIR* d = nullptr;
  if (int err = open_listing(dirfd, d)) return err;
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if ((err = each(n)) != 0) break;
  }
  ::closedir(d);
  return err;
}

// The names list_dir passes, all of them in `out` first: for work that
// changes the directory as it goes, or goes down into its entries with
// descriptors of their own, without a listing open all the while.
inline int list_names(int dirfd, std::vector<std::string>& out) {
  return list_dir(dirfd, [&out](const char* n) {
    out.emplace_back(n);
    return 0;
  });
}

// Two host times are the same instant.
inline bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// ---- Drives -------------------------------------------------------------------

constexpr int kDrives = 26;

// Reads OS2_ROOT and the host working directory on the first call after
// start or backend::reinit(); later calls do nothing.
void ensure_init();

// Index (0 = A) of the current drive, or -1 when no drive exists.
int current_drive();

// True when drive `index` (0 = A) exists.
bool drive_mapped(int index);

// Host path of a drive's root directory, as found under OS2_ROOT (it may be a
// symbolic link). Empty for an unmapped drive.
const std::string& drive_root(int index);

// A drive's root directory, borrowed from the drive map: it is opened on
// first use and kept until backend::reinit(), so that a lookup does not
// reopen the root by its host path each time. ERROR_INVALID_DRIVE when the
// drive does not exist.
APIRET open_root(int index, Fd& out);

// The current directory of a drive as components, spelled as on disk.
const std::vector<std::string>& drive_cwd(int index);
void set_drive_cwd(int index, std::vector<std::string> comps);

// ---- Paths ------------------------------------------------------------------

// An OS/2 path reduced to its drive and its components from that drive's
// root: `.` and `..` applied (never above the root), empty components
// dropped, trailing blanks and dots removed from each component.
struct Path {
  int drive = -1;
  std::vector<std::string> comps;
};

// The longest component of an OS/2 path, and the longest full path
// ("C:\" and the components joined by "\"), its NUL left out.
constexpr std::size_t kMaxComponent = 255;
constexpr std::size_t kMaxPath = CCHMAXPATH - 1;

// Parses `text` into `out`. With `pattern`, the last component may hold the
// wildcards `*` and `?` and keeps its trailing dots (they matter to the
// match). Errors: ERROR_INVALID_DRIVE, ERROR_INVALID_NAME,
// ERROR_FILENAME_EXCED_RANGE, ERROR_PATH_NOT_FOUND for an empty text.
APIRET parse(const char* text, Path& out, bool pattern = false);

// The OS/2 device that a path names by its last component, in any
// directory, any case, with or without an extension: NUL, CON (the
// console), or another device (PRN, AUX, LPT1-LPT3, COM1-COM4, KBD$,
// SCREEN$, CLOCK$), which the emulation refuses. resolve() refuses every
// device name with ERROR_ACCESS_DENIED, so that no file of such a name is
// ever made; what opens a device checks for it first.
enum class Device { none, null, console, other };
Device device_of(const char* text);

// True for the null device ("NUL", "\DEV\NUL", "C:\X\nul.txt").
bool is_null_device(const char* text);

// ---- Names (names.cpp) ------------------------------------------------------

// Looks `name` up in directory `dirfd`: exact spelling first, then one scan
// of the directory without regard to case (exact spelling wins, else the
// smallest host name in byte order). On success `found` holds the host name
// and `st` its lstat. A miss is ENOENT; other failures are host errnos.
int lookup(int dirfd, const std::string& name, std::string& found, struct stat& st);

// A name with a-z turned into A-Z: names that differ only in case have the
// same folded form. folded_hash() is the FNV-1a hash of that form.
std::string folded(std::string_view name);
std::uint64_t folded_hash(std::string_view name);

// The names of one directory, for finding a name without regard to case
// after one pass over it: every name, each ended by a NUL, in blocks of
// 64 KB (a large directory grows without copying what it holds), and for
// each the 32-bit folded hash with its place, sorted by hash (two names
// of one hash are told apart by comparing them): about 8 bytes a name
// besides the name itself, so that the index of a directory of 100,000
// fonts stays near 2.3 MB. lookup() keeps one of each directory it had to
// scan.
//
// A directory of more than kNamesKept entries keeps only the hashes (4
// bytes a name, 0.4 MB for 100,000) unless it is made with every name: its
// table answers "no such name in any case" at once, the usual answer there
// (the probe for a mark, the CJK fonts carried in), and "a name of that
// hash is there" is left to a scan that keeps the names.
class NameIndex {
 public:
  static constexpr std::size_t kNamesKept = 1024;
  explicit NameIndex(bool every_name = false) : every_name_(every_name) {}
  // Adds a name while the directory is read; sort() puts them in order.
  void append(const char* name);
  void sort();
  // One more name after sort() (a move into the directory): kept beside
  // the others until there are enough of them to sort in.
  void insert(const char* name);
  // The smallest name in byte order that equals `name` without regard to
  // case: 1 and `best`, or 0 when there is none; -1 when the names are not
  // kept and one of that hash is there.
  int find(const std::string& name, std::string& best) const;
  // The memory it holds, about.
  std::size_t bytes() const;

 private:
  const char* at(std::uint32_t place) const;
  bool every_name_;
  bool names_ = true;                   // the names are kept
  std::vector<std::string> blocks_;
  // hash, place; a deque grows without the copy (and the moment of twice
  // the memory) of a vector
  std::deque<std::pair<std::uint32_t, std::uint32_t>> by_hash_;
  std::deque<std::uint32_t> hashes_;    // instead, once the names are not kept
  std::size_t sorted_ = 0;              // entries of by_hash_ or hashes_ in order
  std::vector<std::string> later_;      // inserted since the last sort()
};

// The folded_hash() of every entry of directory `dirfd` but "." and "..",
// appended to `out` (then sorted): 0 or the errno of the failed read.
int folded_hashes(int dirfd, std::deque<std::uint64_t>& out);

// The memory of a large table or list (a name table, a search's names)
// that has just been freed. The C library keeps freed memory for the
// process, and a table of 100,000 names kept it from the search and the
// copy batch that came after: once a megabyte has been freed this way, it
// is given back to the system (malloc_trim), so that the next large step
// starts from what is in use. Smaller amounts only add up.
constexpr std::size_t kGiveBackBytes = 1u << 20;
void give_back(std::size_t bytes);

// Drops what lookup() remembers of directory contents (for
// backend::reinit(); a directory that changes drops its own at once).
void forget_scans();

// Drops what lookup() remembers of the directory with status `st`, which
// this process has just changed or renamed: its times no longer match, so
// the table could not answer again, and the memory goes back at once.
void forget_scan(const struct stat& st);

// Tells lookup() that this process has just made entry `name` in directory
// `dirfd` (a move into it, or a new file), so that a table it keeps of that
// directory stays usable for the next lookups instead of being scanned
// again.
void note_added(int dirfd, const std::string& name);

// Tells lookup() that this process has just renamed the directory whose
// status was `st` to `name` in `newdir`: its entries are the same, so a
// table of them stays usable, under the times the rename stamped.
void note_dir_moved(const struct stat& st, int newdir, const std::string& name);

// Tells lookup() that this process has just taken an entry out of directory
// `dirfd` (a move away from it): a table it keeps of that directory is
// dropped. Its times alone do not tell, when a move into the same directory
// has just made the table current again (note_added), or where the host
// keeps a directory's times for a while (FUSE).
void note_removed(int dirfd);

// Before a search reads directory `dirfd`: the tables of other large
// directories are dropped, and those too old to answer. A search's
// candidates, and the lists its callers make of them, are a run's largest
// memory; a later lookup in such a directory scans it again.
void trim_tables(int dirfd);

// A pass over every entry of a directory made for another purpose (a
// recovery's look for leftovers) makes lookup()'s table of it as its own
// scan would: begin_table(dirfd) before the pass, table_add for each name
// the pass reads, end_table after it, `whole` when the pass read every
// entry and changed none. Without a begin_table the others do nothing.
void begin_table(int dirfd);
void table_add(const char* name);
void end_table(bool whole);

// ---- Resolution (paths.cpp) -------------------------------------------------

// Opens the directory made of the first `n` components of `p`, walking from
// the drive root one component at a time without following links.
// `spelled` (if given) receives those components as spelled on disk, and
// `chain` (if given) the (dev, ino) of every directory walked, root first.
struct DirId {
  dev_t dev;
  ino_t ino;
};
APIRET open_dir(const Path& p, std::size_t n, Fd& out, std::vector<std::string>* spelled = nullptr,
                std::vector<DirId>* chain = nullptr);

// A path resolved up to its last component.
struct Target {
  Path path;                        // as parsed
  Fd dir;                           // the directory that holds the last component
  std::vector<std::string> dir_spelled;  // that directory's components, as on disk
  std::vector<DirId> chain;         // (dev, ino) of root .. dir, when asked for
  std::string name;                 // the host name when it exists, else as written;
                                    // empty for a drive root
  bool exists = false;
  struct stat st {};                // lstat of the entry when it exists
  bool is_root() const { return path.comps.empty(); }
};

// Parses `text` and opens the directory of its last component, then looks
// that component up. 0 also when only the last component is missing
// (t.exists false); errors for a bad path or a missing directory. A drive
// root resolves with `dir` the root itself, `name` empty and `exists` true.
// `with_chain` also fills `chain`, which costs a walk of every component.
APIRET resolve(const char* text, Target& t, bool with_chain = false);

// The opening of nearly every service: resolve(), and then the two answers
// that every one of them gives alike. A missing last component is
// ERROR_FILE_NOT_FOUND (unless Entry::may_be_new: the service makes it);
// a symbolic link in its place is ERROR_ACCESS_DENIED, never followed and
// never reported as missing.
enum class Entry { existing, may_be_new };
APIRET resolve_entry(const char* text, Target& t, Entry want = Entry::existing, bool with_chain = false);

// Host path of an existing file or directory (for display and for tools that
// stand in for OS/2 programs). Symbolic links below the root are refused.
APIRET host_path(const char* text, std::string& out);

// The host path of a resolved target, from the components its walk found as
// spelled on disk (the drive's root for a root): what host_path, the
// tools' mapping and DosExecPgm hand on.
std::string host_path(const Target& t);

// A descriptor of the current drive's current directory (a child starts
// there).
APIRET open_current_dir(Fd& out);

// OS/2 wildcard match of a bare name: `*` any run (dots included), `?` any
// one character but nothing at the end of a name part (before a dot or at the
// end), a `.` also matches the end of a name that holds no dot; case ignored.
bool wild_match(const std::string& pattern, const std::string& name);

// Ends every open directory search (for backend::reinit()).
void forget_searches();

// An entry as a directory search handed it out: its lstat, and whether it
// may have user.DOSATTRIB (false only when the search found none).
struct Found {
  struct stat st;
  bool has_attr;
};

// What an open search of directory `dir` (parsed, the entry's name left
// out) handed out for `name`, when the process has changed nothing since
// and `name` is among the last 1,024 entries it handed out; `dirfd` then
// receives the search's descriptor of that directory. A wildcard delete or
// copy works relative to the directory its search holds open, and spares a
// lookup of each entry the search has just looked at. Another program may
// change an entry in between, as it may between any lookup and the call
// that follows it.
const Found* found_by_search(const Path& dir, const std::string& name, int& dirfd);

// realpath(3) as a string; empty on failure (errno set).
std::string real_path(const std::string& p);

// A host time as an OS/2 date and time (local time, two-second steps; a time
// before 1980 as 1980-01-01 00:00), and a host size as a ULONG (larger ones
// as the largest).
void pack_time(time_t t, FDATE& d, FTIME& tm);
ULONG clamp(off_t v);

// ---- Attributes -------------------------------------------------------------

// FILE_* bits of entry `name` in `dirfd` with lstat `st`, in `out`:
// read-only from a clear owner-write bit or, for a file, the read-only bit of
// user.DOSATTRIB (where a Samba share keeps it), directory from the type,
// hidden from a leading dot or user.DOSATTRIB, system and archived from
// user.DOSATTRIB. `has_attr` (if given) is set false only when the entry has
// no user.DOSATTRIB at all; `none_kept` (if given) true when its file system
// keeps no extended attributes. A read of the attribute that fails is that
// failure (as read_dosattrib), never "no attributes".
APIRET attributes(int dirfd, const std::string& name, const struct stat& st, ULONG& out,
                  bool* has_attr = nullptr, bool* none_kept = nullptr);

// The bits of attributes() that the mode and the name give alone: all of
// them where the file system keeps no extended attributes.
ULONG mode_attributes(const std::string& name, const struct stat& st);

// False only when the file system of directory `dirfd` answers that it
// keeps no extended attributes (one read, of the directory's own).
bool xattrs_kept(int dirfd);

// Whether OS/2 would refuse to write or delete entry `name` in `dirfd` with
// lstat `st`: ERROR_ACCESS_DENIED when it is read-only as attributes() sees
// it, NO_ERROR when not, or the code of an attribute read that failed (then
// nobody knows). `has_attr` false (a search found no user.DOSATTRIB) spares
// the read of the attribute.
APIRET refuse_write(int dirfd, const std::string& name, const struct stat& st, bool has_attr = true);

// The raw bits of user.DOSATTRIB ("0x" and hex digits, or Samba 4's binary
// form) in `bits`: 0 when absent, in another form, or not supported by the
// file system. A value of any length is read whole. Any other failure of the
// read is its code: the bits are then unknown, not 0. `present` as above.
APIRET read_dosattrib(int dirfd, const std::string& name, ULONG& bits, bool* present = nullptr);

// Writes `bits` into user.DOSATTRIB, FILE_READONLY as wanted: a value in
// Samba's binary form keeps that form and its other fields and takes
// FILE_READONLY too; else "0x%x", with FILE_READONLY only when the value
// held it already, or no attribute at all when no bit is left.
APIRET write_dosattrib(int dirfd, const std::string& name, ULONG bits);

// True when some drive's current directory is, or lies below, the
// directory `id`; `exact` asks only for "is".
bool holds_current_dir(const DirId& id, bool exact);

// True when `err`, from a call on extended attributes, says that the file
// system has none (it does not implement them: ENOTSUP, or ENOSYS from
// FUSE). ENODATA, an attribute that is not there, is asked apart.
bool no_xattrs(int err);

// ---- Copying ------------------------------------------------------------------

// The bytes of `from` from where it stands to its end, by read and write
// (for what copy_file_range cannot take, and the move by copy): 0 or the
// errno; kEndedEarly when the end comes before `size` bytes, the size the
// source had when the copy began (a source that grew is copied to its end).
int copy_by_reading(int from, int to, off_t size);

// user.DOSATTRIB of `from` as it is stored (whole, whatever its length),
// onto `to`. A target without extended attributes keeps the copy without
// hidden, system and archived: the bytes matter more than those bits. A
// source whose attribute cannot be read fails the copy with that errno.
int carry_dosattrib(int from, int to);

// Gives `to` the permission bits `want`. Where the file system refuses
// (chmod not implemented, or permissions of its own), the copy still stands
// when the mode it has means the same here: the owner-write bit is the
// read-only attribute, the owner-execute bit what DosExecPgm looks at; the
// other bits change nothing that OS/2 or a started program sees.
int carry_mode(int to, mode_t want);

// For a copy made by root, the owner and group of `src` onto `to`, before
// its mode: what another user wrote stays that user's, so that no file of
// root's holds bytes of another's choosing (a program set-user-id root, a
// record of the run's form). Where the owner cannot be carried, `want` loses
// its set-user-id and set-group-id bits, as cp drops them. 0 or the errno.
int carry_owner(int to, const struct stat& src, mode_t& want);

// Renames without ever replacing an entry. A file system without
// RENAME_NOREPLACE (EINVAL, or ENOSYS from FUSE) gets a plain rename; the
// caller has checked that the new name is free.
int rename_noreplace(int olddir, const std::string& oldname, int newdir, const std::string& newname);

// ---- Hidden names (dirs.cpp) ----------------------------------------------------

// The names of the entries the backend makes beside others' while it works:
// `.x11cfg-`, the kind, `-`, the process id, `-` and a number that counts up
// for the whole process, whatever the kind. `copy`: a copy's temporary file
// (copy.cpp), never renamed into place by anyone but its maker. `move`: in
// the directory of the new name, the copy of a move by copy under way; in
// the directory of a file's source, the source renamed aside once its copy
// holds the new name. `gone`: a record (MoveRecord), or a directory's
// source renamed aside, which only its record lets a later run remove.
// `case`: an entry on its way to a spelling that differs in case only.
// Each is created or renamed to exclusively: a name that another program's
// entry holds is passed over for the next, about kNameTries times before
// the call gives up.
enum class Hidden { copy, move, gone, case_change };
constexpr int kNameTries = 100;
// `.x11cfg-copy-` and so on: what names of that kind start with.
const char* hidden_prefix(Hidden kind);
// The next name of that kind.
std::string hidden_name(Hidden kind);

// ---- Records of a move by copy ------------------------------------------------

// What a move by copy of a directory (dirs.cpp) writes beside what it
// leaves while it works, so that the recovery of a later run acts only on
// what it can prove is its own: a temporary (the copy under way, its inode)
// or a remnant (the source to remove, its inode, and the copy that stands
// complete under the other name: its inode, its number of entries and bytes
// of regular files, and its name when it is in the record's directory).
// The text is a header line, one line for each of those, and a checksum
// over the rest; each line has its line end. The file is created
// exclusively under a free `.x11cfg-gone-` name, 0600, and on stable
// storage (with its directory) before anything relies on it.
struct MoveRecord {
  bool remnant = false;
  ino_t ino = 0;
  std::string name;
  ino_t copy_ino = 0;
  std::uint64_t copy_entries = 0, copy_bytes = 0;
  std::string copy_name;  // empty: the copy is in another directory
};
std::string move_record_text(const MoveRecord& r);
// True when `text` is a whole record of that form; `out` receives it.
bool parse_move_record(const std::string& text, MoveRecord& out);
// Writes `r` in `dirfd` under a free name, given back in `record`: 0 or the errno.
int write_move_record(int dirfd, const MoveRecord& r, std::string& record);
// The entries below and including `name` of `dirfd` (links not followed)
// and the bytes of the regular files among them: 0 or the errno.
int tree_summary(int dirfd, const std::string& name, std::uint64_t& entries, std::uint64_t& bytes);

// ---- Lock files ---------------------------------------------------------------

// Called by DosClose before it closes `fd`: when `fd` is a lock file's
// (DosOpen), removes the file's name while the lock is still held, when the file
// is this user's and has no other name.
void close_lock(int fd);

// ---- Program start ----------------------------------------------------------

// Splits a command-line argument text into arguments, as the OS/2 C runtime
// makes a program's argv (DosExecPgm's argument text becomes the argv of a
// host child by these rules):
//  1. space and tab outside double quotes end the argument under way; runs of
//     them make no empty arguments;
//  2. a double quote is never copied; it switches quoting and starts an
//     argument where none is under way; `""` alone makes an empty argument;
//     quoting still on at the end of the text ends there;
//  3. n backslashes followed by a double quote give n/2 backslashes; n odd:
//     the quote is then copied and quoting does not change, n even: it
//     switches quoting as in 2; other backslashes are copied unchanged;
//  4. every other byte, 128 to 255 included, is copied; no wildcard expansion.
std::vector<std::string> split_args(std::string_view text);

// ---- Durability and faults inside a service -----------------------------------

// True when the fault seam fails this call of kind `call` (see fault.h): errno
// is then set to the error to report, and the call must not be made.
bool injected(const char* call);

// A handle that backend::open_file opened for reading a regular file, and
// the size that file had then: backend::read answers an end found before
// that size with ERROR_HANDLE_EOF. close_file forgets the handle.
void note_read_handle(int fd, off_t size);

// The same for a read of a file's bytes (kind "read"): true when the seam
// answers instead, with `r` the call's result: 0 (the end, found at once)
// or -1 and errno.
bool injected_read(ssize_t& r);

// The flushes of backend.h ("Flushes") on descriptors: 0 or the errno,
// the fault seam's kinds "fsync" and "syncfs"; flush_data and flush_dir
// retry an EINTR.
int flush_data(int fd);
int flush_dir(int dirfd);
int flush_fs(int fd);

// flush_data (`data_only`) or flush_dir of each descriptor of `fds`, issued
// together from several threads, so that a journalling file system commits
// them in one transaction instead of one each and the waits overlap. The
// fault seam is asked here, in order, before any call is made: its plan is
// this thread's. Fewer descriptors than the pool are flushed on this thread,
// in order: which calls a worker makes depends on scheduling, and a tool
// that stops or fails the program at its n-th flush sees this thread only.
// `errs[i]` receives each result (0 or the errno).
void flush_together(const std::vector<int>& fds, bool data_only, std::vector<int>& errs);

}  // namespace host
