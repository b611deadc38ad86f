// A tiny OS/2 drive tree on a real file system, made fresh for each test.
//
// The constructor makes a temporary OS2_ROOT with one host directory per
// drive letter given (lower case: "c" for C:), points the environment at it
// and makes the platform forget any earlier tree. The destructor removes it.
// Paths given to the helpers are host paths relative to OS2_ROOT, with '/'
// ("c/TCPIP/X11/misc").
//
// The tree is made in scratch_dir(), a tmpfs wherever one can be had: the
// runs' flushes there cost nothing and never wait for other programs' data
// on the disk, so no test's time depends on what else the machine writes.
// A test that needs a tree on another file system (a mount of its own)
// names the directory to make it in.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/os2.h"

// The directory for the tests' temporary trees and files: /dev/shm when it
// is a tmpfs this process may write to that keeps user extended attributes
// (tmpfs has them since Linux 6.6), else the temporary directory (TMPDIR,
// /tmp), which is then named once on standard error.
const std::string& scratch_dir();

class DriveTree {
 public:
  // In `parent`, a host directory; "" for scratch_dir().
  explicit DriveTree(const std::string& drives = "c", const std::string& parent = "");
  ~DriveTree();
  DriveTree(const DriveTree&) = delete;
  DriveTree& operator=(const DriveTree&) = delete;

  const std::string& root() const { return root_; }
  std::string host(const std::string& rel) const;  // root() + "/" + rel

  void mkdir(const std::string& rel) const;  // with parents
  void write(const std::string& rel, const std::string& bytes) const;  // parents made
  std::string read(const std::string& rel) const;  // whole file; throws when missing
  bool exists(const std::string& rel) const;       // lstat succeeds
  bool is_dir(const std::string& rel) const;
  void set_readonly(const std::string& rel, bool on) const;
  void set_dosattrib(const std::string& rel, unsigned bits) const;  // "0x%x" in user.DOSATTRIB
  std::vector<std::string> list(const std::string& rel) const;     // sorted entry names

 private:
  std::string root_;
  std::string saved_cwd_;
};

// True when directory `rel` of `t` holds an entry whose name starts with
// `prefix` (".x11cfg-": a temporary file or record of the program's).
bool holds_prefixed(const DriveTree& t, const std::string& rel, const std::string& prefix);

// True when the file system of `t` keeps user extended attributes (a probe
// file on drive C: takes one).
bool have_user_xattrs(const DriveTree& t);

// The name list DosCopyFiles takes: each name ended by a NUL, and one more
// NUL after the last.
std::string name_list(const std::vector<std::string>& names);

// The bytes of the host file `path` (absolute); "" when it cannot be read.
std::string read_host_file(const std::string& path);

// The files and directories below `rel` of `t` by their paths relative to
// OS2_ROOT ("c/TCPIP/X11/misc/a.xfn" -> its bytes; a directory's path ends
// in '/', with no bytes): what a whole run left, to compare with the tree
// expected.
std::map<std::string, std::string> tree_files(const DriveTree& t, const std::string& rel);

// Every entry below the host directory `dir`, by its path from there ("" for
// `dir` itself): kind and permissions, size and modification time, a file's
// bytes, a link's target. Two states are equal only when nothing below
// `dir` was made, removed, renamed, written or touched in between.
std::map<std::string, std::string> host_state(const std::string& dir);

// DosQueryCurrentDir of drive `disk` (0: the current drive) as a string,
// or "#" and the error number when it fails. Checks the length it reports.
std::string current_dir(ULONG disk = 0);

// DosSetCurrentDir of each of `os2_dirs` in turn ("C:\\Work", "D:\\Here":
// a current directory on each drive); fails, naming it, at the first that
// is refused.
testing::AssertionResult enter_dirs(std::initializer_list<const char*> os2_dirs);

// Makes `host_dir` the host working directory and has the platform take it
// up as the current drive and directory, as at the start of a run.
testing::AssertionResult enter_host_dir(const std::string& host_dir);

// Runs a shell command line; returns its wait status decoded as an exit code
// (128 + signal when killed).
int run_shell(const std::string& command);

// Path of a built program (x11cfg, os2path) in the build directory.
std::string built_program(const std::string& name);
