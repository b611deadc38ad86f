// Environment lookup and process exit of crt.h.
#include <string>

#include "platform/backend.h"
#include "platform/crt.h"

namespace crt {

bool get_env(const std::string& name, std::string& value) { return backend::get_env(name, value); }

void exit_process(int code) {
  // Nothing can be reported any more: a failed write of standard output
  // does not change the result.
  text_flush(text_stdout(), false);
  backend::exit_process(code);
}

}  // namespace crt
