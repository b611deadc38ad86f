// The call trace on Linux: one write(2) per line to a descriptor of its own.
//
// The descriptor is opened (or, for "-", duplicated from standard error) on
// the first call, above 2 and close-on-exec, so that neither the program's
// redirection of its standard handles around a child nor the child itself
// ever writes through it. A write to a pipe whose reader has gone would raise
// SIGPIPE and end the run; the signal is blocked around each write and a
// pending one it caused is taken back, so the trace cannot change a result.
#include "platform/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace trace {
namespace {

enum class State { unread, off, on };
State state = State::unread;
int fd = -1;

// A descriptor above the standard ones, close-on-exec; `from` is closed
// unless it is a standard handle.
int private_fd(int from) {
  int d = ::fcntl(from, F_DUPFD_CLOEXEC, 3);
  if (from > 2) ::close(from);
  return d;
}

void init() {
  state = State::off;
  const char* where = std::getenv("X11CFG_TRACE");
  if (where == nullptr || *where == '\0') return;
  int d = -1;
  if (std::strcmp(where, "-") == 0) {
    d = private_fd(2);
  } else {
    int opened = ::open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (opened >= 0) d = private_fd(opened);
  }
  if (d < 0) {
    std::fprintf(stderr, "%s: cannot write the trace to %s: %s\n", program_invocation_short_name, where,
                 std::strerror(errno));
    return;
  }
  fd = d;
  state = State::on;
}

void write_all(const std::string& s) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  sigpending(&before);
  bool was_pending = sigismember(&before, SIGPIPE) == 1;
  sigprocmask(SIG_BLOCK, &pipe_only, &old);
  int saved_errno = errno;
  const char* p = s.data();
  std::size_t left = s.size();
  bool broken = false;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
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

}  // namespace

bool on() {
  if (state == State::unread) init();
  return state == State::on;
}

std::string text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 32 || c == 127 || c == '"') {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string text(const char* s) { return s == nullptr ? std::string("NULL") : text(std::string_view(s)); }

std::string num(unsigned long n) { return std::to_string(n); }

std::string hex(unsigned long n) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%lx", n);
  return b;
}

const char* error_name(APIRET rc) {
  switch (rc) {
    case NO_ERROR: return "NO_ERROR";
    case ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND";
    case ERROR_PATH_NOT_FOUND: return "ERROR_PATH_NOT_FOUND";
    case ERROR_TOO_MANY_OPEN_FILES: return "ERROR_TOO_MANY_OPEN_FILES";
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
    case ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_INVALID_DRIVE: return "ERROR_INVALID_DRIVE";
    case ERROR_CURRENT_DIRECTORY: return "ERROR_CURRENT_DIRECTORY";
    case ERROR_NOT_SAME_DEVICE: return "ERROR_NOT_SAME_DEVICE";
    case ERROR_NO_MORE_FILES: return "ERROR_NO_MORE_FILES";
    case ERROR_WRITE_PROTECT: return "ERROR_WRITE_PROTECT";
    case ERROR_NOT_READY: return "ERROR_NOT_READY";
    case ERROR_WRITE_FAULT: return "ERROR_WRITE_FAULT";
    case ERROR_READ_FAULT: return "ERROR_READ_FAULT";
    case ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
    case ERROR_SHARING_VIOLATION: return "ERROR_SHARING_VIOLATION";
    case ERROR_HANDLE_EOF: return "ERROR_HANDLE_EOF";
    case ERROR_NOT_SUPPORTED: return "ERROR_NOT_SUPPORTED";
    case ERROR_FILE_EXISTS: return "ERROR_FILE_EXISTS";
    case ERROR_CANNOT_MAKE: return "ERROR_CANNOT_MAKE";
    case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case ERROR_INTERRUPT: return "ERROR_INTERRUPT";
    case ERROR_DRIVE_LOCKED: return "ERROR_DRIVE_LOCKED";
    case ERROR_BROKEN_PIPE: return "ERROR_BROKEN_PIPE";
    case ERROR_OPEN_FAILED: return "ERROR_OPEN_FAILED";
    case ERROR_BUFFER_OVERFLOW: return "ERROR_BUFFER_OVERFLOW";
    case ERROR_DISK_FULL: return "ERROR_DISK_FULL";
    case ERROR_INVALID_NAME: return "ERROR_INVALID_NAME";
    case ERROR_INVALID_LEVEL: return "ERROR_INVALID_LEVEL";
    case ERROR_DIRECTORY: return "ERROR_DIRECTORY";
    case ERROR_BUSY: return "ERROR_BUSY";
    case ERROR_BAD_EXE_FORMAT: return "ERROR_BAD_EXE_FORMAT";
    case ERROR_FILENAME_EXCED_RANGE: return "ERROR_FILENAME_EXCED_RANGE";
    case ERROR_CIRCULARITY_REQUESTED: return "ERROR_CIRCULARITY_REQUESTED";
    case ERROR_DUPLICATE_NAME: return "ERROR_DUPLICATE_NAME";
    default: return nullptr;
  }
}

void line(const Start& begun, const char* service, std::initializer_list<std::string> args, APIRET rc,
          std::string_view out) {
  if (!on()) return;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun.at).count();
  std::string s = program_invocation_short_name;
  s += '[';
  s += std::to_string(::getpid());
  s += "]: ";
  s += service;
  s += '(';
  bool first = true;
  for (const std::string& a : args) {
    if (!first) s += ", ";
    s += a;
    first = false;
  }
  s += ") = ";
  s += std::to_string(rc);
  if (rc != 0) {
    const char* name = error_name(rc);
    s += ' ';
    s += name != nullptr ? name : "(unknown)";
  }
  if (!out.empty()) {
    s += " -> ";
    s += out;
  }
  char t[32];
  std::snprintf(t, sizeof t, " <%.6f>\n", secs);
  s += t;
  write_all(s);
}

void reinit() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  state = State::unread;
}

}  // namespace trace
