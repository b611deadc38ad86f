// Bad arguments and bad trees, through the built program: each ends with its
// own exit status, never by a signal or a sanitizer report, and nothing
// outside the drive changes.
//
// The drive tree has a sibling folder "outside" (not a drive: its name is no
// drive letter) that holds the program's host working directory and a font
// folder that symbolic links in the drive point at; it is compared before
// and after, entry by entry.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

using Names = std::vector<std::string>;
using namespace std::string_literals;

std::map<std::string, std::string> outside_state(const DriveTree& t) { return host_state(t.host("outside")); }

// Runs x11cfg with exactly these argument bytes, its working directory at
// `cwd` (relative to OS2_ROOT; the outside folder unless given).
ChildEnd run_program(const DriveTree& t, const std::vector<std::string>& args, const std::string& cwd = "outside/cwd",
                     const std::function<void()>& before_exec = {}) {
  ProgramOptions options;
  options.cwd = t.host(cwd);
  options.before_exec = before_exec;
  return run_x11cfg(args, options);
}

// The first of two runs at once: started and left to run while the test
// goes on; finish() waits for it (one still going after a minute hangs).
Child start_program(const DriveTree& t, const std::vector<std::string>& args) {
  ProgramOptions options;
  options.cwd = t.host("outside/cwd");
  return start_built("x11cfg", args, options);
}

ChildEnd finish(const Child& child) { return finish_child(child, 60); }

std::map<std::string, std::string> tree_state(const DriveTree& t) { return host_state(t.root()); }

// The base tree: CONFIG.TCP, the index tool, a misc directory without
// staged fonts, and the outside folder.
void base_tree(const DriveTree& t) {
  t.write("c/CONFIG.TCP", kOldConfigTcp);
  write_index_tool(t);
  t.write("c/TCPIP/X11/misc/6x13.pcf", "active 6x13");
  t.mkdir("outside/cwd");
  t.write("outside/fonts/6x13.xfn", "outside 6x13");
  t.write("outside/fonts/fonts.dir", "outside index");
}

void staged_misc(const DriveTree& t) {
  t.write("c/TCPIP/X11/miscPM/6x13.xfn", "staged 6x13");
  t.write("c/TCPIP/X11/miscPM/fonts.dir", "staged index");
}

std::string config_with(const std::string& display, const std::string& xfiles) {
  return "REM TCP/IP settings\r\nSET DISPLAY=" + display + "\r\nSET HOSTNAME=box\r\nSET XFILES=" + xfiles + "\r\n";
}

std::string high_bytes() {
  std::string s;
  for (int b = 128; b <= 255; ++b) s += static_cast<char>(b);
  return s;
}

struct BadCase {
  const char* what;
  std::vector<std::string> args;
  std::function<void(const DriveTree&)> setup;  // after base_tree
  int status;                                   // expected exit status
  std::function<void(const DriveTree&)> check;  // what else must hold
};

void config_is(const DriveTree& t, const std::string& expected) { EXPECT_EQ(t.read("c/CONFIG.TCP"), expected); }

const std::string long_host(10000, 'h');

TEST(BadInput, ArgumentsAndTrees) {
  const std::vector<BadCase> cases = {
      // Lengths: the run keeps no fixed buffers (a directory too long for
      // the paths under it is refused: RefusedArgumentsTouchNothing).
      {"directory just short enough for the paths under it", {"C", "C:\\" + std::string(230, 'D'), "myhost"},
       [](const DriveTree& t) { t.mkdir("c/" + std::string(230, 'D')); }, 0,
       [](const DriveTree& t) { config_is(t, config_with("myhost:0", "C:\\" + std::string(230, 'D') + "\\X11")); }},
      {"host name of 10,000 bytes", {"C", "C:\\TCPIP", long_host}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, config_with(long_host + ":0", "C:\\TCPIP\\X11")); }},
      {"drive argument of 10,000 bytes: only the first is used", {"C" + std::string(9999, 'x'), "C:\\TCPIP", "myhost"},
       nullptr, 0, [](const DriveTree& t) { config_is(t, config_with("myhost:0", "C:\\TCPIP\\X11")); }},
      // Bytes 128 to 255 are copied as they are; as a drive letter they name
      // no drive.
      {"bytes 128 to 255 in the directory and host name", {"C", "C:\\" + high_bytes(), high_bytes()},
       [](const DriveTree& t) { t.mkdir("c/" + high_bytes()); }, 0,
       [](const DriveTree& t) { config_is(t, config_with(high_bytes() + ":0", "C:\\" + high_bytes() + "\\X11")); }},
      {"empty directory and host name are like \"-\"", {"C", "", ""}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, kOldConfigTcp + "SET XFILES=\\X11\r\n"); }},
      {"NUL as the host name", {"C", "C:\\TCPIP", "NUL"}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, config_with("NUL:0", "C:\\TCPIP\\X11")); }},
      // ".." stops at the drive root: the fonts are swapped inside the drive,
      // and SET XFILES names the directory they are in.
      {"\"..\" runs above the root", {"C", "C:\\..\\..\\..\\..\\TCPIP", "myhost"}, staged_misc, 0,
       [](const DriveTree& t) {
         config_is(t, config_with("myhost:0", "C:\\TCPIP\\X11"));
         EXPECT_EQ(t.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.xfn"), "staged 6x13");
         EXPECT_EQ(t.read("c/TCPIP/X11/miscPCF/6x13.pcf"), "active 6x13");
       }},
      {"a relative run of \"..\"", {"C", "..\\..\\..\\..\\..", "myhost"}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, config_with("myhost:0", "C:\\X11")); }},
      // Bad trees.
      {"CONFIG.TCP is a directory", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         ::unlink(t.host("c/CONFIG.TCP").c_str());
         t.write("c/CONFIG.TCP/inner.txt", "kept");
       },
       253,
       [](const DriveTree& t) {
         EXPECT_EQ(t.read("c/CONFIG.TCP/inner.txt"), "kept");
         EXPECT_EQ(t.list("c"), (Names{"CONFIG.TCP", "TCPIP"}));  // the run's temporary file removed
       }},
      {"CONFIG.TCP with NUL bytes is copied through", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         t.write("c/CONFIG.TCP", "REM a\0b\r\nSET DISPLAY=oldhost:0\r\n\0\r\nSET HOST=\0x\r\n"s);
       },
       0,
       [](const DriveTree& t) {
         config_is(t, "REM a\0b\r\nSET DISPLAY=myhost:0\r\n\0\r\nSET HOST=\0x\r\nSET XFILES=C:\\TCPIP\\X11\r\n"s);
       }},
      {"active font directory is a file", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         ::unlink(t.host("c/TCPIP/X11/misc/6x13.pcf").c_str());
         ::rmdir(t.host("c/TCPIP/X11/misc").c_str());
         t.write("c/TCPIP/X11/misc", "a file");
         staged_misc(t);
       },
       0,
       [](const DriveTree& t) {
         // The swap renames whatever holds the name; the file is kept.
         EXPECT_EQ(t.read("c/TCPIP/X11/miscPCF"), "a file");
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.xfn"), "staged 6x13");
       }},
      // What DosExecPgm would refuse is refused before any font directory
      // changes: the swap is not made, CONFIG.TCP stays, and the run leaves
      // no file of its own.
      {"index tool without its execute bit", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         ::chmod(t.host("c/TCPIP/bin/mkfontdr.exe").c_str(), 0644);
         staged_misc(t);
       },
       193,
       [](const DriveTree& t) {
         config_is(t, kOldConfigTcp);
         EXPECT_EQ(t.list("c"), (Names{"CONFIG.TCP", "TCPIP"}));
         EXPECT_EQ(t.list("c/TCPIP/X11"), (Names{"misc", "miscPM"}));
         EXPECT_EQ(t.read("c/TCPIP/X11/miscPM/6x13.xfn"), "staged 6x13");
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.pcf"), "active 6x13");
       }},
      {"index tool that is no program", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         write_executable(t, "c/TCPIP/bin/mkfontdr.exe", "MZ an OS/2 program");
         staged_misc(t);
       },
       193,
       [](const DriveTree& t) {
         config_is(t, kOldConfigTcp);
         EXPECT_EQ(t.list("c/TCPIP/X11"), (Names{"misc", "miscPM"}));
       }},
      {"staging directory is a file", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) { t.write("c/TCPIP/X11/miscPM", "a file"); }, 0,
       [](const DriveTree& t) {
         EXPECT_EQ(t.read("c/TCPIP/X11/miscPM"), "a file");
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.pcf"), "active 6x13");
       }},
      {"staging directory is a link to a folder outside the drive", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         ASSERT_EQ(::symlink(t.host("outside/fonts").c_str(), t.host("c/TCPIP/X11/miscPM").c_str()), 0);
       },
       // A link exists but cannot be used: every look at it is refused (5),
       // and the run reports that instead of reading it as nothing staged.
       10,
       [](const DriveTree& t) {
         EXPECT_EQ(t.list("c/TCPIP/X11"), (Names{"misc", "miscPM"}));
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.pcf"), "active 6x13");
       }},
      {"archive directory is a link to a folder outside the drive", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         ASSERT_EQ(::symlink(t.host("outside/fonts").c_str(), t.host("c/TCPIP/X11/miscPCF").c_str()), 0);
         staged_misc(t);
       },
       // The link holds the archive's name but cannot be used: the look at
       // the archive is refused (5), and the swap is not tried.
       5,
       [](const DriveTree& t) {
         config_is(t, kOldConfigTcp);
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.pcf"), "active 6x13");
       }},
  };

  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    base_tree(tree);
    if (c.setup) c.setup(tree);
    const auto outside_before = outside_state(tree);

    const ChildEnd o = run_program(tree, c.args);

    ended_cleanly(o);
    EXPECT_EQ(o.code, c.status);
    EXPECT_TRUE(outside_state(tree) == outside_before) << "something outside the drive changed";
    if (c.check) c.check(tree);
  }
}

// Arguments that cannot be right end the run before anything is touched or
// printed: the whole tree, staged fonts included, stays as it was.
TEST(BadInput, RefusedArgumentsTouchNothing) {
  struct Refused {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string cwd = "outside/cwd";
  };
  std::vector<Refused> cases = {
      // A line end would start a SET line of the caller's choosing; a Ctrl-Z
      // would end the file for text readers.
      {"CR LF in the host name", {"C", "C:\\TCPIP", "myhost\r\nSET DISPLAY=evil:0"}, 87},
      {"LF in the host name", {"C", "C:\\TCPIP", "myhost\nSET X=1"}, 87},
      {"Ctrl-Z in the host name", {"C", "C:\\TCPIP", "my\x1Ahost"}, 87},
      {"tab in the host name", {"C", "C:\\TCPIP", "my\thost"}, 87},
      {"DEL in the host name", {"C", "C:\\TCPIP", "my\x7Fhost"}, 87},
      {"CR LF in the directory", {"C", "C:\\TCPIP\r\nSET X=1", "myhost"}, 87},
      {"byte 1 in the directory", {"C", "C:\\TC\x01PIP", "myhost"}, 87},
      {"a control byte wins over a wildcard", {"C", "C:\\*\x1F", "myhost"}, 87},
      {"colon inside the directory", {"C", "C:\\TC:PIP", "myhost"}, 123},
      {"directory one byte too long for the paths under it", {"C", "C:\\" + std::string(231, 'D'), "myhost"}, 206},
      {"directory of 10,000 bytes", {"C", "C:\\" + std::string(9997, 'D'), "myhost"}, 206},
      // Short as given, too long once made full from a deep current directory.
      {"relative directory too long from where it is taken", {"C", "TCPIP", "myhost"}, 206,
       "c/" + std::string(230, 'L')},
      {"directory on a drive that does not exist", {"C", "Q:\\TCPIP", "myhost"}, 15},
      // A boot drive that is no letter A-Z naming a mapped drive.
      {"unmapped boot drive", {"Q", "C:\\TCPIP", "myhost"}, 15},
      {"empty boot drive", {"", "C:\\TCPIP", "myhost"}, 15},
      {"three empty arguments", {"", "", ""}, 15},
      {"\"-\" as the boot drive", {"-", "C:\\TCPIP", "myhost"}, 15},
      {"a digit as the boot drive", {"1", "C:\\TCPIP", "myhost"}, 15},
      {"wildcard as the boot drive", {"*", "C:\\TCPIP", "myhost"}, 15},
      {"NUL as the boot drive names drive N:", {"NUL", "C:\\TCPIP", "myhost"}, 15},
      {"bytes 128 to 255 as the boot drive", {high_bytes(), "C:\\TCPIP", "myhost"}, 15},
      // An installation directory that is not there, or is no directory.
      {"a mistyped directory", {"C", "C:\\TCPIPX", "myhost"}, 3},
      {"a directory under a missing one", {"C", "C:\\NONE\\TCPIP", "myhost"}, 3},
      {"a file as the directory", {"C", "C:\\CONFIG.TCP", "myhost"}, 3},
      {"a relative directory that is not there", {"C", "TCPIP\\NONE", "myhost"}, 3},
      // Device names name no directory.
      {"NUL as the directory", {"C", "NUL", "NUL"}, 5},
      {"CON as the directory", {"C", "CON", "myhost"}, 5},
      {"the null device in a directory", {"C", "C:\\TCPIP\\NUL", "myhost"}, 5},
      {"another device as the directory", {"C", "C:\\TCPIP\\LPT1", "myhost"}, 5},
  };
  for (const char* w : {"*", "?", "\"", "<", ">", "|"})
    cases.push_back({std::string("\"") + w + "\" in the directory", {"C", std::string("C:\\TCP") + w + "IP", "myhost"}, 123});
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    base_tree(tree);
    staged_misc(tree);
    tree.mkdir("c/" + std::string(230, 'L'));
    const auto before = tree_state(tree);
    const ChildEnd o = run_program(tree, c.args, c.cwd);
    ended_cleanly(o);
    EXPECT_EQ(o.code, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(tree_state(tree) == before) << "the tree changed";
  }
}

// A stand-in index tool that says in `held` that it runs, then, with
// `kill_run`, kills the run that started it, and waits until `release`
// exists (outliving a killed run, with whatever it inherited from it).
void waiting_tool(const DriveTree& t, const std::string& held, const std::string& release, bool kill_run = false) {
  write_script(t, "c/TCPIP/bin/mkfontdr.exe",
               ": >'" + held + "'\n" + (kill_run ? "kill -KILL $PPID\n" : "") + "while [ ! -e '" + release +
                   "' ]; do sleep 0.02; done\nexit 0\n");
}

bool wait_for(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) ::close(fd);
}

// The waiting tool's files, beside the tree; removed at the end, after a
// tool still waiting has been let go.
struct Beside {
  std::string held, release;
  explicit Beside(const DriveTree& t) : held(t.root() + ".held"), release(t.root() + ".release") {}
  ~Beside() {
    touch(release);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::unlink(held.c_str());
    ::unlink(release.c_str());
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
};

void swapped(const DriveTree& t, const std::string& x11) {
  EXPECT_EQ(t.list(x11), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(t.read(x11 + "/misc/6x13.xfn"), "staged 6x13");
  EXPECT_EQ(t.read(x11 + "/miscPCF/6x13.pcf"), "active 6x13");
}

// A second run while the first is inside its swap (the index tool is
// running on the new misc directory) changes nothing and says so with 32,
// whichever spelling of the boot drive it has; a run on another boot drive
// goes ahead. The first then finishes as a lone run would, and leaves no
// file of its own behind.
TEST(BadInput, SecondRunWhileTheFirstIsInsideItsSwap) {
  DriveTree tree("cd");
  Beside b(tree);
  base_tree(tree);
  staged_misc(tree);
  waiting_tool(tree, b.held, b.release);
  tree.write("d/CONFIG.TCP", kOldConfigTcp);

  const Child first = start_program(tree, {"C", "C:\\TCPIP", "myhost"});
  ASSERT_TRUE(wait_for(b.held)) << "the first run never reached its index run";
  const auto during = tree_state(tree);
  for (const char* drive : {"C", "c", "C:"}) {
    SCOPED_TRACE(drive);
    const ChildEnd o = run_program(tree, {drive, "C:\\TCPIP", "otherhost"});
    ended_cleanly(o);
    EXPECT_EQ(o.code, 32);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_TRUE(tree_state(tree) == during) << "the second run changed the tree";
  }
  tree.mkdir("d/TCPIP");
  EXPECT_EQ(run_program(tree, {"D", "D:\\TCPIP", "otherhost"}).code, 0);
  EXPECT_EQ(tree.read("d/CONFIG.TCP"), config_with("otherhost:0", "D:\\TCPIP\\X11"));

  touch(b.release);
  const ChildEnd o = finish(first);
  ended_cleanly(o);
  EXPECT_EQ(o.code, 0);
  config_is(tree, config_with("myhost:0", "C:\\TCPIP\\X11"));
  swapped(tree, "c/TCPIP/X11");
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "TCPIP"}));
  EXPECT_EQ(tree.list(""), (Names{"c", "d", "outside"}));
}

// A run killed inside its swap (by its index tool) leaves no lock: the next
// run goes ahead at once, although that tool is still running.
TEST(BadInput, KilledRunLeavesNoLock) {
  DriveTree tree("c");
  Beside b(tree);
  base_tree(tree);
  staged_misc(tree);
  waiting_tool(tree, b.held, b.release, true);

  const ChildEnd killed = run_program(tree, {"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(killed.signal, SIGKILL);
  ASSERT_TRUE(wait_for(b.held));
  // The swap is done; the killed run's complete temporary file stays, the
  // next run takes the next name and replaces CONFIG.TCP.
  write_index_tool(tree);
  const ChildEnd o = run_program(tree, {"C", "C:\\TCPIP", "myhost"});
  ended_cleanly(o);
  EXPECT_EQ(o.code, 0);
  config_is(tree, config_with("myhost:0", "C:\\TCPIP\\X11"));
  swapped(tree, "c/TCPIP/X11");
  EXPECT_EQ(tree.list("c"), (Names{"0001", "CONFIG.TCP", "TCPIP"}));
}

// A relative installation directory is taken from its drive's current
// directory once, at the start: the swap, the index run and SET XFILES all
// name the same directory. "-" stays \X11 on the current drive.
TEST(BadInput, RelativeInstallationDirectory) {
  struct Case {
    const char* dir;
    const char* cwd;      // host working directory, in the drive
    const char* install;  // where the installation is
    const char* xfiles;
  } cases[] = {
      {"TCPIP", "c/Inst", "c/Inst/TCPIP", "C:\\Inst\\TCPIP\\X11"},
      {"C:TCPIP", "c/Inst", "c/Inst/TCPIP", "C:\\Inst\\TCPIP\\X11"},
      {"tcpip\\", "c/Inst", "c/Inst/TCPIP", "C:\\Inst\\tcpip\\X11"},
      {"..\\TCPIP", "c/Inst/sub", "c/Inst/TCPIP", "C:\\Inst\\TCPIP\\X11"},
      {"-", "c/Inst", "c", "\\X11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    DriveTree tree("c");
    const std::string log = tree.root() + ".log";
    ::setenv("X11CFG_TEST_TOOL_LOG", log.c_str(), 1);
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    tree.mkdir("c/Inst/sub");
    tree.mkdir("outside/cwd");
    const std::string inst = c.install;
    write_index_tool(tree, inst + "/bin/mkfontdr.exe");
    tree.write(inst + "/X11/misc/6x13.pcf", "active 6x13");
    tree.write(inst + "/X11/miscPM/6x13.xfn", "staged 6x13");
    const ChildEnd o = run_program(tree, {"C", c.dir, "myhost"}, c.cwd);
    ended_cleanly(o);
    EXPECT_EQ(o.code, 0);
    config_is(tree, config_with("myhost:0", c.xfiles));
    swapped(tree, inst + "/X11");
    const std::vector<ToolCall> calls = read_tool_log(log);
    ::unsetenv("X11CFG_TEST_TOOL_LOG");
    ::unlink(log.c_str());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::string(c.xfiles) + "\\misc");
  }
}

// A link named 0001 in the root is a taken name like any other entry.
TEST(BadInput, LinkNamed0001) {
  DriveTree tree("c");
  base_tree(tree);
  ASSERT_EQ(::symlink("CONFIG.TCP", tree.host("c/0001").c_str()), 0);
  const ChildEnd o = run_program(tree, {"C", "C:\\TCPIP", "myhost"});
  ended_cleanly(o);
  EXPECT_EQ(o.code, 0);
  config_is(tree, config_with("myhost:0", "C:\\TCPIP\\X11"));
  EXPECT_EQ(tree.list("c"), (Names{"0001", "CONFIG.TCP", "TCPIP"}));
  char target[64] = {};
  EXPECT_EQ(::readlink(tree.host("c/0001").c_str(), target, sizeof target - 1), 10);
  EXPECT_STREQ(target, "CONFIG.TCP");
}

// A copy of the built x11cfg in a directory of its own that every user may
// enter, for a run as another user: the build directory may sit under one
// that only its owner can enter (a clone in a folder made by mktemp -d).
class ProgramForAnyUser {
 public:
  ProgramForAnyUser() {
    std::string dir = scratch_dir() + "/x11cfg-bin-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    std::error_code ec;
    std::filesystem::copy_file(built_program("x11cfg"), dir_ + "/x11cfg", ec);
    if (!ec && ::chmod(dir_.c_str(), 0755) == 0 && ::chmod((dir_ + "/x11cfg").c_str(), 0755) == 0)
      path_ = dir_ + "/x11cfg";
  }
  ~ProgramForAnyUser() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ProgramForAnyUser(const ProgramForAnyUser&) = delete;
  ProgramForAnyUser& operator=(const ProgramForAnyUser&) = delete;
  const std::string& path() const { return path_; }  // "" when the copy failed

 private:
  std::string dir_, path_;
};

// A boot drive whose root refuses every look (a root this user may not
// enter): the look at the installation directory is refused (5), and the
// run ends there, before anything is touched.
TEST(BadInput, RootThatRefusesEveryOpen) {
  DriveTree tree("c");
  base_tree(tree);
  const ProgramForAnyUser program;
  ASSERT_NE(program.path(), "");
  const auto before = tree_state(tree);
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.host("outside").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.host("c").c_str(), 0), 0);
  ProgramOptions options;
  options.cwd = tree.host("outside/cwd");
  options.before_exec = [] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(122);
  };
  const ChildEnd o = run_command("exec '" + program.path() + "' C 'C:\\TCPIP' myhost", options);
  ::chmod(tree.host("c").c_str(), 0755);
  ::chmod(tree.root().c_str(), 0700);
  if (o.code == 122) GTEST_SKIP() << "cannot run as user 65534";
  ended_cleanly(o);
  EXPECT_EQ(o.code, 5) << o.err;
  EXPECT_TRUE(tree_state(tree) == before) << "the tree changed";
}

// An index tool its user may run but not read (mode 0711, someone else's):
// nothing tells that it is a program the host can start, so it is refused
// with 193 by the check before any change, as a file that is no program.
// Root reads every file, so the run is user 65534's, on a drive it owns.
TEST(BadInput, ExecuteOnlyIndexToolIsRefusedBeforeAnyChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as user 65534 a tool it may not read";
  DriveTree tree("c");
  base_tree(tree);
  staged_misc(tree);
  const ProgramForAnyUser program;
  ASSERT_NE(program.path(), "");
  ASSERT_EQ(run_shell("chown -R 65534:65534 '" + tree.host("c") + "' '" + tree.host("outside") + "'"), 0);
  const std::string tool = tree.host("c/TCPIP/bin/mkfontdr.exe");
  ASSERT_EQ(::chown(tool.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(tool.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  const auto before = tree_state(tree);
  ProgramOptions options;
  options.cwd = tree.host("outside/cwd");
  options.before_exec = [] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(122);
  };
  const ChildEnd o = run_command("exec '" + program.path() + "' C 'C:\\TCPIP' myhost", options);
  auto after = tree_state(tree);
  ::chmod(tree.root().c_str(), 0700);
  ASSERT_NE(o.code, 122) << "cannot run as user 65534";
  ended_cleanly(o);
  EXPECT_EQ(o.code, 193) << o.out << o.err;
  // The run's lock files came and went in the root and the X11 directory:
  // their times aside, nothing may differ.
  for (const char* dir : {"c", "c/TCPIP/X11"}) after[dir] = before.at(dir);
  EXPECT_TRUE(after == before) << "the tree changed";
}

}  // namespace
