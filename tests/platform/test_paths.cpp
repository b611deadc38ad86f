// OS/2 path forms, lookup without case, and symbolic links below a drive root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/host/host.h"
#include "platform/os2.h"
#include "platform/mounts.h"
#include "support/drive_tree.h"

namespace {

// The host path an OS/2 path resolves to, relative to OS2_ROOT, or "#rc".
std::string where(const DriveTree& t, const std::string& os2) {
  std::string out;
  if (APIRET rc = host::host_path(os2.c_str(), out)) return "#" + std::to_string(rc);
  if (out.rfind(t.root() + "/", 0) != 0) return "outside: " + out;
  return out.substr(t.root().size() + 1);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Paths, FormsResolveWithinTheirDrive) {
  DriveTree t("cd");
  t.mkdir("c/TCPIP/X11/misc");
  t.write("c/TCPIP/bin/mkfontdr.exe", "");
  t.mkdir("d/Fonts/75dpi");
  t.write("c/caf\xc3\xa9", "");
  ASSERT_TRUE(enter_dirs({"C:\\TCPIP", "D:\\Fonts"}));

  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  // "C:\" and 4 components of 63 and 3 separators: 3 + 252 + 3 = 258.
  const std::string deep258 = "C:\\" + repeat(std::string(63, 'p') + "\\", 3) + std::string(63, 'p');
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"C:\\TCPIP\\X11", "c/TCPIP/X11"},
      {"c:/tcpip/x11/MISC", "c/TCPIP/X11/misc"},
      {"C:\\TCPIP/X11\\misc/", "c/TCPIP/X11/misc"},
      {"C:\\\\TCPIP\\\\\\X11", "c/TCPIP/X11"},
      {"C:\\", "c"},
      {"\\", "c"},
      {"\\tcpip", "c/TCPIP"},
      {"X11", "c/TCPIP/X11"},        // relative to C:'s current directory
      {"C:X11\\misc", "c/TCPIP/X11/misc"},
      {".", "c/TCPIP"},
      {"C:", "c/TCPIP"},
      {"D:", "d/Fonts"},             // another drive's current directory
      {"d:75DPI", "d/Fonts/75dpi"},
      {"D:..\\fonts\\.\\75dpi", "d/Fonts/75dpi"},
      {"..", "c"},
      {"..\\..\\..\\TCPIP", "c/TCPIP"},
      {repeat("..\\", 200) + "TCPIP", "c/TCPIP"},  // never above the root
      {"C:\\" + repeat("../", 50), "c"},
      {"C:\\TCPIP\\bin\\mkfontdr.exe ", "c/TCPIP/bin/mkfontdr.exe"},
      {"C:\\TCPIP. .\\X11...\\misc  ", "c/TCPIP/X11/misc"},
      {"C:\\CAF\xc3\xa9", "c/caf\xc3\xa9"},   // bytes 128 to 255 kept, not folded
      {"C:\\CAF\xc3\x89", "#2"},
      {"C:\\TCPIP\\nothing", "#2"},
      {"C:\\TCPIP\\nothing\\x11", "#3"},
      {"C:\\TCPIP\\bin\\mkfontdr.exe\\x", "#3"},
      {"Q:\\TCPIP", "#15"},
      {"", "#3"},
      {"C:\\a<b", "#123"}, {"C:\\a>b", "#123"}, {"C:\\a|b", "#123"}, {"C:\\a\"b", "#123"},
      {"C:\\a:b", "#123"}, {"C:\\TCPIP\\*", "#123"}, {"C:\\TCP?P\\X11", "#123"},
      {"Q:\\a|b", "#123"},
      {"C:\\" + name255, "#2"},
      {"C:\\" + name256, "#206"},
      {"C:\\" + name256 + "\\..", "#206"},
      {deep258 + "q", "#3"},         // 259: the longest path
      {deep258 + "qq", "#206"},
      {"..\\" + deep258.substr(3) + "qq", "#206"},
  };
  for (const Case& c : cases) EXPECT_EQ(where(t, c.path), c.want) << c.path;
}

TEST(Paths, RelativePathsTooLongWithTheCurrentDirectoryAre206) {
  DriveTree t("c");
  std::string dir = std::string(100, 'a') + "/" + std::string(100, 'b');
  t.mkdir("c/" + dir);
  ASSERT_EQ(DosSetCurrentDir(("C:\\" + std::string(100, 'a') + "\\" + std::string(100, 'b')).c_str()),
            NO_ERROR);
  // 3 + 201 + 1 + 55 = 260.
  EXPECT_EQ(where(t, std::string(55, 'x')), "#206");
  EXPECT_EQ(where(t, std::string(54, 'x')), "#2");
}

TEST(Paths, CaseIsIgnoredAndTheExactSpellingWins) {
  DriveTree t("c");
  t.write("c/CONFIG.TCP", "");
  t.mkdir("c/X11/misc");
  t.mkdir("c/X11/Misc");
  t.mkdir("c/X11/MISC");
  t.write("c/X11/Misc/inside", "");
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\config.tcp", "c/CONFIG.TCP"},
      {"C:\\Config.Tcp", "c/CONFIG.TCP"},
      {"C:\\x11\\misc", "c/X11/misc"},
      {"C:\\x11\\Misc", "c/X11/Misc"},
      {"C:\\x11\\MISC", "c/X11/MISC"},
      {"C:\\x11\\mISC", "c/X11/MISC"},   // no exact match: smallest byte order
      {"C:\\x11\\Misc\\INSIDE", "c/X11/Misc/inside"},
      {"C:\\x11\\mISC\\inside", "#2"},   // the tie picks MISC, which is empty
  };
  for (const Case& c : cases) EXPECT_EQ(where(t, c.path), c.want) << c.path;
}

// A large directory's names are remembered between case-blind lookups once
// it has not changed for a while; every later change must still be seen.
TEST(Paths, RememberedDirectoryContentsFollowEveryChange) {
  DriveTree t("c");
  t.write("c/big/font.pcf", "");
  t.write("c/big/gone.pcf", "");
  ::sleep(3);  // let the directory settle so that its names are remembered
  EXPECT_EQ(where(t, "C:\\BIG\\FONT.PCF"), "c/big/font.pcf");
  EXPECT_EQ(where(t, "C:\\BIG\\GONE.PCF"), "c/big/gone.pcf");
  EXPECT_EQ(where(t, "C:\\BIG\\NEW.PCF"), "#2");
  t.write("c/big/New.pcf", "");                       // made by another program
  EXPECT_EQ(where(t, "C:\\BIG\\NEW.PCF"), "c/big/New.pcf");
  t.write("c/big/FONT.pcf", "");                      // now the smallest spelling
  EXPECT_EQ(where(t, "C:\\big\\Font.Pcf"), "c/big/FONT.pcf");
  ::unlink(t.host("c/big/gone.pcf").c_str());
  EXPECT_EQ(where(t, "C:\\BIG\\GONE.PCF"), "#2");
  int h = -1;
  ASSERT_EQ(backend::open_file("C:\\BIG\\NEW.PCF", backend::Open::write_truncate, &h), NO_ERROR);
  ::close(h);
  EXPECT_EQ(t.list("c/big"), (std::vector<std::string>{"FONT.pcf", "New.pcf", "font.pcf"}));
}

// The names a case-blind scan keeps answer as the scan itself does: of the
// spellings that differ only in case, the smallest in byte order, also for
// a name added by a move of this process.
TEST(Paths, KeptNamesAnswerAsTheScan) {
  DriveTree t("c");
  for (const char* n : {"c/b/font.pcf", "c/b/FONT.pcf", "c/b/Font.pcf", "c/b/other.pcf", "c/a/K14.pcf"}) t.write(n, "");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(where(t, "C:\\B\\fONT.PCF"), "c/b/FONT.pcf") << round;
    EXPECT_EQ(where(t, "C:\\B\\OTHER.pcf"), "c/b/other.pcf") << round;
    EXPECT_EQ(where(t, "C:\\B\\NONE.pcf"), "#2") << round;
  }
  ASSERT_EQ(DosMove("C:\\a\\K14.pcf", "C:\\b\\K14.pcf"), NO_ERROR);
  t.write("c/a/k14.PCF", "");
  ASSERT_EQ(DosMove("C:\\a\\k14.PCF", "C:\\b\\k14.PCF"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(where(t, "C:\\B\\k14.pcf"), "c/b/K14.pcf");
}

// A directory that has just changed keeps its names only briefly, and the
// names this process moves into it are added to what it keeps: a run of
// moves into a new directory scans it once, and still never makes a second
// entry of a name that differs only in case, nor misses another program's.
TEST(Paths, NamesMovedIntoANewDirectoryAreKnownAtOnce) {
  DriveTree t("c");
  t.write("c/old/k14.pcf", "k");
  t.write("c/old/jiskan16.pcf", "j");
  t.write("c/new/font.pcf", "f");
  EXPECT_EQ(where(t, "C:\\NEW\\NOTHERE.PCF"), "#2");  // scans the fresh directory
  ASSERT_EQ(DosMove("C:\\old\\k14.pcf", "C:\\new\\k14.pcf"), NO_ERROR);
  ASSERT_EQ(DosMove("C:\\old\\jiskan16.pcf", "C:\\new\\jiskan16.pcf"), NO_ERROR);
  EXPECT_EQ(where(t, "C:\\NEW\\K14.PCF"), "c/new/k14.pcf");
  int h = -1;
  EXPECT_EQ(backend::open_file("C:\\new\\K14.PCF", backend::Open::write_new, &h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosMove("C:\\new\\font.pcf", "C:\\new\\JISKAN16.PCF"), ERROR_ACCESS_DENIED);
  t.write("c/new/Other.pcf", "o");  // another program's
  ::usleep(150 * 1000);
  EXPECT_EQ(where(t, "C:\\NEW\\OTHER.PCF"), "c/new/Other.pcf");
  EXPECT_EQ(t.list("c/new"), (std::vector<std::string>{"Other.pcf", "font.pcf", "jiskan16.pcf", "k14.pcf"}));
}

// The names of large directories (more than one block of the kept table),
// two of them asked in turn (each scan may drop the other's table), and
// names moved in afterwards (kept beside the table, then sorted in) answer
// as a scan would.
TEST(Paths, LargeDirectoriesAnswerAsTheScan) {
  DriveTree t("c");
  char name[40];
  for (int i = 0; i < 6000; ++i) {
    std::snprintf(name, sizeof name, "c/one/Font%05d.PCF", i);
    t.write(name, "");
    std::snprintf(name, sizeof name, "c/two/font%05d.pcf", i);
    t.write(name, "");
  }
  t.write("c/one/FONT05999.PCF", "");  // a smaller spelling of the last one
  for (int i = 0; i < 6000; i += 7) {
    char num[8];
    std::snprintf(num, sizeof num, "%05d", i);
    const std::string n = num;
    EXPECT_EQ(where(t, "C:\\ONE\\FONT" + n + ".pcf"), i == 5999 ? "c/one/FONT05999.PCF" : "c/one/Font" + n + ".PCF");
    EXPECT_EQ(where(t, "C:\\TWO\\FONT" + n + ".PCF"), "c/two/font" + n + ".pcf");
  }
  EXPECT_EQ(where(t, "C:\\one\\font05999.pcf"), "c/one/FONT05999.PCF");
  EXPECT_EQ(where(t, "C:\\ONE\\FONT06000.PCF"), "#2");
  for (int i = 10; i < 80; ++i) t.write("c/src/Moved" + std::to_string(i) + ".pcf", "");
  for (int i = 10; i < 80; ++i) {
    const std::string n = "Moved" + std::to_string(i) + ".pcf";
    ASSERT_EQ(DosMove(("C:\\src\\" + n).c_str(), ("C:\\one\\" + n).c_str()), NO_ERROR);
    EXPECT_EQ(where(t, "C:\\ONE\\MOVED" + std::to_string(i) + ".PCF"), "c/one/" + n);
  }
  for (int i = 10; i < 80; i += 9)
    EXPECT_EQ(where(t, "C:\\one\\moved" + std::to_string(i) + ".PCF"), "c/one/Moved" + std::to_string(i) + ".pcf");
  EXPECT_EQ(where(t, "C:\\ONE\\MOVED80.PCF"), "#2");
  EXPECT_EQ(t.list("c/one").size(), 6071u);
}

// A name table keeps the names of up to 1,024 entries and only their
// hashes above that, unless it is made to keep every name: a name that is
// there then answers "one of that hash is there" (-1), to be settled by a
// scan, and a name that is not answers 0 at once.
TEST(NameTables, KeepHashesOnlyAboveOneThousandAndTwentyFourNames) {
  struct Case {
    int names;
    bool every_name;
    int present;  // what find answers for a name that is there
  };
  for (const Case c : {Case{1, false, 1}, Case{1024, false, 1}, Case{1025, false, -1}, Case{2048, false, -1},
                       Case{2049, false, -1}, Case{2048, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.names) + (c.every_name ? " names, every name kept" : " names"));
    host::NameIndex index(c.every_name);
    char name[32];
    for (int i = 0; i < c.names; ++i) {
      std::snprintf(name, sizeof name, "Font%05d.pcf", i);
      index.append(name);
    }
    index.sort();
    std::string best;
    for (int i : {0, c.names / 2, c.names - 1}) {
      std::snprintf(name, sizeof name, "FONT%05d.PCF", i);
      best.clear();
      EXPECT_EQ(index.find(name, best), c.present) << name;
      if (c.present == 1) {
        EXPECT_EQ(best, "Font" + std::string(name).substr(4, 5) + ".pcf");
      }
    }
    EXPECT_EQ(index.find("NOTHERE.PCF", best), 0);
    // Hashes alone take 4 bytes a name.
    if (c.present == -1) {
      EXPECT_LE(index.bytes(), 4u * static_cast<std::size_t>(c.names) + 64);
    }
  }
}

// Waits for the start of the next second of the real-time clock, and 20 ms
// more: file systems stamp times from a coarse clock a tick behind.
void await_next_second() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t start = now.tv_sec;
  while (now.tv_sec == start) {
    struct timespec ms {0, 1000000L};
    ::nanosleep(&ms, nullptr);
    ::clock_gettime(CLOCK_REALTIME, &now);
  }
  struct timespec margin {0, 20000000L};
  ::nanosleep(&margin, nullptr);
}

bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The freshness rules of the name tables, on a file system whose times are
// whole seconds, where another program's entry made within the second of
// the scan leaves the directory's times as the table recorded them. A
// table of a directory whose modification or change time is less than two
// seconds old is fresh and answers for 100 ms only: 150 ms later the
// other program's entry is found. The cases: a directory changed just now,
// and one whose modification time was set back (as an unpacker restores
// it) while its change time is new, which its modification time alone
// would call settled.
TEST(NameTables, AFreshTableAnswersForATenthOfASecondOnly) {
  if (std::string why = mount_unavailable("ext4-seconds"); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  t.mkdir("scratch");
  Mounted m;
  ASSERT_EQ(m.mount("ext4-seconds", t.host("c"), t.host("scratch")), "");
  backend::reinit();
  for (const bool set_back : {false, true}) {
    SCOPED_TRACE(set_back ? "modification time set back" : "changed just now");
    bool shown = false;
    // A case that crosses a second boundary changes the directory's times
    // and shows nothing; it is tried again.
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
      const std::string dir = std::string(set_back ? "c/back" : "c/new") + std::to_string(attempt);
      const std::string os2 = std::string(set_back ? "C:\\BACK" : "C:\\NEW") + std::to_string(attempt);
      t.write(dir + "/a.pcf", "");
      const std::string host_dir = t.host(dir);
      struct timespec back[2] = {{0, UTIME_OMIT}, {0, 0}};
      back[1].tv_sec = std::time(nullptr) - 10;
      await_next_second();
      if (set_back) {
        ASSERT_EQ(::utimensat(AT_FDCWD, host_dir.c_str(), back, 0), 0);
      } else {
        t.write(dir + "/b.pcf", "");
      }
      EXPECT_EQ(where(t, os2 + "\\LATE.PCF"), "#2");  // the scan that makes the table
      struct stat before {}, after {};
      ASSERT_EQ(::stat(host_dir.c_str(), &before), 0);
      t.write(dir + "/Late.pcf", "");  // another program's
      if (set_back) {
        ASSERT_EQ(::utimensat(AT_FDCWD, host_dir.c_str(), back, 0), 0);
      }
      ASSERT_EQ(::stat(host_dir.c_str(), &after), 0);
      ::usleep(150 * 1000);
      if (!same_times(before, after)) continue;
      shown = true;
      EXPECT_EQ(where(t, os2 + "\\LATE.PCF"), dir + "/Late.pcf");
    }
    EXPECT_TRUE(shown) << "each try crossed a second";
  }
  backend::reinit();
  EXPECT_TRUE(m.unmount());
}

// A recovery's pass over a directory, a file this process makes there and
// a rename of the directory leave later lookups answering as a scan would:
// hidden names and the smallest spelling included, the new file known at
// once in any case, leftovers the recovery removed gone, and another
// program's entry seen once the directory's fresh names have aged.
TEST(Paths, NamesSeenByARecoveryAnswerAsTheScan) {
  DriveTree t("c");
  for (const char* n : {"c/d/font.pcf", "c/d/FONT.pcf", "c/d/.hidden", "c/d/other.pcf"}) t.write(n, "");
  t.write("c/e/.x11cfg-copy-7-1", "copy under way");
  t.write("c/e/kept.pcf", "");
  for (const char* d : {"C:\\d", "C:\\e"}) ASSERT_EQ(DosRecoverDir(d), NO_ERROR);
  EXPECT_EQ(where(t, "C:\\D\\Font.PCF"), "c/d/FONT.pcf");
  EXPECT_EQ(where(t, "C:\\D\\.HIDDEN"), "c/d/.hidden");
  EXPECT_EQ(where(t, "C:\\D\\NONE.PCF"), "#2");
  EXPECT_EQ(where(t, "C:\\E\\.X11CFG-COPY-7-1"), "#2");
  EXPECT_EQ(where(t, "C:\\E\\KEPT.PCF"), "c/e/kept.pcf");

  int h = -1;
  ASSERT_EQ(backend::open_file("C:\\D\\New.pcf", backend::Open::write_new, &h), NO_ERROR);
  ::close(h);
  EXPECT_EQ(where(t, "C:\\D\\NEW.PCF"), "c/d/New.pcf");
  EXPECT_EQ(backend::open_file("C:\\D\\NEW.PCF", backend::Open::write_new, &h), ERROR_ACCESS_DENIED);

  ASSERT_EQ(DosMove("C:\\D", "C:\\Moved"), NO_ERROR);
  EXPECT_EQ(where(t, "C:\\MOVED\\font.PCF"), "c/Moved/FONT.pcf");
  EXPECT_EQ(where(t, "C:\\MOVED\\NEW.PCF"), "c/Moved/New.pcf");
  EXPECT_EQ(where(t, "C:\\MOVED\\LATER.PCF"), "#2");
  t.write("c/Moved/Later.pcf", "");  // another program's
  ::usleep(150 * 1000);
  EXPECT_EQ(where(t, "C:\\MOVED\\LATER.PCF"), "c/Moved/Later.pcf");
  EXPECT_EQ(t.list("c/Moved"), (std::vector<std::string>{".hidden", "FONT.pcf", "Later.pcf", "New.pcf", "font.pcf", "other.pcf"}));
}

// A link below a drive root, absolute or relative, to a place inside the
// drive or outside it, is never followed, and a path through or to one is
// refused with 5 by every service: never 2 or 3, which a caller would read
// as "not installed" and skip.
TEST(Paths, LinksBelowADriveRootAreNeverFollowedAndAnswer5) {
  DriveTree t("c");
  t.write("c/Real/X11/file", "data");
  t.write("elsewhere/secret", "s");
  namespace fs = std::filesystem;
  fs::create_directory_symlink(t.host("c/Real"), t.host("c/abslink"));
  fs::create_directory_symlink("Real", t.host("c/TCPIP"));             // relative, same drive
  fs::create_directory_symlink("../..", t.host("c/Real/X11/up"));      // relative, up to the root
  fs::create_directory_symlink(t.host("elsewhere"), t.host("c/Real/out"));
  fs::create_directory_symlink("../../elsewhere", t.host("c/Real/esc"));  // relative, leaves the drive
  fs::create_symlink("file", t.host("c/Real/X11/flink"));
  fs::create_symlink("missing", t.host("c/dangling"));
  const char* const through[] = {
      "C:\\TCPIP",           "C:\\tcpip\\X11",         "C:\\TCPIP\\X11\\file", "C:\\TCPIP\\missing",
      "C:\\abslink\\X11",    "C:\\Real\\X11\\UP",      "C:\\Real\\X11\\up\\Real",
      "C:\\Real\\out\\secret", "C:\\Real\\ESC\\secret", "C:\\Real\\X11\\flink",
      "C:\\dangling",        "C:\\dangling\\x",
  };
  for (const char* path : through) {
    SCOPED_TRACE(path);
    std::string file = std::string(path) + "\\new";
    EXPECT_EQ(where(t, path), "#5");
    int h = -1;
    EXPECT_EQ(backend::open_file(path, backend::Open::read, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(backend::open_file(path, backend::Open::write_truncate, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(backend::open_file(file.c_str(), backend::Open::write_new, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosSetCurrentDir(path), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete(path), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDeleteDir(path), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosCopy(path, "C:\\copy", DCPY_EXISTING), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosCopy("C:\\Real\\X11\\file", path, DCPY_EXISTING), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosMove(path, "C:\\moved"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosMove("C:\\Real\\X11\\file", file.c_str()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosSetFileMode(path, FILE_NORMAL, 0), ERROR_ACCESS_DENIED);
    FILESTATUS3 info{};
    EXPECT_EQ(DosQueryPathInfo(path, FIL_STANDARD, &info, sizeof info), ERROR_ACCESS_DENIED);
    HDIR hdir = HDIR_CREATE;
    FILEFINDBUF3 buf{};
    ULONG count = 1;
    const std::string pattern = std::string(path) + "\\*";
    EXPECT_EQ(DosFindFirst(pattern.c_str(), &hdir, FILE_NORMAL, &buf, sizeof buf, &count, FIL_STANDARD),
              ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(where(t, "C:\\Real\\X11\\file"), "c/Real/X11/file");
  EXPECT_EQ(t.read("c/Real/X11/file"), "data");
  EXPECT_EQ(t.read("elsewhere/secret"), "s");
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"Real", "TCPIP", "abslink", "dangling"}));
  EXPECT_EQ(t.list("c/Real"), (std::vector<std::string>{"X11", "esc", "out"}));
  EXPECT_EQ(t.list("c/Real/X11"), (std::vector<std::string>{"file", "flink", "up"}));
  EXPECT_EQ(t.list("elsewhere"), std::vector<std::string>{"secret"});
}

TEST(Paths, LinkInTheHostWorkingDirectoryPathIsResolvedToTheRealDirectory) {
  DriveTree t("c");
  t.mkdir("c/Real/Sub");
  std::filesystem::create_directory_symlink(t.host("c/Real"), t.host("c/alias"));
  ASSERT_TRUE(enter_host_dir(t.host("c/alias/Sub")));
  EXPECT_EQ(where(t, "."), "c/Real/Sub");
}

}  // namespace
