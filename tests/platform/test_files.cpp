// Opening, deleting, copying files and their attributes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/mounts.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using backend::Open;

// Opens `path`, writes `bytes`, closes. Returns the open's code.
APIRET put(const char* path, Open how, const std::string& bytes) {
  int h = -1;
  APIRET rc = backend::open_file(path, how, &h);
  if (rc != NO_ERROR) {
    EXPECT_EQ(h, -1);
    return rc;
  }
  if (how != Open::read) {
    EXPECT_EQ(::write(h, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ::close(h);
  return NO_ERROR;
}

std::string xattr(const DriveTree& t, const std::string& rel) {
  char v[64];
  ssize_t n = ::lgetxattr(t.host(rel).c_str(), "user.DOSATTRIB", v, sizeof v);
  return n < 0 ? "-" : std::string(v, static_cast<size_t>(n));
}

mode_t mode_of(const DriveTree& t, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::lstat(t.host(rel).c_str(), &st), 0) << rel;
  return st.st_mode & 07777;
}

TEST(OpenFile, ModesOnNewAndExistingFiles) {
  DriveTree t("c");
  t.write("c/DATA.TXT", "old contents");
  EXPECT_EQ(put("C:\\data.txt", Open::write_truncate, "new"), NO_ERROR);
  EXPECT_EQ(t.read("c/DATA.TXT"), "new");
  EXPECT_EQ(put("C:\\Data.Txt", Open::append_create, "+more"), NO_ERROR);
  EXPECT_EQ(t.read("c/DATA.TXT"), "new+more");
  EXPECT_EQ(put("C:\\data.TXT", Open::write_new, "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.read("c/DATA.TXT"), "new+more");
  // New names take the spelling they were created with.
  EXPECT_EQ(put("C:\\Created.One", Open::write_truncate, "1"), NO_ERROR);
  EXPECT_EQ(put("C:\\Created.Two", Open::append_create, "2"), NO_ERROR);
  EXPECT_EQ(put("C:\\Created.Three", Open::write_new, "3"), NO_ERROR);
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"Created.One", "Created.Three", "Created.Two", "DATA.TXT"}));
  EXPECT_EQ(t.read("c/Created.Three"), "3");

  int h = -1;
  ASSERT_EQ(backend::open_file("C:\\DATA.txt", Open::read, &h), NO_ERROR);
  char buf[32];
  EXPECT_EQ(::read(h, buf, sizeof buf), 8);
  EXPECT_EQ(fcntl(h, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
  ::close(h);
  for (Open how : {Open::write_truncate, Open::write_new, Open::append_create}) {
    ::unlink(t.host("c/w").c_str());
    ASSERT_EQ(backend::open_file("C:\\w", how, &h), NO_ERROR);
    EXPECT_EQ(fcntl(h, F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    ::close(h);
  }
}

TEST(OpenFile, CreatingANameThatExistsInAnotherCaseUsesTheExistingEntry) {
  DriveTree t("c");
  t.write("c/X11/misc", "m");
  EXPECT_EQ(put("C:\\X11\\Misc", Open::write_truncate, "T"), NO_ERROR);
  EXPECT_EQ(put("C:\\x11\\MISC", Open::append_create, "A"), NO_ERROR);
  EXPECT_EQ(put("C:\\X11\\MiSc", Open::write_new, "N"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.list("c/X11"), std::vector<std::string>{"misc"});
  EXPECT_EQ(t.read("c/X11/misc"), "TA");
}

TEST(OpenFile, RefusalsAndMissingPaths) {
  DriveTree t("c");
  t.write("c/ro", "keep");
  t.set_readonly("c/ro", true);
  t.write("c/.hidden", "h");
  t.write("c/hid", "h");
  t.set_dosattrib("c/hid", FILE_HIDDEN);
  t.mkdir("c/Dir");
  struct Case {
    const char* path;
    Open how;
    APIRET rc;
  } cases[] = {
      {"C:\\RO", Open::write_truncate, ERROR_ACCESS_DENIED},
      {"C:\\ro", Open::append_create, ERROR_ACCESS_DENIED},
      {"C:\\ro", Open::write_new, ERROR_ACCESS_DENIED},
      {"C:\\ro", Open::read, NO_ERROR},
      {"C:\\.HIDDEN", Open::write_new, ERROR_ACCESS_DENIED},
      {"C:\\HID", Open::write_new, ERROR_ACCESS_DENIED},
      {"C:\\dir", Open::write_new, ERROR_ACCESS_DENIED},
      {"C:\\dir", Open::write_truncate, ERROR_ACCESS_DENIED},
      {"C:\\dir", Open::read, ERROR_ACCESS_DENIED},
      {"C:\\", Open::write_truncate, ERROR_ACCESS_DENIED},
      {"C:\\missing", Open::read, ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\x", Open::read, ERROR_PATH_NOT_FOUND},
      {"C:\\missing\\x", Open::write_truncate, ERROR_PATH_NOT_FOUND},
      {"C:\\missing\\x", Open::write_new, ERROR_PATH_NOT_FOUND},
      {"C:\\ro\\x", Open::append_create, ERROR_PATH_NOT_FOUND},
      {"C:\\a?b", Open::write_new, ERROR_INVALID_NAME},
      {"D:\\x", Open::write_new, ERROR_INVALID_DRIVE},
  };
  for (const Case& c : cases) {
    int h = -1;
    EXPECT_EQ(backend::open_file(c.path, c.how, &h), c.rc) << c.path << " mode " << static_cast<int>(c.how);
    if (h >= 0) ::close(h);
  }
  EXPECT_EQ(t.read("c/ro"), "keep");
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{".hidden", "Dir", "hid", "ro"}));
}

TEST(OpenFile, AppendRemovesOnlyAFinalCtrlZ) {
  DriveTree t("c");
  struct Case {
    std::string before, after;
  } cases[] = {
      {"line\r\n\x1a", "line\r\n+"},
      {"a\x1a" "b", "a\x1a" "b+"},
      {"\x1a\x1a", "\x1a+"},
      {"\x1a", "+"},
      {"", "+"},
  };
  for (const Case& c : cases) {
    t.write("c/log", c.before);
    EXPECT_EQ(put("C:\\LOG", Open::append_create, "+"), NO_ERROR);
    EXPECT_EQ(t.read("c/log"), c.after);
  }
  // An append that writes nothing still drops the Ctrl-Z; truncate leaves
  // nothing to drop.
  t.write("c/log", "z\x1a");
  EXPECT_EQ(put("C:\\log", Open::append_create, ""), NO_ERROR);
  EXPECT_EQ(t.read("c/log"), "z");
}

TEST(OpenFile, NullDeviceInEveryForm) {
  DriveTree t("c");
  for (const char* p : {"NUL", "nul", "Nul", "\\DEV\\NUL", "/dev/nul", "c:\\dev\\Nul", "C:NUL", "q:nul", "C:\\TCPIP\\nul.txt", "nul."}) {
    for (Open how : {Open::read, Open::write_truncate, Open::write_new, Open::append_create}) {
      EXPECT_EQ(put(p, how, how == Open::read ? "" : "swallowed"), NO_ERROR) << p;
    }
  }
  EXPECT_TRUE(t.list("c").empty());
}

// The OS/2 device names are devices in every directory, in any case, with
// or without an extension: no service ever makes or touches a file of such
// a name, even where the host holds one. CON opens the console; the others
// are refused with 5.
TEST(OpenFile, DeviceNamesAreNeverFiles) {
  DriveTree t("c");
  t.mkdir("c/TCPIP");
  t.write("c/TCPIP/prn", "a host file that OS/2 could never have made");
  const char* const devices[] = {
      "PRN",           "prn.txt",         "C:\\TCPIP\\PRN",   "aux",      "C:\\x\\y\\Aux.log", "LPT1",
      "lpt2.",         "LPT3 ",           "com1",            "COM2.dat", "Com3",              "COM4",
      "KBD$",          "screen$",         "Clock$.x",        "\\DEV\\LPT1", "C:\\TCPIP\\con.out", "CON",
  };
  for (const char* name : devices) {
    SCOPED_TRACE(name);
    const bool console = std::string(name).find("on") != std::string::npos ||
                         std::string(name).find("ON") != std::string::npos;
    for (Open how : {Open::write_truncate, Open::append_create}) {
      int h = -1;
      APIRET rc = backend::open_file(name, how, &h);
      EXPECT_EQ(rc, console ? NO_ERROR : ERROR_ACCESS_DENIED);
      if (rc == NO_ERROR) ::close(h);
    }
    int h = -1;
    EXPECT_EQ(backend::open_file(name, Open::write_new, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete(name), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosCopy("C:\\TCPIP\\prn", name, DCPY_EXISTING), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosMove(name, "C:\\moved"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosSetFileMode(name, FILE_NORMAL, 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosSetCurrentDir(name), ERROR_ACCESS_DENIED);
  }
  // Names that only look like one.
  for (const char* name : {"LPT4", "COM5", "CONX", "xcon", "CON1.txt", "KBD", "C:\\CON\\..\\cons"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(put(name, Open::write_new, "file"), NO_ERROR);
  }
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"COM5", "CON1.txt", "CONX", "KBD", "LPT4", "TCPIP", "cons", "xcon"}));
  EXPECT_EQ(t.list("c/TCPIP"), std::vector<std::string>{"prn"});
  EXPECT_EQ(t.read("c/TCPIP/prn"), "a host file that OS/2 could never have made");
}

// CON is the controlling terminal, and for a process without one its own
// standard error. Each case runs in a child in a session of its own.
TEST(OpenFile, ConsoleIsTheTerminalElseStandardError) {
  DriveTree t("c");
  const std::string err_file = t.host("stderr");
  for (bool with_terminal : {false, true}) {
    SCOPED_TRACE(with_terminal ? "terminal" : "no terminal");
    const ChildEnd end = in_child([&] {
      ::setsid();  // no controlling terminal now
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, STDERR_FILENO);
      int master = -1;
      if (with_terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 10;
        int slave = ::open(::ptsname(master), O_RDWR);  // becomes the controlling terminal
        if (slave < 0) return 11;
      }
      int h = -1;
      if (backend::open_file("c:\\TCPIP\\Con.log", Open::append_create, &h) != NO_ERROR) return 12;
      if (::write(h, "to the console", 14) != 14) return 13;
      ::close(h);
      if (with_terminal) {
        char buf[64] = {};
        ssize_t n = ::read(master, buf, sizeof buf - 1);
        return n == 14 && std::string(buf) == "to the console" ? 0 : 14;
      }
      return 0;
    });
    ASSERT_EQ(end.signal, 0) << describe(end);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(t.read("stderr"), with_terminal ? "" : "to the console");
  }
  EXPECT_TRUE(t.list("c").empty());
}

TEST(Delete, CodesAndTheReadOnlyRetry) {
  DriveTree t("c");
  t.write("c/Plain.TXT", "");
  t.write("c/ro", "");
  t.set_readonly("c/ro", true);
  t.mkdir("c/Dir");
  struct Case {
    const char* path;
    APIRET rc;
  } cases[] = {
      {"C:\\plain.txt", NO_ERROR},
      {"C:\\plain.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\RO", ERROR_ACCESS_DENIED},
      {"C:\\dir", ERROR_ACCESS_DENIED},
      {"C:\\", ERROR_ACCESS_DENIED},
      {"C:\\missing\\x", ERROR_PATH_NOT_FOUND},
      {"C:\\*.txt", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) EXPECT_EQ(DosDelete(c.path), c.rc) << c.path;
  EXPECT_TRUE(t.exists("c/ro"));
  EXPECT_EQ(DosSetFileMode("C:\\ro", FILE_NORMAL, 0), NO_ERROR);
  EXPECT_EQ(DosDelete("C:\\ro"), NO_ERROR);
  EXPECT_EQ(t.list("c"), std::vector<std::string>{"Dir"});
}

TEST(SetFileMode, NormalClearsEveryAttribute) {
  DriveTree t("c");
  t.write("c/f", "");
  t.set_readonly("c/f", true);
  t.set_dosattrib("c/f", FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED);
  ASSERT_EQ(DosSetFileMode("C:\\F", FILE_NORMAL, 0), NO_ERROR);
  EXPECT_NE(mode_of(t, "c/f") & S_IWUSR, 0u);
  EXPECT_EQ(xattr(t, "c/f"), "-");  // removed, not left as "0x0"

  // Bits that are not attributes of ours are kept.
  t.set_dosattrib("c/f", 0x10 | FILE_ARCHIVED);
  ASSERT_EQ(DosSetFileMode("C:\\f", FILE_NORMAL, 0), NO_ERROR);
  EXPECT_EQ(xattr(t, "c/f"), "0x10");

  ASSERT_EQ(DosSetFileMode("C:\\f", FILE_READONLY | FILE_HIDDEN | FILE_ARCHIVED, 0), NO_ERROR);
  EXPECT_EQ(xattr(t, "c/f"), "0x32");
  EXPECT_EQ(mode_of(t, "c/f") & 0222, 0u);

  EXPECT_EQ(DosSetFileMode("C:\\f", FILE_DIRECTORY, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSetFileMode("C:\\none", FILE_NORMAL, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosSetFileMode("C:\\none\\f", FILE_NORMAL, 0), ERROR_PATH_NOT_FOUND);
}

// Makes the calling process's system calls `calls` answer ENOSYS, as a FUSE
// file system answers a call it does not implement. For a forked child only:
// it cannot be undone.
bool answer_enosys(const std::vector<long>& calls) {
  std::vector<sock_filter> f{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
  for (long nr : calls) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where a file system lacks a call, each service falls back alike: a
// rename that must not replace becomes a plain one (the name was checked
// free; the C library answers EINVAL for the kernel's ENOSYS there), and an
// attribute that cannot be removed counts as none, ENOSYS as ENOTSUP does
// (the removal once failed DosSetFileMode with 50 on ENOSYS).
TEST(Services, CallsAFileSystemLacksFallBackAlike) {
  struct Case {
    const char* what;
    std::vector<long> calls;
    std::function<APIRET()> act;
    const char* made;  // the file that then holds the bytes
  } cases[] = {
      {"DosCopy to a new name", {SYS_renameat2}, [] { return DosCopy("C:\\a", "C:\\b", 0); }, "c/b"},
      {"DosCopyFiles", {SYS_renameat2},
       [] {
         ULONG copied = 0;
         return DosCopyFiles("C:\\", "a\0", "C:\\d", 0, &copied);
       },
       "c/d/a"},
      {"DosMove", {SYS_renameat2}, [] { return DosMove("C:\\a", "C:\\d\\m"); }, "c/d/m"},
      {"DosSetFileMode", {SYS_lremovexattr, SYS_removexattr, SYS_fremovexattr},
       [] { return DosSetFileMode("C:\\a", FILE_NORMAL, 0); }, "c/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("c");
    t.write("c/a", "bytes");
    t.mkdir("c/d");
    t.set_readonly("c/a", true);
    t.set_dosattrib("c/a", FILE_HIDDEN);
    const ChildEnd end = in_child([&] {
      if (!answer_enosys(c.calls)) return 99;
      return static_cast<int>(c.act());
    });
    EXPECT_EQ(end.status(), 0) << describe(end);
    EXPECT_TRUE(t.exists(c.made) && t.read(c.made) == "bytes");
  }
}

TEST(Copy, IntoADirectoryUnderItsOwnName) {
  DriveTree t("cd");
  t.write("c/src/Font.PCF", "glyphs");
  t.mkdir("d/Dest");
  EXPECT_EQ(DosCopy("C:\\SRC\\font.pcf", "D:\\dest", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(t.read("d/Dest/Font.PCF"), "glyphs");
  EXPECT_EQ(DosCopy("C:\\SRC\\font.pcf", "D:\\", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(t.read("d/Font.PCF"), "glyphs");
  // Again, onto the copy already there in another case: replaced, not doubled.
  t.write("c/src/Font.PCF", "new glyphs");
  ::rename(t.host("d/Dest/Font.PCF").c_str(), t.host("d/Dest/FONT.pcf").c_str());
  EXPECT_EQ(DosCopy("C:\\SRC\\font.pcf", "D:\\dest\\", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(t.list("d/Dest"), std::vector<std::string>{"FONT.pcf"});
  EXPECT_EQ(t.read("d/Dest/FONT.pcf"), "new glyphs");
}

TEST(Copy, ReplacesTheTargetWholeAndKeepsModeTimeAndAttributes) {
  DriveTree t("c");
  t.write("c/a", "short");
  t.write("c/b", "a much longer old target");
  ::chmod(t.host("c/a").c_str(), 0640);
  t.set_dosattrib("c/a", FILE_SYSTEM | FILE_ARCHIVED);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.host("c/a").c_str(), times, 0), 0);
  EXPECT_EQ(DosCopy("C:\\a", "C:\\B", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(t.read("c/b"), "short");
  EXPECT_EQ(mode_of(t, "c/b"), 0640u);
  EXPECT_EQ(xattr(t, "c/b"), "0x24");
  struct stat st {};
  ASSERT_EQ(::stat(t.host("c/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"a", "b"}));  // no temporary left
  EXPECT_EQ(DosCopy("C:\\a", "C:\\new", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(t.read("c/new"), "short");
  EXPECT_EQ(DosCopy("C:\\a", "C:\\a", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(t.read("c/a"), "short");
}

TEST(Copy, Refusals) {
  DriveTree t("c");
  t.write("c/src", "new");
  t.write("c/ro", "old");
  t.set_readonly("c/ro", true);
  t.mkdir("c/Dir");
  t.mkdir("c/Target/src");  // a directory where the file would go
  struct Case {
    const char* from;
    const char* to;
    ULONG option;
    APIRET rc;
  } cases[] = {
      {"C:\\src", "C:\\RO", DCPY_EXISTING, ERROR_ACCESS_DENIED},
      {"C:\\src", "C:\\ro", 0, ERROR_ACCESS_DENIED},
      {"C:\\dir", "C:\\copy", DCPY_EXISTING, ERROR_ACCESS_DENIED},
      {"C:\\src", "C:\\target", DCPY_EXISTING, ERROR_ACCESS_DENIED},
      {"C:\\missing", "C:\\copy", DCPY_EXISTING, ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\x", "C:\\copy", DCPY_EXISTING, ERROR_PATH_NOT_FOUND},
      {"C:\\src", "C:\\missing\\x", DCPY_EXISTING, ERROR_PATH_NOT_FOUND},
      {"C:\\src", "E:\\x", DCPY_EXISTING, ERROR_INVALID_DRIVE},
  };
  for (const Case& c : cases) EXPECT_EQ(DosCopy(c.from, c.to, c.option), c.rc) << c.from << " -> " << c.to;
  EXPECT_EQ(t.read("c/ro"), "old");
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"Dir", "Target", "ro", "src"}));
  EXPECT_EQ(t.list("c/Target"), std::vector<std::string>{"src"});
}

// A drive on a file system that refuses chmod and keeps no extended
// attributes (bindfs here, as many FUSE and network file systems do): a copy
// whose mode it cannot set still stands where the mode it has means the
// same (writable, executable or not); a read-only file cannot be copied
// there as read-only, and no temporary file stays behind.
TEST(Copy, TargetThatRefusesChmodAndAttributes) {
  if (std::string why = mount_unavailable("bindfs-nochmod"); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("cd");
  t.write("c/font.pcf", "glyphs");
  ::chmod(t.host("c/font.pcf").c_str(), 0644);
  t.set_dosattrib("c/font.pcf", FILE_ARCHIVED);
  t.write("c/tool", "#!/bin/sh\n");
  ::chmod(t.host("c/tool").c_str(), 0755);
  t.write("c/ro", "locked");
  ::chmod(t.host("c/ro").c_str(), 0444);
  t.mkdir("scratch");
  Mounted m;
  ASSERT_EQ(m.mount("bindfs-nochmod", t.host("d"), t.host("scratch")), "");
  ASSERT_NE(::chmod(t.host("d").c_str(), 0700), 0) << "bindfs let chmod through";

  EXPECT_EQ(DosCopy("C:\\font.pcf", "D:\\font.pcf", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(DosCopy("C:\\font.pcf", "D:\\font.pcf", DCPY_EXISTING), NO_ERROR);  // replacing it
  EXPECT_EQ(DosCopy("C:\\tool", "D:\\", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(DosCopy("C:\\ro", "D:\\ro", DCPY_EXISTING), ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.read("d/font.pcf"), "glyphs");
  EXPECT_EQ(xattr(t, "d/font.pcf"), "-");
  EXPECT_EQ(mode_of(t, "d/tool") & (S_IWUSR | S_IXUSR), static_cast<mode_t>(S_IWUSR | S_IXUSR));
  EXPECT_EQ(t.list("d"), (std::vector<std::string>{"font.pcf", "tool"}));
  EXPECT_TRUE(m.unmount());
}

// A file system that does not implement chmod at all answers ENOSYS: a copy
// whose mode means the same still stands, and what needs the call is 50
// (ERROR_NOT_SUPPORTED), not a general failure.
TEST(Copy, TargetWithoutChmodAnswers50WhereTheModeMatters) {
  if (std::string why = mount_unavailable("nocase-nochmod"); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("cd");
  t.write("c/font.pcf", "glyphs");
  ::chmod(t.host("c/font.pcf").c_str(), 0644);
  t.write("c/ro", "locked");
  ::chmod(t.host("c/ro").c_str(), 0444);
  t.mkdir("scratch");
  Mounted m;
  ASSERT_EQ(m.mount("nocase-nochmod", t.host("d"), t.host("scratch")), "");
  backend::reinit();
  EXPECT_EQ(DosCopy("C:\\font.pcf", "D:\\font.pcf", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(DosCopy("C:\\ro", "D:\\ro", DCPY_EXISTING), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(DosSetFileMode("D:\\font.pcf", FILE_READONLY, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(t.read("d/font.pcf"), "glyphs");
  EXPECT_EQ(t.list("d"), std::vector<std::string>{"font.pcf"});
  EXPECT_TRUE(m.unmount());
}

}  // namespace
