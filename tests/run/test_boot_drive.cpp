// The boot drive's check when the look at a drive folder kept failing: the
// run reports that failure's code, never "no such drive".
#include <gtest/gtest.h>

#include <cerrno>

#include "fs/params.h"
#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "run/run.h"
#include "support/drive_tree.h"

namespace {

TEST(BootDrive, ADriveMapThatCouldNotBeReadGivesItsCode) {
  DriveTree t("cd");
  struct Case {
    char letter;
    int expected;
  } cases[] = {{'C', static_cast<int>(ERROR_NOT_READY)}, {'d', 0}, {'Q', static_cast<int>(ERROR_NOT_READY)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    backend::reinit();
    fault::reset_host();
    // The looks at c (the 6th look: OS2_ROOT, a, A, b, B, c) fail with
    // ESTALE every time they are made.
    fault::arm_host_fail(6, ESTALE, "look", 4);
    testing::internal::CaptureStderr();
    RunParams p;
    p.boot_drive = c.letter;
    EXPECT_EQ(check_boot_drive(p), c.expected);
    testing::internal::GetCapturedStderr();
  }
  fault::reset_host();
  backend::reinit();
  RunParams p;
  p.boot_drive = 'Q';
  EXPECT_EQ(check_boot_drive(p), static_cast<int>(ERROR_INVALID_DRIVE));
}

}  // namespace
