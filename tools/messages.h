// What the host tools say about an OS/2 error number.
#pragma once

#include <string>

#include "platform/os2.h"

// "file not found" and the like for the codes a path can give, else
// "error N".
inline std::string error_text(APIRET rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "file not found";
    case ERROR_PATH_NOT_FOUND: return "path not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_DRIVE: return "no such drive";
    case ERROR_NOT_SUPPORTED: return "not supported by the file system";
    case ERROR_INVALID_NAME: return "invalid name";
    case ERROR_FILENAME_EXCED_RANGE: return "name too long";
    default: return "error " + std::to_string(rc);
  }
}
