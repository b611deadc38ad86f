// OS/2 path forms, lookup without case, and symbolic links below a drive root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/host/host.h"
#include "platform/os2.h"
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
  ASSERT_EQ(DosSetCurrentDir("C:\\TCPIP"), NO_ERROR);
  ASSERT_EQ(DosSetCurrentDir("D:\\Fonts"), NO_ERROR);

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

TEST(Paths, LinksBelowADriveRootAreNeverFollowed) {
  DriveTree t("c");
  t.write("c/TCPIP/X11/file", "data");
  t.write("elsewhere/secret", "s");
  std::filesystem::create_directory_symlink(t.host("c/TCPIP"), t.host("c/tolink"));
  std::filesystem::create_directory_symlink(t.host("elsewhere"), t.host("c/TCPIP/out"));
  std::filesystem::create_symlink(t.host("c/TCPIP/X11/file"), t.host("c/TCPIP/X11/flink"));
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\tolink\\X11\\file", "#3"},
      {"C:\\TOLINK\\X11", "#3"},
      {"C:\\tolink", "#3"},
      {"C:\\TCPIP\\out\\secret", "#3"},
      {"C:\\TCPIP\\X11\\flink", "#3"},
      {"C:\\TCPIP\\X11\\file", "c/TCPIP/X11/file"},
  };
  for (const Case& c : cases) EXPECT_EQ(where(t, c.path), c.want) << c.path;

  int h = -1;
  EXPECT_EQ(backend::open_file("C:\\TCPIP\\X11\\FLINK", backend::Open::read, &h), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(backend::open_file("C:\\TCPIP\\X11\\flink", backend::Open::write_truncate, &h),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(backend::open_file("C:\\tolink\\X11\\new", backend::Open::write_truncate, &h),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(backend::open_file("C:\\TCPIP\\out\\new", backend::Open::write_new, &h), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosSetCurrentDir("C:\\tolink"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosDelete("C:\\TCPIP\\X11\\flink"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosDelete("C:\\tolink\\X11\\file"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosCopy("C:\\TCPIP\\X11\\flink", "C:\\copy", DCPY_EXISTING), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosCopy("C:\\TCPIP\\X11\\file", "C:\\tolink", DCPY_EXISTING), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosMove("C:\\TCPIP\\out\\secret", "C:\\stolen"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(t.read("c/TCPIP/X11/file"), "data");
  EXPECT_EQ(t.read("elsewhere/secret"), "s");
  EXPECT_FALSE(t.exists("c/copy"));
  EXPECT_FALSE(t.exists("c/stolen"));
  EXPECT_FALSE(t.exists("elsewhere/new"));
}

TEST(Paths, LinkInTheHostWorkingDirectoryPathIsResolvedToTheRealDirectory) {
  DriveTree t("c");
  t.mkdir("c/Real/Sub");
  std::filesystem::create_directory_symlink(t.host("c/Real"), t.host("c/alias"));
  ASSERT_EQ(::chdir(t.host("c/alias/Sub").c_str()), 0);
  backend::reinit();
  EXPECT_EQ(where(t, "."), "c/Real/Sub");
}

}  // namespace
