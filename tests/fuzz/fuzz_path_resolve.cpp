// The OS/2 path parser and resolver of the host backend on a small drive tree.
//
// Input: up to the first NUL byte, a path for DosSetCurrentDir (skipped when
// empty); after it, the path given to host::host_path, DosFindFirst and
// crt::text_open_read. Every service used is read-only, so the tree built at
// start must come through each input unchanged; the target checks that it
// does, outside folder included.
//
// Properties:
//  - every result is 0 or an OS/2 number from the set the path services can
//    give, never a host errno that is no such number;
//  - host_path never names anything outside its drive's root and never goes
//    through a symbolic link (its realpath is the root's realpath followed by
//    the same components), and "/dev/null" only for a null-device name;
//  - a current directory that was set names the same directory as "X:";
//  - a search returns only plain files of the tree, never a directory, a
//    hidden file or a link;
//  - a file that opens reads back exactly the bytes of the file host_path
//    names, and that is a file of the drive.
#include <ftw.h>
#include <sys/stat.h>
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

std::string base;  // temp dir: root/ (OS2_ROOT), outside/, edrive/

// Regular files of the drives: real host path -> contents (a hidden file
// opens like any other), and the names a search may return.
std::map<std::string, std::string> drive_files;
std::set<std::string> drive_file_names;

std::string snapshot_text;  // the whole tree, outside folder included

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

void make_dir(const std::string& rel) { must(::mkdir((base + "/" + rel).c_str(), 0755) == 0, rel.c_str()); }

void make_file(const std::string& rel, bool in_drive = true, bool visible = true) {
  const std::string path = base + "/" + rel;
  const std::string contents = "contents of " + rel + "\n";
  std::ofstream(path, std::ios::binary) << contents;
  if (in_drive) drive_files[real_path(path)] = contents;
  if (in_drive && visible) drive_file_names.insert(path.substr(path.rfind('/') + 1));
}

void make_link(const std::string& target, const std::string& rel) {
  must(::symlink(target.c_str(), (base + "/" + rel).c_str()) == 0, rel.c_str());
}

std::ostringstream* snap_out = nullptr;

int snap_entry(const char* path, const struct stat* st, int, struct FTW*) {
  *snap_out << path << ' ' << st->st_mode << ' ' << st->st_size << ' ' << st->st_mtim.tv_sec << '.'
            << st->st_mtim.tv_nsec;
  if (S_ISLNK(st->st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    if (n > 0) *snap_out << " -> " << std::string(buf, static_cast<std::size_t>(n));
  }
  *snap_out << '\n';
  return 0;
}

std::string snapshot() {
  std::ostringstream out;
  snap_out = &out;
  must(::nftw(base.c_str(), snap_entry, 16, FTW_PHYS) == 0, "nftw");
  for (const auto& [path, contents] : drive_files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream got;
    got << in.rdbuf();
    out << path << (got.str() == contents ? " same" : " CHANGED") << '\n';
  }
  std::ifstream secret(base + "/outside/secret.txt", std::ios::binary);
  out << secret.rdbuf();
  return out.str();
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_tree() {
  if (!base.empty()) ::nftw(base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void build_tree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_path.XXXXXX";
  must(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  base = templ;
  std::atexit(remove_tree);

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
  make_dir("root/c/TCPIP/X11/75dpi");
  // Links below a drive root, none of which may be followed.
  make_link(base + "/outside", "root/c/TCPIP/outlink");
  make_link("../../outside", "root/c/uplink");
  make_link(base + "/outside/secret.txt", "root/c/TCPIP/X11/filelink");
  make_link("X11", "root/c/TCPIP/inlink");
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

  must(::setenv("OS2_ROOT", (base + "/root").c_str(), 1) == 0, "setenv");
  backend::reinit();
  snapshot_text = snapshot();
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string cwd = nul == std::string::npos ? std::string() : input.substr(0, nul);
  std::string path = nul == std::string::npos ? input : input.substr(nul + 1);
  path = path.substr(0, path.find('\0'));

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

  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf{};
  ULONG count = 1;
  APIRET rc = DosFindFirst(path.c_str(), &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf, sizeof buf,
                           &count, FIL_STANDARD);
  CHECK(allowed(rc, true));
  if (rc == NO_ERROR) {
    int entries = 0;
    do {
      CHECK(count == 1);
      CHECK(buf.cchName == std::string(buf.achName).size());
      CHECK(drive_file_names.count(buf.achName) == 1);
      CHECK((buf.attrFile & (FILE_DIRECTORY | FILE_HIDDEN)) == 0);
      CHECK(++entries <= static_cast<int>(drive_file_names.size()));
      count = 1;
      rc = DosFindNext(h, &buf, sizeof buf, &count);
    } while (rc == NO_ERROR);
    CHECK(rc == ERROR_NO_MORE_FILES);
    CHECK(DosFindClose(h) == NO_ERROR);
  }

  // Any other device refuses every path service; the console would read the
  // fuzzer's standard input.
  const std::string device = device_name(path);
  if (!device.empty() && device != "nul") {
    CHECK(hp != NO_ERROR && hp != ERROR_FILE_NOT_FOUND && hp != ERROR_PATH_NOT_FOUND);
    CHECK(snapshot() == snapshot_text);
    return 0;
  }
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
      auto it = drive_files.find(real_path(named));
      CHECK(it != drive_files.end());
      CHECK(got == it->second);
    }
  }

  CHECK(snapshot() == snapshot_text);
  return 0;
}
