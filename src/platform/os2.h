// The OS/2 Control Program services that x11cfg calls, under their OS/2 names.
//
// This header is the whole of what the program asks of the operating system's
// file and process services. Paths are OS/2 paths («C:\TCPIP\X11», drive
// letter optional, `\` or `/` between components, names compared without
// regard to case). Every service returns an APIRET: 0 on success, otherwise
// one of the OS/2 error numbers below, never a host errno.
//
// The declarations are written from what the program needs; they follow the
// OS/2 calling conventions (out-parameters through pointers, in/out lengths)
// but carry only the fields and constants the program uses.
//
// Each service passes through one dispatch point (see fault.h), so a test can
// make any call fail or end the process there. On Linux the services are
// provided by the host backend in host/, over a directory tree named by the
// environment variable OS2_ROOT.
#pragma once

#include <cstdint>

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using USHORT = std::uint16_t;
using UCHAR = unsigned char;
using APIRET = ULONG;
using HFILE = ULONG;
using HDIR = ULONG;

// Error numbers: the OS/2 values, the only results a service hands back.
enum : APIRET {
  NO_ERROR = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DRIVE = 15,
  ERROR_CURRENT_DIRECTORY = 16,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_NOT_READY = 21,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_HANDLE_EOF = 38,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_CANNOT_MAKE = 82,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INTERRUPT = 95,
  ERROR_DRIVE_LOCKED = 108,
  ERROR_BROKEN_PIPE = 109,
  ERROR_OPEN_FAILED = 110,
  ERROR_BUFFER_OVERFLOW = 111,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_INVALID_LEVEL = 124,
  ERROR_DIRECTORY = 144,
  ERROR_BUSY = 170,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_CIRCULARITY_REQUESTED = 250,
  ERROR_DUPLICATE_NAME = 285,
};

// ERROR_HANDLE_EOF is the answer of every read or copy that finds the end of
// a file before the size the file had when it was opened, or when the copy
// began: the file shrank under the call, or its file system ended a read
// early. What was read is then not the file, and nothing is made of it. A
// file that grew is read to its new end.

// File attribute bits, as in FILEFINDBUF3::attrFile and DosSetFileMode.
enum : ULONG {
  FILE_NORMAL = 0x0000,
  FILE_READONLY = 0x0001,
  FILE_HIDDEN = 0x0002,
  FILE_SYSTEM = 0x0004,
  FILE_DIRECTORY = 0x0010,
  FILE_ARCHIVED = 0x0020,
};

constexpr HDIR HDIR_CREATE = static_cast<HDIR>(-1);  // DosFindFirst: allocate a new handle
constexpr ULONG FIL_STANDARD = 1;                    // DosFindFirst, DosQueryPathInfo: level 1 info
constexpr ULONG FIL_QUERYFULLNAME = 5;               // DosQueryPathInfo: the full name
constexpr ULONG CCHMAXPATH = 260;                    // longest full path, its NUL included
constexpr ULONG DCPY_EXISTING = 1;                   // DosCopy: replace an existing target
constexpr ULONG EXEC_SYNC = 0;                       // DosExecPgm: wait for the child

constexpr HFILE HF_STDOUT = 1;
constexpr HFILE HF_STDERR = 2;

struct RESULTCODES {
  ULONG codeTerminate;  // 0: the child called exit; otherwise how it was ended
  ULONG codeResult;     // exit code, or a non-zero code for an abnormal end
};

struct FDATE { USHORT value; };
struct FTIME { USHORT value; };

// What DosQueryPathInfo tells of a file or directory at level FIL_STANDARD.
struct FILESTATUS3 {
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
};

// One directory entry of a search at level FIL_STANDARD.
struct FILEFINDBUF3 {
  ULONG oNextEntryOffset;
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
  UCHAR cchName;
  char achName[256];  // bare name, NUL-terminated; at most 255 characters
};

// Renames a file or directory within one drive. An existing `newname` (in any
// case spelling, a directory included) is ERROR_ACCESS_DENIED; a change of
// case only is allowed; another drive is ERROR_NOT_SAME_DEVICE.
APIRET DosMove(const char* oldname, const char* newname);

// Moves file `oldname` to `newname` on the same drive, replacing a file of
// that name (found in any case spelling, which it keeps): what DosCopy with
// DCPY_EXISTING and then DosDelete of `oldname` leave, with their refusals,
// and nothing changed then: a source that is no file, or a target that is
// a directory or read-only, is ERROR_ACCESS_DENIED; a source that is
// missing ERROR_FILE_NOT_FOUND; another drive ERROR_NOT_SAME_DEVICE. A
// read-only source is moved, as DosMove moves it. The moved file has
// `oldname` or `newname` at every instant. Not an OS/2 service: on OS/2 it
// is DosDelete of the target, then DosMove. The host renames at once, so
// that `newname` names the old file or the new one at every instant, where
// the rename leaves what the copy would; where it would not (another file
// system under the drive, a source with other names, one whose owner such
// a copy would not keep) it copies, then removes the source.
APIRET DosMoveReplace(const char* oldname, const char* newname);

// Copies a file. With DCPY_EXISTING an existing target file is replaced whole;
// a target that is an existing directory receives the file under its own name.
// A source that ends early (ERROR_HANDLE_EOF) leaves the target as it was.
APIRET DosCopy(const char* source, const char* target, ULONG option);

// Copies the files `names` of directory `srcdir` into directory `target`,
// as DosCopy of each in turn would: `names` holds bare names, each ended by
// a NUL, and one more NUL ends the list. The files go in that order; the
// first that cannot be copied ends the call with its code, and `*pcopied`
// receives the number of files that arrived (those before it). A copy that
// did not arrive leaves its target as it was. On OS/2 this is a loop of
// DosCopy; the host writes the copies as one batch and flushes them once.
APIRET DosCopyFiles(const char* srcdir, const char* names, const char* target, ULONG option,
                    ULONG* pcopied);

// Deletes a file. A read-only file or a directory is ERROR_ACCESS_DENIED.
APIRET DosDelete(const char* path);

// Sets a file's attributes; FILE_NORMAL clears read-only, hidden, system and
// archived. (A 16-bit service on OS/2, hence the USHORT attribute.) A file
// with more than one link is ERROR_ACCESS_DENIED and stays as it is, unless
// nothing would change: its other name may lie outside the drive, and its
// mode and attributes are that file's too.
APIRET DosSetFileMode(const char* path, USHORT attribute, ULONG reserved);

// Directory search over the last component of `spec` (wildcards `*` and `?`).
// With the attribute mask FILE_READONLY|FILE_SYSTEM|FILE_ARCHIVED, plain,
// read-only, system and archived files match; hidden files and directories do
// not. `*phdir` must be HDIR_CREATE on entry; `*pcount` is the number of
// entries wanted (1) and receives the number returned. No match:
// ERROR_NO_MORE_FILES (or 2/3 for a missing directory), and no handle is open.
// An entry whose status or attributes cannot be read ends the search with
// that code: a search never passes over what it could not look at.
APIRET DosFindFirst(const char* spec, HDIR* phdir, ULONG attribute, FILEFINDBUF3* buf,
                    ULONG cb_buf, ULONG* pcount, ULONG level);
APIRET DosFindNext(HDIR hdir, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount);
APIRET DosFindClose(HDIR hdir);

// Sets the current directory of the path's drive (not the current drive).
APIRET DosSetCurrentDir(const char* path);

// The current drive's number (1 = A) and a map with bit n set for each
// drive n + 1 that exists.
APIRET DosQueryCurrentDisk(ULONG* pdisk, ULONG* plogical);

// The current directory of drive `disk` (0 = the current drive), without drive
// letter and leading backslash, NUL-terminated. `*pcb` is the buffer's size on
// entry and the length used (NUL included) on return; a buffer that is too
// small is ERROR_BUFFER_OVERFLOW with the size needed in `*pcb`.
APIRET DosQueryCurrentDir(ULONG disk, char* buf, ULONG* pcb);

// Removes an empty directory. One that holds any entry, hidden ones
// included, is ERROR_ACCESS_DENIED; a current directory of any drive is
// ERROR_CURRENT_DIRECTORY.
APIRET DosDeleteDir(const char* path);

// Finishes in directory `path` what the platform itself left half-done when
// a process of this program was cut off (a crash, a kill, a power cut): a
// directory move that the platform had to make by copying, and the hidden
// temporary files of copies. Not an OS/2 service: a real OS/2 file system
// renames within a drive at once and copies in place, and there this
// returns 0 at once. The caller holds the run lock, so that no process of
// ours is still under way there. A directory that is not there has nothing
// to finish (0); one that cannot be looked at gives that code. Only what the
// platform can prove it wrote is acted on, and only where that loses
// nothing; anything else under its hidden names stays and does not count. A
// leftover of its own that it cannot finish safely (a source whose copy is
// no longer whole) stays too and gives ERROR_ACCESS_DENIED.
APIRET DosRecoverDir(const char* path);

// What tells one file from every other, and one state of it from the next,
// more finely than FILESTATUS3's two-second times. Not an OS/2 service: OS/2
// has no file identity to hand out, and an OS/2 backend fills abStamp from
// what its file system keeps (the times, the size) and fOwnOnly with 1. Two
// stamps of a path are equal only when it names the same file in the same
// state: a write that keeps the size, a change of attributes, or another
// file renamed into its place each change the stamp, also within one second.
// On the host abStamp holds device, inode, size and change time to the
// nanosecond; fOwnOnly is 1 when no one but this process's user can have
// made or changed the file: that user owns it, no one else may write it,
// and it has no other name (one link). A missing file is
// ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a missing directory);
// anything but a file (a directory, a link, a device) ERROR_ACCESS_DENIED.
struct FILESTAMP {
  UCHAR abStamp[40];  // compared whole; bytes the backend does not use are 0
  ULONG fOwnOnly;
};
APIRET DosQueryFileStamp(const char* path, FILESTAMP* stamp);

// `*pnew` == (HFILE)-1: a fresh duplicate of `old`, not inherited by child
// programs, is returned in `*pnew`. `*pnew` == 1 or 2: that standard handle
// refers to old's file from then on.
APIRET DosDupHandle(HFILE old, HFILE* pnew);

// Starts `name` and, with EXEC_SYNC, waits for it to end. `args` is the
// argument block: the program text, a NUL, the argument text, a NUL and a
// final NUL. `env` null: the child inherits the environment. On a start
// failure `objname` (of `cb_objname` bytes) receives the name of what could
// not be loaded.
APIRET DosExecPgm(char* objname, LONG cb_objname, ULONG flags, const char* args,
                  const char* env, RESULTCODES* result, const char* name);

// The kind of executable file `name` is, in `*pflags` (FAPPTYP_* bits, of
// which the program reads none): 0 only for a file that DosExecPgm could
// start. A missing file is ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a
// missing directory), one that is no program ERROR_BAD_EXE_FORMAT. Nothing
// is started. On the host the checks are those of DosExecPgm: a regular
// file with an execute bit, an ELF image or a "#!" script.
APIRET DosQueryAppType(const char* name, ULONG* pflags);

APIRET DosClose(HFILE h);

// Writes the buffers of file `h` to the disk; with HFILE_ALL, those of every
// file the process changed. On the host HFILE_ALL puts on stable storage
// what the process changed on its drives (directory entries, files written
// or given other attributes; copies are there already), and of what the
// programs it started changed, which the host cannot see, the files of
// each one's working directory and of the directories its arguments name
// (not below them) that changed after its start.
constexpr HFILE HFILE_ALL = static_cast<HFILE>(-1);
APIRET DosResetBuffer(HFILE h);

// Information about a path, at one of two levels.
// FIL_STANDARD: `buf` (at least sizeof(FILESTATUS3) bytes) receives the
// entry's dates, size and attributes (FILE_DIRECTORY for a directory, hidden
// ones included). A missing entry is ERROR_FILE_NOT_FOUND, or
// ERROR_PATH_NOT_FOUND when a directory on the way is missing; an entry that
// exists but cannot be looked at is ERROR_ACCESS_DENIED, and one whose
// attributes cannot be read gives the code of that read.
// FIL_QUERYFULLNAME: `buf` receives the full name, NUL-terminated: the drive
// letter in upper case, a colon, and every component from the root joined
// by `\`, a relative path taken from its drive's current directory, `.` and
// `..` applied, trailing blanks and dots dropped. The entry need not exist;
// nothing is read from the disk but the drive map. The null device (NUL in
// any directory) is "\DEV\NUL", the console "\DEV\CON"; the other device
// names are ERROR_ACCESS_DENIED. A buffer too small for the name is ERROR_BUFFER_OVERFLOW.
// Another level is ERROR_INVALID_LEVEL.
APIRET DosQueryPathInfo(const char* path, ULONG level, void* buf, ULONG cb_buf);

// Opens the file `name` with the access and sharing modes of `fsOpenMode`,
// returning its handle in `*phf` and in `*pulAction` whether it existed
// (FILE_EXISTED) or was made (FILE_CREATED). `fsOpenFlags`: what to do when
// it exists (OPEN_ACTION_OPEN_IF_EXISTS) and when it does not
// (OPEN_ACTION_FAIL_IF_NEW: ERROR_OPEN_FAILED; OPEN_ACTION_CREATE_IF_NEW: an
// empty file with the attributes `ulAttribute`). With
// OPEN_SHARE_DENYREADWRITE no other open of the file succeeds, in this
// process or any other, until the handle is closed or its process ends,
// however it ends: it is ERROR_SHARING_VIOLATION. OPEN_FLAGS_NOINHERIT: a
// child program does not get the handle. A directory, or a read-only file
// opened for writing, is ERROR_ACCESS_DENIED. `cbFile` is the size of a new
// file (0 here) and `peaop2` its extended attributes (none: null).
//
// The program uses it for its run lock only; the host backend offers that
// form alone (read-write, deny-read-write), and the contract of the host
// backend says how it keeps the promise.
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x0080;
constexpr ULONG FILE_EXISTED = 1;  // *pulAction
constexpr ULONG FILE_CREATED = 2;
APIRET DosOpen(const char* name, HFILE* phf, ULONG* pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, void* peaop2);
