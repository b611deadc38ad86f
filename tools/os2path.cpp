// os2path: prints the host path of each OS/2 path, one a line, so that a
// host program standing in for an OS/2 one can find its files; with -w the
// other way, the OS/2 path of each host path on a drive under OS2_ROOT.
// Exits 1 when a path cannot be mapped, after trying the others; 2 on a
// wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host_paths.h"
#include "platform/os2.h"
#include "messages.h"

namespace {

const char kUsage[] =
    "usage: os2path [--] OS2PATH...     the host path of each OS/2 path\n"
    "       os2path -w [--] HOSTPATH... the OS/2 path of each host path\n"
    "       os2path --help | --version\n"
    "\n"
    "The drives are the subdirectories c, d, ... of the host directory that\n"
    "OS2_ROOT names. The last component of a path may be missing; the directory\n"
    "that would hold it must exist. Exit status: 0, or 1 when a path cannot be\n"
    "mapped (the others are still printed), 2 on a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  bool to_os2 = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    const char* a = argv[first];
    if (std::strcmp(a, "--") == 0) {
      ++first;
      break;
    }
    if (std::strcmp(a, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("os2path (x11cfg) %s\n", X11CFG_VERSION);
      return 0;
    }
    if (std::strcmp(a, "-w") == 0) {
      to_os2 = true;
      continue;
    }
    std::fprintf(stderr, "os2path: unknown option '%s'\n%s", a, kUsage);
    return 2;
  }
  if (first >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    std::string out;
    APIRET rc = to_os2 ? backend::os2_path_of(argv[i], out) : backend::host_path_of(argv[i], out);
    if (rc != 0) {
      std::string why = error_text(rc);
      if (to_os2 && rc == ERROR_INVALID_DRIVE) why = "not on a drive under OS2_ROOT";
      if (to_os2 && rc == ERROR_INVALID_NAME) why = "no OS/2 name";
      std::fprintf(stderr, "os2path: cannot resolve '%s': %s\n", argv[i], why.c_str());
      status = 1;
      continue;
    }
    std::printf("%s\n", out.c_str());
  }
  return status;
}
