// The whole run on drive trees: in-process through run(), and a few runs of
// the built program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/params.h"
#include "platform/fault.h"
#include "platform/host/host.h"
#include "run/run.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

using Names = std::vector<std::string>;

int run_args(std::vector<std::string> args) {
  args.insert(args.begin(), "x11cfg");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(args.size()), argv.data());
}

// The argument text as the OS/2 start-up would split it.
int run_text(const std::string& text) {
  std::vector<std::string> args = host::split_args(text);
  return run_args(args);
}

TEST(Run, TypicalRun) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", kOldConfigTcp);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"),
            kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP"}));  // no C:\0001 left
}

// Where the run ends early it touches nothing: no temporary file, CONFIG.TCP
// as it was.
TEST(Run, WrongArgumentCount) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"C"}, {"C", "C:\\TCPIP"}, {"C", "C:\\TCPIP", "myhost", "extra"}}) {
    SCOPED_TRACE(args.size());
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    EXPECT_EQ(run_args(args), -1);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
    EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP"}));
  }
}

struct ArgCase {
  const char* what;
  std::vector<std::string> args;
  std::string config;  // CONFIG.TCP afterwards
};

TEST(Run, ArgumentForms) {
  const ArgCase cases[] = {
      {"drive with colon, directory with backslash, no host", {"C:", "C:\\TCPIP\\", "-"},
       kOldConfigTcp + "SET XFILES=C:\\TCPIP\\X11\r\n"},
      {"rest of the drive argument ignored", {"CDE", "C:\\TCPIP", "myhost"},
       kNewConfigTcp},
      {"no directory: \\X11 on the current drive", {"C", "-", "myhost"},
       "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=\\X11\r\n"},
      {"empty directory argument, as \"-\"", {"C", "", "myhost"},
       "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=\\X11\r\n"},
      {"empty host argument, as \"-\"", {"C", "C:\\TCPIP", ""}, kOldConfigTcp + "SET XFILES=C:\\TCPIP\\X11\r\n"},
      {"\"--\" is a name, not \"-\"", {"C", "--", "--"},
       "REM TCP/IP settings\r\nSET DISPLAY=--:0\r\nSET HOSTNAME=box\r\nSET XFILES=C:\\--\\X11\r\n"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    EXPECT_EQ(run_args(c.args), 0);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), c.config);
    EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP"}));
  }
}

TEST(Run, LowerCaseDriveUsedUnchanged) {
  DriveTree tree("cd");
  tree.write("d/CONFIG.TCP", "SET XFILES=old\r\n");
  RunParams p;
  choose_temp_name(p, 'd');
  EXPECT_EQ(p.temp_path, "d:\\0001");
  EXPECT_EQ(run_args({"d", "C:\\X", "y"}), 0);
  EXPECT_EQ(tree.read("d/CONFIG.TCP"), "SET XFILES=C:\\X\\X11\r\nSET DISPLAY=y:0\r\n");
  EXPECT_EQ(tree.list("c"), Names{});
  EXPECT_EQ(tree.list("d"), (Names{"CONFIG.TCP"}));
}

TEST(Run, ArgumentTextSplitting) {
  const struct {
    const char* what;
    const char* text;
    int result;
    const char* config;  // CONFIG.TCP afterwards; the run starts with it empty
  } cases[] = {
      {"quoted directory with a blank", "C \"C:\\X WIN\" myhost", 0,
       "SET DISPLAY=myhost:0\r\nSET XFILES=C:\\X WIN\\X11\r\n"},
      {"the backslash makes the closing quote a character: two arguments", "C \"C:\\TCPIP\\\" myhost", -1, ""},
      {"empty quoted directory", "C \"\" myhost", 0, "SET DISPLAY=myhost:0\r\nSET XFILES=\\X11\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", "");
    EXPECT_EQ(run_text(c.text), c.result);
    EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP"}));  // no temporary file left
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), c.config);
  }
}

// The temporary name is the first one that nothing in the root answers to,
// whatever kind of entry holds it.
TEST(ChooseTempName, SkipsEveryExistingEntry) {
  struct Case {
    const char* what;
    void (*make)(const DriveTree&);
    const char* expected;
  } cases[] = {
      {"empty root", [](const DriveTree&) {}, "C:\\0001"},
      {"0001 and 0002 present",
       [](const DriveTree& t) {
         t.write("c/0001", "");
         t.write("c/0002", "");
       },
       "C:\\0003"},
      {"gap: 0002 only", [](const DriveTree& t) { t.write("c/0002", ""); }, "C:\\0001"},
      {"directory 0001", [](const DriveTree& t) { t.mkdir("c/0001"); }, "C:\\0002"},
      {"hidden file 0001", [](const DriveTree& t) {
         t.write("c/0001", "");
         t.set_dosattrib("c/0001", 0x2);
       }, "C:\\0002"},
      {"read-only file 0001", [](const DriveTree& t) {
         t.write("c/0001", "");
         t.set_readonly("c/0001", true);
       }, "C:\\0002"},
      {"0001 behind the wider names", [](const DriveTree& t) { t.write("c/00001", ""); }, "C:\\0001"},
      {"link 0001", [](const DriveTree& t) { ASSERT_EQ(::symlink("CONFIG.TCP", t.host("c/0001").c_str()), 0); },
       "C:\\0002"},
      {"dangling link 0001, directory 0002 in another case",
       [](const DriveTree& t) {
         ASSERT_EQ(::symlink("/nonexistent", t.host("c/0001").c_str()), 0);
         t.mkdir("c/0002");
       },
       "C:\\0003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    c.make(tree);
    Names before = tree.list("c");
    RunParams p;
    choose_temp_name(p, 'C');
    EXPECT_EQ(p.temp_path, c.expected);
    EXPECT_EQ(tree.list("c"), before);  // nothing created
  }
}

TEST(ChooseTempName, WiderPast9999) {
  DriveTree tree("c");
  tree.write("c/9999", "");
  RunParams p;
  p.temp_counter = 9998;
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\10000");
  EXPECT_EQ(p.temp_counter, 10000);
}

// The counter stops at the largest int: that name is the last one tried.
TEST(ChooseTempName, CounterNeverOverflows) {
  DriveTree tree("c");
  tree.write("c/2147483646", "");
  RunParams p;
  p.temp_counter = INT_MAX - 2;
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\2147483647");
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\2147483647");
  EXPECT_EQ(p.temp_counter, INT_MAX);
}

// A name that is in use (the look-up answers with a sharing violation) is
// taken, not free; a taken name between two runs of refused names (links)
// starts the count of refusals anew, so neither run ends the search.
TEST(ChooseTempName, NameInUseAndRefusalsAroundATakenName) {
  {
    DriveTree tree("c");
    RunParams p;
    fault::reset();
    fault::arm_fail(1, ERROR_SHARING_VIOLATION, "DosQueryPathInfo");
    choose_temp_name(p, 'C');
    EXPECT_TRUE(fault::fired());
    fault::reset();
    EXPECT_EQ(p.temp_path, "C:\\0002");
  }
  DriveTree tree("c");
  auto name = [](int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%04d", n);
    return std::string(b);
  };
  for (int n = 1; n <= 80; ++n) {
    if (n == 41) tree.write("c/" + name(n), "taken");
    else ASSERT_EQ(::symlink("CONFIG.TCP", tree.host("c/" + name(n)).c_str()), 0);
  }
  RunParams p;
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\0081");
}

// A look-up that says nothing about the name (here: the drive not ready)
// ends the search at the name reached; the exclusive create then refuses
// the existing file, which stays as it was.
TEST(ChooseTempName, StopsWhenTheRootCannotBeLookedAt) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", kOldConfigTcp);
  tree.write("c/0001", "kept");
  RunParams p;
  fault::reset();
  fault::arm_fail(1, ERROR_NOT_READY, "DosQueryPathInfo");
  choose_temp_name(p, 'C');
  fault::reset();
  EXPECT_EQ(p.temp_path, "C:\\0001");
  fault::arm_fail(2, ERROR_NOT_READY, "DosQueryPathInfo");  // the first is the directory's full name
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), -2);
  fault::reset();
  EXPECT_EQ(tree.read("c/0001"), "kept");
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
}

// A drive that does not exist, or an empty drive argument, gives no name to
// skip; the search ends and the step reports the failure instead of looping.
TEST(Run, MissingDrive) {
  for (const char* drive : {"Q", ""}) {
    SCOPED_TRACE(drive);
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    EXPECT_EQ(run_args({drive, "C:\\TCPIP", "myhost"}), -3);
    EXPECT_EQ(tree.list("c"), Names{"CONFIG.TCP"});
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  }
}

TEST(Run, ExistingTempNamesAreLeftAlone) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", kOldConfigTcp);
  tree.write("c/0001", "one");
  tree.mkdir("c/0002");
  tree.write("c/0003", "three");
  tree.set_dosattrib("c/0003", 0x2);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.list("c"), (Names{"0001", "0002", "0003", "CONFIG.TCP"}));
  EXPECT_EQ(tree.read("c/0001"), "one");
  EXPECT_EQ(tree.read("c/0003"), "three");
}

TEST(Run, MissingConfigGivesMinus3AndEmptyTemp) {
  DriveTree tree("c");
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), -3);
  EXPECT_EQ(tree.list("c"), (Names{"0001"}));
  EXPECT_EQ(tree.read("c/0001"), "");
}

TEST(Run, ReadOnlyConfigReplaced) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", kOldConfigTcp);
  tree.set_readonly("c/CONFIG.TCP", true);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"),
            kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP"}));
}

// The wildcard delete never sees a hidden CONFIG.TCP, so the rename finds
// the name taken: the run says so, and both files stay.
TEST(Run, HiddenConfigReplacementFailureReported) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", kOldConfigTcp);
  tree.set_dosattrib("c/CONFIG.TCP", 0x2);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  EXPECT_EQ(tree.read("c/0001"),
            kNewConfigTcp);
}

struct FaultCase {
  const char* what;
  const char* service;
  unsigned long nth;
  APIRET code;
  int result;
  const char* config;  // CONFIG.TCP afterwards: "old" bytes, "new" ones, or "gone"
  bool temp_kept;      // the temporary file is still there
};

// Every failure on the way to the new CONFIG.TCP is the exit code, and
// CONFIG.TCP is replaced only by a complete copy.
TEST(Run, FailuresKeepConfig) {
  std::string config = kOldConfigTcp;
  std::string filler;
  for (int i = 0; i < 5000; ++i) filler += "REM filler line " + std::to_string(i) + "\r\n";
  config += filler;
  const std::string updated = "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\n" + filler +
                              "SET XFILES=C:\\TCPIP\\X11\r\n";
  const FaultCase cases[] = {
      // Before anything is touched.
      {"full name of the directory", "DosQueryPathInfo", 1, ERROR_NOT_READY, static_cast<int>(ERROR_NOT_READY), "old",
       false},
      {"run lock", "DosCreateMutexSem", 1, ERROR_NOT_ENOUGH_MEMORY, static_cast<int>(ERROR_NOT_ENOUGH_MEMORY), "old",
       false},
      {"read error", "text_read_block", 1, ERROR_READ_FAULT, -3, "old", true},
      {"write error", "text_write_raw", 1, ERROR_DISK_FULL, -2, "old", true},
      {"durable flush fails", "text_flush", 1, ERROR_WRITE_FAULT, -2, "old", true},
      {"delete of CONFIG.TCP fails", "DosDelete", 1, ERROR_SHARING_VIOLATION,
       static_cast<int>(ERROR_SHARING_VIOLATION), "old", true},
      {"rename fails after the delete", "DosMove", 1, ERROR_SHARING_VIOLATION,
       static_cast<int>(ERROR_SHARING_VIOLATION), "gone", true},
      {"flush of the run's changes fails", "DosResetBuffer", 1, ERROR_WRITE_FAULT,
       static_cast<int>(ERROR_WRITE_FAULT), "old", true},
      // Exit 0 would say the new state is on stable storage.
      {"root sync fails after the rename", "sync_dir", 1, ERROR_WRITE_FAULT, static_cast<int>(ERROR_WRITE_FAULT),
       "new", false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", config);
    fault::reset();
    fault::arm_fail(c.nth, c.code, c.service);
    EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), c.result);
    EXPECT_TRUE(fault::fired());
    fault::reset();
    const std::string state = c.config;
    ASSERT_EQ(tree.exists("c/CONFIG.TCP"), state != "gone");
    if (state == "old") {
      EXPECT_EQ(tree.read("c/CONFIG.TCP"), config);
    }
    if (state == "new") {
      EXPECT_EQ(tree.read("c/CONFIG.TCP"), updated);
    }
    ASSERT_EQ(tree.exists("c/0001"), c.temp_kept);
    // A temporary file left after the copy succeeded is the complete copy.
    if (c.temp_kept && c.result > 0) {
      EXPECT_EQ(tree.read("c/0001"), updated);
    }
  }
}

// The same inside the services: the old CONFIG.TCP is deleted only after
// everything has been flushed, and a flush that fails keeps it.
TEST(Run, FailedFlushInsideAServiceKeepsConfig) {
  struct Case {
    const char* call;
    unsigned long nth;
    int err;
    int result;
    const char* config;
  } cases[] = {
      {"fsync", 1, EIO, -2, "old"},  // the new text's data: the CONFIG.TCP step fails
      {"syncfs", 1, EIO, static_cast<int>(ERROR_GEN_FAILURE), "old"},     // everything, before the delete
      {"unlink", 1, EROFS, static_cast<int>(ERROR_WRITE_PROTECT), "old"},  // the delete itself
      {"rename", 1, EIO, static_cast<int>(ERROR_GEN_FAILURE), "gone"},   // the temporary file into place
      {"fsync", 2, EIO, static_cast<int>(ERROR_GEN_FAILURE), "new"},      // the root, after the rename
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    fault::reset_host();
    fault::arm_host_fail(c.nth, c.err, c.call);
    EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), c.result);
    EXPECT_TRUE(fault::host_fired());
    fault::reset_host();
    const std::string state = c.config;
    ASSERT_EQ(tree.exists("c/CONFIG.TCP"), state != "gone");
    if (state == "old") {
      EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
    }
    if (state == "new") {
      EXPECT_NE(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
    }
    EXPECT_EQ(tree.exists("c/0001"), state != "new");
  }
}

TEST(Run, LongLinesSurvive) {
  DriveTree tree("c");
  const std::string line(5000, 'L');
  const std::string config = "SET DISPLAY=old:0\r\n" + line + "\r\nSET X=" + std::string(1017, 'y') + "\r\n";
  tree.write("c/CONFIG.TCP", config);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), "SET DISPLAY=myhost:0\r\n" + line + "\r\nSET X=" + std::string(1017, 'y') +
                                           "\r\nSET XFILES=C:\\TCPIP\\X11\r\n");
}

// ---- The built program --------------------------------------------------------

TEST(Binary, TypicalRun) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", "SET DISPLAY=oldhost:0\r\n");
  const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(end.status(), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), "SET DISPLAY=myhost:0\r\nSET XFILES=C:\\TCPIP\\X11\r\n");
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP"}));
  EXPECT_EQ(end.out + end.err, "");
}

TEST(Binary, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"C", "C:\\TCPIP"}, 255},                    // -1
      {{"C", "C:\\TCPIP", "myhost", "more"}, 255},  // -1
      {{"C", "", ""}, 0},
      {{"D", "C:\\TCPIP", "myhost"}, 256 - 3},  // no CONFIG.TCP on D:
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    DriveTree tree("cd");
    tree.write("c/CONFIG.TCP", "SET DISPLAY=oldhost:0\r\n");
    const ChildEnd end = run_x11cfg(c.args);
    EXPECT_EQ(end.status(), c.status);
    EXPECT_EQ(end.out + end.err, "");  // the run prints nothing
  }
}

// A file-size limit makes the writes of the temporary file fail part way:
// CONFIG.TCP stays byte for byte as it was.
TEST(Binary, FileSizeLimitKeepsConfig) {
  DriveTree tree("c");
  std::string config = "SET DISPLAY=oldhost:0\r\n";
  while (config.size() < 400 * 1024) config += "REM a line that pads CONFIG.TCP out beyond the limit\r\n";
  tree.write("c/CONFIG.TCP", config);
  // 32 KiB, far below the file's size; SIGXFSZ ignored, so the write fails
  // with EFBIG instead of ending the process.
  ProgramOptions limited;
  limited.before_exec = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 512, 64 * 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const int status = run_x11cfg({"C", "C:\\TCPIP", "myhost"}, limited).status();
  EXPECT_NE(status, 0);
  EXPECT_EQ(status, 256 - 2);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), config);
}

}  // namespace
