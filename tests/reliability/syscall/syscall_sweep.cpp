// Faults at the system calls of the built x11cfg, injected by strace.
//
//   syscall_sweep FS KIND TOOL X11CFG [all|middle]
//     FS: plain | overlay; KIND: typical | refresh | old_archive;
//     TOOL: works | fails (the stand-in index tool exits 3)
//
// The drive tree of the run kind (as in test_sweep.cpp) is made on tmpfs
// (/dev/shm), or, for "overlay", is the lower layer of an overlay mounted
// over drive C with the default options (layers on tmpfs too; root only).
// A fault-free run under `strace -o` gives each system call of x11cfg's own
// process and how often it is made; the calls before the first one that
// names the drive tree are the loader's and the C runtime's start, and are
// left out. Then, for call n of each kind (every n with "all", the middle one
// with "middle", else the first, the middle and the last one of each kind),
// on a fresh tree:
//   - the call fails with EIO, ENOSPC, EACCES and EROFS
//     (`strace -e inject=CALL:error=E:when=n`; not a close, see below), and
//     the process is killed there (`signal=SIGKILL`);
//   - afterwards CONFIG.TCP is the old text or the new one, or gone with the
//     whole new text in another file of the root (the replacement window);
//     every former active, staged and archived font is in its family's
//     active, staging or archive directory with its bytes; exit 0 only with
//     the expected tree; any other exit status is the injected error's OS/2
//     code (31, 112, 5, 19; with the failing tool also that plus 3, or 3),
//     or -2, -3, -4 (254, 253, 252), the codes the README lists for a
//     failed temporary file, an unreadable CONFIG.TCP and staged fonts kept;
//   - a clean rerun (working tool) exits 0 and leaves the expected tree,
//     written out by hand below, with no temporary file of x11cfg
//     (".x11cfg-*") anywhere;
//   - a kill is also followed, on a fresh case, by the installer staging its
//     fonts again and then the rerun, with the same expectation.
// A few sequences of two faults in a row (the second in the rerun) end with
// a clean rerun too. Each case is printed before it runs, so that a timeout
// names it. Cases that fail for a reason the open mends will remove are in
// `known_failures`, each tied to its case in the issue; they are counted and
// printed, not failed.
//
// Exits 0 when every case held, 1 otherwise, 77 (skipped) with a message
// when strace is missing or, for the overlay, without root.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sweep_files.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // path below the root -> bytes; directories end in '/'

const std::string kCapture = "c/TCPIP/mkfontdr.log";

struct Family {
  std::string active, staging, archive;
};
const Family kFamilies[] = {
    {"c/TCPIP/X11/misc", "c/TCPIP/X11/miscPM", "c/TCPIP/X11/miscPCF"},
    {"c/TCPIP/X11/75dpi", "c/TCPIP/X11/75dpiPM", "c/TCPIP/X11/75dpiPCF"},
};

// ---- The trees ------------------------------------------------------------------

// The fonts of each kind, «role name» as their bytes (tests/support/install.cpp
// has the same for the in-process sweeps).
struct Put {
  int family;
  int dir;  // 0 active, 1 staging, 2 archive
  const char* role;
  std::vector<const char*> names;
};

std::vector<Put> fonts_of(const std::string& kind) {
  if (kind == "typical")
    return {{0, 0, "active", {"6x13.pcf", "cursor.pcf", "hanglg16.pcf", "jiskan16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}},
            {0, 1, "staged", {"6x13.xfn", "cursor.xfn", "fixed.xfn", "fonts.dir", "fonts.ali"}},
            {1, 0, "active", {"courR12.pcf", "helvR12.pcf", "fonts.dir"}},
            {1, 1, "staged", {"courR12.xfn", "helvR12.xfn", "fonts.dir", "fonts.ali"}}};
  if (kind == "refresh_one")  // the flush order only: 75dpi refreshes a batch of one font
    return {{0, 0, "active", {"6x13.xfn", "cursor.xfn", "hanglg16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}},
            {0, 2, "archive", {"6x13.pcf", "cursor.pcf"}},
            {0, 1, "staged", {"6x13.xfn", "fixed.xfn", "fonts.dir", "fonts.ali"}},
            {1, 0, "active", {"courR12.xfn", "fonts.dir", "fonts.ali"}},
            {1, 2, "archive", {"courR12.pcf"}},
            {1, 1, "staged", {"helvR12.xfn", "fonts.dir", "fonts.ali"}}};
  if (kind == "refresh")
    return {{0, 0, "active", {"6x13.xfn", "cursor.xfn", "hanglg16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}},
            {0, 2, "archive", {"6x13.pcf", "cursor.pcf"}},
            {0, 1, "staged", {"6x13.xfn", "fixed.xfn", "fonts.dir", "fonts.ali"}},
            {1, 0, "active", {"courR12.xfn", "fonts.dir", "fonts.ali"}},
            {1, 2, "archive", {"courR12.pcf"}},
            {1, 1, "staged", {"courR12.xfn", "helvR12.xfn", "fonts.dir", "fonts.ali"}}};
  return {{0, 0, "active", {"6x13.pcf", "cursor.pcf", "jiskan16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}},
          {0, 2, "old archive", {"6x13.pcf", "k14.pcf", "olderfont.pcf", "fonts.dir"}},
          {0, 1, "staged", {"6x13.xfn", "cursor.xfn", "fonts.dir", "fonts.ali"}},
          {1, 0, "active", {"courR12.pcf", "fonts.dir"}},
          {1, 2, "old archive", {"courR12.pcf", "fonts.dir"}},
          {1, 1, "staged", {"courR12.xfn", "fonts.dir", "fonts.ali"}}};
}

const std::string& dir_of(const Family& f, int d) { return d == 0 ? f.active : d == 1 ? f.staging : f.archive; }

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Drive C of `kind` under `root` (which holds c/ afterwards).
void build_tree(const std::string& root, const std::string& kind) {
  write_file(root + "/c/CONFIG.TCP", kOldConfigTcp);
  write_file(root + "/c/TCPIP/bin/mkfontdr.exe", kSweepToolScript);
  ::chmod((root + "/c/TCPIP/bin/mkfontdr.exe").c_str(), 0755);
  for (const Put& p : fonts_of(kind)) {
    const std::string dir = root + "/" + dir_of(kFamilies[p.family], p.dir);
    fs::create_directories(dir);
    for (const char* n : p.names) write_file(dir + "/" + n, std::string(p.role) + " " + n + "\n");
  }
}

// What the installer does to stage the fonts again: the staging
// directories with their files, as before the first run.
void restage(const std::string& root, const std::string& kind) {
  for (const Put& p : fonts_of(kind)) {
    if (p.dir != 1) continue;
    const std::string dir = root + "/" + kFamilies[p.family].staging;
    fs::create_directories(dir);
    for (const char* n : p.names) write_file(dir + "/" + n, std::string(p.role) + " " + n + "\n");
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything below root/c, hidden names included.
Files walk(const std::string& root) {
  Files out;
  std::error_code ec;
  if (!fs::is_directory(root + "/c", ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root + "/c", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink(ec)) out[rel] = "->";
    else if (it->is_directory(ec)) out[rel + "/"] = "";
    else out[rel] = read_file(it->path().string());
  }
  return out;
}

bool is_temp_config(const std::string& rel) {  // c/NNNN
  return rel.size() == 6 && rel.compare(0, 2, "c/") == 0 &&
         rel.find_first_not_of("0123456789", 2) == std::string::npos;
}

bool is_x11cfg_temporary(const std::string& rel) {
  const std::size_t slash = rel.find_last_of('/', rel.size() - 2);
  return rel.compare(slash + 1, 8, ".x11cfg-") == 0;
}

// Where `now` differs from the expected tree: "-missing ~changed +extra".
std::string differences(const Files& now, const std::string& kind) {
  return tree_differences(now, expected_after_run(kind), [](const std::string& p) {
    return p == kCapture || is_temp_config(p) || p.find("/.x11cfg-") != std::string::npos;
  });
}

// Symptoms of one case: a tag the known failures match, and what was seen.
struct Symptom {
  std::string tag, detail;
};

// The files of each family's directories in a tree, by family and role.
Files files_in(const Files& tree, const std::string& dir) {
  Files in;
  for (const auto& [p, b] : tree) {
    if (p.size() <= dir.size() + 1 || p.compare(0, dir.size() + 1, dir + "/") != 0) continue;
    const std::string name = p.substr(dir.size() + 1);
    if (name.find('/') == std::string::npos) in[name] = b;
  }
  return in;
}

bool is_index(const std::string& n) { return n == "fonts.dir" || n == "fonts.ali"; }

// The invariants after a run that ended with `status` (exit code, or 128 +
// signal), for an injected OS/2 code `code` (0 for a kill).
// What accepted the last exit status check_after_fault saw, for the log.
std::string accepted_by;

// The results other than the fault's own code that a fault at a call may
// give, each with the calls whose failure leads there (README, "Faults at the
// system calls"): -2 (254) the temporary file for the new CONFIG.TCP could not
// be made or written; -3 (253) CONFIG.TCP could not be read; -4 (252) a look
// at the fonts failed in a way that keeps the staged fonts; 15 the drive's
// root could not be looked at (nothing touched, checked below).
struct OtherCode {
  int status;
  std::set<std::string> calls;
};
const std::vector<OtherCode> kOtherCodes = {
    {254, {"openat", "newfstatat", "write", "fsync", "fdatasync"}},
    {253, {"openat", "newfstatat", "read"}},
    {252, {"openat", "openat2", "newfstatat", "getdents64", "getxattrat"}},
    {15, {"openat", "openat2", "newfstatat"}},
};

bool other_code(const std::string& call, int status) {
  for (const OtherCode& o : kOtherCodes)
    if (o.status == status && o.calls.count(call)) return true;
  return false;
}

void check_after_fault(const Files& before, const Files& now, const Files& clean, const std::string& kind,
                       const std::string& call, bool tool_fails, int status, int code, std::vector<Symptom>& out) {
  accepted_by.clear();
  // The one pread64 of a run looks for a final Ctrl-Z of the index tool's
  // output file, which it opens to append: a file that cannot be opened
  // leaves the output on the console, and the run goes on as documented.
  if (code == 38 && status == 0 && call != "pread64") out.push_back({"early", "exit 0 after a read that ended early"});
  auto config = now.find("c/CONFIG.TCP");
  if (config == now.end()) {
    bool whole = false;
    for (const auto& [p, b] : now)
      if (p.compare(0, 2, "c/") == 0 && p.find('/', 2) == std::string::npos && b == kNewConfigTcp) whole = true;
    if (!whole) out.push_back({"config", "CONFIG.TCP gone without the whole new text in another file"});
  } else if (config->second != kOldConfigTcp && config->second != kNewConfigTcp) {
    out.push_back({"config", "CONFIG.TCP neither old nor new"});
  }
  for (int f = 0; f < 2; ++f) {
    const Family& fam = kFamilies[f];
    const Files b_active = files_in(before, fam.active), b_staging = files_in(before, fam.staging),
                b_archive = files_in(before, fam.archive);
    const Files active = files_in(now, fam.active), staging = files_in(now, fam.staging),
                archive = files_in(now, fam.archive);
    auto holds = [](const Files& where, const std::string& n, const std::string& bytes) {
      auto it = where.find(n);
      return it != where.end() && it->second == bytes;
    };
    for (const auto& font : b_active) {
      const std::string& n = font.first;
      const std::string& bytes = font.second;
      if (is_index(n)) continue;
      auto staged = b_staging.find(n);
      auto fits = [&](const Files& w) {
        return holds(w, n, bytes) || (staged != b_staging.end() && holds(w, n, staged->second));
      };
      if (!fits(active) && !fits(archive)) out.push_back({"lost", fam.active + "/" + n});
    }
    for (const auto& [n, bytes] : b_staging)
      if (n != "fonts.dir" && !holds(active, n, bytes) && !holds(staging, n, bytes))
        out.push_back({"lost", fam.staging + "/" + n});
    if (kind == "refresh")
      for (const auto& [n, bytes] : b_archive)
        if (!holds(archive, n, bytes)) out.push_back({"lost", fam.archive + "/" + n});
  }
  const std::string diff = differences(now, kind);
  if (status == 0 && !diff.empty()) out.push_back({"exit0", "exit 0 with the work not done:" + diff});
  if (status == 0 && tool_fails) out.push_back({"exit0", "exit 0 though the index tool failed"});
  if (code != 0 && status != 0) {
    // The fault's own code, plus 5 for each later step of the same branch
    // that finds the failed one's object in its way (the sum the README
    // describes); -2, -3, -4; 15 (drive not mapped) when the drive root could
    // not be looked at and nothing was touched. With the failing tool, its 3
    // on top, or alone when the fault changed no outcome.
    const std::set<int> listed = {254, 253, 252};
    auto fault_sum = [&](int rest) { return rest >= code && (rest - code) % 5 == 0 && rest - code <= 25; };
    bool ok = false;
    auto rule = [&](bool holds, const std::string& why) {
      if (holds && !ok) accepted_by = why;
      ok = ok || holds;
    };
    rule(fault_sum(status), status == code ? "its own code" : "its code and later steps");
    rule(listed.count(status) != 0 && other_code(call, status), "listed for the call");
    rule(status == 15 && now == before && other_code(call, status), "15, nothing touched");
    // EACCES is how the kernel refuses a lock another process holds: the
    // run lock's answer is then 32, with nothing changed.
    // (Its own lock file, made just before, may stay; the next run takes it.)
    auto without_locks = [](Files t) {
      t.erase("c/.x11cfg-config.lock");
      t.erase("c/TCPIP/X11/.x11cfg-fonts.lock");
      return t;
    };
    rule(status == 32 && code == 5 && without_locks(now) == without_locks(before), "32, the lock refused");
    // EACCES at the look at the program to start or its interpreter is the
    // program's refusal, which DosExecPgm answers with 193 (as the kernel's
    // EACCES at the start itself).
    rule(status == 193 && code == 5 && (call == "newfstatat" || call == "openat" || call == "faccessat2"),
         "193, the start refused");
    // With the failing tool: its 3 on top; 3 alone only when the fault
    // changed nothing, the tree as the fault-free run with that tool left it
    // (a lock file whose removal failed aside, as for exit 0: the next run
    // takes it over).
    if (tool_fails) {
      rule(fault_sum(status - 3), "the tool's 3 on top");
      rule(status == 3 && without_locks(now) == without_locks(clean), "3, the fault-free outcome");
      if (status == 3 && !ok) {
        const std::string diff = tree_differences(without_locks(now), without_locks(clean));
        bool temps_only = true;
        for (const auto& [p, b] : now)
          if (!clean.count(p) && !is_temp_config(p)) temps_only = false;
        for (const auto& [p, b] : clean)
          if (!now.count(p) || now.at(p) != b) temps_only = false;
        out.push_back({temps_only ? "tempkept" : "code", "exit 3 with another tree than the fault-free run's:" + diff});
        return;
      }
    }
    if (!ok) out.push_back({"code", "exit " + std::to_string(status) + " for an injected " + std::to_string(code)});
  }
}

void check_final(const Files& now, const std::string& kind, int status, std::vector<Symptom>& out,
                 const std::string& what) {
  for (const auto& [p, b] : now)
    if (is_x11cfg_temporary(p)) out.push_back({"temp", what + " left " + p});  // NOLINT(performance-inefficient-string-concatenation)
  const std::string diff = differences(now, kind);
  if (!now.count("c/CONFIG.TCP")) {
    // The replacement window of an earlier run: the rerun cannot read it.
    out.push_back({"noconfig", what + " exited " + std::to_string(status) + " without CONFIG.TCP:" + diff});
    return;
  }
  if (status != 0) out.push_back({"rerun", what + " exited " + std::to_string(status)});
  if (!diff.empty()) out.push_back({"rerun", what + " left not the expected tree:" + diff});
}

// ---- Running ----------------------------------------------------------------------

struct Setup {
  std::string fs, kind, x11cfg, work, root;
  bool tool_fails = false;
  bool overlay = false;
};

// A fresh drive C: rebuilt on tmpfs, or the overlay's upper layer emptied
// and the overlay mounted again over the pristine lower layer.
std::string fresh_tree(const Setup& s) {
  std::error_code ec;
  if (!s.overlay) {
    fs::remove_all(s.root + "/c", ec);
    build_tree(s.root, s.kind);
    return "";
  }
  const std::string c = s.root + "/c";
  ::umount2(c.c_str(), MNT_DETACH);
  fs::remove_all(s.work + "/upper", ec);
  fs::remove_all(s.work + "/ovwork", ec);
  fs::create_directories(s.work + "/upper");
  fs::create_directories(s.work + "/ovwork");
  fs::create_directories(c);
  const std::string options =
      "lowerdir=" + s.work + "/lower/c,upperdir=" + s.work + "/upper,workdir=" + s.work + "/ovwork";
  if (::mount("overlay", c.c_str(), "overlay", 0, options.c_str()) != 0)
    return std::string("mount overlay: ") + std::strerror(errno);
  return "";
}

constexpr int kHung = 1000;  // run_x11cfg's status of a run that did not end

// Runs x11cfg on the tree, under strace with `strace_args` unless empty;
// returns its status (exit code, or 128 + signal). Every process the run
// left (an index tool of a killed run) is waited for: this process is their
// subreaper. Started with posix_spawn, not fork: a fork copies this
// process's page tables, which under AddressSanitizer (hundreds of
// megabytes of shadow and quarantine) cost more than the run itself.
int run_x11cfg(const Setup& s, const std::vector<std::string>& strace_args, bool tool_fails) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const std::string key = v.substr(0, v.find('='));
    if (key != "OS2_ROOT" && key != "RUNCMDOUTPUTFILE" && key != "X11CFG_SWEEP_TOOL_FAILS" && key != "ASAN_OPTIONS")
      env.push_back(v);
  }
  env.push_back("OS2_ROOT=" + s.root);
  env.push_back("RUNCMDOUTPUTFILE=C:\\TCPIP\\mkfontdr.log");
  if (tool_fails) env.emplace_back("X11CFG_SWEEP_TOOL_FAILS=1");
  const char* old = std::getenv("ASAN_OPTIONS");
  std::string asan = old != nullptr ? old : "";
  // LeakSanitizer stops the world with ptrace, which a traced process
  // cannot.
  if (!strace_args.empty()) asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=0";
  if (!asan.empty()) env.push_back("ASAN_OPTIONS=" + asan);

  std::vector<std::string> args;
  if (!strace_args.empty() && strace_args[0] == "--seccomp") {
    args = {fs::read_symlink("/proc/self/exe").string(), "--inject-seccomp"};
    args.insert(args.end(), strace_args.begin() + 1, strace_args.end());
  } else if (!strace_args.empty()) {
    args = {"strace", "-q"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
  }
  for (const char* a : {s.x11cfg.c_str(), "C", "C:\\TCPIP", "myhost"}) args.emplace_back(a);
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> v;
    v.reserve(texts.size() + 1);
    for (std::string& t : texts) v.push_back(t.data());
    v.push_back(nullptr);
    return v;
  };
  std::vector<char*> argv = pointers(args), envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, s.work.c_str());
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return 127;
  // A run takes milliseconds; one still going after a minute hangs, and
  // the whole group (strace, x11cfg, its tool) is ended.
  int st = 0;
  bool hung = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      hung = true;
      break;
    }
    ::usleep(1000);
  }
  int other = 0;
  while (::waitpid(-1, &other, 0) > 0) {
  }
  if (hung) return kHung;
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

// One call of one kind: strace's name and its number among the calls of that
// name since the process started.
struct Call {
  std::string name;
  unsigned long when = 0;
};

struct Fault {
  const char* name;  // EIO ... or KILL
  int os2;           // the OS/2 code it maps to; 0 for the kill
};
const Fault kFaults[] = {{"EIO", 31}, {"ENOSPC", 112}, {"EACCES", 5}, {"EROFS", 19}, {"KILL", 0}};
// A read that ends early: 0 (the end of the file) before the size the file
// had when it was opened; the run must fail with ERROR_HANDLE_EOF.
const Fault kEarlyEnd = {"EOF", 38};

// strace 6.1 names getxattrat (Linux 6.13) by its number only.
const char kGetxattratNumbered[] = "syscall_0x1d0";
constexpr int kGetxattratNr = 464;

// The arguments of a faulted run: strace's, or for getxattrat those of this
// program's own injector (inject_seccomp), marked by a first "--seccomp".
std::vector<std::string> inject_args(const Call& c, const Fault& f, const std::string& out) {
  if (c.name == "getxattrat")
    return {"--seccomp", std::to_string(kGetxattratNr), f.os2 == 0 ? "KILL" : f.name, std::to_string(c.when), out};
  const std::string what = f.os2 == 0                   ? "signal=SIGKILL"
                           : std::string(f.name) == "EOF" ? "retval=0"
                                                          : std::string("error=") + f.name;
  return {"-o", out, "-e", "trace=" + c.name, "-e", "inject=" + c.name + ":" + what + ":when=" + std::to_string(c.when)};
}

// One call of the fault-free run of x11cfg's own code and its call site.
struct Traced {
  std::string call;
  unsigned long when;
  std::string site;  // file:line, "?" when no frame of x11cfg was seen
};

// The address of the call in a stack frame line of strace -k (" > FILE(SYMBOL+OFF)
// [0xADDR]") when it is one of `module` ("FILE("), else "".
std::string frame_address(const std::string& line, const std::string& module) {
  const std::size_t bracket = line.rfind("[0x");
  if (line.find(module) == std::string::npos || bracket == std::string::npos) return "";
  // The return address: the call is the byte before it.
  const unsigned long a = std::stoul(line.substr(bracket + 1), nullptr, 16) - 1;
  std::ostringstream hex;
  hex << "0x" << std::hex << a;
  return hex.str();
}

// The source line of each return address less one (of x11cfg), by addr2line.
std::map<std::string, std::string> source_lines(const std::string& exe, const std::set<std::string>& addresses,
                                                const std::string& list) {
  std::map<std::string, std::string> out;
  if (addresses.empty()) return out;
  {
    std::ofstream f(list);
    for (const std::string& a : addresses) f << a << "\n";
  }
  std::string cmd = "addr2line -e '" + exe + "' < '" + list + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  auto it = addresses.begin();
  while (it != addresses.end() && std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // " (discriminator N)" tells apart calls on one line; a line is the site.
    if (std::size_t d = l.find(" (discriminator"); d != std::string::npos) l.erase(d);
    if (std::size_t slash = l.rfind('/'); slash != std::string::npos) l.erase(0, slash + 1);
    out[*it++] = l;
  }
  ::pclose(p);
  return out;
}

// The call site strace's output `out` of a faulted run under -k shows for the
// call it struck.
std::string struck_site(const std::string& out, const std::string& module, const std::string& list) {
  std::ifstream in(out);
  std::string line, address;
  bool after = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, " > ") == 0) {
      if (address.empty()) address = frame_address(line, module);
      continue;
    }
    if (after || line.compare(0, 3, "+++") == 0) break;
    address.clear();
    after = line.find("(INJECTED)") != std::string::npos;
  }
  if (address.empty()) return "?";
  auto lines = source_lines(module.substr(0, module.size() - 1), {address}, list);
  return lines.count(address) ? lines[address] : "?";
}


// The OS/2 code a run answers an injected fault with. A program is started
// with posix_spawn, whose one result is the error of the new process or of
// the program it starts; EACCES there is the program's refusal (193).
int os2_code(const std::string& call, const Fault& f) {
  if ((call == "clone" || call == "clone3" || call == "vfork") && f.os2 == 5) return 193;
  return f.os2;
}

// Whether strace's output shows the injection struck.
bool struck(const std::string& out, const Fault& f) {
  const std::string text = read_file(out);
  return f.os2 == 0 ? text.find("killed by SIGKILL") != std::string::npos
                    : text.find("(INJECTED)") != std::string::npos;
}

// syscall_sweep --inject-seccomp NR FAULT WHEN OUT PROGRAM ARGS...: runs
// PROGRAM with system call NR failing with FAULT (EIO ...) at its WHEN-th
// call in PROGRAM's own process, or the process killed there (KILL), as
// strace's inject would; writes what strace would say of the strike to OUT
// and ends as PROGRAM did. For calls strace cannot name: a seccomp filter
// hands each such call to this process (user notification), which lets all
// others go on unchanged.
int inject_seccomp(char** argv) {
  const int nr = std::atoi(argv[2]);
  const std::string fault = argv[3];
  const unsigned long when = std::stoul(argv[4]);
  const std::string out = argv[5];
  const std::map<std::string, int> codes = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EROFS", EROFS}};
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 125;
  const pid_t child = ::fork();
  if (child < 0) return 125;
  if (child == 0) {
    ::close(sv[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(125);
    const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (listener < 0) ::_exit(125);
    // The listener goes to the supervisor, which alone answers it.
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int lfd = static_cast<int>(listener);
    std::memcpy(CMSG_DATA(c), &lfd, sizeof lfd);
    if (::sendmsg(sv[1], &msg, 0) != 1) ::_exit(125);
    ::close(lfd);
    ::close(sv[1]);
    ::execv(argv[6], argv + 6);
    ::_exit(127);
  }
  ::close(sv[1]);
  char data = 0;
  iovec iov{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int listener = -1;
  if (::recvmsg(sv[0], &msg, 0) == 1 && CMSG_FIRSTHDR(&msg) != nullptr)
    std::memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof listener);
  ::close(sv[0]);
  unsigned long seen = 0;
  std::string said;
  int st = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &st, WNOHANG);
    if (done == child) break;
    pollfd pfd{listener, POLLIN, 0};
    if (listener < 0 || ::poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) {
      if (listener < 0) ::usleep(20000);
      continue;
    }
    seccomp_notif req{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
    seccomp_notif_resp resp{};
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // Only the program's own process counts, as strace without -f does.
    if (static_cast<pid_t>(req.pid) == child && ++seen == when) {
      if (fault == "KILL") {
        ::kill(child, SIGKILL);
        said = "+++ killed by SIGKILL +++\n";
      } else {
        resp.flags = 0;
        resp.error = -codes.at(fault);
        said = "syscall_" + std::to_string(nr) + "(...) = -1 " + fault + " (INJECTED)\n";
      }
    }
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
  std::ofstream(out) << said;
  if (WIFSIGNALED(st)) {
    std::signal(WTERMSIG(st), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(st));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 125;
}

// ---- Known failures ---------------------------------------------------------------
//
// Cases known to fail, each naming the issue and case it belongs to (a
// mend that has not landed). A symptom of a case matches an entry when every
// non-empty field matches ("*" and "" match anything); any other failing
// case fails the test.
struct Known {
  const char* issue;
  const char* fs;       // plain | overlay | *
  const char* kind;     // typical | refresh | old_archive | *
  const char* tool;     // works | fails | *
  const char* call;     // a system call, or *
  const char* fault;    // EIO ... KILL, or *
  const char* sequence; // fault | restage | double | *
  const char* tag;      // config lost exit0 code rerun temp struck tempkept unreached
};

const std::vector<Known> known_failures = {
    // With the failing tool the run deletes its unused temporary file (the
    // new CONFIG.TCP text, c/0001); when that delete fails, the file stays
    // and the result is 3 all the same. Nothing is lost (a later run takes
    // the next name), but the failure is not in the result. The delete's
    // unlinkat fails it, and so does a call of its lookup that a case
    // meant for another site strikes when timing moves the calls (seen at
    // a newfstatat in the sanitizer build on two loaded cores).
    {"28, point 7 (found by the check of exit 3)", "*", "*", "fails", "*", "*", "*", "tempkept"},
};

bool field(const char* pattern, const std::string& value) {
  return pattern == nullptr || *pattern == 0 || std::strcmp(pattern, "*") == 0 || value == pattern;
}

struct CaseId {
  std::string fs, kind, tool, call, fault, sequence;
  std::string text;  // for messages
};

const char* known_case(const CaseId& id, const Symptom& s) {
  for (const Known& k : known_failures)
    if (field(k.fs, id.fs) && field(k.kind, id.kind) && field(k.tool, id.tool) && field(k.call, id.call) &&
        field(k.fault, id.fault) && field(k.sequence, id.sequence) && field(k.tag, s.tag))
      return k.issue;
  return nullptr;
}

// The figures of each row, pinned: the calls of each kind the fault-free run
// makes (those swept) and the cases at the calls of each kind. A change
// fails the row and prints the new figures to pin here: a step dropped or a
// call added is seen, and the sweep cannot shrink unseen (for the kinds a
// lookup makes the figure is a floor, see `lookups`). Filled from the
// rows' own "figures" lines (the same in both builds). The call sites are
// not pinned: a few show only when a table of a directory's names has gone
// stale before a lookup, which depends on timing, and the sanitizer build
// makes the same calls from more source lines (it inlines less).
struct Pin {
  const char* row;  // FS KIND TOOL
  const char* calls;
  unsigned long cases;
};

// clang-format off
const std::vector<Pin> kPins = {
    {"plain typical works", "clone3 2 close 169 dup2 8 fcntl 66 fsync 23 getcwd 1 getdents64 40 geteuid 4 getxattrat 17 inotify_add_watch 4 inotify_init1 1 inotify_rm_watch 4 lseek 1 lsetxattr 1 newfstatat 379 openat 109 openat2 55 pread64 1 prlimit64 2 read 20 readlink 5 renameat2 9 rt_sigprocmask 4 unlinkat 6 wait4 2 write 2",
     382},
    {"plain typical fails", "clone3 1 close 99 dup2 4 fcntl 44 fsync 1 getcwd 1 getdents64 27 geteuid 3 getxattrat 8 inotify_add_watch 2 inotify_init1 1 inotify_rm_watch 2 lseek 1 newfstatat 264 openat 69 openat2 27 prlimit64 1 read 11 readlink 5 renameat2 5 rt_sigprocmask 2 unlinkat 3 wait4 1 write 1",
     313},
    {"plain refresh works", "clone3 2 close 205 copy_file_range 8 dup2 8 fchown 4 fcntl 86 fdatasync 4 fgetxattr 4 fsync 31 getcwd 1 getdents64 58 geteuid 12 getpid 1 getxattrat 43 inotify_add_watch 4 inotify_init1 1 inotify_rm_watch 4 lseek 1 lsetxattr 1 newfstatat 346 openat 113 openat2 89 pread64 1 prlimit64 2 read 20 readlink 5 renameat 6 renameat2 4 rt_sigprocmask 4 unlinkat 12 utimensat 4 wait4 2 write 2",
     500},
    {"plain refresh fails", "clone3 1 close 90 copy_file_range 4 dup2 4 fchown 2 fcntl 46 fdatasync 2 fgetxattr 2 fsync 6 getcwd 1 getdents64 28 geteuid 7 getpid 1 getxattrat 19 inotify_add_watch 2 inotify_init1 1 inotify_rm_watch 2 lseek 1 newfstatat 185 openat 50 openat2 37 prlimit64 1 read 11 readlink 5 renameat 3 renameat2 1 rt_sigprocmask 2 unlinkat 5 utimensat 2 wait4 1 write 1",
     405},
    {"plain old_archive works", "clone3 2 close 189 dup2 8 fcntl 82 fsync 23 getcwd 1 getdents64 56 geteuid 4 getxattrat 25 inotify_add_watch 4 inotify_init1 1 inotify_rm_watch 4 lseek 1 lsetxattr 1 newfstatat 400 openat 119 openat2 65 pread64 1 prlimit64 2 read 20 readlink 5 renameat2 8 rt_sigprocmask 4 unlinkat 14 wait4 2 write 2",
     382},
    {"plain old_archive fails", "clone3 1 close 108 dup2 4 fcntl 52 fsync 1 getcwd 1 getdents64 35 geteuid 3 getxattrat 13 inotify_add_watch 2 inotify_init1 1 inotify_rm_watch 2 lseek 1 newfstatat 272 openat 73 openat2 32 prlimit64 1 read 11 readlink 5 renameat2 4 rt_sigprocmask 2 unlinkat 8 wait4 1 write 1",
     313},
    {"overlay typical works", "clone3 2 close 250 dup2 8 fchmod 25 fchown 25 fcntl 117 fdatasync 8 fgetxattr 25 fsync 47 getcwd 1 getdents64 70 geteuid 29 getpid 1 getxattrat 17 inotify_add_watch 4 inotify_init1 1 inotify_rm_watch 4 lseek 1 lsetxattr 1 mkdirat 4 newfstatat 477 openat 190 openat2 55 pread64 1 prlimit64 2 read 60 readlink 5 renameat2 17 rt_sigprocmask 4 syncfs 4 unlinkat 39 utimensat 25 wait4 2 write 29",
     539},
    {"overlay typical fails", "clone3 1 close 145 dup2 4 fchmod 15 fchown 15 fcntl 73 fdatasync 4 fgetxattr 15 fsync 13 getcwd 1 getdents64 43 geteuid 18 getpid 1 getxattrat 8 inotify_add_watch 2 inotify_init1 1 inotify_rm_watch 2 lseek 1 mkdirat 2 newfstatat 321 openat 115 openat2 27 prlimit64 1 read 36 readlink 5 renameat2 9 rt_sigprocmask 2 syncfs 2 unlinkat 22 utimensat 15 wait4 1 write 17",
     469},
    {"overlay refresh works", "clone3 2 close 205 copy_file_range 8 dup2 8 fchown 4 fcntl 86 fdatasync 4 fgetxattr 4 fsync 31 getcwd 1 getdents64 58 geteuid 12 getpid 1 getxattrat 43 inotify_add_watch 4 inotify_init1 1 inotify_rm_watch 4 lseek 1 lsetxattr 1 newfstatat 346 openat 113 openat2 89 pread64 1 prlimit64 2 read 20 readlink 5 renameat 6 renameat2 4 rt_sigprocmask 4 unlinkat 12 utimensat 4 wait4 2 write 2",
     500},
    {"overlay refresh fails", "clone3 1 close 90 copy_file_range 4 dup2 4 fchown 2 fcntl 46 fdatasync 2 fgetxattr 2 fsync 6 getcwd 1 getdents64 28 geteuid 7 getpid 1 getxattrat 19 inotify_add_watch 2 inotify_init1 1 inotify_rm_watch 2 lseek 1 newfstatat 185 openat 50 openat2 37 prlimit64 1 read 11 readlink 5 renameat 3 renameat2 1 rt_sigprocmask 2 unlinkat 5 utimensat 2 wait4 1 write 1",
     405},
    {"overlay old_archive works", "clone3 2 close 261 dup2 8 fchmod 21 fchown 21 fcntl 127 fdatasync 8 fgetxattr 21 fsync 47 getcwd 1 getdents64 84 geteuid 25 getpid 1 getxattrat 25 inotify_add_watch 4 inotify_init1 1 inotify_rm_watch 4 lseek 1 lsetxattr 1 mkdirat 4 newfstatat 485 openat 191 openat2 65 pread64 1 prlimit64 2 read 52 readlink 5 renameat2 16 rt_sigprocmask 4 syncfs 4 unlinkat 43 utimensat 21 wait4 2 write 25",
     535},
    {"overlay old_archive fails", "clone3 1 close 150 dup2 4 fchmod 13 fchown 13 fcntl 79 fdatasync 4 fgetxattr 13 fsync 13 getcwd 1 getdents64 51 geteuid 16 getpid 1 getxattrat 13 inotify_add_watch 2 inotify_init1 1 inotify_rm_watch 2 lseek 1 mkdirat 2 newfstatat 323 openat 115 openat2 32 prlimit64 1 read 32 readlink 5 renameat2 8 rt_sigprocmask 2 syncfs 2 unlinkat 25 utimensat 13 wait4 1 write 15",
     467},
};
// clang-format on

// Cases whose call may not come, each with its reason; any other case whose
// call does not come (after a second try) fails. The calls a name lookup
// makes come in a number that depends on timing (a table of a changed
// directory's names answers for 100 ms only): a faulted run faster than the
// fastest of the three reference runs may end before their last one, even
// traced like it (seen on a machine at load 40, 12 of 597 cases of a row).
struct Unreachable {
  const char* fs;
  const char* kind;
  const char* tool;
  const char* call;
  const char* reason;
};
const std::vector<Unreachable> unreachable = {
    {"*", "*", "*", "close", "a lookup's call: their number varies with timing"},
    {"*", "*", "*", "fcntl", "a lookup's call: their number varies with timing"},
    {"*", "*", "*", "getdents64", "a lookup's call: their number varies with timing"},
    {"*", "*", "*", "newfstatat", "a lookup's call: their number varies with timing"},
    {"*", "*", "*", "openat", "a lookup's call: their number varies with timing"},
};

const char* unreachable_reason(const CaseId& id) {
  for (const Unreachable& u : unreachable)
    if (field(u.fs, id.fs) && field(u.kind, id.kind) && field(u.tool, id.tool) && field(u.call, id.call))
      return u.reason;
  return nullptr;
}

struct Tally {
  unsigned long cases = 0, held = 0, known = 0, failed = 0, unreached = 0;
  std::map<std::string, unsigned long> by_issue_case;
  std::vector<std::string> failures;
};

void account(Tally& t, const CaseId& id, const std::vector<Symptom>& symptoms) {
  ++t.cases;
  if (symptoms.empty()) {
    ++t.held;
    return;
  }
  std::set<std::string> known;
  std::string unknown;
  for (const Symptom& s : symptoms) {
    const char* k = known_case(id, s);
    if (k != nullptr) known.insert(k);
    else unknown += " [" + s.tag + "] " + s.detail + ";";
  }
  if (unknown.empty()) {
    ++t.known;
    for (const std::string& k : known) ++t.by_issue_case[k];
    std::string ks;
    for (const std::string& k : known) ks += " " + k;
    std::cout << "  known failure (issue" << ks << ")";
    for (const Symptom& s : symptoms) std::cout << " [" << s.tag << "] " << s.detail << ";";
    std::cout << std::endl;
  } else {
    ++t.failed;
    t.failures.push_back(id.text + ":" + unknown);
    std::cout << "  FAILED:" << unknown << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 6 && std::string(argv[1]) == "--inject-seccomp") return inject_seccomp(argv);
  if (argc < 5) {
    std::cerr << "usage: syscall_sweep plain|overlay typical|refresh|old_archive works|fails X11CFG [all|middle]\n";
    return 2;
  }
  Setup s;
  s.fs = argv[1];
  s.kind = argv[2];
  s.tool_fails = std::string(argv[3]) == "fails";
  s.x11cfg = fs::absolute(argv[4]).string();
  const bool all = argc > 5 && std::string(argv[5]) == "all";
  const bool middle = argc > 5 && std::string(argv[5]) == "middle";
  // The test command runs a part of the plan (see `part` below) unless
  // X11CFG_LONG_TESTS is set (and not 0).
  const char* extent = std::getenv("X11CFG_LONG_TESTS");
  const bool whole = all || middle || (extent != nullptr && *extent != 0 && std::string(extent) != "0");
  s.overlay = s.fs == "overlay";
  const std::string name = "syscall sweep " + s.fs + " " + s.kind + (s.tool_fails ? " (tool fails)" : "");
  auto skip = [&](const std::string& why) {
    std::cout << name << ": skipped: " << why << std::endl;
    return 77;
  };
  if (std::system("strace -V >/dev/null 2>&1") != 0) return skip("strace is not installed");
  if (s.overlay) {
    if (::geteuid() != 0) return skip("needs root (an overlay mount)");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return skip(std::string("no mount namespace: ") + std::strerror(errno));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  const char* tmpdir = std::getenv("TMPDIR");
  const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : tmpdir != nullptr ? tmpdir : "/tmp";
  std::string tmpl = base + "/x11cfg-syscall-sweep.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  s.work = tmpl;
  s.root = s.work + "/root";
  fs::create_directories(s.root);
  struct Cleanup {
    const Setup& s;
    ~Cleanup() {
      if (s.overlay) ::umount2((s.root + "/c").c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(s.work, ec);
    }
  } cleanup{s};
  if (s.overlay) build_tree(s.work + "/lower", s.kind);

  // The pristine tree, for the invariants.
  if (std::string e = fresh_tree(s); !e.empty()) return skip(e);
  const Files before = walk(s.root);

  if (argc > 6 && std::string(argv[5]) == "order") {
    // The order of changes and flushes of the fault-free run, the index
    // tool's included (tests/reliability/syscall/flush_order.py).
    const std::string log = s.work + "/order.log";
    const std::string calls =
        "trace=write,pwrite64,writev,copy_file_range,ftruncate,fallocate,fsync,fdatasync,syncfs,sync,rename,"
        "renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,open,openat,openat2,creat,fchmod,fchown,"
        "utimensat,fsetxattr,fremovexattr,exit_group";
    const int rc = run_x11cfg(s, {"-f", "-y", "-o", log, "-e", calls}, s.tool_fails);
    if (rc != (s.tool_fails ? 3 : 0)) {
      std::cout << name << ": the run exited " << rc << std::endl;
      return 1;
    }
    std::cout << name << ": flush order" << std::endl;
    const std::string checker = "python3 '" + std::string(argv[6]) + "' ";
    int failed = std::system((checker + "'" + log + "' '" + s.root + "'").c_str()) == 0 ? 0 : 1;
    // Then the runs a fault cuts short, each followed by the rerun that
    // finishes its work, checked as one sequence (what the first left
    // unflushed is still so in the second): killed at each rename and each
    // delete of x11cfg's own process (the cut replacement of CONFIG.TCP, the
    // remnants of a move by copy and their recovery), and a batch copy whose
    // second copy fails.
    std::map<std::string, unsigned long> own;
    {
      std::ifstream in(log);
      std::string line, main_pid;
      while (std::getline(in, line)) {
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        if (main_pid.empty()) main_pid = line.substr(0, sp);
        if (line.compare(0, sp, main_pid) != 0) continue;
        const std::size_t call = line.find_first_not_of(' ', sp), paren = line.find('(', sp);
        if (call != std::string::npos && paren != std::string::npos && call < paren)
          ++own[line.substr(call, paren - call)];
      }
    }
    struct Cut {
      std::string call, what;
      unsigned long when;
    };
    std::vector<Cut> cuts;
    for (const char* call : {"renameat", "renameat2", "unlinkat"})
      for (unsigned long n = 1; n <= own[call]; ++n) cuts.push_back({call, "signal=SIGKILL", n});
    if (own["copy_file_range"] >= 2) cuts.push_back({"copy_file_range", "error=EIO", 2});
    unsigned long sequences = 0;
    for (const Cut& c : cuts) {
      if (std::string e = fresh_tree(s); !e.empty()) return skip(e);
      const std::string first = s.work + "/order.cut", second = s.work + "/order.rerun";
      run_x11cfg(s, {"-f", "-y", "-o", first, "-e", calls, "-e", "inject=" + c.call + ":" + c.what + ":when=" + std::to_string(c.when)},
                 s.tool_fails);
      const int again = run_x11cfg(s, {"-f", "-y", "-o", second, "-e", calls}, false);
      ++sequences;
      const std::string what = c.call + " #" + std::to_string(c.when) + " " + c.what;
      if (again != 0) {
        std::cout << name << ": " << what << ": the rerun exited " << again << std::endl;
        failed = 1;
      }
      const std::string out = s.work + "/order.out";
      std::string cmd = checker;
      cmd += "'" + first + "' '";
      cmd += s.root + "' '";
      cmd += second + "' > '";
      cmd += out + "'";
      if (std::system(cmd.c_str()) != 0) {
        std::cout << name << ": " << what << ", then the rerun:" << std::endl << read_file(out);
        failed = 1;
      }
    }
    std::cout << name << ": flush order of " << sequences << " cut runs and their reruns" << std::endl;
    return failed;
  }

  // The fault-free run: its calls, and its outcome.
  const std::string trace = s.work + "/trace";
  const int ref = run_x11cfg(s, {"-o", trace}, s.tool_fails);
  const Files ref_tree = walk(s.root);
  {
    std::vector<Symptom> sy;
    if (s.tool_fails) {
      if (ref != 3) sy.push_back({"ref", "exit " + std::to_string(ref) + ", not 3"});
    } else {
      check_final(walk(s.root), s.kind, ref, sy, "the fault-free run");
    }
    if (!sy.empty()) {
      for (const Symptom& x : sy) std::cout << name << ": " << x.detail << std::endl;
      return 1;
    }
  }
  std::map<std::string, unsigned long> total, start;  // per call: all, and those before the run's own code
  // The fewest calls of each kind of three fault-free runs: a run slowed
  // down (a loaded machine) looks names up more often (a table of a changed
  // directory's names answers for 100 ms only), and a faulted run as fast
  // as the fastest must still reach the last call of each kind.
  for (int r = 0; r < 3; ++r) {
    if (r > 0) {
      if (std::string e = fresh_tree(s); !e.empty()) return skip(e);
      run_x11cfg(s, {"-o", trace}, s.tool_fails);
    }
    std::map<std::string, unsigned long> all_of, start_of;
    std::ifstream in(trace);
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '+' || line[0] == '-') continue;
      const std::size_t paren = line.find('(');
      if (paren == std::string::npos) continue;
      std::string call = line.substr(0, paren);
      if (call == kGetxattratNumbered) call = "getxattrat";
      if (!started && line.find(s.root) != std::string::npos) started = true;
      ++all_of[call];
      if (!started) ++start_of[call];
    }
    for (const auto& [call, n] : all_of)
      if (r == 0 || n < total[call]) total[call] = n;
    if (r == 0) start = start_of;
  }
  // Calls whose failure the program has no say in: memory mapping (an
  // allocation fails with ENOMEM, not with these), waits (how many there are
  // depends on timing), the end of the process,
  // the sanitizer runtime's own alternate signal stacks (the program sets
  // none), and umask (which cannot fail: an injected error hands back a mask
  // no kernel gives, and a kill there is one at the next call). getxattrat,
  // which strace 6.1 knows by number only and cannot inject into, is failed
  // through a seccomp filter instead (inject_seccomp).
  const std::set<std::string> left_out = {"mmap",       "munmap",      "mprotect",        "brk",
                                          "madvise",    "mremap",      "exit_group",      "sigaltstack",
                                          "futex",      "nanosleep",   "clock_nanosleep", "sched_yield",
                                          "umask"};
  std::vector<std::string> calls;
  std::string excluded;
  for (const auto& [call, n] : total) {
    const unsigned long own = n - start[call];
    if (own == 0) continue;
    if (left_out.count(call) || call.rfind("syscall_", 0) == 0) excluded += " " + call + " " + std::to_string(own);
    else calls.push_back(call);
  }
  std::cout << name << ": calls of the fault-free run:";
  for (const std::string& c : calls) std::cout << " " << c << " " << total[c] - start[c];
  std::cout << "; not swept:" << excluded << std::endl;

  // Each call of the run's own code with its call site: the source line of
  // the innermost frame in x11cfg itself (strace -k gives the stack). Taken
  // kind by kind: a stack for every call would slow the run enough to change
  // how often it looks names up (its tables of a changed directory's names
  // answer for 100 ms), so that the numbers would not match the faulted
  // runs, which trace one kind. getxattrat, which strace cannot name, and
  // clone3, whose stack strace does not always unwind to the same caller
  // (posix_spawn's child runs on a stack of its own), have their sites hit
  // by the calls of the kind only.
  std::vector<Traced> traced;
  const std::string module = fs::canonical(s.x11cfg).string() + "(";
  // With `resolve` false the sites are left as addresses, for one
  // addr2line over all kinds.
  auto sites_of_kind = [&](const std::string& call, bool resolve = true) {
    std::vector<Traced> of_kind;
    if (std::string e = fresh_tree(s); !e.empty()) return of_kind;
    const std::string ktrace = s.work + "/trace." + call;
    run_x11cfg(s, {"-k", "-o", ktrace, "-e", "trace=" + call}, s.tool_fails);
    std::ifstream in(ktrace);
    std::string line;
    unsigned long n = 0;
    std::set<std::string> addresses;
    while (std::getline(in, line)) {
      if (line.compare(0, 3, " > ") == 0) {
        if (!of_kind.empty() && of_kind.back().site.empty()) {
          of_kind.back().site = frame_address(line, module);
          if (!of_kind.back().site.empty()) addresses.insert(of_kind.back().site);
        }
        continue;
      }
      if (line.compare(0, call.size() + 1, call + "(") != 0) continue;
      if (++n > start[call]) of_kind.push_back({call, n, ""});
    }
    if (!resolve) return of_kind;
    const std::map<std::string, std::string> lines = source_lines(s.x11cfg, addresses, s.work + "/addresses");
    for (Traced& t : of_kind) {
      auto it = lines.find(t.site);
      t.site = it != lines.end() ? it->second : "?";
    }
    return of_kind;
  };
  {
    std::set<std::string> addresses;
    for (const std::string& call : calls)
      if (call != "getxattrat" && call != "clone3")
        for (const Traced& t : sites_of_kind(call, false)) {
          traced.push_back(t);
          if (!t.site.empty()) addresses.insert(t.site);
        }
    const std::map<std::string, std::string> lines = source_lines(s.x11cfg, addresses, s.work + "/addresses");
    for (Traced& t : traced) {
      auto it = lines.find(t.site);
      t.site = it != lines.end() ? it->second : "?";
    }
  }

  Tally tally;
  std::map<std::pair<std::string, unsigned long>, std::string> site_of;  // call, when -> site
  unsigned long sites_missed = 0;
  const std::string out = s.work + "/strace.out";
  const std::string tool = s.tool_fails ? "fails" : "works";

  // One case: fresh tree, the faulted run, the checks, the rerun(s).
  auto one_case = [&](const Call& c, const Fault& f, const std::string& sequence) {
    CaseId id{s.fs, s.kind, tool, c.name, f.name, sequence, ""};
    id.text = name + ": " + c.name + " #" + std::to_string(c.when) + " " + f.name + (sequence == "restage" ? ", restaged" : "");
    std::cout << "[case] " << id.text << std::endl;
    const auto started = std::chrono::steady_clock::now();
    struct Took {
      std::chrono::steady_clock::time_point since;
      ~Took() {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        if (s > 2) std::cout << "  took " << s << " s" << std::endl;
      }
    } took{started};
    std::vector<Symptom> sy;
    if (std::string e = fresh_tree(s); !e.empty()) {
      sy.push_back({"setup", e});
      account(tally, id, sy);
      return;
    }
    std::error_code ec;
    fs::remove(out, ec);
    // A case of a call site of its own checks the stack of the call it
    // struck (strace shows none for a call it kills), in the whole plan: the
    // stacks of every call of the kind cost more than the rest of the case.
    const bool check_site = whole && sequence == "site" && c.name != "getxattrat" && f.os2 != 0;
    const std::string want = site_of[{c.name, c.when}];
    Call at = c;
    auto args_at = [&] {
      std::vector<std::string> a = inject_args(at, f, out);
      if (check_site) a.insert(a.begin(), "-k");
      return a;
    };
    auto missed = [&] {
      if (!struck(out, f)) return std::string("not reached");
      if (!check_site) return std::string();
      const std::string got = struck_site(out, module, s.work + "/addresses");
      return got == want ? std::string() : "struck " + got + ", not " + want;
    };
    int st = run_x11cfg(s, args_at(), s.tool_fails);
    // How often a lookup is made depends on timing here and there (the
    // backend keeps a changed directory's names for a moment): the call may
    // not come this time, or be another. Tried again on a fresh tree (once;
    // a site's case three times, each at the first call of that site in a
    // new trace of the kind); a case that misses then fails, unless it is
    // listed in `unreachable` with its reason.
    for (int tries = check_site ? 3 : 1; tries > 0; --tries) {
      const std::string why = missed();
      if (why.empty()) break;
      std::cout << "  " << why << " (exit " << st << "), tried again" << std::endl;
      if (check_site) {
        for (const Traced& t : sites_of_kind(c.name))
          if (t.site == want) {
            at.when = t.when;
            break;
          }
      } else if (!struck(out, f) && c.name != "getxattrat") {
        // A last call that did not come: the last of a run traced as this
        // one is (one kind only, hence faster than the reference runs).
        const std::vector<Traced> of_kind = sites_of_kind(c.name);
        if (!of_kind.empty() && of_kind.back().when < at.when) at.when = of_kind.back().when;
      }
      if (std::string e = fresh_tree(s); !e.empty()) sy.push_back({"setup", e});
      fs::remove(out, ec);
      st = run_x11cfg(s, args_at(), s.tool_fails);
    }
    {
      if (std::string again = missed(); !again.empty() && struck(out, f)) {
        // Struck, but at another site of the kind: a case all the same, its
        // site counted as missed (timing, not the program, decides).
        std::cout << "  site missed: " << again << std::endl;
        ++sites_missed;
      } else if (!again.empty()) {
        ++tally.unreached;
        const char* listed = unreachable_reason(id);
        if (listed != nullptr) {
          std::cout << "  " << again << " (exit " << st << "), listed: " << listed << std::endl;
          return;
        }
        sy.push_back({"unreached", again + " (exit " + std::to_string(st) + ")"});
        account(tally, id, sy);
        return;
      }
    }
    if (st == kHung) sy.push_back({"hung", "the run did not end within a minute"});
    if (f.os2 == 0 && st != 128 + SIGKILL)
      sy.push_back({"struck", "not killed (exit " + std::to_string(st) + ")"});
    check_after_fault(before, walk(s.root), ref_tree, s.kind, c.name, s.tool_fails, f.os2 == 0 ? 1 : st, os2_code(c.name, f), sy);
    if (f.os2 != 0) std::cout << "  exit " << st << (accepted_by.empty() ? "" : ": " + accepted_by) << std::endl;
    if (sequence == "restage") restage(s.root, s.kind);
    const int again = run_x11cfg(s, {}, false);
    check_final(walk(s.root), s.kind, again, sy, sequence == "restage" ? "the rerun after the restage" : "the rerun");
    account(tally, id, sy);
  };

  // The plan: each fault at the first, middle and last call of each kind
  // (every call with "all"), then one case at the first call of each call
  // site those have not hit: EIO, or the kill for a close (strace makes an
  // injected error skip the call; a close the kernel refuses has released
  // the descriptor all the same, so only the kill is a fault a close can
  // meet: a skipped close of a pipe's end would hang the run waiting for the
  // end of the tool's output).
  struct Planned {
    Call call;
    const Fault* fault;
    std::string sequence;
  };
  std::vector<Planned> plan;
  std::set<std::string> sites, hit;
  for (const Traced& t : traced) {
    site_of[{t.call, t.when}] = t.site;
    if (std::find(calls.begin(), calls.end(), t.call) != calls.end()) sites.insert(t.call + " " + t.site);
  }
  for (const std::string& call : calls) {
    const unsigned long first = start[call] + 1, last = total[call];
    std::vector<unsigned long> whens;
    if (all) {
      for (unsigned long n = first; n <= last; ++n) whens.push_back(n);
    } else if (middle) {
      whens.push_back(first + (last - first) / 2);
    } else {
      for (unsigned long n : {first, first + (last - first) / 2, last})
        if (whens.empty() || whens.back() != n) whens.push_back(n);
    }
    for (unsigned long n : whens) {
      hit.insert(call + " " + site_of[{call, n}]);
      for (const Fault& f : kFaults) {
        if (call == "close" && f.os2 != 0) continue;
        plan.push_back({{call, n}, &f, "fault"});
        if (f.os2 == 0) plan.push_back({{call, n}, &f, "restage"});
      }
    }
  }
  const std::size_t by_kind = hit.size();
  for (const Traced& t : traced) {
    if (std::find(calls.begin(), calls.end(), t.call) == calls.end() || !hit.insert(t.call + " " + t.site).second)
      continue;
    plan.push_back({{t.call, t.when}, t.call == "close" ? &kFaults[4] : &kFaults[0], "site"});
  }
  // The test command's part of the plan, without X11CFG_LONG_TESTS:
  // one case at the first call of each call site, the faults taken in turn
  // (a kill followed by its restaged case as well); for the kinds whose
  // sites are not traced (getxattrat, clone3), one at each of their first,
  // middle and last calls; the early ends and the faults in a row as in the
  // whole plan. Each call site's case strikes the call that was at that
  // site in the reference trace (not checked against the stack, unlike the
  // whole plan's site cases), with one fault rather than five.
  std::vector<Planned> part;
  {
    std::size_t turn = 0;
    auto take = [&](const Call& c, const char* sequence) {
      const Fault* f = c.name == "close" ? &kFaults[4] : &kFaults[turn++ % std::size(kFaults)];
      part.push_back({c, f, sequence});
      if (f->os2 == 0) part.push_back({c, f, "restage"});
    };
    std::set<std::string> taken;
    for (const Traced& t : traced)
      if (std::find(calls.begin(), calls.end(), t.call) != calls.end() && taken.insert(t.call + " " + t.site).second)
        take({t.call, t.when}, "site");
    for (const Planned& p : plan)
      if ((p.call.name == "getxattrat" || p.call.name == "clone3") && p.sequence == "fault" && p.fault == &kFaults[0])
        take(p.call, "fault");
  }
  // Early ends at every read of a file of the drive tree that gave bytes in
  // a fault-free run (a read of a pipe or of /proc, or one at the end
  // already, is no early end).
  {
    if (std::string e = fresh_tree(s); !e.empty()) return skip(e);
    const std::string rtrace = s.work + "/trace.reads";
    run_x11cfg(s, {"-y", "-o", rtrace, "-e", "trace=read,pread64,copy_file_range"}, s.tool_fails);
    std::ifstream in(rtrace);
    std::string line;
    std::map<std::string, unsigned long> n;
    while (std::getline(in, line)) {
      const std::size_t paren = line.find('(');
      if (paren == std::string::npos) continue;
      const std::string call = line.substr(0, paren);
      if (call != "read" && call != "pread64" && call != "copy_file_range") continue;
      const unsigned long when = ++n[call];
      const std::size_t eq = line.rfind(" = ");
      if (eq == std::string::npos) continue;
      const long ret = std::strtol(line.c_str() + eq + 3, nullptr, 10);
      const std::size_t lt = line.find('<', paren), gt = line.find('>', paren);
      const std::string path = lt != std::string::npos && gt > lt ? line.substr(lt + 1, gt - lt - 1) : "";
      if (ret > 0 && path.compare(0, s.root.size() + 1, s.root + "/") == 0) {
        plan.push_back({{call, when}, &kEarlyEnd, "early"});
        part.push_back(plan.back());
      }
    }
  }
  std::cout << name << ": call sites " << sites.size() << ", " << by_kind
            << " hit by the calls of each kind, the others by a case of their own" << std::endl;
  std::size_t case_count = 4;  // the two faults in a row below, and those at the calls of each kind
  for (const Planned& p : plan) case_count += p.sequence != "site" ? 1 : 0;
  std::string figures;
  for (const std::string& c : calls) figures += (figures.empty() ? "" : " ") + c + " " + std::to_string(total[c] - start[c]);
  const std::string row = s.fs + " " + s.kind + " " + tool;
  // The kinds a lookup makes come more often in a slow run, even the
  // fewest of three: for them the pinned figure is a floor.
  const std::set<std::string> lookups = {"close", "fcntl", "getdents64", "newfstatat", "openat"};
  auto same_calls = [&](const std::string& pinned_calls) {
    std::istringstream a(figures), b(pinned_calls);
    std::string ca, cb;
    unsigned long na = 0, nb = 0;
    while (a >> ca >> na) {
      if (!(b >> cb >> nb) || ca != cb || (lookups.count(ca) ? na < nb : na != nb)) return false;
    }
    return !(b >> cb);
  };
  bool pinned = false;
  for (const Pin& p : kPins)
    if (row == p.row)
      pinned = same_calls(p.calls) && case_count == p.cases;
  if (!all && !middle) {
    std::cout << "syscall sweep figures: {\"" << row << "\", \"" << figures << "\", " << case_count << "}, call sites "
              << sites.size() << std::endl;
    if (!pinned) std::cout << "FAILED pin: " << row << ": the figures above are not those pinned in kPins" << std::endl;
  }
  if (argc > 5 && std::string(argv[5]) == "calls") {
    for (const std::string& site : sites) std::cout << "  site: " << site << std::endl;
    for (const Planned& p : plan)
      if (p.sequence == "site") std::cout << "  site case: " << p.call.name << " #" << p.call.when << " " << site_of[{p.call.name, p.call.when}] << std::endl;
    std::cout << name << ": planned " << plan.size() << std::endl;
    if (argv[5] == std::string("calls")) return 0;
  }
  std::cout << name << ": running " << (whole ? "the whole plan" : "the test command's part") << ", "
            << (whole ? plan.size() : part.size()) << " of " << plan.size() << " planned" << std::endl;
  for (const Planned& p : whole ? plan : part) one_case(p.call, *p.fault, p.sequence);

  // Two faults in a row: the second strikes the rerun of the first, then a
  // clean rerun.
  struct Double {
    const char* call1;
    const char* fault1;
    const char* call2;
    const char* fault2;
  };
  const Double doubles[] = {{"renameat2", "KILL", "renameat2", "KILL"},
                            {"renameat2", "EIO", "unlinkat", "KILL"},
                            {"unlinkat", "KILL", "fsync", "ENOSPC"},
                            {"getdents64", "EACCES", "renameat2", "EROFS"}};
  auto fault_named = [](const std::string& n) {
    for (const Fault& f : kFaults)
      if (n == f.name) return f;
    return kFaults[0];
  };
  for (const Double& d : doubles) {
    if (!total.count(d.call1) || !total.count(d.call2)) continue;
    const Call c1{d.call1, start[d.call1] + 1 + (total[d.call1] - start[d.call1]) / 2};
    const Call c2{d.call2, start[d.call2] + 1};
    const Fault f1 = fault_named(d.fault1), f2 = fault_named(d.fault2);
    CaseId id{s.fs, s.kind, tool, c1.name + "," + c2.name, std::string(f1.name) + "," + f2.name, "double", ""};
    id.text = name + ": " + c1.name + " #" + std::to_string(c1.when) + " " + f1.name + ", then " + c2.name + " #" +
              std::to_string(c2.when) + " " + f2.name;
    std::cout << "[case] " << id.text << std::endl;
    std::vector<Symptom> sy;
    if (std::string e = fresh_tree(s); !e.empty()) sy.push_back({"setup", e});
    const int st1 = run_x11cfg(s, inject_args(c1, f1, out), s.tool_fails);
    check_after_fault(before, walk(s.root), ref_tree, s.kind, c1.name, s.tool_fails, f1.os2 == 0 ? 1 : st1, os2_code(c1.name, f1), sy);
    const int st2 = run_x11cfg(s, inject_args(c2, f2, out), false);
    check_after_fault(before, walk(s.root), ref_tree, s.kind, c2.name, false, f2.os2 == 0 ? 1 : st2, os2_code(c2.name, f2), sy);
    const int again = run_x11cfg(s, {}, false);
    check_final(walk(s.root), s.kind, again, sy, "the rerun");
    account(tally, id, sy);
  }

  std::cout << name << ": cases " << tally.cases << ", held " << tally.held << ", known failures " << tally.known;
  for (const auto& [k, n] : tally.by_issue_case) std::cout << " (issue " << k << ": " << n << ")";
  std::cout << ", failed " << tally.failed << ", not reached " << tally.unreached << ", call sites missed "
            << sites_missed << std::endl;
  for (const std::string& f : tally.failures) std::cout << "FAILED " << f << std::endl;
  return tally.failed == 0 && (pinned || all || middle) ? 0 : 1;
}
