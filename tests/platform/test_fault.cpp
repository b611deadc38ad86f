// The fault seam: the Nth call fails, by count over all services or over one
// service, and the process can be ended at a call.
#include <gtest/gtest.h>

#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

TEST(FaultSeam, FailsTheNthCallOnceAndCanEndTheProcess) {
  DriveTree tree;
  ULONG disk = 0, map = 0;

  // Counting every call: the second fails, the ones after it run.
  fault::reset();
  fault::arm_fail(2, ERROR_NOT_READY);
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), 0u);
  EXPECT_FALSE(fault::fired());
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), ERROR_NOT_READY);
  EXPECT_TRUE(fault::fired());
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), 0u);
  EXPECT_EQ(disk, 3u);
  EXPECT_EQ(fault::calls(), 3u);

  // Counting one service: other calls in between do not count.
  fault::reset();
  APIRET err = 0;
  fault::arm_fail(2, ERROR_DISK_FULL, "text_write");
  crt::TextFile* f = crt::text_open_write("C:\\OUT.TXT", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(crt::text_write(f, "one\n"), 0u);
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), 0u);
  EXPECT_EQ(crt::text_write(f, "two\n"), ERROR_DISK_FULL);
  EXPECT_EQ(crt::text_error(f), ERROR_DISK_FULL);
  EXPECT_EQ(crt::text_close(f), ERROR_DISK_FULL);
  f = crt::text_open_write("C:\\OUT.TXT", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(crt::text_write(f, "three\n"), 0u);
  EXPECT_EQ(crt::text_close(f), 0u);
  EXPECT_EQ(tree.read("c/OUT.TXT"), "three\r\n");

  // Ending the process: at once, with the code, nothing written out.
  tree.write("c/keep.txt", "x");
  const ChildEnd end = in_child(
      [] {
        fault::reset();
        fault::arm_exit(1, 42, "DosDelete");
        crt::text_write(crt::text_stdout(), "buffered\n");
        DosDelete("C:\\KEEP.TXT");
        return 0;
      },
      {.capture = true});
  EXPECT_EQ(end.out, "");
  ASSERT_EQ(end.signal, 0) << describe(end);
  EXPECT_EQ(end.code, 42);
  EXPECT_TRUE(tree.exists("c/keep.txt"));
}

// A fault can strike several counted calls in a row (a retry refused too);
// the calls after them run.
TEST(FaultSeam, FailsSeveralCallsInARow) {
  DriveTree tree;
  ULONG disk = 0, map = 0;
  fault::reset();
  fault::arm_fail(2, ERROR_NOT_READY, "DosQueryCurrentDisk", 2);
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), 0u);
  EXPECT_EQ(DosSetCurrentDir("C:\\"), 0u);  // another service: not counted
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), ERROR_NOT_READY);
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), ERROR_NOT_READY);
  EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), 0u);
  EXPECT_TRUE(fault::fired());
  fault::reset();
}

}  // namespace
