// os2attrib: shows or sets the OS/2 attributes of files on a drive tree under
// OS2_ROOT, as ATTRIB does on OS/2, through the platform's services (a
// directory search for the names and attributes, DosSetFileMode to change
// them), so it sees and changes exactly what x11cfg sees.
//
//   os2attrib [+R|-R] [+H|-H] [+S|-S] [+A|-A] [/S] [--] PATH...
//
// A last component with `*` or `?` matches files (hidden and system ones
// included, directories not); a path without wildcards may also name a
// directory. /S matches the last component against the files of the
// directory and of every directory below it; a last component without
// wildcards that names a directory stands for all the files below it, as
// the name with a trailing backslash does. Without a switch each match is
// listed, under its full name. Exits 1 when a path
// matches nothing or an attribute cannot be set, after the other paths; 2 on
// a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os2.h"
#include "messages.h"

namespace {

const char kUsage[] =
    "usage: os2attrib [+R|-R] [+H|-H] [+S|-S] [+A|-A] [/S] [--] PATH...\n"
    "       os2attrib --help | --version\n"
    "\n"
    "Shows (without a switch) or sets the attributes read-only, hidden, system and\n"
    "archived of OS/2 files on the drives under OS2_ROOT. Wildcards * and ? in the\n"
    "last component match files, hidden and system ones included; /S matches the\n"
    "files of the directory and of every directory below it (a directory named\n"
    "with or without a trailing \\ stands for all its files). Exit status: 0,\n"
    "or 1 when a path matches nothing or cannot be changed, 2 on a wrong command line.\n";

constexpr ULONG kSettable = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;

struct Change {
  ULONG set = 0;
  ULONG clear = 0;
};

// The attribute bit of switch letter `c`, or 0.
ULONG bit_of(char c) {
  switch (c) {
    case 'R': case 'r': return FILE_READONLY;
    case 'H': case 'h': return FILE_HIDDEN;
    case 'S': case 's': return FILE_SYSTEM;
    case 'A': case 'a': return FILE_ARCHIVED;
    default: return 0;
  }
}

// "R-SA" and the like: one column per attribute.
std::string columns(ULONG attr) {
  std::string s = "----";
  if (attr & FILE_READONLY) s[0] = 'R';
  if (attr & FILE_HIDDEN) s[1] = 'H';
  if (attr & FILE_SYSTEM) s[2] = 'S';
  if (attr & FILE_ARCHIVED) s[3] = 'A';
  return s;
}

// The directory part of `path`, up to and with its last separator or drive.
std::string dir_part(const std::string& path) {
  std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) cut = (path.size() >= 2 && path[1] == ':') ? 1 : std::string::npos;
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The full name of `path` ("C:\X" for "C:\X\sub\..", "C:\X\sub" for
// "C:\X\sub\"), or "" with the code in `rc`.
std::string full_name(const std::string& path, APIRET& rc) {
  char full[CCHMAXPATH];
  rc = DosQueryPathInfo(path.empty() ? "." : path.c_str(), FIL_QUERYFULLNAME, full, sizeof full);
  if (rc == ERROR_BUFFER_OVERFLOW) rc = ERROR_FILENAME_EXCED_RANGE;
  return rc == NO_ERROR ? std::string(full) : std::string();
}

// `dir` (a full name) with a separator at its end.
std::string with_separator(std::string dir) {
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  return dir;
}

// True when `name` is still hidden after its hidden bit was cleared.
bool stays_hidden(const std::string& name) {
  FILESTATUS3 st{};
  return DosQueryPathInfo(name.c_str(), FIL_STANDARD, &st, sizeof st) == NO_ERROR && (st.attrFile & FILE_HIDDEN) != 0;
}

struct Job {
  Change change;
  bool show = false;
  int status = 0;
};

// Lists or changes the entries that the search of `pattern` finds under
// `mask`; each entry's name is `dir` (a full name with its separator) and
// the name on disk. Returns the search's code: NO_ERROR when it found
// something, else what it ended with (ERROR_NO_MORE_FILES for no match).
APIRET each_match(const std::string& dir, const std::string& pattern, ULONG mask, Job& job) {
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  APIRET rc = DosFindFirst(pattern.c_str(), &h, mask, &buf, sizeof buf, &count, FIL_STANDARD);
  if (rc != NO_ERROR || count == 0) return rc == NO_ERROR ? ERROR_NO_MORE_FILES : rc;
  for (;;) {
    std::string name = dir + buf.achName;
    ULONG old = buf.attrFile;
    if (job.show) {
      std::printf("%s  %s%s\n", columns(old).c_str(), name.c_str(), (old & FILE_DIRECTORY) ? "\\" : "");
    } else {
      ULONG now = ((old & kSettable) | job.change.set) & ~job.change.clear;
      if (now != (old & kSettable)) {
        if (APIRET set = DosSetFileMode(name.c_str(), static_cast<USHORT>(now), 0)) {
          std::fprintf(stderr, "os2attrib: cannot change %s: %s\n", name.c_str(), error_text(set).c_str());
          job.status = 1;
        } else if ((job.change.clear & FILE_HIDDEN) != 0 && stays_hidden(name)) {
          // The host hides a name that starts with a dot, whatever its
          // attributes say: -H cannot show it, and says so.
          std::fprintf(stderr, "os2attrib: %s stays hidden: a name that starts with a dot always is\n", name.c_str());
          job.status = 1;
        }
      }
    }
    count = 1;
    rc = DosFindNext(h, &buf, sizeof buf, &count);
    if (rc != NO_ERROR || count == 0) break;
  }
  DosFindClose(h);
  if (rc != NO_ERROR && rc != ERROR_NO_MORE_FILES) {
    std::fprintf(stderr, "os2attrib: %s: the search stopped: %s\n", pattern.c_str(), error_text(rc).c_str());
    job.status = 1;
  }
  return NO_ERROR;
}

// The files matching `name` (a last component, wildcards allowed) in the
// directory `dir` (a full name) and in every directory below it, hidden and
// system ones included, each directory's own files before its
// subdirectories, as ATTRIB /S does. True when anything matched.
bool each_match_below(const std::string& dir, const std::string& name, Job& job) {
  const std::string here = with_separator(dir);
  APIRET rc = each_match(here, here + name, kSettable, job);
  bool found = rc == NO_ERROR;
  if (rc != NO_ERROR && rc != ERROR_NO_MORE_FILES && rc != ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "os2attrib: %s%s: %s\n", here.c_str(), name.c_str(), error_text(rc).c_str());
    job.status = 1;
  }
  std::vector<std::string> subdirs;
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  const std::string all = here + "*";
  rc = DosFindFirst(all.c_str(), &h, kSettable | FILE_DIRECTORY, &buf, sizeof buf, &count, FIL_STANDARD);
  const bool open = rc == NO_ERROR;
  while (rc == NO_ERROR && count == 1) {
    const std::string sub = buf.achName;
    if ((buf.attrFile & FILE_DIRECTORY) && sub != "." && sub != "..") subdirs.push_back(sub);
    rc = DosFindNext(h, &buf, sizeof buf, &count);
  }
  if (open) DosFindClose(h);
  if (rc != NO_ERROR && rc != ERROR_NO_MORE_FILES) {
    std::fprintf(stderr, "os2attrib: %s: the search stopped: %s\n", all.c_str(), error_text(rc).c_str());
    job.status = 1;
  }
  for (const std::string& sub : subdirs) found |= each_match_below(here + sub, name, job);
  return found;
}

// Lists or changes every match of `path`, under `recurse` in the directories
// below as well. A name is always shown as a full name: the directory as
// given, made full, and the entry's name on disk, so that "dir\", "." and
// ".." name the directory itself.
void apply(const std::string& path, bool recurse, Job& job) {
  std::string dir = dir_part(path);
  std::string last = path.substr(dir.size());
  bool wild = last.find_first_of("*?") != std::string::npos;
  APIRET rc = NO_ERROR;
  if (recurse && !wild && !last.empty()) {
    // "dir" /S is "dir\" /S when dir is a directory: every file below it.
    FILESTATUS3 st{};
    const std::string full = full_name(path, rc);
    if (rc == NO_ERROR && DosQueryPathInfo(full.c_str(), FIL_STANDARD, &st, sizeof st) == NO_ERROR &&
        (st.attrFile & FILE_DIRECTORY) != 0) {
      dir = full + "\\";
      last.clear();
    }
    rc = NO_ERROR;
  }
  if (recurse) {
    std::string full_dir = full_name(dir, rc);
    FILESTATUS3 st{};
    if (rc == NO_ERROR) rc = DosQueryPathInfo(full_dir.c_str(), FIL_STANDARD, &st, sizeof st);
    if (rc == ERROR_FILE_NOT_FOUND || (rc == NO_ERROR && !(st.attrFile & FILE_DIRECTORY))) rc = ERROR_PATH_NOT_FOUND;
    if (rc == NO_ERROR && last.empty()) last = "*";  // "dir\" /S: every file below dir
    if (rc == NO_ERROR && each_match_below(full_dir, last, job)) return;
    if (rc == NO_ERROR) rc = ERROR_FILE_NOT_FOUND;
  } else if (wild) {
    std::string full_dir = full_name(dir, rc);
    if (rc == NO_ERROR) rc = each_match(with_separator(full_dir), path, kSettable, job);
  } else {
    std::string full = full_name(path, rc);
    if (rc == NO_ERROR) rc = each_match(dir_part(full), full, kSettable | FILE_DIRECTORY, job);
  }
  if (rc == NO_ERROR) return;
  if (rc == ERROR_NO_MORE_FILES) rc = ERROR_FILE_NOT_FOUND;
  std::fprintf(stderr, "os2attrib: %s: %s\n", path.c_str(), error_text(rc).c_str());
  job.status = 1;
}

}  // namespace

int main(int argc, char** argv) {
  Job job;
  Change& change = job.change;
  bool switches = false;
  bool recurse = false;
  bool options_end = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!options_end && std::strcmp(a, "--") == 0) {
      options_end = true;
    } else if (!options_end && std::strcmp(a, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!options_end && std::strcmp(a, "--version") == 0) {
      std::printf("os2attrib (x11cfg) %s\n", X11CFG_VERSION);
      return 0;
    } else if (!options_end && (std::strcmp(a, "/S") == 0 || std::strcmp(a, "/s") == 0)) {
      recurse = true;
    } else if (!options_end && (a[0] == '+' || a[0] == '-') && a[1] != '\0') {
      ULONG bit = a[2] == '\0' ? bit_of(a[1]) : 0;
      if (bit == 0) {
        std::fprintf(stderr, "os2attrib: unknown switch '%s'\n%s", a, kUsage);
        return 2;
      }
      (a[0] == '+' ? change.set : change.clear) |= bit;
      (a[0] == '+' ? change.clear : change.set) &= ~bit;
      switches = true;
    } else {
      paths.emplace_back(a);
    }
  }
  if (paths.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  job.show = !switches;
  for (const std::string& p : paths) apply(p, recurse, job);
  return job.status;
}
