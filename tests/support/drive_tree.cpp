/*
 * Builds, fills, inspects and removes temporary drive trees, and offers snapshots of them for
 * comparison. Making a tree sets OS2_ROOT for the whole process and then calls backend::reinit;
 * destroying it unsets the variable and calls it again, so the variable names the tree made last.
 * Unless a parent is given, trees go where scratch_dir decided on its first call. tree_files
 * records names and bytes only, while host_state adds mode, size, times and link targets.
 */
#include "support/drive_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/backend.h"

namespace fsys = std::filesystem;

namespace {

// Why `dir` cannot hold the trees; "" when it can.
std::string unfit_for_trees(const std::string& dir) {
  // Permission and attribute support are found by trying them on a real directory, which is
  // removed again. The checks run from cheap to costly, and the first failure supplies the words
  // for the note in scratch_dir.
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "cannot be examined";
  if (fs.f_type != TMPFS_MAGIC) return "is no tmpfs";
  std::string probe = dir + "/x11cfg-probe-XXXXXX";
  if (::mkdtemp(probe.data()) == nullptr) return "is not writable";
  const bool xattrs = ::lsetxattr(probe.c_str(), "user.DOSATTRIB", "0x0", 3, 0) == 0;
  ::rmdir(probe.c_str());
  return xattrs ? "" : "keeps no user extended attributes";
}

}  // namespace

const std::string& scratch_dir() {
  // The static initializer runs once per process, so the probe and the note are not repeated and
  // later trees land in the same place.
  static const std::string dir = [] {
    std::string shm = "/dev/shm";
    const std::string why = unfit_for_trees(shm);
    if (why.empty()) return shm;
    std::string tmp = fsys::temp_directory_path().string();
    std::fprintf(stderr, "note: %s %s: the test trees go to %s, where their flushes wait for the disk\n",
                 shm.c_str(), why.c_str(), tmp.c_str());
    return tmp;
  }();
  return dir;
}

DriveTree::DriveTree(const std::string& drives, const std::string& parent) {
  std::string tmpl = (parent.empty() ? scratch_dir() : parent) + "/x11cfg-tree-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, so root_ can be taken only afterwards. A throw here
  // leaves the environment and the working directory as they were.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + tmpl);
  root_ = tmpl;
  for (char d : drives) fsys::create_directory(root_ + "/" + std::string(1, d));
  // A test may move into the tree, so the destructor needs the place to return to before it
  // removes it.
  saved_cwd_ = fsys::current_path().string();
  ::setenv("OS2_ROOT", root_.c_str(), 1);
  backend::reinit();
}

DriveTree::~DriveTree() {
  // Errors go into ec instead of being thrown, because an exception leaving a destructor would end
  // the process.
  std::error_code ec;
  fsys::current_path(saved_cwd_, ec);
  // Read-only directories would stop the removal: give write access back.
  for (auto it = fsys::recursive_directory_iterator(root_, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    // chmod follows links and could change a file outside the tree, so links are skipped. A
    // directory is visited before the iterator descends into it, so it is already readable and
    // writable by then.
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
  }
  fsys::remove_all(root_, ec);
  ::unsetenv("OS2_ROOT");
  backend::reinit();
}

std::string DriveTree::host(const std::string& rel) const { return root_ + "/" + rel; }

void DriveTree::mkdir(const std::string& rel) const { fsys::create_directories(host(rel)); }

void DriveTree::write(const std::string& rel, const std::string& bytes) const {
  fsys::path p = host(rel);
  fsys::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string DriveTree::read(const std::string& rel) const {
  std::ifstream in(host(rel), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + host(rel));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool DriveTree::exists(const std::string& rel) const {
  // lstat looks at the link itself: a dangling link exists, and in is_dir a link to a directory is
  // no directory.
  struct stat st {};
  return ::lstat(host(rel).c_str(), &st) == 0;
}

bool DriveTree::is_dir(const std::string& rel) const {
  struct stat st {};
  return ::lstat(host(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void DriveTree::set_readonly(const std::string& rel, bool on) const {
  struct stat st {};
  if (::stat(host(rel).c_str(), &st) != 0) throw std::runtime_error("no " + rel);
  // Setting clears write access for all, clearing gives it back to the owner alone: 0664 becomes
  // 0444 and then 0644, not 0664 again.
  mode_t m = on ? (st.st_mode & ~0222) : (st.st_mode | S_IWUSR);
  ::chmod(host(rel).c_str(), m & 07777);
}

void DriveTree::set_dosattrib(const std::string& rel, unsigned bits) const {
  char v[32];
  // n leaves out the terminating NUL, so 0x21 is stored as the four bytes "0x21".
  int n = snprintf(v, sizeof v, "0x%x", bits);
  if (::lsetxattr(host(rel).c_str(), "user.DOSATTRIB", v, static_cast<size_t>(n), 0) != 0)
    throw std::runtime_error("setxattr failed on " + rel);
}

std::vector<std::string> DriveTree::list(const std::string& rel) const {
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(host(rel))) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare lists directly.
  std::sort(names.begin(), names.end());
  return names;
}

bool holds_prefixed(const DriveTree& t, const std::string& rel, const std::string& prefix) {
  for (const std::string& n : t.list(rel))
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

bool have_user_xattrs(const DriveTree& t) {
  t.write("c/probe", "");
  bool ok = ::lsetxattr(t.host("c/probe").c_str(), "user.x", "1", 1, 0) == 0;
  ::unlink(t.host("c/probe").c_str());
  return ok;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string b;
  // {"a", "b"} gives a NUL b NUL NUL; an empty list gives a single NUL.
  for (const std::string& n : names) b += n + '\0';
  return b + '\0';
}

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Records one entry and then recurses into it if it is a directory. An entry that lstat cannot
// reach is left out silently.
void add_state(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  const std::string path = rel.empty() ? dir : dir + "/" + rel;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // st_mode holds the file type as well as the permissions: a regular file of mode 0644 shows as
  // 33188. Access time is not recorded, since reading the files here may change it.
  std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink adds no NUL, so the length it returns bounds the string; a failure gives an empty
    // target.
    v += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else if (S_ISREG(st.st_mode)) {
    v += " " + read_host_file(path);
  }
  out[rel] = v;
  if (!S_ISDIR(st.st_mode)) return;
  // The names are gathered and the directory closed before recursing, so a deep tree does not hold
  // one descriptor per level.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  for (const std::string& n : names) add_state(dir, rel.empty() ? n : rel + "/" + n, out);
}

}  // namespace

namespace {

void add_files(const DriveTree& t, const std::string& rel, std::map<std::string, std::string>& out) {
  for (const std::string& n : t.list(rel)) {
    const std::string p = rel + "/" + n;
    if (t.is_dir(p)) {
      // A directory gets an entry of its own, so an empty one still shows up in a comparison.
      out[p + "/"] = "";
      add_files(t, p, out);
    } else {
      out[p] = t.read(p);
    }
  }
}

}  // namespace

std::map<std::string, std::string> tree_files(const DriveTree& t, const std::string& rel) {
  std::map<std::string, std::string> out;
  add_files(t, rel, out);
  return out;
}

std::map<std::string, std::string> host_state(const std::string& dir) {
  std::map<std::string, std::string> out;
  add_state(dir, "", out);
  return out;
}

std::string current_dir(ULONG disk) {
  char buf[300] = {};
  ULONG cb = sizeof buf;
  APIRET rc = DosQueryCurrentDir(disk, buf, &cb);
  if (rc != NO_ERROR) return "#" + std::to_string(rc);
  // The reported length must count the NUL: a directory of four characters reports 5.
  EXPECT_EQ(cb, std::string(buf).size() + 1) << "the length DosQueryCurrentDir reports";
  return buf;
}

testing::AssertionResult enter_dirs(std::initializer_list<const char*> os2_dirs) {
  for (const char* dir : os2_dirs) {
    // Directories before the refused one stay entered.
    if (APIRET rc = DosSetCurrentDir(dir)) return testing::AssertionFailure() << "cannot enter " << dir << ": " << rc;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult enter_host_dir(const std::string& host_dir) {
  // The host directory must change first, since reinit is there to take it up.
  if (::chdir(host_dir.c_str()) != 0) return testing::AssertionFailure() << "cannot enter " << host_dir;
  backend::reinit();
  return testing::AssertionSuccess();
}

int run_shell(const std::string& command) {
  int st = std::system(command.c_str());
  if (st == -1) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string built_program(const std::string& name) {
  // The environment wins over the directory compiled in; with neither, the current directory is
  // used.
  const char* dir = std::getenv("X11CFG_BIN_DIR");
#ifdef X11CFG_BIN_DIR
  if (dir == nullptr) dir = X11CFG_BIN_DIR;
#endif
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}
