// Reads that do not say what they seem to: a read or copy that finds the end
// before the size the file had (a file shortened under the run, a file
// system that ends a read early), an attribute read that fails, and a change
// of mode that would reach a file's other name. None may pass for the end,
// for "no attributes" or for a file of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/host/host.h"
#include "platform/os2.h"
#include "support/drive_tree.h"
#include "platform/mounts.h"

namespace {

using Names = std::vector<std::string>;

const std::string kBig(200000, 'x');  // more than one read of a stream with a small buffer

bool has_temporary(const DriveTree& t, const std::string& rel) { return holds_prefixed(t, rel, ".x11cfg-"); }

// The whole of a text stream's bytes, and the code it ended with.
APIRET read_stream(crt::TextFile* f, std::string& text) {
  std::string_view b;
  while (crt::text_read_block(f, b)) text.append(b);
  return crt::text_error(f);
}

// C:\CONFIG.TCP read whole through a text stream, in blocks of `read_size`
// bytes (0: the stream's own size): the stream's result.
APIRET read_config_tcp(std::size_t read_size) {
  if (read_size != 0) crt::text_set_read_size(read_size);
  APIRET rc = 0;
  crt::TextFile* f = crt::text_open_read("C:\\CONFIG.TCP", &rc);
  if (read_size != 0) crt::text_set_read_size(0);
  if (f == nullptr) return rc;
  std::string text;
  rc = read_stream(f, text);
  crt::text_close(f);
  return rc;
}

// Each read or copy whose source ends before its size, at its first read
// (the seam makes that read find the end, as a file system that ends reads
// early does) or later: ERROR_HANDLE_EOF, and the target as it was.
TEST(EarlyEnd, AReadOrCopyThatEndsBeforeTheSizeFails) {
  struct Case {
    const char* what;
    unsigned long nth;  // the read of the file's bytes that finds the end
    std::function<APIRET(const DriveTree&)> act;
    std::function<void(const DriveTree&)> check;  // what must be as it was
  } cases[] = {
      {"text stream, first read", 1, [](const DriveTree&) { return read_config_tcp(0); }, nullptr},
      {"text stream, a later read", 3, [](const DriveTree&) { return read_config_tcp(4096); }, nullptr},
      {"DosCopy over an existing target", 1,
       [](const DriveTree&) { return DosCopy("C:\\PM\\a.xfn", "C:\\misc\\a.xfn", DCPY_EXISTING); },
       [](const DriveTree& t) {
         EXPECT_EQ(t.read("c/misc/a.xfn"), "old a.xfn");
         EXPECT_FALSE(has_temporary(t, "c/misc"));
       }},
      // Each copy reads twice: its bytes, and the end.
      {"DosCopyFiles, its second file", 3,
       [](const DriveTree&) {
         ULONG copied = 99;
         APIRET rc = DosCopyFiles("C:\\PM", name_list({"a.xfn", "b.xfn"}).c_str(), "C:\\misc", DCPY_EXISTING, &copied);
         EXPECT_EQ(copied, 1u);
         return rc;
       },
       [](const DriveTree& t) {
         EXPECT_EQ(t.read("c/misc/a.xfn"), kBig);
         EXPECT_FALSE(t.exists("c/misc/b.xfn"));
         EXPECT_FALSE(has_temporary(t, "c/misc"));
       }},
      {"the Ctrl-Z check of an append", 1,
       [](const DriveTree&) {
         int h = -1;
         APIRET rc = backend::open_file("C:\\CONFIG.TCP", backend::Open::append_create, &h);
         if (h >= 0) backend::close_file(h);
         return rc;
       },
       nullptr},
      {"the check of a program's first bytes", 1,
       [](const DriveTree&) {
         ULONG type = 0;
         return DosQueryAppType("C:\\bin\\tool", &type);
       },
       nullptr},
      // A record of a copy under way, which it names by inode: cut short,
      // it says nothing, and neither it nor the copy may go.
      {"a move record of the recovery", 1,
       [](const DriveTree& t) {
         struct stat st {};
         if (::lstat(t.host("c/misc").c_str(), &st) != 0) return APIRET{ERROR_PATH_NOT_FOUND};
         host::MoveRecord r;
         r.ino = st.st_ino;
         r.name = "misc";
         t.write("c/.x11cfg-gone-1-1", host::move_record_text(r));
         ::chmod(t.host("c/.x11cfg-gone-1-1").c_str(), 0600);
         return DosRecoverDir("C:\\");
       },
       [](const DriveTree& t) {
         EXPECT_TRUE(t.exists("c/.x11cfg-gone-1-1"));
         EXPECT_EQ(t.read("c/misc/a.xfn"), "old a.xfn");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("c");
    t.write("c/CONFIG.TCP", kBig + "SET DISPLAY=old:0\r\n");
    t.write("c/PM/a.xfn", kBig);
    t.write("c/PM/b.xfn", kBig);
    t.write("c/misc/a.xfn", "old a.xfn");
    t.write("c/bin/tool", "#!/bin/sh\n");
    ::chmod(t.host("c/bin/tool").c_str(), 0755);
    fault::reset_host();
    fault::arm_host_fail(c.nth, fault::kEnd, "read");
    const APIRET rc = c.act(t);
    const bool fired = fault::host_fired();
    fault::reset_host();
    EXPECT_TRUE(fired);
    EXPECT_EQ(rc, ERROR_HANDLE_EOF);
    if (c.check) c.check(t);
  }
}

// The move by copy that a rename across a mount point within the drive
// becomes: a source that ends early leaves it whole, and nothing of the
// copy under the new name.
TEST(EarlyEnd, AMoveByCopyOfAFileThatEndsEarlyLeavesTheSource) {
  if (std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  t.write("c/PM/a.xfn", kBig);
  t.write("c/PM/b.xfn", kBig);
  t.mkdir("c/mnt");
  Mounted m;
  ASSERT_EQ(m.mount("tmpfs", t.host("c/mnt"), ""), "");
  fault::reset_host();
  fault::arm_host_fail(2, fault::kEnd, "read");  // the second file
  EXPECT_EQ(DosMove("C:\\PM", "C:\\mnt\\PM"), ERROR_HANDLE_EOF);
  EXPECT_TRUE(fault::host_fired());
  fault::reset_host();
  EXPECT_EQ(t.list("c/PM"), (Names{"a.xfn", "b.xfn"}));
  EXPECT_EQ(t.read("c/PM/b.xfn"), kBig);
  EXPECT_TRUE(t.list("c/mnt").empty());
}

// A file shortened by another program after the open (by much, or by its
// last byte only): what was read is not the file. One that grew is read to
// its new end.
TEST(EarlyEnd, AStreamSeesTheFileItOpenedShrinkButNotGrow) {
  DriveTree t("c");
  const off_t grown = -1;
  for (off_t size : {off_t{10000}, static_cast<off_t>(kBig.size() - 1), grown}) {
    SCOPED_TRACE(size == grown ? "grown" : "shortened to " + std::to_string(size));
    t.write("c/CONFIG.TCP", kBig);
    crt::text_set_read_size(4096);
    APIRET rc = 0;
    crt::TextFile* f = crt::text_open_read("C:\\CONFIG.TCP", &rc);
    crt::text_set_read_size(0);
    ASSERT_NE(f, nullptr);
    std::string_view b;
    ASSERT_TRUE(crt::text_read_block(f, b));
    std::string text(b);
    if (size != grown) {
      ASSERT_EQ(::truncate(t.host("c/CONFIG.TCP").c_str(), size), 0);
    } else {
      const int fd = ::open(t.host("c/CONFIG.TCP").c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    }
    rc = read_stream(f, text);
    crt::text_close(f);
    if (size != grown) {
      EXPECT_EQ(rc, ERROR_HANDLE_EOF);
    } else {
      EXPECT_EQ(rc, NO_ERROR);
      EXPECT_EQ(text, kBig + "more");
    }
  }
}

std::string value_of(const std::string& path) {
  char v[1024];
  ssize_t n = ::lgetxattr(path.c_str(), "user.DOSATTRIB", v, sizeof v);
  return n < 0 ? "(none)" : std::string(v, static_cast<std::size_t>(n));
}

// An attribute read that fails (an I/O error) is that failure wherever the
// attributes are asked for: never "no attributes", which would make a
// hidden file plain (a clean-up then deletes it) or let a change of them
// overwrite the value it could not read.
TEST(AttributeRead, AFailedReadIsAFailureWhereverItIsAsked) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of the scratch directory has no user extended attributes";
  struct Case {
    const char* what;
    std::function<APIRET()> act;
    unsigned long nth = 1;  // the attribute read that fails
  } cases[] = {
      {"DosQueryPathInfo",
       [] {
         FILESTATUS3 st{};
         return DosQueryPathInfo("C:\\PM\\notes.txt", FIL_STANDARD, &st, sizeof st);
       }},
      {"a search over it",
       [] {
         HDIR h = HDIR_CREATE;
         FILEFINDBUF3 buf{};
         ULONG count = 1;
         APIRET rc = DosFindFirst("C:\\PM\\*.*", &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf,
                                  &count, FIL_STANDARD);
         if (rc == NO_ERROR) DosFindClose(h);
         return rc;
       }},
      {"DosSetFileMode", [] { return DosSetFileMode("C:\\PM\\notes.txt", FILE_NORMAL, 0); }},
      // The read of the value the change is to rewrite: none is written.
      {"DosSetFileMode, its second read", [] { return DosSetFileMode("C:\\PM\\notes.txt", FILE_NORMAL, 0); }, 2},
      {"DosCopy, carrying it", [] { return DosCopy("C:\\PM\\notes.txt", "C:\\misc\\notes.txt", 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.write("c/PM/notes.txt", "the user's");
    t.mkdir("c/misc");
    t.set_dosattrib("c/PM/notes.txt", FILE_HIDDEN);
    fault::reset_host();
    fault::arm_host_fail(c.nth, EIO, "getxattr");
    const APIRET rc = c.act();
    const bool fired = fault::host_fired();
    fault::reset_host();
    EXPECT_TRUE(fired);
    EXPECT_EQ(rc, ERROR_GEN_FAILURE);
    EXPECT_EQ(value_of(t.host("c/PM/notes.txt")), "0x2");
    EXPECT_FALSE(t.exists("c/misc/notes.txt"));
    EXPECT_FALSE(has_temporary(t, "c/misc"));
  }
}

// A value longer than the first read's buffer is read whole: it hides the
// file, and a copy carries it byte for byte.
TEST(AttributeRead, ALongValueIsReadWholeAndCopiedWhole) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of the scratch directory has no user extended attributes";
  t.write("c/PM/notes.txt", "the user's");
  t.mkdir("c/misc");
  const std::string value = "0x2" + std::string(400, '\0');  // the text form, NULs after it allowed
  ASSERT_EQ(::lsetxattr(t.host("c/PM/notes.txt").c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0);
  FILESTATUS3 st{};
  ASSERT_EQ(DosQueryPathInfo("C:\\PM\\notes.txt", FIL_STANDARD, &st, sizeof st), NO_ERROR);
  EXPECT_EQ(st.attrFile & FILE_HIDDEN, FILE_HIDDEN);
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  EXPECT_EQ(DosFindFirst("C:\\PM\\*.*", &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf, &count,
                         FIL_STANDARD),
            ERROR_NO_MORE_FILES);
  ASSERT_EQ(DosCopy("C:\\PM\\notes.txt", "C:\\misc\\notes.txt", 0), NO_ERROR);
  EXPECT_EQ(value_of(t.host("c/misc/notes.txt")), value);
}

// A file with another link may have that name outside the drive: its mode
// and attributes are that file's too and stay as they are (5). A request
// that changes nothing still succeeds, and a file of one link changes.
TEST(SetFileMode, AFileWithAnotherLinkIsNotChanged) {
  DriveTree t("c");
  const bool xattrs = have_user_xattrs(t);
  const std::string outside = t.root() + "-outside";  // beside the tree, no part of any drive
  struct Case {
    const char* what;
    mode_t mode;
    unsigned dosattrib;  // 0: none
    USHORT set;
    APIRET rc;
  } cases[] = {
      {"read-only cleared", 0440, 0, FILE_NORMAL, ERROR_ACCESS_DENIED},
      {"made read-only", 0640, 0, FILE_READONLY, ERROR_ACCESS_DENIED},
      {"hidden cleared", 0640, FILE_HIDDEN, FILE_NORMAL, ERROR_ACCESS_DENIED},
      {"nothing to change", 0440, 0, FILE_READONLY, NO_ERROR},
  };
  for (const Case& c : cases) {
    if (c.dosattrib != 0 && !xattrs) continue;
    SCOPED_TRACE(c.what);
    for (bool linked : {true, false}) {
      SCOPED_TRACE(linked ? "linked" : "one link");
      ::unlink(outside.c_str());
      ::unlink(t.host("c/CONFIG.TCP").c_str());
      t.write("c/CONFIG.TCP", "text");
      if (c.dosattrib != 0) t.set_dosattrib("c/CONFIG.TCP", c.dosattrib);
      ASSERT_EQ(::chmod(t.host("c/CONFIG.TCP").c_str(), c.mode), 0);
      if (linked) {
        ASSERT_EQ(::link(t.host("c/CONFIG.TCP").c_str(), outside.c_str()), 0);
      }
      const std::string before = value_of(t.host("c/CONFIG.TCP"));
      const APIRET rc = DosSetFileMode("C:\\CONFIG.TCP", c.set, 0);
      struct stat st {};
      ASSERT_EQ(::stat(t.host("c/CONFIG.TCP").c_str(), &st), 0);
      if (linked) {
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(value_of(t.host("c/CONFIG.TCP")), before);
      } else {
        EXPECT_EQ(rc, NO_ERROR);
        EXPECT_EQ((st.st_mode & S_IWUSR) == 0, (c.set & FILE_READONLY) != 0);
      }
    }
  }
  ::unlink(outside.c_str());
}

}  // namespace
