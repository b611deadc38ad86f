// The trace's place to write on Linux (the lines are made in trace.cpp): a
// descriptor of its own, one write(2) per line.
//
// The descriptor is opened (or, for "-", duplicated from standard error)
// above 2 and close-on-exec, so that neither the program's redirection of its
// standard handles around a child nor the child itself ever writes through
// it. A write to a pipe whose reader has gone would raise SIGPIPE and end
// the run; the signal is blocked around each write and a pending one it
// caused is taken back, so the trace cannot change a result.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/backend.h"

namespace backend {
namespace {

// A descriptor above the standard ones, close-on-exec; `from` is closed
// unless it is a standard handle.
int private_fd(int from) {
  int d = ::fcntl(from, F_DUPFD_CLOEXEC, 3);
  if (from > 2) ::close(from);
  return d;
}

}  // namespace

int trace_open(const std::string& where, std::string& why) {
  int d = -1;
  if (where == "-") {
    d = private_fd(2);
  } else {
    int opened = ::open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (opened >= 0) d = private_fd(opened);
  }
  if (d < 0) why = std::strerror(errno);
  return d;
}

void trace_write(int handle, const std::string& line) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  sigpending(&before);
  bool was_pending = sigismember(&before, SIGPIPE) == 1;
  sigprocmask(SIG_BLOCK, &pipe_only, &old);
  int saved_errno = errno;
  const char* p = line.data();
  std::size_t left = line.size();
  bool broken = false;
  while (left > 0) {
    ssize_t n = ::write(handle, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (broken && !was_pending) {
    const timespec now{0, 0};
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved_errno;
}

void trace_close(int handle) {
  if (handle >= 0) ::close(handle);
}

const char* program_name() { return program_invocation_short_name; }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::uint64_t clock_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace backend
