// Every platform call of a whole run, failed in turn and as a crash point,
// each case followed by a clean rerun on the same tree.
//
// Three runs on small drive trees: the typical one (no archives yet), a
// refresh (archives present, the active directories already hold ".xfn"
// fonts) and one where an old archive is in the way (archives present, the
// active directories hold only ".pcf" fonts); each also with a stand-in index
// tool that fails. For each, the fault-free run makes a pinned number of
// platform calls N and leaves the expected tree; then, for every n in 1..N,
// call n fails with 5, 2 or 112 (in-process), or the process ends there (in a
// forked child). After the case, and again after a clean rerun with a
// working tool:
//   - CONFIG.TCP is the new text only with exit 0; otherwise as before, or,
//     only once its delete has run, gone with the complete new text in a
//     temporary file;
//   - every font of a former active directory is in the active or the
//     archive directory of its family, with its former bytes or those of the
//     staged font of the same name (a refresh replaces it);
//   - every staged file but fonts.dir (which the index run rewrites) is in
//     the active or the staging directory of its family, with its bytes;
//   - in the refresh run every archive file is still there, unchanged;
//   - exit 0 only when the tree is the expected one (the capture file and
//     temporary files left by earlier failed runs aside);
//   - in-process: no descriptor left open, standard output and error refer
//     to the same files as before.
// The figures (calls, cases, held, fully installed after the rerun) are
// printed as "[sweep]" lines and recorded as test properties.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/fault.h"
#include "run/run.h"
#include "support/case_watch.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"
#include "support/sweep_files.h"

namespace {

using Files = std::map<std::string, std::string>;  // name -> bytes

using Kind = InstallKind;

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

// The tree of one run kind (its fonts: put_fonts in tests/support).
void build(const DriveTree& t, Kind kind) {
  t.write("c/CONFIG.TCP", kOldConfigTcp);
  write_executable(t, "c/TCPIP/bin/mkfontdr.exe", kSweepToolScript);
  put_fonts(t, kind, {families[0].active, families[0].staging, families[0].archive},
            {families[1].active, families[1].staging, families[1].archive});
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
  Kind kind = Kind::typical;
  Files active[2];   // fonts of the active directories, index files left out
  Files staging[2];  // everything staged
  Files archive[2];  // everything archived
};

Before snapshot(const DriveTree& t, Kind kind) {
  Before b;
  b.kind = kind;
  for (int f = 0; f < 2; ++f) {
    for (const auto& [name, bytes] : files_in(t, families[f].active))
      if (!is_index(name)) b.active[f][name] = bytes;
    b.staging[f] = files_in(t, families[f].staging);
    b.archive[f] = files_in(t, families[f].archive);
  }
  return b;
}

bool is_temp_name(const std::string& n) {
  return n.size() == 4 && n.find_first_not_of("0123456789") == std::string::npos;
}

// The temporary files «C:\NNNN» in the root (a probe that failed with 5
// moves the name on to 0002).
std::vector<std::string> temp_files(const DriveTree& t) {
  std::vector<std::string> temps;
  for (const std::string& n : t.list("c")) {
    if (is_temp_name(n)) temps.push_back("c/" + n);
  }
  return temps;
}

// The capture file of the index tool, in the drive; set for every run.
const std::string capture_file = "c/TCPIP/mkfontdr.log";

// Where the tree differs from the expected one, the capture file and
// temporary files in the root aside, and the hidden lock files that a run
// ended before its release leaves for the next run to take over; empty when
// it is the same.
std::string differences(const DriveTree& t, Kind kind) {
  const Files expected = expected_after_run(kind_name(kind));
  Files now = tree_files(t, "c");
  now.erase(capture_file);
  now.erase("c/.x11cfg-config.lock");
  now.erase("c/TCPIP/X11/.x11cfg-fonts.lock");
  for (auto it = now.begin(); it != now.end();) {
    it = it->first.size() == 6 && is_temp_name(it->first.substr(2)) ? now.erase(it) : std::next(it);
  }
  return tree_differences(now, expected);
}

// The record of a replacement under way, which a run cut off after the
// rename of the temporary file may leave and the next run drops.
const std::string record_file = "c/X11CFG.REC";

// Whether the tree is the whole new state, but for a record left behind:
// what a run leaves when it fails (or is cut off) after CONFIG.TCP was
// replaced, at a flush of the root or the delete of the record.
bool replaced(const DriveTree& t, Kind kind) {
  std::string diff = differences(t, kind);
  const std::string extra = " +" + record_file;
  if (const auto at = diff.find(extra); at != std::string::npos) diff.erase(at, extra.size());
  return diff.empty();
}

// What is wrong with the tree after a run that returned `rc`; empty when the
// invariants held.
std::string tree_faults(const DriveTree& t, const Before& before, int rc) {
  std::string faults;
  const bool have_config = t.exists("c/CONFIG.TCP");
  const std::string config = have_config && !t.is_dir("c/CONFIG.TCP") ? t.read("c/CONFIG.TCP") : "";
  if (rc == 0) {
    if (!have_config || config != kNewConfigTcp) faults += " exit 0 without the new CONFIG.TCP;";
  } else if (have_config) {
    if (config != kOldConfigTcp) faults += " CONFIG.TCP changed though the run failed;";
  } else {
    bool complete = false;
    for (const std::string& temp : temp_files(t)) complete = complete || t.read(temp) == kNewConfigTcp;
    if (!complete) faults += " CONFIG.TCP gone without a complete temporary file;";
  }
  for (int f = 0; f < 2; ++f) {
    const Files active = files_in(t, families[f].active);
    const Files archive = files_in(t, families[f].archive);
    const Files staging = files_in(t, families[f].staging);
    auto holds = [](const Files& where, const std::string& name, const std::string& bytes) {
      auto it = where.find(name);
      return it != where.end() && it->second == bytes;
    };
    for (const auto& font : before.active[f]) {
      const std::string& name = font.first;
      const std::string& bytes = font.second;
      auto staged = before.staging[f].find(name);
      auto fits = [&](const Files& where) {
        return holds(where, name, bytes) ||
               (staged != before.staging[f].end() && holds(where, name, staged->second));
      };
      if (!fits(active) && !fits(archive)) faults += std::string(" lost ") + families[f].active + "/" + name + ";";
    }
    for (const auto& [name, bytes] : before.staging[f]) {
      if (name == "fonts.dir") continue;
      if (!holds(active, name, bytes) && !holds(staging, name, bytes))
        faults += std::string(" lost staged ") + families[f].staging + "/" + name + ";";
    }
    if (before.kind == Kind::refresh) {
      for (const auto& [name, bytes] : before.archive[f])
        if (!holds(archive, name, bytes)) faults += std::string(" lost ") + families[f].archive + "/" + name + ";";
    }
  }
  if (rc == 0) {
    const std::string diff = differences(t, before.kind);
    if (!diff.empty()) faults += " exit 0 with the work not done:" + diff + ";";
  }
  return faults;
}

int run_typical_args() {
  std::string a0 = "x11cfg", a1 = "C", a2 = "C:\\TCPIP", a3 = "myhost";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  return run(4, argv);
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

enum class Tool { works, fails };


// Sets how the stand-in index tool behaves for the runs of its lifetime.
class ToolEnv {
 public:
  explicit ToolEnv(Tool tool) {
    if (tool == Tool::fails) ::setenv("X11CFG_SWEEP_TOOL_FAILS", "1", 1);
    else ::unsetenv("X11CFG_SWEEP_TOOL_FAILS");
  }
  ~ToolEnv() { ::unsetenv("X11CFG_SWEEP_TOOL_FAILS"); }
  ToolEnv(const ToolEnv&) = delete;
  ToolEnv& operator=(const ToolEnv&) = delete;
};

// The platform calls of each fault-free run, pinned: a step dropped or a call
// added shows here first. Change a figure on purpose, with the change that
// moves it. With a failing tool the run stops after the misc index run.
struct Pinned {
  Kind kind;
  Tool tool;
  unsigned long calls;
};
const Pinned pinned_calls[] = {
    {Kind::typical, Tool::works, 115}, {Kind::refresh, Tool::works, 152}, {Kind::old_archive, Tool::works, 138},
    {Kind::typical, Tool::fails, 67},  {Kind::refresh, Tool::fails, 73},  {Kind::old_archive, Tool::fails, 81},
};

unsigned long pinned(Kind kind, Tool tool) {
  for (const Pinned& p : pinned_calls)
    if (p.kind == kind && p.tool == tool) return p.calls;
  return 0;
}

// The fault-free run of a kind: its call count, checked against the expected
// tree (with a working tool) or against the invariants of a failed run.
struct Reference {
  unsigned long calls = 0;
  int open_after = 0;  // descriptors the platform holds right after a run (drive roots)
};

Reference reference_run(Kind kind, Tool tool) {
  const int fds = open_descriptors();
  DriveTree tree("c");
  build(tree, kind);
  const Before before = snapshot(tree, kind);
  int rc = 0;
  Reference ref;
  {
    ToolEnv env(tool);
    fault::reset();
    rc = run_typical_args();
    ref.calls = fault::calls();
  }
  ref.open_after = open_descriptors() - fds;
  if (tool == Tool::works) {
    EXPECT_EQ(rc, 0) << kind_name(kind);
    EXPECT_EQ(differences(tree, kind), "") << kind_name(kind);
  } else {
    EXPECT_EQ(rc, 3) << kind_name(kind);
  }
  EXPECT_EQ(tree_faults(tree, before, rc), "") << kind_name(kind);
  std::cout << "[sweep] reference " << kind_name(kind) << (tool == Tool::fails ? " (tool fails)" : "") << ": calls "
            << ref.calls << std::endl;
  EXPECT_EQ(ref.calls, pinned(kind, tool)) << kind_name(kind) << (tool == Tool::fails ? ", tool fails" : "");
  return ref;
}

class SweepEnv {
 public:
  SweepEnv() { ::setenv("RUNCMDOUTPUTFILE", "C:\\TCPIP\\mkfontdr.log", 1); }
  ~SweepEnv() { ::unsetenv("RUNCMDOUTPUTFILE"); }
  SweepEnv(const SweepEnv&) = delete;
  SweepEnv& operator=(const SweepEnv&) = delete;
};

// A clean second run on the tree a case left, as a new process would make
// it: the platform forgets its state, the tool works. Adds what is wrong to
// `faults`; true when the tree then is fully installed (the expected one).
bool rerun(const DriveTree& tree, const Before& before, std::string& faults, std::string& why_not) {
  backend::reinit();
  fault::reset();
  const int rc = run_typical_args();
  const std::string after = tree_faults(tree, before, rc);
  if (!after.empty()) faults += " after the rerun (rc " + std::to_string(rc) + "):" + after;
  const std::string diff = differences(tree, before.kind);
  if (rc == 0 && diff.empty()) return true;
  why_not = "rc " + std::to_string(rc) + ":" + diff;
  return false;
}

struct Figures {
  unsigned long cases = 0, held = 0, installed = 0;
  std::vector<std::string> failures;
  std::vector<std::string> not_installed;
  std::vector<std::string> not_installed_unexpected;  // none of the known exceptions
};

// The cases a rerun is known not to finish, each with its reason. A case
// not fully installed after its rerun fails the sweep unless it is one of
// these; the list shrinks as the mends of issue 18 land.
struct NotInstalled {
  const char* sweep;    // "fault 2", "crash", "inside", ... ("" any)
  const char* kind;     // kind_name, "" any
  const char* why_not;  // the rerun's outcome begins with this
  const char* reason;
};
const NotInstalled known_not_installed[] = {
    // A not-found answer for a staged fonts.dir or fonts.ali that is there
    // is taken for an incomplete staging directory, which fails every run
    // (README, "Why the others are not fully installed").
    {"fault 2", "refresh", "rc 2:", "a wrong not-found for a staged index file"},
    // The same for a family whose staged fonts.dir and fonts.ali both went
    // into service before the wrong answer: the rerun misses both.
    {"fault 2", "refresh", "rc 4:", "a wrong not-found for both staged index files"},
};

bool is_known_not_installed(const std::string& sweep, Kind kind, const std::string& why_not) {
  for (const NotInstalled& k : known_not_installed) {
    if (*k.sweep && sweep != k.sweep) continue;
    if (*k.kind && std::string(kind_name(kind)) != k.kind) continue;
    if (why_not.rfind(k.why_not, 0) == 0) return true;
  }
  return false;
}

// The result of a run in which one call failed with `code`: 0, the code
// itself plus 5 for each later step of the same branch that finds the
// failed one's object in its way (the sum the README describes), -2, -3
// or -4 (the README's codes of a failed temporary file, an unreadable
// CONFIG.TCP, staged fonts kept); with the failing tool its 3 on top, or
// alone. A 2 of a probe or search is an answer ("not there"), not a
// failure, so it may show only as the refusals that follow. Empty when `rc`
// is one of these.
std::string wrong_result(int rc, APIRET code, Tool tool) {
  auto fault_sum = [&](int r) {
    const int c = code == ERROR_FILE_NOT_FOUND && r % 5 == 0 ? 0 : static_cast<int>(code);
    return r >= c && (r - c) % 5 == 0 && r - c <= 25;
  };
  if (rc == 0 || rc == -2 || rc == -3 || rc == -4 || fault_sum(rc)) return "";
  // A not-found answer for the installation directory is its refusal, 3.
  if (code == ERROR_FILE_NOT_FOUND && rc == static_cast<int>(ERROR_PATH_NOT_FOUND)) return "";
  if (tool == Tool::fails && (rc == 3 || fault_sum(rc - 3))) return "";
  return " result " + std::to_string(rc) + " for one call failed with " + std::to_string(code) + ";";
}

void report(const std::string& sweep, Kind kind, Tool tool, unsigned long calls, const Figures& f) {
  std::cout << "[sweep] " << sweep << " " << kind_name(kind) << (tool == Tool::fails ? " (tool fails)" : "")
            << ": calls " << calls << ", cases " << f.cases << ", held " << f.held
            << ", fully installed after the rerun " << f.installed << std::endl;
  for (const std::string& n : f.not_installed) std::cout << "[sweep]   not installed: " << n << "\n";
  testing::Test::RecordProperty("calls", static_cast<int>(calls));
  testing::Test::RecordProperty("cases", static_cast<int>(f.cases));
  testing::Test::RecordProperty("held", static_cast<int>(f.held));
  testing::Test::RecordProperty("installed", static_cast<int>(f.installed));
  for (const std::string& msg : f.failures) ADD_FAILURE() << msg;
  EXPECT_EQ(f.held, f.cases);
  for (const std::string& msg : f.not_installed_unexpected) ADD_FAILURE() << "not fully installed after the rerun: " << msg;
}

void not_installed(Figures& fig, const std::string& sweep, Kind kind, const std::string& name, const std::string& why_not) {
  fig.not_installed.push_back(name + ": " + why_not);
  if (!is_known_not_installed(sweep, kind, why_not)) fig.not_installed_unexpected.push_back(name + ": " + why_not);
}

std::string case_name(Kind kind, unsigned long n, const std::string& how) {
  return std::string(kind_name(kind)) + " call " + std::to_string(n) + " " + how;
}

// What a case may take before its sweep counts as hung (CaseWatch): a case
// is two runs on a fresh tree, some tens of milliseconds, under 0.3 s with
// the sanitizers on a busy 2-core machine.
constexpr double kSecondsPerCase = 2;
// A child of the crash sweep that is still going then has hung.
constexpr int kChildSeconds = 60;

// ---- Fault sweep --------------------------------------------------------------

struct FaultParam {
  Kind kind;
  APIRET code;
  Tool tool = Tool::works;
};

void PrintTo(const FaultParam& p, std::ostream* os) {
  *os << kind_name(p.kind) << " fails with " << p.code << (p.tool == Tool::fails ? ", tool fails" : "");
}

class FaultSweep : public testing::TestWithParam<FaultParam> {};

TEST_P(FaultSweep, EveryCallFailsInTurn) {
  const auto [kind, code, tool] = GetParam();
  SweepEnv env;
  const Reference ref = reference_run(kind, tool);
  ASSERT_GT(ref.calls, 0u);
  CaseWatch watch("fault " + std::to_string(code) + " " + kind_name(kind) + (tool == Tool::fails ? " (tool fails)" : ""),
                  ref.calls, kSecondsPerCase);

  // Taken after the reference run, so that anything opened once for good
  // (the platform's own state) is in both counts.
  const int fds_before = open_descriptors();
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const Identity out_before = identity(1), err_before = identity(2);
  const int fds_base = open_descriptors();
  ASSERT_EQ(fds_base, fds_before + 2);

  Figures fig;
  for (unsigned long n = 1; n <= ref.calls; ++n) {
    watch.at(case_name(kind, n, "fails with " + std::to_string(code)));
    std::string faults;
    std::string why_not;
    bool installed = false;
    {
      DriveTree tree("c");
      build(tree, kind);
      const Before before = snapshot(tree, kind);
      int rc = 0;
      bool fired = false;
      {
        ToolEnv tool_env(tool);
        fault::reset();
        fault::arm_fail(n, code);
        rc = run_typical_args();
        fired = fault::fired();
        fault::reset();
      }
      if (!fired) faults += " the fault never struck;";
      faults += wrong_result(rc, code, tool);
      std::string tf = tree_faults(tree, before, rc);
      // The calls after the rename of the temporary file (the flushes of the
      // root, the delete of the record) report their failure with the new
      // state in place.
      if (!tf.empty() && rc != 0 && replaced(tree, kind)) tf.clear();
      faults += tf;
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
      installed = rerun(tree, before, faults, why_not);
    }
    const int fds = open_descriptors();
    if (fds != fds_base) faults += " " + std::to_string(fds - fds_base) + " descriptor(s) left after the reset;";
    ++fig.cases;
    if (faults.empty()) ++fig.held;
    else fig.failures.push_back(case_name(kind, n, "fails with " + std::to_string(code)) + faults);
    if (installed) ++fig.installed;
    else not_installed(fig, "fault " + std::to_string(code), kind, case_name(kind, n, "fails"), why_not);
  }

  // Nothing of the faulted runs stays behind in the process: a clean run
  // afterwards makes the same calls as the first one.
  const Reference again = reference_run(kind, tool);
  EXPECT_EQ(again.calls, ref.calls);

  ::close(saved_out);
  ::close(saved_err);
  report("fault " + std::to_string(code), kind, tool, ref.calls, fig);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultSweep,
    testing::Values(FaultParam{Kind::typical, ERROR_ACCESS_DENIED}, FaultParam{Kind::typical, ERROR_FILE_NOT_FOUND},
                    FaultParam{Kind::typical, ERROR_DISK_FULL}, FaultParam{Kind::refresh, ERROR_ACCESS_DENIED},
                    FaultParam{Kind::refresh, ERROR_FILE_NOT_FOUND}, FaultParam{Kind::refresh, ERROR_DISK_FULL},
                    FaultParam{Kind::old_archive, ERROR_ACCESS_DENIED},
                    FaultParam{Kind::old_archive, ERROR_FILE_NOT_FOUND},
                    FaultParam{Kind::old_archive, ERROR_DISK_FULL},
                    FaultParam{Kind::typical, ERROR_ACCESS_DENIED, Tool::fails},
                    FaultParam{Kind::refresh, ERROR_ACCESS_DENIED, Tool::fails},
                    FaultParam{Kind::old_archive, ERROR_ACCESS_DENIED, Tool::fails},
                    // 4 is the magnitude of the -4 of staged fonts kept: the
                    // two must never add up to 0.
                    FaultParam{Kind::typical, ERROR_TOO_MANY_OPEN_FILES},
                    FaultParam{Kind::refresh, ERROR_TOO_MANY_OPEN_FILES},
                    FaultParam{Kind::old_archive, ERROR_TOO_MANY_OPEN_FILES}),
    [](const testing::TestParamInfo<FaultParam>& info) {
      return std::string(kind_name(info.param.kind)) + "_" + std::to_string(info.param.code) +
             (info.param.tool == Tool::fails ? "_tool_fails" : "");
    });

// ---- Crash sweep ----------------------------------------------------------------

struct CrashParam {
  Kind kind;
  Tool tool = Tool::works;
};

void PrintTo(const CrashParam& p, std::ostream* os) {
  *os << kind_name(p.kind) << (p.tool == Tool::fails ? ", tool fails" : "");
}

class CrashSweep : public testing::TestWithParam<CrashParam> {};

constexpr int crash_status = 99;

TEST_P(CrashSweep, ProcessEndsAtEveryCall) {
  const Kind kind = GetParam().kind;
  const Tool tool = GetParam().tool;  // plain variables: clang 14 captures no structured binding
  SweepEnv env;
  const Reference ref = reference_run(kind, tool);
  ASSERT_GT(ref.calls, 0u);

  Figures fig;
  CaseWatch watch(std::string("crash ") + kind_name(kind) + (tool == Tool::fails ? " (tool fails)" : ""), ref.calls,
                  kSecondsPerCase);
  for (unsigned long n = 1; n <= ref.calls; ++n) {
    watch.at(case_name(kind, n, "ends the process"));
    DriveTree tree("c");
    build(tree, kind);
    const Before before = snapshot(tree, kind);
    ChildOptions options;
    options.timeout_seconds = kChildSeconds;
    const ChildEnd end = in_child([&] {
      ToolEnv tool_env(tool);
      fault::reset();
      fault::arm_exit(n, crash_status);
      const int rc = run_typical_args();
      // Reached only when the run made fewer calls than n.
      return rc == 0 ? 100 : 101;
    }, options);
    std::string faults;
    if (end.code != crash_status) faults += " the child did not end at the call (" + describe(end) + ");";
    // A crash reports nothing, so the tree must hold whichever of the
    // failure outcomes applies: pass a non-zero result, and accept the new
    // CONFIG.TCP as well when the replacement was already complete.
    std::string t = tree_faults(tree, before, 1);
    if (!t.empty() && replaced(tree, kind)) t.clear();
    faults += t;
    std::string why_not;
    const bool installed = rerun(tree, before, faults, why_not);
    ++fig.cases;
    if (faults.empty()) ++fig.held;
    else fig.failures.push_back(case_name(kind, n, "ends the process") + faults);
    if (installed) ++fig.installed;
    else not_installed(fig, "crash", kind, case_name(kind, n, "ends the process"), why_not);
  }
  report("crash", kind, tool, ref.calls, fig);
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashSweep,
                         testing::Values(CrashParam{Kind::typical}, CrashParam{Kind::refresh},
                                         CrashParam{Kind::old_archive}, CrashParam{Kind::typical, Tool::fails},
                                         CrashParam{Kind::refresh, Tool::fails},
                                         CrashParam{Kind::old_archive, Tool::fails}),
                         [](const testing::TestParamInfo<CrashParam>& info) {
                           return std::string(kind_name(info.param.kind)) +
                                  (info.param.tool == Tool::fails ? "_tool_fails" : "");
                         });

// ---- Faults inside the services ---------------------------------------------------
//
// The backend's own file-system calls (a copy's write, each flush, rename,
// delete and directory removal) failed in turn: the nth call of each kind,
// for every n the fault-free run reaches, with EIO (and a write also with
// ENOSPC). The same invariants and the rerun as above. The number of calls
// of each kind is pinned: a flush dropped before a destructive step shows
// here as a changed figure.

const char* const host_kinds[] = {"write", "fsync", "syncfs", "rename", "unlink", "rmdir"};

struct PinnedHost {
  Kind kind;
  unsigned long counts[6];  // in the order of host_kinds
};
const PinnedHost pinned_host[] = {
    {Kind::typical, {2, 23, 0, 9, 4, 0}},
    {Kind::refresh, {10, 35, 0, 10, 8, 2}},  // each of 4 copies (the index files): its bytes, then its end
    {Kind::old_archive, {2, 23, 0, 8, 10, 2}},
};

class ServiceFaultSweep : public testing::TestWithParam<Kind> {};

TEST_P(ServiceFaultSweep, EveryCallInsideFailsInTurn) {
  const Kind kind = GetParam();
  SweepEnv env;
  unsigned long counts[6] = {};
  {
    DriveTree tree("c");
    build(tree, kind);
    fault::reset_host();
    ASSERT_EQ(run_typical_args(), 0);
    for (std::size_t k = 0; k < 6; ++k) counts[k] = fault::host_calls(host_kinds[k]);
    ASSERT_EQ(differences(tree, kind), "");
  }
  std::string figures;
  for (std::size_t k = 0; k < 6; ++k) figures += std::string(" ") + host_kinds[k] + " " + std::to_string(counts[k]);
  std::cout << "[sweep] inside " << kind_name(kind) << ":" << figures << std::endl;
  for (const PinnedHost& p : pinned_host) {
    if (p.kind != kind) continue;
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(counts[k], p.counts[k]) << kind_name(kind) << " " << host_kinds[k];
  }

  Figures fig;
  unsigned long total = 0;
  // Each call fails with EIO, a write also with ENOSPC.
  CaseWatch watch(std::string("inside ") + kind_name(kind), std::accumulate(counts, counts + 6, counts[0]),
                  kSecondsPerCase);
  for (std::size_t k = 0; k < 6; ++k) {
    const char* call = host_kinds[k];
    total += counts[k];
    for (int err : {EIO, ENOSPC}) {
      if (err == ENOSPC && std::string(call) != "write") continue;
      for (unsigned long n = 1; n <= counts[k]; ++n) {
        const std::string name = std::string(kind_name(kind)) + " " + call + " #" + std::to_string(n) + " fails with " +
                                 (err == EIO ? "EIO" : "ENOSPC");
        watch.at(name);
        std::string faults;
        std::string why_not;
        bool installed = false;
        {
          DriveTree tree("c");
          build(tree, kind);
          const Before before = snapshot(tree, kind);
          fault::reset_host();
          fault::arm_host_fail(n, err, call);
          const int rc = run_typical_args();
          if (!fault::host_fired()) faults += " the fault never struck;";
          fault::reset_host();
          std::string tf = tree_faults(tree, before, rc);
          // The calls after the rename of the temporary file (the flushes of
          // the root, the delete of the record) report their failure with
          // the new state in place.
          if (!tf.empty() && rc != 0 && replaced(tree, kind)) tf.clear();
          faults += tf;
          if (!faults.empty()) faults = " rc " + std::to_string(rc) + ":" + faults;
          installed = rerun(tree, before, faults, why_not);
        }
        ++fig.cases;
        if (faults.empty()) ++fig.held;
        else fig.failures.push_back(name + faults);
        if (installed) ++fig.installed;
        else not_installed(fig, "inside", kind, name, why_not);
      }
    }
  }
  report("inside", kind, Tool::works, total, fig);
}

INSTANTIATE_TEST_SUITE_P(Runs, ServiceFaultSweep, testing::Values(Kind::typical, Kind::refresh, Kind::old_archive),
                         [](const testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

}  // namespace
