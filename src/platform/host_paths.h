// What the host tools (os2path, os2attrib) take from the Linux backend beyond
// the services of os2.h: the mapping between OS/2 paths and host paths, for
// programs that stand in for OS/2 ones and for users who look at a drive
// tree from the host. The program itself never sees a host path.
#pragma once

#include <string>

#include "platform/os2.h"

namespace backend {

// The host path of an OS/2 path, resolved as every service resolves it
// (case ignored, spelled as on disk). The last component may be missing, the
// directory that would hold it must exist; it then keeps the spelling given.
// "NUL" is /dev/null. Errors are those of a service given that path; a
// symbolic link below a drive root is ERROR_ACCESS_DENIED.
APIRET host_path_of(const char* os2_path, std::string& out);

// The OS/2 path («C:\TCPIP\X11») of a host path (relative to the working
// directory) that lies on a drive under OS2_ROOT, reached directly or through
// symbolic links. Its last component may be missing; its directory must
// exist (ERROR_PATH_NOT_FOUND). Not on any drive: ERROR_INVALID_DRIVE. A name
// that an OS/2 path cannot spell (a character OS/2 refuses, a trailing blank
// or dot) is ERROR_INVALID_NAME; too long, ERROR_FILENAME_EXCED_RANGE.
APIRET os2_path_of(const std::string& host_path, std::string& out);

}  // namespace backend
