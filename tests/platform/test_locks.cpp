// Lock files (DosOpen, read-write and deny-read-write): one holder per file
// in the system, whatever path leads to it; gone with the handle or the
// process, never held by a child program; out of reach of a user who may
// not write the directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/shm_tree.h"

namespace {

using Names = std::vector<std::string>;

constexpr ULONG kMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE | OPEN_FLAGS_NOINHERIT;
constexpr ULONG kCreate = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG kExisting = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;

APIRET lock(const char* path, HFILE* h, ULONG flags = kCreate, ULONG* action = nullptr) {
  ULONG a = 0;
  return DosOpen(path, h, action != nullptr ? action : &a, 0, FILE_HIDDEN, flags, kMode, nullptr);
}

TEST(LockFile, OneHolderUntilClosed) {
  ShmTree s;
  const DriveTree& t = s.tree;
  t.mkdir("c/X11");
  HFILE a = 0, b = 0;
  ULONG action = 0;
  ASSERT_EQ(lock("C:\\X11\\.lock", &a, kCreate, &action), NO_ERROR);
  EXPECT_EQ(action, FILE_CREATED);
  EXPECT_EQ(t.list("c/X11"), (Names{".lock"}));
  struct stat st {};
  ASSERT_EQ(::stat(t.host("c/X11/.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second open, in this process, by another spelling, or in another
  // process, is refused.
  EXPECT_EQ(lock("C:\\X11\\.lock", &b), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(lock("c:/x11/.LOCK", &b, kExisting), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(in_child([] {
              HFILE h = 0;
              return lock("C:\\X11\\.lock", &h) == ERROR_SHARING_VIOLATION ? 7 : 1;
            }).status(),
            7);
  // The close removes the file and frees the name.
  EXPECT_EQ(DosClose(a), NO_ERROR);
  EXPECT_EQ(t.list("c/X11"), Names{});
  EXPECT_EQ(lock("C:\\X11\\.lock", &a, kExisting), ERROR_OPEN_FAILED);
  ASSERT_EQ(lock("C:\\X11\\.lock", &a), NO_ERROR);
  EXPECT_EQ(DosClose(a), NO_ERROR);
  // Another name in the same directory is another lock.
  ASSERT_EQ(lock("C:\\X11\\.one", &a), NO_ERROR);
  ASSERT_EQ(lock("C:\\X11\\.two", &b), NO_ERROR);
  EXPECT_EQ(DosClose(a), NO_ERROR);
  EXPECT_EQ(DosClose(b), NO_ERROR);
}

// Every way to the same directory meets the same lock: another OS2_ROOT
// whose drive is a symbolic link to it, another drive letter for it.
TEST(LockFile, KnownByTheFileNotThePath) {
  ShmTree one;
  one.tree.mkdir("c/X11");
  const std::string first_root = one.tree.root();
  HFILE a = 0, b = 0;
  ASSERT_EQ(lock("C:\\X11\\.lock", &a), NO_ERROR);
  ASSERT_EQ(::symlink(one.tree.host("c").c_str(), one.tree.host("d").c_str()), 0);
  backend::reinit();
  EXPECT_EQ(lock("D:\\X11\\.lock", &b), ERROR_SHARING_VIOLATION);
  {
    ShmTree two;
    ASSERT_EQ(::rmdir(two.tree.host("c").c_str()), 0);
    ASSERT_EQ(::symlink(one.tree.host("c").c_str(), two.tree.host("c").c_str()), 0);
    EXPECT_EQ(lock("C:\\X11\\.lock", &b), ERROR_SHARING_VIOLATION);
    // Another directory of that tree is free.
    two.tree.mkdir("c/Y11");
    ASSERT_EQ(lock("C:\\Y11\\.lock", &b), NO_ERROR);
    EXPECT_EQ(DosClose(b), NO_ERROR);
  }
  ::setenv("OS2_ROOT", first_root.c_str(), 1);
  backend::reinit();
  EXPECT_EQ(DosClose(a), NO_ERROR);
}

TEST(LockFile, Refusals) {
  ShmTree s;
  const DriveTree& t = s.tree;
  t.mkdir("c/X11/dir");
  t.write("c/X11/ro", "");
  t.set_readonly("c/X11/ro", true);
  ASSERT_EQ(::symlink("dir", t.host("c/X11/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.host("c/X11/fifo").c_str(), 0600), 0);
  HFILE h = 0;
  ULONG action = 0;
  const struct {
    const char* path;
    APIRET rc;
  } cases[] = {
      {"C:\\X11\\dir", ERROR_ACCESS_DENIED},          {"C:\\X11\\ro", ERROR_ACCESS_DENIED},
      {"C:\\X11\\link", ERROR_ACCESS_DENIED},         {"C:\\X11\\fifo", ERROR_ACCESS_DENIED},
      {"C:\\X11\\link\\.lock", ERROR_ACCESS_DENIED},  {"C:\\NOX11\\.lock", ERROR_PATH_NOT_FOUND},
      {"Q:\\X11\\.lock", ERROR_INVALID_DRIVE},        {"C:\\", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) EXPECT_EQ(lock(c.path, &h), c.rc) << c.path;
  // Only the lock form is offered.
  EXPECT_EQ(DosOpen("C:\\X11\\.l", &h, &action, 0, 0, kCreate, OPEN_ACCESS_READWRITE, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosOpen("C:\\X11\\.l", &h, &action, 0, 0, OPEN_ACTION_CREATE_IF_NEW, kMode, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosOpen("C:\\X11\\.l", &h, &action, 5, 0, kCreate, kMode, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(t.list("c/X11"), (Names{"dir", "fifo", "link", "ro"}));
}

// A holder whose file lost its name (removed, or renamed aside) while it
// held it, and another holder that then made and locked a new file of that
// name: the first one's release leaves the other's file, which still keeps
// a third out until its own holder releases it.
TEST(LockFile, ReleaseLeavesAFileThatReplacedTheHoldersOwn) {
  ShmTree s;
  const DriveTree& t = s.tree;
  t.mkdir("c/X11");
  const std::string name = t.host("c/X11/.lock");
  for (const bool aside : {false, true}) {
    SCOPED_TRACE(aside ? "renamed aside" : "removed");
    HFILE first = 0, second = 0, third = 0;
    ASSERT_EQ(lock("C:\\X11\\.lock", &first), NO_ERROR);
    if (aside) {
      ASSERT_EQ(::rename(name.c_str(), t.host("c/X11/.aside").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(name.c_str()), 0);
    }
    ULONG action = 0;
    ASSERT_EQ(lock("C:\\X11\\.lock", &second, kCreate, &action), NO_ERROR);
    EXPECT_EQ(action, FILE_CREATED);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    EXPECT_EQ(DosClose(first), NO_ERROR);
    ASSERT_EQ(::stat(name.c_str(), &after), 0) << "the first holder's release removed the second's file";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(lock("C:\\X11\\.lock", &third), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(in_child([] {
                HFILE h = 0;
                return lock("C:\\X11\\.lock", &h) == ERROR_SHARING_VIOLATION ? 7 : 1;
              }).status(),
              7);
    EXPECT_EQ(DosClose(second), NO_ERROR);
    EXPECT_EQ(t.list("c/X11"), aside ? Names{".aside"} : Names{});
    ::unlink(t.host("c/X11/.aside").c_str());
  }
}

// The process's end frees the lock, whichever way it ends, and leaves at
// most a hidden file that the next open takes over; a program it started
// does not keep the lock.
TEST(LockFile, EndsWithTheProcessNotWithItsChild) {
  ShmTree s;
  const DriveTree& t = s.tree;
  t.mkdir("c/X11");
  const std::string started = t.root() + ".started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  for (int how : {0, SIGKILL}) {
    SCOPED_TRACE(how);
    const ChildEnd end = in_child([&] {
      HFILE h = 0;
      if (lock("C:\\X11\\.lock", &h) != NO_ERROR) return 1;
      // A grandchild that outlives this process, holding whatever it
      // inherited across exec: it says so once its own program runs.
      if (::fork() == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
        const std::string script = "echo >'" + started + "'; exec sleep 2";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (how != 0) ::raise(how);
      return 0;
    });
    EXPECT_EQ(end.status(), how == 0 ? 0 : 128 + how) << describe(end);  // it held the lock
    // The last round's writer may still hold the FIFO open after its byte
    // was read: an open that meets it sees that writer's end, not this
    // round's byte, and reads nothing. Open again until the byte comes.
    ssize_t got = 0;
    for (int tries = 0; got != 1 && tries < 100; ++tries) {
      const int fifo = ::open(started.c_str(), O_RDONLY);
      char c;
      got = ::read(fifo, &c, 1);
      ::close(fifo);
    }
    ASSERT_EQ(got, 1);
    EXPECT_EQ(t.list("c/X11"), (Names{".lock"}));
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(lock("C:\\X11\\.lock", &h, kExisting, &action), NO_ERROR);
    EXPECT_EQ(action, FILE_EXISTED);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(t.list("c/X11"), Names{});
  }
  ::unlink(started.c_str());
}

// Holders come and go in several processes at once, each removing the file
// as it closes: never two at a time. (One that opened the file just before
// a holder removed it must not take the nameless file for the lock.)
TEST(LockFile, NeverTwoHoldersWhileHoldersComeAndGo) {
  ShmTree s;
  s.tree.mkdir("c/X11");
  const std::string path = s.tree.host("c/X11/.lock");
  constexpr std::size_t kSize = sizeof(std::atomic<int>) * 3;
  void* mem = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* holders = new (mem) std::atomic<int>(0);
  auto* overlaps = new (static_cast<std::atomic<int>*>(mem) + 1) std::atomic<int>(0);
  auto* nameless = new (static_cast<std::atomic<int>*>(mem) + 2) std::atomic<int>(0);
  std::vector<Child> children;
  children.reserve(4);
  for (int p = 0; p < 4; ++p) {
    children.push_back(start_child(
        [&] {
          for (int i = 0; i < 5000; ++i) {
            HFILE h = 0;
            const APIRET rc = lock("C:\\X11\\.lock", &h);
            if (rc == ERROR_SHARING_VIOLATION) continue;
            if (rc != NO_ERROR) return 2;
            // While it is held, the name names the held file: no one else
            // can reach another file under it.
            struct stat mine {}, named {};
            if (::fstat(static_cast<int>(h), &mine) != 0 || ::stat(path.c_str(), &named) != 0 ||
                mine.st_ino != named.st_ino)
              nameless->fetch_add(1);
            if (holders->fetch_add(1) != 0) overlaps->fetch_add(1);
            holders->fetch_sub(1);
            if (DosClose(h) != NO_ERROR) return 3;
          }
          return 0;
        },
        false));
  }
  for (const Child& c : children) EXPECT_EQ(finish_child(c, 120).status(), 0);
  EXPECT_EQ(nameless->load(), 0);
  EXPECT_EQ(overlaps->load(), 0);
  EXPECT_EQ(s.tree.list("c/X11"), Names{});
  ::munmap(mem, kSize);
}

// A user who may not write the directory can neither make the lock file nor
// open one that is there, held or left by a killed holder, so can take no
// lock on it that would stand in a holder's way.
TEST(LockFile, OutOfReachOfWhoMayNotWriteTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a part as user 65534";
  ShmTree s;
  const DriveTree& t = s.tree;
  t.mkdir("c/X11");
  t.mkdir("c/Y11");
  ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
  HFILE held = 0;
  ASSERT_EQ(lock("C:\\X11\\.lock", &held), NO_ERROR);
  const ChildEnd end = in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    HFILE h = 0;
    if (lock("C:\\X11\\.lock", &h) != ERROR_ACCESS_DENIED) return 91;
    if (lock("C:\\Y11\\.lock", &h) != ERROR_ACCESS_DENIED) return 92;
    // Nor by hand: no read lock either.
    if (::open(t.host("c/X11/.lock").c_str(), O_RDONLY) >= 0) return 93;
    if (::open(t.host("c/Y11/.lock").c_str(), O_RDWR | O_CREAT, 0666) >= 0) return 94;
    return 0;
  });
  EXPECT_EQ(end.status(), 0) << describe(end);
  EXPECT_EQ(DosClose(held), NO_ERROR);
  EXPECT_EQ(t.list("c/Y11"), Names{});
  ASSERT_EQ(::chmod(t.root().c_str(), 0700), 0);
}

TEST(LockFile, PassesTheSeam) {
  ShmTree s;
  s.tree.mkdir("c/X11");
  HFILE h = 0;
  fault::reset();
  fault::arm_fail(1, ERROR_NOT_ENOUGH_MEMORY, "DosOpen");
  EXPECT_EQ(lock("C:\\X11\\.lock", &h), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(s.tree.list("c/X11"), Names{});
  ASSERT_EQ(lock("C:\\X11\\.lock", &h), NO_ERROR);
  // A failed close still frees the lock and removes the file.
  fault::arm_fail(1, ERROR_GEN_FAILURE, "DosClose");
  EXPECT_EQ(DosClose(h), ERROR_GEN_FAILURE);
  EXPECT_EQ(s.tree.list("c/X11"), Names{});
  ASSERT_EQ(lock("C:\\X11\\.lock", &h), NO_ERROR);
  EXPECT_EQ(DosClose(h), NO_ERROR);
  fault::reset();
}

}  // namespace
