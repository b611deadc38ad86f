#include "platform/mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/drive_tree.h"

namespace {

// For shell command lines; s must not hold a single quote itself, which would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// 0 stands for a failed stat, so callers can tell it from a device number.
dev_t device_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Waits (up to five seconds) until `where` is a different file system than
// it was; a FUSE daemon mounts a moment after it starts.
bool await_mount(const std::string& where, dev_t before) {
  for (int i = 0; i < 500; ++i) {
    dev_t now = device_of(where);
    // A stat that fails while the daemon is still coming up gives 0 and must not pass for the new
    // file system.
    if (now != 0 && now != before) return true;
    struct timespec ten_ms {0, 10000000L};
    ::nanosleep(&ten_ms, nullptr);
  }
  return false;
}

// Needs a path without a final slash: the parent of "/a/b/" is "/a/b", the same directory. A bind
// mount within one file system keeps the device number and does not show here.
bool is_mount_point(const std::string& where) {
  const std::string parent = std::filesystem::path(where).parent_path().string();
  return device_of(where) != device_of(parent);
}

// The first program called `name` in the system's own directories, then
// in those of PATH, for which `fits` holds; "" when there is none.
std::string find_program(const std::string& name, const std::function<bool(const std::string&)>& fits) {
  std::string dirs = "/usr/bin:/usr/sbin:/bin:/sbin";
  if (const char* path = std::getenv("PATH")) {
    dirs += ':';
    dirs += path;
  }
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    std::string candidate = dir;
    candidate += '/';
    candidate += name;
    // Empty entries, as "::" in PATH gives, are skipped rather than taken as the current
    // directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0 && fits(candidate)) return candidate;
  }
  return std::string();
}

// A python3 that has the fusepy module, for nocase_fs.py: the system's
// first, since another one early on PATH (pyenv, a virtual environment)
// usually lacks the distribution's modules. Tried in the clean environment
// the daemon gets.
const std::string& fuse_python() {
  static const std::string python = find_program("python3", [](const std::string& p) {
    return run_shell("env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin '" + p + "' -c 'import fusepy' >/dev/null 2>&1") == 0;
  });
  return python;
}

bool present(const std::string&) { return true; }

}  // namespace

std::string mount_unavailable(const std::string& kind) {
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("needs root (real mounts)");
    if (::unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
    // Nothing we mount may show outside, nor anything outside change ours.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("mount --make-rprivate /");
    return std::string();
  }();
  if (!reason.empty()) return reason;
  if (kind == "ext4" || kind == "ext4-seconds" || kind == "xfs" || kind == "btrfs") {
    const std::string fs = kind == "ext4-seconds" ? "ext4" : kind;
    if (find_program("mkfs." + fs, present).empty()) return "mkfs." + fs + " is not installed";
  } else if (kind == "bindfs-nochmod") {
    if (find_program("bindfs", present).empty()) return "bindfs is not installed";
  } else if (kind == "nocase" || kind == "nocase-nochmod") {
    if (fuse_python().empty()) return "no python3 with the fusepy module (package python3-fusepy)";
  }
  return std::string();
}

Mounted::~Mounted() { unmount(); }

// Can be called again without harm, as where_ and daemon_ are reset. EINVAL from umount2 means
// nothing was mounted there, as after a daemon that never got that far, and is no failure.
bool Mounted::unmount() {
  bool ok = true;
  if (!where_.empty()) {
    // A lazy unmount cannot fail on a busy tree; the loop device goes with
    // the last reference.
    if (::umount2(where_.c_str(), MNT_DETACH) != 0 && errno != EINVAL) ok = false;
  }
  // Waiting reaps the daemon, so no zombie is left and its pid is not signalled a second time.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
  if (!where_.empty() && is_mount_point(where_)) ok = false;
  where_.clear();
  return ok;
}

std::string Mounted::mount(const std::string& kind, const std::string& where, const std::string& scratch) {
  if (std::string why = mount_unavailable(kind); !why.empty()) return why;
  if (!where_.empty()) return "already mounted";
  const dev_t before = device_of(where);
  if (kind == "tmpfs") {
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64m") != 0) return errno_text("mount tmpfs");
  } else if (kind == "ext4" || kind == "ext4-seconds" || kind == "xfs" || kind == "btrfs") {
    // The smallest images each mkfs accepts, sparse: little is written.
    // Inodes of 128 bytes have no room for the nanoseconds of their times.
    const bool ext4 = kind == "ext4" || kind == "ext4-seconds";
    const std::string image = scratch + "/" + kind + ".img";
    const char* size = ext4 ? "16M" : kind == "xfs" ? "300M" : "128M";
    const std::string mkfs = quoted(find_program(ext4 ? "mkfs.ext4" : "mkfs." + kind, present)) +
                             (kind == "ext4-seconds" ? " -q -F -I 128 " : ext4 ? " -q -F " : " -q -f ");
    if (run_shell("truncate -s " + std::string(size) + " " + quoted(image) + " && " + mkfs + quoted(image) +
                  " >/dev/null 2>&1") != 0)
      return "mkfs of " + kind + " failed (is its package installed?)";
    if (run_shell("mount -o loop " + quoted(image) + " " + quoted(where) + " 2>&1") != 0)
      return "mount -o loop of the " + kind + " image failed";
  } else if (kind == "overlay") {
    const std::string upper = scratch + "/upper", work = scratch + "/work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string options = "lowerdir=" + where + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", where.c_str(), "overlay", 0, options.c_str()) != 0) return errno_text("mount overlay");
  } else if (kind == "readonly") {
    if (::mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno_text("mount --bind");
    where_ = where;
    if (::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return errno_text("remount read-only");
    return std::string();
  } else if (kind == "bindfs-nochmod" || kind == "nocase" || kind == "nocase-nochmod") {
    const std::string source = scratch + "/" + kind + "-source";
    std::filesystem::create_directories(source);
    const std::string script = std::string(X11CFG_SOURCE_DIR) + "/tests/platform/nocase_fs.py";
    const std::string python = kind == "bindfs-nochmod" ? "" : fuse_python();
    const std::string bindfs = kind == "bindfs-nochmod" ? find_program("bindfs", present) : "";
    pid_t pid = ::fork();
    if (pid < 0) return errno_text("fork");
    if (pid == 0) {
      // Ends with the test process, whatever ends it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      // A clean environment and the program's full name as argv[0]: Python
      // takes its prefix, and so its module path, from the first python3 on
      // PATH when argv[0] is a bare name; a pyenv or virtual environment
      // there hides the system's fusepy ("did not mount").
      char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
      char* const env[] = {env_path, nullptr};
      if (kind == "nocase") {
        ::execle(python.c_str(), python.c_str(), script.c_str(), source.c_str(), where.c_str(),
                 static_cast<char*>(nullptr), env);
      } else if (kind == "nocase-nochmod") {
        ::execle(python.c_str(), python.c_str(), script.c_str(), "--no-chmod", source.c_str(), where.c_str(),
                 static_cast<char*>(nullptr), env);
      } else {
        ::execle(bindfs.c_str(), bindfs.c_str(), "-f", "--chmod-deny", "--xattr-none", source.c_str(), where.c_str(),
                 static_cast<char*>(nullptr), env);
      }
      ::_exit(127);
    }
    daemon_ = pid;
    where_ = where;
    if (!await_mount(where, before))
      return kind != "bindfs-nochmod" ? "the case-insensitive FUSE file system did not mount (" + python + ")"
                                      : "bindfs did not mount";
    return std::string();
  } else {
    return "unknown file system kind " + kind;
  }
  where_ = where;
  return std::string();
}

namespace {

void list_into(const std::string& base, const std::string& rel, bool times, std::string& out) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(base + rel)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes equal trees give equal text.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string r = rel;
    r += "/";
    r += n;
    const std::string p = base + r;
    struct stat st {};
    // lstat, so a symbolic link is listed as itself and a link to a directory is not descended
    // into.
    if (::lstat(p.c_str(), &st) != 0) {
      out += r + " gone\n";
      continue;
    }
    char attr[64];
    // A value longer than 64 bytes makes the call fail and is shown as "-", like a missing one.
    ssize_t an = ::lgetxattr(p.c_str(), "user.DOSATTRIB", attr, sizeof attr);
    // The mode is decimal and includes the file type: a regular file with 0644 gives 33188.
    out += r + " mode " + std::to_string(st.st_mode) + " attr " +
           (an < 0 ? std::string("-") : std::string(attr, static_cast<std::size_t>(an)));
    if (times) out += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // Up to 64 bytes appear as they are, 65 or more as a hash. std::hash need only agree within
      // one run, so listings are for comparing in the same process, not for storing.
      const std::string b = bytes.str();
      out += " size " + std::to_string(st.st_size) + " bytes " +
             (b.size() <= 64 ? b : "hash " + std::to_string(std::hash<std::string>{}(b)));
    } else if (S_ISLNK(st.st_mode)) {
      out += " -> " + std::filesystem::read_symlink(p).string();
    }
    out += "\n";
    if (S_ISDIR(st.st_mode)) list_into(base, r, times, out);
  }
}

}  // namespace

// A missing directory gives a line of its own, which tells it from an empty one, whose listing is
// "".
std::string tree_listing(const std::string& dir, bool times) {
  std::string out;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return "(no directory " + dir + ")\n";
  list_into(dir, "", times, out);
  return out;
}
