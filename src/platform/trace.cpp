// The call trace: whether calls are traced, and the text of each line. The
// backend only gives the lines a place to go (backend.h), so every backend
// traces the same lines.
#include "platform/trace.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/backend.h"

namespace trace {
namespace {

// "unread" means the environment has not been looked at yet, which keeps it apart from a trace
// known to be off.
enum class State { unread, off, on };
State state = State::unread;
// Holds an open descriptor only while state is on; otherwise it is -1.
int handle = -1;

void init() {
  // Set to off first, so that each early return below leaves tracing off and the environment is
  // not read again at the next call. This also keeps the failure message to a single one.
  state = State::off;
  std::string where;
  // An unset variable and an empty one both mean no trace.
  if (!backend::get_env("X11CFG_TRACE", where) || where.empty()) return;
  std::string why;
  int h = backend::trace_open(where, why);
  if (h < 0) {
    // Said once on standard error, through the trace's own write: a standard
    // error without a reader must not end the run here either.
    std::string say = backend::program_name();
    say += ": cannot write the trace to " + where + ": " + why + "\n";
    std::string ignored;
    // "-" gives a private duplicate of standard error. If that fails too, the message is dropped
    // and the run goes on without a trace.
    int err = backend::trace_open("-", ignored);
    if (err >= 0) {
      backend::trace_write(err, say);
      backend::trace_close(err);
    }
    return;
  }
  handle = h;
  state = State::on;
}

}  // namespace

// The first call does the set-up, so no caller has to initialise the trace.
bool on() {
  if (state == State::unread) init();
  return state == State::on;
}

// With the trace off the clock is not read, and trace::line returns before it would use the empty
// start.
Start start() { return on() ? Start{backend::clock_ns()} : Start{}; }

std::string text(std::string_view s) {
  std::string out = "\"";
  // The unsigned type keeps bytes above 127 from comparing as negative, so they pass through
  // unchanged. A newline becomes \x0a, which keeps each call on one line; backslashes stay single
  // so that paths remain readable.
  for (unsigned char c : s) {
    if (c < 32 || c == 127 || c == '"') {
      // Room for the four characters of an escape such as \x22, and its NUL.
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

// A null pointer gives NULL without quotes, so it cannot be mistaken for a string with that text.
std::string text(const char* s) { return s == nullptr ? std::string("NULL") : text(std::string_view(s)); }

std::string num(unsigned long n) { return std::to_string(n); }

std::string hex(unsigned long n) {
  // A 64-bit value needs at most 19 bytes: "0x", 16 digits and the NUL.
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
    // Null lets the caller choose its own wording for a code outside the table; line() prints
    // "(unknown)".
    default: return nullptr;
  }
}

void line(const Start& begun, const char* service, std::initializer_list<std::string> args, APIRET rc,
          std::string_view out) {
  if (!on()) return;
  // The clock is read before the text is built, so formatting does not count towards the call's
  // time. A difference of 1500000 ns is printed as <0.001500>.
  double secs = static_cast<double>(backend::clock_ns() - begun.ns) / 1e9;
  // For a program named prog with process id 12, a failed delete reads: prog[12]: DosDelete("A") =
  // 2 ERROR_FILE_NOT_FOUND <0.000150>.
  std::string s = backend::program_name();
  s += '[';
  s += std::to_string(backend::process_id());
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
  // The line is handed over whole, newline included, rather than piece by piece.
  backend::trace_write(handle, s);
}

void reinit() {
  // Closing ignores a negative handle, so this may be called with no trace open. The next on()
  // reads the environment afresh.
  backend::trace_close(handle);
  handle = -1;
  state = State::unread;
}

}  // namespace trace
