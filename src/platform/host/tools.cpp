// The path mapping of host_paths.h, for the host tools.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host_paths.h"

namespace backend {
namespace {

// True when OS/2 can name `c` as a path component.
bool os2_name(const std::string& c) {
  if (c.empty() || c.back() == ' ' || c.back() == '.') return false;
  // The unsigned type keeps bytes from 128 up from counting as below 32. A slash is not listed
  // because os2_path_of has already split the path at each one.
  for (unsigned char ch : c)
    if (ch < 32 || std::strchr("<>|\":*?\\", ch) != nullptr) return false;
  return true;
}

}  // namespace

APIRET host_path_of(const char* os2_path, std::string& out) {
  if (host::is_null_device(os2_path)) return host::host_path(os2_path, out);
  host::Target t;
  if (APIRET rc = host::resolve_entry(os2_path, t, host::Entry::may_be_new)) return rc;
  out = host::host_path(t);
  return NO_ERROR;
}

// Makes the path absolute and link-free, picks the drive whose resolved root contains it, then
// spells the remainder with backslashes. `out` is written only on success.
APIRET os2_path_of(const std::string& host_path, std::string& out) {
  host::ensure_init();
  std::string abs = host_path;
  if (abs.empty()) return ERROR_PATH_NOT_FOUND;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return host::from_errno(errno, false);
    abs = std::string(cwd) + "/" + abs;
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();

  // The directory is resolved with its links; the last component is kept as
  // it is named, unless it is a directory that can be resolved too.
  std::string full = host::real_path(abs);
  struct stat st {};
  // A last component that is a link keeps its own name even when its target resolves; a missing
  // one has no real path, so only its directory is resolved.
  if (full.empty() || (::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    std::size_t slash = abs.rfind('/');
    std::string name = abs.substr(slash + 1);
    if (name == "." || name == "..") return ERROR_PATH_NOT_FOUND;
    std::string dir = host::real_path(slash == 0 ? "/" : abs.substr(0, slash));
    if (dir.empty()) return ERROR_PATH_NOT_FOUND;
    full = (dir == "/" ? "" : dir) + "/" + name;
  }

  int best = -1;
  std::size_t best_len = 0;
  for (int i = 0; i < host::kDrives; ++i) {
    if (!host::drive_mapped(i)) continue;
    std::string root = host::real_path(host::drive_root(i));
    if (root.empty()) continue;
    // The slash test stops root /t/c from claiming /t/cd/x. Root "/" needs its own case, as no
    // second slash follows it.
    bool under = full == root || (full.compare(0, root.size(), root) == 0 && full[root.size()] == '/') ||
                 root == "/";
    // The longest root wins, so a drive nested inside another takes its own files; of equal roots,
    // the later letter wins.
    if (under && root.size() >= best_len) {
      best = i;
      best_len = root.size();
    }
  }
  if (best < 0) return ERROR_INVALID_DRIVE;

  std::string os2 = std::string(1, static_cast<char>('A' + best)) + ":";
  // With full /t/c/A/b and root /t/c on drive C, rest is /A/b and the loop builds C:\A\b. Root "/"
  // keeps its slash, since each pass skips one character.
  std::string rest = full.substr(best_len == 1 ? 0 : best_len);
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t next = rest.find('/', at + 1);
    std::string c = rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    at = next == std::string::npos ? rest.size() : next;
    if (c.empty()) continue;
    if (!os2_name(c)) return ERROR_INVALID_NAME;
    if (c.size() > host::kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
    os2 += "\\" + c;
  }
  // The drive's root itself adds no components, and a bare "C:" would mean that drive's current
  // directory.
  if (os2.size() == 2) os2 += "\\";
  if (os2.size() > host::kMaxPath) return ERROR_FILENAME_EXCED_RANGE;
  out = os2;
  return NO_ERROR;
}

}  // namespace backend
