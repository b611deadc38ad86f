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
#include <filesystem>
#include <thread>

#include "support/drive_tree.h"

namespace {

std::string take_file(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  return bytes;
}

std::string capture_path(const char* which) {
  static int serial = 0;
  return (std::filesystem::temp_directory_path() /
          ("x11cfg-child-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "." + which))
      .string();
}

}  // namespace

std::string describe(const ChildEnd& end) {
  if (end.hung) return "hung";
  if (end.signal != 0) return "signal " + std::to_string(end.signal);
  if (end.code < 0) return "not started";
  return "exit " + std::to_string(end.code);
}

ChildEnd in_child(const std::function<int()>& body, const ChildOptions& options) {
  const std::string out_path = options.capture ? capture_path("out") : "";
  const std::string err_path = options.capture ? capture_path("err") : "";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ChildEnd end;
  if (pid < 0) return end;
  if (pid == 0) {
    if (options.capture) {
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::close(out);
      ::close(err);
    }
    ::_exit(body());
  }
  int st = 0;
  if (options.timeout_seconds <= 0) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    auto pause = std::chrono::microseconds(200);
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        end.hung = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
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
  if (options.capture) {
    end.out = take_file(out_path);
    end.err = take_file(err_path);
  }
  return end;
}

namespace {

// The child side of a program run: its working directory, the caller's
// set-up, then `exec`, which returns only when the start failed.
ChildEnd start(const ProgramOptions& options, const std::function<void()>& exec) {
  ChildOptions how;
  how.capture = true;
  how.timeout_seconds = options.timeout_seconds;
  return in_child(
      [&] {
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) return 127;
        if (options.before_exec) options.before_exec();
        exec();
        return 127;
      },
      how);
}

}  // namespace

ChildEnd run_built(const std::string& name, const std::vector<std::string>& args, const ProgramOptions& options) {
  const std::string program = built_program(name);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return start(options, [&] { ::execv(program.c_str(), argv.data()); });
}

ChildEnd run_command(const std::string& command, const ProgramOptions& options) {
  return start(options, [&] { ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr)); });
}

std::vector<int> open_descriptor_numbers() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}
