// DosQueryFileStamp: what tells a file and its state apart where the
// two-second times of DosQueryPathInfo cannot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crt.h"
#include "platform/os2.h"
#include "support/drive_tree.h"

namespace {

FILESTAMP stamp_of(const char* path) {
  FILESTAMP s{};
  EXPECT_EQ(DosQueryFileStamp(path, &s), NO_ERROR) << path;
  return s;
}

bool same(const FILESTAMP& a, const FILESTAMP& b) { return std::memcmp(a.abStamp, b.abStamp, sizeof a.abStamp) == 0; }

// Each change a writer can make within one two-second step, the size kept,
// changes the stamp; a look alone does not.
TEST(FileStamp, EveryChangeWithinOneSecondIsSeen) {
  DriveTree t("c");
  t.write("c/CONFIG.TCP", "SET A=1\r\n");
  const FILESTAMP first = stamp_of("C:\\CONFIG.TCP");
  char buf[32];
  FILE* f = std::fopen(t.host("c/CONFIG.TCP").c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_GT(std::fread(buf, 1, sizeof buf, f), 0u);
  std::fclose(f);
  EXPECT_TRUE(same(stamp_of("C:\\config.tcp"), first));  // read, and looked up in another case

  struct Case {
    const char* what;
    const char* shell;  // run in the drive's root
  } cases[] = {
      {"the same size, written in place", "printf 'SET A=2\\r\\n' | dd of=CONFIG.TCP conv=notrunc status=none"},
      {"another file renamed over it", "printf 'SET A=3\\r\\n' > new.tmp && mv new.tmp CONFIG.TCP"},
      {"its mode", "chmod a-w CONFIG.TCP"},
      {"a second name", "ln CONFIG.TCP other"},
      {"its last-write time put back", "touch -r other -d @0 CONFIG.TCP"},
  };
  FILESTAMP before = first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run_shell("cd '" + t.host("c") + "' && " + c.shell), 0);
    const FILESTAMP now = stamp_of("C:\\CONFIG.TCP");
    EXPECT_FALSE(same(now, before));
    before = now;
  }
}

// fOwnOnly: a file that only this user can have made or changed. A file
// made new through the platform is one; another user's, one that others
// may write, or one with a second name is not.
TEST(FileStamp, OwnOnly) {
  DriveTree t("c");
  APIRET err = 0;
  crt::TextFile* f = crt::text_create_new("C:\\MINE", &err);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(crt::text_close(f), NO_ERROR);
  EXPECT_EQ(stamp_of("C:\\MINE").fOwnOnly, 1u);
  const mode_t saved = ::umask(0);
  f = crt::text_create_new("C:\\OPEN", &err);  // no umask to narrow the mode
  ::umask(saved);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(crt::text_close(f), NO_ERROR);
  EXPECT_EQ(stamp_of("C:\\OPEN").fOwnOnly, 1u);

  t.write("c/GROUP", "x");
  ASSERT_EQ(::chmod(t.host("c/GROUP").c_str(), 0664), 0);
  EXPECT_EQ(stamp_of("C:\\GROUP").fOwnOnly, 0u);
  t.write("c/LINKED", "x");
  ASSERT_EQ(::link(t.host("c/LINKED").c_str(), t.host("elsewhere").c_str()), 0);
  EXPECT_EQ(stamp_of("C:\\LINKED").fOwnOnly, 0u);
  if (::geteuid() == 0) {
    t.write("c/THEIRS", "x");
    ASSERT_EQ(::chown(t.host("c/THEIRS").c_str(), 65534, 65534), 0);
    EXPECT_EQ(stamp_of("C:\\THEIRS").fOwnOnly, 0u);
  }
}

TEST(FileStamp, OnlyFilesHaveOne) {
  DriveTree t("c");
  t.mkdir("c/DIR");
  t.write("c/target", "x");
  ASSERT_EQ(::symlink("target", t.host("c/LINK").c_str()), 0);
  struct Case {
    const char* path;
    APIRET rc;
  } cases[] = {
      {"C:\\MISSING", ERROR_FILE_NOT_FOUND}, {"C:\\NO\\FILE", ERROR_PATH_NOT_FOUND},
      {"C:\\DIR", ERROR_ACCESS_DENIED},      {"C:\\LINK", ERROR_ACCESS_DENIED},
      {"C:\\NUL", ERROR_ACCESS_DENIED},      {"C:\\", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    FILESTAMP s{};
    EXPECT_EQ(DosQueryFileStamp(c.path, &s), c.rc) << c.path;
  }
}

}  // namespace
