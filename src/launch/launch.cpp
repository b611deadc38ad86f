// Starting a program with its standard output and error pointed at the
// capture file, and putting both back afterwards.
#include "launch/launch.h"

#include <string>
#include <vector>

#include "platform/crt.h"
#include "platform/os2.h"

namespace {

constexpr HFILE kNoHandle = static_cast<HFILE>(-1);

// Saves standard handle `std_handle` in a fresh duplicate and points it at
// `capture`. The handle is redirected only when the save succeeded: a
// redirection that could not be undone would leave the caller's own output
// in the capture file for good. Returns the saved duplicate or kNoHandle.
HFILE redirect(HFILE std_handle, int capture) {
  HFILE saved = kNoHandle;
  if (DosDupHandle(std_handle, &saved) != NO_ERROR) return kNoHandle;
  if (capture != -1) {
    HFILE h = std_handle;
    (void)DosDupHandle(static_cast<HFILE>(capture), &h);
  }
  return saved;
}

// Points standard handle `std_handle` back at the file saved in `saved` and
// releases the duplicate. A refused restore is tried once more, since the
// host's dup2 can fail transiently; when it fails again the duplicate is kept
// open rather than closed, so the caller's own file is not lost, and the
// code is returned.
APIRET restore(HFILE std_handle, HFILE saved) {
  if (saved == kNoHandle) return NO_ERROR;
  HFILE h = std_handle;
  APIRET rc = DosDupHandle(saved, &h);
  if (rc != NO_ERROR) {
    h = std_handle;
    rc = DosDupHandle(saved, &h);
  }
  if (rc != NO_ERROR) return rc;
  (void)DosClose(saved);
  return NO_ERROR;
}

// Says on standard output, before the child writes there, that the capture
// file `name` asked for could not be opened, with the full name it was taken
// for: a host path such as /tmp/x.log is an OS/2 path on the current drive
// (\tmp\x.log), and the child's output on the console must not pass for a
// run whose output was kept. The reason is in the trace (open_handle).
void say_not_captured(const std::string& name) {
  std::string text = "x11cfg: cannot open RUNCMDOUTPUTFILE '" + name + "'";
  char full[CCHMAXPATH];
  if (DosQueryPathInfo(name.c_str(), FIL_QUERYFULLNAME, full, sizeof full) == NO_ERROR) {
    text += " (the OS/2 path ";
    text += full;
    text += ")";
  }
  text += "; the output of the program it started follows here\n";
  crt::TextFile* out = crt::text_stdout();
  if (crt::text_write(out, text) == NO_ERROR) (void)crt::text_flush(out, false);
}

}  // namespace

int program_startable(const std::string& program) {
  ULONG type = 0;
  return static_cast<int>(DosQueryAppType(program.c_str(), &type));
}

int run_program(const std::string& program, const std::string& args) {
  RESULTCODES codes{0, 0};

  // An empty value names no file: the open fails and the child writes to our
  // own standard handles, which is what the installer asks for that way.
  std::string name;
  crt::OpenMode mode = crt::OPEN_APPEND_CREATE;
  if (!crt::get_env("RUNCMDOUTPUTFILE", name)) {
    name = "nul";
    mode = crt::OPEN_CREATE_TRUNC;
  }
  int capture = crt::open_handle(name, mode);
  if (capture == -1 && mode == crt::OPEN_APPEND_CREATE && !name.empty()) say_not_captured(name);

  HFILE saved_out = redirect(HF_STDOUT, capture);
  HFILE saved_err = redirect(HF_STDERR, capture);

  // The program text, NUL, the argument text, NUL, and the closing NUL; with
  // no argument that is the program text and three NULs.
  std::string block = program;
  block += '\0';
  block += args;
  block += '\0';
  block += '\0';

  std::vector<char> failname(program.size() + 260, '\0');
  APIRET rc = DosExecPgm(failname.data(), static_cast<LONG>(failname.size()), EXEC_SYNC,
                         block.data(), nullptr, &codes, program.c_str());
  int result;
  if (rc != NO_ERROR) {
    result = static_cast<int>(rc);
  } else {
    result = static_cast<int>(codes.codeResult);
    // A child that was ended rather than exiting must not read as success;
    // its termination reason is non-zero and stands in for the missing code.
    if (codes.codeTerminate != 0 && result == 0) result = static_cast<int>(codes.codeTerminate);
  }

  if (capture != -1) (void)crt::close_handle(capture);
  // The child's result stands; a standard handle that could not be put back
  // is reported when the child succeeded.
  APIRET out_rc = restore(HF_STDOUT, saved_out);
  APIRET err_rc = restore(HF_STDERR, saved_err);
  if (result == 0) result = static_cast<int>(out_rc != NO_ERROR ? out_rc : err_rc);
  return result;
}
