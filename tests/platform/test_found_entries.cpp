// A delete or batch copy of an entry that an open search has just handed out
// works relative to the searched directory with the status the search read;
// once the process has changed anything, the path is looked up again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "support/drive_tree.h"

namespace {

using Names = std::vector<std::string>;

// Starts a search of `spec` and returns the handle; `name` gets the first
// match.
HDIR first(const char* spec, std::string& name) {
  FILEFINDBUF3 buf{};
  HDIR h = HDIR_CREATE;
  ULONG count = 1;
  if (DosFindFirst(spec, &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf, &count, FIL_STANDARD) !=
      NO_ERROR)
    return 0;
  name = buf.achName;
  return h;
}

TEST(FoundEntries, AChangeInBetweenMakesThePathCountAgain) {
  // The searched directory is renamed and another takes its name: the
  // delete by path removes the entry of the directory that has the name now.
  {
    DriveTree t("c");
    t.write("c/A/x", "searched");
    t.write("c/C/x", "now at A");
    std::string name;
    HDIR h = first("C:\\A\\*", name);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(DosMove("C:\\A", "C:\\B"), NO_ERROR);
    ASSERT_EQ(DosMove("C:\\C", "C:\\A"), NO_ERROR);
    EXPECT_EQ(DosDelete("C:\\A\\x"), NO_ERROR);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    EXPECT_EQ(t.list("c/A"), Names{});
    EXPECT_EQ(t.read("c/B/x"), "searched");
  }
  // Made read-only after the search saw it writable: refused.
  {
    DriveTree t("c");
    t.write("c/A/x", "keep");
    std::string name;
    HDIR h = first("C:\\A\\*", name);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(DosSetFileMode("C:\\A\\x", FILE_READONLY, 0), NO_ERROR);
    EXPECT_EQ(DosDelete("C:\\A\\x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    EXPECT_EQ(t.read("c/A/x"), "keep");
  }
  // Replaced by a longer file after the search read its size: the batch
  // copies the whole new file.
  {
    DriveTree t("c");
    t.write("c/S/a", "short");
    t.write("c/L/a", "a much longer replacement");
    t.mkdir("c/T");
    std::string name;
    HDIR h = first("C:\\S\\*", name);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(DosCopy("C:\\L\\a", "C:\\S\\a", DCPY_EXISTING), NO_ERROR);
    const std::string names = std::string("a") + '\0' + '\0';
    ULONG copied = 0;
    EXPECT_EQ(DosCopyFiles("C:\\S", names.c_str(), "C:\\T", DCPY_EXISTING, &copied), NO_ERROR);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    EXPECT_EQ(t.read("c/T/a"), "a much longer replacement");
  }
}

// Without a change in between, the entry the search handed out is the one
// deleted and copied, also when the path names it in another spelling of
// its directory (looked up again) or after the search was closed.
TEST(FoundEntries, TheEntryHandedOutIsTheOneUsed) {
  DriveTree t("c");
  t.write("c/Dir/a", "one");
  t.write("c/Dir/b", "two");
  t.mkdir("c/T");
  std::string name;
  HDIR h = first("C:\\Dir\\*", name);
  ASSERT_NE(h, 0u);
  const std::string names = name + '\0' + '\0';
  ULONG copied = 0;
  EXPECT_EQ(DosCopyFiles("C:\\Dir", names.c_str(), "C:\\T", DCPY_EXISTING, &copied), NO_ERROR);
  EXPECT_EQ(t.read("c/T/" + name), t.read("c/Dir/" + name));
  EXPECT_EQ(DosDelete(("C:\\DIR\\" + name).c_str()), NO_ERROR);
  EXPECT_EQ(DosFindClose(h), NO_ERROR);
  EXPECT_EQ(t.list("c/Dir").size(), 1u);
  const std::string other = t.list("c/Dir")[0];
  EXPECT_EQ(DosDelete(("C:\\Dir\\" + other).c_str()), NO_ERROR);
  EXPECT_EQ(t.list("c/Dir"), Names{});
}

// Another program changes the entry between the search handing it out and
// its delete (the process itself changed nothing, so the delete works from
// what the search saw): whatever stands there then, nothing is deleted
// through a link, and a directory is not taken.
TEST(FoundEntries, AnEntryChangedByAnotherProgramInBetween) {
  struct Case {
    const char* what;
    std::function<void(DriveTree&)> change;
    APIRET rc;
    const char* stays;  // a file that must keep its bytes, besides the one outside
    const char* bytes;
  } cases[] = {
      {"renamed away", [](DriveTree& t) { std::filesystem::rename(t.host("c/A/x"), t.host("c/A/y")); },
       ERROR_FILE_NOT_FOUND, "c/A/y", "searched"},
      {"replaced by a link out of the drive",
       [](DriveTree& t) {
         std::filesystem::remove(t.host("c/A/x"));
         std::filesystem::create_symlink(t.host("outside"), t.host("c/A/x"));
       },
       NO_ERROR, "outside", "not the drive's"},
      {"replaced by a directory",
       [](DriveTree& t) {
         std::filesystem::remove(t.host("c/A/x"));
         t.write("c/A/x/inner", "inner");
       },
       ERROR_ACCESS_DENIED, "c/A/x/inner", "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("c");
    t.write("c/A/x", "searched");
    t.write("outside", "not the drive's");
    std::string name;
    HDIR h = first("C:\\A\\*", name);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(name, "x");
    c.change(t);
    EXPECT_EQ(DosDelete("C:\\A\\x"), c.rc);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    EXPECT_EQ(t.read("outside"), "not the drive's");
    ASSERT_TRUE(t.exists(c.stays));
    EXPECT_EQ(t.read(c.stays), c.bytes);
  }
}

}  // namespace
