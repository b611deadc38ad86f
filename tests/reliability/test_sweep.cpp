// Every platform call of a whole run, failed in turn and as a crash point.
//
// Three runs on small drive trees: the typical one (no archives yet), a
// refresh (archives present, the active directories already hold ".xfn"
// fonts) and one where an old archive is in the way (archives present, the
// active directories hold only ".pcf" fonts). For each, the fault-free run
// gives the number of platform calls N; then, for every n in 1..N, call n
// fails with 5, 2 or 112 (in-process), or the process ends there (in a
// forked child). Afterwards:
//   - the exit code is 0 only when CONFIG.TCP holds exactly the new text;
//     otherwise CONFIG.TCP is as before, or, only once its delete has run,
//     gone with the complete new text in the temporary file;
//   - every font of a former active directory is in the active or the
//     archive directory of its family, with its former bytes or those of the
//     staged font of the same name (a refresh replaces it);
//   - in-process: no descriptor left open, standard output and error refer
//     to the same files as before.
// The per-run call counts and the case counts are printed and recorded as
// test properties ("calls", "cases", "held").
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "run/run.h"
#include "support/drive_tree.h"

namespace {

using Files = std::map<std::string, std::string>;  // name -> bytes

const std::string old_config = "REM TCP/IP settings\r\nSET DISPLAY=oldhost:0\r\nSET HOSTNAME=box\r\n";
const std::string new_config =
    "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=C:\\TCPIP\\X11\r\n";

// The stand-in index tool: rebuilds "fonts.dir" of the directory it is given
// (its last component, relative to the working directory, which the font
// step has set to the X11 directory) and exits 0.
const char* const tool_script =
    "#!/bin/sh\n"
    "d=${1##*\\\\}\n"
    "printf 'index of %s\\n' \"$d\" 2>/dev/null > \"$d/fonts.dir\"\n"
    "echo \"indexed $1\"\n"
    "exit 0\n";

enum class Kind { typical, refresh, old_archive };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::typical: return "typical";
    case Kind::refresh: return "refresh";
    case Kind::old_archive: return "old_archive";
  }
  return "?";
}

struct Family {
  const char* active;
  const char* staging;
  const char* archive;
};
const Family families[] = {
    {"c/TCPIP/X11/misc", "c/TCPIP/X11/miscPM", "c/TCPIP/X11/miscPCF"},
    {"c/TCPIP/X11/75dpi", "c/TCPIP/X11/75dpiPM", "c/TCPIP/X11/75dpiPCF"},
};

void put(const DriveTree& t, const std::string& dir, const std::vector<std::string>& names, const std::string& tag) {
  for (const std::string& n : names) t.write(dir + "/" + n, tag + " " + n + "\n");
}

// The tree of one run kind. Every file's bytes name its directory and role,
// so that a font found in the wrong generation does not pass for the right
// one.
void build(const DriveTree& t, Kind kind) {
  t.write("c/CONFIG.TCP", old_config);
  t.write("c/TCPIP/bin/mkfontdr.exe", tool_script);
  ::chmod(t.host("c/TCPIP/bin/mkfontdr.exe").c_str(), 0755);
  const std::string misc = families[0].active, misc_pm = families[0].staging, misc_pcf = families[0].archive;
  const std::string dpi = families[1].active, dpi_pm = families[1].staging, dpi_pcf = families[1].archive;
  switch (kind) {
    case Kind::typical:
      put(t, misc, {"6x13.pcf", "cursor.pcf", "hanglg16.pcf", "jiskan16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"},
          "active");
      put(t, misc_pm, {"6x13.xfn", "cursor.xfn", "fixed.xfn", "fonts.dir", "fonts.ali"}, "staged");
      put(t, dpi, {"courR12.pcf", "helvR12.pcf", "fonts.dir"}, "active");
      put(t, dpi_pm, {"courR12.xfn", "helvR12.xfn", "fonts.dir", "fonts.ali"}, "staged");
      break;
    case Kind::refresh:
      put(t, misc, {"6x13.xfn", "cursor.xfn", "hanglg16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}, "active");
      put(t, misc_pcf, {"6x13.pcf", "cursor.pcf"}, "archive");
      put(t, misc_pm, {"6x13.xfn", "fixed.xfn", "fonts.dir", "fonts.ali"}, "staged");
      put(t, dpi, {"courR12.xfn", "fonts.dir", "fonts.ali"}, "active");
      put(t, dpi_pcf, {"courR12.pcf"}, "archive");
      put(t, dpi_pm, {"courR12.xfn", "helvR12.xfn", "fonts.dir", "fonts.ali"}, "staged");
      break;
    case Kind::old_archive:
      // The old archive holds a CJK font of the same name as an active one.
      put(t, misc, {"6x13.pcf", "cursor.pcf", "jiskan16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"}, "active");
      put(t, misc_pcf, {"6x13.pcf", "k14.pcf", "olderfont.pcf", "fonts.dir"}, "old archive");
      put(t, misc_pm, {"6x13.xfn", "cursor.xfn", "fonts.dir", "fonts.ali"}, "staged");
      put(t, dpi, {"courR12.pcf", "fonts.dir"}, "active");
      put(t, dpi_pcf, {"courR12.pcf", "fonts.dir"}, "old archive");
      put(t, dpi_pm, {"courR12.xfn", "fonts.dir", "fonts.ali"}, "staged");
      break;
  }
}

// Regular files directly inside `rel`; none when it is missing or no
// directory.
Files files_in(const DriveTree& t, const std::string& rel) {
  Files files;
  if (!t.is_dir(rel)) return files;
  for (const std::string& n : t.list(rel)) {
    struct stat st {};
    if (::lstat(t.host(rel + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[n] = t.read(rel + "/" + n);
  }
  return files;
}

bool is_index(const std::string& name) { return name == "fonts.dir" || name == "fonts.ali"; }

struct Before {
  Files active[2];   // fonts of the active directories, index files left out
  Files staging[2];  // everything staged
};

Before snapshot(const DriveTree& t) {
  Before b;
  for (int f = 0; f < 2; ++f) {
    for (const auto& [name, bytes] : files_in(t, families[f].active))
      if (!is_index(name)) b.active[f][name] = bytes;
    b.staging[f] = files_in(t, families[f].staging);
  }
  return b;
}

// The temporary files «C:\NNNN» in the root (a probe that failed with 5
// moves the name on to 0002).
std::vector<std::string> temp_files(const DriveTree& t) {
  std::vector<std::string> temps;
  for (const std::string& n : t.list("c")) {
    if (n.size() == 4 && n.find_first_not_of("0123456789") == std::string::npos) temps.push_back("c/" + n);
  }
  return temps;
}

// What is wrong with the tree after a run that returned `rc`; empty when the
// invariants held.
std::string tree_faults(const DriveTree& t, const Before& before, int rc) {
  std::string faults;
  const bool have_config = t.exists("c/CONFIG.TCP");
  const std::string config = have_config && !t.is_dir("c/CONFIG.TCP") ? t.read("c/CONFIG.TCP") : "";
  if (rc == 0) {
    if (!have_config || config != new_config) faults += " exit 0 without the new CONFIG.TCP;";
  } else if (have_config) {
    if (config != old_config) faults += " CONFIG.TCP changed though the run failed;";
  } else {
    bool complete = false;
    for (const std::string& temp : temp_files(t)) complete = complete || t.read(temp) == new_config;
    if (!complete) faults += " CONFIG.TCP gone without a complete temporary file;";
  }
  for (int f = 0; f < 2; ++f) {
    const Files active = files_in(t, families[f].active);
    const Files archive = files_in(t, families[f].archive);
    for (const auto& font : before.active[f]) {
      const std::string& name = font.first;
      const std::string& bytes = font.second;
      auto fits = [&](const Files& where) {
        auto it = where.find(name);
        if (it == where.end()) return false;
        auto staged = before.staging[f].find(name);
        return it->second == bytes || (staged != before.staging[f].end() && it->second == staged->second);
      };
      if (!fits(active) && !fits(archive)) faults += std::string(" lost ") + families[f].active + "/" + name + ";";
    }
  }
  return faults;
}

// Everything under the drive, for comparing two outcomes.
void walk(const DriveTree& t, const std::string& rel, Files& out) {
  for (const std::string& n : t.list(rel)) {
    const std::string p = rel + "/" + n;
    if (t.is_dir(p)) {
      out[p + "/"] = "";
      walk(t, p, out);
    } else {
      out[p] = t.read(p);
    }
  }
}

Files whole_tree(const DriveTree& t) {
  Files all;
  walk(t, "c", all);
  return all;
}

int run_typical_args() {
  std::string a0 = "x11cfg", a1 = "C", a2 = "C:\\TCPIP", a3 = "myhost";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  return run(4, argv);
}

int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// The fault-free run of a kind: its call count and its outcome.
struct Reference {
  unsigned long calls = 0;
  int open_after = 0;  // descriptors the platform holds right after a run (drive roots)
  Files outcome;
};

Reference reference_run(Kind kind) {
  const int fds = open_descriptors();
  DriveTree tree("c");
  build(tree, kind);
  fault::reset();
  const int rc = run_typical_args();
  Reference ref;
  ref.calls = fault::calls();
  ref.open_after = open_descriptors() - fds;
  ref.outcome = whole_tree(tree);
  EXPECT_EQ(rc, 0) << kind_name(kind);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), new_config);
  EXPECT_EQ(tree_faults(tree, snapshot(tree), 0), "");
  return ref;
}

// The capture file of the index tool, in the drive; set for every run.
const std::string capture_file = "c/TCPIP/mkfontdr.log";
class SweepEnv {
 public:
  SweepEnv() { ::setenv("RUNCMDOUTPUTFILE", "C:\\TCPIP\\mkfontdr.log", 1); }
  ~SweepEnv() { ::unsetenv("RUNCMDOUTPUTFILE"); }
};

void report(const std::string& sweep, Kind kind, unsigned long calls, unsigned long cases, unsigned long held) {
  std::cout << "[sweep] " << sweep << " " << kind_name(kind) << ": calls " << calls << ", cases " << cases
            << ", held " << held << std::endl;
  testing::Test::RecordProperty("calls", static_cast<int>(calls));
  testing::Test::RecordProperty("cases", static_cast<int>(cases));
  testing::Test::RecordProperty("held", static_cast<int>(held));
}

std::string case_name(Kind kind, unsigned long n, const std::string& how) {
  return std::string(kind_name(kind)) + " call " + std::to_string(n) + " " + how;
}

// ---- Fault sweep --------------------------------------------------------------

struct FaultParam {
  Kind kind;
  APIRET code;
};

class FaultSweep : public testing::TestWithParam<FaultParam> {};

TEST_P(FaultSweep, EveryCallFailsInTurn) {
  const auto [kind, code] = GetParam();
  SweepEnv env;
  const Reference ref = reference_run(kind);
  ASSERT_GT(ref.calls, 0u);

  // Taken after the reference run, so that anything opened once for good
  // (the platform's own state) is in both counts.
  const int fds_before = open_descriptors();
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const Identity out_before = identity(1), err_before = identity(2);
  const int fds_base = open_descriptors();
  ASSERT_EQ(fds_base, fds_before + 2);

  unsigned long held = 0;
  std::vector<std::string> failures;
  std::vector<std::string> silent;  // exit 0 with another outcome than the fault-free run
  for (unsigned long n = 1; n <= ref.calls; ++n) {
    std::string faults;
    {
      DriveTree tree("c");
      build(tree, kind);
      const Before before = snapshot(tree);
      fault::reset();
      fault::arm_fail(n, code);
      const int rc = run_typical_args();
      const bool fired = fault::fired();
      fault::reset();
      if (!fired) faults += " the fault never struck;";
      std::string tf = tree_faults(tree, before, rc);
      // The run's last call but one (the release of the run lock follows)
      // flushes the root's entries after CONFIG.TCP was replaced; its
      // failure is reported with the new state in place.
      if (!tf.empty() && n + 1 == ref.calls && rc != 0 && tree_faults(tree, before, 0).empty()) tf.clear();
      faults += tf;
      if (rc == 0) {
        const Files now = whole_tree(tree);
        std::string diff;
        // The capture file differs whenever a redirection was failed.
        for (const auto& [p, b] : ref.outcome)
          if (p != capture_file && (!now.count(p) || now.at(p) != b)) diff += " " + p;
        for (const auto& [p, b] : now)
          if (!ref.outcome.count(p)) diff += " +" + p;
        if (!diff.empty()) silent.push_back(case_name(kind, n, ":") + diff);
      }
      if (identity(1) != out_before) {
        faults += " standard output not restored;";
        ::dup2(saved_out, 1);
      }
      if (identity(2) != err_before) {
        faults += " standard error not restored;";
        ::dup2(saved_err, 2);
      }
      // Checked before the tree goes: its destructor resets the platform,
      // which would close a search left open.
      // Fewer than the clean run is no leak: a run refused before it
      // touched the drive has not opened the drive root the platform keeps.
      const int open = open_descriptors() - fds_base;
      if (open > ref.open_after) faults += " " + std::to_string(open - ref.open_after) + " descriptor(s) left open;";
      if (!faults.empty()) faults = " rc " + std::to_string(rc) + ":" + faults;
    }
    const int fds = open_descriptors();
    if (fds != fds_base) faults += " " + std::to_string(fds - fds_base) + " descriptor(s) left after the reset;";
    if (faults.empty()) {
      ++held;
    } else {
      failures.push_back(case_name(kind, n, "fails with " + std::to_string(code)) + faults);
    }
  }

  // Nothing of the faulted runs stays behind in the process: a clean run
  // afterwards makes the same calls and the same tree as the first one.
  const Reference again = reference_run(kind);
  EXPECT_EQ(again.calls, ref.calls);
  EXPECT_TRUE(again.outcome == ref.outcome);

  ::close(saved_out);
  ::close(saved_err);
  report("fault " + std::to_string(code), kind, ref.calls, ref.calls, held);
  for (const std::string& s : silent) std::cout << "[sweep] exit 0, outcome differs from the fault-free run: " << s << "\n";
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(held, ref.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultSweep,
    testing::Values(FaultParam{Kind::typical, ERROR_ACCESS_DENIED}, FaultParam{Kind::typical, ERROR_FILE_NOT_FOUND},
                    FaultParam{Kind::typical, ERROR_DISK_FULL}, FaultParam{Kind::refresh, ERROR_ACCESS_DENIED},
                    FaultParam{Kind::refresh, ERROR_FILE_NOT_FOUND}, FaultParam{Kind::refresh, ERROR_DISK_FULL},
                    FaultParam{Kind::old_archive, ERROR_ACCESS_DENIED},
                    FaultParam{Kind::old_archive, ERROR_FILE_NOT_FOUND},
                    FaultParam{Kind::old_archive, ERROR_DISK_FULL}),
    [](const testing::TestParamInfo<FaultParam>& info) {
      return std::string(kind_name(info.param.kind)) + "_" + std::to_string(info.param.code);
    });

// ---- Crash sweep ----------------------------------------------------------------

class CrashSweep : public testing::TestWithParam<Kind> {};

constexpr int crash_status = 99;

TEST_P(CrashSweep, ProcessEndsAtEveryCall) {
  const Kind kind = GetParam();
  SweepEnv env;
  const Reference ref = reference_run(kind);
  ASSERT_GT(ref.calls, 0u);

  unsigned long held = 0;
  std::vector<std::string> failures;
  for (unsigned long n = 1; n <= ref.calls; ++n) {
    DriveTree tree("c");
    build(tree, kind);
    const Before before = snapshot(tree);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      fault::reset();
      fault::arm_exit(n, crash_status);
      const int rc = run_typical_args();
      // Reached only when the run made fewer calls than n.
      std::_Exit(rc == 0 ? 100 : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string faults;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != crash_status) {
      faults += " the child did not end at the call (status " + std::to_string(status) + ");";
    }
    // A crash reports nothing, so the tree must hold whichever of the
    // failure outcomes applies: pass a non-zero result, and accept the new
    // CONFIG.TCP as well when the replacement was already complete.
    std::string t = tree_faults(tree, before, 1);
    if (!t.empty() && tree_faults(tree, before, 0).empty()) t.clear();
    faults += t;
    if (faults.empty()) {
      ++held;
    } else {
      failures.push_back(case_name(kind, n, "ends the process") + faults);
    }
  }
  report("crash", kind, ref.calls, ref.calls, held);
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(held, ref.calls);
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashSweep, testing::Values(Kind::typical, Kind::refresh, Kind::old_archive),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(kind_name(info.param)); });

}  // namespace
