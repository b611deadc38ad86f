// Wildcard copy, move with its copy-and-delete fallback, the wrappers and the
// probes, on small real drive trees.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/drive_tree.h"
#include "support/faults.h"

namespace {

// Gives the inode number of a host path, or 0 when it cannot be looked up. Two failed lookups
// would therefore compare equal, so a caller must also check that the file is there.
ino_t inode(const std::string& host_path) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// ---- move_file -------------------------------------------------------------

TEST(MoveFile, OntoExistingDirectoryCopiesIntoItReplacingAndDeletesSource) {
  // The target names a directory, so the file has to arrive under its own last component, as
  // C:\X\misc\fonts.dir, and misc itself must still be a directory afterwards.
  DriveTree t;
  t.write("c/X/miscPM/fonts.dir", "new index\n");
  t.write("c/X/misc/fonts.dir", "older index\n");

  EXPECT_EQ(move_file("C:\\X\\miscPM\\fonts.dir", "C:\\X\\misc"), 0);

  ASSERT_TRUE(t.is_dir("c/X/misc"));
  EXPECT_EQ(t.read("c/X/misc/fonts.dir"), "new index\n");
  EXPECT_FALSE(t.exists("c/X/miscPM/fonts.dir"));
  // The exact list shows that the old index was replaced and that no second entry was left beside
  // it.
  EXPECT_EQ(t.list("c/X/misc"), std::vector<std::string>{"fonts.dir"});
}

TEST(MoveFile, OntoFreeNameIsAPlainRename) {
  DriveTree t;
  t.write("c/X/a.pcf", "font");
  // Read-only: a copy-and-delete would fail at the delete and leave it behind.
  t.set_readonly("c/X/a.pcf", true);
  t.mkdir("c/Y");
  // Taken before the move, because the source name no longer exists afterwards.
  ino_t before = inode(t.host("c/X/a.pcf"));

  EXPECT_EQ(move_file("C:\\X\\a.pcf", "C:\\Y\\b.pcf"), 0);

  EXPECT_FALSE(t.exists("c/X/a.pcf"));
  EXPECT_EQ(t.read("c/Y/b.pcf"), "font");
  // The same inode number means the entry itself was renamed; a copy would have made a new file
  // with a number of its own.
  EXPECT_EQ(inode(t.host("c/Y/b.pcf")), before);
}

// A copy that fails must stop the move before its delete step, or the one good file would be lost.
// The caller gets the copy's code.
TEST(MoveFile, FailingCopyLeavesSourceAndTargetAlone) {
  struct Case {
    const char* what;
    bool readonly_target;  // a read-only target refuses the copy with 5
    // 0 means that no fault is armed and the read-only attribute alone has to cause the refusal.
    APIRET copy_fault;     // or the seam fails the copy
    int expected;
  };
  const Case cases[] = {
      {"read-only target", true, 0, ERROR_ACCESS_DENIED},
      {"copy fails", false, ERROR_DISK_FULL, ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t;
    t.write("c/X/src.pcf", "new");
    t.write("c/X/dst.pcf", "old");
    if (c.readonly_target) t.set_readonly("c/X/dst.pcf", true);
    // Fault state outlives a DriveTree, so each case clears it before arming its own and again at
    // its end; otherwise a leftover fault could hit the next case's calls.
    fault::reset();
    if (c.copy_fault != 0) fault::arm_fail(1, c.copy_fault, "DosCopy");

    // dst.pcf already exists, so the plain rename is refused with ERROR_ACCESS_DENIED, and that
    // refusal is what leads to the copy this case makes fail.
    EXPECT_EQ(move_file("C:\\X\\src.pcf", "C:\\X\\dst.pcf"), c.expected);

    EXPECT_EQ(t.read("c/X/src.pcf"), "new");
    EXPECT_EQ(t.read("c/X/dst.pcf"), "old");
    fault::reset();
  }
}

// Access denied is the one refusal that starts the copy fallback. A move from C: to D: is refused
// with another code, which goes back to the caller with nothing copied.
TEST(MoveFile, RefusalOtherThanAccessDeniedIsReturnedWithoutCopy) {
  DriveTree t("cd");
  t.write("c/X/src.pcf", "data");
  t.mkdir("d/Y");

  EXPECT_EQ(move_file("C:\\X\\src.pcf", "D:\\Y\\src.pcf"), static_cast<int>(ERROR_NOT_SAME_DEVICE));

  EXPECT_TRUE(t.exists("c/X/src.pcf"));
  EXPECT_TRUE(t.list("d/Y").empty());
}

// The fallback is not undone when its second half fails: the finished copy stays in the target. A
// caller that sees an error can therefore not assume that the target is unchanged.
TEST(MoveFile, CopyDoneButDeleteFailedLeavesTheFileInBothPlaces) {
  struct Case {
    const char* what;
    bool readonly_source;
  };
  const Case cases[] = {{"delete fails", false}, {"read-only source", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t;
    t.write("c/X/miscPM/k14.pcf", "kanji");
    t.mkdir("c/X/misc");
    fault::reset();
    // Two ways to the same failure: a real read-only source, which can be copied but not deleted,
    // or an ordinary source whose first DosDelete is made to fail.
    if (c.readonly_source)
      t.set_readonly("c/X/miscPM/k14.pcf", true);
    else
      fault::arm_fail(1, ERROR_ACCESS_DENIED, "DosDelete");

    // The result is the delete's code, although the copy before it succeeded.
    EXPECT_EQ(move_file("C:\\X\\miscPM\\k14.pcf", "C:\\X\\misc"), static_cast<int>(ERROR_ACCESS_DENIED));

    EXPECT_EQ(t.read("c/X/miscPM/k14.pcf"), "kanji");
    EXPECT_EQ(t.read("c/X/misc/k14.pcf"), "kanji");
    fault::reset();
  }
}

// ---- copy_matching -----------------------------------------------------------

TEST(CopyMatching, CopiesEveryMatchIntoTheDirectoryReplacingSameNames) {
  // The target directory may be given with or without its closing backslash; both forms must give
  // the same result.
  for (const char* target : {"C:\\X\\misc\\", "C:\\X\\misc"}) {
    SCOPED_TRACE(target);
    DriveTree t;
    t.write("c/X/miscPM/a.xfn", "a new");
    // Matches *.xfn because case is ignored in the comparison, yet the copy keeps the name as
    // written, B.XFN.
    t.write("c/X/miscPM/B.XFN", "b");
    t.write("c/X/miscPM/c.pcf", "not matched");
    t.write("c/X/misc/a.xfn", "a old");

    EXPECT_EQ(copy_matching("C:\\X\\miscPM\\*.xfn", target), 0);

    // The names are expected in byte order, so the capital B (0x42) comes before the small a
    // (0x61).
    EXPECT_EQ(t.list("c/X/misc"), (std::vector<std::string>{"B.XFN", "a.xfn"}));
    EXPECT_EQ(t.read("c/X/misc/a.xfn"), "a new");
    EXPECT_EQ(t.read("c/X/misc/B.XFN"), "b");
    EXPECT_EQ(t.list("c/X/miscPM").size(), 3u);  // a copy, not a move
  }
}

// More files than a search remembers and than one chunk of the batch: each
// copy has its bytes and its attributes, the first as the last, and a
// target entry in another case is replaced, never doubled.
TEST(CopyMatching, ALargeDirectoryIsCopiedWhole) {
  DriveTree t;
  constexpr int kFiles = 1300;
  // The longest name built here, such as c/X/miscPM/f0000.xfn, takes 20 characters and the closing
  // null, so nothing is cut.
  char name[40];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "c/X/miscPM/f%04d.xfn", i);
    t.write(name, "font " + std::to_string(i));
    // Marks 14 files, numbers 0, 97, 194 and so on up to 1261; the others have no attribute
    // record.
    if (i % 97 == 0) t.set_dosattrib(name, FILE_ARCHIVED | FILE_SYSTEM);
  }
  // Puts 13 older files in the target, F0000.XFN to F1200.XFN, whose names differ from the source
  // names in case alone.
  for (int i = 0; i < kFiles; i += 100) {
    std::snprintf(name, sizeof name, "c/X/misc/F%04d.XFN", i);
    t.write(name, "old");
  }
  std::size_t copied = 0;
  EXPECT_EQ(copy_matching("C:\\X\\miscPM\\*.xfn", "C:\\X\\misc", &copied), 0);
  EXPECT_EQ(copied, static_cast<std::size_t>(kFiles));
  // Had the 13 entries in the other case been doubled instead of replaced, the list would hold
  // 1313 names, not 1300.
  ASSERT_EQ(t.list("c/X/misc").size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    // A replaced entry keeps the case it already had in the target, so multiples of 100 are looked
    // up in capitals. File 0 is also a multiple of 97, which tests a replaced entry that must take
    // over attributes too.
    std::snprintf(name, sizeof name, i % 100 == 0 ? "c/X/misc/F%04d.XFN" : "c/X/misc/f%04d.xfn", i);
    ASSERT_TRUE(t.exists(name)) << name;
    EXPECT_EQ(t.read(name), "font " + std::to_string(i)) << name;
    char attr[32] = {};
    // The attribute value has no closing null, so the returned length sets its end. A missing
    // attribute gives a negative length, which the next line reads as an empty string.
    const ssize_t n = ::lgetxattr(t.host(name).c_str(), "user.DOSATTRIB", attr, sizeof attr - 1);
    // FILE_ARCHIVED (0x20) with FILE_SYSTEM (0x04) is stored as the text 0x24. The unmarked files
    // must have no record at all, not one of zero.
    EXPECT_EQ(n > 0 ? std::string(attr, static_cast<std::size_t>(n)) : "", i % 97 == 0 ? "0x24" : "") << name;
  }
}

TEST(CopyMatching, NothingMatchingIsSuccess) {
  DriveTree t;
  t.write("c/X/miscPM/a.pcf", "x");
  t.mkdir("c/X/misc");

  EXPECT_EQ(copy_matching("C:\\X\\miscPM\\*.xfn", "C:\\X\\misc"), 0);
  // A source directory that does not exist counts as nothing to copy, just like one without a
  // match.
  EXPECT_EQ(copy_matching("C:\\X\\gone\\*.xfn", "C:\\X\\misc"), 0);
  EXPECT_TRUE(t.list("c/X/misc").empty());
}

TEST(CopyMatching, PatternWithoutDirectoryPartIsRefused) {
  DriveTree t;
  t.write("c/X/miscPM/a.xfn", "x");
  t.mkdir("c/X/misc");
  // Makes miscPM current, so that both patterns below would find a.xfn if they were resolved
  // against it. The -1 is then a refusal of the pattern and not a search that came up empty.
  ASSERT_EQ(set_current_dir("C:\\X\\miscPM"), 0);

  EXPECT_EQ(copy_matching("*.xfn", "C:\\X\\misc"), -1);
  // A drive letter alone is not a directory part: C:*.xfn would still depend on the current
  // directory of C:.
  EXPECT_EQ(copy_matching("C:*.xfn", "C:\\X\\misc"), -1);
  EXPECT_TRUE(t.list("c/X/misc").empty());
}

TEST(CopyMatching, FirstFailingCopyEndsItAndEarlierCopiesStay) {
  DriveTree t;
  // Each file holds its own name as its content, so a copy can be checked without knowing which
  // file the search found first.
  for (const char* n : {"a.xfn", "b.xfn", "c.xfn"}) t.write(std::string("c/X/miscPM/") + n, n);
  t.mkdir("c/X/misc");
  // The copies are made by one platform call; the second copy's write fails
  // inside it (each copy writes twice: its bytes, then the call that finds
  // the source's end).
  fault::reset_host();
  // Writes 1 and 2 belong to the first copy, so write 3 is the first one of the second copy. Its
  // ENOSPC must come out as ERROR_DISK_FULL.
  fault::arm_host_fail(3, ENOSPC, "write");

  EXPECT_EQ(copy_matching("C:\\X\\miscPM\\*.xfn", "C:\\X\\misc"), static_cast<int>(ERROR_DISK_FULL));

  // The first match arrived; the second failed; the third was not tried.
  std::vector<std::string> copied = t.list("c/X/misc");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(t.read("c/X/misc/" + copied[0]), copied[0]);
  // A count of exactly 3 shows that no write followed the failed one, neither a retry nor a third
  // copy.
  EXPECT_EQ(fault::host_calls("write"), 3u);
  fault::reset_host();
}

// A read-only file in the target is not overwritten: the copy stops with access denied and the old
// bytes stay.
TEST(CopyMatching, ReadOnlyTargetFileStopsItWithAccessDenied) {
  DriveTree t;
  t.write("c/X/miscPM/a.xfn", "new");
  t.write("c/X/misc/a.xfn", "old");
  t.set_readonly("c/X/misc/a.xfn", true);

  EXPECT_EQ(copy_matching("C:\\X\\miscPM\\*.xfn", "C:\\X\\misc"), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(t.read("c/X/misc/a.xfn"), "old");
}

TEST(CopyMatching, AFailedSearchIsItsResult) {
  struct Case {
    const char* service;
    APIRET code;
    // Files expected in the target afterwards: none when the search cannot start, one when it
    // breaks off at the step after the first match.
    std::size_t copied;
  } cases[] = {
      {"DosFindFirst", ERROR_READ_FAULT, 0}, {"DosFindNext", ERROR_NOT_READY, 1},
      {"DosFindFirst", ERROR_NO_MORE_FILES, 0},  // nothing there: a success
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.code));
    DriveTree t;
    for (const char* n : {"a.xfn", "b.xfn"}) t.write(std::string("c/X/miscPM/") + n, n);
    t.mkdir("c/X/misc");
    fault::reset();
    fault::arm_fail(1, c.code, c.service);
    int result = copy_matching("C:\\X\\miscPM\\*.xfn", "C:\\X\\misc");
    fault::reset();
    // ERROR_NO_MORE_FILES is the one code in this table that turns into success; the other two
    // come back unchanged.
    EXPECT_EQ(result, c.code == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(c.code));
    EXPECT_EQ(t.list("c/X/misc").size(), c.copied);
  }
}

// ---- wrappers ------------------------------------------------------------------

TEST(Wrappers, PassThePlatformCodeUnchanged) {
  DriveTree t;
  t.write("c/X/full/f", "x");
  t.mkdir("c/X/empty");
  t.write("c/X/a", "a");
  t.write("c/X/b", "b");

  // A rename never replaces an existing target. The rename of the same source to a free name below
  // also shows that the refusal left it in place.
  EXPECT_EQ(rename_path("C:\\X\\a", "C:\\X\\b"), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(rename_path("C:\\X\\a", "C:\\X\\c"), 0);
  EXPECT_TRUE(t.exists("c/X/c"));
  EXPECT_EQ(remove_dir("C:\\X\\full"), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(set_current_dir("C:\\X\\missing\\deeper"), static_cast<int>(ERROR_PATH_NOT_FOUND));
  // This has to come before the removal below: the directory is empty, so being the current one is
  // the sole reason left to refuse it.
  EXPECT_EQ(set_current_dir("C:\\X\\empty"), 0);
  EXPECT_EQ(remove_dir("C:\\X\\empty"), static_cast<int>(ERROR_CURRENT_DIRECTORY));
}

// ---- is_dir, path_exists -----------------------------------------------------------

TEST(IsDir, AnswersForDirectoriesFilesAndMissingPaths) {
  DriveTree t;
  t.mkdir("c/X/misc");
  t.write("c/X/fonts.dir", "x");
  struct Case {
    const char* path;
    int expected;
  };
  const Case cases[] = {
      {"C:\\X\\misc", 1},      {"C:\\X\\misc\\", 1},      {"c:\\x\\MISC", 1},
      {"C:\\X\\fonts.dir", 0}, {"C:\\X\\fonts.dir\\", 0}, {"C:\\X\\nope", 0},
      {"C:\\X\\nope\\", 0},    {"C:\\nope\\misc", 0},     {"Q:\\X", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dir(c.path), c.expected) << c.path;
    // A value that no probe is expected to give, so an rc left unwritten on success would show up
    // as a mismatch with NO_ERROR.
    APIRET rc = 12345;
    EXPECT_EQ(is_dir(c.path, &rc), c.expected) << c.path;
    // A missing entry, or a file where a directory was asked for, is a sure
    // answer; a drive that is not there cannot be looked at.
    EXPECT_EQ(rc, c.path[0] == 'Q' ? ERROR_INVALID_DRIVE : NO_ERROR) << c.path;
  }
}

// Each probe that could not look says so, with the code of the call that
// failed; a not-found answer stays a sure "no". The answers themselves are
// those of a missing entry.
TEST(Probes, ReportWhatKeptThemFromLooking) {
  struct Case {
    const char* what;
    // The probes share this signature, answer as result and code through the pointer, which lets
    // one table drive them all.
    int (*probe)(const std::string&, APIRET*);
    const char* path;
    SeamFault fault;
    // The answer is 0 in each case, whether the entry is missing or could not be looked at; the
    // handed-out code is what tells the two apart.
    int answer;
    APIRET handed_out;
  } cases[] = {
      {"directory query refused", is_dir, "C:\\X\\misc", {"DosQueryPathInfo", 1, ERROR_ACCESS_DENIED}, 0,
       ERROR_ACCESS_DENIED},
      {"directory query not found", is_dir, "C:\\X\\misc", {"DosQueryPathInfo", 1, ERROR_PATH_NOT_FOUND}, 0,
       NO_ERROR},
      {"directory query failed", is_dir, "C:\\X\\misc", {"DosQueryPathInfo", 1, ERROR_NOT_READY}, 0,
       ERROR_NOT_READY},
      {"entry query refused", path_exists, "C:\\X\\misc\\a.xfn", {"DosQueryPathInfo", 1, ERROR_SHARING_VIOLATION},
       0, ERROR_SHARING_VIOLATION},
      {"entry query not found", path_exists, "C:\\X\\misc\\a.xfn", {"DosQueryPathInfo", 1, ERROR_FILE_NOT_FOUND},
       0, NO_ERROR},
      {"xfn search failed", has_xfn_files, "C:\\X\\misc", {"DosFindFirst", 1, ERROR_READ_FAULT}, 0,
       ERROR_READ_FAULT},
      {"xfn search found nothing", has_xfn_files, "C:\\X\\misc", {"DosFindFirst", 1, ERROR_NO_MORE_FILES}, 0,
       NO_ERROR},
      {"open refused", file_readable, "C:\\X\\misc\\a.xfn", {"text_open_read", 1, ERROR_SHARING_VIOLATION}, 0,
       ERROR_SHARING_VIOLATION},
      {"open not found", file_readable, "C:\\X\\misc\\a.xfn", {"text_open_read", 1, ERROR_FILE_NOT_FOUND}, 0,
       NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t;
    // With this file in place each probe would answer 1 if left alone, so a 0 can come from
    // nothing but the armed fault.
    t.write("c/X/misc/a.xfn", "x");
    APIRET rc = 12345;
    EXPECT_EQ(under_fault(c.fault, [&] { return c.probe(c.path, &rc); }), c.answer);
    EXPECT_EQ(rc, c.handed_out);
  }
}

// Neither probe changes a current directory, on the current drive or
// another: the probed directories can be removed at once.
TEST(IsDir, ChangesNoCurrentDirectory) {
  DriveTree t("cd");
  t.mkdir("c/X/misc");
  t.mkdir("c/X/probe");
  t.mkdir("d/Y/z");
  t.write("d/Y/z/.hidden", "x");
  // Sets a known current directory on C: and leaves D: at its root, so that a change made by a
  // probe on either drive can be seen.
  ASSERT_EQ(set_current_dir("C:\\X\\misc"), 0);

  EXPECT_EQ(is_dir("C:\\X\\probe"), 1);
  EXPECT_EQ(is_dir("D:\\Y\\z\\"), 1);
  EXPECT_EQ(path_exists("D:\\Y\\z\\.hidden"), 1);
  EXPECT_EQ(path_exists("D:\\Y\\z\\nope"), 0);
  EXPECT_EQ(current_dir(), "X\\misc");
  // Drive 4 is D:, and the empty string is its root: probing D:\Y\z must not have moved it there.
  EXPECT_EQ(current_dir(4), "");
  // Had the probe made this directory current, the removal would fail with
  // ERROR_CURRENT_DIRECTORY.
  EXPECT_EQ(remove_dir("C:\\X\\probe"), 0);
  // The directory must be emptied first, since remove_dir refuses one that still holds a file, a
  // hidden one included.
  ASSERT_EQ(delete_file("D:\\Y\\z\\.hidden"), 0);
  EXPECT_EQ(remove_dir("D:\\Y\\z"), 0);
}

// ---- has_xfn_files, file_readable ---------------------------------------------------

TEST(HasXfnFiles, CountsOnlyVisibleXfnFiles) {
  DriveTree t;
  t.write("c/X/plain/a.xfn", "x");
  t.write("c/X/upper/A.XFN", "x");
  t.write("c/X/readonly/a.xfn", "x");
  t.set_readonly("c/X/readonly/a.xfn", true);
  t.write("c/X/hidden/a.xfn", "x");
  // This directory holds both kinds of hidden file, one by attribute and one by its leading dot,
  // and must still answer 0.
  t.set_dosattrib("c/X/hidden/a.xfn", FILE_HIDDEN);
  t.write("c/X/hidden/.b.xfn", "x");
  t.write("c/X/other/a.pcf", "x");
  // A directory whose name matches *.xfn is no font file and must not be counted.
  t.mkdir("c/X/subdir/d.xfn");
  t.mkdir("c/X/empty");
  struct Case {
    const char* dir;
    int expected;
  };
  const Case cases[] = {
      {"C:\\X\\plain", 1},  {"C:\\X\\upper", 1},  {"C:\\X\\readonly", 1},
      {"C:\\X\\hidden", 0}, {"C:\\X\\other", 0},  {"C:\\X\\subdir", 0},
      {"C:\\X\\empty", 0},  {"C:\\X\\missing", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(has_xfn_files(c.dir), c.expected) << c.dir;
}

TEST(FileReadable, MissingIsZeroPresentIsOne) {
  DriveTree t;
  t.write("c/X/fonts.dir", "x");
  t.write("c/X/ro.dir", "x");
  t.set_readonly("c/X/ro.dir", true);
  // Being able to open the file is enough; a file without a single byte still counts as readable.
  t.write("c/X/empty", "");

  EXPECT_EQ(file_readable("C:\\X\\fonts.dir"), 1);
  EXPECT_EQ(file_readable("c:\\x\\FONTS.DIR"), 1);
  EXPECT_EQ(file_readable("C:\\X\\ro.dir"), 1);
  EXPECT_EQ(file_readable("C:\\X\\empty"), 1);
  EXPECT_EQ(file_readable("C:\\X\\missing"), 0);
  EXPECT_EQ(file_readable("C:\\nope\\fonts.dir"), 0);
}

}  // namespace
