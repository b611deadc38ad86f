#include "fonts/fonts.h"

#include "fs/fs.h"
#include "launch/launch.h"

namespace {

// Looked for in the misc archive, in this order; each begins with its
// separator so that it can follow the archive path directly.
const char* const kCjkFonts[] = {
    "\\hanglg16.pcf", "\\hanglm16.pcf", "\\hanglm24.pcf", "\\jiskan16.pcf", "\\jiskan24.pcf", "\\k14.pcf",
};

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
void update_family(const std::string& x, const std::string& active, const std::string& staging,
                   const std::string& archive, bool cjk, int& total) {
  Probes probe{total};
  const int has_archive = probe.ask(dir_exists, archive);
  const int has_active = has_archive != 0 ? probe.ask(dir_exists, active) : 1;
  const int refresh = has_archive != 0 && has_active != 0 ? probe.ask(has_xfn_files, active) : 0;
  if (probe.failed) return;

  if (has_archive != 0 && has_active == 0) {
    // A swap that was cut off between its two renames: the archive holds the
    // former active fonts, the only copy of them. Finish the swap.
    total += set_current_dir(x);
    int staged = rename_path(staging, active);
    total += staged;
    if (cjk && staged == 0) total += carry_cjk_fonts(archive, active);
  } else if (refresh != 0) {
    // A refresh: the active directory already holds staged fonts.
    total += move_file(staging + "\\fonts.dir", active);
    total += move_file(staging + "\\fonts.ali", active);
    total += copy_matching(staging + "\\*.xfn", active);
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
}

// A family is changed only when its staging directory holds ".xfn" files and
// the index tool is there to rebuild its index afterwards: a swap whose index
// cannot be rebuilt would leave nothing for a rerun to finish. A probe that
// failed, or the tool's missing-file code, goes into `total`.
bool family_ready(const RunParams& params, const std::string& staging, int& total) {
  Probes probe{total};
  if (probe.ask(dir_exists, staging) == 0 || probe.ask(has_xfn_files, staging) == 0) return false;
  int tool = open_result(params.target_dir + "bin\\mkfontdr.exe");
  total += tool;
  return tool == 0;
}

// Removes a staging directory that is left over. After a failure, one that
// still holds ".xfn" files stays for a rerun: its fonts may be the only copy
// of the new ones. One that could not be looked at stays too.
void clean_up_staging(const std::string& x, const std::string& staging, int& total) {
  Probes probe{total};
  if (probe.ask(dir_exists, staging) == 0) return;
  if (total != 0 && (probe.ask(has_xfn_files, staging) != 0 || probe.failed)) return;
  total += delete_all_files(staging);
  total += set_current_dir(x);
  total += remove_dir(staging);
}

}  // namespace

int update_fonts(const RunParams& params) {
  const std::string misc = family_dir(params.xfiles_dir, "misc");
  const std::string misc_pm = family_dir(params.xfiles_dir, "miscPM");
  const std::string misc_pcf = family_dir(params.xfiles_dir, "miscPCF");
  const std::string dpi = family_dir(params.xfiles_dir, "75dpi");
  const std::string dpi_pm = family_dir(params.xfiles_dir, "75dpiPM");
  const std::string dpi_pcf = family_dir(params.xfiles_dir, "75dpiPCF");
  std::string x = params.xfiles_dir;
  strip_backslash(x);

  int total = 0;
  if (family_ready(params, misc_pm, total)) {
    update_family(x, misc, misc_pm, misc_pcf, true, total);
    if (total == 0) total += run_mkfontdir(params, misc);
  }
  // A failure in the misc family leaves the 75dpi family as it is.
  if (total == 0 && family_ready(params, dpi_pm, total)) {
    update_family(x, dpi, dpi_pm, dpi_pcf, false, total);
    if (total == 0) total += run_mkfontdir(params, dpi);
  }

  // Whatever happened above: a staging directory left over (one without
  // ".xfn" files, or one whose family was skipped) goes away, unless
  // something failed and it still holds staged fonts.
  clean_up_staging(x, misc_pm, total);
  clean_up_staging(x, dpi_pm, total);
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
    if (file_readable(path)) sum += move_file(path, target_dir + font);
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
