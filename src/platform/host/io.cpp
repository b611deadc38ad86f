// Raw file primitives, environment and exit of the host backend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/host/host.h"

namespace host {

bool injected(const char* call) {
  int err = fault::host_check(call);
  if (err == 0) return false;
  errno = err;
  return true;
}

int flush_data(int fd) {
  while (injected("fsync") || ::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flush_dir(int dirfd) {
  while (injected("fsync") || ::fsync(dirfd) != 0) {
    if (errno == EINVAL) return 0;
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flush_fs(int fd) {
  if (injected("syncfs") || ::syncfs(fd) != 0) return errno;
  return 0;
}

namespace {

// Drives the process changed since start (bit n: drive n + 1), and whether
// a child program ran, which may have changed any of them.
unsigned changed_drives = 0;
bool child_ran = false;
unsigned long change_count = 0;

}  // namespace

unsigned long changes() { return change_count; }

void note_change(int index) {
  ++change_count;
  if (index < 0) child_ran = true;
  else if (index < kDrives) changed_drives |= 1u << index;
}

void forget_changes() {
  changed_drives = 0;
  child_ran = false;
}

}  // namespace host

namespace backend {

// Every file system that holds a changed drive is flushed whole, once: that
// takes in the directory entries, the files the process wrote and closed,
// and what its child programs wrote, none of which it holds a handle to.
APIRET reset_buffer(HFILE h) {
  if (h != HFILE_ALL) return sync_file(static_cast<int>(h));
  host::ensure_init();
  std::vector<dev_t> done;
  for (int d = 0; d < host::kDrives; ++d) {
    if (!host::drive_mapped(d) || (!host::child_ran && (host::changed_drives & (1u << d)) == 0)) continue;
    host::Fd root;
    if (APIRET rc = host::open_root(d, root)) return rc;
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return host::from_errno(errno, false);
    bool seen = false;
    for (dev_t dev : done) seen = seen || dev == st.st_dev;
    if (seen) continue;
    if (int err = host::flush_fs(root.get())) return host::from_errno(err);
    done.push_back(st.st_dev);
  }
  host::forget_changes();
  return NO_ERROR;
}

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
    ssize_t w = host::injected("write") ? -1 : ::write(handle, p, n);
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
  while (host::injected("fsync") || ::fsync(handle) != 0) {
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
