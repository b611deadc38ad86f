// The OS/2 path parser and resolver of the host backend on a small drive
// tree, through the reading services and the changing ones.
//
// Input: up to the first NUL byte, a path for DosSetCurrentDir (skipped when
// empty); after it, the path given to host::host_path, DosFindFirst and
// crt::text_open_read. When a second NUL follows, the text after it is a
// second path, and both drive the changing services DosCopy, DosMove,
// DosDelete and DosDeleteDir, on a scratch tree of the same shape that is
// built anew whenever an input has changed it.
//
// Both trees hold links below the drive roots, absolute and relative, into
// the drive and out of it, a drive root that is a link, names in two case
// spellings, and files hidden by a leading dot and by user.DOSATTRIB.
//
// Properties:
//  - every result is 0 or an OS/2 number from the set the path services can
//    give, never a host errno that is no such number;
//  - host_path never names anything outside its drive's root and never goes
//    through a symbolic link (its realpath is the root's realpath followed by
//    the same components), and "/dev/null" only for a null-device name; a
//    device name is never a file and never missing;
//  - a current directory that was set names the same directory as "X:";
//  - a search returns only visible plain files of the very directory its
//    pattern names (which host_path must resolve the same way), each once;
//  - a file that opens reads back exactly the bytes of the file host_path
//    names, and that is a file of the drive;
//  - the reading services leave the tree unchanged, outside folder included;
//  - the changing services never touch the outside folder, never change or
//    drop a link, never leave a temporary file, and every file they leave
//    holds the bytes some file of the tree held before.
#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/crt.h"
#include "platform/host/host.h"
#include "platform/os2.h"

namespace {

#define CHECK(cond)                                                       \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "fuzz_path_resolve: check failed: %s\n", #cond); \
      __builtin_trap();                                                   \
    }                                                                     \
  } while (0)

std::string real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::string();
  std::string s(r);
  std::free(r);
  return s;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// One drive tree under `base`: root/ (OS2_ROOT), outside/, edrive/.
struct Tree {
  std::string base;
  // Regular files of the drives: real host path -> contents (a hidden file
  // opens like any other).
  std::map<std::string, std::string> drive_files;
  // Real host directory -> the names a search there may return.
  std::map<std::string, std::set<std::string>> visible;
  std::set<std::string> contents;  // every file's bytes
  std::string snapshot_text;

  void make_dir(const std::string& rel) const { must(::mkdir((base + "/" + rel).c_str(), 0755) == 0, rel.c_str()); }

  void make_file(const std::string& rel, bool in_drive = true, bool visible_file = true) {
    const std::string path = base + "/" + rel;
    const std::string text = "contents of " + rel + "\n";
    std::ofstream(path, std::ios::binary) << text;
    contents.insert(text);
    if (!in_drive) return;
    drive_files[real_path(path)] = text;
    const std::size_t slash = path.rfind('/');
    std::set<std::string>& names = visible[real_path(path.substr(0, slash))];
    if (visible_file) names.insert(path.substr(slash + 1));
  }

  // A file whose user.DOSATTRIB holds the hidden bit; where the file system
  // keeps no extended attributes it is an ordinary visible file.
  void make_attr_hidden(const std::string& rel) {
    make_file(rel);
    const std::string path = base + "/" + rel;
    if (::setxattr(path.c_str(), "user.DOSATTRIB", "0x2", 3, 0) == 0) {
      const std::size_t slash = path.rfind('/');
      visible[real_path(path.substr(0, slash))].erase(path.substr(slash + 1));
    }
  }

  void make_link(const std::string& target, const std::string& rel) const {
    must(::symlink(target.c_str(), (base + "/" + rel).c_str()) == 0, rel.c_str());
  }

  void build() {
    drive_files.clear();
    visible.clear();
    contents.clear();
    make_dir("root");
    make_dir("outside");
    make_dir("outside/sub");
    make_file("outside/secret.txt", false);
    make_file("outside/sub/deep.txt", false);

    make_dir("root/c");
    make_file("root/c/CONFIG.TCP");
    make_file("root/c/Dup.txt");  // the same name in two case spellings
    make_file("root/c/DUP.TXT");
    make_file("root/c/.hidden", true, false);
    make_file("root/c/caf\xe9.txt");
    make_dir("root/c/TCPIP");
    make_file("root/c/TCPIP/ReadMe.Txt");
    make_dir("root/c/TCPIP/bin");
    make_file("root/c/TCPIP/bin/mkfontdr.exe");
    make_dir("root/c/TCPIP/X11");
    make_dir("root/c/TCPIP/X11/Misc");
    make_file("root/c/TCPIP/X11/Misc/fonts.dir");
    make_file("root/c/TCPIP/X11/Misc/6x13.pcf");
    make_attr_hidden("root/c/TCPIP/X11/Misc/secret.pcf");
    make_dir("root/c/TCPIP/X11/75dpi");
    make_dir("root/c/TCPIP/X11/Empty");
    // Links below a drive root, none of which may be followed.
    make_link(base + "/outside", "root/c/TCPIP/outlink");
    make_link("../../outside", "root/c/uplink");  // relative, out of the drive
    make_link(base + "/outside/secret.txt", "root/c/TCPIP/X11/filelink");
    make_link("X11", "root/c/TCPIP/inlink");          // relative, within the drive
    make_link("../Misc", "root/c/TCPIP/X11/75dpi/up");  // relative, up and within
    make_link("fonts.dir", "root/c/TCPIP/X11/Misc/index");  // relative, to a file beside it
    make_link("../d", "root/c/dlink");
    make_link("missing", "root/c/dangling");

    make_dir("root/d");
    make_file("root/d/FILE.D");
    make_dir("root/d/Sub");
    make_file("root/d/Sub/x.y");

    // A drive whose root is itself a link, as for a mounted partition: allowed.
    make_dir("edrive");
    make_file("edrive/E.TXT");
    make_link(base + "/edrive", "root/e");
    snapshot_text = snapshot();
  }

  std::string snapshot() const;
};

std::ostringstream* snap_out = nullptr;
std::string snap_base;

int snap_entry(const char* path, const struct stat* st, int, struct FTW*) {
  *snap_out << (path + snap_base.size()) << ' ' << st->st_mode << ' ' << st->st_size << ' ' << st->st_mtim.tv_sec
            << '.' << st->st_mtim.tv_nsec;
  if (S_ISLNK(st->st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    if (n > 0) *snap_out << " -> " << std::string(buf, static_cast<std::size_t>(n));
  }
  *snap_out << '\n';
  return 0;
}

// The whole tree, outside folder included, and the bytes of every file.
std::string Tree::snapshot() const {
  std::ostringstream out;
  snap_out = &out;
  snap_base = base;
  must(::nftw(base.c_str(), snap_entry, 16, FTW_PHYS) == 0, "nftw");
  for (const auto& [path, text] : drive_files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream got;
    got << in.rdbuf();
    out << path << (got.str() == text ? " same" : " CHANGED") << '\n';
  }
  std::ifstream secret(base + "/outside/secret.txt", std::ios::binary);
  out << secret.rdbuf();
  return out.str();
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_all(const std::string& dir) {
  if (!dir.empty()) ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string temp_root;
Tree reading;   // the reading services' tree, never changed
Tree changing;  // the changing services' scratch tree

void remove_trees() { remove_all(temp_root); }

void use(const Tree& t) {
  must(::setenv("OS2_ROOT", (t.base + "/root").c_str(), 1) == 0, "setenv");
  backend::reinit();
}

void build_trees() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_path.XXXXXX";
  must(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  temp_root = templ;
  std::atexit(remove_trees);
  reading.base = temp_root + "/reading";
  changing.base = temp_root + "/changing";
  must(::mkdir(reading.base.c_str(), 0755) == 0, "mkdir");
  must(::mkdir(changing.base.c_str(), 0755) == 0, "mkdir");
  reading.build();
  use(reading);
}

bool allowed(APIRET rc, bool search) {
  switch (rc) {
    case NO_ERROR:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return true;
    case ERROR_NO_MORE_FILES:
      return search;
    default:
      return false;
  }
}

bool allowed_change(APIRET rc) {
  switch (rc) {
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_CIRCULARITY_REQUESTED:
      return true;
    default:
      return allowed(rc, false);
  }
}

// The device a path names by its last component, written independently of
// the backend: "nul", "con", another device name, or "".
std::string device_name(std::string s) {
  if (s.size() >= 2 && s[1] == ':' && ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) s.erase(0, 2);
  const std::size_t sep = s.find_last_of("\\/");
  if (sep != std::string::npos) s.erase(0, sep + 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  s = s.substr(0, s.find('.'));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  static const std::set<std::string> devices = {"nul",  "con",  "prn",  "aux",  "lpt1", "lpt2",    "lpt3",
                                                "com1", "com2", "com3", "com4", "kbd$", "screen$", "clock$"};
  return devices.count(s) != 0 ? s : std::string();
}

bool null_device_name(const std::string& s) { return device_name(s) == "nul"; }

int drive_of(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') {
    char l = static_cast<char>(path[0] | 0x20);
    if (l >= 'a' && l <= 'z') return l - 'a';
  }
  return host::current_drive();
}

// Checks a host path from host_path(text) and returns it, or "" for the null device.
std::string check_host_path(const std::string& text, const std::string& out) {
  if (out == "/dev/null") {
    CHECK(null_device_name(text));
    return std::string();
  }
  const int drive = drive_of(text);
  CHECK(drive >= 0 && host::drive_mapped(drive));
  const std::string& root = host::drive_root(drive);
  CHECK(!root.empty());
  CHECK(out.compare(0, root.size(), root) == 0);
  const std::string rest = out.substr(root.size());
  CHECK(rest.empty() || rest[0] == '/');
  CHECK(rest.find("/./") == std::string::npos && rest.find("/../") == std::string::npos);
  const std::string real_root = real_path(root);
  const std::string real = real_path(out);
  CHECK(!real.empty());
  // Equal only when no component below the root is a link (nor "." or "..").
  CHECK(real == real_root + rest);
  CHECK(real.compare(0, real_root.size(), real_root) == 0);
  return out;
}

std::string read_all(crt::TextFile* f) {
  std::string all, line;
  while (crt::text_read_line(f, line)) all += line;
  return all;
}

// The directory a search pattern searches, as an OS/2 path of its own: the
// parsed pattern without its last component (the parser is checked by the
// other properties; what is checked here is where the search looks).
std::string pattern_dir(const std::string& pattern) {
  host::Path p;
  if (host::parse(pattern.c_str(), p, true) != NO_ERROR || p.comps.empty()) return std::string();
  std::string dir(1, static_cast<char>('A' + p.drive));
  dir += ":\\";
  for (std::size_t i = 0; i + 1 < p.comps.size(); ++i) dir += p.comps[i] + "\\";
  return dir;
}

void check_search(const std::string& path) {
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  APIRET rc = DosFindFirst(path.c_str(), &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf, &count,
                           FIL_STANDARD);
  CHECK(allowed(rc, true));
  if (rc != NO_ERROR) return;
  // The directory searched is what the pattern's directory part names.
  const std::string dir_text = pattern_dir(path);
  CHECK(!dir_text.empty());
  std::string dir;
  CHECK(host::host_path(dir_text.c_str(), dir) == NO_ERROR);
  check_host_path(dir_text, dir);
  const auto it = reading.visible.find(real_path(dir));
  CHECK(it != reading.visible.end());
  std::set<std::string> seen;
  do {
    CHECK(count == 1);
    CHECK(buf.cchName == std::string(buf.achName).size());
    CHECK(it->second.count(buf.achName) == 1);
    CHECK(seen.insert(buf.achName).second);
    CHECK((buf.attrFile & (FILE_DIRECTORY | FILE_HIDDEN)) == 0);
    count = 1;
    rc = DosFindNext(h, &buf, sizeof buf, &count);
  } while (rc == NO_ERROR);
  CHECK(rc == ERROR_NO_MORE_FILES);
  CHECK(DosFindClose(h) == NO_ERROR);
}

std::ostringstream* links_out = nullptr;

// The last components of the changing services' two paths: a name the
// input gave, such as ".x11cfgc@fonts.dir" for a move, is no temporary.
// Recorded as the file system holds it, without trailing dots and blanks
// (".x11cfgc@fontr." makes ".x11cfgc@fontr"); parsed as a pattern only so
// that a wildcard name is not refused.
std::set<std::string> given_names;

void note_given(const std::string& path) {
  host::Path p;
  if (host::parse(path.c_str(), p, true) != NO_ERROR || p.comps.empty()) return;
  std::string name = p.comps.back();
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  given_names.insert(host::folded(name));
}

int scan_entry(const char* path, const struct stat* st, int, struct FTW* ftw) {
  const char* name = path + ftw->base;
  // No temporary left.
  CHECK(std::string(name).rfind(".x11cfg", 0) != 0 || given_names.count(host::folded(name)) == 1);
  if (S_ISLNK(st->st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    CHECK(n > 0);
    *links_out << std::string(buf, static_cast<std::size_t>(n)) << '\n';
  } else if (S_ISREG(st->st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream got;
    got << in.rdbuf();
    CHECK(changing.contents.count(got.str()) == 1);
  }
  return 0;
}

// The link targets of the scratch drives, sorted, after checking the rest of
// what the changing services promise.
std::string changed_tree_links() {
  std::ostringstream links;
  links_out = &links;
  must(::nftw((changing.base + "/root").c_str(), scan_entry, 16, FTW_PHYS) == 0, "nftw");
  must(::nftw((changing.base + "/edrive").c_str(), scan_entry, 16, FTW_PHYS) == 0, "nftw");
  std::multiset<std::string> sorted;
  std::istringstream in(links.str());
  for (std::string l; std::getline(in, l);) sorted.insert(l);
  std::string out;
  for (const std::string& l : sorted) out += l + "\n";
  return out;
}

std::string outside_of(const Tree& t) {
  std::ostringstream out;
  snap_out = &out;
  snap_base = t.base;
  must(::nftw((t.base + "/outside").c_str(), snap_entry, 16, FTW_PHYS) == 0, "nftw");
  std::ifstream secret(t.base + "/outside/secret.txt", std::ios::binary);
  out << secret.rdbuf();
  return out.str();
}

std::string outside_before, links_before;  // of the scratch tree as built

void rebuild_changing() {
  given_names.clear();
  remove_all(changing.base + "/root");
  remove_all(changing.base + "/outside");
  remove_all(changing.base + "/edrive");
  changing.build();
  outside_before = outside_of(changing);
  links_before = changed_tree_links();
}

void check_changes(const std::string& cwd, const std::string& a, const std::string& b) {
  if (outside_before.empty()) rebuild_changing();
  given_names.clear();
  note_given(a);
  note_given(b);
  use(changing);
  if (!cwd.empty()) (void)DosSetCurrentDir(cwd.c_str());
  CHECK(allowed_change(DosCopy(a.c_str(), b.c_str(), DCPY_EXISTING)));
  CHECK(allowed_change(DosMove(a.c_str(), b.c_str())));
  CHECK(allowed_change(DosMove(b.c_str(), a.c_str())));
  CHECK(allowed_change(DosDelete(b.c_str())));
  CHECK(allowed_change(DosDeleteDir(a.c_str())));
  CHECK(outside_of(changing) == outside_before);
  CHECK(changed_tree_links() == links_before);
  if (changing.snapshot() != changing.snapshot_text) rebuild_changing();
  use(reading);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_trees();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string cwd = nul == std::string::npos ? std::string() : input.substr(0, nul);
  std::string rest = nul == std::string::npos ? input : input.substr(nul + 1);
  const std::size_t nul2 = rest.find('\0');
  const std::string path = rest.substr(0, nul2);
  const bool change = nul2 != std::string::npos;
  const std::string second = change ? rest.substr(nul2 + 1, rest.find('\0', nul2 + 1) - nul2 - 1) : std::string();

  for (const char* r : {"C:\\", "D:\\", "E:\\"}) CHECK(DosSetCurrentDir(r) == NO_ERROR);

  if (!cwd.empty()) {
    // Resolved before the change, since a relative path means another
    // directory afterwards.
    std::string before;
    const APIRET hp = host::host_path(cwd.c_str(), before);
    struct stat st {};
    const bool is_dir = hp == NO_ERROR && before != "/dev/null" && ::stat(before.c_str(), &st) == 0 &&
                        S_ISDIR(st.st_mode);  // stat: a drive root may be a link
    const int drive = drive_of(cwd);
    const APIRET rc = DosSetCurrentDir(cwd.c_str());
    CHECK(allowed(rc, false));
    CHECK((rc == NO_ERROR) == is_dir);
    if (rc == NO_ERROR) {
      check_host_path(cwd, before);
      const std::string letter = std::string(1, static_cast<char>('A' + drive)) + ":";
      std::string after;
      CHECK(host::host_path(letter.c_str(), after) == NO_ERROR);
      CHECK(after == before);
    }
  }

  std::string host;
  APIRET hp = host::host_path(path.c_str(), host);
  CHECK(allowed(hp, false));
  std::string named;
  if (hp == NO_ERROR) named = check_host_path(path, host);

  check_search(path);

  // Any other device refuses every path service; the console would read the
  // fuzzer's standard input.
  const std::string device = device_name(path);
  if (!device.empty() && device != "nul") {
    CHECK(hp != NO_ERROR && hp != ERROR_FILE_NOT_FOUND && hp != ERROR_PATH_NOT_FOUND);
  } else {
    APIRET err = 0;
    crt::TextFile* f = crt::text_open_read(path, &err);
    if (f == nullptr) {
      CHECK(err != NO_ERROR && allowed(err, false));
    } else {
      CHECK(err == NO_ERROR);
      const std::string got = read_all(f);
      CHECK(crt::text_error(f) == NO_ERROR);
      CHECK(crt::text_close(f) == NO_ERROR);
      CHECK(hp == NO_ERROR);
      if (named.empty()) {
        CHECK(got.empty());  // the null device
      } else {
        auto it = reading.drive_files.find(real_path(named));
        CHECK(it != reading.drive_files.end());
        CHECK(got == it->second);
      }
    }
  }

  CHECK(reading.snapshot() == reading.snapshot_text);
  if (change) check_changes(cwd, path, second);
  return 0;
}
