// Named mutex semaphores: one holder per name in the system, gone with the
// handle or the process, never held by a child program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

const char* const kName = "\\SEM32\\TEST\\HELD";

APIRET create(const char* name, HMTX* h) { return DosCreateMutexSem(name, h, 0, 1); }

TEST(MutexSem, OneHolderPerNameUntilClosed) {
  DriveTree t("c");
  HMTX a = 0, b = 0;
  ASSERT_EQ(create(kName, &a), NO_ERROR);
  EXPECT_EQ(create(kName, &b), ERROR_DUPLICATE_NAME);
  EXPECT_EQ(create("\\sem32\\test\\held", &b), ERROR_DUPLICATE_NAME);  // case ignored
  ASSERT_EQ(create("\\SEM32\\TEST\\OTHER", &b), NO_ERROR);
  EXPECT_NE(a, b);
  // Another process sees the name taken.
  EXPECT_EQ(in_child([] {
              HMTX h = 0;
              return create(kName, &h) == ERROR_DUPLICATE_NAME ? 7 : 1;
            }).status(),
            7);
  EXPECT_EQ(DosCloseMutexSem(a), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(a), ERROR_INVALID_HANDLE);
  ASSERT_EQ(create(kName, &a), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(a), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(b), NO_ERROR);
}

TEST(MutexSem, Names) {
  DriveTree t("c");
  HMTX h = 0;
  for (const std::string& bad : {std::string(""), std::string("SEM32\\X"), std::string("\\SEM32\\"),
                                 std::string("\\SEM\\X"), std::string("\\SEM32\\A\nB"),
                                 "\\SEM32\\" + std::string(249, 'x')})
    EXPECT_EQ(create(bad.c_str(), &h), ERROR_INVALID_NAME) << bad;
  EXPECT_EQ(create(nullptr, &h), ERROR_INVALID_NAME);
  EXPECT_EQ(DosCreateMutexSem(kName, nullptr, 0, 1), ERROR_INVALID_PARAMETER);
  const std::string longest = "\\SEM32\\" + std::string(248, 'x');
  ASSERT_EQ(create(longest.c_str(), &h), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
}

// The process's end frees the name, whichever way it ends; a program it
// started does not keep it.
TEST(MutexSem, EndsWithTheProcessNotWithItsChild) {
  DriveTree t("c");
  for (int how : {0, SIGKILL}) {
    SCOPED_TRACE(how);
    // Its write end closes on exec: end of file says the grandchild runs
    // its own program.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const ChildEnd end = in_child([&] {
      HMTX h = 0;
      if (create(kName, &h) != NO_ERROR) return 1;
      // A grandchild that outlives this process, holding whatever it
      // inherited across exec.
      if (::fork() == 0) {
        // Not on the test's output either, which the test runner reads to
        // its end.
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", "sleep 3", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (how != 0) ::raise(how);
      return 0;
    });
    ::close(pipe_fds[1]);
    EXPECT_EQ(end.status(), how == 0 ? 0 : 128 + how) << describe(end);  // it held the name
    char c;
    while (::read(pipe_fds[0], &c, 1) > 0) {
    }
    // The exec closes the grandchild's inherited descriptors together, but
    // the kernel may release the socket a moment after the pipe's end is
    // seen, so the name is given a short while (the grandchild lives 3 s).
    HMTX h = 0;
    APIRET rc = ERROR_DUPLICATE_NAME;
    for (int i = 0; i < 100 && rc == ERROR_DUPLICATE_NAME; ++i) {
      rc = create(kName, &h);
      if (rc == ERROR_DUPLICATE_NAME) ::usleep(10 * 1000);
    }
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
    ::close(pipe_fds[0]);
  }
}

// The emulated system is the tree under OS2_ROOT, whatever path names it:
// another tree has its own names.
TEST(MutexSem, EachTreeIsItsOwnSystem) {
  HMTX a = 0, b = 0;
  {
    DriveTree one("c");
    ASSERT_EQ(create(kName, &a), NO_ERROR);
    // The same tree by another name is the same system.
    const std::string link = one.root() + ".link";
    ASSERT_EQ(::symlink(one.root().c_str(), link.c_str()), 0);
    ::setenv("OS2_ROOT", (link + "/").c_str(), 1);
    EXPECT_EQ(create(kName, &b), ERROR_DUPLICATE_NAME);
    ::setenv("OS2_ROOT", one.root().c_str(), 1);
    ::unlink(link.c_str());
    {
      DriveTree two("c");
      EXPECT_EQ(create(kName, &b), NO_ERROR);
      EXPECT_EQ(DosCloseMutexSem(b), NO_ERROR);
    }
    EXPECT_EQ(DosCloseMutexSem(a), NO_ERROR);
  }
}

TEST(MutexSem, PassesTheSeam) {
  DriveTree t("c");
  HMTX h = 0;
  fault::reset();
  fault::arm_fail(1, ERROR_NOT_ENOUGH_MEMORY, "DosCreateMutexSem");
  EXPECT_EQ(create(kName, &h), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(create(kName, &h), NO_ERROR);
  // A failed close still frees the name.
  fault::arm_fail(1, ERROR_GEN_FAILURE, "DosCloseMutexSem");
  EXPECT_EQ(DosCloseMutexSem(h), ERROR_GEN_FAILURE);
  EXPECT_EQ(create(kName, &h), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(h), NO_ERROR);
  fault::reset();
}

}  // namespace
