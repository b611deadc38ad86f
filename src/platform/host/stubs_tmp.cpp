// Services not yet built.
#include "platform/backend.h"

namespace backend {
// Each of these calls ignores its arguments and returns ERROR_NOT_SUPPORTED, so result buffers,
// counts and the HDIR keep whatever the caller had put in them.
APIRET move(const char*, const char*) { return ERROR_NOT_SUPPORTED; }
APIRET copy(const char*, const char*, ULONG) { return ERROR_NOT_SUPPORTED; }
APIRET find_first(const char*, HDIR*, ULONG, FILEFINDBUF3*, ULONG, ULONG*, ULONG) { return ERROR_NOT_SUPPORTED; }
APIRET find_next(HDIR, FILEFINDBUF3*, ULONG, ULONG*) { return ERROR_NOT_SUPPORTED; }
APIRET find_close(HDIR) { return ERROR_NOT_SUPPORTED; }
APIRET delete_dir(const char*) { return ERROR_NOT_SUPPORTED; }
}  // namespace backend
