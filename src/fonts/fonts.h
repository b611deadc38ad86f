// The font step: puts staged X11 fonts into service under the X11 directory.
//
// Each family ("misc", "75dpi") has an active directory (its index is
// fonts.dir), a staging directory "{family}PM" holding new ".xfn" fonts, and an
// archive directory "{family}PCF" holding the former active fonts. When
// staged fonts exist, update_fonts():
//   - no archive yet: renames active to archive and staging to active;
//   - archive present, active already holds ".xfn" fonts (a refresh): moves
//     the staged fonts.dir and fonts.ali into the active directory and copies
//     every staged ".xfn" file there;
//   - archive present, active holds no ".xfn" (an old archive in the way):
//     empties and removes the archive, then swaps as without one;
//   - archive present, active missing (a swap cut off between its renames):
//     keeps the archive and renames staging to active;
// carries six CJK fonts from the misc archive back into the active directory,
// and runs the index tool "{target_dir}bin\mkfontdr.exe " on each changed
// active directory when nothing failed so far. A family is changed only when
// the index tool is there. A failure in the misc family leaves the 75dpi
// family untouched.
//
// Before a family is changed, an empty file "mkfontdr.pnd" is put into its
// staging directory; it goes into service with a swap and is deleted once
// the index is rebuilt. A later run that finds it in an active directory
// finishes that family (CJK fonts, index); a refresh that finds it in the
// staging directory takes a missing fonts.dir or fonts.ali for moved before.
//
// A probe or search that could not look (anything but a not-found answer)
// adds its code and changes nothing in that family. At the end, a leftover
// staging directory without ".xfn" files, or one whose fonts a refresh has
// just put into service, is emptied and removed; one that still holds
// staged fonts otherwise stays for a rerun.
//
// The result is the sum of every step's result: 0 only when all succeeded.
// The current directory of the X11 directory's drive is left at it.
#pragma once

#include <string>

#include "fs/params.h"

// The result when the probes and searches of one run disagree about staged
// fonts: a staging directory holds ".xfn" fonts at the end that its family
// did not take (a probe at the start answered "not there"), a refresh copy
// found none in a staging directory that held some, or a refreshed staging
// directory seems to be gone. The fonts stay, and the run does not report
// success.
constexpr int kStagedFontsUnseen = -4;

// How many times the last update_fonts() added kStagedFontsUnseen into its
// total, so that the run can tell that result apart from the failures it was
// added to (-4 + 5 would read as 1).
int staged_fonts_unseen_count();

// Uses params.xfiles_dir and params.target_dir (which ends in '\').
int update_fonts(const RunParams& params);

// Moves each of the six CJK fonts that `archive_dir` holds into `active_dir`;
// a missing one (the move finds nothing, and the file cannot be found either)
// is skipped. The sum of the moves' results.
int carry_cjk_fonts(const std::string& archive_dir, const std::string& active_dir);

// Runs the index tool on `dir`: its start failure or its exit code.
int run_mkfontdir(const RunParams& params, const std::string& dir);
