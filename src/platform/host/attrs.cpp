// DOS attributes: read-only is the owner-write bit; hidden, system and
// archived live in user.DOSATTRIB as "0x" and hex digits (the form Wine,
// DOSBox, dosemu2 and Samba 3 use).
//
// The attribute is read relative to the directory descriptor with
// getxattrat (Linux 6.13 and later). Older kernels have no xattr call
// relative to a descriptor, so there, and for writing, the entry is named
// through the descriptor's /proc link and the l*xattr calls, which do not
// follow a link in the last component. The /proc form costs about three
// times as much, and a directory search reads the attribute of every entry.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/host/host.h"

namespace host {
namespace {

const char kAttr[] = "user.DOSATTRIB";

std::string entry_path(int dirfd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
}

bool unsupported(int err) { return err == ENOTSUP || err == ENODATA; }

// The system call and its argument block as the kernel defines them (the C
// library of older systems knows neither).
#ifdef SYS_getxattrat
constexpr long kGetxattrat = SYS_getxattrat;
#else
constexpr long kGetxattrat = 464;  // the same number on every architecture
#endif
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

bool have_getxattrat = true;

// lgetxattr of `name` in `dirfd`.
ssize_t get_attr(int dirfd, const std::string& name, char* v, std::size_t size) {
  if (have_getxattrat) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(v), static_cast<std::uint32_t>(size), 0};
    long n = ::syscall(kGetxattrat, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, kAttr, &args, sizeof args);
    if (n >= 0) return static_cast<ssize_t>(n);
    if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return -1;
    // Any other answer is asked again the old way, which then decides; a
    // kernel without the call is not asked again.
    if (errno == ENOSYS) have_getxattrat = false;
  }
  return ::lgetxattr(entry_path(dirfd, name).c_str(), kAttr, v, size);
}

}  // namespace

ULONG read_dosattrib(int dirfd, const std::string& name, bool* present) {
  char v[64];
  ssize_t n = get_attr(dirfd, name, v, sizeof v);
  if (present != nullptr) *present = n >= 0 || (errno != ENODATA && errno != ENOTSUP);
  if (n < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return 0;
  // Some writers store the terminating NUL as well.
  while (n > 2 && v[n - 1] == '\0') --n;
  ULONG bits = 0;
  for (ssize_t i = 2; i < n; ++i) {
    char c = v[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return 0;  // another form: no attributes
    if (bits > 0x0fffffffu) return 0;
    bits = bits << 4 | digit;
  }
  return n > 2 ? bits : 0;
}

APIRET write_dosattrib(int dirfd, const std::string& name, ULONG bits) {
  std::string p = entry_path(dirfd, name);
  if (bits == 0) {
    if (::lremovexattr(p.c_str(), kAttr) == 0 || unsupported(errno)) return NO_ERROR;
    return from_errno(errno, true);
  }
  char v[16];
  int len = std::snprintf(v, sizeof v, "0x%x", static_cast<unsigned>(bits));
  if (::lsetxattr(p.c_str(), kAttr, v, static_cast<size_t>(len), 0) == 0) return NO_ERROR;
  return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : from_errno(errno, true);
}

ULONG attributes(int dirfd, const std::string& name, const struct stat& st, bool* has_attr) {
  ULONG a = 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= FILE_READONLY;
  if (S_ISDIR(st.st_mode)) a |= FILE_DIRECTORY;
  if (!name.empty() && name[0] == '.') a |= FILE_HIDDEN;
  a |= read_dosattrib(dirfd, name, has_attr) & (FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED);
  return a;
}

}  // namespace host
