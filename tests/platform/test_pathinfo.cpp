// DosQueryPathInfo: full names and entry information.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/fault.h"
#include "platform/os2.h"
#include "support/drive_tree.h"

namespace {

// Folds both outcomes into one string so that a table can hold either: the name on NO_ERROR,
// otherwise "#" and the return code, as "#15" for a drive that is not there. The buffer starts
// uninitialized and is read only after success.
std::string full_name(const std::string& path) {
  char buf[CCHMAXPATH];
  APIRET rc = DosQueryPathInfo(path.c_str(), FIL_QUERYFULLNAME, buf, sizeof buf);
  return rc == NO_ERROR ? std::string(buf) : "#" + std::to_string(rc);
}

TEST(QueryPathInfo, FullNameFromEachDrivesCurrentDirectory) {
  DriveTree t("cd");
  t.mkdir("c/Work/Deep");
  t.mkdir("d/Here");
  // Spelled in another case on purpose: the current directory keeps the
  // spelling on disk, and so does the full name built on it.
  ASSERT_TRUE(enter_dirs({"c:\\work\\deep", "D:\\Here"}));
  // 3 + 250 + 1 + 10 = 264 characters. Each component is below the 255 a name may have, so the 206
  // expected for it comes from the length of the whole path.
  const std::string long_name = "C:\\" + std::string(250, 'a') + "\\" + std::string(10, 'b');
  struct Case {
    std::string path;
    // The expected name, or "#" and the expected code, in the form full_name returns.
    const char* full;
  } cases[] = {
      {"TCPIP", "C:\\Work\\Deep\\TCPIP"},          // the current drive is C:
      {"C:TCPIP", "C:\\Work\\Deep\\TCPIP"},
      {"c:tcpip\\", "C:\\Work\\Deep\\tcpip"},      // the drive letter in upper case, the rest as written
      {"D:x\\y", "D:\\Here\\x\\y"},
      {"D:", "D:\\Here"},
      {"C:", "C:\\Work\\Deep"},
      {"\\TCPIP", "C:\\TCPIP"},
      {"C:\\", "C:\\"},
      {"..\\..\\..\\..\\up", "C:\\up"},            // ".." stops at the root
      {"d:/a//b/./c/..", "D:\\a\\b"},
      {"C:\\TCPIP. \\X11 ", "C:\\TCPIP\\X11"},     // trailing blanks and dots dropped
      {"C:\\missing\\deeper", "C:\\missing\\deeper"},  // nothing need exist
      {"NUL", "\\DEV\\NUL"},
      {"c:\\dev\\nul", "\\DEV\\NUL"},
      {"C:\\TCPIP\\nul.txt", "\\DEV\\NUL"},
      {"con", "\\DEV\\CON"},
      {"C:\\x\\PRN", "#5"},
      {"Q:\\x", "#15"},
      {"C:\\a*b", "#123"},
      {"C:\\a|b", "#123"},
      {"", "#3"},
      {long_name, "#206"},
  };
  for (const Case& c : cases) EXPECT_EQ(full_name(c.path), c.full) << c.path;
  // Nothing was created on the way.
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"Work"}));
}

TEST(QueryPathInfo, FullNameBufferAndLevel) {
  DriveTree t("c");
  char buf[CCHMAXPATH];
  const char* want = "C:\\TCPIP";  // 8 bytes and the NUL
  EXPECT_EQ(DosQueryPathInfo("\\TCPIP", FIL_QUERYFULLNAME, buf, 8), ERROR_BUFFER_OVERFLOW);
  // The size passed decides, not the real size of the array: 9 is the smallest that holds the name
  // with its NUL.
  ASSERT_EQ(DosQueryPathInfo("\\TCPIP", FIL_QUERYFULLNAME, buf, 9), NO_ERROR);
  EXPECT_STREQ(buf, want);
  EXPECT_EQ(DosQueryPathInfo("\\TCPIP", 2, buf, sizeof buf), ERROR_INVALID_LEVEL);
  EXPECT_EQ(DosQueryPathInfo(nullptr, FIL_QUERYFULLNAME, buf, sizeof buf), ERROR_INVALID_PARAMETER);
}

struct Info {
  APIRET rc;
  ULONG attr = 0;
  ULONG size = 0;
};

// Copies attributes and size whatever the return code is. The structure starts zeroed, so these
// are defined values even after a failure, but they mean something only when rc is NO_ERROR.
Info standard(const char* path) {
  FILESTATUS3 st{};
  Info i{DosQueryPathInfo(path, FIL_STANDARD, &st, sizeof st)};
  i.attr = st.attrFile;
  i.size = st.cbFile;
  return i;
}

TEST(QueryPathInfo, StandardAttributesAndCodes) {
  DriveTree t("c");
  t.write("c/plain", "12345");
  t.write("c/ro", "r");
  // Read-only is set through the host's permissions, the other attributes of c/marked through its
  // stored attribute value; the table checks that each source reaches attrFile.
  t.set_readonly("c/ro", true);
  t.write("c/marked", "m");
  t.set_dosattrib("c/marked", FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED);
  t.write("c/.dot", "");
  t.mkdir("c/Dir/sub");
  t.mkdir("c/.hiddendir");
  // The target exists, so the refusal expected for this entry is owed to its being a link and not
  // to a missing target.
  ASSERT_EQ(::symlink("plain", t.host("c/0001").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", t.host("c/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.host("c/fifo").c_str(), 0644), 0);
  struct Case {
    const char* path;
    APIRET rc;
    // Compared, like size, only in rows that expect NO_ERROR; the zeros in failing rows are
    // fillers.
    ULONG attr;
    ULONG size;
  } cases[] = {
      {"C:\\plain", NO_ERROR, FILE_NORMAL, 5},
      {"c:\\PLAIN", NO_ERROR, FILE_NORMAL, 5},  // any case spelling
      {"C:\\ro", NO_ERROR, FILE_READONLY, 1},
      {"C:\\marked", NO_ERROR, FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED, 1},
      {"C:\\.dot", NO_ERROR, FILE_HIDDEN, 0},
      {"C:\\dir", NO_ERROR, FILE_DIRECTORY, 0},
      {"C:\\Dir\\sub\\", NO_ERROR, FILE_DIRECTORY, 0},
      {"C:\\.hiddendir", NO_ERROR, FILE_DIRECTORY | FILE_HIDDEN, 0},
      {"C:\\", NO_ERROR, FILE_DIRECTORY, 0},
      // A link, dangling or not, and a fifo exist: refused, never "missing".
      {"C:\\0001", ERROR_ACCESS_DENIED, 0, 0},
      {"C:\\dangling", ERROR_ACCESS_DENIED, 0, 0},
      {"C:\\fifo", ERROR_ACCESS_DENIED, 0, 0},
      {"C:\\none", ERROR_FILE_NOT_FOUND, 0, 0},
      {"C:\\none\\x", ERROR_PATH_NOT_FOUND, 0, 0},
      {"C:\\plain\\x", ERROR_PATH_NOT_FOUND, 0, 0},
      {"Q:\\x", ERROR_INVALID_DRIVE, 0, 0},
      {"C:\\a?", ERROR_INVALID_NAME, 0, 0},
  };
  for (const Case& c : cases) {
    Info i = standard(c.path);
    EXPECT_EQ(i.rc, c.rc) << c.path;
    if (c.rc != NO_ERROR) continue;
    EXPECT_EQ(i.attr, c.attr) << c.path;
    EXPECT_EQ(i.size, c.size) << c.path;
  }
}

TEST(QueryPathInfo, StandardDatesAndBuffer) {
  DriveTree t("c");
  t.write("c/f", "x");
  // 2001-02-03 04:05:06 local time: the date and two-second time fields.
  struct tm lt {};
  // struct tm counts years from 1900 and months from 0: 101 is 2001 and 1 is February.
  lt.tm_year = 101;
  lt.tm_mon = 1;
  lt.tm_mday = 3;
  lt.tm_hour = 4;
  lt.tm_min = 5;
  lt.tm_sec = 6;
  // Lets mktime work out whether daylight saving time applies, so the local hour stays 4 in
  // whatever time zone the test runs.
  lt.tm_isdst = -1;
  // Access time first, then modification time. Both are equal, which the comparison of the two
  // dates below relies on.
  const struct timespec times[2] = {{std::mktime(&lt), 0}, {std::mktime(&lt), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.host("c/f").c_str(), times, 0), 0);
  FILESTATUS3 st{};
  ASSERT_EQ(DosQueryPathInfo("C:\\f", FIL_STANDARD, &st, sizeof st), NO_ERROR);
  // Years count from 1980, so 2001 is 21: 10752 + 64 + 3 = 10819.
  EXPECT_EQ(st.fdateLastWrite.value, (21 << 9) | (2 << 5) | 3);
  // Seconds are stored halved, so 6 becomes 3: 8192 + 160 + 3 = 8355.
  EXPECT_EQ(st.ftimeLastWrite.value, (4 << 11) | (5 << 5) | 3);
  EXPECT_EQ(st.fdateLastAccess.value, st.fdateLastWrite.value);
  // One byte short of the structure is refused.
  EXPECT_EQ(DosQueryPathInfo("C:\\f", FIL_STANDARD, &st, sizeof st - 1), ERROR_BUFFER_OVERFLOW);
}

TEST(QueryPathInfo, PassesTheSeam) {
  DriveTree t("c");
  t.write("c/f", "x");
  // Starts the call count afresh; the total of 2 checked below depends on it.
  fault::reset();
  // Arms a failure for the first call only: the same query succeeds right after it.
  fault::arm_fail(1, ERROR_GEN_FAILURE, "DosQueryPathInfo");
  EXPECT_EQ(standard("C:\\f").rc, ERROR_GEN_FAILURE);
  EXPECT_EQ(standard("C:\\f").rc, NO_ERROR);
  // The call that was made to fail is counted as well as the one that succeeded.
  EXPECT_EQ(fault::calls(), 2u);
  // The fault state outlives this test's locals, so it is cleared for tests that run later in the
  // same process.
  fault::reset();
}

}  // namespace
