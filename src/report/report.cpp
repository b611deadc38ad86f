// The run report: the lines, their texts, and the one check of
// X11CFG_REPORT.
#include "report/report.h"

#include "platform/crt.h"
#include "run/run.h"

namespace {

bool report_on() {
  // The static is set on the first call and kept, so the environment is read once per process and
  // a later change to the variable has no effect. Only the exact value "1" turns the report on.
  static const bool on = [] {
    std::string value;
    return crt::get_env("X11CFG_REPORT", value) && value == "1";
  }();
  return on;
}

// The test here covers each caller, though the hooks make it too, to save building a text that
// would be thrown away. The line goes out in a single write, and its result is ignored on purpose:
// a report must not alter the run.
void say(const std::string& text) {
  if (!report_on()) return;
  (void)crt::console_write(crt::Console::err, "x11cfg: " + text + "\n");
}

std::string last_component_of(const std::string& path) {
  // The colon counts as a separator as well, so both "C:\TCPIP\X11\misc" and "C:misc" give "misc".
  // A path without either comes back whole, and one that ends in a backslash gives an empty
  // string.
  const std::size_t cut = path.find_last_of("\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string setting_text(const char* name, Setting s, const std::string& value) {
  std::string line = std::string(name) + "=" + value;
  switch (s) {
    // This case leaves out the value, which is empty when there is no host name.
    case Setting::missing: return std::string(name) + " left alone (no host name)";
    case Setting::kept: return line + " already, kept";
    case Setting::rewritten: return line + " written in place of the old value";
    case Setting::appended: return line + " added at the end";
  }
  // Reached only for a value outside the four cases. With no default in the switch, a compiler can
  // warn when Setting gains a state that has no text here.
  return line;
}

// What the index tool's code says: the codes of the mkfontdr.exe wrapper,
// and those of any program.
std::string tool_code_text(int code) {
  switch (code) {
    case 0: return "the index is rebuilt";
    case 64: return "mkfontdr.exe: not exactly one argument";
    case 65: return "mkfontdr.exe: os2path cannot be found";
    case 66: return "mkfontdr.exe: mkfontdir cannot be found";
    case 67: return "mkfontdr.exe: os2path cannot resolve the directory";
    case 68: return "mkfontdr.exe: no such directory";
    case 69: return "mkfontdr.exe: the old fonts.dir is read-only or not a plain file";
    case 70: return "mkfontdr.exe: mkfontdir failed or wrote no index";
    case 71: return "mkfontdr.exe: the new index came out incomplete (a full disk?)";
    case 72: return "mkfontdr.exe: a temporary directory, the links, the flush or the rename failed";
    case 129: return "ended by SIGHUP";
    case 130: return "ended by SIGINT";
    case 143: return "ended by SIGTERM";
    // By the shell's convention a program ended by a signal reports 128 plus its number, so 137
    // gives "ended by signal 9". The range stops at 159; everything else without a case, such as
    // 1, 2 or 200, is just "failed". A tool that could not be started also arrives here, with its
    // error number as the code.
    default: return code > 128 && code < 160 ? "ended by signal " + std::to_string(code - 128) : "failed";
  }
}

const char* exit_text(int code) {
  switch (code) {
    case 0: return "both steps succeeded, CONFIG.TCP replaced, all of it on stable storage";
    case 1: return "memory for the buffers could not be had";
    case -1: return "not exactly three arguments; nothing touched";
    case -2: return "the temporary file could not be created or written; CONFIG.TCP as it was";
    case -3: return "CONFIG.TCP could not be read; CONFIG.TCP as it was";
    case kStagedFontsUnseen: return "staged fonts were left although no step failed; they stay for a rerun";
    case kConfigKeptChanging: return "another program kept changing CONFIG.TCP; CONFIG.TCP as it left it";
    // The font step adds its codes up, so a small number can be one error or a sum: 3 may also be
    // 1 + 2. The text therefore points back to the lines printed for the single steps.
    case 3: return "the installation directory does not exist or is no directory (or a sum: see above)";
    case 5: return "a device as the directory, or a rename or delete was refused (see above)";
    case 15: return "the boot drive or the directory's drive is not mapped; nothing touched";
    case 32: return "another run on the same CONFIG.TCP or installation is under way; nothing changed";
    case 87: return "a control character in the directory or the host name; nothing touched";
    case 123: return "a wildcard or one of \" < > | in the directory; nothing touched";
    case 206: return "the directory is too long for the paths made from it; nothing touched";
    default:
      return "the font step's OS/2 error numbers and index-tool exit codes added up (see above), or the "
             "code of a failed replacement of CONFIG.TCP; CONFIG.TCP as it was unless the lines above say it was "
             "replaced";
  }
}

}  // namespace

int report_config(const RunParams& params, int result, Setting display, Setting xfiles) {
  if (!report_on()) return result;
  // The two failures are told first because the states of the settings are of interest only once a
  // new text exists. Any other result goes to the last branch.
  if (result == -3) {
    say("CONFIG.TCP: " + params.config_path + " could not be read; nothing of it changes");
  } else if (result == -2) {
    say("CONFIG.TCP: the new text could not be written to " + params.temp_path + "; nothing of it changes");
  } else {
    // The value of SET DISPLAY is the host name with ":0" added, so "myhost" shows as "myhost:0".
    // An empty name stays empty and does not become a bare ":0".
    const std::string host = params.host_name.empty() ? std::string() : params.host_name + ":0";
    say("CONFIG.TCP: " + setting_text("SET DISPLAY", display, host) + "; " +
        setting_text("SET XFILES", xfiles, params.xfiles_dir) + " (the new text in " + params.temp_path +
        ", put in place at the end)");
  }
  return result;
}

FamilyCase report_family(const std::string& active, FamilyCase c, const FamilyState& s) {
  if (!report_on()) return c;
  // The names of the other two directories follow from the active one: "misc" gives "miscPM" for
  // the staged fonts and "miscPCF" for the archive. These are for the text only; nothing is looked
  // up on the disk.
  const std::string a = last_component_of(active);
  const std::string staging = a + "PM";
  const std::string archive = a + "PCF";
  std::string text;
  // Only two cases read s: could_not_look shows the code in failed, tool_missing the one in tool.
  // A new FamilyCase needs its text here, or the line ends after the directory name.
  switch (c) {
    case FamilyCase::could_not_look:
      text = "its directories could not be looked at (" + std::to_string(s.failed) + "): nothing changes";
      break;
    case FamilyCase::nothing_to_do: text = "no fonts staged in " + staging + ", nothing owed: left as it is"; break;
    case FamilyCase::tool_missing:
      text = "fonts staged, but the index tool cannot be started (" + std::to_string(s.tool) + "): nothing changes";
      break;
    case FamilyCase::owed_swap:
      text = a + " holds the mark of an unfinished swap: its CJK fonts and index are done first";
      break;
    case FamilyCase::refresh:
      text = "refresh: the fonts staged in " + staging + " are added to " + a + ", " + archive + " stays";
      break;
    case FamilyCase::first_swap:
      text = "first install: " + a + " becomes the archive " + archive + ", " + staging + " becomes " + a;
      break;
    case FamilyCase::replace_archive:
      text = "the old archive " + archive + " is deleted, then " + a + " becomes " + archive + " and " + staging +
             " becomes " + a;
      break;
    case FamilyCase::finish_renames:
      text = "an interrupted swap is finished: " + staging + " becomes " + a + ", the archive " + archive + " stays";
      break;
  }
  say(a + ": " + text);
  return c;
}

int report_index_run(const std::string& dir, int result) {
  if (report_on()) say("index tool on " + dir + ": " + std::to_string(result) + ", " + tool_code_text(result));
  return result;
}

int report_exit(int code) {
  if (!report_on()) return code;
  // The status a shell sees: the low 8 bits, a failure never 0.
  int status = code & 0xFF;
  // A code such as 256 has low bits of 0 and would look like success, so it becomes 255. Negative
  // codes need no such help: -1 gives 255 and -2 gives 254.
  if (code != 0 && status == 0) status = 255;
  std::string text = "exit " + std::to_string(code);
  // The status is added only where it differs from the code: 3 shows as "exit 3", but -3 as "exit
  // -3 (status 253)".
  if (status != code) text += " (status " + std::to_string(status) + ")";
  say(text + ": " + exit_text(code));
  return code;
}
