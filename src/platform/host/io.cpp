// Raw file primitives of the host backend: the fault seam's check inside a
// service, reads that know where a file ends, writes, the flushes of a
// file, a directory and a file system, DosResetBuffer (a handle's flush
// here, everything the process changed through changes.cpp), the close of a
// file; the environment and the exit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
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

bool injected_read(ssize_t& r) {
  const int err = fault::host_check("read");
  if (err == 0) return false;
  if (err == fault::kEnd) {
    r = 0;
  } else {
    r = -1;
    errno = err;
  }
  return true;
}

namespace {

// The handles open for reading a regular file: few at a time (CONFIG.TCP,
// a record).
struct ReadHandle {
  int fd;
  off_t size;  // at the open
  off_t done;  // bytes read since
};
std::vector<ReadHandle> read_handles;

ReadHandle* read_handle(int fd) {
  for (ReadHandle& h : read_handles)
    if (h.fd == fd) return &h;
  return nullptr;
}

}  // namespace

void note_read_handle(int fd, off_t size) {
  if (ReadHandle* h = read_handle(fd)) *h = ReadHandle{fd, size, 0};
  else read_handles.push_back(ReadHandle{fd, size, 0});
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

void flush_together(const std::vector<int>& fds, bool data_only, std::vector<int>& errs) {
  errs.assign(fds.size(), 0);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (injected("fsync")) errs[i] = errno;
    else todo.push_back(i);
  }
  auto one = [&](std::size_t i) {
    while ((data_only ? ::fdatasync(fds[i]) : ::fsync(fds[i])) != 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL || data_only) errs[i] = errno;
      return;
    }
  };
  constexpr std::size_t kThreads = 16;
  if (todo.size() < kThreads) {
    for (std::size_t i : todo) one(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t k; (k = next++) < todo.size();) one(todo[k]);
  };
  std::vector<std::thread> pool;
  const std::size_t n = std::min(kThreads, todo.size()) - 1;
  try {
    for (std::size_t t = 0; t < n; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // No thread to be had: the ones started and this one do the rest.
  }
  worker();
  for (std::thread& t : pool) t.join();
}

}  // namespace host

namespace backend {

APIRET reset_buffer(HFILE h) {
  if (h != HFILE_ALL) return flush_file(static_cast<int>(h));
  return host::flush_changes();
}

// The streams read a file from its start to its end, so the bytes read so
// far are where the file stands; an end found before the size the file had
// at the open is no end: the file shrank, or its file system ended the read
// early, and what was read is not the file.
APIRET read(int handle, void* buf, std::size_t n, std::size_t* got) {
  *got = 0;
  host::ReadHandle* h = host::read_handle(handle);
  for (;;) {
    ssize_t r = 0;
    if (!host::injected_read(r)) r = ::read(handle, buf, n);
    if (r >= 0) {
      if (r == 0 && n > 0 && h != nullptr && h->done < h->size) return ERROR_HANDLE_EOF;
      if (h != nullptr) h->done += r;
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

APIRET flush_file(int handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return host::from_errno(errno);
  // The null device and other special files have nothing to make durable,
  // and fsync refuses them.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return NO_ERROR;
  while (host::injected("fsync") || ::fsync(handle) != 0) {
    if (errno != EINTR) return host::from_errno(errno);
  }
  if (S_ISREG(st.st_mode) && ::fstat(handle, &st) == 0) host::note_flushed(st);
  return NO_ERROR;
}

// Never retried: on Linux the descriptor is gone even when close reports
// EINTR, and a retry could close one that another open has just reused. The
// EINTR is still reported, since write-back errors of network file systems
// can arrive with it.
APIRET close_file(int handle) {
  std::erase_if(host::read_handles, [handle](const host::ReadHandle& h) { return h.fd == handle; });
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
