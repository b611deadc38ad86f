// Text for the host's console, in the host's line ends.
#include <string>

#include "platform/backend.h"
#include "platform/crt.h"

namespace crt {

APIRET console_write(Console where, std::string_view text) {
  const std::string_view end = backend::host_line_end();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += end;
    else out += c;
  }
  if (where == Console::out) {
    // Through the stream: whatever it holds still comes first.
    APIRET rc = text_write_raw(text_stdout(), out);
    if (rc == NO_ERROR) rc = text_flush(text_stdout(), false);
    return rc;
  }
  return backend::write(backend::stderr_handle(), out.data(), out.size());
}

}  // namespace crt
