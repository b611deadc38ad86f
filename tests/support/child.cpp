/*
 * Runs test code or programs in forked children and turns how they ended into a ChildEnd. Forks
 * happen in start_child and waits in finish_child; the program and shell variants only supply a
 * body that ends in an exec. Captured output passes through two scratch files whose paths travel
 * in Child. finish_child reads and deletes them, so a captured Child is to be finished exactly
 * once, by the process that started it.
 */
#include "support/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/drive_tree.h"

namespace {

// Consumes the file: it is unlinked after reading. A failed open skips the loop and gives "".
std::string take_file(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  return bytes;
}

// The process id separates test binaries that share the scratch directory, the serial separates
// calls: process 4711 gets "-4711-1.out", then "-4711-2.err".
std::string capture_path(const char* which) {
  static int serial = 0;
  return scratch_dir() + "/x11cfg-child-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "." + which;
}

}  // namespace

std::string describe(const ChildEnd& end) {
  // The order matters: hung and signalled children also keep code -1, so "not started" must be
  // asked last.
  if (end.hung) return "hung";
  if (end.signal != 0) return "signal " + std::to_string(end.signal);
  if (end.code < 0) return "not started";
  return "exit " + std::to_string(end.code);
}

Child start_child(const std::function<int()>& body, bool capture) {
  Child child;
  if (capture) {
    // The paths are fixed before the fork so that parent and child both know them.
    child.out_path = capture_path("out");
    child.err_path = capture_path("err");
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (capture) {
      int out = ::open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Status 126 means the capture could not be set up; body has not run then.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::close(out);
      ::close(err);
    }
    ::_exit(body());
  }
  // A failed fork leaves -1 here, which finish_child answers with an untouched ChildEnd, "not
  // started".
  child.pid = pid;
  return child;
}

ChildEnd finish_child(const Child& child, int timeout_seconds) {
  ChildEnd end;
  if (child.pid < 0) return end;
  int st = 0;
  if (timeout_seconds <= 0) {
    while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // The pause doubles from 200 microseconds (400, 800 ... 6400) and then stays at 10000, so a
    // short child is noticed quickly and a long one costs little polling.
    auto pause = std::chrono::microseconds(200);
    while (::waitpid(child.pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // After the kill a blocking wait reaps the child. Its status is not decoded below, so a
        // hung child reports signal 0, not 9.
        end.hung = true;
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
  }
  if (!end.hung) {
    if (WIFEXITED(st)) end.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) end.signal = WTERMSIG(st);
  }
  // Read only after the child has ended, also after a kill, so a hung run still shows what reached
  // its files.
  if (!child.out_path.empty()) end.out = take_file(child.out_path);
  if (!child.err_path.empty()) end.err = take_file(child.err_path);
  return end;
}

ChildEnd in_child(const std::function<int()>& body, const ChildOptions& options) {
  return finish_child(start_child(body, options.capture), options.timeout_seconds);
}

namespace {

// The child side of a program run: its working directory, the caller's
// set-up, then `exec`, which returns only when the start failed.
Child start(const ProgramOptions& options, const std::function<void()>& exec) {
  return start_child(
      [&] {
        // A refused directory gives the same 127 as a failed exec, and before_exec is then
        // skipped.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) return 127;
        if (options.before_exec) options.before_exec();
        exec();
        return 127;
      },
      true);
}

}  // namespace

Child start_built(const std::string& name, const std::vector<std::string>& args, const ProgramOptions& options) {
  const std::string program = built_program(name);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so nothing may be added to `all` from here on.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return start(options, [&] { ::execv(program.c_str(), argv.data()); });
}

ChildEnd run_built(const std::string& name, const std::vector<std::string>& args, const ProgramOptions& options) {
  return finish_child(start_built(name, args, options), options.timeout_seconds);
}

ChildEnd run_command(const std::string& command, const ProgramOptions& options) {
  return finish_child(
      start(options, [&] { ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr)); }),
      options.timeout_seconds);
}

void ended_cleanly(const ChildEnd& end) {
  EXPECT_FALSE(end.hung);
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("runtime error"), std::string::npos) << end.err;
}

ChildEnd run_tool(const std::string& root, const std::string& name, const std::string& args, const std::string& env,
                  const std::string& cwd) {
  // Root and program are single-quoted, so they may hold spaces but no single quote; env and args
  // stay bare for the shell to split.
  return run_command("OS2_ROOT='" + root + "' " + env + " '" + built_program(name) + "' " + args, {.cwd = cwd});
}

std::vector<CommandLineCase> host_tool_cases(const std::string& name) {
  return {
      {"--help", 0, "usage: " + name, ""},
      {"--version", 0, name + " (x11cfg) " X11CFG_VERSION "\n", ""},
      {"", 2, "", "usage: " + name},
  };
}

void expect_command_lines(const std::string& root, const std::string& name, const std::vector<CommandLineCase>& cases) {
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.args);
    const ChildEnd r = run_tool(root, name, c.args);
    EXPECT_EQ(r.status(), c.status) << describe(r);
    // rfind at position 0 tests for a prefix. An empty prefix fits any text, hence the extra check
    // for standard error below; standard output has none.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    if (c.err_starts.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

std::vector<int> open_descriptor_numbers() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The listing itself holds a descriptor, which would otherwise be counted.
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}
