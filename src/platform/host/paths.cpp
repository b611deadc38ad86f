// OS/2 path forms (parse, the device names) and their resolution through
// directory descriptors (open_dir, resolve, host_path). A name is looked up
// in each directory by lookup() (names.cpp).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <utility>

#include "platform/ascii.h"
#include "platform/host/host.h"

namespace host {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool drive_prefix(const char* text) {
  return ascii::is_letter(text[0]) && text[1] == ':';
}

}  // namespace

APIRET parse(const char* text, Path& out, bool pattern) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  if (*text == '\0') return ERROR_PATH_NOT_FOUND;
  out = Path{};
  const char* rest = text;
  if (drive_prefix(text)) {
    out.drive = ascii::fold(text[0]) - 'A';
    rest = text + 2;
  } else {
    out.drive = current_drive();
  }
  // Names are checked before the drive, so a bad name is 123 on any drive.
  std::vector<std::string> raw;
  for (const char* s = rest; *s != '\0';) {
    if (is_sep(*s)) {
      ++s;
      continue;
    }
    const char* e = s;
    while (*e != '\0' && !is_sep(*e)) ++e;
    raw.emplace_back(s, e);
    s = e;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    bool wild_ok = pattern && i + 1 == raw.size();
    for (char c : raw[i]) {
      if (c == '<' || c == '>' || c == '|' || c == '"' || c == ':') return ERROR_INVALID_NAME;
      if ((c == '*' || c == '?') && !wild_ok) return ERROR_INVALID_NAME;
    }
  }
  if (!drive_mapped(out.drive)) return ERROR_INVALID_DRIVE;
  if (!is_sep(*rest)) out.comps = drive_cwd(out.drive);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string& c = raw[i];
    if (c == ".") continue;
    if (c == "..") {
      if (!out.comps.empty()) out.comps.pop_back();
      continue;
    }
    bool keep_dots = pattern && i + 1 == raw.size();
    while (!c.empty() && (c.back() == ' ' || (c.back() == '.' && !keep_dots))) c.pop_back();
    if (c.empty()) continue;
    if (c.size() > kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
    out.comps.push_back(std::move(c));
  }
  std::size_t len = 3;  // "C:\"
  for (std::size_t i = 0; i < out.comps.size(); ++i) len += out.comps[i].size() + (i > 0 ? 1 : 0);
  if (len > kMaxPath) return ERROR_FILENAME_EXCED_RANGE;
  return NO_ERROR;
}

Device device_of(const char* text) {
  if (text == nullptr) return Device::none;
  // The last component, as parse() trims it; an extension does not count.
  std::string name;
  for (const char* s = drive_prefix(text) ? text + 2 : text; *s != '\0'; ++s) {
    if (is_sep(*s)) name.clear();
    else name += ascii::fold(*s);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  name.resize(std::min(name.find('.'), name.size()));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name == "NUL") return Device::null;
  if (name == "CON") return Device::console;
  for (const char* other : {"PRN", "AUX", "LPT1", "LPT2", "LPT3", "COM1", "COM2", "COM3", "COM4", "KBD$",
                            "SCREEN$", "CLOCK$"}) {
    if (name == other) return Device::other;
  }
  return Device::none;
}

bool is_null_device(const char* text) { return device_of(text) == Device::null; }

namespace {

// Opens the first `n` components of `p` below `root` in one call when each
// has its exact spelling: openat2 refuses any link on the way and stays
// beneath the root, so it finds what the component walk would find when
// every lookup there hits at once. -1 when it cannot (a name in another
// case, a link, a missing component, an older kernel); the walk then
// decides, and gives the error.
int open_exact(int root, const Path& p, std::size_t n) {
  std::string rel;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) rel += '/';
    rel += p.comps[i];
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace

APIRET open_dir(const Path& p, std::size_t n, Fd& out, std::vector<std::string>* spelled,
                std::vector<DirId>* chain) {
  Fd fd;
  if (APIRET rc = open_root(p.drive, fd)) return rc;
  if (spelled != nullptr) spelled->clear();
  n = std::min(n, p.comps.size());
  // The identities of the directories on the way need the walk.
  if (chain == nullptr && n > 0) {
    int direct = open_exact(fd.get(), p, n);
    if (direct >= 0) {
      if (spelled != nullptr) spelled->assign(p.comps.begin(), p.comps.begin() + static_cast<std::ptrdiff_t>(n));
      out.reset(direct);
      return NO_ERROR;
    }
  }
  if (chain != nullptr) {
    chain->clear();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return from_errno(errno, false);
    chain->push_back({st.st_dev, st.st_ino});
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::string found;
    struct stat st {};
    if (int err = lookup(fd.get(), p.comps[i], found, st)) return from_errno(err, false);
    if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    int next = ::openat(fd.get(), found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return from_errno(errno, false);
    fd.reset(next);
    if (spelled != nullptr) spelled->push_back(found);
    if (chain != nullptr) {
      if (::fstat(fd.get(), &st) != 0) return from_errno(errno, false);
      chain->push_back({st.st_dev, st.st_ino});
    }
  }
  out = std::move(fd);
  return NO_ERROR;
}

APIRET resolve(const char* text, Target& t, bool with_chain) {
  t = Target{};
  if (APIRET rc = parse(text, t.path)) return rc;
  // A device is never a file: what opens one does so before resolving.
  if (device_of(text) != Device::none) return ERROR_ACCESS_DENIED;
  const std::size_t n = t.path.comps.size();
  if (n == 0) {
    if (APIRET rc = open_dir(t.path, 0, t.dir, &t.dir_spelled, with_chain ? &t.chain : nullptr)) return rc;
    if (::fstat(t.dir.get(), &t.st) != 0) return from_errno(errno, false);
    t.exists = true;
    return NO_ERROR;
  }
  if (APIRET rc = open_dir(t.path, n - 1, t.dir, &t.dir_spelled, with_chain ? &t.chain : nullptr))
    return rc;
  std::string found;
  int err = lookup(t.dir.get(), t.path.comps[n - 1], found, t.st);
  if (err == ENOENT) {
    t.name = t.path.comps[n - 1];
    return NO_ERROR;
  }
  if (err != 0) return from_errno(err, true);
  t.name = found;
  t.exists = true;
  return NO_ERROR;
}

APIRET resolve_entry(const char* text, Target& t, Entry want, bool with_chain) {
  if (APIRET rc = resolve(text, t, with_chain)) return rc;
  if (!t.exists) return want == Entry::may_be_new ? NO_ERROR : ERROR_FILE_NOT_FOUND;
  if (S_ISLNK(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  return NO_ERROR;
}

APIRET host_path(const char* text, std::string& out) {
  if (is_null_device(text)) {
    out = "/dev/null";
    return NO_ERROR;
  }
  Target t;
  if (APIRET rc = resolve_entry(text, t)) return rc;
  out = host_path(t);
  return NO_ERROR;
}

std::string host_path(const Target& t) {
  std::string out = drive_root(t.path.drive);
  for (const std::string& c : t.dir_spelled) out += "/" + c;
  if (!t.is_root()) out += "/" + t.name;
  return out;
}

}  // namespace host
