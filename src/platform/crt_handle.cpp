// The low-level open of crt.h, used for the capture file of a child program.
#include <string>

#include "platform/backend.h"
#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/trace.h"

namespace crt {

int open_handle(const std::string& path, OpenMode mode) {
  trace::Start t = trace::start();
  backend::Open how =
      mode == OPEN_APPEND_CREATE ? backend::Open::append_create : backend::Open::write_truncate;
  int h = -1;
  APIRET rc = fault::check("open_handle");
  if (rc == 0) rc = backend::open_file(path.c_str(), how, &h);
  if (trace::on())
    trace::line(t, "open_handle", {trace::text(path), mode == OPEN_APPEND_CREATE ? "append" : "truncate"}, rc,
                rc == 0 ? trace::num(static_cast<unsigned long>(h)) : "");
  return rc == 0 ? h : -1;
}

// As with DosClose, the handle is released even when the seam fails the call.
APIRET close_handle(int handle) {
  trace::Start t = trace::start();
  APIRET seam = fault::check("close_handle");
  APIRET rc = backend::close_file(handle);
  if (seam != 0) rc = seam;
  if (trace::on()) trace::line(t, "close_handle", {trace::num(static_cast<unsigned long>(handle))}, rc);
  return rc;
}

}  // namespace crt
