#include "fonts/fonts.h"

#include "fs/fs.h"
#include "launch/launch.h"
#include "report/report.h"

namespace {

// Looked for in the misc archive, in this order; each begins with its
// separator so that it can follow the archive path directly.
const char* const kCjkFonts[] = {
    "\\hanglg16.pcf", "\\hanglm16.pcf", "\\hanglm24.pcf", "\\jiskan16.pcf", "\\jiskan24.pcf", "\\k14.pcf",
};

// The mark of a swap or refresh whose work is not finished. It is put into
// the staging directory before anything is changed; a swap takes it along
// when the staging directory becomes the active one, and it is removed once
// the index has been rebuilt (after a refresh, with the staging directory). The
// staging directory, which tells a run that there is work, is gone from the
// moment of that rename: without the mark, a run cut off after it (or whose
// CJK carry-over or index run failed) would leave CJK fonts in the archive or
// a stale index, and a rerun would see nothing to do and report success.
const char* const kPendingMark = "\\mkfontdr.pnd";
const char* const kMarkName = kPendingMark + 1;

// The index tool as a file name (the program text adds a blank).
std::string tool_path(const RunParams& params) { return params.target_dir + "bin\\mkfontdr.exe"; }

std::string family_dir(const std::string& xfiles_dir, const char* name) {
  std::string dir = xfiles_dir;
  append_backslash(dir);
  dir += name;
  return dir;
}

// What the step has to report: the sum of the failed steps' codes, and
// whether staged fonts went unseen. Kept apart so that kStagedFontsUnseen is
// the result only when nothing failed, never a term of the sum.
struct Account {
  int sum = 0;
  bool unseen = false;
  bool clean() const { return sum == 0 && !unseen; }
};

struct Family {
  std::string x;  // the X11 directory, without a trailing backslash
  std::string active;
  std::string staging;
  std::string archive;
  bool cjk;  // the misc family: the CJK fonts come back from its archive
};

Family make_family(const RunParams& params, const std::string& x, const char* name, bool cjk) {
  Family f{x, family_dir(params.xfiles_dir, name), "", "", cjk};
  f.staging = f.active + "PM";
  f.archive = f.active + "PCF";
  return f;
}

// Probes in a row, until one could not look: its code is kept, and the
// later probes are not asked (their answers would mean nothing).
struct Reader {
  APIRET failed = NO_ERROR;

  int ask(int (*probe)(const std::string&, APIRET*), const std::string& path) {
    if (failed != NO_ERROR) return 0;
    APIRET rc = NO_ERROR;
    const int answer = probe(path, &rc);
    if (rc != NO_ERROR) {
      failed = rc;
      return 0;
    }
    return answer;
  }

  void recover(const std::string& dir) {
    if (failed == NO_ERROR) failed = DosRecoverDir(dir.c_str());
  }
};

// The family's state, read once. The platform first finishes what a cut-off
// run left in its three directories, so that no temporary is taken for a
// font or blocks a removal. The active directory's ".xfn" fonts matter only
// beside an archive, and are looked for only then (a large directory read
// for nothing otherwise). The decision's rules say where a second look
// (archive_in_the_way) or the index tool's (family_has_work) matters.
FamilyState read_state(const RunParams& params, const Family& f) {
  Reader r;
  r.recover(f.staging);
  r.recover(f.active);
  r.recover(f.archive);
  FamilyState s;
  const bool staging = r.ask(is_dir, f.staging) != 0;
  s.staged = staging && r.ask(has_xfn_files, f.staging) != 0;
  // Also without fonts: a refresh cut after its last move leaves the mark
  // alone there, and its index run is owed.
  s.staging_mark = staging && r.ask(path_exists, f.staging + kPendingMark) != 0;
  s.archive = r.ask(is_dir, f.archive) != 0;
  s.active = r.ask(is_dir, f.active) != 0;
  s.active_mark = s.active && r.ask(path_exists, f.active + kPendingMark) != 0;
  s.active_xfn = s.active && s.archive && r.ask(has_xfn_files, f.active) != 0;
  if (archive_in_the_way(s)) s.active_xfn = r.ask(has_xfn_files, f.active) != 0;
  if (r.failed == NO_ERROR && family_has_work(s)) s.tool = program_startable(tool_path(params));
  s.failed = r.failed;
  return s;
}

// A family is about to change: the X11 directory becomes the current
// directory of its drive, so that a current directory inside a family
// directory cannot block its rename or removal, and the index tool starts
// there.
void enter_x11(const Family& f, Account& acc) { acc.sum += set_current_dir(f.x); }

// The index run of a changed family, when nothing failed so far.
void rebuild_index(const RunParams& params, const Family& f, Account& acc) {
  if (acc.clean()) acc.sum += run_mkfontdir(params, f.active);
}

// The work a swap leaves, and that its mark in the active directory stands
// for: the CJK fonts back from the archive (`carry`: only when both renames
// of this run succeeded, for otherwise the archive is not the former active
// directory and its stale fonts would replace the active ones), the index
// run, and then, once all of it is on stable storage, the mark's removal.
void settle_swap(const RunParams& params, const Family& f, bool carry, Account& acc) {
  if (carry && f.cjk) acc.sum += carry_cjk_fonts(f.archive, f.active);
  rebuild_index(params, f, acc);
  if (!acc.clean()) return;
  acc.sum += static_cast<int>(DosResetBuffer(HFILE_ALL));
  if (acc.sum == 0) acc.sum += delete_file(f.active + kPendingMark);
}

// Every swap puts the mark into the staging directory first; nothing else
// changes unless it is there.
bool mark_staging(const Family& f, Account& acc) {
  const int mark = make_empty_file(f.staging + kPendingMark);
  acc.sum += mark;
  return mark == 0;
}

// owed_swap: an earlier run swapped and was cut off, or failed, before its
// CJK carry and index run were done.
void finish_owed_swap(const RunParams& params, const Family& f, Account& acc) {
  enter_x11(f, acc);
  settle_swap(params, f, true, acc);
}

// refresh: the active directory already holds staged fonts. The mark tells
// a rerun that an earlier refresh may have moved fonts.dir and fonts.ali,
// and some or all of the fonts, already (`again`); only then is a missing
// index file no failure. The mark is on stable storage before anything
// moves (one found was flushed by the run that made it, before its first
// move): a cut that kept a move and lost the mark would leave a rerun
// taking the moved fonts.dir for missing. Each staged font is renamed over
// its active namesake, so it is whole in one of the two directories at
// every instant. The staging directory is for the clean-up to remove.
void refresh(const RunParams& params, const Family& f, const FamilyState& s, Account& acc) {
  const bool again = s.staging_mark;
  enter_x11(f, acc);
  if (!again) {
    if (!mark_staging(f, acc)) return;
    acc.sum += static_cast<int>(DosResetBuffer(HFILE_ALL));
    if (acc.sum != 0) return;
  }
  const int missing = static_cast<int>(ERROR_FILE_NOT_FOUND);
  const int dir_moved = move_file(f.staging + "\\fonts.dir", f.active);
  const int ali_moved = move_file(f.staging + "\\fonts.ali", f.active);
  if (again) {
    acc.sum += (dir_moved == missing ? 0 : dir_moved) + (ali_moved == missing ? 0 : ali_moved);
  } else {
    acc.sum += dir_moved + ali_moved;
    // Missing from the start: an incomplete staging directory, which a
    // rerun must report again rather than take for an earlier move.
    if (dir_moved == missing || ali_moved == missing) acc.sum += delete_file(f.staging + kPendingMark);
  }
  // After a failure the fonts stay staged: moved, they would take with
  // them the only sign (a staging directory with fonts) that work is owed.
  if (!acc.clean()) return;
  std::size_t moved = 0;
  acc.sum += move_matching(f.staging + "\\*.xfn", f.active, &moved);
  // The staging directory held ".xfn" fonts a moment ago: a move that
  // found none did not look where they are. (A rerun may find none left.)
  if (moved == 0 && s.staged && acc.clean()) acc.unseen = true;
  rebuild_index(params, f, acc);
}

// The swap itself: active to archive, staging to active, then what follows.
void swap_dirs(const RunParams& params, const Family& f, Account& acc) {
  const int swap = rename_path(f.active, f.archive);
  const int staged = rename_path(f.staging, f.active);
  acc.sum += swap + staged;
  settle_swap(params, f, swap == 0 && staged == 0, acc);
}

// first_swap: no archive yet.
void first_swap(const RunParams& params, const Family& f, Account& acc) {
  enter_x11(f, acc);
  if (!mark_staging(f, acc)) return;
  swap_dirs(params, f, acc);
}

// replace_archive: an archive from an earlier install is in the way.
void replace_archive(const RunParams& params, const Family& f, Account& acc) {
  enter_x11(f, acc);
  if (!mark_staging(f, acc)) return;
  acc.sum += delete_all_files(f.archive);
  acc.sum += remove_dir(f.archive);
  swap_dirs(params, f, acc);
}

// finish_renames: a swap cut off between its two renames. The archive holds
// the former active fonts, the only copy of them, and is kept.
void finish_renames(const RunParams& params, const Family& f, Account& acc) {
  enter_x11(f, acc);
  if (!mark_staging(f, acc)) return;
  const int staged = rename_path(f.staging, f.active);
  acc.sum += staged;
  settle_swap(params, f, staged == 0, acc);
}

// Updates one family: reads its state, decides, runs the case. Owed work is
// done first and the family read again, so that staged fonts never go in
// ahead of an unfinished swap (at most once more: a mark that survives its
// own removal is not chased). The case it ran last: after a refresh the
// staging directory is for the clean-up.
FamilyCase do_family(const RunParams& params, const Family& f, Account& acc) {
  FamilyCase c = FamilyCase::nothing_to_do;
  for (int round = 0; round < 2; ++round) {
    const FamilyState s = read_state(params, f);
    c = report_family(f.active, decide_family(s), s);
    switch (c) {
      case FamilyCase::could_not_look:
        acc.sum += static_cast<int>(s.failed);
        return c;
      case FamilyCase::nothing_to_do:
        return c;
      case FamilyCase::tool_missing:
        acc.sum += s.tool;
        return c;
      case FamilyCase::owed_swap:
        finish_owed_swap(params, f, acc);
        if (!acc.clean()) return c;
        continue;
      case FamilyCase::refresh:
        refresh(params, f, s, acc);
        return c;
      case FamilyCase::first_swap:
        first_swap(params, f, acc);
        return c;
      case FamilyCase::replace_archive:
        replace_archive(params, f, acc);
        return c;
      case FamilyCase::finish_renames:
        finish_renames(params, f, acc);
        return c;
    }
  }
  return c;
}

// Whether a family's staging directory with the mark and no fonts may stand
// for a refresh's owed work, after a failure, by the case its step ran: a
// refresh, or a case that did not tell (a look that failed, the index tool
// missing for work found).
bool mark_may_be_owed(FamilyCase c) {
  return c == FamilyCase::refresh || c == FamilyCase::could_not_look || c == FamilyCase::tool_missing;
}

// The staging directory as the clean-up reads it: its fonts are not asked
// about after a refresh (they are in service), its mark only when it holds
// none.
StagingState read_staging(const Family& f, bool refreshed, bool owed) {
  Reader r;
  StagingState s;
  s.refreshed = refreshed;
  s.owed = owed;
  s.there = r.ask(is_dir, f.staging) != 0;
  s.staged = s.there && !refreshed && r.ask(has_xfn_files, f.staging) != 0;
  s.mark = s.there && !s.staged && r.ask(path_exists, f.staging + kPendingMark) != 0;
  s.failed = r.failed;
  return s;
}

// remove: the staging directory goes whole, its hidden and system files
// with it (the installer's scratch space, going away; a file no search
// lists, a ".DS_Store" say, would otherwise keep it for ever). A
// subdirectory in it is not removed: it keeps the directory, and the
// removal's failure is in the result. Its mark goes last, only when nothing
// else is left and once the removal of everything else is on stable
// storage: a refresh rerun that found staged fonts without it would take
// their fonts.dir for missing, so a staging directory that stays keeps it
// (fonts put back into it later are then finished as the refresh's own).
void remove_staging(const Family& f, const StagingState& s, Account& acc) {
  acc.sum += static_cast<int>(DosRecoverDir(f.staging.c_str()));
  const int removed = delete_every_file(f.staging, kMarkName);
  acc.sum += removed;
  if (removed == 0) {
    // Also when there is no mark: the search names what keeps the
    // directory (a subdirectory) in the trace, before its removal fails.
    APIRET rc = NO_ERROR;
    const int other = holds_other_than(f.staging, kMarkName, &rc);
    acc.sum += static_cast<int>(rc);
    if (s.mark && other == 0 && rc == NO_ERROR) {
      const int flushed = static_cast<int>(DosResetBuffer(HFILE_ALL));
      acc.sum += flushed;
      if (flushed == 0) acc.sum += delete_file(f.staging + kPendingMark);
    }
  }
  acc.sum += set_current_dir(f.x);
  acc.sum += remove_dir(f.staging);
}

// The end of the step for one family's staging directory: read, decided
// (decide_staging), done.
void clean_up_staging(const Family& f, bool refreshed, bool owed, Account& acc) {
  const StagingState s = read_staging(f, refreshed, owed);
  switch (decide_staging(s)) {
    case StagingCase::could_not_look:
      acc.sum += static_cast<int>(s.failed);
      return;
    case StagingCase::gone:
    case StagingCase::owed_refresh:
      return;
    case StagingCase::refreshed_gone:
    case StagingCase::unseen_fonts:
      acc.unseen = true;
      return;
    case StagingCase::remove:
      remove_staging(f, s, acc);
      return;
  }
}

}  // namespace

bool family_has_work(const FamilyState& s) {
  return s.staged || s.active_mark || (s.staging_mark && s.archive && s.active && s.active_xfn);
}

bool archive_in_the_way(const FamilyState& s) { return s.archive && s.active && !s.active_xfn; }

FamilyCase decide_family(const FamilyState& s) {
  if (s.failed != NO_ERROR) return FamilyCase::could_not_look;
  if (!family_has_work(s)) return FamilyCase::nothing_to_do;
  if (s.tool != 0) return FamilyCase::tool_missing;
  if (s.active_mark) return FamilyCase::owed_swap;
  if (archive_in_the_way(s)) return FamilyCase::replace_archive;
  if (s.archive && s.active) return FamilyCase::refresh;
  if (s.archive) return FamilyCase::finish_renames;
  return FamilyCase::first_swap;
}

StagingCase decide_staging(const StagingState& s) {
  if (s.failed != NO_ERROR) return StagingCase::could_not_look;
  if (!s.there) return s.refreshed ? StagingCase::refreshed_gone : StagingCase::gone;
  if (s.staged && !s.refreshed) return StagingCase::unseen_fonts;
  if (s.mark && s.owed && !s.refreshed) return StagingCase::owed_refresh;
  return StagingCase::remove;
}

FamilyState read_family(const RunParams& params, const char* family) {
  std::string x = params.xfiles_dir;
  strip_backslash(x);
  return read_state(params, make_family(params, x, family, false));
}

int update_fonts(const RunParams& params) {
  std::string x = params.xfiles_dir;
  strip_backslash(x);

  // A move by copy cut off between two names of this directory: until it
  // is finished, one of the family directories may be its remnant.
  if (APIRET rc = DosRecoverDir(x.c_str())) return static_cast<int>(rc);

  Account acc;
  const Family misc = make_family(params, x, "misc", true);
  const Family dpi = make_family(params, x, "75dpi", false);
  const FamilyCase misc_case = do_family(params, misc, acc);
  // A failure in the misc family leaves the 75dpi family as it is.
  const bool dpi_run = acc.clean();
  const FamilyCase dpi_case = dpi_run ? do_family(params, dpi, acc) : FamilyCase::nothing_to_do;

  // Whatever happened above: a staging directory left over (one without
  // ".xfn" files, or one whose fonts a refresh moved) goes away, unless
  // its mark may stand for a refresh's owed work.
  const bool done = acc.clean();
  clean_up_staging(misc, misc_case == FamilyCase::refresh && done, !done && mark_may_be_owed(misc_case), acc);
  clean_up_staging(dpi, dpi_case == FamilyCase::refresh && done, !dpi_run || (!done && mark_may_be_owed(dpi_case)),
                   acc);
  if (acc.sum != 0) return acc.sum;
  return acc.unseen ? kStagedFontsUnseen : 0;
}

int carry_cjk_fonts(const std::string& archive_dir, const std::string& active_dir) {
  // Each font is moved to its own name inside the active directory, not to
  // the directory's name: when the swap could not put a directory there, a
  // move to that name would rename the first font into a file called like
  // the directory and copy each later one over it, losing all but the last.
  std::string target_dir = active_dir;
  strip_backslash(target_dir);
  int sum = 0;
  for (const char* font : kCjkFonts) {
    const std::string path = archive_dir + font;
    int moved = move_file(path, target_dir + font);
    // A font missing from the archive is skipped; one that the move could
    // not find but that is there after all stays, and its code counts.
    if (moved == static_cast<int>(ERROR_FILE_NOT_FOUND) || moved == static_cast<int>(ERROR_PATH_NOT_FOUND)) {
      APIRET rc = NO_ERROR;
      if (file_readable(path, &rc) == 0) moved = static_cast<int>(rc);
    }
    sum += moved;
  }
  return sum;
}

int check_font_paths(const RunParams& params) {
  // An 8.3 name, as the CJK fonts' and the mark's are.
  const std::string longest = family_dir(params.xfiles_dir, "75dpiPCF") + kCjkFonts[0];
  return longest.size() >= CCHMAXPATH ? static_cast<int>(ERROR_FILENAME_EXCED_RANGE) : 0;
}

int run_mkfontdir(const RunParams& params, const std::string& dir) {
  // The trailing blank is part of the program text; the file system drops it
  // from the last component.
  const std::string program = tool_path(params) + " ";
  if (dir.find_first_of(" \t") == std::string::npos) return report_index_run(dir, run_program(program, dir));
  // The argument text is split at blanks like a command line, so a directory
  // with a blank in it is quoted to arrive as one argument. Backslashes just
  // before the closing quote are doubled, or they would turn it into a
  // character.
  std::string quoted = "\"" + dir;
  for (std::size_t i = dir.size(); i > 0 && dir[i - 1] == '\\'; --i) quoted += '\\';
  quoted += '"';
  return report_index_run(dir, run_program(program, quoted));
}
