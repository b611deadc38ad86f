// The drive map under OS2_ROOT, the current drive and per-drive current
// directories.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

// The map holds one bit per letter with A: at bit 0, while drive numbers count from 1: D: is drive
// 4 and bit 3, so c and d together give 4 + 8 = 12. Drive number 0 asks for the current drive,
// which is why 0 and 4 must give the same directory here.
TEST(Drives, HostWorkingDirectoryInsideADriveMakesItCurrent) {
  DriveTree t("cd");
  t.mkdir("d/Work/Sub Dir");
  ASSERT_TRUE(enter_host_dir(t.host("d/Work/Sub Dir")));
  ULONG disk = 0, map = 0;
  ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
  EXPECT_EQ(disk, 4u);
  EXPECT_EQ(map, (1u << 2) | (1u << 3));
  EXPECT_EQ(current_dir(0), "Work\\Sub Dir");
  EXPECT_EQ(current_dir(4), "Work\\Sub Dir");
  EXPECT_EQ(current_dir(3), "");  // every other drive starts at its root
}

TEST(Drives, WorkingDirectoryReachedThroughALinkStillCounts) {
  DriveTree t("c");
  t.mkdir("c/TCPIP/X11");
  // The link lies beside the drive folder, so the path via/X11 has no drive root as its prefix.
  // Only the directory it resolves to, c/TCPIP/X11, lies in C:.
  std::filesystem::create_directory_symlink(t.host("c/TCPIP"), t.host("via"));
  ASSERT_TRUE(enter_host_dir(t.host("via/X11")));
  EXPECT_EQ(current_dir(0), "TCPIP\\X11");
}

TEST(Drives, NestedRootsPickTheDeepest) {
  DriveTree t("c");
  t.mkdir("c/Shared/Inner");
  // D: is a link to a folder inside C:, so the one host directory is both C:\Shared\Inner and
  // D:\Inner. The longer root wins, which gives drive 4 and the shorter path.
  std::filesystem::create_directory_symlink(t.host("c/Shared"), t.host("d"));
  ASSERT_TRUE(enter_host_dir(t.host("c/Shared/Inner")));
  ULONG disk = 0, map = 0;
  ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
  EXPECT_EQ(disk, 4u);
  EXPECT_EQ(current_dir(0), "Inner");
}

TEST(Drives, WithoutTheWorkingDirectoryInADriveCIsCurrentElseTheFirstLetter) {
  {
    DriveTree t("dcq");
    // The folder that holds the drive folders is itself in no drive, so the choice falls to the
    // rule for the default.
    ASSERT_TRUE(enter_host_dir(t.root()));
    ULONG disk = 0, map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
    EXPECT_EQ(disk, 3u);
    // Q is the 17th letter, hence bit 16.
    EXPECT_EQ(map, (1u << 2) | (1u << 3) | (1u << 16));
    EXPECT_EQ(current_dir(0), "");
  }
  {
    DriveTree t("qd");
    ASSERT_TRUE(enter_host_dir(t.root()));
    ULONG disk = 0, map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
    // With no C: the lowest letter is taken, whatever order the folders were made in: D: before
    // Q:.
    EXPECT_EQ(disk, 4u);
  }
}

TEST(Drives, LowerCaseDriveDirectoryWinsOverUpperCase) {
  DriveTree t("");
  t.write("C/which", "upper");
  t.write("D/which", "upper");
  t.write("d/which", "lower");
  // The folders were made after the tree, so the drive map has to be built afresh before it is
  // asked for.
  backend::reinit();
  ULONG disk = 0, map = 0;
  ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
  // C: exists through its upper-case folder alone, and D:, which has both, is one drive.
  EXPECT_EQ(map, (1u << 2) | (1u << 3));
  int h = -1;
  ASSERT_EQ(backend::open_file("D:\\which", backend::Open::read, &h), NO_ERROR);
  // Zeroed and longer than the text, so the five bytes read are followed by a NUL for the string
  // comparison. Both texts are five long; only their content tells which folder was opened.
  char buf[8] = {};
  EXPECT_EQ(::read(h, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "lower");
  ::close(h);
  ASSERT_EQ(backend::open_file("C:\\which", backend::Open::read, &h), NO_ERROR);
  ::close(h);
}

TEST(Drives, DriveRootMayBeALink) {
  DriveTree t("");
  t.write("partition/CONFIG.TCP", "x");
  std::filesystem::create_directory_symlink(t.host("partition"), t.host("c"));
  backend::reinit();
  int h = -1;
  ASSERT_EQ(backend::open_file("C:\\config.tcp", backend::Open::read, &h), NO_ERROR);
  ::close(h);
}

TEST(Drives, UnmappedLetterIsInvalidDrive) {
  DriveTree t("c");
  char buf[300];
  ULONG cb = sizeof buf;
  EXPECT_EQ(DosQueryCurrentDir(4, buf, &cb), ERROR_INVALID_DRIVE);
  // Letters end at drive 26, Z:, so 27 can never be mapped.
  EXPECT_EQ(DosQueryCurrentDir(27, buf, &cb), ERROR_INVALID_DRIVE);
  EXPECT_EQ(DosSetCurrentDir("D:\\"), ERROR_INVALID_DRIVE);
  EXPECT_EQ(DosDelete("e:\\x"), ERROR_INVALID_DRIVE);
  EXPECT_EQ(DosMove("Z:\\a", "Z:\\b"), ERROR_INVALID_DRIVE);
}

TEST(Drives, MissingRootIsReportedOnceAndNoDriveExists) {
  struct Case {
    bool set;
    const char* value;  // relative to a scratch directory
    const char* message;
  } cases[] = {
      {false, "", "OS2_ROOT is not set\n"},
      {true, "", "OS2_ROOT is not set\n"},
      {true, "plain-file", "OS2_ROOT is not a directory: "},
      {true, "missing", "OS2_ROOT is not a directory: "},
      // A drive folder itself, not the folder that holds them.
      {true, "c", "OS2_ROOT holds no drive folder (c for C:, d for D:, ...): "},
  };
  DriveTree scratch("");
  scratch.write("plain-file", "");
  scratch.write("c/TCPIP/X11/misc/fonts.dir", "0\n");
  for (const Case& c : cases) {
    // An empty value stays empty and does not become the scratch directory, so the second case
    // sets the variable to nothing while the first removes it.
    std::string value = *c.value ? scratch.host(c.value) : "";
    if (c.set) ::setenv("OS2_ROOT", value.c_str(), 1);
    else ::unsetenv("OS2_ROOT");
    backend::reinit();
    testing::internal::CaptureStderr();
    // Starting at 99 shows that the map is cleared to 0 even though the call fails.
    ULONG disk = 99, map = 99;
    EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), ERROR_INVALID_DRIVE);
    EXPECT_EQ(map, 0u);
    EXPECT_EQ(DosSetCurrentDir("C:\\"), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosDelete("x"), ERROR_INVALID_DRIVE);
    std::string err = testing::internal::GetCapturedStderr();
    // With position 0 rfind tests only the start of the text, since the path that may follow the
    // message differs from run to run.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    // The first newline must also be the last character: three failing calls, one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "said more than once: " << err;
  }
}

// A look at OS2_ROOT or a drive folder that fails for a moment is made
// again; one that keeps failing is said in one line and reported with its
// own code, never taken for a missing drive.
TEST(Drives, ATransientFailureOfTheLookIsRetriedOrReported) {
  DriveTree t("cd");
  struct Case {
    const char* name;
    // Looks 4 and 5 are b and B. As c is found at look 6, C is not tried and d comes next.
    unsigned long nth;  // the look that fails: 1 OS2_ROOT, 2 and 3 a and A, ..., 6 c (there), 7 d
    int err;
    // EAGAIN is survived for three looks in a row and reported after the fourth.
    unsigned long times;
    APIRET code;  // DosQueryCurrentDisk's answer
    // A drive whose look keeps failing is left out while the others stay: 0x8 is D: alone, 0x4 is
    // C: alone.
    ULONG map;
    const char* message;
  } cases[] = {
      {"EINTR once at the root", 1, EINTR, 1, NO_ERROR, 0xC, ""},
      {"EAGAIN three times at c", 6, EAGAIN, 3, NO_ERROR, 0xC, ""},
      {"ENOMEM at the root", 1, ENOMEM, 100, ERROR_NOT_ENOUGH_MEMORY, 0, "OS2_ROOT: cannot look at "},
      {"ESTALE at c", 6, ESTALE, 4, ERROR_NOT_READY, 0x8, "OS2_ROOT: cannot look at "},
      {"EAGAIN at c", 6, EAGAIN, 4, ERROR_NOT_READY, 0x8, "OS2_ROOT: cannot look at "},
      {"EINTR at d, kept", 7, EINTR, 100, ERROR_INTERRUPT, 0x4, "OS2_ROOT: cannot look at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the map is dropped so that the query looks again, and the counters are
    // reset before arming so that nth counts from this query's first look.
    backend::reinit();
    fault::reset_host();
    fault::arm_host_fail(c.nth, c.err, "look", c.times);
    testing::internal::CaptureStderr();
    ULONG disk = 0, map = 0;
    EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), c.code);
    EXPECT_EQ(map, c.map);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    if (*c.message) EXPECT_EQ(err.find('\n'), err.size() - 1) << "said more than once: " << err;
    else EXPECT_EQ(err, "");
  }
  // A case armed for 100 failures may have some left, and the map was built under them; both are
  // cleared for the tests that follow.
  fault::reset_host();
  backend::reinit();
}

// The run says it too, in the one line, before it refuses the boot drive.
TEST(Drives, ARunOnADriveFolderItselfSaysSo) {
  DriveTree t("c");
  t.write("c/CONFIG.TCP", "SET DISPLAY=oldhost:0\r\n");
  ChildEnd run = run_command("OS2_ROOT='" + t.host("c") + "' '" + built_program("x11cfg") + "' C 'C:\\TCPIP' myhost",
                             {.cwd = "/"});
  EXPECT_EQ(run.status(), 15);
  // The whole error output is compared, so a second message of any kind would fail here.
  EXPECT_EQ(run.err, "OS2_ROOT holds no drive folder (c for C:, d for D:, ...): " + t.host("c") + "\n");
  EXPECT_EQ(t.read("c/CONFIG.TCP"), "SET DISPLAY=oldhost:0\r\n");
}

TEST(Drives, SetCurrentDirChangesThePathsDriveOnly) {
  DriveTree t("cd");
  t.mkdir("c/TCPIP/X11");
  t.mkdir("d/Fonts/Misc");
  t.write("c/TCPIP/file", "");
  ASSERT_TRUE(enter_host_dir(t.root()));
  EXPECT_EQ(DosSetCurrentDir("d:\\FONTS"), NO_ERROR);
  EXPECT_EQ(current_dir(0), "");        // C: still current, at its root
  EXPECT_EQ(current_dir(4), "Fonts");   // kept as spelled on disk
  // Without a backslash after the colon the path starts at D:'s own directory, Fonts, although C:
  // is current.
  EXPECT_EQ(DosSetCurrentDir("D:misc"), NO_ERROR);  // relative to D:'s directory
  EXPECT_EQ(current_dir(4), "Fonts\\Misc");
  EXPECT_EQ(DosSetCurrentDir("tcpip/x11"), NO_ERROR);
  EXPECT_EQ(current_dir(0), "TCPIP\\X11");
  EXPECT_EQ(DosSetCurrentDir(".."), NO_ERROR);
  EXPECT_EQ(current_dir(0), "TCPIP");
  EXPECT_EQ(DosSetCurrentDir("\\"), NO_ERROR);
  EXPECT_EQ(current_dir(0), "");

  struct Case {
    const char* path;
    APIRET rc;
  } refused[] = {
      {"C:\\TCPIP\\file", ERROR_PATH_NOT_FOUND},
      {"C:\\TCPIP\\nothing", ERROR_PATH_NOT_FOUND},
      {"C:\\nothing\\deeper", ERROR_PATH_NOT_FOUND},
      {"C:\\TCPIP\\a*", ERROR_INVALID_NAME},
  };
  // The last call above left C: at its root, so an empty directory after each refusal shows that
  // nothing moved.
  for (const Case& c : refused) {
    EXPECT_EQ(DosSetCurrentDir(c.path), c.rc) << c.path;
    EXPECT_EQ(current_dir(0), "") << c.path;
  }
}

TEST(Drives, QueryCurrentDirReportsTheSizeNeeded) {
  DriveTree t("c");
  t.mkdir("c/TCPIP/X11");
  ASSERT_EQ(DosSetCurrentDir("C:\\TCPIP\\X11"), NO_ERROR);
  char buf[300];
  // Goes in as the buffer's size and comes back as the size needed.
  ULONG cb = 5;
  EXPECT_EQ(DosQueryCurrentDir(0, buf, &cb), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(cb, 10u);  // "TCPIP\X11" and its NUL
  // Exactly enough, nine characters and the NUL: the limit itself is accepted.
  cb = 10;
  EXPECT_EQ(DosQueryCurrentDir(0, buf, &cb), NO_ERROR);
  EXPECT_STREQ(buf, "TCPIP\\X11");
}

}  // namespace
