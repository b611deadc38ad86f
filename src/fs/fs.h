// File-system helpers over the OS/2 services: path helpers, directory search,
// wildcard delete and copy, a move that falls back to copy and delete, thin
// wrappers and yes/no probes.
//
// Every operation that changes the file system returns an int: 0 on success,
// the OS/2 error number unchanged, or -1 for a wildcard path that has no
// directory part. Callers add these results up.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os2.h"

// Appends '\' when `path` is empty or does not end in one.
void append_backslash(std::string& path);

// Removes one trailing '\', if there is one.
void strip_backslash(std::string& path);

// ---- Directory search -------------------------------------------------------
// Plain, read-only, system and archived files match; hidden files and
// directories never do.
//
// A search tells "nothing there" from "could not look": only the platform's
// not-found answers (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_NO_MORE_FILES) mean no match. Any other code is a failure, and the
// wrappers hand it out through their `rc` argument when one is given.

// True for the three codes that mean "no such entry".
bool is_not_found(APIRET rc);

// Starts a search for the wildcard path `spec`. On a match, replaces `spec`
// with the first match's bare name and returns the handle; otherwise returns
// 0 and leaves `spec` as it was. With `rc`, *rc is set to 0 for a match or
// for no match, or to the code of a search that failed (handle 0 then too).
HDIR find_first(std::string& spec, APIRET* rc = nullptr);

// The next bare name into `name`: 1, or 0 when no match is left or the
// search failed. With `rc`, *rc is set to 0, or to the failure's code; only
// ERROR_NO_MORE_FILES means the end here (a search under way has its
// directory, so a not-found answer is a search that broke off).
int find_next(HDIR handle, std::string& name, APIRET* rc = nullptr);

void find_close(HDIR handle);

// Position just after the last backslash that separates the final component
// (one trailing backslash ignored); 0 when there is none.
std::size_t last_component(const std::string& path);

// The directory part of wildcard path `pattern` (everything before its last
// component) into `dir`, ending in '\'. False when the pattern has none.
bool dir_part_of(const std::string& pattern, std::string& dir);

// ---- Wildcard delete and copy --------------------------------------------------

// Deletes every file matching the wildcard path, resetting the attributes of
// a read-only one and retrying. Stops at the first file that cannot be
// deleted and returns its code; 0 when nothing matches; a search that
// failed (at its start or on the way) ends it with the search's code. With
// `spare`, a file of that bare name (case ignored) is left where it is.
int delete_matching(const std::string& pattern, const char* spare = nullptr);

// delete_matching of "{dir}\*.*" (a trailing backslash of `dir` ignored).
int delete_all_files(const std::string& dir, const char* spare = nullptr);

// delete_all_files of a directory that is going away: hidden files too
// (what no search lists would keep it from being removed). Subdirectories
// stay.
int delete_every_file(const std::string& dir, const char* spare = nullptr);

// 1 when directory `dir` holds an entry besides the file `name` (case
// ignored): any file, hidden and system ones included, or a subdirectory.
// With `rc`, as for the probes below.
int holds_other_than(const std::string& dir, const char* name, APIRET* rc = nullptr);

// Copies every file matching the wildcard path into directory `target_dir`
// (a trailing backslash ignored), replacing files of the same name. Stops at
// the first failure and returns its code, a failed search included; 0 when
// nothing matches. With `copied`, *copied receives the number of files
// copied.
int copy_matching(const std::string& pattern, const std::string& target_dir, std::size_t* copied = nullptr);

// Moves every file matching the wildcard path into directory `target_dir`
// (a trailing backslash ignored) under its own name, replacing a file of
// that name (DosMoveReplace): what copy_matching and then the deletes of the
// sources leave, with copy_matching's refusals. Stops at the first failure
// and returns its code, a failed search included; the files moved before
// it stay moved. 0 when nothing matches. With `moved`, *moved receives the
// number of files moved.
int move_matching(const std::string& pattern, const std::string& target_dir, std::size_t* moved = nullptr);

// ---- Moves and wrappers --------------------------------------------------------

// Renames `src` to `dst`; when that is refused with ERROR_ACCESS_DENIED (dst
// exists, or is a directory), copies src onto dst and then deletes src.
// When the copy succeeded and the delete failed, the file is in both places.
int move_file(const std::string& src, const std::string& dst);

int rename_path(const std::string& oldname, const std::string& newname);  // DosMove
int set_current_dir(const std::string& path);                             // DosSetCurrentDir
int remove_dir(const std::string& path);                                  // DosDeleteDir
int delete_file(const std::string& path);                                 // DosDelete

// Makes sure a file stands at `path`: a new empty one, created exclusively,
// or the file already there, left as it is (never opened, so never written
// through a link). 0, ERROR_ACCESS_DENIED for a directory there, or the
// platform code.
int make_empty_file(const std::string& path);

// ---- Probes ----------------------------------------------------------------------
// Each answers 1 or 0. With `rc`, *rc is set to 0 when the answer is sure, or
// to the code of a call that kept the probe from looking (the answer is then
// 0 and means nothing). A missing entry is a sure 0: its not-found codes are
// never handed out.

// 1 when `path` (a trailing backslash ignored) is a directory; 0 when there
// is no such entry or it is no directory. Asked of DosQueryPathInfo, which
// changes no current directory.
int is_dir(const std::string& path, APIRET* rc = nullptr);

// 1 when there is an entry `path`, a file or a directory, hidden ones
// included.
int path_exists(const std::string& path, APIRET* rc = nullptr);

// 1 when directory `dir` (given without a trailing backslash) holds a
// matching "*.xfn" file.
int has_xfn_files(const std::string& dir, APIRET* rc = nullptr);

// 1 when `path` can be opened for reading.
int file_readable(const std::string& path, APIRET* rc = nullptr);
