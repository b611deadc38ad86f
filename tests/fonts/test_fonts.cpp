// The font step on small drive trees: stand-in fonts (a few bytes naming
// where they came from) and a stand-in index tool that records its calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fonts/font_tree.h"
#include "fonts/fonts.h"
#include "fs/params.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using Names = std::vector<std::string>;

class FontStep : public StandInTest {
 protected:
  FontStep() : StandInTest("cd") {}

  void fill(const std::string& rel_dir, const std::string& tag, const Names& names) const {
    ::fill(tree, rel_dir, tag, names);
  }
  std::string tag_of(const std::string& rel) const {
    std::string s = tree.read(rel);
    return s.substr(0, s.find(':'));
  }

  // The usual state before an install: old active fonts (three of the six
  // CJK fonts among them) and new staged ones, for both families.
  void typical_tree(const std::string& x = "c/TCPIP/X11") const {
    fill(x + "/misc", "old", {"5x7.pcf", "6x10.pcf", "hanglg16.pcf", "jiskan24.pcf", "k14.pcf", "fonts.dir", "fonts.ali"});
    fill(x + "/miscPM", "new", {"a.xfn", "b.xfn", "fonts.dir", "fonts.ali"});
    fill(x + "/75dpi", "old", {"courR12.pcf", "hanglg16.pcf", "fonts.dir"});
    fill(x + "/75dpiPM", "new", {"c.xfn", "fonts.dir", "fonts.ali"});
  }

  void expect_typical_result(const std::string& x = "c/TCPIP/X11") const {
    EXPECT_EQ(tree.list(x), (Names{"75dpi", "75dpiPCF", "misc", "miscPCF"}));
    EXPECT_EQ(tree.list(x + "/misc"),
              (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir", "hanglg16.pcf", "jiskan24.pcf", "k14.pcf"}));
    EXPECT_EQ(tag_of(x + "/misc/k14.pcf"), "old");
    EXPECT_EQ(tag_of(x + "/misc/fonts.dir"), "new");
    EXPECT_EQ(tree.list(x + "/miscPCF"), (Names{"5x7.pcf", "6x10.pcf", "fonts.ali", "fonts.dir"}));
    EXPECT_EQ(tag_of(x + "/miscPCF/fonts.dir"), "old");
    // No CJK step for 75dpi: its hanglg16.pcf stays in the archive.
    EXPECT_EQ(tree.list(x + "/75dpi"), (Names{"c.xfn", "fonts.ali", "fonts.dir"}));
    EXPECT_EQ(tree.list(x + "/75dpiPCF"), (Names{"courR12.pcf", "fonts.dir", "hanglg16.pcf"}));
  }

  std::vector<ToolCall> tool_calls() const { return read_tool_log(log_path); }

  std::string canonical(const std::string& rel) const { return std::filesystem::canonical(tree.host(rel)).string(); }

  static RunParams params_for(const std::string& target_dir) {
    RunParams p;
    p.target_dir = target_dir;
    complete_params(p);
    return p;
  }
};

// The typical installation, through the built program: staged fonts for both
// families, x11cfg C C:\TCPIP myhost; both families swapped and indexed, and
// CONFIG.TCP replaced.
TEST_F(FontStep, TypicalRunSwapsBothFamiliesAndIndexesThem) {
  typical_tree();

  EXPECT_EQ(run_x11cfg({"C", "C:\\TCPIP", "myhost"}).status(), 0);

  expect_typical_result();
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argc, "1");
  EXPECT_EQ(calls[0].args, "C:\\TCPIP\\X11\\misc");
  EXPECT_EQ(calls[1].argc, "1");
  EXPECT_EQ(calls[1].args, "C:\\TCPIP\\X11\\75dpi");
  // C: is the current drive and the step has made X11 its current directory.
  EXPECT_EQ(calls[0].cwd, canonical("c/TCPIP/X11"));
  EXPECT_EQ(tree.read("c/TCPIP/mkfontdr.log"),
            "stand-in index tool: C:\\TCPIP\\X11\\misc\nstand-in index tool: C:\\TCPIP\\X11\\75dpi\n");
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "TCPIP"}));  // no temporary file left
}

// What may stand under the mark's name before a swap: an empty mark of a
// run cut off before it used it (misc), and a hard link to a file outside
// the drives (75dpi). Both stand for the mark; the outside file is neither
// emptied nor written through the link.
TEST_F(FontStep, AFileUnderTheMarksNameIsTakenAsItIs) {
  typical_tree();
  tree.write("c/TCPIP/X11/miscPM/mkfontdr.pnd", "");
  const std::string outside = tree.root() + "-outside";
  {
    std::FILE* f = std::fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not the program's", f);
    std::fclose(f);
  }
  ASSERT_EQ(::link(outside.c_str(), tree.host("c/TCPIP/X11/75dpiPM/mkfontdr.pnd").c_str()), 0);

  EXPECT_EQ(run_x11cfg({"C", "C:\\TCPIP", "myhost"}).status(), 0);

  expect_typical_result();
  std::FILE* f = std::fopen(outside.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  ::unlink(outside.c_str());
  EXPECT_EQ(std::string(buf, n), "not the program's");
}

// Staging directories that do not count: absent, or without ".xfn" files.
// Nothing is swapped and the tool does not run; the clean-up removes
// whatever staging directory there is.
struct UnusedStaging {
  const char* name;
  Names misc_pm;   // empty: no miscPM at all
  Names dpi_pm;    // empty: no 75dpiPM at all
};

void PrintTo(const UnusedStaging& c, std::ostream* os) { *os << c.name; }

class FontStepUnusedStaging : public FontStep, public ::testing::WithParamInterface<UnusedStaging> {};

TEST_P(FontStepUnusedStaging, ChangesNothingButRemovesStaging) {
  const auto& c = GetParam();
  fill("c/TCPIP/X11/misc", "old", {"5x7.pcf", "fonts.dir"});
  fill("c/TCPIP/X11/75dpi", "old", {"courR12.pcf", "fonts.dir"});
  if (!c.misc_pm.empty()) fill("c/TCPIP/X11/miscPM", "new", c.misc_pm);
  if (!c.dpi_pm.empty()) fill("c/TCPIP/X11/75dpiPM", "new", c.dpi_pm);

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 0);

  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "misc"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"5x7.pcf", "fonts.dir"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpi"), (Names{"courR12.pcf", "fonts.dir"}));
  EXPECT_TRUE(tool_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FontStepUnusedStaging,
    ::testing::Values(UnusedStaging{"none", {}, {}},
                      UnusedStaging{"misc_without_xfn", {"fonts.dir", "fonts.ali", "6x13.pcf"}, {}},
                      UnusedStaging{"both_without_xfn", {"fonts.dir"}, {"fonts.ali", "readme.txt"}},
                      UnusedStaging{"xfn_in_name_only", {"a.xfn.bak", "xfn"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FontStep, RefreshReplacesIndexFilesAndCopiesEveryXfn) {
  fill("c/TCPIP/X11/misc", "old", {"a.xfn", "fonts.dir", "fonts.ali", "hanglg16.pcf"});
  fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
  fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "c.xfn", "fonts.dir", "fonts.ali", "notes.txt"});
  tree.set_readonly("c/TCPIP/X11/miscPM/b.xfn", true);
  tree.set_readonly("c/TCPIP/X11/miscPM/notes.txt", true);

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 0);

  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"),
            (Names{"a.xfn", "b.xfn", "c.xfn", "fonts.ali", "fonts.dir", "hanglg16.pcf"}));
  for (const char* n : {"a.xfn", "b.xfn", "c.xfn", "fonts.ali", "fonts.dir"})
    EXPECT_EQ(tag_of(std::string("c/TCPIP/X11/misc/") + n), "new") << n;
  EXPECT_EQ(tag_of("c/TCPIP/X11/misc/hanglg16.pcf"), "old");
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf"}));  // no carry-over in a refresh
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "C:\\TCPIP\\X11\\misc");
}

TEST_F(FontStep, OldArchiveInTheWayIsDiscardedBeforeTheSwap) {
  typical_tree();
  fill("c/TCPIP/X11/miscPCF", "stale", {"old1.pcf", "k14.pcf", "fonts.dir"});
  tree.set_readonly("c/TCPIP/X11/miscPCF/old1.pcf", true);
  fill("c/TCPIP/X11/75dpiPCF", "stale", {"old2.pcf"});

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 0);

  expect_typical_result();
  EXPECT_EQ(tag_of("c/TCPIP/X11/miscPCF/fonts.dir"), "old");
  EXPECT_EQ(tag_of("c/TCPIP/X11/misc/k14.pcf"), "old");
  EXPECT_EQ(tool_calls().size(), 2u);
}

// Which of the six CJK fonts the archive holds; each one there is moved, the
// others are skipped without error.
class CarryCjk : public FontStep, public ::testing::WithParamInterface<Names> {};

TEST_P(CarryCjk, MovesThePresentOnesAndSkipsTheRest) {
  const Names all = {"hanglg16.pcf", "hanglm16.pcf", "hanglm24.pcf", "jiskan16.pcf", "jiskan24.pcf", "k14.pcf"};
  fill("c/X/PCF", "archive", GetParam());
  tree.write("c/X/PCF/5x7.pcf", "other");
  fill("c/X/active", "active", {"a.xfn"});

  EXPECT_EQ(carry_cjk_fonts("C:\\X\\PCF", "C:\\X\\active"), 0);

  Names expected_active = GetParam();
  expected_active.push_back("a.xfn");
  std::sort(expected_active.begin(), expected_active.end());
  EXPECT_EQ(tree.list("c/X/active"), expected_active);
  EXPECT_EQ(tree.list("c/X/PCF"), (Names{"5x7.pcf"}));
  for (const auto& n : all) EXPECT_FALSE(tree.exists("c/X/PCF/" + n)) << n;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CarryCjk,
    ::testing::Values(Names{}, Names{"hanglg16.pcf", "hanglm16.pcf", "hanglm24.pcf", "jiskan16.pcf", "jiskan24.pcf", "k14.pcf"},
                      Names{"hanglm16.pcf", "jiskan16.pcf", "k14.pcf"}, Names{"k14.pcf"}),
    [](const auto& info) {
      std::string name;
      for (const std::string& font : info.param) name += (name.empty() ? "" : "_") + font.substr(0, font.find('.'));
      return name.empty() ? std::string("none") : name;
    });

// The six are tried in their fixed order: when the first move fails, the
// first font of the table is the one left behind.
TEST_F(FontStep, CarryCjkKeepsGoingAfterAFailedMoveInTableOrder) {
  fill("c/X/PCF", "archive", {"k14.pcf", "jiskan24.pcf", "jiskan16.pcf", "hanglm24.pcf", "hanglm16.pcf", "hanglg16.pcf"});
  tree.mkdir("c/X/active");
  fault::arm_fail(1, ERROR_SHARING_VIOLATION, "DosMove");

  EXPECT_EQ(carry_cjk_fonts("C:\\X\\PCF", "C:\\X\\active"), static_cast<int>(ERROR_SHARING_VIOLATION));

  EXPECT_EQ(tree.list("c/X/PCF"), (Names{"hanglg16.pcf"}));
  EXPECT_EQ(tree.list("c/X/active"),
            (Names{"hanglm16.pcf", "hanglm24.pcf", "jiskan16.pcf", "jiskan24.pcf", "k14.pcf"}));
}

// A CJK font already in the active directory is replaced by the archive's.
TEST_F(FontStep, CarryCjkReplacesAFontOfTheSameName) {
  fill("c/X/PCF", "archive", {"k14.pcf"});
  fill("c/X/active", "active", {"k14.pcf"});

  EXPECT_EQ(carry_cjk_fonts("C:\\X\\PCF", "C:\\X\\active"), 0);

  EXPECT_EQ(tag_of("c/X/active/k14.pcf"), "archive");
  EXPECT_TRUE(tree.list("c/X/PCF").empty());
}

// A refresh whose staging directory lacks fonts.ali: the failure stops the
// moves of the fonts, the index run and the 75dpi family, the clean-up
// leaves both staging directories (they still hold staged fonts) for a
// rerun, and the run keeps CONFIG.TCP and leaves the complete temporary
// file. Moved, the fonts would have left a staging directory without
// fonts, which the clean-up removes: no rerun would have rebuilt the index.
TEST_F(FontStep, MissingFontsAliFailsTheRunAndSkips75dpi) {
  fill("c/TCPIP/X11/misc", "old", {"a.xfn", "fonts.dir", "fonts.ali"});
  fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
  fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "fonts.dir"});
  fill("c/TCPIP/X11/75dpi", "old", {"courR12.pcf", "fonts.dir"});
  fill("c/TCPIP/X11/75dpiPM", "new", {"c.xfn", "fonts.dir", "fonts.ali"});

  EXPECT_EQ(run_x11cfg({"C", "C:\\TCPIP", "myhost"}).status(), static_cast<int>(ERROR_FILE_NOT_FOUND));

  EXPECT_TRUE(tool_calls().empty());
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "75dpiPM", "misc", "miscPCF", "miscPM"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPM"), (Names{"a.xfn", "b.xfn"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpiPM"), (Names{"c.xfn", "fonts.ali", "fonts.dir"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpi"), (Names{"courR12.pcf", "fonts.dir"}));
  EXPECT_EQ(tag_of("c/TCPIP/X11/75dpi/fonts.dir"), "old");
  // The move before the failed one stays.
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "fonts.ali", "fonts.dir"}));
  EXPECT_EQ(tag_of("c/TCPIP/X11/misc/a.xfn"), "old");
  EXPECT_EQ(tag_of("c/TCPIP/X11/misc/fonts.dir"), "new");
  EXPECT_EQ(tag_of("c/TCPIP/X11/misc/fonts.ali"), "old");
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  EXPECT_FALSE(tree.exists("c/0001"));  // a failed run removes its temporary file
}

// Every step of a branch runs after a failed one and adds its code: an old
// archive that holds a hidden file (which the wildcard delete does not see)
// cannot be removed (5), so the active directory cannot take its name (5),
// nor the staging directory the active one's (5); the CJK carry-over still
// runs and takes that hidden file, a CJK font.
TEST_F(FontStep, EveryStepOfABranchRunsAfterAFailure) {
  typical_tree();
  fill("c/TCPIP/X11/miscPCF", "stale", {"k14.pcf", "6x13.pcf"});
  tree.set_dosattrib("c/TCPIP/X11/miscPCF/k14.pcf", 0x02);

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 3 * static_cast<int>(ERROR_ACCESS_DENIED));

  // The swap failed, so the old archive's CJK font is not carried over the
  // active one.
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"k14.pcf"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"),
            (Names{"5x7.pcf", "6x10.pcf", "fonts.ali", "fonts.dir", "hanglg16.pcf", "jiskan24.pcf", "k14.pcf"}));
  EXPECT_EQ(tag_of("c/TCPIP/X11/misc/k14.pcf"), "old");
  EXPECT_TRUE(tool_calls().empty());
  // 75dpi is skipped; both staging directories keep their fonts, misc's
  // with the mark of its unfinished swap.
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "75dpiPM", "misc", "miscPCF", "miscPM"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPM"), (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir", "mkfontdr.pnd"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpi"), (Names{"courR12.pcf", "fonts.dir", "hanglg16.pcf"}));
}

// A directory change of the font step counts like any other step. The probes
// make none: the first is the change into X11 before the misc swap.
class FontStepDirChange : public FontStep, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(FontStepDirChange, AFailedOneCounts) {
  typical_tree();
  fault::arm_fail(GetParam(), ERROR_PATH_NOT_FOUND, "DosSetCurrentDir");

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), static_cast<int>(ERROR_PATH_NOT_FOUND));

  EXPECT_TRUE(fault::fired());
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_TRUE(tree.is_dir("c/TCPIP/X11/miscPCF"));
  EXPECT_FALSE(tree.exists("c/TCPIP/X11/75dpiPCF"));
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpiPM"), (Names{"c.xfn", "fonts.ali", "fonts.dir"}));
}

INSTANTIATE_TEST_SUITE_P(Nth, FontStepDirChange, ::testing::Values(1ul),
                         [](const auto& info) { return "change_" + std::to_string(info.param); });

// A staging directory goes whole, after a refresh (its mark among what
// goes) and when it holds no ".xfn" file: hidden and system files, which no
// search lists, go with it, dot files and read-only ones included. A
// subdirectory keeps it: the removal's 5 is the result, after the index
// run, and a refreshed one keeps its mark beside the subdirectory.
struct StagingExtra {
  const char* name;
  const char* file;    // put into the staging directory besides its fonts
  unsigned dosattrib;  // its attributes in user.DOSATTRIB (0: none)
  bool readonly;
  bool subdir;         // `file` is a directory
};

void PrintTo(const StagingExtra& c, std::ostream* os) { *os << c.name; }

class FontStepStagingExtra : public FontStep, public ::testing::WithParamInterface<StagingExtra> {
 protected:
  void add_extra(const std::string& dir) const {
    const StagingExtra& c = GetParam();
    const std::string rel = dir + "/" + c.file;
    if (c.subdir) {
      tree.mkdir(rel + "/inner");
      return;
    }
    tree.write(rel, "extra");
    if (c.dosattrib != 0) tree.set_dosattrib(rel, c.dosattrib);
    if (c.readonly) tree.set_readonly(rel, true);
  }
  int expected() const { return GetParam().subdir ? static_cast<int>(ERROR_ACCESS_DENIED) : 0; }
};

TEST_P(FontStepStagingExtra, AfterARefresh) {
  fill("c/TCPIP/X11/misc", "old", {"a.xfn", "fonts.dir", "fonts.ali"});
  fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
  fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "b.xfn", "fonts.dir", "fonts.ali"});
  add_extra("c/TCPIP/X11/miscPM");

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), expected());

  EXPECT_EQ(tool_calls().size(), 1u);
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir"}));
  if (GetParam().subdir) {
    EXPECT_EQ(tree.list("c/TCPIP/X11/miscPM"), (Names{GetParam().file, "mkfontdr.pnd"}));
  } else {
    EXPECT_FALSE(tree.exists("c/TCPIP/X11/miscPM"));
  }
}

TEST_P(FontStepStagingExtra, WithoutXfnFiles) {
  fill("c/TCPIP/X11/misc", "old", {"5x7.pcf", "fonts.dir"});
  fill("c/TCPIP/X11/75dpiPM", "new", {"courR12.pcf.gz", "fonts.dir"});
  add_extra("c/TCPIP/X11/75dpiPM");

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), expected());

  EXPECT_TRUE(tool_calls().empty());
  if (GetParam().subdir) {
    EXPECT_EQ(tree.list("c/TCPIP/X11/75dpiPM"), (Names{GetParam().file}));
  } else {
    EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Extras, FontStepStagingExtra,
                         ::testing::Values(StagingExtra{"dot_file", ".DS_Store", 0, false, false},
                                           StagingExtra{"hidden", "secret.txt", 0x02, false, false},
                                           StagingExtra{"hidden_xfn", "c.xfn", 0x02, false, false},
                                           StagingExtra{"system", "ea.sf", 0x04, false, false},
                                           StagingExtra{"hidden_system_readonly", "wp.ini", 0x06, true, false},
                                           StagingExtra{"dot_readonly", ".lock", 0, true, false},
                                           StagingExtra{"subdirectory", "extra", 0, false, true},
                                           StagingExtra{"dot_subdirectory", ".Trash", 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each search of a refresh fails in turn (an I/O error, not "none"); its
// staging directory holds a subdirectory, which keeps it anyway. A staging
// directory that stays after its fonts.dir was moved still holds its mark
// (a look that failed is no "nothing else is left"), and once the
// subdirectory is gone a rerun finishes the refresh.
TEST_F(FontStep, RefreshWhoseSearchFailsKeepsTheMarkOfWhatItMoved) {
  unsigned long n = 1;
  for (;; ++n) {
    SCOPED_TRACE("DosFindFirst #" + std::to_string(n));
    std::filesystem::remove_all(tree.host("c/TCPIP/X11"));
    fill("c/TCPIP/X11/misc", "old", {"a.xfn", "fonts.dir", "fonts.ali"});
    fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
    fill("c/TCPIP/X11/miscPM", "new", {"b.xfn", "fonts.dir", "fonts.ali"});
    tree.mkdir("c/TCPIP/X11/miscPM/extra");
    fault::reset();
    fault::arm_fail(n, ERROR_GEN_FAILURE, "DosFindFirst");
    const int first = update_fonts(params_for("C:\\TCPIP\\"));
    const bool fired = fault::fired();
    fault::reset();
    EXPECT_NE(first, 0);
    if (tree.exists("c/TCPIP/X11/miscPM") && !tree.exists("c/TCPIP/X11/miscPM/fonts.dir")) {
      EXPECT_TRUE(tree.exists("c/TCPIP/X11/miscPM/mkfontdr.pnd"));
    }
    std::filesystem::remove(tree.host("c/TCPIP/X11/miscPM/extra"));
    EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 0);
    EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
    EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir"}));
    EXPECT_EQ(tag_of("c/TCPIP/X11/misc/fonts.dir"), "new");
    if (!fired) break;
  }
  EXPECT_GT(n, 4u);
}

// The index tool's exit code is the misc family's result, and the 75dpi
// family is then skipped (its staging directory is still cleaned up).
struct ToolOutcome {
  const char* name;
  const char* exit_as;
  int expected;  // -1: any non-zero code
};

void PrintTo(const ToolOutcome& c, std::ostream* os) { *os << c.name; }

class FontStepToolFails : public FontStep, public ::testing::WithParamInterface<ToolOutcome> {};

TEST_P(FontStepToolFails, MiscResultIsTheToolsAnd75dpiIsSkipped) {
  typical_tree();
  ::setenv("X11CFG_TEST_TOOL_EXIT", GetParam().exit_as, 1);

  int result = update_fonts(params_for("C:\\TCPIP\\"));

  if (GetParam().expected >= 0) {
    EXPECT_EQ(result, GetParam().expected);
  }
  EXPECT_NE(result, 0);
  ASSERT_EQ(tool_calls().size(), 1u);
  EXPECT_EQ(tool_calls()[0].args, "C:\\TCPIP\\X11\\misc");
  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "75dpiPM", "misc", "miscPCF"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/75dpi"), (Names{"courR12.pcf", "fonts.dir", "hanglg16.pcf"}));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FontStepToolFails,
                         ::testing::Values(ToolOutcome{"exit_3", "3", 3}, ToolOutcome{"killed", "kill", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FontStep, MissingToolIsAFailure) {
  typical_tree();
  ASSERT_EQ(::unlink(tree.host("c/TCPIP/bin/mkfontdr.exe").c_str()), 0);

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), static_cast<int>(ERROR_FILE_NOT_FOUND));

  EXPECT_FALSE(tree.exists("c/TCPIP/X11/75dpiPCF"));
}

// From another current drive the probes of C:'s directories leave C:'s
// current directory inside them; the step's own directory changes move it
// out before every rename and removal. The step leaves it at X11. Both
// swaps: without archives, and with old archives in the way.
class FontStepOtherDrive : public FontStep, public ::testing::WithParamInterface<bool> {};

TEST_P(FontStepOtherDrive, SwapsBothFamilies) {
  typical_tree();
  if (GetParam()) {
    fill("c/TCPIP/X11/miscPCF", "stale", {"old1.pcf"});
    fill("c/TCPIP/X11/75dpiPCF", "stale", {"old2.pcf"});
  }
  ASSERT_TRUE(enter_host_dir(tree.host("d")));

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 0);

  expect_typical_result();
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cwd, canonical("d"));  // D:'s current directory
  EXPECT_EQ(current_dir(3), "TCPIP\\X11");
}

INSTANTIATE_TEST_SUITE_P(Archives, FontStepOtherDrive, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "old_archives" : "no_archives"); });

// As above, with a refresh and a staging directory without ".xfn" files: the
// clean-up's removals work too.
TEST_F(FontStep, CleanUpWorksFromAnotherCurrentDrive) {
  fill("c/TCPIP/X11/misc", "old", {"a.xfn", "fonts.dir", "fonts.ali"});
  fill("c/TCPIP/X11/miscPCF", "archive", {"5x7.pcf"});
  fill("c/TCPIP/X11/miscPM", "new", {"a.xfn", "fonts.dir", "fonts.ali"});
  fill("c/TCPIP/X11/75dpi", "old", {"courR12.pcf"});
  fill("c/TCPIP/X11/75dpiPM", "new", {"fonts.dir"});
  ASSERT_TRUE(enter_host_dir(tree.host("d")));

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 0);

  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"75dpi", "misc", "miscPCF"}));
  EXPECT_EQ(tool_calls().size(), 1u);
}

// "-" as the installation directory: the X11 directory is «\X11» on the
// current drive, here D:, and the tool is «\bin\mkfontdr.exe» there.
TEST_F(FontStep, DashInstallsUnderTheCurrentDrive) {
  typical_tree("d/X11");
  write_index_tool(tree, "d/bin/mkfontdr.exe");
  ::setenv("RUNCMDOUTPUTFILE", "\\mkfontdr.log", 1);

  EXPECT_EQ(run_x11cfg({"C", "-", "myhost"}, {.cwd = tree.host("d")}).status(), 0);

  expect_typical_result("d/X11");
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, "\\X11\\misc");
  EXPECT_EQ(calls[1].args, "\\X11\\75dpi");
  EXPECT_EQ(calls[0].cwd, canonical("d/X11"));
  EXPECT_NE(tree.read("d/mkfontdr.log").find("stand-in index tool: \\X11\\75dpi"), std::string::npos);
  EXPECT_NE(tree.read("c/CONFIG.TCP").find("SET DISPLAY=myhost:0\r\n"), std::string::npos);
}

// Installation directories beyond the old fixed buffers, or with a blank:
// the tool gets the whole directory as one argument.
class FontStepInstallDir : public FontStep, public ::testing::WithParamInterface<std::string> {};

TEST_P(FontStepInstallDir, RunsTheWholeStep) {
  const std::string os2 = GetParam();  // «C:\...\»
  std::string rel = "c/";
  for (std::size_t i = 3; i < os2.size(); ++i) rel += os2[i] == '\\' ? '/' : os2[i];
  rel.pop_back();  // the trailing '/'
  typical_tree(rel + "/X11");
  write_index_tool(tree, rel + "/bin/mkfontdr.exe");

  EXPECT_EQ(update_fonts(params_for(os2)), 0);

  expect_typical_result(rel + "/X11");
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argc, "1");
  EXPECT_EQ(calls[0].args, os2 + "X11\\misc");
  EXPECT_EQ(calls[1].args, os2 + "X11\\75dpi");
}

INSTANTIATE_TEST_SUITE_P(Dirs, FontStepInstallDir,
                         ::testing::Values(std::string("C:\\") + std::string(60, 'l') + "\\" + std::string(60, 'm') + "\\",
                                           std::string("C:\\X WIN\\"), std::string("C:\\Program Files\\X  11\\")),
                         [](const auto& info) {
                           if (info.param.size() > 100) return std::string("long_names");
                           std::string name = info.param.substr(3, info.param.size() - 4);  // «C:\» and «\» off
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
