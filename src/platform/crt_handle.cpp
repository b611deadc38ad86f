// The low-level open of crt.h, used for the capture file of a child program.
#include <string>

#include "platform/backend.h"
#include "platform/crt.h"
#include "platform/fault.h"

namespace crt {

int open_handle(const std::string& path, OpenMode mode) {
  if (fault::check("open_handle") != 0) return -1;
  backend::Open how =
      mode == OPEN_APPEND_CREATE ? backend::Open::append_create : backend::Open::write_truncate;
  int h = -1;
  if (backend::open_file(path.c_str(), how, &h) != 0) return -1;
  return h;
}

// As with DosClose, the handle is released even when the seam fails the call.
APIRET close_handle(int handle) {
  APIRET seam = fault::check("close_handle");
  APIRET rc = backend::close_file(handle);
  return seam != 0 ? seam : rc;
}

}  // namespace crt
