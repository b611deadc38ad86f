// The replacement of CONFIG.TCP: the names it uses in the boot drive's root,
// the record that lets a cut-off replacement be finished, the look that keeps
// another program's change to CONFIG.TCP from being lost, and what a rerun
// does with what an earlier run left there.
//
// The names in the root
//
//   NNNN        the new text: the first of 0001, 0002, ... (wider past 9999)
//               that no entry holds (choose_temp_name), made exclusively by
//               the CONFIG.TCP step (params.temp_created says it did).
//   X11CFG.NEW  a record while it is written.
//   X11CFG.REC  a record complete and on stable storage.
//
// Both record names are made exclusively: a name that another program or
// user holds (a read-only file, a link to a file elsewhere) is never opened,
// emptied or replaced; the run takes the next one (X11CFG1.NEW, X11CFG2.REC,
// ...: a number without a leading zero), and a later run finds its record by
// a search of the root for all of them. Each is hidden where the file system
// keeps the bit.
//
// The record is one line, CR LF:
//
//   x11cfg replaces CONFIG.TCP with NNNN SIZE DATE TIME SUM
//
// NNNN is the temporary file's bare name (four or more digits, same root);
// SIZE, DATE and TIME its size and last-write date and time as
// DosQueryPathInfo gives them once it is complete and on stable storage; SUM
// eight hex digits of a checksum of the text before it.
//
// The calling sequence (run.cpp's replacement), when everything else the run
// changed is on stable storage already (DosResetBuffer):
//
//   1. look_at_config(), before the CONFIG.TCP step reads the file.
//   2. record_replacement(): the temporary file is looked at; the record is
//      written under X11CFG.NEW, flushed, set hidden, renamed to X11CFG.REC,
//      and the root flushed.
//   3. look_at_config() again, right before the delete, and same_file() with
//      the look of 1: a change made until now is seen.
//      - Changed: drop_record() (the record and the temporary file go); the
//        caller makes the new text again from what CONFIG.TCP holds now,
//        flushes it, and goes back to 2 with this look as the one of 1.
//      - Unchanged: put_in_place().
//   4. put_in_place(): the old CONFIG.TCP is deleted, the temporary file
//      renamed into its place, the root flushed, the record deleted, the root
//      flushed again. The record goes only once the rename is on stable
//      storage: one removed ahead of it could leave no CONFIG.TCP and
//      nothing that says which file is the new one.
//
// What a cut (a crash, a power cut) leaves, and what the next run's
// finish_replacement() does with it before anything else:
//
//   - an X11CFG.NEW of the run's: whole or cut off while it was written,
//     no step relied on it: it goes. The temporary file stays (a run killed
//     before its replacement leaves one too; nothing reads it again);
//   - an X11CFG.REC of the run's whose CONFIG.TCP is still there (the delete
//     never happened): the temporary file it names goes, then the record;
//   - one whose CONFIG.TCP is missing: the named file is renamed into its
//     place and the root flushed, then the record goes;
//   - one that names no complete temporary file of the run's own (NNNN in
//     the same root, of the recorded size and last-write time, that no one
//     else can have written): it puts nothing in place, and goes.
//
// A file under a record's name is the run's only when it has exactly the
// form above, checksum and line end included, and no one but the run's user
// can have written it (DosQueryFileStamp's fOwnOnly); an X11CFG.NEW of that
// user that holds a beginning of the text is a cut record. Anything else
// (another user's file, a link, a longer or edited one, a directory) is
// foreign: left as it is, and so is what it names; it neither stops a run
// nor changes its result.
//
// Results: 0, or the OS/2 code of the first call that failed. After a
// failure from the record on, the temporary file and the record go while
// the old CONFIG.TCP is still there; once it is gone (or when that cannot be
// told, or CONFIG.TCP looks like the temporary file: a rename that reported
// a failure) both stay for the next run to finish.
#pragma once

#include <string>

#include "fs/params.h"
#include "platform/os2.h"

// Finds the first name «{drive}:\NNNN» (0001, 0002, ...; wider past 9999)
// that no entry of the drive's root holds in any form or case (file,
// directory, hidden or not, a link), and stores it in params.temp_path.
// When the root cannot be looked at, the search stops at the name it has
// reached: the exclusive create of the CONFIG.TCP step then decides.
// Nothing is created.
void choose_temp_name(RunParams& params, int drive);

// One look at a file: the answer's code, and with 0 its dates, size,
// attributes and stamp.
struct FileLook {
  APIRET rc = NO_ERROR;
  FILESTATUS3 info{};
  FILESTAMP stamp{};
};

// CONFIG.TCP (`path`) as a directory search of the root shows it, with its
// stamp by the spelling the search found. It asks the directory rather than
// the name, so that it leaves the host no entry of that spelling behind (a
// case-insensitive file system through FUSE keeps one for a moment after the
// file, found in another case, is deleted, and the rename into its place
// would find the name taken). A missing file answers not found
// (is_not_found).
FileLook look_at_config(const std::string& path);

// Whether two looks found the same file unchanged, or both the same failure.
// The stamp decides: the times of FILESTATUS3 have two-second steps, within
// which a rewrite to the same size, or another file renamed into the place,
// would pass for the file read.
bool same_file(const FileLook& a, const FileLook& b);

// What a record says, and where it is.
struct ReplacementRecord {
  std::string name;  // bare name of the temporary file, NNNN
  unsigned long size = 0, date = 0, time = 0;
  std::string path;  // where the record itself is
};

// Step 2: records params.temp_path durably, `r` receiving what it says and
// where. 0, or the first failure: nothing of the record is left then, and
// the temporary file is removed.
int record_replacement(RunParams& params, ReplacementRecord& r);

// Step 3, changed: the record goes, and the temporary file with it. The
// code of the record's delete.
int drop_record(RunParams& params, const ReplacementRecord& r);

// Step 4: puts the temporary file in the place of params.config_path. 0 when
// the new CONFIG.TCP is in place and the record gone, all on stable storage.
// A failure of the delete or the rename leaves CONFIG.TCP as it was or the
// new text recorded (see above); a failure after the rename is reported,
// though the rename cannot be undone, and a record left behind is dropped by
// the next run.
int put_in_place(RunParams& params, const ReplacementRecord& r);

// The temporary file goes when the run fails before the replacement (nothing
// would read it again); nothing when the run did not make it.
void remove_temp(RunParams& params);

// Finishes what the records of cut-off replacements (see above) in the boot
// drive's root say. 0, or the code of the first call that failed.
int finish_replacement(const RunParams& params);
