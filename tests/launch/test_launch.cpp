// run_program with small shell scripts as children, on real drive trees. The
// test process's own standard output and error are pointed at host files
// around each run, to see where the child's output went and that ours still
// reaches its files afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launch/launch.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

// Points fd 1 and 2 at fresh host files until finish(). Assertions go after
// finish(), so that a failure message is not lost in the files.
class StdToFiles {
 public:
  StdToFiles(std::string out, std::string err) : out_(std::move(out)), err_(std::move(err)) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
    saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
    point(1, out_);
    point(2, err_);
  }
  ~StdToFiles() { finish(); }
  StdToFiles(const StdToFiles&) = delete;
  StdToFiles& operator=(const StdToFiles&) = delete;

  // Writes a line to each of our own fd 1 and 2, as a check that they still
  // reach their files, then puts the test's own handles back.
  void finish() {
    if (saved_out_ < 0) return;
    (void)!::write(1, "parent out\n", 11);
    (void)!::write(2, "parent err\n", 11);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string out() const { return read_host_file(out_); }
  std::string err() const { return read_host_file(err_); }

 private:
  static void point(int fd, const std::string& path) {
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(f, fd);
    ::close(f);
  }
  std::string out_, err_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// A drive C: with one script per behaviour under C:\bin, the variable unset.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("RUNCMDOUTPUTFILE");
    fault::reset();
    script("hello.sh", "echo \"out $*\"\necho \"err $*\" >&2\n");
    script("exit3.sh", "echo three\nexit 3\n");
    script("killed.sh", "echo dying\nkill -9 $$\n");
    script("args.sh", "echo \"$#\"\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
    // exec: ls lists its own descriptors, which are the shell's but for ls's
    // own handle on the /proc directory it reads.
    script("fds.sh", "exec /bin/ls -l /proc/self/fd\n");
    t.write("c/bin/plain.txt", "not a program\n");
  }
  void TearDown() override {
    ::unsetenv("RUNCMDOUTPUTFILE");
    fault::reset();
  }

  void script(const std::string& name, const std::string& body) {
    write_script(t, "c/bin/" + name, body);
  }
  std::string out_file() const { return t.root() + "/parent.out"; }
  std::string err_file() const { return t.root() + "/parent.err"; }

  DriveTree t;
};

TEST_F(Launch, CaptureFileIsCreatedThenAppendedTo) {
  ::setenv("RUNCMDOUTPUTFILE", "C:\\log\\run.log", 1);
  t.mkdir("c/log");
  int r1, r2;
  std::string after_first;
  {
    StdToFiles std(out_file(), err_file());
    r1 = run_program("C:\\bin\\hello.sh", "one");
    after_first = t.read("c/log/run.log");
    r2 = run_program("C:\\bin\\hello.sh", "two");
    std.finish();
    EXPECT_EQ(std.out(), "parent out\n");
    EXPECT_EQ(std.err(), "parent err\n");
  }
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(after_first, "out one\nerr one\n");
  EXPECT_EQ(t.read("c/log/run.log"), "out one\nerr one\nout two\nerr two\n");
}

TEST_F(Launch, FinalCtrlZOfCaptureFileIsRemovedBeforeAppending) {
  ::setenv("RUNCMDOUTPUTFILE", "C:\\run.log", 1);
  t.write("c/run.log", "earlier\r\n\x1a");
  StdToFiles std(out_file(), err_file());
  int r = run_program("C:\\bin\\hello.sh", "x");
  std.finish();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(t.read("c/run.log"), "earlier\r\nout x\nerr x\n");
}

TEST_F(Launch, WithoutTheVariableOutputIsDiscarded) {
  StdToFiles std(out_file(), err_file());
  int r = run_program("C:\\bin\\hello.sh", "gone");
  std.finish();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(std.out(), "parent out\n");
  EXPECT_EQ(std.err(), "parent err\n");
  EXPECT_FALSE(t.exists("c/nul"));
  EXPECT_EQ(t.list("c"), std::vector<std::string>{"bin"});
}

TEST_F(Launch, EmptyVariableSendsOutputToOurOwnHandles) {
  ::setenv("RUNCMDOUTPUTFILE", "", 1);
  StdToFiles std(out_file(), err_file());
  int r = run_program("C:\\bin\\hello.sh", "here");
  std.finish();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(std.out(), "out here\nparent out\n");
  EXPECT_EQ(std.err(), "err here\nparent err\n");
}

// A capture file that cannot be opened (a host path, which is an OS/2 path
// on the current drive) leaves the output on our own handles, as an empty
// value does, but after one line that says so and names the OS/2 path.
TEST_F(Launch, CaptureFileThatCannotBeOpenedIsSaid) {
  struct Case {
    const char* value;
    const char* said;
  } cases[] = {
      {"/var/tmp/run.log", "x11cfg: cannot open RUNCMDOUTPUTFILE '/var/tmp/run.log' (the OS/2 path C:\\var\\tmp\\run.log)"},
      {"C:\\bin", "x11cfg: cannot open RUNCMDOUTPUTFILE 'C:\\bin' (the OS/2 path C:\\bin)"},  // a directory
      {"Q:\\run.log", "x11cfg: cannot open RUNCMDOUTPUTFILE 'Q:\\run.log'"},  // no such drive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("RUNCMDOUTPUTFILE", c.value, 1);
    StdToFiles std(out_file(), err_file());
    int r = run_program("C:\\bin\\hello.sh", "here");
    std.finish();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(std.out(), std::string(c.said) + "; the output of the program it started follows here\r\n" +
                             "out here\nparent out\n");
    EXPECT_EQ(std.err(), "err here\nparent err\n");
  }
}

TEST_F(Launch, ResultIsTheExitCodeOrTheStartFailure) {
  struct Case {
    const char* program;
    int expected;  // -1: any non-zero value
  };
  const Case cases[] = {
      {"C:\\bin\\hello.sh", 0},
      {"C:\\bin\\exit3.sh", 3},
      {"C:\\bin\\killed.sh", -1},
      {"C:\\bin\\missing.exe", static_cast<int>(ERROR_FILE_NOT_FOUND)},
      {"C:\\nodir\\missing.exe", static_cast<int>(ERROR_PATH_NOT_FOUND)},
      {"C:\\bin\\plain.txt", static_cast<int>(ERROR_BAD_EXE_FORMAT)},
  };
  ::setenv("RUNCMDOUTPUTFILE", "C:\\run.log", 1);
  // The drive map keeps a drive's root open from its first use, and the
  // platform its watch of children's changes from the first child (closing
  // one waits for the kernel): count after both.
  ASSERT_EQ(DosSetCurrentDir("C:\\"), 0u);
  {
    StdToFiles std(out_file(), err_file());
    ASSERT_EQ(run_program("C:\\bin\\hello.sh", ""), 0);
    std.finish();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    int fds_before = open_descriptors();
    StdToFiles std(out_file(), err_file());
    int r = run_program(c.program, "");
    std.finish();
    if (c.expected == -1)
      EXPECT_NE(r, 0);
    else
      EXPECT_EQ(r, c.expected);
    // Our own handles are back, failures included, and nothing stayed open.
    EXPECT_EQ(std.out(), "parent out\n");
    EXPECT_EQ(std.err(), "parent err\n");
    EXPECT_EQ(open_descriptors(), fds_before);
  }
}

TEST_F(Launch, ArgumentTextReachesTheChildSplit) {
  struct Case {
    const char* args;
    const char* seen;
  };
  const Case cases[] = {
      {"", "0\n"},
      {"C:\\TCPIP\\X11\\misc", "1\n[C:\\TCPIP\\X11\\misc]\n"},
      {"a \"b c\"", "2\n[a]\n[b c]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ::setenv("RUNCMDOUTPUTFILE", "C:\\args.log", 1);
    t.write("c/args.log", "");
    int r = run_program("C:\\bin\\args.sh", c.args);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t.read("c/args.log"), c.seen);
  }
}

TEST_F(Launch, ChildInheritsOnlyTheStandardHandles) {
  ::setenv("RUNCMDOUTPUTFILE", "C:\\fds.log", 1);
  int r;
  {
    StdToFiles std(out_file(), err_file());
    r = run_program("C:\\bin\\fds.sh", "");
  }
  ASSERT_EQ(r, 0);
  std::string listing = t.read("c/fds.log");
  std::istringstream lines(listing);
  std::vector<std::string> fds;
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::size_t start = line.rfind(' ', arrow - 1) + 1;
    std::string fd = line.substr(start, arrow - start);
    std::string target = line.substr(arrow + 4);
    if (fd == "0") continue;
    if (target.rfind("/proc/", 0) == 0) continue;        // ls's own directory handle
    if (target.find("fds.sh") != std::string::npos) continue;  // the shell's script
    fds.push_back(fd + " -> " + target);
  }
  const std::string log = t.host("c/fds.log");
  std::vector<std::string> expected = {"1 -> " + log, "2 -> " + log};
  EXPECT_EQ(fds, expected) << listing;
}

TEST_F(Launch, LongProgramPathAndCaptureFileName) {
  const std::string a(80, 'a');
  const std::string b(80, 'b');
  t.mkdir("c/" + a + "/" + b);
  std::string rel = "c/" + a + "/" + b + "/hello.sh";
  write_script(t, rel, "echo \"out $*\"\n");
  const std::string log = "C:\\" + a + "\\" + b + "\\captured-output-of-the-index-tool.log";
  ASSERT_GT(log.size(), 200u);
  ::setenv("RUNCMDOUTPUTFILE", log.c_str(), 1);

  int r = run_program("C:\\" + a + "\\" + b + "\\hello.sh", std::string(60, 'x'));

  EXPECT_EQ(r, 0);
  EXPECT_EQ(t.read("c/" + a + "/" + b + "/captured-output-of-the-index-tool.log"),
            "out " + std::string(60, 'x') + "\n");
}

// When standard output cannot be saved it is not redirected, since it could
// not be put back: the child's output then reaches ours, and ours still works.
TEST_F(Launch, StandardOutputThatCannotBeSavedStaysOurs) {
  ::setenv("RUNCMDOUTPUTFILE", "C:\\run.log", 1);
  StdToFiles std(out_file(), err_file());
  fault::arm_fail(1, ERROR_TOO_MANY_OPEN_FILES, "DosDupHandle");
  int r = run_program("C:\\bin\\hello.sh", "y");
  std.finish();
  EXPECT_TRUE(fault::fired());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(std.out(), "out y\nparent out\n");
  EXPECT_EQ(std.err(), "parent err\n");
  EXPECT_EQ(t.read("c/run.log"), "err y\n");
}

// A refused restore of a standard handle is tried again, so the caller's own
// output is not left in the capture file. The restores of standard output and
// error are the fifth and sixth duplications of a run.
TEST_F(Launch, RefusedRestoreIsTriedAgain) {
  for (unsigned long nth : {5ul, 6ul}) {
    SCOPED_TRACE(nth);
    ::setenv("RUNCMDOUTPUTFILE", "C:\\run.log", 1);
    StdToFiles std(out_file(), err_file());
    fault::reset();
    fault::arm_fail(nth, ERROR_INVALID_HANDLE, "DosDupHandle");
    int r = run_program("C:\\bin\\hello.sh", "y");
    std.finish();
    EXPECT_TRUE(fault::fired());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(std.out(), "parent out\n");
    EXPECT_EQ(std.err(), "parent err\n");
    EXPECT_EQ(t.read("c/run.log"), "out y\nerr y\n");
    t.write("c/run.log", "");
  }
}

}  // namespace
