// DosMove and DosDeleteDir.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/mounts.h"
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

// On a case-insensitive host the new spelling finds the entry itself (the
// same device and inode): the move still changes the spelling, and a name
// of another entry stays refused.
TEST(Move, ChangeOfCaseOnlyOnACaseInsensitiveHost) {
  if (std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  t.mkdir("scratch");
  Mounted m;
  ASSERT_EQ(m.mount("nocase", t.host("c"), t.host("scratch")), "");
  t.write("c/X11/misc/font.pcf", "glyphs");
  t.write("c/X11/readme", "r");
  t.write("c/X11/other", "o");
  backend::reinit();
  ASSERT_TRUE(t.exists("c/x11/MISC/FONT.PCF")) << "the host is not case-insensitive";
  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\MISC"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\README", "C:\\X11\\ReadMe"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\readme", "C:\\X11\\ReadMe"), NO_ERROR);  // already so
  EXPECT_EQ(DosMove("C:\\X11\\readme", "C:\\X11\\OTHER"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"MISC", "ReadMe", "other"}));
  EXPECT_EQ(t.read("c/X11/MISC/font.pcf"), "glyphs");
  EXPECT_TRUE(m.unmount());
}

// A second hard link whose name differs only in case is another entry, not
// the file's own name: never replaced, never merged.
TEST(Move, HardLinkInAnotherCaseIsAnotherEntry) {
  DriveTree t("c");
  t.write("c/X11/file", "f");
  ASSERT_EQ(::link(t.host("c/X11/file").c_str(), t.host("c/X11/FILE").c_str()), 0);
  EXPECT_EQ(DosMove("C:\\X11\\file", "C:\\X11\\FILE"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"FILE", "file"}));
}

// A tree to move across a mount or an overlay layer: files of each kind of
// attribute, an empty and a nested directory, a hidden file, a link (moved
// as a link), fixed times.
void fill_moved_tree(const DriveTree& t, const std::string& rel) {
  t.write(rel + "/6x13.pcf", "glyphs");
  t.write(rel + "/fonts.dir", "index");
  t.write(rel + "/.hidden", "dot");
  t.write(rel + "/sub/deeper/k14.pcf", std::string(100000, 'k'));
  t.mkdir(rel + "/empty");
  t.set_dosattrib(rel + "/6x13.pcf", FILE_SYSTEM | FILE_ARCHIVED);
  t.set_dosattrib(rel + "/sub", FILE_HIDDEN);
  ::chmod(t.host(rel + "/fonts.dir").c_str(), 0444);
  ::chmod(t.host(rel + "/sub").c_str(), 0750);
  std::filesystem::create_symlink("6x13.pcf", t.host(rel + "/link"));
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 500}};
  for (const char* f : {"/6x13.pcf", "/fonts.dir", "/sub/deeper", "/sub", "/empty", ""})
    ::utimensat(AT_FDCWD, t.host(rel + f).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// DosMove within one drive where the host refuses the rename (EXDEV): a
// mount point inside the drive, or a directory of an overlay's lower layer.
// The move is made by copy and delete; it succeeds whole, or fails with
// the partial copy removed and the source whole. Another drive stays 17.
TEST(Move, AcrossAMountOrAnOverlayLayerWithinTheDrive) {
  if (std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* kind;         // mounted at c/mnt, or overlay over the whole drive
    const char* from;
    const char* to;
    APIRET rc;
  } cases[] = {
      {"into a mount point", "tmpfs", "C:\\X11\\misc", "C:\\mnt\\misc", NO_ERROR},
      {"out of a mount point", "tmpfs", "C:\\mnt\\Misc", "C:\\X11\\misc", NO_ERROR},
      {"a file into a mount point", "tmpfs", "C:\\X11\\misc\\6x13.pcf", "C:\\mnt\\6X13.PCF", NO_ERROR},
      {"overlay: a lower directory renamed", "overlay", "C:\\X11\\misc", "C:\\X11\\miscPCF", NO_ERROR},
      {"overlay: into a new directory", "overlay", "C:\\X11\\misc", "C:\\Y\\misc", NO_ERROR},
      {"overlay: change of case only", "overlay", "C:\\X11\\misc", "C:\\X11\\MISC", NO_ERROR},
      {"into a mount point that fills up", "tmpfs-small", "C:\\X11\\misc", "C:\\mnt\\misc", ERROR_DISK_FULL},
      {"overlay whose upper layer fills up", "overlay-small", "C:\\X11\\misc", "C:\\X11\\miscPCF",
       ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("c");
    const std::string kind = c.kind;
    const bool overlay = kind.rfind("overlay", 0) == 0;
    t.mkdir("c/mnt");
    t.mkdir("c/Y");
    t.mkdir("c/X11");
    t.mkdir("scratch");
    const std::string src_rel = std::string(c.from).find("mnt") != std::string::npos ? "c/mnt/Misc" : "c/X11/misc";
    Mounted space, m;
    if (kind.find("small") != std::string::npos) {
      // Room for less than the tree: the copy fails halfway.
      ASSERT_EQ(space.mount("tmpfs", t.host(overlay ? "scratch" : "c/mnt"), ""), "");
      ASSERT_EQ(::mount(nullptr, t.host(overlay ? "scratch" : "c/mnt").c_str(), nullptr, MS_REMOUNT, "size=64k"),
                0);
    }
    if (overlay) {
      fill_moved_tree(t, src_rel);
      ASSERT_EQ(m.mount("overlay", t.host("c"), t.host("scratch")), "");
    } else {
      if (kind == "tmpfs") {
        ASSERT_EQ(m.mount("tmpfs", t.host("c/mnt"), ""), "");
      }
      fill_moved_tree(t, src_rel);
    }
    backend::reinit();
    const std::string before = tree_listing(t.host(src_rel));

    ASSERT_EQ(DosMove(c.from, c.to), c.rc);

    const std::string to_parent = std::string(c.to).substr(0, std::string(c.to).rfind('\\'));
    std::string to_rel = "c" + std::string(c.to).substr(2);
    std::replace(to_rel.begin(), to_rel.end(), '\\', '/');
    std::string parent_rel = "c" + to_parent.substr(2);
    std::replace(parent_rel.begin(), parent_rel.end(), '\\', '/');
    if (c.rc == NO_ERROR) {
      EXPECT_FALSE(t.exists(src_rel + (std::string(c.from).find("6x13") != std::string::npos ? "/6x13.pcf" : "")));
      if (std::string(c.from).find("6x13") != std::string::npos) {
        EXPECT_EQ(t.read(to_rel), "glyphs");
      } else {
        EXPECT_EQ(tree_listing(t.host(to_rel)), before);
      }
    } else {
      EXPECT_EQ(tree_listing(t.host(src_rel)), before);  // the source whole
      EXPECT_FALSE(t.exists(to_rel));
    }
    // No temporary copy left beside the target.
    for (const std::string& n : t.list(parent_rel)) EXPECT_EQ(n.rfind(".x11cfg", 0), std::string::npos) << n;
  }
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

namespace {

// ---- DosRecoverDir --------------------------------------------------------------

// What a cut-off run of ours can leave in a directory, and what the next
// run's recovery makes of it: its own temporaries and remnants go, a record
// takes the remnant it names along, and nothing else is touched (a record
// cut short was never relied on; a case rename's temporary holds the entry
// itself).
TEST(RecoverDir, FinishesWhatACutOffMoveLeft) {
  DriveTree t("c");
  t.write("c/X11/.x11cfg-move-7-1/5x7.pcf", "copy under way");
  t.write("c/X11/.x11cfg-copy-7-2", "half a font");
  t.write("c/X11/.x11cfg-gone-7-3/sub/k14.pcf", "renamed aside");
  t.write("c/X11/misc/6x10.pcf", "remnant");
  t.write("c/X11/.x11cfg-gone-7-4", "misc\n");
  t.write("c/X11/keep/a.pcf", "kept");
  t.write("c/X11/.x11cfg-gone-7-5", "kee");  // cut short: no line end
  t.write("c/X11/.x11cfg-gone-7-6", "..\n");
  t.write("c/X11/.x11cfg-case-7-7", "an entry under a case rename");
  t.write("c/X11/.hidden", "the user's");
  t.write("c/X11/miscPCF/.x11cfg-copy-7-8", "inside");

  EXPECT_EQ(DosRecoverDir("C:\\X11"), NO_ERROR);

  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{".hidden", ".x11cfg-case-7-7", "keep", "miscPCF"}));
  EXPECT_EQ(t.read("c/X11/keep/a.pcf"), "kept");
  // One directory only: the next one down is recovered when it is asked for.
  EXPECT_TRUE(t.exists("c/X11/miscPCF/.x11cfg-copy-7-8"));
  EXPECT_EQ(DosRecoverDir("c:\\x11\\MISCPCF"), NO_ERROR);
  EXPECT_EQ(t.list("c/X11/miscPCF"), (std::vector<std::string>{}));

  EXPECT_EQ(DosRecoverDir("C:\\X11\\none"), NO_ERROR);
  EXPECT_EQ(DosRecoverDir("C:\\none\\deeper"), NO_ERROR);
  EXPECT_EQ(DosRecoverDir("C:\\X11\\.hidden"), NO_ERROR);
  EXPECT_EQ(t.read("c/X11/.hidden"), "the user's");
  EXPECT_EQ(DosRecoverDir("Q:\\X11"), ERROR_INVALID_DRIVE);
}

// A rename the host refuses across a mount (EXDEV, injected here): the
// move is made by copy, the copy renamed into place and the source renamed
// aside before it is removed; nothing hidden is left. The calls of that
// order are counted: two renames besides the refused one, a flush of the
// file system before the copy takes its name.
TEST(RecoverDir, MoveByCopyRenamesTheSourceAsideBeforeItsRemoval) {
  DriveTree t("c");
  t.write("c/X11/misc/5x7.pcf", "a");
  t.write("c/X11/misc/sub/k14.pcf", "b");
  fault::reset_host();
  fault::arm_host_fail(1, EXDEV, "rename");

  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\miscPCF"), NO_ERROR);

  EXPECT_TRUE(fault::host_fired());
  EXPECT_EQ(fault::host_calls("rename"), 3u);
  EXPECT_EQ(fault::host_calls("syncfs"), 1u);
  EXPECT_EQ(fault::host_calls("unlink"), 2u);
  EXPECT_EQ(fault::host_calls("rmdir"), 2u);
  fault::reset_host();
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"miscPCF"}));
  EXPECT_EQ(t.read("c/X11/miscPCF/sub/k14.pcf"), "b");
}

}  // namespace
