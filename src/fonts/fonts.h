// The font step: puts staged X11 fonts into service under the X11 directory.
//
// Each family ("misc", "75dpi") has an active directory (its index is
// fonts.dir), a staging directory "{family}PM" holding new ".xfn" fonts, and an
// archive directory "{family}PCF" holding the former active fonts.
//
// update_fonts() first has the platform finish what a cut-off run left
// half-done in the X11 directory (DosRecoverDir: a directory move made by
// copy, temporaries of copies); a failure there is the result, and nothing
// else is done. Then, for the misc family and, when nothing failed, the
// 75dpi family, it reads the family's state once (read_family: the same
// recovery in its three directories, then DosQueryPathInfo and searches,
// each answering "there", "not there" or "could not look"), lets
// decide_family() name the case, and runs that case's function:
//   could_not_look   a probe failed: its code counts, nothing changes;
//   nothing_to_do    no staged ".xfn" fonts and no owed work;
//   tool_missing     work to do but the index tool "{target_dir}bin\mkfontdr.exe"
//                    cannot be started (program_startable): its code counts, nothing changes (a
//                    swap whose index cannot be rebuilt would leave nothing
//                    for a rerun to finish);
//   owed_swap        the active directory holds the mark of a swap whose
//                    CJK carry or index run did not finish: they are done,
//                    the mark goes, and the family is read and decided again
//                    (so staged fonts wait until the owed work is done);
//   refresh          archive present, active already holds ".xfn" fonts:
//                    the staged fonts.dir and fonts.ali are moved into the
//                    active directory and every staged ".xfn" file is copied
//                    there, then the index is rebuilt; the archive stays;
//   first_swap       no archive: active becomes the archive, staging the
//                    active directory;
//   replace_archive  archive present, active holds no ".xfn" (an old archive
//                    in the way): the archive is emptied and removed, then
//                    the swap is made as without one;
//   finish_renames   archive present, active missing (a swap cut off
//                    between its renames): the archive is kept and staging
//                    becomes the active directory.
// After each swap the six CJK fonts come back from the misc archive (only
// when the renames of the swap succeeded), and the index is rebuilt when
// nothing failed so far. A failure in the misc family leaves the 75dpi family untouched.
//
// The mark "mkfontdr.pnd": before a family changes, an empty file of that
// name is put into its staging directory; a swap takes it into service with
// the staging directory. It is removed last, after everything it stands for
// (the CJK carry, the index, a refresh's removals from the staging
// directory) is on stable storage (DosResetBuffer). A refresh that finds it
// in the staging directory takes a missing fonts.dir or fonts.ali for moved
// before.
//
// At the end, a leftover staging directory without ".xfn" files, or one whose
// fonts a refresh has just put into service, is recovered, emptied (hidden
// and system files included) and removed, its mark last; a subdirectory in
// it keeps it, with its mark, and fails the run. One that still holds staged
// fonts otherwise stays for a rerun.
//
// The result is the sum of every step's result: 0 only when all succeeded;
// kStagedFontsUnseen only when no step failed. Before a family changes, and
// before a staging directory is removed, the X11 directory becomes the
// current directory of its drive (one inside a family directory would block
// its rename or removal; the index tool starts there), and stays so. The
// probes change no current directory.
#pragma once

#include <string>

#include "fs/params.h"
#include "platform/os2.h"

// The result when the probes and searches of one run disagree about staged
// fonts and no step failed: a staging directory holds ".xfn" fonts at the end
// that its family did not take (a probe at the start answered "not there"),
// a refresh copy found none in a staging directory that held some, or a
// refreshed staging directory seems to be gone. The fonts stay, and the run
// does not report success.
constexpr int kStagedFontsUnseen = -4;

// Uses params.xfiles_dir and params.target_dir (which ends in '\').
int update_fonts(const RunParams& params);

// 0 when the longest path the step makes (an 8.3 file name in the archive
// of the family with the longer name) fits in CCHMAXPATH under the completed
// params.xfiles_dir; else ERROR_FILENAME_EXCED_RANGE. Looks at nothing but
// the text.
int check_font_paths(const RunParams& params);

// What one read of a family's directories found. `failed` holds the code of
// the first probe (or recovery) that could not look; the other fields then
// mean nothing.
struct FamilyState {
  APIRET failed = NO_ERROR;
  bool staged = false;        // the staging directory holds ".xfn" fonts
  bool staging_mark = false;  // ... and the mark (a refresh under way)
  bool active = false;        // the active directory is there
  bool active_xfn = false;    // ... holds ".xfn" fonts
  bool active_mark = false;   // ... holds the mark (a swap's work is owed)
  bool archive = false;       // the archive directory is there
  int tool = 0;               // 0, or the code the index tool's start would fail with
};

enum class FamilyCase {
  could_not_look,
  nothing_to_do,
  tool_missing,
  owed_swap,
  refresh,
  first_swap,
  replace_archive,
  finish_renames,
};

// The case of a family in state `s` (see the list above). Pure.
FamilyCase decide_family(const FamilyState& s);

// The state of family `family` ("misc", "75dpi") as the step reads it, the
// platform's recovery of its three directories included.
FamilyState read_family(const RunParams& params, const char* family);

// Moves each of the six CJK fonts that `archive_dir` holds into `active_dir`;
// a missing one (the move finds nothing, and the file cannot be found either)
// is skipped. The sum of the moves' results.
int carry_cjk_fonts(const std::string& archive_dir, const std::string& active_dir);

// Runs the index tool on `dir`: its start failure or its exit code.
int run_mkfontdir(const RunParams& params, const std::string& dir);
