// The host's console as the person at it sees it: standard error's handle
// and the host's own line end.
#include <unistd.h>

#include "platform/backend.h"

namespace backend {

int stderr_handle() { return STDERR_FILENO; }

std::string_view host_line_end() { return "\n"; }

}  // namespace backend
