// The C runtime side of the platform: what x11cfg takes from the standard
// library of OS/2 rather than from the Control Program services.
//
//   - text streams with the OS/2 text conventions,
//   - the low-level open used for the capture file of a child program,
//   - text for the person at the host's console (--help, --version, the
//     run report), in the host's own line ends,
//   - the environment lookup,
//   - the process exit.
//
// The program takes its arguments from main's argv, which the OS/2 C runtime
// splits from the command line; the rules of that splitting live in the host
// backend (host::split_args), the one place that needs them: a host child
// gets an argv, not DosExecPgm's argument text.
//
// Paths are OS/2 paths, as in os2.h; "NUL" and "\DEV\NUL" name the null
// device. Error results are OS/2 error numbers. Every call that touches a file
// passes through the same dispatch point as the services of os2.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os2.h"

namespace crt {

// ---- Text streams ---------------------------------------------------------
//
// Reading: CR LF is one line end (also when the two bytes fall into different
// reads), LF alone is a line end, a CR not followed by LF is data, and a
// Ctrl-Z (26) that is the file's last byte is not part of the text.
// Writing: each LF is written as CR LF; nothing else is added.
//
// Errors are sticky, as with stdio's ferror(): after a failed read or write,
// text_error() gives the OS/2 code of the first failure. A file that ends
// before the size it had when the stream opened it is such a failure,
// ERROR_HANDLE_EOF (os2.h), not the end of the text.

struct TextFile;

// Opens an existing file for reading. Null on failure, with the code in *err.
TextFile* text_open_read(const std::string& path, APIRET* err);

// Creates a file for writing, or empties an existing one ("w").
TextFile* text_open_write(const std::string& path, APIRET* err);

// Creates a new file for writing; an existing name, in any case spelling and
// of any kind (a link included, which is never followed), is refused with
// ERROR_ACCESS_DENIED and left untouched. No one but its maker may write the
// new file.
TextFile* text_create_new(const std::string& path, APIRET* err);

// The process's standard output as a text stream (never closed).
TextFile* text_stdout();

// Reads the next line into `line` (replacing its contents), the line end
// included as a single '\n' when the line had one. False at the end of the
// file or on a read error (see text_error()).
bool text_read_line(TextFile* f, std::string& line);

// Reads the next stretch of the file as it is on disk, for a one-pass copy
// that leaves most lines alone. `block` shows it in the stream's own buffer
// until the next call. A stretch ends just after its last LF; only a line
// longer than the buffer is cut, and never between the CR and LF of a CR LF.
// A Ctrl-Z that is the file's last byte is left
// out; telling CR LF from LF alone is the caller's. False at the end of the
// file or on a read error (see text_error()). A stream may mix this with
// text_read_line().
bool text_read_block(TextFile* f, std::string_view& block);

// For tests: the buffer size of streams opened for reading from now on, so
// that a short input crosses many buffer boundaries (at least 2 bytes; 0
// restores the default of 1 MiB).
void text_set_read_size(std::size_t bytes);

// Writes `text`, each '\n' as CR LF. Returns 0 or the OS/2 code of the first
// failure; buffered data may fail only at text_flush() or text_close().
APIRET text_write(TextFile* f, std::string_view text);

// Writes `bytes` exactly as they are: text already in the file's form. Errors
// as text_write().
APIRET text_write_raw(TextFile* f, std::string_view bytes);

// Writes out buffered data. With `durable`, also flushes the file
// (backend::flush_file), so that a file about to take another's place
// survives a power cut.
APIRET text_flush(TextFile* f, bool durable);

// The code of the first read or write failure, 0 when none happened.
APIRET text_error(const TextFile* f);

// Flushes and closes. Returns the first failure of any write, the flush or
// the close itself; the stream is released in every case.
APIRET text_close(TextFile* f);

// Flushes directory `dir` (a rename or delete just made in it): see
// backend::flush_dir.
APIRET flush_dir(const std::string& dir);

// ---- Low-level open -------------------------------------------------------

enum OpenMode {
  OPEN_APPEND_CREATE,  // write-only, append, create; text mode: a Ctrl-Z that
                       // ends the existing file is removed before writing
  OPEN_CREATE_TRUNC,   // write-only, create, truncate
};

// Opens `path` for writing in `mode`; a file it creates is an ordinary
// writable file. Returns a handle for DosDupHandle and close_handle, or -1 on
// failure. The handle is not inherited by child programs.
int open_handle(const std::string& path, OpenMode mode);

// Closes a handle from open_handle. Returns 0 or an OS/2 code.
APIRET close_handle(int handle);

// ---- Text for the host's console ------------------------------------------

enum class Console { out, err };

// Writes `text` to standard output or standard error at once, each '\n' as
// the host's own line end (LF on Linux, CR LF on OS/2), not as an OS/2 text
// file's: a shell on the host compares and shows it as its own. Standard
// output's buffered text goes first. 0 or the OS/2 code of the failure.
APIRET console_write(Console where, std::string_view text);

// ---- Environment, exit ---------------------------------------------------

// The value of environment variable `name`; false when it is not set (an
// empty value is set).
bool get_env(const std::string& name, std::string& value);

// Ends the process with `code` as its result, after writing out buffered
// standard output. The whole int is the result; a host that keeps fewer bits
// never turns a failure into 0.
[[noreturn]] void exit_process(int code);

}  // namespace crt
