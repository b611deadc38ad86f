// The run lock through the built program: run A is held inside its font
// swap (its index tool waits on a FIFO) while run B tries the same
// installation by another way in. B must exit 32 and change nothing; A then
// finishes with 0. Runs that share neither CONFIG.TCP nor the font
// directories go ahead; nobody who may not write the installation can stand
// in a run's way; a killed holder leaves nothing a user sees behind.
//
// The trees are on tmpfs; every wait is on a FIFO or a process, never on
// time.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"
#include "support/shm_tree.h"

namespace {

using Names = std::vector<std::string>;
using State = std::map<std::string, std::string>;

State state_of(const std::string& dir) { return host_state(dir); }

// An installation under drive directory `drive` (relative to the tree):
// CONFIG.TCP, misc with one font, one font staged in miscPM.
void installation(const DriveTree& t, const std::string& drive) {
  t.write(drive + "/CONFIG.TCP", kOldConfigTcp);
  t.write(drive + "/TCPIP/X11/misc/6x13.pcf", "active 6x13");
  t.write(drive + "/TCPIP/X11/miscPM/6x13.xfn", "staged 6x13");
  t.write(drive + "/TCPIP/X11/miscPM/fonts.dir", "staged index");
  write_index_tool(t, drive + "/TCPIP/bin/mkfontdr.exe");
}

// What a finished run leaves: the swap made, no file of the run's own.
void installed(const DriveTree& t, const std::string& drive, const std::string& config) {
  EXPECT_EQ(t.read(drive + "/CONFIG.TCP"), config);
  EXPECT_EQ(t.list(drive), (Names{"CONFIG.TCP", "TCPIP"}));
  EXPECT_EQ(t.list(drive + "/TCPIP/X11"), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(t.read(drive + "/TCPIP/X11/misc/6x13.xfn"), "staged 6x13");
}

// True while `pid` (a child not yet waited for) runs.
bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Waits for a byte through the FIFO `path` from child `pid`: true when one
// came, false when the child ended first.
bool line_from(const std::string& path, pid_t pid) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool got = false;
  while (!got && running(pid)) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 100) > 0 && ::read(fd, &c, 1) == 1) got = true;
  }
  ::close(fd);
  return got;
}

// Writes lines into the FIFO `path` when someone waits on it: one for each
// of up to eight readers (more than one index tool waits there only when a
// second run got through the lock).
void line_to(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // no reader: nobody is waiting
  std::string text;
  for (int i = 0; i < 8; ++i) text += "go\n";
  // The reader can end between the open and the write (a tool whose run was
  // killed); that must not kill the test with SIGPIPE. Ignored only here, so
  // that the programs the test starts later keep the default.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  (void)!::write(fd, text.data(), text.size());
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fd);
}

// Run A, held inside its swap: its index tool says so through one FIFO and
// waits for a line on another, which it opens first, so that the line
// cannot come before it listens. The destructor lets a tool still waiting go
// and ends A.
class HeldRun {
 public:
  HeldRun(const DriveTree& t, const std::string& drive, const std::vector<std::string>& args)
      : held_(t.root() + ".held"), release_(t.root() + ".release") {
    EXPECT_EQ(::mkfifo(held_.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(release_.c_str(), 0600), 0);
    write_script(t, drive + "/TCPIP/bin/mkfontdr.exe",
                 "exec 3<>'" + release_ + "'\necho held >'" + held_ + "'\nread line <&3\nexit 0\n");
    ProgramOptions options;
    options.cwd = t.root();
    child_ = start_built("x11cfg", args, options);
  }
  ~HeldRun() {
    release();
    if (!finished_) {
      ::kill(child_.pid, SIGKILL);
      finish_child(child_);
    }
    ::unlink(held_.c_str());
    ::unlink(release_.c_str());
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Waits until the index tool runs: true then, false when A ended first.
  bool wait_held() { return line_from(held_, child_.pid); }

  // Lets the index tool go on, when it is still waiting.
  void release() { line_to(release_); }

  ChildEnd finish() {
    release();
    finished_ = true;
    return finish_child(child_, 60);
  }

  pid_t pid() const { return child_.pid; }

 private:
  std::string held_, release_;
  Child child_;
  bool finished_ = false;
};

// Run B with `args`, its working directory `cwd`; `in_child` runs in B's
// process just before the start (another OS2_ROOT, name spaces). Exit 122
// from there means "could not be set up".
ChildEnd run_b(const std::vector<std::string>& args, const std::string& cwd,
               const std::function<void()>& in_child = {}) {
  ProgramOptions options;
  options.cwd = cwd;
  options.before_exec = in_child;
  return run_x11cfg(args, options);
}

// Another OS2_ROOT on tmpfs, beside the tree, removed at the end.
struct OtherRoot {
  std::string path;
  explicit OtherRoot(const DriveTree& t) : path(t.root() + ".other") { EXPECT_EQ(::mkdir(path.c_str(), 0755), 0); }
  ~OtherRoot() {
    for (const char* d : {"/c", "/d"}) {
      ::unlink((path + d).c_str());
      ::rmdir((path + d).c_str());
    }
    ::rmdir(path.c_str());
  }
  OtherRoot(const OtherRoot&) = delete;
  OtherRoot& operator=(const OtherRoot&) = delete;
};

struct WayIn {
  const char* what;
  bool needs_root;
  std::vector<std::string> args;
  // Sets B up in its own process, given the tree's root and the other
  // OS2_ROOT; 122 ends it when it cannot.
  std::function<void(const std::string& root, const std::string& other)> in_b;
  // Made in the test process before A starts.
  std::function<void(const DriveTree& t, const std::string& other)> setup;
};

void use_root(const std::string& root) {
  if (::setenv("OS2_ROOT", root.c_str(), 1) != 0) ::_exit(122);
}

const std::vector<std::string> kArgsA = {"C", "C:\\TCPIP", "myhost"};

// B comes to A's installation by `way`: it must exit 32 and leave every
// file where it was; A then finishes with 0.
void refused_while_held(const WayIn& way) {
  SCOPED_TRACE(way.what);
  ShmTree s("cd");
  const DriveTree& t = s.tree;
  installation(t, "c");
  installation(t, "d");
  OtherRoot other(t);
  if (way.setup) way.setup(t, other.path);

  HeldRun a(t, "c", kArgsA);
  ASSERT_TRUE(a.wait_held()) << "run A never reached its index run";
  const State during = state_of(t.root());
  const ChildEnd b = run_b(way.args, t.root(), [&] { way.in_b(t.root(), other.path); });
  if (b.code == 122) GTEST_SKIP() << way.what << ": cannot be set up here";
  ended_cleanly(b);
  EXPECT_EQ(b.code, 32) << b.out << b.err;
  EXPECT_EQ(b.out + b.err, "");
  EXPECT_TRUE(state_of(t.root()) == during) << "run B changed the tree";

  const ChildEnd o = a.finish();
  ended_cleanly(o);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  installed(t, "c", kNewConfigTcp);
  // B left D's installation as it was.
  EXPECT_EQ(t.read("d/CONFIG.TCP"), kOldConfigTcp);
  EXPECT_EQ(t.list("d/TCPIP/X11"), (Names{"misc", "miscPM"}));
}

TEST(RunLock, SameInstallationByAnotherWayIn) {
  const std::vector<WayIn> ways = {
      {"the same arguments", false, kArgsA, [](const std::string&, const std::string&) {}, nullptr},
      {"another OS2_ROOT whose c is a symbolic link to A's drive", false, kArgsA,
       [](const std::string&, const std::string& other) { use_root(other); },
       [](const DriveTree& t, const std::string& other) {
         ASSERT_EQ(::symlink(t.host("c").c_str(), (other + "/c").c_str()), 0);
       }},
      {"boot drive D with A's installation directory", false, {"D", "C:\\TCPIP", "otherhost"},
       [](const std::string&, const std::string&) {}, nullptr},
      {"boot drive C with D's installation: CONFIG.TCP shared", false, {"C", "D:\\TCPIP", "otherhost"},
       [](const std::string&, const std::string&) {}, nullptr},
      {"another OS2_ROOT in which D is A's drive", false, {"D", "D:\\TCPIP", "otherhost"},
       [](const std::string&, const std::string& other) { use_root(other); },
       [](const DriveTree& t, const std::string& other) {
         ASSERT_EQ(::symlink(t.host("c").c_str(), (other + "/d").c_str()), 0);
       }},
  };
  for (const WayIn& way : ways) refused_while_held(way);
}

// What only root may set up: a bind mount of A's drive as another tree's
// c, in B's own mount name space (so nothing is left mounted), and another
// network name space.
TEST(RunLock, SameInstallationThroughABindMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a bind mount in a mount name space of B's own";
  refused_while_held({"another OS2_ROOT whose c is a bind mount of A's drive", true, kArgsA,
                      [](const std::string& root, const std::string& other) {
                        const std::string c = other + "/c";
                        if (::unshare(CLONE_NEWNS) != 0 ||
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            ::mount((root + "/c").c_str(), c.c_str(), nullptr, MS_BIND, nullptr) != 0)
                          ::_exit(122);
                        use_root(other);
                      },
                      [](const DriveTree&, const std::string& other) {
                        ASSERT_EQ(::mkdir((other + "/c").c_str(), 0755), 0);
                      }});
}

TEST(RunLock, SameInstallationFromAnotherNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network name space of B's own";
  refused_while_held({"another network name space", true, kArgsA,
                      [](const std::string&, const std::string&) {
                        if (::unshare(CLONE_NEWNET) != 0) ::_exit(122);
                      },
                      nullptr});
}

// Runs that share neither CONFIG.TCP nor the font directories go ahead
// while A is held, and finish.
TEST(RunLock, OtherInstallationsDoNotWait) {
  ShmTree s("cd");
  const DriveTree& t = s.tree;
  installation(t, "c");
  installation(t, "d");
  ShmTree elsewhere("c");
  installation(elsewhere.tree, "c");
  ::setenv("OS2_ROOT", t.root().c_str(), 1);

  HeldRun a(t, "c", kArgsA);
  ASSERT_TRUE(a.wait_held());
  const ChildEnd d = run_b({"D", "D:\\TCPIP", "otherhost"}, t.root());
  ended_cleanly(d);
  EXPECT_EQ(d.code, 0) << d.out << d.err;
  installed(t, "d",
            "REM TCP/IP settings\r\nSET DISPLAY=otherhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=D:\\TCPIP\\X11\r\n");
  const std::string other = elsewhere.tree.root();
  const ChildEnd e = run_b(kArgsA, other, [other] { use_root(other); });
  ended_cleanly(e);
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  installed(elsewhere.tree, "c", kNewConfigTcp);

  const ChildEnd o = a.finish();
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  installed(t, "c", kNewConfigTcp);
}

// A run killed inside its swap leaves no lock and no file that an OS/2
// program sees (a directory search lists none); the next run proceeds and
// leaves no file at all.
TEST(RunLock, KilledHolderLeavesNothingBehind) {
  ShmTree s("c");
  const DriveTree& t = s.tree;
  installation(t, "c");
  {
    HeldRun a(t, "c", kArgsA);
    ASSERT_TRUE(a.wait_held());
    ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
    EXPECT_EQ(a.finish().signal, SIGKILL);
  }
  // Its lock files stay, hidden, for the next run to take over.
  EXPECT_TRUE(t.exists("c/.x11cfg-config.lock"));
  EXPECT_TRUE(t.exists("c/TCPIP/X11/.x11cfg-fonts.lock"));
  for (const char* dir : {"C:\\*", "C:\\TCPIP\\X11\\*"}) {
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf{};
    ULONG count = 1;
    APIRET rc = DosFindFirst(dir, &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf, &count,
                             FIL_STANDARD);
    Names seen;
    for (; rc == NO_ERROR; rc = DosFindNext(h, &buf, sizeof buf, &count)) seen.push_back(buf.achName);
    if (rc == ERROR_NO_MORE_FILES && !seen.empty()) DosFindClose(h);
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    for (const std::string& n : seen) EXPECT_EQ(n.find("lock"), std::string::npos) << dir << " lists " << n;
  }
  write_index_tool(t, "c/TCPIP/bin/mkfontdr.exe");
  const ChildEnd o = run_b(kArgsA, t.root());
  ended_cleanly(o);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  // The killed run's temporary file stays; the rerun used the next name.
  EXPECT_EQ(t.read("c/CONFIG.TCP"), kNewConfigTcp);
  EXPECT_EQ(t.list("c"), (Names{"0001", "CONFIG.TCP", "TCPIP"}));
  EXPECT_EQ(t.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
}

// User 65534, who may read the whole installation but write none of it,
// holds whatever it can: flock and read locks on every directory and file it
// can open, and its own x11cfg runs on the installation, through an
// OS2_ROOT of its own and through the tree, that one stopped right after
// its lock call. Root's run still goes through, while all of that is held.
TEST(RunLock, UserWithoutWriteAccessCannotStandInTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a part as user 65534";
  ShmTree s("c");
  const DriveTree& t = s.tree;
  installation(t, "c");
  ASSERT_EQ(::chmod(t.root().c_str(), 0755), 0);
  // What user 65534 runs and uses: on tmpfs, where it can reach it.
  const std::string mine = t.root() + ".nobody";
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  const std::string program = mine + "/x11cfg";
  ASSERT_EQ(run_shell("cp '" + built_program("x11cfg") + "' '" + program + "' && chmod 755 '" + program + "'"), 0);
  const std::string ready = mine + "/ready", done = mine + "/done";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(done.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(ready.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(done.c_str(), 0666), 0);

  // The first run on this tree made and removed its lock files; held ones
  // would be there during a run, and stale ones after a kill: both cases.
  {
    HeldRun killed(t, "c", kArgsA);
    ASSERT_TRUE(killed.wait_held());
    ::kill(killed.pid(), SIGKILL);
  }
  ::unlink(t.host("c/0001").c_str());  // the killed run's temporary file
  write_index_tool(t, "c/TCPIP/bin/mkfontdr.exe");

  const std::string root = t.root();
  const Child holder = start_child(
      [&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
        std::vector<int> fds;
        std::function<void(const std::string&)> grab = [&](const std::string& path) {
          int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return;
          fds.push_back(fd);
          ::flock(fd, LOCK_EX | LOCK_NB);
          struct flock rd {};
          rd.l_type = F_RDLCK;
          ::fcntl(fd, F_OFD_SETLK, &rd);
          struct stat st {};
          if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
          if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
              const std::string n = e->d_name;
              if (n == "." || n == "..") continue;
              std::string sub = path;
              grab((sub += '/') += n);
            }
            ::closedir(d);
          }
        };
        grab(root);
        // Its own runs: through a tree of its own whose c is a link to the
        // drive, and through the tree itself, that one parked (stopped) as
        // soon as its trace shows the lock call return. Neither can lock,
        // so neither changes anything.
        const std::string own = mine + "/root";
        if (::mkdir(own.c_str(), 0755) != 0 || ::symlink((root + "/c").c_str(), (own + "/c").c_str()) != 0)
          return 91;
        const std::string cmd = "cd / && OS2_ROOT='" + own + "' '" + program + "' C 'C:\\TCPIP' evil >/dev/null 2>&1";
        const int own_status = std::system(cmd.c_str());
        if (!WIFEXITED(own_status) || WEXITSTATUS(own_status) != 5) return 92;
        const std::string trace = mine + "/trace";
        if (::mkfifo(trace.c_str(), 0600) != 0) return 95;
        const int tr = ::open(trace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const pid_t parked = ::fork();
        if (parked == 0) {
          const int null = ::open("/dev/null", O_RDWR);
          if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir("/") != 0) ::_exit(126);
          ::setenv("OS2_ROOT", root.c_str(), 1);
          ::setenv("X11CFG_TRACE", trace.c_str(), 1);
          ::execl(program.c_str(), program.c_str(), "C", "C:\\TCPIP", "evil", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        // Reads what the trace holds now; false at its end.
        std::string lines;
        auto read_trace = [&] {
          pollfd p{tr, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) return true;
          char buf[4096];
          const ssize_t n = ::read(tr, buf, sizeof buf);
          if (n > 0) lines.append(buf, static_cast<std::size_t>(n));
          return n > 0 || (n < 0 && errno == EAGAIN);
        };
        bool stopped = false;
        while (!stopped && running(parked) && read_trace()) {
          if (lines.find("DosOpen(") != std::string::npos) stopped = ::kill(parked, SIGSTOP) == 0;
        }
        // Ready, and holding until root's run is over (listening first).
        const int r = ::open(done.c_str(), O_RDWR | O_CLOEXEC);
        const int w = ::open(ready.c_str(), O_WRONLY | O_CLOEXEC);
        if (r < 0 || w < 0 || ::write(w, "r", 1) != 1) return 93;
        ::close(w);
        char c;
        if (::read(r, &c, 1) != 1) return 94;
        if (stopped) ::kill(parked, SIGCONT);
        while (read_trace()) {
        }
        int st = 0;
        if (::waitpid(parked, &st, 0) != parked || !WIFEXITED(st) || WEXITSTATUS(st) != 5) return 96;
        return 0;
      },
      false);
  const bool ready_seen = line_from(ready, holder.pid);
  EXPECT_TRUE(ready_seen) << "the unprivileged holder never got ready";
  if (ready_seen) {
    const ChildEnd o = run_b(kArgsA, root);
    ended_cleanly(o);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    installed(t, "c", kNewConfigTcp);
  }
  line_to(done);
  const ChildEnd h = finish_child(holder, 60);
  EXPECT_EQ(h.status(), 0) << describe(h);
  ::chmod(t.root().c_str(), 0700);
  run_shell("rm -rf '" + mine + "'");
}

}  // namespace
