// A failure or a crash in the middle of the font step, made from outside
// the program (strace's fault injection into its system calls, or a tree
// the installer got wrong), then a plain rerun: nothing of the installation
// is lost on the way, the failure is reported, and the rerun finishes the
// installation.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fonts/font_tree.h"
#include "platform/host/host.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

using Names = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

class Rerun : public StandInTest {
 protected:
  // Drive C anew with the stand-ins, for a test that runs case after case.
  void fresh_drive() {
    std::filesystem::remove_all(tree.host("c"));
    tree.mkdir("c");
    log_path = install_stand_ins(tree);
  }

  void fill(const std::string& rel_dir, const std::string& tag, const Names& names) const {
    ::fill(tree, rel_dir, tag, names);
  }

  // No archives yet; three of the six CJK fonts among the active misc fonts.
  void typical_tree() const {
    fill("c/TCPIP/X11/misc", "old", {"5x7.pcf", "hanglg16.pcf", "k14.pcf", "fonts.dir", "fonts.ali"});
    fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "fonts.dir", "fonts.ali"});
    fill("c/TCPIP/X11/75dpi", "old", {"courR12.pcf", "fonts.dir"});
    fill("c/TCPIP/X11/75dpiPM", "new", {"c.xfn", "fonts.dir", "fonts.ali"});
  }

  // Everything under `rel`: path -> bytes, directories with a trailing '/'.
  Files files(const std::string& rel = "c/TCPIP/X11") const {
    Files all;
    for (const std::string& n : tree.list(rel)) {
      const std::string p = rel + "/" + n;
      if (tree.is_dir(p)) {
        all[p + "/"] = "";
        for (auto& [k, v] : files(p)) all[k] = v;
      } else {
        all[p] = tree.read(p);
      }
    }
    return all;
  }

  // The tree of a typical run that finished: staged fonts in service with the
  // CJK fonts, the former ones archived, both indexes rebuilt, CONFIG.TCP new.
  void expect_installed() const {
    EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "75dpiPCF", "misc", "miscPCF"}));
    EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir", "hanglg16.pcf", "k14.pcf"}));
    EXPECT_EQ(tree.read("c/TCPIP/X11/misc/k14.pcf"), "old:k14.pcf");
    EXPECT_EQ(tree.read("c/TCPIP/X11/misc/a.xfn"), "new:a.xfn");
    EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf", "fonts.ali", "fonts.dir"}));
    EXPECT_EQ(tree.read("c/TCPIP/X11/miscPCF/5x7.pcf"), "old:5x7.pcf");
    EXPECT_EQ(tree.list("c/TCPIP/X11/75dpi"), (Names{"c.xfn", "fonts.ali", "fonts.dir"}));
    EXPECT_EQ(tree.list("c/TCPIP/X11/75dpiPCF"), (Names{"courR12.pcf", "fonts.dir"}));
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  }

  // x11cfg C C:\TCPIP myhost under strace with `strace_args` (injections).
  ChildEnd run_traced(const std::string& strace_args) const {
    return run_command("strace -f -o /dev/null -qq " + strace_args + " '" + built_program("x11cfg") +
                       "' C 'C:\\TCPIP' myhost");
  }
  ChildEnd run_plain() const { return run_x11cfg({"C", "C:\\TCPIP", "myhost"}); }
};

bool have_strace() { return have_program("strace"); }

const Names both_indexed = {"C:\\TCPIP\\X11\\misc", "C:\\TCPIP\\X11\\75dpi"};

// One refused rename: misc became miscPCF, miscPM could not become misc.
// The run fails, and the staged fonts of both families stay where they are
// (miscPM with the mark of its unfinished swap); the rerun finishes the swap
// with the archive kept.
TEST_F(Rerun, RefusedSecondRenameOfTheSwap) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  typical_tree();
  const ChildEnd first = run_traced("-e trace=renameat2 -e inject=renameat2:error=EACCES:when=2");
  EXPECT_NE(first.status(), 0) << describe(first);
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "75dpiPM", "miscPCF", "miscPM"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf", "fonts.ali", "fonts.dir", "hanglg16.pcf", "k14.pcf"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPM"), (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir", "mkfontdr.pnd"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpiPM"), (Names{"c.xfn", "fonts.ali", "fonts.dir"}));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  EXPECT_TRUE(indexed().empty());

  EXPECT_EQ(run_plain().status(), 0);
  expect_installed();
  EXPECT_EQ(indexed(), both_indexed);
}

// A run killed between the two renames of the misc swap leaves misc missing,
// miscPCF with the only copy of the former fonts and miscPM with the new
// ones. A plain rerun finishes the swap and keeps the former fonts.
TEST_F(Rerun, KilledBetweenTheRenamesOfTheSwap) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  typical_tree();
  const ChildEnd first = run_traced("-e trace=renameat2 -e inject=renameat2:signal=KILL:when=2");
  EXPECT_NE(first.status(), 0) << describe(first);
  EXPECT_FALSE(tree.exists("c/TCPIP/X11/misc"));
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf", "fonts.ali", "fonts.dir", "hanglg16.pcf", "k14.pcf"}));

  const ChildEnd second = run_plain();
  EXPECT_EQ(second.status(), 0) << describe(second);
  expect_installed();
  EXPECT_EQ(indexed(), both_indexed);
}

// A probe or search that cannot look is no "not there": the run fails,
// changes nothing and deletes nothing, and a rerun installs. Each case makes
// every directory read of one directory fail with EIO.
struct UnreadableDir {
  const char* name;
  const char* dir;  // whose reads fail
  bool refresh;     // the tree of a refresh (archive there, .xfn fonts active)
};

void PrintTo(const UnreadableDir& c, std::ostream* os) { *os << c.name; }

class RerunAfterUnreadableDir : public Rerun, public ::testing::WithParamInterface<UnreadableDir> {};

TEST_P(RerunAfterUnreadableDir, ChangesNothingThenInstalls) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const UnreadableDir& c = GetParam();
  if (c.refresh) {
    fill("c/TCPIP/X11/misc", "active", {"a.xfn", "k14.pcf", "fonts.dir", "fonts.ali"});
    fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf", "6x10.pcf"});
    fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "fonts.dir", "fonts.ali"});
  } else {
    typical_tree();
  }
  const Files before = files();
  const ChildEnd first = run_traced("-P '" + tree.host(c.dir) + "' -e trace=getdents64 -e inject=getdents64:error=EIO");
  EXPECT_NE(first.status(), 0) << describe(first);
  EXPECT_TRUE(files() == before) << "the tree changed";
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);

  EXPECT_EQ(run_plain().status(), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  if (c.refresh) {
    // The archive of a refresh tree is kept, the staged fonts are active.
    EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
    EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf", "6x10.pcf"}));
    EXPECT_EQ(tree.read("c/TCPIP/X11/misc/b.xfn"), "new:b.xfn");
  } else {
    expect_installed();
  }
}

INSTANTIATE_TEST_SUITE_P(Dirs, RerunAfterUnreadableDir,
                         ::testing::Values(UnreadableDir{"staging", "c/TCPIP/X11/miscPM", false},
                                           UnreadableDir{"refresh_active", "c/TCPIP/X11/misc", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An index tool that cannot start: the run changes nothing and reports why
// (the code its start would fail with); with the tool mended the rerun
// installs, and the index is rebuilt after the CJK fonts arrived. A script
// whose interpreter is missing or no program cannot start either: checked
// only as a file, it let the misc swap be made and then failed its index run.
struct UnstartableTool {
  const char* name;
  const char* first_line;  // the tool's "#!" line ("{c}": drive C:'s host directory); "" for no tool
  int status;
};

void PrintTo(const UnstartableTool& c, std::ostream* os) { *os << c.name; }

class RerunAfterUnstartableTool : public Rerun, public ::testing::WithParamInterface<UnstartableTool> {};

TEST_P(RerunAfterUnstartableTool, ChangesNothingThenInstalls) {
  const UnstartableTool& c = GetParam();
  typical_tree();
  const std::string tool = "c/TCPIP/bin/mkfontdr.exe";
  if (*c.first_line == '\0') {
    ASSERT_EQ(::unlink(tree.host(tool).c_str()), 0);
  } else {
    std::string line = c.first_line;
    if (const std::size_t at = line.find("{c}"); at != std::string::npos) line.replace(at, 3, tree.host("c"));
    const std::string script = tree.read(tool);
    tree.write(tool, line + script.substr(script.find('\n')));
  }
  const Files before = files();

  EXPECT_EQ(run_plain().status(), c.status);
  EXPECT_TRUE(files() == before) << "the tree changed";
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  EXPECT_TRUE(indexed().empty());

  write_index_tool(tree);
  EXPECT_EQ(run_plain().status(), 0);
  expect_installed();
  EXPECT_EQ(indexed(), both_indexed);
}

INSTANTIATE_TEST_SUITE_P(Tools, RerunAfterUnstartableTool,
                         ::testing::Values(UnstartableTool{"missing", "", 2},
                                           UnstartableTool{"interpreter_missing", "#!/nonexistent/x11cfg-test/sh", 2},
                                           UnstartableTool{"interpreter_no_program", "#!{c}/CONFIG.TCP", 193}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A refresh whose staging directory holds more than fonts ------------------

// The tree of a refresh: an archive, ".xfn" fonts already active, new ones
// staged with their fonts.dir and fonts.ali.
void refresh_tree(const DriveTree& tree) {
  fill(tree, "c/TCPIP/X11/misc", "active", {"a.xfn", "k14.pcf", "fonts.dir", "fonts.ali"});
  fill(tree, "c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
  fill(tree, "c/TCPIP/X11/miscPM", "new", {"b.xfn", "fonts.dir", "fonts.ali"});
}

// The refresh finished: the staged fonts and index files active (and
// `more`), the archive as it was, no staging directory, CONFIG.TCP new.
void expect_refreshed(const DriveTree& tree, Names more = {}) {
  Names misc = {"a.xfn", "b.xfn", "fonts.ali", "fonts.dir", "k14.pcf"};
  misc.insert(misc.end(), more.begin(), more.end());
  std::sort(misc.begin(), misc.end());
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), misc);
  EXPECT_EQ(tree.read("c/TCPIP/X11/misc/fonts.dir"), "new:fonts.dir");
  EXPECT_EQ(tree.read("c/TCPIP/X11/misc/b.xfn"), "new:b.xfn");
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf"}));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
}

// Files that no search lists, in the staging directory of a refresh: they
// go with it, and the run succeeds. Kept, they made its removal fail with 5
// on every run, for ever: a dot file stays hidden whatever its attributes
// say.
struct UnlistedFile {
  const char* name;
  const char* file;
  unsigned dosattrib;
};

void PrintTo(const UnlistedFile& c, std::ostream* os) { *os << c.name; }

class RefreshWithUnlistedFile : public Rerun, public ::testing::WithParamInterface<UnlistedFile> {};

TEST_P(RefreshWithUnlistedFile, GoesWithTheStagingDirectory) {
  const UnlistedFile& c = GetParam();
  refresh_tree(tree);
  const std::string rel = std::string("c/TCPIP/X11/miscPM/") + c.file;
  tree.write(rel, "not a font");
  if (c.dosattrib != 0) tree.set_dosattrib(rel, c.dosattrib);

  const ChildEnd end = run_plain();
  EXPECT_EQ(end.status(), 0) << describe(end);
  expect_refreshed(tree);
  EXPECT_EQ(indexed(), (Names{"C:\\TCPIP\\X11\\misc"}));
}

INSTANTIATE_TEST_SUITE_P(Files, RefreshWithUnlistedFile,
                         ::testing::Values(UnlistedFile{"ds_store", ".DS_Store", 0},
                                           UnlistedFile{"hidden_xfn", "c.xfn", 0x02},
                                           UnlistedFile{"hidden_system", "ea data. sf", 0x06}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refresh that fails after it moved fonts.dir and fonts.ali out of the
// staging directory, the user's remedy, then a plain rerun: it finishes the
// refresh (exit 0, the fonts in service, no staging directory), whatever the
// first run had moved. The staging directory keeps its mark for as long as
// it is there: without it, a rerun that found staged fonts took the moved
// fonts.dir for missing and exited 4 on every run.
struct FailedRefresh {
  const char* name;
  void (*plant)(const DriveTree&);   // the cause, into the refresh tree
  int status;                        // of the failed run
  void (*remedy)(const DriveTree&);  // what the user does about it
  Names more;                        // active after the rerun, besides the refresh's own
  bool blocked = false;              // a subdirectory "extra" kept the staging directory
};

void PrintTo(const FailedRefresh& c, std::ostream* os) { *os << c.name; }

class RerunAfterFailedRefresh : public Rerun, public ::testing::WithParamInterface<FailedRefresh> {};

TEST_P(RerunAfterFailedRefresh, FinishesIt) {
  const FailedRefresh& c = GetParam();
  refresh_tree(tree);
  c.plant(tree);
  const std::string trace = tree.host("trace.log");
  ::setenv("X11CFG_TRACE", trace.c_str(), 1);
  const ChildEnd first = run_plain();
  ::unsetenv("X11CFG_TRACE");
  EXPECT_EQ(first.status(), c.status) << describe(first);
  EXPECT_FALSE(tree.exists("c/TCPIP/X11/miscPM/fonts.dir"));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  if (c.blocked) {
    // The subdirectory that kept the staging directory is named in the trace.
    const std::string lines = read_host_file(trace);
    EXPECT_NE(lines.find("DosDeleteDir(\"C:\\TCPIP\\X11\\miscPM\") = 5"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"extra\" 0x10"), std::string::npos) << lines;
  }

  c.remedy(tree);
  const std::size_t index_runs = indexed().size();
  const ChildEnd second = run_plain();
  EXPECT_EQ(second.status(), 0) << describe(second);
  expect_refreshed(tree, c.more);
  // The rerun's own index run: the first run's may have failed, or come
  // before fonts it had still to put in.
  ASSERT_GT(indexed().size(), index_runs);
  EXPECT_EQ(indexed().back(), "C:\\TCPIP\\X11\\misc");

  const ChildEnd third = run_plain();
  EXPECT_EQ(third.status(), 0) << describe(third);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RerunAfterFailedRefresh,
    ::testing::Values(
        // Fonts staged in a subdirectory, which keeps the staging directory
        // (5); the user moves them up and removes it.
        FailedRefresh{"fonts_in_a_subdirectory",
                      [](const DriveTree& t) { fill(t, "c/TCPIP/X11/miscPM/extra", "new", {"c.xfn"}); }, 5,
                      [](const DriveTree& t) {
                        std::filesystem::rename(t.host("c/TCPIP/X11/miscPM/extra/c.xfn"), t.host("c/TCPIP/X11/miscPM/c.xfn"));
                        std::filesystem::remove(t.host("c/TCPIP/X11/miscPM/extra"));
                      },
                      {"c.xfn"}, true},
        FailedRefresh{"a_subdirectory",
                      [](const DriveTree& t) { t.mkdir("c/TCPIP/X11/miscPM/extra/deeper"); }, 5,
                      [](const DriveTree& t) { std::filesystem::remove_all(t.host("c/TCPIP/X11/miscPM/extra")); },
                      {}, true},
        // A read-only font of the same name in the active directory: the
        // copy is refused (5); the user clears the bit with os2attrib.
        FailedRefresh{"read_only_active_font",
                      [](const DriveTree& t) {
                        t.write("c/TCPIP/X11/misc/b.xfn", "active:b.xfn");
                        t.set_readonly("c/TCPIP/X11/misc/b.xfn", true);
                      },
                      5,
                      [](const DriveTree&) {
                        EXPECT_EQ(run_built("os2attrib", {"-R", "C:\\TCPIP\\X11\\misc\\b.xfn"}).status(), 0);
                      },
                      {}},
        FailedRefresh{"index_run", [](const DriveTree&) { ::setenv("X11CFG_TEST_TOOL_EXIT", "3", 1); }, 3,
                      [](const DriveTree&) { ::unsetenv("X11CFG_TEST_TOOL_EXIT"); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A staging directory without ".xfn" files goes too, but a subdirectory
// keeps it: exit 5, the trace names the subdirectory, CONFIG.TCP stays;
// with it taken out, the rerun removes the staging directory.
TEST_F(Rerun, SubdirectoryKeepsAStagingDirectoryWithoutXfnFiles) {
  fill("c/TCPIP/X11/misc", "old", {"5x7.pcf", "fonts.dir"});
  fill("c/TCPIP/X11/75dpiPM", "new", {"courR12.pcf.gz", ".DS_Store"});
  tree.mkdir("c/TCPIP/X11/75dpiPM/extra");
  const std::string trace = tree.host("trace.log");
  ::setenv("X11CFG_TRACE", trace.c_str(), 1);
  const ChildEnd first = run_plain();
  ::unsetenv("X11CFG_TRACE");
  EXPECT_EQ(first.status(), 5) << describe(first);
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpiPM"), (Names{"extra"}));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  const std::string lines = read_host_file(trace);
  EXPECT_NE(lines.find("\"extra\" 0x10"), std::string::npos) << lines;
  EXPECT_NE(lines.find("DosDeleteDir(\"C:\\TCPIP\\X11\\75dpiPM\") = 5"), std::string::npos) << lines;

  std::filesystem::remove(tree.host("c/TCPIP/X11/75dpiPM/extra"));
  const ChildEnd second = run_plain();
  EXPECT_EQ(second.status(), 0) << describe(second);
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc"}));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  EXPECT_TRUE(indexed().empty());
}

// The index tool fails after the swap: the run reports it; the rerun, with
// no staging directory left, still rebuilds the index (the mark in misc says
// the swap is unfinished) and then carries on with 75dpi.
TEST_F(Rerun, FailedIndexRunIsRedone) {
  typical_tree();
  ::setenv("X11CFG_TEST_TOOL_EXIT", "3", 1);
  EXPECT_EQ(run_plain().status(), 3);
  ::unsetenv("X11CFG_TEST_TOOL_EXIT");
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "75dpiPM", "misc", "miscPCF"}));
  EXPECT_TRUE(tree.exists("c/TCPIP/X11/misc/mkfontdr.pnd"));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);

  EXPECT_EQ(run_plain().status(), 0);
  expect_installed();
  EXPECT_EQ(indexed(), (Names{"C:\\TCPIP\\X11\\misc", "C:\\TCPIP\\X11\\misc", "C:\\TCPIP\\X11\\75dpi"}));
}

// A refresh cut after the clean-up deleted the copied fonts from staging,
// before the index the tool wrote was on stable storage: the staging
// directory holds only the mark, and the index may be lost. The rerun runs
// the index tool again and removes the staging directory.
TEST_F(Rerun, RefreshCutBeforeItsIndexWasFlushedIsFinished) {
  fill("c/TCPIP/X11/misc", "active", {"a.xfn", "b.xfn", "k14.pcf", "fonts.ali"});
  tree.write("c/TCPIP/X11/misc/fonts.dir", std::string(15, '\0'));
  fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
  tree.mkdir("c/TCPIP/X11/miscPM");
  tree.write("c/TCPIP/X11/miscPM/mkfontdr.pnd", "");
  const ChildEnd end = run_plain();
  EXPECT_EQ(end.status(), 0) << describe(end);
  EXPECT_EQ(indexed(), (Names{"C:\\TCPIP\\X11\\misc"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir", "k14.pcf"}));
}

// ---- Interrupted moves, owed work, dead runs' temporaries, the mark's order --

// Hidden names of the platform's own under host directory `rel`, one a line.
// The run's lock files are not among them: a run whose removal of one failed
// still succeeded, and the next run takes the file over.
std::string temporaries(const DriveTree& tree, const std::string& rel) {
  std::string found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree.host(rel))) {
    const std::string name = e.path().filename().string();
    if (name == ".x11cfg-config.lock" || name == ".x11cfg-fonts.lock") continue;
    if (name.rfind(".x11cfg-", 0) == 0) found += e.path().string() + "\n";
  }
  return found;
}

// The test process's own mount namespace, so that every mount it makes goes
// with it however it ends; why not, when it cannot be had.
std::string private_mounts() {
  static const std::string why = [] {
    if (::geteuid() != 0) return std::string("needs root");
    if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "private mounts: " + std::string(std::strerror(errno));
    return std::string();
  }();
  return why;
}

// x11cfg C C:\TCPIP myhost with strace's injection `inject` into the calls of
// x11cfg itself (not of the index tool it starts).
ChildEnd run_injected(const std::string& inject) {
  return run_command("strace -o /dev/null -qq -e inject=" + inject + " '" + built_program("x11cfg") +
                     "' C 'C:\\TCPIP' myhost");
}

bool killed(const ChildEnd& end) { return end.signal != 0 || end.status() == 137; }

// Case 1: the drive is an overlay whose lower layer holds the typical tree,
// so every swap rename is made by copy. The run is killed, or sees EIO, at
// each unlinkat in turn (the removal of each source after its copy is in
// place among them, and of the records of the copy and the source); it is
// killed at each mkdirat, renameat2 and fdatasync (the copy begun,
// put in place, its records written); a plain rerun then installs, with
// nothing lost and no temporary left. The lower layer stays pristine: each case starts from it
// with an empty upper layer.
TEST_F(Rerun, MoveByCopyCutOffOnAnOverlay) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const std::string why = private_mounts();
  if (!why.empty()) GTEST_SKIP() << "no overlay mount: " << why;
  typical_tree();
  unsigned long cases = 0, cut = 0;
  for (const char* how : {"unlinkat:signal=KILL", "unlinkat:error=EIO", "mkdirat:signal=KILL", "renameat2:signal=KILL",
                          "fdatasync:signal=KILL"}) {
    for (int n = 1; n < 300; ++n) {
      SCOPED_TRACE(std::string(how) + " #" + std::to_string(n));
      const std::string scratch = tree.host("scratch");
      std::filesystem::create_directories(scratch + "/upper");
      std::filesystem::create_directories(scratch + "/work");
      const std::string options = "lowerdir=" + tree.host("c") + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
      ASSERT_EQ(::mount("overlay", tree.host("c").c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
      const ChildEnd first = run_injected(std::string(how) + ":when=" + std::to_string(n));
      const bool done = first.status() == 0;
      ++cases;
      if (killed(first)) ++cut;
      if (!done) {
        // Old, or new when the run failed after its rename (at the delete
        // of the replacement's record); none when it was killed between
        // the delete and the rename, which the rerun finishes.
        if (tree.exists("c/CONFIG.TCP") || !killed(first)) {
          const std::string config = tree.read("c/CONFIG.TCP");
          EXPECT_TRUE(config == kOldConfigTcp || config == kNewConfigTcp) << describe(first);
        }
        const ChildEnd second = run_plain();
        EXPECT_EQ(second.status(), 0) << describe(second);
      }
      expect_installed();
      EXPECT_EQ(temporaries(tree, "c"), "");
      ASSERT_EQ(::umount2(tree.host("c").c_str(), MNT_DETACH), 0);
      std::filesystem::remove_all(scratch);
      ::unlink(log_path.c_str());
      if (done) break;
    }
  }
  std::cout << "[rerun] overlay: " << cases << " cases, " << cut << " killed" << std::endl;
  EXPECT_GT(cut, 10u);
  // The lower layer is the tree the cases started from.
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "75dpiPM", "misc", "miscPM"}));
}

// Case 4: a typical run killed at each of its renames in turn (the swaps,
// the CJK carry); the installer stages its fonts again and reruns. Owed work
// comes first: the CJK fonts end up in misc, never left in the archive.
TEST_F(Rerun, KilledAtEachRenameThenRestaged) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  unsigned long cut = 0;
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE("killed at renameat2 #" + std::to_string(n));
    fresh_drive();
    ::unlink(log_path.c_str());
    typical_tree();
    const ChildEnd first = run_injected("renameat2:signal=KILL:when=" + std::to_string(n));
    if (!killed(first)) {
      EXPECT_EQ(first.status(), 0) << describe(first);
      expect_installed();
      break;
    }
    ++cut;
    // Killed in the replacement of CONFIG.TCP: the rerun finishes it from
    // the record.
    fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "fonts.dir", "fonts.ali"});
    fill("c/TCPIP/X11/75dpiPM", "new", {"c.xfn", "fonts.dir", "fonts.ali"});
    const ChildEnd second = run_plain();
    EXPECT_EQ(second.status(), 0) << describe(second);
    expect_installed();
    EXPECT_EQ(temporaries(tree, "c"), "");
  }
  // The misc swap, its two CJK fonts, the 75dpi swap, the record of the
  // replacement, CONFIG.TCP.
  EXPECT_EQ(cut, 8u);
}

// Case 5: temporaries of dead runs (a copy's in the old archive and in the
// staging directory, a move's in X11) are removed by the next run, are never
// fonts, and keep no directory from going.
TEST_F(Rerun, TemporariesOfDeadRunsAreCleaned) {
  fill("c/TCPIP/X11/misc", "old", {"5x7.pcf", "k14.pcf"});
  fill("c/TCPIP/X11/miscPCF", "older", {"4x6.pcf"});
  fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "fonts.dir", "fonts.ali"});
  tree.write("c/TCPIP/X11/miscPCF/.x11cfg-copy-4242-1", "half a font");
  tree.write("c/TCPIP/X11/miscPM/.x11cfg-copy-4242-2", "half a font");
  tree.write("c/TCPIP/X11/misc/.x11cfg-copy-4242-3", "half a font");
  tree.write("c/TCPIP/X11/.x11cfg-move-4242-4/6x10.pcf", "copy under way");
  // A move's copy under way is known by the record the move wrote of it.
  struct stat st {};
  ASSERT_EQ(::lstat(tree.host("c/TCPIP/X11/.x11cfg-move-4242-4").c_str(), &st), 0);
  host::MoveRecord r;
  r.ino = st.st_ino;
  r.name = ".x11cfg-move-4242-4";
  tree.write("c/TCPIP/X11/.x11cfg-gone-4242-5", host::move_record_text(r));
  ASSERT_EQ(::chmod(tree.host("c/TCPIP/X11/.x11cfg-gone-4242-5").c_str(), 0600), 0);

  const ChildEnd end = run_plain();
  EXPECT_EQ(end.status(), 0) << describe(end);
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "fonts.ali", "fonts.dir", "k14.pcf"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf"}));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
}

// The same from real kills: a refresh killed at each flush of its copies
// leaves their temporaries; the rerun removes them and installs.
TEST_F(Rerun, KilledCopiesLeaveNoTemporaryAfterTheRerun) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  unsigned long left = 0;
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE("killed at fdatasync #" + std::to_string(n));
    fresh_drive();
    fill("c/TCPIP/X11/misc", "active", {"a.xfn", "k14.pcf", "fonts.dir", "fonts.ali"});
    fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
    fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "d.xfn", "fonts.dir", "fonts.ali"});
    const ChildEnd first = run_injected("fdatasync:signal=KILL:when=" + std::to_string(n));
    const bool done = !killed(first);
    if (!done && !temporaries(tree, "c").empty()) ++left;
    if (!done) {
      const ChildEnd second = run_plain();
      EXPECT_EQ(second.status(), 0) << describe(second);
    }
    EXPECT_EQ(temporaries(tree, "c"), "");
    EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
    EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "b.xfn", "d.xfn", "fonts.ali", "fonts.dir", "k14.pcf"}));
    EXPECT_EQ(tree.read("c/TCPIP/X11/misc/d.xfn"), "new:d.xfn");
    if (done) break;
  }
  EXPECT_GT(left, 0u);
}

// Case 6, from a kill: a refresh killed at each unlinkat in turn (the
// clean-up of miscPM among them); the rerun installs and exits 0. With the
// mark deleted ahead of the staged files, a rerun found staged fonts without
// it and took the moved fonts.dir for missing (exit 4).
TEST_F(Rerun, RefreshKilledAtEachDeleteThenRerun) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE("killed at unlinkat #" + std::to_string(n));
    fresh_drive();
    fill("c/TCPIP/X11/misc", "active", {"a.xfn", "k14.pcf", "fonts.dir", "fonts.ali"});
    fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
    fill("c/TCPIP/X11/miscPM", "new", {"b.xfn", "c.xfn", "d.xfn", "e.xfn", "fonts.dir", "fonts.ali"});
    const ChildEnd first = run_injected("unlinkat:signal=KILL:when=" + std::to_string(n));
    const bool done = !killed(first);
    if (!done) {
      const ChildEnd second = run_plain();
      EXPECT_EQ(second.status(), 0) << describe(second);
    }
    EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
    EXPECT_EQ(tree.list("c/TCPIP/X11/misc"),
              (Names{"a.xfn", "b.xfn", "c.xfn", "d.xfn", "e.xfn", "fonts.ali", "fonts.dir", "k14.pcf"}));
    EXPECT_EQ(tree.read("c/TCPIP/X11/misc/fonts.dir"), "new:fonts.dir");
    if (done) break;
  }
}

// A refresh killed at each rename in turn (its moves of the staged fonts,
// over a namesake and to new names, among them), and at the start of its
// index run, then a plain rerun: every font is whole in the staging or the
// active directory after the cut, and the rerun finishes the refresh, its
// index run included also when the cut came after the last font had moved
// and left only the mark staged.
TEST_F(Rerun, RefreshKilledAtEachMoveThenRerun) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const Names staged = {"a.xfn", "b.xfn", "c.xfn", "d.xfn"};
  for (const char* call : {"renameat", "renameat2", "clone3"}) {
    unsigned long cut_before_index = 0;
    for (int n = 1; n < 100; ++n) {
      SCOPED_TRACE(std::string("killed at ") + call + " #" + std::to_string(n));
      std::filesystem::remove_all(tree.host("c"));
      tree.mkdir("c");
      log_path = install_stand_ins(tree);
      ::unlink(log_path.c_str());
      fill("c/TCPIP/X11/misc", "active", {"a.xfn", "k14.pcf", "fonts.dir", "fonts.ali"});
      fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
      fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "c.xfn", "d.xfn", "fonts.dir", "fonts.ali"});
      const ChildEnd first = run_injected(std::string(call) + ":signal=KILL:when=" + std::to_string(n));
      const bool done = !killed(first);
      for (const std::string& f : staged) {
        const std::string active = "c/TCPIP/X11/misc/" + f, pm = "c/TCPIP/X11/miscPM/" + f;
        EXPECT_TRUE((tree.exists(pm) && tree.read(pm) == "new:" + f) || tree.read(active) == "new:" + f) << f;
      }
      const bool indexed_before = !indexed().empty();
      if (!done) {
        if (!indexed_before) ++cut_before_index;
        const ChildEnd second = run_plain();
        EXPECT_EQ(second.status(), 0) << describe(second);
        EXPECT_FALSE(indexed().empty()) << "the rerun did not run the index";
      }
      EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
      EXPECT_EQ(tree.list("c/TCPIP/X11/misc"),
                (Names{"a.xfn", "b.xfn", "c.xfn", "d.xfn", "fonts.ali", "fonts.dir", "k14.pcf"}));
      for (const std::string& f : staged) EXPECT_EQ(tree.read("c/TCPIP/X11/misc/" + f), "new:" + f);
      if (done) break;
    }
    EXPECT_GT(cut_before_index, 0u);
  }
}

// Case 6, from the order of the calls: each mark is deleted only after a
// DosResetBuffer that follows everything it stands for (the staged files
// moved or deleted around it; the CJK carry and the index run of a swap),
// and a refresh's mark is on stable storage before its first move.
TEST_F(Rerun, MarkGoesAfterAFlushOfWhatItGuards) {
  typical_tree();
  fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
  tree.write("c/TCPIP/X11/misc/a.xfn", "active:a.xfn");
  const std::string trace = tree.host("trace.log");
  ::setenv("X11CFG_TRACE", trace.c_str(), 1);
  const ChildEnd end = run_plain();
  ::unsetenv("X11CFG_TRACE");
  ASSERT_EQ(end.status(), 0) << describe(end);

  std::vector<std::string> lines;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto last = [&lines](const std::string& what, std::size_t before) {
    std::size_t found = std::string::npos;
    for (std::size_t i = 0; i < before && i < lines.size(); ++i)
      if (lines[i].find(what) != std::string::npos) found = i;
    return found;
  };
  auto first = [&lines](const std::string& what) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(what) != std::string::npos) return i;
    return std::string::npos;
  };
  // misc is a refresh (archive there, a.xfn active): the mark is in miscPM.
  const std::size_t misc_mark = first("DosDelete(\"C:\\TCPIP\\X11\\miscPM\\mkfontdr.pnd\")");
  ASSERT_NE(misc_mark, std::string::npos);
  const std::size_t staged_gone = last("DosDelete(\"C:\\TCPIP\\X11\\miscPM\\", misc_mark);
  const std::size_t flushed = last("DosResetBuffer(HFILE_ALL) = 0", misc_mark);
  ASSERT_NE(staged_gone, std::string::npos);
  ASSERT_NE(flushed, std::string::npos);
  EXPECT_LT(staged_gone, flushed);
  EXPECT_EQ(last("DosDelete(\"C:\\TCPIP\\X11\\miscPM\\", lines.size()), misc_mark) << "a staged file went after the mark";
  // Its fonts leave miscPM by moves, each after the mark is on stable
  // storage and before the flush that comes ahead of the mark's removal.
  const std::size_t made = first("text_create_new(\"C:\\TCPIP\\X11\\miscPM\\mkfontdr.pnd\") = 0");
  const std::size_t first_move = first("DosMoveReplace(\"C:\\TCPIP\\X11\\miscPM\\");
  const std::size_t last_move = last("DosMoveReplace(\"C:\\TCPIP\\X11\\miscPM\\", lines.size());
  ASSERT_NE(made, std::string::npos);
  ASSERT_NE(first_move, std::string::npos);
  const std::size_t mark_flushed = last("DosResetBuffer(HFILE_ALL) = 0", first_move);
  ASSERT_NE(mark_flushed, std::string::npos);
  EXPECT_LT(made, mark_flushed);
  EXPECT_LT(last_move, flushed);
  // 75dpi is a first swap: its mark is in 75dpi after the renames.
  const std::size_t dpi_mark = first("DosDelete(\"C:\\TCPIP\\X11\\75dpi\\mkfontdr.pnd\")");
  ASSERT_NE(dpi_mark, std::string::npos);
  const std::size_t dpi_index = last("DosExecPgm(\"C:\\TCPIP\\bin\\mkfontdr.exe \", \"C:\\TCPIP\\X11\\75dpi\")", dpi_mark);
  const std::size_t dpi_flushed = last("DosResetBuffer(HFILE_ALL) = 0", dpi_mark);
  ASSERT_NE(dpi_index, std::string::npos);
  ASSERT_NE(dpi_flushed, std::string::npos);
  EXPECT_LT(dpi_index, dpi_flushed);
}

}  // namespace
