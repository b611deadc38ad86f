// Raw file primitives, environment and exit of the host backend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace backend {

APIRET read(int handle, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t r = ::read(handle, buf, n);
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return NO_ERROR;
    }
    if (errno != EINTR) return host::from_errno(errno);
  }
}

APIRET write(int handle, const void* buf, std::size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(handle, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return host::from_errno(errno);
    }
    if (w == 0) return ERROR_WRITE_FAULT;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return NO_ERROR;
}

APIRET sync_file(int handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return host::from_errno(errno);
  // The null device and other special files have nothing to make durable,
  // and fsync refuses them.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return NO_ERROR;
  while (::fsync(handle) != 0) {
    if (errno != EINTR) return host::from_errno(errno);
  }
  return NO_ERROR;
}

// Never retried: on Linux the descriptor is gone even when close reports
// EINTR, and a retry could close one that another open has just reused. The
// EINTR is still reported, since write-back errors of network file systems
// can arrive with it.
APIRET close_file(int handle) {
  if (::close(handle) != 0) return host::from_errno(errno);
  return NO_ERROR;
}

int stdout_handle() { return STDOUT_FILENO; }

bool get_env(const std::string& name, std::string& value) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  value = v;
  return true;
}

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // An exit status keeps 8 bits; a failure must not wrap round to success.
  int status = code & 0xFF;
  if (code != 0 && status == 0) status = 255;
  ::_exit(status);
}

}  // namespace backend
