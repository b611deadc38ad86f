// A failure or a crash in the middle of the font step, made from outside
// the program (strace's fault injection into its system calls, or a tree
// the installer got wrong), then a plain rerun: nothing of the installation
// is lost on the way, the failure is reported, and the rerun finishes the
// installation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fonts/font_tree.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

using Names = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

class Rerun : public ::testing::Test {
 protected:
  DriveTree tree{"c"};
  std::string log_path;

  void SetUp() override {
    log_path = install_stand_ins(tree);
  }
  void TearDown() override { ::unsetenv("RUNCMDOUTPUTFILE"); }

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

  // The arguments of the index runs so far.
  Names indexed() const {
    Names dirs;
    for (const ToolCall& c : read_tool_log(log_path)) dirs.push_back(c.args);
    return dirs;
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

// A forgotten index tool: the run changes nothing and reports the missing
// file; with the tool in place the rerun installs, and the index is rebuilt
// after the CJK fonts arrived.
TEST_F(Rerun, MissingIndexToolChangesNothing) {
  typical_tree();
  ASSERT_EQ(::unlink(tree.host("c/TCPIP/bin/mkfontdr.exe").c_str()), 0);
  const Files before = files();

  EXPECT_EQ(run_plain().status(), 2);
  EXPECT_TRUE(files() == before) << "the tree changed";
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);

  write_index_tool(tree);
  EXPECT_EQ(run_plain().status(), 0);
  expect_installed();
  EXPECT_EQ(indexed(), both_indexed);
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

}  // namespace
