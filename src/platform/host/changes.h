// The record of what the process changed on its drives, and its flush: what
// DosResetBuffer(HFILE_ALL) owes, and the count that tells a search whether
// what it looked at still holds. Part of the backend's internals (host.h
// includes it); the state and its rules live in changes.cpp alone.
//
// The calling sequence:
//
//  1. A service that changes an entry on a drive says so through
//     note_change: before the host call where a call that fails may still
//     have changed something (a rename, an unlink, a change of mode), else
//     once the call has succeeded (an open). Change::entries when it makes, removes or
//     renames an entry of a directory (into or out of it), Change::file when
//     it opens a file for writing or changes its attributes. A new file is
//     both. The directory is named by its drive and its components from the
//     drive root as spelled on disk (Target::dir_spelled, or the parsed
//     components); one record is kept a directory, whatever the spelling.
//  2. After a rename has succeeded, note_moved carries the records of what
//     moved to its new name.
//  3. A copy, a move by copy (with its records) and a lock file make regular
//     files that they put on stable storage themselves, with the directory
//     entries that name them: those are recorded nowhere (DosMove still
//     records its two directories, as for any rename). The call holds a
//     ChangesUnrecorded instead; a recovery, which flushes its own work too,
//     calls note_unrecorded once it changed something. That counts the
//     change and keeps its time, which a child started later must not take
//     for its own.
//  4. DosExecPgm calls note_child_start just before a child program starts.
//     What a child changes, the host cannot see. The rule: a program started
//     here changes only entries of its working directory and of the
//     directories its arguments name as OS/2 paths (not below them), as the
//     index tool does with the font directory it is given; those directories
//     are recorded, and their files whose change time is at or after the
//     child's start are flushed with them. Each such directory also gets an
//     inotify watch, which usually names those files instead (step 5).
//  5. DosExecPgm calls read_child_watches once the child ended (or could not
//     start): each file the child wrote (or truncated), created, moved in or
//     changed the attributes of in a watched directory is recorded as a file
//     (one made or moved in also as an entry), and the watches are removed.
//     Where every child given a directory was watched whole, its files are
//     flushed without the status pass over the directory; where a watch could
//     not be set, a read of the watches failed or lost events (a full queue),
//     the pass stays.
//  6. DosResetBuffer(HFILE_ALL) calls flush_changes: each recorded file,
//     then the changed entries of each directory given to a child, then each
//     recorded directory (its entries, and so the files just flushed, are
//     then found after a power cut). The first flush that fails ends the
//     work: that record and those after it stay owed for the next call, the
//     ones before it are done and forgotten.
//
// A change recorded nowhere is not flushed. No file system is flushed whole:
// that would wait for every other program's unwritten data.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/os2.h"

namespace host {

enum class Change {
  entries,  // an entry of `dir` made, removed or renamed: `dir` is flushed
  file,     // file `name` of `dir` written or given other attributes: it is flushed
};

// The one entry point for a service that changes an entry (step 1). Every
// call also counts as a change (changes()).
void note_change(Change what, int drive, const std::vector<std::string>& dir, const std::string& name = {});

// Entry `from` (components from the root, the entry's name last; status
// `st`) is now `to` (step 2): a file is recorded as a file (its data must
// be there where it now is, whoever wrote it); the records of a directory
// and of everything below it follow it, and one that got another parent is
// recorded too (its ".." changed).
void note_moved(int drive, const std::vector<std::string>& from, const std::vector<std::string>& to,
                const struct stat& st);

// Step 3: the process has just changed regular files that it flushed
// itself. Their change times are at or before the time kept here (at first
// the time of note_drives_mapped, since what was there before is no child's
// either). ChangesUnrecorded calls it when it goes out of scope,
// after every call of the function that holds it, on every path.
void note_unrecorded();
void note_drives_mapped();
struct ChangesUnrecorded {
  ChangesUnrecorded() = default;
  ChangesUnrecorded(const ChangesUnrecorded&) = delete;
  ChangesUnrecorded& operator=(const ChangesUnrecorded&) = delete;
  ~ChangesUnrecorded() { note_unrecorded(); }
};

// Step 4, with the child's argument texts (argv[1] on are looked up as
// OS/2 paths). The start is the coarse clock's time now: file systems stamp
// change times from the coarse clock or, for a file whose times were just
// looked at, from the fine one (never later than the time of the change),
// so no change of the child precedes it. It must lie past the last
// unrecorded change: when the coarse clock (which can lag the fine one by
// more than a tick) has not passed that time yet, the start waits for it, a
// tick or two. Most index runs follow renames alone and start at once.
void note_child_start(const std::vector<std::string>& argv);

// Step 5. The watches use one inotify instance for the process, made at the
// first child and never closed (closing one waits for the kernel).
void read_child_watches();

// Step 6: 0, or the code of the first flush that failed.
APIRET flush_changes();

// A file flushed through its handle (status `st` after the flush): the
// record of it is kept already, as long as it does not change again.
void note_flushed(const struct stat& st);

// How many changes the process has made so far: what was looked at under
// one count still holds, as far as this process is concerned.
unsigned long changes();

// Forgets the records (for backend::reinit()).
void forget_changes();

}  // namespace host
