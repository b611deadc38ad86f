#include "fonts/fonts.h"

#include "fs/fs.h"
#include "launch/launch.h"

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

// kStagedFontsUnseen, counted as it goes into a total (see
// staged_fonts_unseen_count()).
int unseen_added = 0;
int unseen() {
  ++unseen_added;
  return kStagedFontsUnseen;
}

// The index tool as a file name (the program text adds a blank).
std::string tool_path(const RunParams& params) { return params.target_dir + "bin\\mkfontdr.exe"; }

std::string family_dir(const std::string& xfiles_dir, const char* name) {
  std::string dir = xfiles_dir;
  append_backslash(dir);
  dir += name;
  return dir;
}

// Probes that could not look (an I/O error, a refused directory change)
// answer 0 like a missing entry would. Taken as absent they would send the
// step down the wrong branch, onto deletes of what it could not see, so each
// such failure goes into `total` and ends the family's changes.
struct Probes {
  int& total;
  bool failed = false;

  // 1 or 0; on a failure to look, 0 with `failed` set.
  int ask(int (*probe)(const std::string&, APIRET*), const std::string& path) {
    if (failed) return 0;
    APIRET rc = NO_ERROR;
    int answer = probe(path, &rc);
    if (rc != NO_ERROR) {
      total += static_cast<int>(rc);
      failed = true;
      return 0;
    }
    return answer;
  }
};

// Brings one family's staged fonts into service. Every step of the chosen
// branch runs, whatever an earlier one gave: each result goes into `total`,
// and a failure is only looked at by the caller. The directory changes before
// the removal and the renames move the drive's current directory out of the
// way: a successful dir_exists() probe on another drive than the current one
// leaves that drive's current directory inside the probed directory, which
// would then refuse to be renamed or removed. With `cjk`, the CJK fonts come
// back from the archive after a swap, and only when both renames of the swap
// succeeded: otherwise the archive is not the former active directory (an old
// archive that could not be removed, say), and its stale fonts would replace
// the active ones.
enum class Done { nothing, refreshed, swapped };

Done update_family(const std::string& x, const std::string& active, const std::string& staging,
                   const std::string& archive, bool cjk, int& total) {
  Probes probe{total};
  const int has_archive = probe.ask(dir_exists, archive);
  const int has_active = has_archive != 0 ? probe.ask(dir_exists, active) : 1;
  int refresh = has_archive != 0 && has_active != 0 ? probe.ask(has_xfn_files, active) : 0;
  // A "no" here deletes the archive: it is asked twice, so that one wrong
  // not-found answer cannot cost a refresh tree its archive.
  if (has_archive != 0 && has_active != 0 && refresh == 0) refresh = probe.ask(has_xfn_files, active);
  if (probe.failed) return Done::nothing;

  if (refresh != 0) {
    // A refresh: the active directory already holds staged fonts. The mark
    // tells a rerun that an earlier refresh may have moved fonts.dir and
    // fonts.ali already; only then is a missing one no failure.
    const int again = probe.ask(file_readable, staging + kPendingMark);
    if (probe.failed) return Done::nothing;
    if (again == 0) {
      if (int mark = make_empty_file(staging + kPendingMark)) {
        total += mark;
        return Done::nothing;
      }
    }
    const int missing = static_cast<int>(ERROR_FILE_NOT_FOUND);
    const int dir_moved = move_file(staging + "\\fonts.dir", active);
    const int ali_moved = move_file(staging + "\\fonts.ali", active);
    if (again != 0) {
      total += (dir_moved == missing ? 0 : dir_moved) + (ali_moved == missing ? 0 : ali_moved);
    } else {
      total += dir_moved + ali_moved;
      // Missing from the start: an incomplete staging directory, which a
      // rerun must report again rather than take for an earlier move.
      if (dir_moved == missing || ali_moved == missing) total += delete_file(staging + kPendingMark);
    }
    std::size_t copied = 0;
    total += copy_matching(staging + "\\*.xfn", active, &copied);
    // The staging directory held ".xfn" fonts a moment ago: a copy that
    // found none did not look where they are.
    if (copied == 0 && total == 0) total += unseen();
    return Done::refreshed;
  }
  // Every other branch swaps: nothing is changed before the mark is there.
  if (int mark = make_empty_file(staging + kPendingMark)) {
    total += mark;
    return Done::nothing;
  }
  if (has_archive != 0 && has_active == 0) {
    // A swap that was cut off between its two renames: the archive holds the
    // former active fonts, the only copy of them. Finish the swap.
    total += set_current_dir(x);
    int staged = rename_path(staging, active);
    total += staged;
    if (cjk && staged == 0) total += carry_cjk_fonts(archive, active);
  } else if (has_archive != 0) {
    // An archive from an earlier install is in the way.
    total += delete_all_files(archive);
    total += set_current_dir(x);
    total += remove_dir(archive);
    int swap = rename_path(active, archive);
    total += swap;
    total += set_current_dir(x);
    int staged = rename_path(staging, active);
    total += staged;
    if (cjk && swap == 0 && staged == 0) total += carry_cjk_fonts(archive, active);
  } else {
    int swap = rename_path(active, archive);
    total += swap;
    total += set_current_dir(x);
    int staged = rename_path(staging, active);
    total += staged;
    total += set_current_dir(x);
    if (cjk && swap == 0 && staged == 0) total += carry_cjk_fonts(archive, active);
  }
  return Done::swapped;
}

// A family is changed only when its staging directory holds ".xfn" files and
// the index tool is there to rebuild its index afterwards: a swap whose index
// cannot be rebuilt would leave nothing for a rerun to finish. A probe that
// failed, or the tool's missing-file code, goes into `total`.
bool family_ready(const RunParams& params, const std::string& staging, int& total) {
  Probes probe{total};
  if (probe.ask(dir_exists, staging) == 0 || probe.ask(has_xfn_files, staging) == 0) return false;
  int tool = program_startable(tool_path(params));
  total += tool;
  return tool == 0;
}

// A swap finished up to the rename of its staging directory by an earlier
// run (the mark is in the active directory): the CJK fonts still in the
// archive are carried and the index is rebuilt by the caller. False when
// there is no such mark.
bool finish_pending(const RunParams& params, const std::string& x, const std::string& active,
                    const std::string& archive, bool cjk, int& total) {
  Probes probe{total};
  if (probe.ask(file_readable, active + kPendingMark) == 0) return false;
  if (int tool = program_startable(tool_path(params))) {
    total += tool;
    return false;
  }
  // The index tool starts in X, as after every swap.
  total += set_current_dir(x);
  if (cjk) total += carry_cjk_fonts(archive, active);
  return true;
}

// Updates one family: its staged fonts, or the unfinished swap of an
// earlier run; then the index run, when nothing failed so far, and the
// removal of the mark once the index is rebuilt. True when the family's
// staged fonts are in service from a refresh (its staging directory is then
// for the clean-up to remove).
bool do_family(const RunParams& params, const std::string& x, const char* name, bool cjk, int& total) {
  const std::string active = family_dir(params.xfiles_dir, name);
  const std::string staging = active + "PM";
  const std::string archive = active + "PCF";
  Done done = Done::nothing;
  if (family_ready(params, staging, total)) {
    done = update_family(x, active, staging, archive, cjk, total);
  } else if (total == 0 && finish_pending(params, x, active, archive, cjk, total)) {
    done = Done::swapped;
  }
  if (done == Done::nothing || total != 0) return false;
  total += run_mkfontdir(params, active);
  if (total == 0 && done == Done::swapped) total += delete_file(active + kPendingMark);
  return total == 0 && done == Done::refreshed;
}

// Removes a staging directory that is left over. One that still holds
// ".xfn" files stays unless a refresh has just put them into service: after
// a failure its fonts may be the only copy of the new ones. When nothing
// failed, such fonts were not seen at the start (a probe answered "not
// there" and now answers otherwise): the run has not done its work, and says
// so with kStagedFontsUnseen, as when a refreshed one seems to be gone. One
// that could not be looked at stays too.
void clean_up_staging(const std::string& x, const std::string& staging, bool refreshed, int& total) {
  Probes probe{total};
  if (probe.ask(dir_exists, staging) == 0) {
    // A refresh has just copied from it: it is there, whatever the probe said.
    if (refreshed && !probe.failed) total += unseen();
    return;
  }
  if (!refreshed && (probe.ask(has_xfn_files, staging) != 0 || probe.failed)) {
    if (total == 0) total += unseen();
    return;
  }
  total += delete_all_files(staging);
  total += set_current_dir(x);
  total += remove_dir(staging);
}

}  // namespace

int staged_fonts_unseen_count() { return unseen_added; }

int update_fonts(const RunParams& params) {
  unseen_added = 0;
  std::string x = params.xfiles_dir;
  strip_backslash(x);

  int total = 0;
  const bool misc_refreshed = do_family(params, x, "misc", true, total);
  // A failure in the misc family leaves the 75dpi family as it is.
  const bool dpi_refreshed = total == 0 && do_family(params, x, "75dpi", false, total);

  // Whatever happened above: a staging directory left over (one without
  // ".xfn" files, or one whose fonts a refresh copied) goes away.
  clean_up_staging(x, family_dir(params.xfiles_dir, "miscPM"), misc_refreshed && total == 0, total);
  clean_up_staging(x, family_dir(params.xfiles_dir, "75dpiPM"), dpi_refreshed && total == 0, total);
  return total;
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

int run_mkfontdir(const RunParams& params, const std::string& dir) {
  // The trailing blank is part of the program text; the file system drops it
  // from the last component.
  const std::string program = params.target_dir + "bin\\mkfontdr.exe ";
  if (dir.find_first_of(" \t") == std::string::npos) return run_program(program, dir);
  // The argument text is split at blanks like a command line, so a directory
  // with a blank in it is quoted to arrive as one argument. Backslashes just
  // before the closing quote are doubled, or they would turn it into a
  // character.
  std::string quoted = "\"" + dir;
  for (std::size_t i = dir.size(); i > 0 && dir[i - 1] == '\\'; --i) quoted += '\\';
  quoted += '"';
  return run_program(program, quoted);
}
