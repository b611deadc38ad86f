// os2attrib: shows or sets the OS/2 attributes of files on a drive tree under
// OS2_ROOT, as ATTRIB does on OS/2, through the platform's services (a
// directory search for the names and attributes, DosSetFileMode to change
// them), so it sees and changes exactly what x11cfg sees.
//
//   os2attrib [+R|-R] [+H|-H] [+S|-S] [+A|-A] [--] PATH...
//
// A last component with `*` or `?` matches files (hidden and system ones
// included, directories not); a path without wildcards may also name a
// directory. Without a switch each match is listed. Exits 1 when a path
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
    "usage: os2attrib [+R|-R] [+H|-H] [+S|-S] [+A|-A] [--] PATH...\n"
    "       os2attrib --help | --version\n"
    "\n"
    "Shows (without a switch) or sets the attributes read-only, hidden, system and\n"
    "archived of OS/2 files on the drives under OS2_ROOT. Wildcards * and ? in the\n"
    "last component match files, hidden and system ones included. Exit status: 0,\n"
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

// Lists or changes every match of `path`; returns 0 or 1.
int apply(const std::string& path, const Change& change, bool show) {
  std::string dir = dir_part(path);
  bool wild = path.find_first_of("*?", dir.size()) != std::string::npos;
  ULONG mask = wild ? kSettable : (kSettable | FILE_DIRECTORY);

  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  APIRET rc = DosFindFirst(path.c_str(), &h, mask, &buf, sizeof buf, &count, FIL_STANDARD);
  if (rc != NO_ERROR || count == 0) {
    if (rc == NO_ERROR || rc == ERROR_NO_MORE_FILES) rc = ERROR_FILE_NOT_FOUND;
    std::fprintf(stderr, "os2attrib: %s: %s\n", path.c_str(), error_text(rc).c_str());
    return 1;
  }
  int status = 0;
  for (;;) {
    std::string name = dir + buf.achName;
    ULONG old = buf.attrFile;
    if (show) {
      std::printf("%s  %s%s\n", columns(old).c_str(), name.c_str(), (old & FILE_DIRECTORY) ? "\\" : "");
    } else {
      ULONG now = ((old & kSettable) | change.set) & ~change.clear;
      if (now != (old & kSettable)) {
        if (APIRET set = DosSetFileMode(name.c_str(), static_cast<USHORT>(now), 0)) {
          std::fprintf(stderr, "os2attrib: cannot change %s: %s\n", name.c_str(), error_text(set).c_str());
          status = 1;
        }
      }
    }
    count = 1;
    rc = DosFindNext(h, &buf, sizeof buf, &count);
    if (rc != NO_ERROR || count == 0) break;
  }
  DosFindClose(h);
  if (rc != NO_ERROR && rc != ERROR_NO_MORE_FILES) {
    std::fprintf(stderr, "os2attrib: %s: the search stopped: %s\n", path.c_str(), error_text(rc).c_str());
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Change change;
  bool switches = false;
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
  int status = 0;
  for (const std::string& p : paths) status |= apply(p, change, !switches);
  return status;
}
