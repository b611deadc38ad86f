// What a platform backend provides: the services of os2.h, the file
// primitives under crt.h and the place the trace writes to, without the
// dispatch point. Exactly one backend is linked into a program (host/ on
// Linux). The rest of the platform reaches it only through this header:
// services.cpp and the crt layer call it once the fault seam lets a call go
// ahead (a close always, see services.cpp), trace.cpp for its lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os2.h"

namespace backend {

APIRET move(const char* oldname, const char* newname);
APIRET move_replace(const char* oldname, const char* newname);
APIRET copy(const char* source, const char* target, ULONG option);
APIRET copy_files(const char* srcdir, const char* names, const char* target, ULONG option, ULONG* pcopied);
APIRET reset_buffer(HFILE h);
APIRET remove_file(const char* path);
APIRET set_file_mode(const char* path, USHORT attribute);
APIRET find_first(const char* spec, HDIR* phdir, ULONG attribute, FILEFINDBUF3* buf,
                  ULONG cb_buf, ULONG* pcount, ULONG level);
APIRET find_next(HDIR hdir, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount);
APIRET find_close(HDIR hdir);
APIRET set_current_dir(const char* path);
APIRET query_current_disk(ULONG* pdisk, ULONG* plogical);
APIRET query_current_dir(ULONG disk, char* buf, ULONG* pcb);
APIRET delete_dir(const char* path);
APIRET recover_dir(const char* path);
APIRET dup_handle(HFILE old, HFILE* pnew);
APIRET exec_pgm(char* objname, LONG cb_objname, ULONG flags, const char* args,
                const char* env, RESULTCODES* result, const char* name);
APIRET query_app_type(const char* name, ULONG* pflags);
APIRET close(HFILE h);
APIRET query_path_info(const char* path, ULONG level, void* buf, ULONG cb_buf);
APIRET query_file_stamp(const char* path, FILESTAMP* stamp);
APIRET open(const char* name, HFILE* phf, ULONG* action, ULONG size, ULONG attribute, ULONG open_flags,
            ULONG open_mode, void* eaop2);

// ---- File primitives for the crt layer --------------------------------------

enum class Open {
  read,            // existing file, read-only
  write_truncate,  // write-only; create, or empty an existing file
  write_new,       // write-only; create; any existing entry of that name is
                   // ERROR_ACCESS_DENIED (case ignored, hidden entries included);
                   // on the host the new file is writable by its owner only
  append_create,   // write-only, append, create; a final Ctrl-Z is removed
};

// Opens an OS/2 path ("NUL" and "\DEV\NUL" are the null device, "CON" the
// console; the other device names are ERROR_ACCESS_DENIED). The handle is
// not inherited by child programs.
APIRET open_file(const char* path, Open how, int* handle);

// Reads up to `n` bytes; *got is 0 at the end of the file. A regular file
// opened with Open::read that ends before the size it had then is
// ERROR_HANDLE_EOF instead.
APIRET read(int handle, void* buf, std::size_t n, std::size_t* got);

// Writes all `n` bytes or fails.
APIRET write(int handle, const void* buf, std::size_t n);

// ---- Flushes ------------------------------------------------------------------
//
// To flush is to force to stable storage what the file system holds of an
// object, so that a power cut no longer takes it back; every layer of the
// platform that flushes an object calls it by the same name:
//   - flush_file: a file, through a handle (backend), its data and its
//     status (fsync): DosResetBuffer of one handle, crt::text_flush durable;
//   - flush_data: a file's data and what reading it back needs, its size
//     (fdatasync; host, through a descriptor): a copy before its rename, a
//     record of a move by copy;
//   - flush_dir: a directory's entries (fsync), where a name was made,
//     renamed or removed: by descriptor in host, by OS/2 path here and in
//     crt (crt::flush_dir passes the fault seam and the trace); a file
//     system that has nothing to flush for directories (EINVAL) counts it
//     as done;
//   - flush_fs: the whole file system of a descriptor (syncfs; host): only
//     a directory moved by copy, before the copy takes its name;
//   - flush_changes: what the process changed and owes (changes.h),
//     DosResetBuffer(HFILE_ALL).
// Writing a stream's buffer out to the file (crt::text_flush without
// `durable`) makes nothing stable.

// flush_file of `handle`; special files (the null device) have nothing to
// flush.
APIRET flush_file(int handle);

// flush_dir of the directory `path`.
APIRET flush_dir(const char* path);

APIRET close_file(int handle);

int stdout_handle();
int stderr_handle();

// The host's own line end, for text a person reads at the host's console.
std::string_view host_line_end();

bool get_env(const std::string& name, std::string& value);

// Ends the process at once with the host's form of `code`, after standard
// output has been written out by the caller.
[[noreturn]] void exit_process(int code);

// ---- The trace's place to write ---------------------------------------------
//
// trace.cpp formats and filters the lines; a backend only opens the place
// they go, writes each one and says who writes and when.

// Opens the place that X11CFG_TRACE names: a host file, created when missing
// and appended to, or "-" for standard error as it stands now. The handle
// is the backend's own: not one of the standard handles, not inherited by
// child programs, so neither a redirection around a child nor the child
// writes through it. -1 when it cannot be opened, with the host's reason in
// `why`.
int trace_open(const std::string& where, std::string& why);

// Appends `line` with one write, so that the lines of several processes on
// one file never interleave. A failure is dropped: it reaches the program
// neither as a result nor as a signal, and leaves the host's error state as
// it was.
void trace_write(int handle, const std::string& line);

void trace_close(int handle);

// The program's name ("x11cfg", "os2path") and process id, for each line.
const char* program_name();
unsigned long process_id();

// A monotonic clock in nanoseconds, for the time a call took.
std::uint64_t clock_ns();

// Forgets the drive map, the current drive and every current directory, and
// with them the open searches, the record of what the process changed (what
// DosResetBuffer(HFILE_ALL) flushes) and the names kept from directory scans;
// the next call reads OS2_ROOT and the host working directory anew. For
// tests, which build a fresh drive tree each time.
void reinit();

}  // namespace backend
