// The drive map under OS2_ROOT, the current drive and the per-drive current
// directories.
//
// Current directories are kept as component lists spelled as on disk, not as
// descriptors: a lookup re-walks them from the root, so a rename elsewhere on
// the drive can never leave a stale descriptor behind.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {

Fd::~Fd() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    bool owned = other.owned_;
    reset(other.release());
    owned_ = owned;
  }
  return *this;
}

int open_listing(int dirfd, DIR*& out) {
  out = nullptr;
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out = ::fdopendir(fd);
  if (out != nullptr) return 0;
  const int err = errno;
  ::close(fd);
  return err;
}

void Fd::reset(int fd) {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = fd;
  owned_ = true;
}

std::string real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::string();
  std::string out(r);
  std::free(r);
  return out;
}

namespace {

struct Drive {
  bool mapped = false;
  std::string root;  // host path under OS2_ROOT ("/x/c")
  Fd root_fd;        // opened on first use
  std::vector<std::string> cwd;
};

struct State {
  bool ready = false;
  int current = -1;
  APIRET look_failed = NO_ERROR;  // the first look at OS2_ROOT or a drive folder that failed
  std::array<Drive, kDrives> drives;
};

State state;

void say(const std::string& line) {
  std::string text = line + "\n";
  ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;  // nothing better to do if standard error is gone
}

// A look that fails for a moment (a signal, a busy or stale network file
// system, memory short) is made again this many times before it counts.
constexpr int kLookTries = 4;

bool transient(int err) { return err == EINTR || err == EAGAIN || err == ENOMEM || err == ESTALE; }

// Whether `p` is a directory (following links): 0 with `dir` set, or the
// errno of a look that kept failing; "not there" (ENOENT, ENOTDIR) is 0 with
// `dir` false.
int look(const std::string& p, bool& dir) {
  dir = false;
  int err = 0;
  for (int tries = 0; tries < kLookTries; ++tries) {
    struct stat st {};
    if (!injected("look") && ::stat(p.c_str(), &st) == 0) {
      dir = S_ISDIR(st.st_mode);
      return 0;
    }
    err = errno;
    if (err == ENOENT || err == ENOTDIR) return 0;
    if (!transient(err)) break;
  }
  return err;
}

// A look that kept failing: the first is said on standard error, and its code kept
// for DosQueryCurrentDisk, so that the run reports it rather than "no such
// drive". EAGAIN's usual code (a sharing violation) would read as another
// run under way; a drive that cannot answer is "not ready".
void look_failed(const std::string& p, int err) {
  if (state.look_failed != NO_ERROR) return;
  say("OS2_ROOT: cannot look at " + p + ": " + std::strerror(err));
  state.look_failed = err == EAGAIN ? ERROR_NOT_READY : from_errno(err);
}

std::vector<std::string> split_slash(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Makes the drive whose root holds the host working directory current, with
// that directory as its current directory. When roots nest (a drive linked
// into another), the deepest root is the drive meant.
bool take_host_cwd() {
  std::string cwd = real_path(".");
  if (cwd.empty()) return false;
  int best = -1;
  std::string best_rel;
  std::size_t best_len = 0;
  for (int d = 0; d < kDrives; ++d) {
    if (!state.drives[d].mapped) continue;
    std::string root = real_path(state.drives[d].root);
    if (root.empty()) continue;
    std::string rel;
    if (cwd == root) {
      rel.clear();
    } else if (root == "/") {
      rel = cwd.substr(1);
    } else if (cwd.size() > root.size() && cwd.compare(0, root.size(), root) == 0 &&
               cwd[root.size()] == '/') {
      rel = cwd.substr(root.size() + 1);
    } else {
      continue;
    }
    if (best >= 0 && root.size() <= best_len) continue;
    best = d;
    best_rel = rel;
    best_len = root.size();
  }
  if (best < 0) return false;
  Path p;
  p.drive = best;
  p.comps = split_slash(best_rel);
  Fd fd;
  std::vector<std::string> spelled;
  // The walk also proves the directory is reachable without links.
  if (open_dir(p, p.comps.size(), fd, &spelled) != NO_ERROR) spelled.clear();
  state.drives[best].cwd = spelled;
  state.current = best;
  return true;
}

}  // namespace

void ensure_init() {
  if (state.ready) return;
  state = State{};
  state.ready = true;
  // What the drives held before the process first looked at them is no
  // child's change.
  note_drives_mapped();
  const char* env = std::getenv("OS2_ROOT");
  if (env == nullptr || *env == '\0') {
    say("OS2_ROOT is not set");
    return;
  }
  std::string base(env);
  bool dir = false;
  if (int err = look(base, dir)) {
    look_failed(base, err);
    return;
  }
  if (!dir) {
    say("OS2_ROOT is not a directory: " + base);
    return;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base[0] != '/') {
    // Taken from the working directory once, here: a child starts in
    // another directory, and no later lookup may depend on it.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
      say("OS2_ROOT is relative and the working directory is unknown: " + base);
      return;
    }
    base = std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + base;
    std::free(cwd);
  }
  std::string prefix = base == "/" ? base : base + "/";
  bool any = false;
  for (int d = 0; d < kDrives; ++d) {
    for (char c : {static_cast<char>('a' + d), static_cast<char>('A' + d)}) {
      std::string p = prefix + c;
      if (int err = look(p, dir)) {
        look_failed(p, err);
        break;
      }
      if (dir) {
        state.drives[d].mapped = true;
        state.drives[d].root = p;
        any = true;
        break;
      }
    }
  }
  // Most often OS2_ROOT names a drive folder itself, not the folder that
  // holds them.
  if (!any && state.look_failed == NO_ERROR) say("OS2_ROOT holds no drive folder (c for C:, d for D:, ...): " + base);
  if (take_host_cwd()) return;
  if (state.drives[2].mapped) {
    state.current = 2;
    return;
  }
  for (int d = 0; d < kDrives; ++d) {
    if (state.drives[d].mapped) {
      state.current = d;
      return;
    }
  }
}

int current_drive() {
  ensure_init();
  return state.current;
}

bool drive_mapped(int index) {
  ensure_init();
  return index >= 0 && index < kDrives && state.drives[index].mapped;
}

const std::string& drive_root(int index) {
  static const std::string none;
  if (!drive_mapped(index)) return none;
  return state.drives[index].root;
}

APIRET open_root(int index, Fd& out) {
  if (!drive_mapped(index)) return ERROR_INVALID_DRIVE;
  Drive& d = state.drives[index];
  if (!d.root_fd.valid()) {
    // The root itself may be a link (to a mounted OS/2 partition): followed.
    int fd = ::open(d.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_INVALID_DRIVE : from_errno(errno, false);
    d.root_fd.reset(fd);
  }
  out = Fd::borrowed(d.root_fd.get());
  return NO_ERROR;
}

const std::vector<std::string>& drive_cwd(int index) {
  static const std::vector<std::string> none;
  if (!drive_mapped(index)) return none;
  return state.drives[index].cwd;
}

void set_drive_cwd(int index, std::vector<std::string> comps) {
  if (drive_mapped(index)) state.drives[index].cwd = std::move(comps);
}

bool holds_current_dir(const DirId& id, bool exact) {
  ensure_init();
  for (int d = 0; d < kDrives; ++d) {
    if (!state.drives[d].mapped) continue;
    Path p;
    p.drive = d;
    p.comps = state.drives[d].cwd;
    Fd fd;
    std::vector<DirId> chain;
    if (open_dir(p, p.comps.size(), fd, nullptr, &chain) != NO_ERROR) continue;
    if (exact) {
      if (!chain.empty() && chain.back().dev == id.dev && chain.back().ino == id.ino) return true;
    } else {
      for (const DirId& c : chain)
        if (c.dev == id.dev && c.ino == id.ino) return true;
    }
  }
  return false;
}

APIRET open_current_dir(Fd& out) {
  int d = current_drive();
  if (d < 0) return ERROR_INVALID_DRIVE;
  Path p;
  p.drive = d;
  p.comps = state.drives[d].cwd;
  return open_dir(p, p.comps.size(), out);
}

}  // namespace host

namespace backend {

void reinit() {
  host::state = host::State{};
  host::forget_searches();
  host::forget_changes();
  host::forget_scans();
}

APIRET query_current_disk(ULONG* pdisk, ULONG* plogical) {
  if (pdisk == nullptr || plogical == nullptr) return ERROR_INVALID_PARAMETER;
  host::ensure_init();
  ULONG map = 0;
  for (int d = 0; d < host::kDrives; ++d)
    if (host::state.drives[d].mapped) map |= 1u << d;
  *plogical = map;
  *pdisk = host::state.current < 0 ? 0 : static_cast<ULONG>(host::state.current + 1);
  if (host::state.look_failed != NO_ERROR) return host::state.look_failed;
  return host::state.current < 0 ? ERROR_INVALID_DRIVE : NO_ERROR;
}

APIRET query_current_dir(ULONG disk, char* buf, ULONG* pcb) {
  if (pcb == nullptr) return ERROR_INVALID_PARAMETER;
  host::ensure_init();
  int d = disk == 0 ? host::state.current : static_cast<int>(disk) - 1;
  if (disk > host::kDrives || !host::drive_mapped(d)) return ERROR_INVALID_DRIVE;
  std::string text;
  for (const std::string& c : host::state.drives[d].cwd) {
    if (!text.empty()) text += '\\';
    text += c;
  }
  ULONG need = static_cast<ULONG>(text.size() + 1);
  if (buf == nullptr || *pcb < need) {
    *pcb = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memcpy(buf, text.c_str(), need);
  *pcb = need;
  return NO_ERROR;
}

APIRET set_current_dir(const char* path) {
  host::Path p;
  if (APIRET rc = host::parse(path, p)) return rc;
  if (host::device_of(path) != host::Device::none) return ERROR_ACCESS_DENIED;
  host::Fd fd;
  std::vector<std::string> spelled;
  APIRET rc = host::open_dir(p, p.comps.size(), fd, &spelled);
  // A missing last component is a missing directory here, not a missing file.
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_PATH_NOT_FOUND;
  if (rc != NO_ERROR) return rc;
  host::set_drive_cwd(p.drive, std::move(spelled));
  return NO_ERROR;
}

}  // namespace backend
