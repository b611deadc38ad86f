// text_create_new, the create of the temporary file and the record: never
// through a name that exists, whatever holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/crt.h"
#include "platform/os2.h"
#include "support/drive_tree.h"

namespace {

TEST(CreateNew, NeverThroughAnExistingName) {
  DriveTree t("c");
  t.write("outside", "precious\n");  // beside the drive, not in it
  t.write("c/PLAIN", "plain\n");
  t.write("c/RO", "read-only\n");
  t.set_readonly("c/RO", true);
  t.mkdir("c/DIR");
  ASSERT_EQ(::link(t.host("outside").c_str(), t.host("c/HARD").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", t.host("c/SOFT").c_str()), 0);
  ASSERT_EQ(::symlink("../nothing-yet", t.host("c/DANGLING").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.host("c/FIFO").c_str(), 0644), 0);
  for (const char* name : {"C:\\PLAIN", "C:\\plain", "C:\\RO", "C:\\DIR", "C:\\HARD", "C:\\SOFT", "C:\\DANGLING",
                           "C:\\FIFO"}) {
    SCOPED_TRACE(name);
    APIRET err = 0;
    crt::TextFile* f = crt::text_create_new(name, &err);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);
    if (f != nullptr) (void)crt::text_close(f);
  }
  EXPECT_EQ(t.read("outside"), "precious\n");
  EXPECT_FALSE(t.exists("nothing-yet"));
  EXPECT_EQ(t.read("c/PLAIN"), "plain\n");
  EXPECT_EQ(t.read("c/RO"), "read-only\n");
}

}  // namespace
