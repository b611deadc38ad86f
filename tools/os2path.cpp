// os2path PATH...: prints the host path of each OS/2 path, one a line, so
// that a host program standing in for an OS/2 one can find its files.
// Exits 1 when a path cannot be resolved, after trying the others.
#include <cstdio>
#include <string>

#include "platform/host/host.h"

namespace {

const char* reason(APIRET rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "file not found";
    case ERROR_PATH_NOT_FOUND: return "path not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_DRIVE: return "no such drive";
    case ERROR_INVALID_NAME: return "invalid name";
    case ERROR_FILENAME_EXCED_RANGE: return "name too long";
    default: return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: os2path PATH...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string out;
    if (APIRET rc = host::host_path(argv[i], out)) {
      if (const char* why = reason(rc))
        std::fprintf(stderr, "os2path: cannot resolve '%s': %s\n", argv[i], why);
      else
        std::fprintf(stderr, "os2path: cannot resolve '%s': error %u\n", argv[i], static_cast<unsigned>(rc));
      status = 1;
      continue;
    }
    std::printf("%s\n", out.c_str());
  }
  return status;
}
