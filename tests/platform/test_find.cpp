// DosFindFirst / DosFindNext / DosFindClose, and the OS/2 wildcard rules.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/host/host.h"
#include "platform/os2.h"
#include "platform/mounts.h"
#include "support/drive_tree.h"

namespace {

// These bits widen what a search may return and demand nothing: a file with no attributes, such as
// README below, is still listed. Hidden files and directories stay out unless a test adds their
// bits.
constexpr ULONG kMask = FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED;  // what the program asks

struct Found {
  APIRET first = 0;
  APIRET last = 0;  // the code that ended the search
  std::vector<std::string> names;
};

// Runs a whole search as the program does: one entry a call, then close;
// `each` sees every entry as it is handed out. The names come back sorted:
// a search gives directory order, which the file system decides.
Found find_all(const char* spec, ULONG mask = kMask, const std::function<void(const FILEFINDBUF3&)>& each = {}) {
  Found f;
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  f.first = DosFindFirst(spec, &h, mask, &buf, sizeof buf, &count, FIL_STANDARD);
  if (f.first != NO_ERROR) {
    EXPECT_EQ(h, HDIR_CREATE) << spec;
    return f;
  }
  EXPECT_EQ(count, 1u);
  do {
    EXPECT_EQ(buf.cchName, std::string(buf.achName).size());
    f.names.push_back(buf.achName);
    if (each) each(buf);
    count = 1;
  } while ((f.last = DosFindNext(h, &buf, sizeof buf, &count)) == NO_ERROR);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosFindClose(h), NO_ERROR);
  std::sort(f.names.begin(), f.names.end());
  return f;
}

using Names = std::vector<std::string>;

TEST(Wildcards, OS2Rules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},       // a dot also matches the end of a dotless name
      {"*.*", "a.b.c", true},
      {"*.*", ".profile", true},
      {"*", "a.b", true},            // a star runs over dots
      {"*.xfn", "FONT.XFN", true},
      {"*.xfn", "font.xfn.bak", false},
      {"*.xfn", "xfn", false},
      {"*.", "README", true},
      {"*.", "a.b", false},
      {"a*b", "a.b", true},
      {"a*b", "ab", true},
      {"a*b", "abc", false},
      {"*a", "banana", true},
      {"*an*a", "banana", true},
      {"*an*x", "banana", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?.txt", "a.txt", true},     // ? takes nothing at the end of a name part
      {"a??", "a", true},
      {"??", "abc", false},
      {"?", ".x", false},
      {"x?z", "x.z", false},
      {"MKFONTDR.EXE", "mkfontdr.exe", true},
      {"mkfontdr.exe", "mkfontdr.ex", false},
      {"\xc3\xa9*", "\xc3\x89t\xc3\xa9", false},  // only A-Z fold
      {"", "", true},
      {"*", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host::wild_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(Find, ListsOnlyPlainReadOnlySystemAndArchivedFiles) {
  DriveTree t("c");
  for (const char* n : {"README", "a.xfn", "B.XFN", "c.txt", ".hidden.xfn", "hid.xfn", "sys.xfn",
                        "arc.xfn", "ro.xfn", "samba4.xfn"})
    t.write(std::string("c/X11/") + n, "12345");
  // The archived bit is in the mask, but the hidden bit alone is enough to keep this file out.
  t.set_dosattrib("c/X11/hid.xfn", FILE_HIDDEN | FILE_ARCHIVED);
  t.set_dosattrib("c/X11/sys.xfn", FILE_SYSTEM);
  t.set_dosattrib("c/X11/arc.xfn", FILE_ARCHIVED);
  t.set_readonly("c/X11/ro.xfn", true);
  // This attribute value is raw bytes, not text like "0x24". The length is given because the value
  // contains NULs. The file must still be listed as an ordinary one.
  ASSERT_EQ(::lsetxattr(t.host("c/X11/samba4.xfn").c_str(), "user.DOSATTRIB", "\0\0\3\0", 4, 0), 0);
  t.mkdir("c/X11/dir.xfn");
  // Links are left out whatever they point to: this one leads to a listed file, the next one to
  // nothing.
  std::filesystem::create_symlink(t.host("c/X11/a.xfn"), t.host("c/X11/link.xfn"));
  std::filesystem::create_symlink(t.host("c/nowhere"), t.host("c/X11/dangling.xfn"));

  const Names xfn{"B.XFN", "a.xfn", "arc.xfn", "ro.xfn", "samba4.xfn", "sys.xfn"};
  const Names all{"B.XFN", "README", "a.xfn", "arc.xfn", "c.txt", "ro.xfn", "samba4.xfn", "sys.xfn"};
  // An exact name that is absent or filtered out gives ERROR_NO_MORE_FILES, not a file-not-found
  // code. ERROR_PATH_NOT_FOUND is for the directory part, whether it is missing or is a file like
  // README. A wildcard in the directory part is an invalid name.
  struct Case {
    const char* spec;
    APIRET rc;
    Names names;
  } cases[] = {
      {"C:\\X11\\*.*", NO_ERROR, all},
      {"C:\\x11\\*", NO_ERROR, all},
      {"C:\\X11\\*.XFN", NO_ERROR, xfn},
      {"c:/x11/?.xfn", NO_ERROR, {"B.XFN", "a.xfn"}},
      {"C:\\X11\\readme", NO_ERROR, {"README"}},
      {"C:\\X11\\*.pcf", ERROR_NO_MORE_FILES, {}},
      {"C:\\X11\\hid.xfn", ERROR_NO_MORE_FILES, {}},
      {"C:\\X11\\dir.xfn", ERROR_NO_MORE_FILES, {}},
      {"C:\\X11\\link.xfn", ERROR_NO_MORE_FILES, {}},
      {"C:\\none\\*.*", ERROR_PATH_NOT_FOUND, {}},
      {"C:\\X11\\README\\*.*", ERROR_PATH_NOT_FOUND, {}},
      {"C:\\X*\\*.*", ERROR_INVALID_NAME, {}},
      {"C:\\X11\\a|*", ERROR_INVALID_NAME, {}},
      {"E:\\*.*", ERROR_INVALID_DRIVE, {}},
  };
  for (const Case& c : cases) {
    Found f = find_all(c.spec);
    EXPECT_EQ(f.first, c.rc) << c.spec;
    EXPECT_EQ(f.names, c.names) << c.spec;
  }
}

TEST(Find, EntryFieldsAndHandles) {
  DriveTree t("c");
  t.write("c/d/ro.txt", "1234567");
  t.set_readonly("c/d/ro.txt", true);
  t.write("c/d/sys.txt", "");
  t.set_dosattrib("c/d/sys.txt", FILE_SYSTEM | FILE_ARCHIVED);
  // The first search below uses the bare pattern "*.txt", which is resolved against this current
  // directory; the second names the same directory in full.
  ASSERT_EQ(DosSetCurrentDir("C:\\D"), NO_ERROR);

  HDIR h1 = HDIR_CREATE, h2 = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  // Either file may come first (directory order); each must carry its own
  // fields.
  auto check_fields = [](const FILEFINDBUF3& b) {
    if (std::string(b.achName) == "ro.txt") {
      EXPECT_EQ(b.cchName, 6);
      EXPECT_EQ(b.cbFile, 7u);
      // The match is exact: a read-only file without a stored attribute must not be reported as
      // archived too.
      EXPECT_EQ(b.attrFile, FILE_READONLY);
      EXPECT_NE(b.fdateLastWrite.value, 0);
    } else {
      EXPECT_STREQ(b.achName, "sys.txt");
      EXPECT_EQ(b.cbFile, 0u);
      EXPECT_EQ(b.attrFile, FILE_SYSTEM | FILE_ARCHIVED);
    }
  };
  ASSERT_EQ(DosFindFirst("*.txt", &h1, kMask, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  check_fields(buf);
  // Both searches share `buf`, so the name is saved before the second one overwrites it.
  const std::string first = buf.achName;
  ASSERT_EQ(DosFindFirst("C:\\d\\SYS.*", &h2, kMask, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  EXPECT_EQ(buf.attrFile, FILE_SYSTEM | FILE_ARCHIVED);
  EXPECT_NE(h1, h2);
  EXPECT_NE(h1, 0u);
  EXPECT_LT(h1, 100u);
  // An exhausted search keeps its handle and gives the same answer when asked again; only
  // DosFindClose ends it.
  EXPECT_EQ(DosFindNext(h2, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
  EXPECT_EQ(DosFindNext(h2, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
  // Running h2 to its end must not move h1, which still has the other of the two files to deliver.
  ASSERT_EQ(DosFindNext(h1, &buf, sizeof buf, &count), NO_ERROR);
  check_fields(buf);
  EXPECT_NE(first, buf.achName);
  EXPECT_EQ(DosFindClose(h1), NO_ERROR);
  EXPECT_EQ(DosFindClose(h1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosFindNext(h1, &buf, sizeof buf, &count), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosFindClose(h2), NO_ERROR);

  // A search that finds nothing leaves no handle behind: the next search
  // gets the first handle again.
  HDIR none = HDIR_CREATE;
  EXPECT_EQ(DosFindFirst("*.pcf", &none, kMask, &buf, sizeof buf, &count, FIL_STANDARD),
            ERROR_NO_MORE_FILES);
  EXPECT_EQ(count, 0u);
  HDIR again = HDIR_CREATE;
  ASSERT_EQ(DosFindFirst("*.txt", &again, kMask, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  // This holds because h1 and h2 are both closed by now; a handle leaked by the empty search would
  // have taken the number.
  EXPECT_EQ(again, h1);
  EXPECT_EQ(DosFindClose(again), NO_ERROR);
}

TEST(Find, DeletingMatchesDuringTheSearchVisitsEachOnce) {
  DriveTree t("c");
  Names want;
  for (int i = 0; i < 50; ++i) {
    std::string n = "f" + std::to_string(100 + i) + ".tmp";
    t.write("c/w/" + n, "");
    want.push_back(n);
  }
  const Found f = find_all("C:\\W\\*.TMP", kMask, [](const FILEFINDBUF3& buf) {
    EXPECT_EQ(DosDelete(("C:\\w\\" + std::string(buf.achName)).c_str()), NO_ERROR);
  });
  EXPECT_EQ(f.first, NO_ERROR);
  EXPECT_EQ(f.last, ERROR_NO_MORE_FILES);
  EXPECT_EQ(f.names, want);
  EXPECT_TRUE(t.list("c/w").empty());
}

// An entry is looked at when it is handed out, not when the search begins:
// one deleted, hidden or replaced by a link meanwhile is skipped.
TEST(Find, EntriesChangedSinceTheSearchBeganAreJudgedAsTheyAreNow) {
  DriveTree t("c");
  const Names all{"a.txt", "b.txt", "c.txt", "d.txt"};
  for (const std::string& n : all) t.write("c/w/" + n, "x");
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  ASSERT_EQ(DosFindFirst("C:\\W\\*.TXT", &h, kMask, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
  Names rest;
  // Which file came first depends on directory order, so the three still to come are worked out
  // from the name received.
  for (const std::string& n : all)
    if (n != buf.achName) rest.push_back(n);
  ASSERT_EQ(rest.size(), 3u);
  // The changes are made directly on the host, not through DosDelete or DosSetFileMode, so the
  // search has to notice them by itself.
  ASSERT_EQ(::unlink(t.host("c/w/" + rest[0]).c_str()), 0);
  t.set_dosattrib("c/w/" + rest[1], FILE_HIDDEN);
  ASSERT_EQ(::unlink(t.host("c/w/" + rest[2]).c_str()), 0);
  // The link points to a regular file that still exists and would match, so the entry is skipped
  // for being a link, not for having a missing target.
  std::filesystem::create_symlink(t.host("c/w/" + std::string(buf.achName)), t.host("c/w/" + rest[2]));
  // None of the three remaining entries qualifies any more, so this single call must pass over
  // them all and report the end.
  EXPECT_EQ(DosFindNext(h, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosFindClose(h), NO_ERROR);
}

// An entry whose status query fails (here EIO) with anything but "not
// there" ends the call with that code, first or next, and stays the next
// entry: asked again, the search goes on with it, so no entry is lost.
TEST(Find, AnEntryThatCannotBeLookedAtEndsTheCallWithItsCode) {
  DriveTree t("c");
  const Names all{"a.txt", "b.txt", "c.txt"};
  for (const std::string& n : all) t.write("c/w/" + n, "x");
  // Each round makes the status query of a different entry fail. With nth = 2, DosFindFirst
  // delivers one name, the following DosFindNext fails, and `seen` holds nth - 1 = 1 name.
  for (unsigned long nth = 1; nth <= all.size(); ++nth) {
    SCOPED_TRACE(nth);
    fault::reset_host();
    fault::arm_host_fail(nth, EIO, "stat");
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf{};
    ULONG count = 1;
    Names seen;
    APIRET rc = DosFindFirst("C:\\W\\*.TXT", &h, kMask, &buf, sizeof buf, &count, FIL_STANDARD);
    while (rc == NO_ERROR) {
      seen.push_back(buf.achName);
      rc = DosFindNext(h, &buf, sizeof buf, &count);
    }
    // Without this check, a round in which the fault was never reached could not be told from one
    // that failed for another reason.
    EXPECT_TRUE(fault::host_fired());
    EXPECT_EQ(rc, ERROR_GEN_FAILURE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(seen.size(), nth - 1);
    if (nth == 1) {
      EXPECT_EQ(h, HDIR_CREATE);  // no search was opened
      continue;
    }
    // The fault is spent: the failed entry comes next, then the rest.
    while ((rc = DosFindNext(h, &buf, sizeof buf, &count)) == NO_ERROR) seen.push_back(buf.achName);
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    // Equality with `all` shows that the failed entry was delivered on the second try and that no
    // earlier one was repeated.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, all);
  }
  // The fault state outlives this test's objects, so it is cleared for whatever runs next in the
  // process.
  fault::reset_host();
}

TEST(Find, WiderMasksAddHiddenAndDirectories) {
  DriveTree t("c");
  t.write("c/d/plain", "");
  // No attribute is set here: the leading dot alone makes the file count as hidden.
  t.write("c/d/.dot", "");
  t.mkdir("c/d/sub");
  EXPECT_EQ(find_all("C:\\d\\*", kMask | FILE_HIDDEN).names, (Names{".dot", "plain"}));
  // Each bit adds only its own kind, so ".dot" is absent here and "sub" above. The entries "." and
  // ".." are not reported even when directories are asked for.
  EXPECT_EQ(find_all("C:\\d\\*", kMask | FILE_DIRECTORY).names, (Names{"plain", "sub"}));
}

// Each entry's attributes are its own: files without any before or after
// one that has them do not make the search take the directory for one
// whose file system keeps none.
TEST(Find, AnEntryWithAttributesAmongEntriesWithout) {
  for (bool attributes_first : {true, false}) {
    SCOPED_TRACE(attributes_first ? "made first" : "made last");
    DriveTree t("c");
    if (attributes_first) t.write("c/d/hid", "");
    for (const char* n : {"a", "b", "c"}) t.write(std::string("c/d/") + n, "");
    if (!attributes_first) t.write("c/d/hid", "");
    t.set_dosattrib("c/d/hid", FILE_HIDDEN);
    EXPECT_EQ(find_all("C:\\d\\*").names, (Names{"a", "b", "c"}));
  }
}

// Where the file system keeps no extended attributes (bindfs here, as many
// FUSE and network file systems), a search learns it from its first entry
// and the directory, and gives the others their attributes from the mode
// and the name alone: read-only still shows, a dot name is still hidden.
TEST(Find, WithoutExtendedAttributesTheyAreNotAskedOfEachEntry) {
  if (std::string why = mount_unavailable("bindfs-nochmod"); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  t.mkdir("scratch");
  t.mkdir("c/d");
  Mounted m;
  ASSERT_EQ(m.mount("bindfs-nochmod", t.host("c/d"), t.host("scratch")), "");
  const Names plain{"a", "b", "c", "d", "e", "ro"};
  for (const std::string& n : plain) t.write("c/d/" + n, "x");
  t.write("c/d/.dot", "x");
  ASSERT_EQ(::chmod(t.host("scratch/bindfs-nochmod-source/ro").c_str(), 0444), 0);
  fault::reset_host();
  const Found f = find_all("C:\\d\\*", kMask, [](const FILEFINDBUF3& buf) {
    EXPECT_EQ(buf.attrFile, std::string(buf.achName) == "ro" ? FILE_READONLY : FILE_NORMAL) << buf.achName;
  });
  EXPECT_EQ(f.first, NO_ERROR);
  EXPECT_EQ(f.last, ERROR_NO_MORE_FILES);
  EXPECT_EQ(f.names, plain);
  EXPECT_LE(fault::host_calls("getxattr"), 2u);  // the first entry's and the directory's
  EXPECT_TRUE(m.unmount());
}

// The time fields as localtime(3) gives them, each conversion its own also
// when the same time comes again after another one (the last is kept).
TEST(Find, PackedTimesFollowEachTimeGiven) {
  const time_t day = 1700000000, other = day + time_t{3} * 3600 + 62, early = 100;
  for (time_t t : {day, day, other, other, day, early, early, other}) {
    SCOPED_TRACE(t);
    FDATE d{};
    FTIME tm{};
    host::pack_time(t, d, tm);
    struct tm lt {};
    ASSERT_NE(::localtime_r(&t, &lt), nullptr);
    if (lt.tm_year < 80) {
      EXPECT_EQ(d.value, (1 << 5) | 1);
      EXPECT_EQ(tm.value, 0);
      continue;
    }
    EXPECT_EQ(d.value, ((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
    EXPECT_EQ(tm.value, (lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  }
}

}  // namespace
