// DOS attributes: read-only is the owner-write bit; hidden, system and
// archived live in user.DOSATTRIB as "0x" and hex digits (the form Wine,
// DOSBox, dosemu2 and Samba 3 use).
//
// There is no xattr call relative to a directory descriptor, so the entry is
// named through the descriptor's /proc link and the l*xattr calls, which do
// not follow a link in the last component.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>

#include "platform/host/host.h"

namespace host {
namespace {

const char kAttr[] = "user.DOSATTRIB";

std::string entry_path(int dirfd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
}

bool unsupported(int err) { return err == ENOTSUP || err == ENODATA; }

}  // namespace

ULONG read_dosattrib(int dirfd, const std::string& name) {
  char v[64];
  ssize_t n = ::lgetxattr(entry_path(dirfd, name).c_str(), kAttr, v, sizeof v);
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

ULONG attributes(int dirfd, const std::string& name, const struct stat& st) {
  ULONG a = 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= FILE_READONLY;
  if (S_ISDIR(st.st_mode)) a |= FILE_DIRECTORY;
  if (!name.empty() && name[0] == '.') a |= FILE_HIDDEN;
  a |= read_dosattrib(dirfd, name) & (FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED);
  return a;
}

}  // namespace host
