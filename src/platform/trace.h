// The call trace: with the environment variable X11CFG_TRACE set to a host
// file name (or "-" for standard error), each call of an OS/2 service writes
// one line when it returns:
//
//   x11cfg[4711]: DosMove("C:\TCPIP\X11\misc", "C:\TCPIP\X11\miscPCF") = 0 <0.000031>
//   x11cfg[4711]: DosExecPgm("C:\TCPIP\bin\mkfontdr.exe ", "C:\TCPIP\X11\misc") = 2 ERROR_FILE_NOT_FOUND -> "C:\TCPIP\bin\mkfontdr.exe " <0.000012>
//
// the program and its process id, the call with its arguments (OS/2 paths as
// the program passed them), the result and, when it is not 0, its OS/2 name,
// what the call handed back after "->", and the seconds it took. A failure
// that the fault seam injects is traced like any other. The file calls of
// the C runtime side (opens, flushes, closes) are traced too; single reads
// and writes of a text stream are not.
//
// Lines are appended (a child program that inherits the variable, such as
// the index tool's os2path, adds its own), each with one write. The trace is
// never on standard output, never handed to a child program, and a failed
// trace write is dropped: a traced run computes exactly what an untraced one
// does. Unset or empty, nothing is traced and a call costs one test. A place
// that cannot be opened is said once on standard error, and nothing is
// traced.
//
// Whether calls are traced and the text of each line are decided here, for
// every call of the dispatch point (services.cpp and the crt layer); the
// backend only opens the place, writes each line and gives the program's
// name, its process id and a clock (backend.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/os2.h"

namespace trace {

// True when calls are traced (X11CFG_TRACE read on the first call).
bool on();

// When a call started: read from the clock only when tracing.
struct Start {
  std::uint64_t ns = 0;
};
Start start();

// Argument formatting: a path or text quoted (bytes below 32, 127 and the
// double quote as \xHH), a number, a number in hex.
std::string text(const char* s);
std::string text(std::string_view s);
std::string num(unsigned long n);
std::string hex(unsigned long n);

// Writes the line of `service`, called with `args`, that returned `rc` and
// handed back `out` (empty: nothing). Only call it when on().
void line(const Start& begun, const char* service, std::initializer_list<std::string> args, APIRET rc,
          std::string_view out = {});

// The OS/2 name of an error number ("ERROR_ACCESS_DENIED"), or null.
const char* error_name(APIRET rc);

// Reads X11CFG_TRACE anew on the next call (for tests; closes the old file).
void reinit();

}  // namespace trace
