// DosCopyFiles (a batch of copies flushed together) and the failures inside
// DosCopy and DosCopyFiles: whatever call fails, every target that did not
// receive its complete copy is as it was, and no temporary file is left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "platform/mounts.h"
#include "support/drive_tree.h"
#include "support/faults.h"

namespace {

using Names = std::vector<std::string>;

// A names block: each name ended by a NUL, one more at the end.
bool has_temporary(const DriveTree& t, const std::string& dir) { return holds_prefixed(t, dir, ".x11cfg-copy"); }

TEST(CopyFiles, CopiesEachIntoTheDirectoryAsDosCopyWould) {
  DriveTree t("c");
  t.write("c/PM/a.xfn", "new a");
  t.write("c/PM/B.xfn", "new b");
  t.write("c/PM/c.xfn", "new c");
  ::chmod(t.host("c/PM/c.xfn").c_str(), 0600);
  t.set_dosattrib("c/PM/c.xfn", FILE_ARCHIVED);
  t.write("c/misc/a.xfn", "old a");
  t.write("c/misc/b.XFN", "old b");  // the same name in another case
  t.write("c/misc/keep.pcf", "kept");

  ULONG copied = 99;
  EXPECT_EQ(DosCopyFiles("C:\\PM", name_list({"a.xfn", "B.xfn", "c.xfn"}).c_str(), "C:\\misc", DCPY_EXISTING, &copied),
            NO_ERROR);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(t.list("c/misc"), (Names{"a.xfn", "b.XFN", "c.xfn", "keep.pcf"}));
  EXPECT_EQ(t.read("c/misc/a.xfn"), "new a");
  EXPECT_EQ(t.read("c/misc/b.XFN"), "new b");
  EXPECT_EQ(t.read("c/misc/c.xfn"), "new c");
  struct stat st {};
  ASSERT_EQ(::stat(t.host("c/misc/c.xfn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Onto the directory itself: each file is its own target and stays.
  EXPECT_EQ(DosCopyFiles("C:\\misc", name_list({"a.xfn"}).c_str(), "C:\\MISC\\", DCPY_EXISTING, &copied), NO_ERROR);
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(t.read("c/misc/a.xfn"), "new a");
  // Into the drive root, and an empty list.
  EXPECT_EQ(DosCopyFiles("C:\\PM", name_list({"a.xfn"}).c_str(), "C:\\", DCPY_EXISTING, &copied), NO_ERROR);
  EXPECT_EQ(t.read("c/a.xfn"), "new a");
  EXPECT_EQ(DosCopyFiles("C:\\PM", name_list({}).c_str(), "C:\\misc", DCPY_EXISTING, &copied), NO_ERROR);
  EXPECT_EQ(copied, 0u);
  EXPECT_FALSE(has_temporary(t, "c/misc"));
}

// A file that grew after the search listed it is copied as it is when it is
// copied, to its end: not to the size the search saw.
TEST(CopyFiles, AFileThatGrewSinceTheSearchIsCopiedToItsEnd) {
  DriveTree t("c");
  const std::string first(300 * 1024, 'a');
  t.write("c/PM/big.xfn", first);
  t.write("c/PM/small.xfn", "s");
  t.mkdir("c/misc");
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  ASSERT_EQ(DosFindFirst("C:\\PM\\*.xfn", &h, FILE_ARCHIVED | FILE_READONLY, &buf, sizeof buf, &count, FIL_STANDARD),
            NO_ERROR);
  std::string names = std::string(buf.achName) + '\0';
  ASSERT_EQ(DosFindNext(h, &buf, sizeof buf, &count), NO_ERROR);
  names += std::string(buf.achName) + '\0';
  const std::string grown(200 * 1024, 'b');
  t.write("c/PM/big.xfn", first + grown);
  t.write("c/PM/small.xfn", "s and more");
  ULONG copied = 0;
  EXPECT_EQ(DosCopyFiles("C:\\PM", (names + '\0').c_str(), "C:\\misc", DCPY_EXISTING, &copied), NO_ERROR);
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(DosFindClose(h), NO_ERROR);
  EXPECT_TRUE(t.read("c/misc/big.xfn") == first + grown) << t.read("c/misc/big.xfn").size() << " bytes";
  EXPECT_EQ(t.read("c/misc/small.xfn"), "s and more");
}

// A target that is not a directory gets each file in turn, the last one
// staying; refusals end the batch with the code DosCopy gives, after the
// files before the refused one have arrived.
TEST(CopyFiles, RefusalsEndTheBatchAfterTheFilesBeforeThem) {
  struct Case {
    const char* what;
    Names names;
    const char* target;
    ULONG option;
    APIRET rc;
    ULONG copied;
  } cases[] = {
      {"read-only target", {"a", "ro", "b"}, "C:\\T", DCPY_EXISTING, ERROR_ACCESS_DENIED, 1},
      {"existing target without DCPY_EXISTING", {"new", "a"}, "C:\\T", 0, ERROR_ACCESS_DENIED, 1},
      {"a directory where the file would go", {"a", "dir"}, "C:\\T", DCPY_EXISTING, ERROR_ACCESS_DENIED, 1},
      {"missing source", {"a", "none", "b"}, "C:\\T", DCPY_EXISTING, ERROR_FILE_NOT_FOUND, 1},
      {"a source that is a directory", {"sub"}, "C:\\T", DCPY_EXISTING, ERROR_ACCESS_DENIED, 0},
      {"missing target directory", {"a"}, "C:\\none\\T", DCPY_EXISTING, ERROR_PATH_NOT_FOUND, 0},
      {"a file as the target", {"a", "b"}, "C:\\T\\one", DCPY_EXISTING, NO_ERROR, 2},
      {"a bad option", {"a"}, "C:\\T", 2, ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("c");
    for (const char* n : {"a", "b", "ro", "new", "dir"}) t.write(std::string("c/S/") + n, std::string("new ") + n);
    t.mkdir("c/S/sub");
    t.write("c/T/ro", "old ro");
    t.set_readonly("c/T/ro", true);
    t.write("c/T/a", "old a");
    t.write("c/T/b", "old b");
    t.write("c/T/one", "old one");
    t.mkdir("c/T/dir");
    ULONG copied = 99;
    EXPECT_EQ(DosCopyFiles("C:\\S", name_list(c.names).c_str(), c.target, c.option, &copied), c.rc);
    EXPECT_EQ(copied, c.copied);
    // The files before the refused one arrived, none after it.
    for (std::size_t i = 0; i < c.names.size() && std::string(c.target) == "C:\\T"; ++i) {
      const std::string& n = c.names[i];
      if (!t.exists("c/T/" + n) || t.is_dir("c/T/" + n)) continue;
      EXPECT_EQ(t.read("c/T/" + n) == "new " + n, i < c.copied) << n;
    }
    EXPECT_EQ(t.read("c/T/ro"), "old ro");
    EXPECT_FALSE(has_temporary(t, "c/T"));
  }
  DriveTree t("c");
  t.write("c/S/a", "new a");
  t.write("c/S/b", "new b");
  t.write("c/T", "old");
  ULONG copied = 0;
  EXPECT_EQ(DosCopyFiles("C:\\S", name_list({"a", "b"}).c_str(), "C:\\T", DCPY_EXISTING, &copied), NO_ERROR);
  EXPECT_EQ(t.read("c/T"), "new b");
}

// A call inside the batch fails: the copies written before a failed write,
// flush or rename still arrive (as one by one),
// every other target keeps its old bytes, and no temporary file stays.
TEST(CopyFiles, AFailureInsideLeavesOldTargetsWholeAndNoTemporary) {
  struct Case {
    HostFault fault;
    APIRET rc;
    ULONG arrived;
  } cases[] = {
      // Each copy makes two write calls: its bytes, and the one that finds
      // the source's end.
      {{"write", 1, ENOSPC}, ERROR_DISK_FULL, 0},   // writing the first copy
      {{"write", 2, EIO}, ERROR_GEN_FAILURE, 0},    // the end of the first
      {{"write", 3, EIO}, ERROR_GEN_FAILURE, 1},    // writing the second
      {{"write", 5, EDQUOT}, ERROR_DISK_FULL, 2},   // writing the last
      {{"fsync", 1, EIO}, ERROR_GEN_FAILURE, 0},    // flushing the first copy: none arrives
      {{"fsync", 2, EIO}, ERROR_GEN_FAILURE, 1},    // the second: only the first
      {{"rename", 1, EIO}, ERROR_GEN_FAILURE, 0},   // putting the first in place
      {{"rename", 2, ENOSPC}, ERROR_DISK_FULL, 1},  // the second
      {{"fsync", 4, EIO}, ERROR_GEN_FAILURE, 3},    // the directory after the renames
  };
  const Names names{"a.xfn", "b.xfn", "c.xfn"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault.call) + " " + std::to_string(c.fault.nth));
    DriveTree t("c");
    for (const std::string& n : names) t.write("c/PM/" + n, "new " + n + std::string(100000, 'x'));
    t.write("c/misc/a.xfn", "old a.xfn");
    t.write("c/misc/c.xfn", "old c.xfn");
    ULONG copied = 99;
    const APIRET rc = under_fault(
        c.fault, [&] { return DosCopyFiles("C:\\PM", name_list(names).c_str(), "C:\\misc", DCPY_EXISTING, &copied); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(copied, c.arrived);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string rel = "c/misc/" + names[i];
      if (i < c.arrived) {
        EXPECT_EQ(t.read(rel), "new " + names[i] + std::string(100000, 'x')) << rel;
      } else if (names[i] == "b.xfn") {
        EXPECT_FALSE(t.exists(rel)) << rel;
      } else {
        EXPECT_EQ(t.read(rel), "old " + names[i]) << rel;
      }
    }
    EXPECT_FALSE(has_temporary(t, "c/misc"));
  }
}

// DosCopy of one file: the copy is flushed before it replaces the target,
// and the same failures leave the old target whole.
TEST(CopyFiles, AFailureInsideDosCopyLeavesTheOldTargetWhole) {
  struct Case {
    HostFault fault;
    APIRET rc;
  } cases[] = {
      {{"write", 1, ENOSPC}, ERROR_DISK_FULL},
      {{"write", 1, EIO}, ERROR_GEN_FAILURE},
      {{"fsync", 1, EIO}, ERROR_GEN_FAILURE},  // the copy's data, before the rename
      {{"rename", 1, EIO}, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.call);
    DriveTree t("c");
    t.write("c/PM/fonts.dir", "new index");
    t.write("c/misc/fonts.dir", "old index");
    EXPECT_EQ(under_fault(c.fault, [] { return DosCopy("C:\\PM\\fonts.dir", "C:\\misc", DCPY_EXISTING); }), c.rc);
    EXPECT_EQ(t.read("c/misc/fonts.dir"), "old index");
    EXPECT_EQ(t.list("c/misc"), Names{"fonts.dir"});
  }
  // Without a fault: the data is flushed, then the directory.
  DriveTree t("c");
  t.write("c/PM/fonts.dir", "new index");
  t.write("c/misc/fonts.dir", "old index");
  fault::reset_host();
  EXPECT_EQ(DosCopy("C:\\PM\\fonts.dir", "C:\\misc", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(fault::host_calls("fsync"), 2u);
  EXPECT_EQ(t.read("c/misc/fonts.dir"), "new index");
}

// Every copy of a batch is flushed before it is renamed into place, and the
// directory once after: a batch of one as well as a batch larger than the
// chunks the copies are written in.
TEST(CopyFiles, EachCopyAndTheDirectoryAreFlushed) {
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{300}}) {
    SCOPED_TRACE(n);
    DriveTree t("c");
    Names names;
    for (std::size_t i = 0; i < n; ++i) {
      names.push_back("f" + std::to_string(i) + ".xfn");
      t.write("c/PM/" + names.back(), "new");
    }
    t.mkdir("c/misc");
    fault::reset_host();
    ULONG copied = 0;
    EXPECT_EQ(DosCopyFiles("C:\\PM", name_list(names).c_str(), "C:\\misc", DCPY_EXISTING, &copied), NO_ERROR);
    EXPECT_EQ(copied, n);
    EXPECT_EQ(fault::host_calls("fsync"), n + 1);
    EXPECT_EQ(fault::host_calls("syncfs"), 0u);
    EXPECT_EQ(fault::host_calls("rename"), n);
    fault::reset_host();
  }
}

// A batch that fails at its second file (one that is gone) still puts the
// first into place, and so flushes its directory as a whole batch would:
// the copy's data, then the directory that now names it.
TEST(CopyFiles, ABatchThatFailsPartWayFlushesWhatItRenamed) {
  DriveTree t("c");
  t.write("c/PM/a.xfn", "new a");
  t.mkdir("c/misc");
  fault::reset_host();
  ULONG copied = 0;
  EXPECT_EQ(DosCopyFiles("C:\\PM", name_list({"a.xfn", "gone.xfn"}).c_str(), "C:\\misc", DCPY_EXISTING, &copied),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(t.read("c/misc/a.xfn"), "new a");
  EXPECT_EQ(fault::host_calls("rename"), 1u);
  EXPECT_EQ(fault::host_calls("fsync"), 2u);
  EXPECT_EQ(fault::host_calls("syncfs"), 0u);
  fault::reset_host();
}

// Each copy of a batch is flushed by itself before any is renamed, on FUSE
// too (where syncfs may not reach the file system's server); a failed flush
// of the second copy lets only the first arrive.
TEST(CopyFiles, OnFuseEachCopyIsFlushedByItself) {
  if (std::string why = mount_unavailable("bindfs-nochmod"); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("cd");
  for (const char* n : {"a", "b", "c"}) t.write(std::string("c/S/") + n, std::string("new ") + n);
  t.mkdir("scratch");
  Mounted m;
  ASSERT_EQ(m.mount("bindfs-nochmod", t.host("d"), t.host("scratch")), "");
  t.write("d/b", "old b");

  fault::reset_host();
  ULONG copied = 0;
  EXPECT_EQ(DosCopyFiles("C:\\S", name_list({"a", "b", "c"}).c_str(), "D:\\", DCPY_EXISTING, &copied), NO_ERROR);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(fault::host_calls("syncfs"), 0u);
  EXPECT_EQ(fault::host_calls("fsync"), 4u);  // three copies, then the directory
  EXPECT_EQ(t.read("d/b"), "new b");

  t.write("d/b", "old b");
  fault::reset_host();
  fault::arm_host_fail(2, EIO, "fsync");
  EXPECT_EQ(DosCopyFiles("C:\\S", name_list({"a", "b", "c"}).c_str(), "D:\\", DCPY_EXISTING, &copied),
            ERROR_GEN_FAILURE);
  fault::reset_host();
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(t.read("d/b"), "old b");
  EXPECT_EQ(t.list("d"), (Names{"a", "b", "c"}));
  EXPECT_TRUE(m.unmount());
}

// Runs C:\BIN\TOOL with the argument D:\F, which must end with 0.
void run_tool_on_f() {
  const std::string b = std::string("C:\\BIN\\TOOL") + '\0' + "D:\\F" + '\0' + '\0';
  char objname[64] = {};
  RESULTCODES r{};
  ASSERT_EQ(DosExecPgm(objname, sizeof objname, EXEC_SYNC, b.c_str(), nullptr, &r, "C:\\BIN\\TOOL"), NO_ERROR);
  ASSERT_EQ(r.codeResult, 0u);
}

// DosResetBuffer(HFILE_ALL) flushes exactly what the process changed: each
// file it wrote or gave attributes, each directory whose entries it changed,
// the changed files of directories it gave a child program; never a whole
// file system, nothing when nothing changed, nothing twice.
TEST(ResetBuffer, FlushesExactlyWhatChanged) {
  struct Case {
    const char* what;
    void (*act)(const DriveTree&);
    unsigned long fsyncs;
  } cases[] = {
      {"nothing", [](const DriveTree&) {}, 0},
      {"a delete: its directory", [](const DriveTree&) { ASSERT_EQ(DosDelete("C:\\A\\x"), NO_ERROR); }, 1},
      {"two deletes in one directory, once",
       [](const DriveTree&) {
         ASSERT_EQ(DosDelete("C:\\A\\x"), NO_ERROR);
         ASSERT_EQ(DosDelete("C:\\A\\y"), NO_ERROR);
       },
       1},
      {"deletes on two drives",
       [](const DriveTree&) {
         ASSERT_EQ(DosDelete("C:\\A\\x"), NO_ERROR);
         ASSERT_EQ(DosDelete("D:\\F\\old"), NO_ERROR);
       },
       2},
      {"a new file written: it and its directory",
       [](const DriveTree&) {
         APIRET err = 0;
         crt::TextFile* f = crt::text_open_write("C:\\A\\new", &err);
         ASSERT_NE(f, nullptr);
         ASSERT_EQ(crt::text_write(f, "text\n"), NO_ERROR);
         ASSERT_EQ(crt::text_close(f), NO_ERROR);
       },
       2},
      {"attributes: the file", [](const DriveTree&) { ASSERT_EQ(DosSetFileMode("C:\\A\\x", FILE_HIDDEN, 0), NO_ERROR); }, 1},
      {"a file moved: it and both directories",
       [](const DriveTree&) { ASSERT_EQ(DosMove("C:\\A\\x", "C:\\B\\x"), NO_ERROR); }, 3},
      {"a file renamed in its directory", [](const DriveTree&) { ASSERT_EQ(DosMove("C:\\A\\x", "C:\\A\\z"), NO_ERROR); }, 2},
      // A replacing move: the file where it now is (whoever wrote it, its
      // data must be there), and both directories; onto a free name alike.
      {"a file moved over another: it and both directories",
       [](const DriveTree& t) {
         t.write("c/B/x", "old");
         ASSERT_EQ(DosMoveReplace("C:\\A\\x", "C:\\B\\x"), NO_ERROR);
       },
       3},
      {"a file moved onto a free name", [](const DriveTree&) { ASSERT_EQ(DosMoveReplace("C:\\A\\x", "C:\\B\\x"), NO_ERROR); },
       3},
      {"a directory moved elsewhere: both parents and its own ..",
       [](const DriveTree&) { ASSERT_EQ(DosMove("C:\\A", "C:\\B\\A"), NO_ERROR); }, 3},
      {"a directory emptied and removed: only its parent",
       [](const DriveTree&) {
         ASSERT_EQ(DosDelete("C:\\A\\x"), NO_ERROR);
         ASSERT_EQ(DosDelete("C:\\A\\y"), NO_ERROR);
         ASSERT_EQ(DosDeleteDir("C:\\A"), NO_ERROR);
       },
       1},
      // A child given D:\F writes a file there and leaves the other alone:
      // the new file and D:\F, and the child's working directory (C:\),
      // though this process changed nothing on D: itself.
      {"a child's file on a drive only it changed",
       [](const DriveTree& t) {
         t.write("c/bin/tool", "#!/bin/sh\necho new > '" + t.host("d/F/fonts.dir") + "'\n");
         ::chmod(t.host("c/bin/tool").c_str(), 0755);
         run_tool_on_f();
       },
       3},
      // The copies were flushed by the copy itself; a child started the
      // moment after is not taken to have written them (only D:\F and C:\).
      // They are made some ticks of the coarse clock after the drives were
      // mapped, so that only what the copies note keeps them apart.
      {"a child started right after a copy into its directory",
       [](const DriveTree& t) {
         t.write("c/bin/tool", "#!/bin/sh\nexit 0\n");
         ::chmod(t.host("c/bin/tool").c_str(), 0755);
         ULONG disk = 0, map = 0;
         ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
         ::usleep(20 * 1000);
         ULONG copied = 0;
         ASSERT_EQ(DosCopyFiles("C:\\A", name_list({"x", "y"}).c_str(), "D:\\F", 0, &copied), NO_ERROR);
         ASSERT_EQ(DosCopy("C:\\A\\x", "D:\\F\\z", 0), NO_ERROR);
         run_tool_on_f();
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("cd");  // both drives on the same host file system
    t.write("c/A/x", "x");
    t.write("c/A/y", "y");
    t.mkdir("c/B");
    t.write("d/F/old", "old");
    fault::reset_host();
    c.act(t);
    const unsigned long before = fault::host_calls("fsync");
    EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
    EXPECT_EQ(fault::host_calls("fsync") - before, c.fsyncs);
    EXPECT_EQ(fault::host_calls("syncfs"), 0u);
    EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);  // nothing new since
    EXPECT_EQ(fault::host_calls("fsync") - before, c.fsyncs);
  }
  fault::reset_host();
}

// A file flushed through its handle is not flushed again by
// DosResetBuffer(HFILE_ALL) while it stays as it was then; written again
// after that, it is owed a flush once more.
TEST(ResetBuffer, AFileChangedAfterItsFlushIsFlushedAgain) {
  DriveTree t("c");
  t.mkdir("c/A");
  auto write = [](const char* text, bool durable) {
    APIRET err = 0;
    crt::TextFile* f = crt::text_open_write("C:\\A\\new", &err);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(crt::text_write(f, text), NO_ERROR);
    if (durable) {
      ASSERT_EQ(crt::text_flush(f, true), NO_ERROR);
    }
    ASSERT_EQ(crt::text_close(f), NO_ERROR);
  };
  fault::reset_host();
  write("first\n", true);
  const unsigned long at_first = fault::host_calls("fsync");
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
  EXPECT_EQ(fault::host_calls("fsync") - at_first, 1u);  // its directory; the file is as flushed
  write("second, longer\n", false);
  const unsigned long at_second = fault::host_calls("fsync");
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
  EXPECT_EQ(fault::host_calls("fsync") - at_second, 1u);  // the file, written since
  fault::reset_host();
}

// A failed flush is the result, and what it did not flush is still owed.
TEST(ResetBuffer, AFailedFlushStaysOwed) {
  DriveTree t("c");
  t.write("c/A/x", "x");
  t.write("c/B/y", "y");
  ASSERT_EQ(DosDelete("C:\\A\\x"), NO_ERROR);
  ASSERT_EQ(DosDelete("C:\\B\\y"), NO_ERROR);
  fault::reset_host();
  fault::arm_host_fail(2, EIO, "fsync");
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), ERROR_GEN_FAILURE);
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);  // only C:\B again
  EXPECT_EQ(fault::host_calls("fsync"), 3u);
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
  EXPECT_EQ(fault::host_calls("fsync"), 3u);
  fault::reset_host();
}

// Many changed files of one directory (a refresh's moved fonts) are
// flushed together from several threads: each once, the directories after
// them; a failure among them keeps the whole directory owed.
TEST(ResetBuffer, ManyFilesOfOneDirectoryAreEachFlushed) {
  DriveTree t("c");
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) t.write("c/S/f" + std::to_string(i), "x");
  t.mkdir("c/D");
  ASSERT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = "f" + std::to_string(i);
    ASSERT_EQ(DosMoveReplace(("C:\\S\\" + n).c_str(), ("C:\\D\\" + n).c_str()), NO_ERROR);
  }
  fault::reset_host();
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
  EXPECT_EQ(fault::host_calls("fsync"), kFiles + 2u);  // the files, then D and S
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = "f" + std::to_string(i);
    ASSERT_EQ(DosMoveReplace(("C:\\D\\" + n).c_str(), ("C:\\S\\" + n).c_str()), NO_ERROR);
  }
  fault::reset_host();
  fault::arm_host_fail(7, EIO, "fsync");
  EXPECT_NE(DosResetBuffer(HFILE_ALL), NO_ERROR);
  const unsigned long failed_round = fault::host_calls("fsync");
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);  // S again, whole
  EXPECT_GE(fault::host_calls("fsync") - failed_round, kFiles + 1u);
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
  fault::reset_host();
  EXPECT_EQ(DosResetBuffer(HFILE_ALL), NO_ERROR);
  EXPECT_EQ(fault::host_calls("fsync"), 0u);
  fault::reset_host();
}

}  // namespace
