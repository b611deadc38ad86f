// What a platform backend provides: the services of os2.h and the file
// primitives under crt.h, without the dispatch point. Exactly one backend is
// linked into a program (host/ on Linux); services.cpp and the crt layer call
// it after fault::check().
#pragma once

#include <cstddef>
#include <string>

#include "platform/os2.h"

namespace backend {

APIRET move(const char* oldname, const char* newname);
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
APIRET dup_handle(HFILE old, HFILE* pnew);
APIRET exec_pgm(char* objname, LONG cb_objname, ULONG flags, const char* args,
                const char* env, RESULTCODES* result, const char* name);
APIRET query_app_type(const char* name, ULONG* pflags);
APIRET close(HFILE h);
APIRET query_path_info(const char* path, ULONG level, void* buf, ULONG cb_buf);
APIRET create_mutex_sem(const char* name, HMTX* phmtx, BOOL32 state);
APIRET close_mutex_sem(HMTX hmtx);

// ---- File primitives for the crt layer --------------------------------------

enum class Open {
  read,            // existing file, read-only
  write_truncate,  // write-only; create, or empty an existing file
  write_new,       // write-only; create; any existing entry of that name is
                   // ERROR_ACCESS_DENIED (case ignored, hidden entries included)
  append_create,   // write-only, append, create; a final Ctrl-Z is removed
};

// Opens an OS/2 path ("NUL" and "\DEV\NUL" are the null device). The handle
// is not inherited by child programs.
APIRET open_file(const char* path, Open how, int* handle);

// Reads up to `n` bytes; *got is 0 at the end of the file.
APIRET read(int handle, void* buf, std::size_t n, std::size_t* got);

// Writes all `n` bytes or fails.
APIRET write(int handle, const void* buf, std::size_t n);

// Forces a file's data to stable storage.
APIRET sync_file(int handle);

// Forces a directory's entries to stable storage.
APIRET sync_dir(const char* path);

APIRET close_file(int handle);

int stdout_handle();

bool get_env(const std::string& name, std::string& value);

// Ends the process at once with the host's form of `code`, after standard
// output has been written out by the caller.
[[noreturn]] void exit_process(int code);

// Forgets the drive map, the current drive and every current directory; the
// next call reads OS2_ROOT and the host working directory anew. For tests,
// which build a fresh drive tree each time.
void reinit();

}  // namespace backend
