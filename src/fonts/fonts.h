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
//                    active directory and every staged ".xfn" file is
//                    moved there over its namesake, then the index is
//                    rebuilt; the archive stays. Also the case of a staging
//                    directory that holds the mark and no fonts beside
//                    such an active directory: a refresh cut after its
//                    last move, whose index run is owed;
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
// the staging directory; a refresh puts it on stable storage before its
// first move. It is removed last, after everything it stands for (the CJK
// carry, the index, a refresh's moves and removals from the staging
// directory) is on stable storage (DosResetBuffer). A refresh that finds it
// in the staging directory takes a missing fonts.dir or fonts.ali for moved
// before, and goes on with the fonts left there.
//
// At the end, each family's staging directory is read again (read_staging)
// and decide_staging() names what becomes of it: a leftover one without
// ".xfn" files, or one whose fonts a refresh has just put into service, is
// recovered, emptied (hidden and system files included) and removed, its
// mark last; a subdirectory in it keeps it, with its mark, and fails the
// run. One that still holds staged fonts otherwise stays for a rerun.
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
// a refresh's move found none in a staging directory that held some, or a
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
  bool staging_mark = false;  // the staging directory holds the mark (a
                              // refresh under way), with fonts or without
  bool active = false;        // the active directory is there
  bool active_xfn = false;    // ... holds ".xfn" fonts (looked for only with an archive)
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

// Two of the decision's rules, which the read asks too, so that it looks
// only where the answer can change the case. Pure.
//
// Whether the family has work: staged fonts, a swap's owed work, or a
// refresh's (the mark in a staging directory without fonts, beside an
// archive and an active directory with fonts). Only then is the index tool
// looked for.
bool family_has_work(const FamilyState& s);
// Whether an old archive is in the way (replace_archive empties and removes
// it): the archive and the active directory are there, the active directory
// holds no ".xfn" fonts. That "no" is asked twice, so that one wrong
// not-found answer cannot cost a refresh tree its archive.
bool archive_in_the_way(const FamilyState& s);

// What the clean-up at the end of the step finds of one family's staging
// directory. `failed` holds the code of the first probe that could not look;
// the fields after it then mean nothing.
struct StagingState {
  APIRET failed = NO_ERROR;
  bool refreshed = false;  // a refresh of this run put its fonts into
                           // service, and nothing failed since
  bool there = false;      // the staging directory is there
  bool staged = false;     // ... holds ".xfn" fonts (not asked when refreshed)
  bool mark = false;       // ... holds the mark (asked only without fonts)
  bool owed = false;       // the mark may stand for a refresh not finished:
                           // its family's step did not run, could not look,
                           // or ran a refresh (or found one owed) that failed
};

enum class StagingCase {
  could_not_look,  // a probe failed: its code counts, the directory stays
  gone,            // nothing there
  refreshed_gone,  // a refresh has just moved from it, yet it seems gone
                   // (the probe is wrong): kStagedFontsUnseen
  unseen_fonts,    // it holds fonts that no refresh put into service: it
                   // stays (after a failure they may be the only copy of
                   // the new ones); when nothing failed, a probe at the
                   // start did not see them: kStagedFontsUnseen
  owed_refresh,    // no fonts left but the mark, owed: it stays, so that
                   // a rerun finishes the refresh (its index run)
  remove,          // a leftover (no ".xfn" fonts, or refreshed ones):
                   // emptied and removed, its mark last
};

// What becomes of a staging directory in state `s`. Pure.
StagingCase decide_staging(const StagingState& s);

// The state of family `family` ("misc", "75dpi") as the step reads it, the
// platform's recovery of its three directories included.
FamilyState read_family(const RunParams& params, const char* family);

// Moves each of the six CJK fonts that `archive_dir` holds into `active_dir`;
// a missing one (the move finds nothing, and the file cannot be found either)
// is skipped. The sum of the moves' results.
int carry_cjk_fonts(const std::string& archive_dir, const std::string& active_dir);

// Runs the index tool on `dir`: its start failure or its exit code.
int run_mkfontdir(const RunParams& params, const std::string& dir);
