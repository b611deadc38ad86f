// What the replacement of CONFIG.TCP meets in the boot drive's root, through
// the built program: files of others under the record's names, a link
// planted during the run, and changes another program makes to CONFIG.TCP
// while the record is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

using Names = std::vector<std::string>;

const Names kRootAfter{"CONFIG.TCP", "TCPIP"};

// A root that user 65534 may write, as a shared boot drive is.
void shared_root(const DriveTree& tree) {
  ASSERT_EQ(::chmod(tree.host("c").c_str(), 01777), 0);
}

bool have_strace() { return ::access("/usr/bin/strace", X_OK) == 0; }

// The state letter of /proc/PID/stat, or 0 when the process is gone.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// The built program under strace, stopped (SIGSTOP) just after each of its
// renames from the `from`th on: the first is the record's, into its name,
// once its bytes are on stable storage. strace's log tells when the run has
// entered each stop; SIGCONT sent after that resumes it.
struct StoppingRun {
  Child strace;
  pid_t run = -1;
  std::string log;
};

StoppingRun start_stopping(const std::string& from) {
  static int serial = 0;
  StoppingRun s;
  const std::string base =
      scratch_dir() + "/x11cfg-strace-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  s.log = base + ".log";
  const std::string pid_file = base + ".pid";
  // The traced shell writes its own process id, then becomes the run:
  // strace itself starts other children to try what the kernel offers.
  const std::string cmd = "exec strace -qq -o '" + s.log +
                          "' -e trace=renameat2 -e inject=renameat2:signal=SIGSTOP:when=" + from +
                          " /bin/sh -c 'echo $$ > \"$0\" && exec \"$1\" C \"C:\\TCPIP\" myhost' '" + pid_file + "' '" +
                          built_program("x11cfg") + "'";
  s.strace = start_child(
      [&cmd] {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        return 127;
      },
      true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.run <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pid_file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) {
      s.run = std::stoi(line);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::unlink(pid_file.c_str());
  return s;
}

int stops_logged(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) ++n;
  return n;
}

// Waits until the run has entered its `nth` stop (true) or has ended
// (false).
bool wait_stopped(const StoppingRun& r, int nth) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stops_logged(r.log) >= nth) return true;
    const char st = state_of(r.run);
    if (st == 0 || st == 'Z' || st == 'X') return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

ChildEnd finish_stopping(const StoppingRun& r) {
  ChildEnd end = finish_child(r.strace, 60);
  ::unlink(r.log.c_str());
  return end;
}

// Another program's change to CONFIG.TCP while the run holds its record,
// written and flushed and just renamed into its place: the last look at CONFIG.TCP
// comes after that, right before the delete, so the change is in the new
// CONFIG.TCP. A look before the record lost an appended line; one at the
// two-second times lost a rewrite to the same size, in place or by a new
// file renamed over it (as editors save), within the same two seconds.
// (With that fault a change that crosses a two-second step is still seen:
// the rewrites are caught in all but about one run in a hundred.)
TEST(RecordWindow, ChangeWhileTheRecordIsWrittenIsKept) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* what;
    const char* shell;  // run in the drive's root
    const char* hostname_line;
    const char* appended;
  } cases[] = {
      {"a line appended", "printf 'SET OTHER=1\\r\\n' >> CONFIG.TCP", "SET HOSTNAME=box", "SET OTHER=1\r\n"},
      {"the same size, written in place",
       "printf 'cab' | dd of=CONFIG.TCP bs=1 seek=57 conv=notrunc status=none", "SET HOSTNAME=cab", ""},
      {"the same size, a new file renamed over it",
       "sed 's/box/dog/' CONFIG.TCP > CONFIG.NEW && mv CONFIG.NEW CONFIG.TCP", "SET HOSTNAME=dog", ""},
  };
  ASSERT_EQ(kOldConfigTcp.substr(57, 3), "box");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    config_tree(tree);
    StoppingRun r = start_stopping("1");
    ASSERT_GT(r.run, 0);
    ASSERT_TRUE(wait_stopped(r, 1));
    EXPECT_TRUE(tree.exists("c/X11CFG.REC"));
    ASSERT_EQ(run_shell("cd '" + tree.host("c") + "' && " + c.shell), 0);
    ::kill(r.run, SIGCONT);
    const ChildEnd end = finish_stopping(r);
    EXPECT_EQ(end.status(), 0) << describe(end) << end.err;
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), std::string("REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\n") +
                                             c.hostname_line + "\r\n" + c.appended + "SET XFILES=C:\\TCPIP\\X11\r\n");
    EXPECT_EQ(tree.list("c"), kRootAfter);
  }
}

// A program that keeps changing CONFIG.TCP: the run makes its text again
// three times, each with a record of its own, then gives up with 251 (-5)
// and leaves CONFIG.TCP as that program left it, nothing of its own behind.
TEST(RecordWindow, ChangesThatNeverStopGive251) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  DriveTree tree("c");
  config_tree(tree);
  StoppingRun r = start_stopping("1+");
  ASSERT_GT(r.run, 0);
  int stops = 0;
  while (stops < 10 && wait_stopped(r, stops + 1)) {
    ++stops;
    ASSERT_EQ(run_shell("cd '" + tree.host("c") + "' && printf 'SET N=" + std::to_string(stops) +
                        "\\r\\n' >> CONFIG.TCP"),
              0);
    ::kill(r.run, SIGCONT);
  }
  const ChildEnd end = finish_stopping(r);
  EXPECT_EQ(end.status(), 256 - 5) << describe(end) << end.err;
  EXPECT_EQ(stops, 4);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp + "SET N=1\r\nSET N=2\r\nSET N=3\r\nSET N=4\r\n");
  EXPECT_EQ(tree.list("c"), kRootAfter);
}

// A hard link planted under X11CFG.NEW while the run is under way (here by
// the index tool; a user who may write the root can link a file of their
// own whatever fs.protected_hardlinks says, and root may link any) must not
// make the run write into the file it links to, outside the drives: the
// record is created, never opened through an existing name. The link stays,
// as every file the run did not make.
TEST(RecordNames, HardLinkPlantedUnderTheRecordsNameIsNotWrittenThrough) {
  DriveTree tree("c");
  staged_misc_tree(tree);
  const std::string outside = tree.host("outside.cfg");  // beside the drive, not in it
  tree.write("outside.cfg", "precious\n");
  if (::geteuid() == 0) {
    shared_root(tree);
    ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
  }
  write_script(tree, "c/TCPIP/bin/mkfontdr.exe", "ln '" + outside + "' \"$OS2_ROOT/c/X11CFG.NEW\"\n");
  const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(end.status(), 0) << describe(end);
  EXPECT_EQ(read_host_file(outside), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // the link is kept
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "TCPIP", "X11CFG.NEW"}));
}

// Files of others under the record's names, a read-only one among them,
// neither block a run nor are touched by it: the run takes other names for
// its record. Cut off between the delete of CONFIG.TCP and the rename (EIO
// there), it leaves its record under such a name, and the next run finds it
// there, puts the new text in place and still leaves the others' files
// alone, also once the file that held the first name has gone.
TEST(RecordNames, ForeignFilesUnderTheRecordsNamesAreKeptAndNeverBlock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as user 65534";
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"X11CFG.NEW", "a read-only file of another user's\r\n"},
      {"X11CFG.REC", "x11cfg replaces CONFIG.TCP with 0001 3 1 2 00000000\r\n"},
      {"X11CFG1.REC", "notes\r\n"},
  };
  auto plant = [](const DriveTree& tree, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, bytes] : files) {
      tree.write("c/" + name, bytes);
      ASSERT_EQ(::chown(tree.host("c/" + name).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(tree.host("c/X11CFG.NEW").c_str(), 0444), 0);
  };
  auto kept = [](const DriveTree& tree, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, bytes] : files) EXPECT_EQ(tree.exists("c/" + name) ? tree.read("c/" + name) : "", bytes);
  };
  {
    SCOPED_TRACE("a whole run");
    DriveTree tree("c");
    config_tree(tree);
    shared_root(tree);
    plant(tree, foreign);
    const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
    EXPECT_EQ(end.status(), 0) << describe(end);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
    kept(tree, foreign);
    EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "TCPIP", "X11CFG.NEW", "X11CFG.REC", "X11CFG1.REC"}));
  }
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  SCOPED_TRACE("a run cut off after the delete, then a rerun");
  DriveTree tree("c");
  config_tree(tree);
  shared_root(tree);
  plant(tree, foreign);
  // The run's second rename: the first puts the record in its place.
  const ChildEnd cut = run_command(
      "exec strace -qq -o /dev/null -e trace=renameat2 -e inject=renameat2:error=EIO:when=2 '" +
      built_program("x11cfg") + "' C 'C:\\TCPIP' myhost");
  EXPECT_EQ(cut.status(), 31) << describe(cut) << cut.err;  // ERROR_GEN_FAILURE
  EXPECT_FALSE(tree.exists("c/CONFIG.TCP"));
  EXPECT_EQ(tree.read("c/0001"), kNewConfigTcp);
  EXPECT_TRUE(tree.exists("c/X11CFG2.REC"));
  kept(tree, foreign);
  // The first name is free again: the record is found all the same.
  ASSERT_EQ(::unlink(tree.host("c/X11CFG.REC").c_str()), 0);
  const ChildEnd rerun = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(rerun.status(), 0) << describe(rerun);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  kept(tree, {foreign[0], foreign[2]});
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "TCPIP", "X11CFG.NEW", "X11CFG1.REC"}));
}

}  // namespace
