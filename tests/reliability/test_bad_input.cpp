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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/drive_tree.h"

namespace {

using Names = std::vector<std::string>;
using namespace std::string_literals;

const std::string old_config = "REM TCP/IP settings\r\nSET DISPLAY=oldhost:0\r\n";

const char* const tool_script = "#!/bin/sh\nexit 0\n";

// Every entry under `host_dir`: kind, permissions, size, modification time,
// and the bytes of a file or the target of a link.
void snapshot(const std::string& host_dir, const std::string& rel, std::map<std::string, std::string>& out) {
  const std::string path = rel.empty() ? host_dir : host_dir + "/" + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    v += " -> " + target.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else if (S_ISREG(st.st_mode)) {
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    v += " " + bytes;
  }
  out[rel] = v;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (auto* d = ::opendir(path.c_str())) {
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    for (const std::string& n : names) snapshot(host_dir, rel.empty() ? n : rel + "/" + n, out);
  }
}

std::map<std::string, std::string> outside_state(const DriveTree& t) {
  std::map<std::string, std::string> s;
  snapshot(t.host("outside"), "", s);
  return s;
}

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit
  int signal = 0;   // the signal that ended it
  bool hung = false;
  std::string stderr_text;
};

// Runs x11cfg with exactly these argument bytes, its working directory in
// the outside folder, standard output discarded.
Outcome run_program(const DriveTree& t, const std::vector<std::string>& args) {
  const std::string program = built_program("x11cfg");
  const std::string err_path = t.root() + ".stderr";
  const std::string cwd = t.host("outside/cwd");
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::execv(program.c_str(), argv.data());
    ::_exit(121);
  }
  Outcome o;
  o.hung = true;
  int st = 0;
  // A run takes milliseconds; one that is still going after a minute hangs.
  for (int i = 0; i < 6000; ++i) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      o.hung = false;
      if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (o.hung) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  int fd = ::open(err_path.c_str(), O_RDONLY);
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) o.stderr_text.append(buf, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  ::unlink(err_path.c_str());
  return o;
}

// The base tree: CONFIG.TCP, the index tool, a misc directory without
// staged fonts, and the outside folder.
void base_tree(const DriveTree& t) {
  t.write("c/CONFIG.TCP", old_config);
  t.write("c/TCPIP/bin/mkfontdr.exe", tool_script);
  ::chmod(t.host("c/TCPIP/bin/mkfontdr.exe").c_str(), 0755);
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
  return "REM TCP/IP settings\r\nSET DISPLAY=" + display + "\r\nSET XFILES=" + xfiles + "\r\n";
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

const std::string long_dir = "C:\\" + std::string(9997, 'D');
const std::string long_host(10000, 'h');

TEST(BadInput, ArgumentsAndTrees) {
  const std::vector<BadCase> cases = {
      // Lengths: the run keeps no fixed buffers. A directory too long for the
      // file system cannot be looked into: each of the three probes of the
      // font step fails with 206 (the exit status is that sum, modulo 256).
      {"installation directory of 10,000 bytes", {"C", long_dir, "myhost"}, nullptr, (3 * 206) % 256,
       [](const DriveTree& t) { config_is(t, old_config); }},
      {"host name of 10,000 bytes", {"C", "C:\\TCPIP", long_host}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, config_with(long_host + ":0", "C:\\TCPIP\\X11")); }},
      {"drive argument of 10,000 bytes: only the first is used", {"C" + std::string(9999, 'x'), "C:\\TCPIP", "myhost"},
       nullptr, 0, [](const DriveTree& t) { config_is(t, config_with("myhost:0", "C:\\TCPIP\\X11")); }},
      // Bytes 128 to 255 are copied as they are; as a drive letter they name
      // no drive.
      {"bytes 128 to 255 in the directory and host name", {"C", "C:\\" + high_bytes(), high_bytes()}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, config_with(high_bytes() + ":0", "C:\\" + high_bytes() + "\\X11")); }},
      {"bytes 128 to 255 as the drive", {high_bytes(), "C:\\TCPIP", "myhost"}, nullptr, 253,
       [](const DriveTree& t) { EXPECT_EQ(t.list("c"), (Names{"CONFIG.TCP", "TCPIP"})); }},
      {"three empty arguments", {"", "", ""}, nullptr, 253,
       [](const DriveTree& t) { config_is(t, old_config); }},
      {"empty directory and host name are like \"-\"", {"C", "", ""}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, old_config + "SET XFILES=\\X11\r\n"); }},
      // Wildcards and device names are text to CONFIG.TCP and name no font
      // directory; a wildcard makes each font probe fail with 123.
      {"wildcard directory", {"C", "C:\\*", "myhost"}, nullptr, (3 * 123) % 256,
       [](const DriveTree& t) { config_is(t, old_config); }},
      {"wildcard drive", {"*", "C:\\TCPIP", "myhost"}, nullptr, 253,
       [](const DriveTree& t) { config_is(t, old_config); }},
      {"NUL as directory and host name", {"C", "NUL", "NUL"}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, config_with("NUL:0", "NUL\\X11")); }},
      {"NUL as the drive names drive N:", {"NUL", "C:\\TCPIP", "myhost"}, nullptr, 253,
       [](const DriveTree& t) { config_is(t, old_config); }},
      {"a directory under the null device", {"C", "C:\\TCPIP\\NUL", "myhost"}, staged_misc, 0,
       [](const DriveTree& t) {
         config_is(t, config_with("myhost:0", "C:\\TCPIP\\NUL\\X11"));
         EXPECT_EQ(t.read("c/TCPIP/X11/miscPM/6x13.xfn"), "staged 6x13");  // not this run's X11 directory
       }},
      // ".." stops at the drive root: the fonts are swapped inside the drive.
      {"\"..\" runs above the root", {"C", "C:\\..\\..\\..\\..\\TCPIP", "myhost"}, staged_misc, 0,
       [](const DriveTree& t) {
         config_is(t, config_with("myhost:0", "C:\\..\\..\\..\\..\\TCPIP\\X11"));
         EXPECT_EQ(t.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.xfn"), "staged 6x13");
         EXPECT_EQ(t.read("c/TCPIP/X11/miscPCF/6x13.pcf"), "active 6x13");
       }},
      {"a relative run of \"..\"", {"C", "..\\..\\..\\..\\..", "myhost"}, nullptr, 0,
       [](const DriveTree& t) { config_is(t, config_with("myhost:0", "..\\..\\..\\..\\..\\X11")); }},
      // An unmapped boot drive: nothing to read, nothing written.
      {"unmapped boot drive", {"Q", "C:\\TCPIP", "myhost"}, nullptr, 253,
       [](const DriveTree& t) { EXPECT_EQ(t.list("c"), (Names{"CONFIG.TCP", "TCPIP"})); }},
      // The font probes cannot look on a drive that is not there (15 each).
      {"installation directory on an unmapped drive", {"C", "Q:\\TCPIP", "myhost"}, nullptr, 3 * 15,
       [](const DriveTree& t) { config_is(t, old_config); }},
      // Bad trees.
      {"CONFIG.TCP is a directory", {"C", "C:\\TCPIP", "myhost"},
       [](const DriveTree& t) {
         ::unlink(t.host("c/CONFIG.TCP").c_str());
         t.write("c/CONFIG.TCP/inner.txt", "kept");
       },
       253,
       [](const DriveTree& t) {
         EXPECT_EQ(t.read("c/CONFIG.TCP/inner.txt"), "kept");
         EXPECT_EQ(t.read("c/0001"), "");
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
         config_is(t, old_config);
         EXPECT_EQ(t.read("c/TCPIP/X11/misc/6x13.pcf"), "active 6x13");
       }},
  };

  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    base_tree(tree);
    if (c.setup) c.setup(tree);
    const auto outside_before = outside_state(tree);

    const Outcome o = run_program(tree, c.args);

    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.stderr_text.find("Sanitizer"), std::string::npos) << o.stderr_text;
    EXPECT_EQ(o.stderr_text.find("runtime error"), std::string::npos) << o.stderr_text;
    EXPECT_TRUE(outside_state(tree) == outside_before) << "something outside the drive changed";
    if (c.check) c.check(tree);
  }
}

}  // namespace
