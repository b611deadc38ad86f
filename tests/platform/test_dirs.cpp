// DosMove and DosDeleteDir.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "support/drive_tree.h"

namespace {

TEST(Move, Codes) {
  DriveTree t("cd");
  t.write("c/X11/file", "f");
  t.write("c/X11/Other", "o");
  t.mkdir("c/X11/misc/sub");
  t.mkdir("c/X11/75dpi");
  t.mkdir("c/Work/Deep");
  t.mkdir("d/Here");
  ASSERT_EQ(DosSetCurrentDir("C:\\Work"), NO_ERROR);
  ASSERT_EQ(DosSetCurrentDir("D:\\Here"), NO_ERROR);
  struct Case {
    const char* from;
    const char* to;
    APIRET rc;
  } cases[] = {
      {"C:\\X11\\file", "C:\\X11\\OTHER", ERROR_ACCESS_DENIED},   // another case, a file
      {"C:\\X11\\file", "C:\\X11\\MISC", ERROR_ACCESS_DENIED},    // a directory
      {"C:\\X11\\misc", "C:\\X11\\75DPI", ERROR_ACCESS_DENIED},
      {"C:\\X11\\file", "D:\\file", ERROR_NOT_SAME_DEVICE},
      {"C:\\X11\\none", "C:\\X11\\x", ERROR_FILE_NOT_FOUND},
      {"C:\\none\\f", "C:\\X11\\x", ERROR_PATH_NOT_FOUND},
      {"C:\\X11\\file", "C:\\none\\x", ERROR_PATH_NOT_FOUND},
      {"C:\\Work", "C:\\Elsewhere", ERROR_ACCESS_DENIED},          // C:'s current directory
      {"C:\\", "C:\\x", ERROR_ACCESS_DENIED},
      {"C:\\X11\\misc", "C:\\X11\\misc\\sub\\in", ERROR_CIRCULARITY_REQUESTED},
      {"C:\\X11\\misc", "C:\\x11\\MISC\\in", ERROR_CIRCULARITY_REQUESTED},
      {"C:\\X11\\f*", "C:\\X11\\x", ERROR_INVALID_NAME},
      {"C:\\X11\\file", "C:\\X11\\renamed", NO_ERROR},
      {"c:\\x11\\RENAMED", "C:\\X11\\75dpi\\Moved", NO_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(DosMove(c.from, c.to), c.rc) << c.from << " -> " << c.to;
  EXPECT_EQ(t.read("c/X11/75dpi/Moved"), "f");
  EXPECT_EQ(t.read("c/X11/Other"), "o");
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"75dpi", "Other", "misc"}));
  EXPECT_TRUE(t.is_dir("c/Work/Deep"));
}

TEST(Move, DirectoryHoldingAnyDrivesCurrentDirectoryStays) {
  DriveTree t("cd");
  t.mkdir("c/TCPIP/X11/misc");
  t.mkdir("d/x");
  ASSERT_EQ(DosSetCurrentDir("C:\\TCPIP\\X11\\misc"), NO_ERROR);
  ASSERT_EQ(DosSetCurrentDir("D:\\x"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\TCPIP", "C:\\OLD"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosMove("C:\\TCPIP\\X11", "C:\\TCPIP\\Y11"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosMove("C:\\TCPIP\\X11\\misc", "C:\\TCPIP\\X11\\MISC"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\TCPIP", "C:\\OLD"), NO_ERROR);
  EXPECT_EQ(current_dir(4), "x");  // D: keeps its current directory
  EXPECT_TRUE(t.is_dir("c/OLD/X11/misc"));
}

TEST(Move, ChangeOfCaseOnly) {
  DriveTree t("c");
  t.mkdir("c/X11/misc");
  t.write("c/X11/misc/font.pcf", "");
  t.write("c/X11/readme", "r");
  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\MISC"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\README", "C:\\X11\\ReadMe"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\readme", "C:\\X11\\ReadMe"), NO_ERROR);  // already so
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"MISC", "ReadMe"}));
  EXPECT_EQ(t.list("c/X11/MISC"), std::vector<std::string>{"font.pcf"});
}

TEST(Move, CurrentDirectoriesStayValidAfterAMoveBesideThem) {
  DriveTree t("c");
  t.mkdir("c/TCPIP/X11");
  t.mkdir("c/TCPIP/misc");
  t.write("c/TCPIP/X11/f", "here");
  ASSERT_EQ(DosSetCurrentDir("C:\\TCPIP\\X11"), NO_ERROR);
  ASSERT_EQ(DosMove("C:\\TCPIP\\misc", "C:\\TCPIP\\X11\\misc"), NO_ERROR);
  EXPECT_EQ(current_dir(0), "TCPIP\\X11");
  ASSERT_EQ(DosMove("misc", "MiscPCF"), NO_ERROR);
  EXPECT_TRUE(t.is_dir("c/TCPIP/X11/MiscPCF"));
  ASSERT_EQ(DosMove("..\\x11\\f", "g"), NO_ERROR);
  EXPECT_EQ(t.read("c/TCPIP/X11/g"), "here");
}

TEST(DeleteDir, Codes) {
  DriveTree t("cd");
  t.mkdir("c/empty");
  t.mkdir("c/Empty2");
  t.write("c/full/file", "");
  t.write("c/dotted/.hidden", "");
  t.write("c/attr/hid", "");
  t.set_dosattrib("c/attr/hid", FILE_HIDDEN);
  t.mkdir("c/nested/sub");
  t.mkdir("c/Cwd");
  t.mkdir("c/ro");
  t.set_readonly("c/ro", true);
  t.write("c/file", "");
  t.mkdir("d/DCwd");
  ASSERT_EQ(DosSetCurrentDir("C:\\cwd"), NO_ERROR);
  ASSERT_EQ(DosSetCurrentDir("D:\\dcwd"), NO_ERROR);
  std::filesystem::create_directory_symlink(t.host("c/empty"), t.host("c/link"));
  struct Case {
    const char* path;
    APIRET rc;
  } cases[] = {
      {"C:\\EMPTY", NO_ERROR},
      {"C:\\empty", ERROR_FILE_NOT_FOUND},
      {"\\empty2\\", NO_ERROR},
      {"C:\\full", ERROR_ACCESS_DENIED},
      {"C:\\dotted", ERROR_ACCESS_DENIED},
      {"C:\\attr", ERROR_ACCESS_DENIED},
      {"C:\\nested", ERROR_ACCESS_DENIED},
      {"C:\\cwd", ERROR_CURRENT_DIRECTORY},
      {".", ERROR_CURRENT_DIRECTORY},
      {"D:\\DCWD", ERROR_CURRENT_DIRECTORY},
      {"D:\\", ERROR_ACCESS_DENIED},
      {"C:\\ro", ERROR_ACCESS_DENIED},
      {"C:\\file", ERROR_PATH_NOT_FOUND},
      {"C:\\link", ERROR_ACCESS_DENIED},
      {"C:\\none\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(DosDeleteDir(c.path), c.rc) << c.path;
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"Cwd", "attr", "dotted", "file", "full", "link", "nested", "ro"}));
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  EXPECT_EQ(DosDeleteDir("C:\\cwd"), NO_ERROR);
}

}  // namespace
