// The os2attrib tool, run as a program: what it shows and what it changes
// on the host (the owner-write bit and user.DOSATTRIB).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using ToolRun = ChildEnd;

// os2attrib with `args` (shell words) on the tree, `env` (shell words)
// before it.
ToolRun os2attrib(const DriveTree& t, const std::string& args, const std::string& env = "") {
  return run_tool(t.root(), "os2attrib", args, env);
}

// "ro 0x21": the owner-write bit and the text of user.DOSATTRIB ("-" when
// absent) of a host entry.
std::string host_bits(const DriveTree& t, const std::string& rel) {
  struct stat st {};
  if (::lstat(t.host(rel).c_str(), &st) != 0) return "missing";
  char v[32] = {};
  ssize_t n = ::lgetxattr(t.host(rel).c_str(), "user.DOSATTRIB", v, sizeof v - 1);
  return std::string((st.st_mode & S_IWUSR) ? "rw " : "ro ") + (n > 0 ? std::string(v, static_cast<size_t>(n)) : "-");
}

// A small directory: two plain files, a hidden and a system one, and a
// directory whose name the pattern also matches.
void make_dir(const DriveTree& t) {
  t.write("c/X/a.txt", "a");
  t.write("c/X/B.TXT", "b");
  t.write("c/X/hid.txt", "h");
  t.set_dosattrib("c/X/hid.txt", 0x2);
  t.write("c/X/sys.txt", "s");
  t.set_dosattrib("c/X/sys.txt", 0x4);
  t.mkdir("c/X/sub.txt");
}

TEST(Os2Attrib, SetsAndClearsThroughWildcards) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of the test trees has no user extended attributes";
  make_dir(t);
  struct Step {
    const char* args;
    const char *a, *b, *hid, *sys, *sub;  // host bits after the step
  } steps[] = {
      {"+R +A 'C:\\x\\*.txt'", "ro 0x20", "ro 0x20", "ro 0x22", "ro 0x24", "rw -"},
      {"-r 'C:\\X\\a.txt'", "rw 0x20", "ro 0x20", "ro 0x22", "ro 0x24", "rw -"},
      {"-A -H +S 'C:\\X\\?.TXT'", "rw 0x4", "ro 0x4", "ro 0x22", "ro 0x24", "rw -"},
      {"-R -H -S -A 'C:\\X\\*'", "rw -", "rw -", "rw -", "rw -", "rw -"},
      {"+H 'C:\\X\\sub.txt'", "rw -", "rw -", "rw -", "rw -", "rw 0x2"},  // named, a directory changes too
      {"+A +R -A 'C:\\X\\a.txt'", "ro -", "rw -", "rw -", "rw -", "rw 0x2"},  // the last switch of a letter wins
      {"-A -R +A 'C:\\X\\a.txt'", "rw 0x20", "rw -", "rw -", "rw -", "rw 0x2"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    ToolRun r = os2attrib(t, s.args);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(host_bits(t, "c/X/a.txt"), s.a);
    EXPECT_EQ(host_bits(t, "c/X/B.TXT"), s.b);
    EXPECT_EQ(host_bits(t, "c/X/hid.txt"), s.hid);
    EXPECT_EQ(host_bits(t, "c/X/sys.txt"), s.sys);
    EXPECT_EQ(host_bits(t, "c/X/sub.txt"), s.sub);
  }
  // The changes go through the platform's services, as x11cfg's would.
  ToolRun traced = os2attrib(t, "+S 'C:\\X\\a.txt'", "X11CFG_TRACE=-");
  EXPECT_NE(traced.err.find("DosFindFirst(\"C:\\X\\a.txt\", 0x37) = 0"), std::string::npos) << traced.err;
  EXPECT_NE(traced.err.find("DosSetFileMode(\"C:\\X\\a.txt\", 0x24) = 0"), std::string::npos) << traced.err;
}

TEST(Os2Attrib, ShowsEachMatchAndReportsMisses) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of the test trees has no user extended attributes";
  make_dir(t);
  t.set_readonly("c/X/a.txt", true);
  ToolRun r = os2attrib(t, "'C:\\x\\*.TXT' 'C:\\none\\*' 'C:\\X\\sub.txt' 'C:\\X\\*.zz'");
  EXPECT_EQ(r.status(), 1);
  // Sorted by name as the host hands them out is not promised: compare as sets.
  for (const char* line : {"R---  C:\\x\\a.txt\n", "----  C:\\x\\B.TXT\n", "-H--  C:\\x\\hid.txt\n",
                           "--S-  C:\\x\\sys.txt\n", "----  C:\\X\\sub.txt\\\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.out.find("C:\\x\\sub.txt"), std::string::npos) << "a wildcard matched a directory";
  EXPECT_EQ(r.err,
            "os2attrib: C:\\none\\*: path not found\n"
            "os2attrib: C:\\X\\*.zz: file not found\n");
}

// A name that starts with a dot is hidden whatever its attributes say: -H
// clears the hidden bit it may also have, makes the other changes asked
// for, and says that the file stays hidden (exit 1), where answering 0
// would claim a change that did not happen. A file hidden by its bit alone
// is shown.
TEST(Os2Attrib, ClearingHiddenOfADotFileSaysItStaysHidden) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of the test trees has no user extended attributes";
  t.write("c/X/.DS_Store", "d");
  t.set_dosattrib("c/X/.DS_Store", 0x02);
  t.set_readonly("c/X/.DS_Store", true);
  t.write("c/X/hid.txt", "h");
  t.set_dosattrib("c/X/hid.txt", 0x02);

  ToolRun r = os2attrib(t, "-R -H 'C:\\X\\*'");
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.err, "os2attrib: C:\\X\\.DS_Store stays hidden: a name that starts with a dot always is\n");
  EXPECT_EQ(host_bits(t, "c/X/.DS_Store"), "rw -");
  EXPECT_EQ(host_bits(t, "c/X/hid.txt"), "rw -");
  EXPECT_EQ(os2attrib(t, "'C:\\X\\*'").out.find("-H--  C:\\X\\hid.txt"), std::string::npos);
  EXPECT_NE(os2attrib(t, "'C:\\X\\*'").out.find("-H--  C:\\X\\.DS_Store\n"), std::string::npos);

  // Setting it, or leaving H alone, is no failure.
  EXPECT_EQ(os2attrib(t, "+H +A 'C:\\X\\.DS_Store'").status(), 0);
  EXPECT_EQ(host_bits(t, "c/X/.DS_Store"), "rw 0x22");
}

// A path that ends in a separator, ".", or ".." names a directory itself:
// it is shown and changed under its own full name, never under its name
// doubled (the decoys C:\X\sub\sub and C:\X\X would take that change).
TEST(Os2Attrib, DirectoriesNamedBySeparatorDotAndDotDot) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of TMPDIR has no user extended attributes";
  t.write("c/X/a.txt", "a");
  t.write("c/X/sub/sub", "decoy");
  t.write("c/X/X", "decoy");
  struct Case {
    const char* path;
    const char* shown;    // the listing
    const char* changed;  // the host entry that +S changes
  } cases[] = {
      {"'C:\\X\\sub\\'", "----  C:\\X\\sub\\\n", "c/X/sub"},
      {"'C:\\X\\sub/'", "----  C:\\X\\sub\\\n", "c/X/sub"},
      {"'C:\\X\\sub\\.'", "----  C:\\X\\sub\\\n", "c/X/sub"},
      {"'C:\\X\\sub\\..'", "----  C:\\X\\\n", "c/X"},
      {"'C:\\X\\.'", "----  C:\\X\\\n", "c/X"},
      {"'X\\sub\\'", "----  C:\\X\\sub\\\n", "c/X/sub"},  // relative to C:'s current directory
      {"'C:\\x\\SUB\\'", "----  C:\\x\\sub\\\n", "c/X/sub"},  // the entry's own spelling
      {"'C:\\X\\sub\\..\\a.txt'", "----  C:\\X\\a.txt\n", "c/X/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolRun shown = os2attrib(t, c.path);
    EXPECT_EQ(shown.status(), 0);
    EXPECT_EQ(shown.out, c.shown);
    EXPECT_EQ(shown.err, "");
    ToolRun set = os2attrib(t, std::string("+S ") + c.path);
    EXPECT_EQ(set.status(), 0) << set.err;
    for (const char* rel : {"c/X", "c/X/sub", "c/X/a.txt", "c/X/sub/sub", "c/X/X"})
      EXPECT_EQ(host_bits(t, rel), std::string(rel) == c.changed ? "rw 0x4" : "rw -") << rel;
    ASSERT_EQ(os2attrib(t, std::string("-S ") + c.path).status(), 0);
  }
}

// /S: the files that match in the directory and in every directory below
// it (hidden directories included), each directory's own files before its
// subdirectories'; directories themselves never match.
TEST(Os2Attrib, SlashSWalksTheTree) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of TMPDIR has no user extended attributes";
  t.write("c/T/a.txt", "");
  t.write("c/T/d1/b.txt", "");
  t.write("c/T/d1/x.dat", "");
  t.write("c/T/d1/d2/c.txt", "");
  t.write("c/T/.hid/e.txt", "");
  t.mkdir("c/T/dir.txt");
  t.write("c/U/b.txt", "");  // beside the tree, never reached
  struct Case {
    const char* args;
    int status;
    std::vector<std::string> shown;  // in this order where one directory holds the other
    const char* err;
  } cases[] = {
      {"/S 'C:\\T\\*.txt'", 0,
       {"----  C:\\T\\a.txt", "----  C:\\T\\d1\\b.txt", "----  C:\\T\\d1\\d2\\c.txt",
        "----  C:\\T\\.hid\\e.txt"},
       ""},
      {"/s 'C:\\T\\B.TXT'", 0, {"----  C:\\T\\d1\\b.txt"}, ""},
      {"/S 'T\\d1\\'", 0, {"----  C:\\T\\d1\\b.txt", "----  C:\\T\\d1\\x.dat", "----  C:\\T\\d1\\d2\\c.txt"}, ""},
      // A directory named without its trailing backslash is the same.
      {"/S 'T\\d1'", 0, {"----  C:\\T\\d1\\b.txt", "----  C:\\T\\d1\\x.dat", "----  C:\\T\\d1\\d2\\c.txt"}, ""},
      {"/S 'C:\\T\\D1\\D2'", 0, {"----  C:\\T\\D1\\D2\\c.txt"}, ""},  // the name as given
      {"/S 'C:\\T\\dir.txt'", 1, {}, "os2attrib: C:\\T\\dir.txt: file not found\n"},
      {"/S 'C:\\T\\*.zz'", 1, {}, "os2attrib: C:\\T\\*.zz: file not found\n"},
      {"/S 'C:\\none\\*'", 1, {}, "os2attrib: C:\\none\\*: path not found\n"},
      {"/S 'C:\\T\\a.txt\\*'", 1, {}, "os2attrib: C:\\T\\a.txt\\*: path not found\n"},
      {"-- /S", 1, {}, "os2attrib: /S: file not found\n"},  // after --, a path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = os2attrib(t, c.args);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.err, c.err);
    std::size_t lines = 0;
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, c.shown.size()) << r.out;
    auto depth = [](const std::string& line) { return std::count(line.begin(), line.end(), '\\'); };
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      std::size_t found = r.out.find(c.shown[i] + "\n");
      EXPECT_NE(found, std::string::npos) << c.shown[i] << "\n" << r.out;
      // A file of a directory comes before those of the directories below it.
      if (i > 0 && depth(c.shown[i]) > depth(c.shown[i - 1])) {
        EXPECT_GT(found, r.out.find(c.shown[i - 1] + "\n")) << c.shown[i] << "\n" << r.out;
      }
    }
  }
  ToolRun set = os2attrib(t, "+R +A /S 'C:\\T\\*.txt'");
  EXPECT_EQ(set.status(), 0) << set.err;
  for (const char* rel : {"c/T/a.txt", "c/T/d1/b.txt", "c/T/d1/d2/c.txt", "c/T/.hid/e.txt"})
    EXPECT_EQ(host_bits(t, rel), "ro 0x20") << rel;
  for (const char* rel : {"c/T/d1/x.dat", "c/T/dir.txt", "c/U/b.txt", "c/T/d1"}) EXPECT_EQ(host_bits(t, rel), "rw -") << rel;
}

TEST(Os2Attrib, CommandLine) {
  DriveTree t("c");
  t.write("c/f", "");
  expect_command_lines(t.root(), "os2attrib", host_tool_cases("os2attrib"));
  expect_command_lines(t.root(), "os2attrib", {
      {"+R", 2, "", "usage: os2attrib"},
      {"+X 'C:\\f'", 2, "", "os2attrib: unknown switch '+X'"},
      {"+RA 'C:\\f'", 2, "", "os2attrib: unknown switch '+RA'"},
      {"-- 'C:\\f'", 0, "----  C:\\f\n", ""},
  });
}

}  // namespace
