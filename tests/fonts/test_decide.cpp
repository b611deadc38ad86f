// The font step's decision: small trees of one family, read as the step
// reads them, and the case each one is; then the cases the mends of
// interrupted runs depend on, run through the whole step.
// Last, the rules the read asks, and the decision on each staging directory
// at the end of the step.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fonts/font_tree.h"
#include "fonts/fonts.h"
#include "fs/params.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

using Names = std::vector<std::string>;

RunParams params_for(const std::string& target_dir) {
  RunParams p;
  p.target_dir = target_dir;
  complete_params(p);
  return p;
}

const char* case_name(FamilyCase c) {
  switch (c) {
    case FamilyCase::could_not_look: return "could_not_look";
    case FamilyCase::nothing_to_do: return "nothing_to_do";
    case FamilyCase::tool_missing: return "tool_missing";
    case FamilyCase::owed_swap: return "owed_swap";
    case FamilyCase::refresh: return "refresh";
    case FamilyCase::first_swap: return "first_swap";
    case FamilyCase::replace_archive: return "replace_archive";
    case FamilyCase::finish_renames: return "finish_renames";
  }
  return "?";
}

// One tree state of the misc family. Each directory is listed by its files
// ("-" for a directory that is not there); the index tool is there unless
// `no_tool`; `fail` makes the first call of that service fail with 5.
struct TreeState {
  const char* what;
  Names active, staging, archive;
  bool no_tool;
  const char* fail;
  FamilyCase expected;
};

const Names kNone = {"-"};

const TreeState kTreeStates[] = {
    {"nothing staged", {"5x7.pcf"}, kNone, kNone, false, nullptr, FamilyCase::nothing_to_do},
    {"staging without .xfn", {"5x7.pcf"}, {"a.pcf.gz"}, kNone, false, nullptr, FamilyCase::nothing_to_do},
    {"first install", {"5x7.pcf", "k14.pcf"}, {"a.xfn", "fonts.dir"}, kNone, false, nullptr,
     FamilyCase::first_swap},
    {"first install, no active", kNone, {"a.xfn"}, kNone, false, nullptr, FamilyCase::first_swap},
    {"refresh", {"b.xfn"}, {"a.xfn"}, {"5x7.pcf"}, false, nullptr, FamilyCase::refresh},
    {"refresh under way", {"b.xfn"}, {"a.xfn", "mkfontdr.pnd"}, {"5x7.pcf"}, false, nullptr, FamilyCase::refresh},
    // Cut after its last move: the index run is owed.
    {"refresh with every font moved", {"a.xfn", "b.xfn"}, {"mkfontdr.pnd"}, {"5x7.pcf"}, false, nullptr,
     FamilyCase::refresh},
    {"refresh with every font moved, no index tool", {"a.xfn", "b.xfn"}, {"mkfontdr.pnd"}, {"5x7.pcf"}, true,
     nullptr, FamilyCase::tool_missing},
    // A mark without fonts beside no refresh tree stands for nothing.
    {"a mark alone, no archive", {"a.xfn"}, {"mkfontdr.pnd"}, kNone, false, nullptr, FamilyCase::nothing_to_do},
    {"a mark alone, an old archive", {"5x7.pcf"}, {"mkfontdr.pnd"}, {"4x6.pcf"}, false, nullptr,
     FamilyCase::nothing_to_do},
    {"old archive in the way", {"5x7.pcf"}, {"a.xfn"}, {"4x6.pcf"}, false, nullptr, FamilyCase::replace_archive},
    {"interrupted between the renames", kNone, {"a.xfn", "mkfontdr.pnd"}, {"5x7.pcf"}, false, nullptr,
     FamilyCase::finish_renames},
    {"owed work of a swap", {"a.xfn", "mkfontdr.pnd"}, kNone, {"5x7.pcf", "k14.pcf"}, false, nullptr,
     FamilyCase::owed_swap},
    {"owed work, then restaged", {"a.xfn", "mkfontdr.pnd"}, {"a.xfn"}, {"k14.pcf"}, false, nullptr,
     FamilyCase::owed_swap},
    {"owed work, no index tool", {"a.xfn", "mkfontdr.pnd"}, kNone, {"k14.pcf"}, true, nullptr,
     FamilyCase::tool_missing},
    {"staged, no index tool", {"5x7.pcf"}, {"a.xfn"}, kNone, true, nullptr, FamilyCase::tool_missing},
    {"nothing staged, no index tool", {"5x7.pcf"}, kNone, kNone, true, nullptr, FamilyCase::nothing_to_do},
    {"a temporary is no font", {"5x7.pcf"}, {".x11cfg-copy-1-1.xfn"}, kNone, false, nullptr,
     FamilyCase::nothing_to_do},
    {"a query that cannot look", {"5x7.pcf"}, {"a.xfn"}, kNone, false, "DosQueryPathInfo",
     FamilyCase::could_not_look},
    {"a search that cannot look", {"5x7.pcf"}, {"a.xfn"}, kNone, false, "DosFindFirst",
     FamilyCase::could_not_look},
    {"a recovery that cannot look", {"5x7.pcf"}, {"a.xfn"}, kNone, false, "DosRecoverDir",
     FamilyCase::could_not_look},
};

TEST(FamilyDecision, TreeStatesToCases) {
  for (const TreeState& c : kTreeStates) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    if (!c.no_tool) write_index_tool(tree);
    const std::pair<const char*, const Names*> dirs[] = {
        {"misc", &c.active}, {"miscPM", &c.staging}, {"miscPCF", &c.archive}};
    for (const auto& [dir, files] : dirs) {
      if (*files == kNone) continue;
      fill(tree, std::string("c/TCPIP/X11/") + dir, "t", *files);
    }
    fault::reset();
    if (c.fail != nullptr) fault::arm_fail(1, ERROR_ACCESS_DENIED, c.fail);
    const FamilyState s = read_family(params_for("C:\\TCPIP\\"), "misc");
    const bool fired = fault::fired();
    fault::reset();
    EXPECT_STREQ(case_name(decide_family(s)), case_name(c.expected));
    if (c.fail != nullptr) {
      EXPECT_TRUE(fired);
      EXPECT_EQ(s.failed, ERROR_ACCESS_DENIED);
    }
  }
}

// The active directory's fonts are looked for only beside an archive (a
// large directory read for nothing otherwise): the second search, made to
// fail, is reached only there.
TEST(FamilyDecision, ActiveFontsLookedForOnlyBesideAnArchive) {
  struct Case {
    const char* what;
    bool archive;
    bool reached;
    FamilyCase expected;
  };
  const Case cases[] = {{"no archive", false, false, FamilyCase::first_swap},
                        {"an archive", true, true, FamilyCase::could_not_look}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    write_index_tool(tree);
    fill(tree, "c/TCPIP/X11/misc", "t", {"5x7.pcf", "6x9.pcf"});
    fill(tree, "c/TCPIP/X11/miscPM", "t", {"a.xfn"});
    if (c.archive) fill(tree, "c/TCPIP/X11/miscPCF", "t", {"4x6.pcf"});
    fault::reset();
    fault::arm_fail(2, ERROR_ACCESS_DENIED, "DosFindFirst");
    const FamilyState s = read_family(params_for("C:\\TCPIP\\"), "misc");
    const bool fired = fault::fired();
    fault::reset();
    EXPECT_EQ(fired, c.reached);
    EXPECT_STREQ(case_name(decide_family(s)), case_name(c.expected));
  }
}

// A state as a list of what the read found: "failed", "staged",
// "staging_mark", "active", "active_xfn", "active_mark", "archive",
// "no_tool".
FamilyState state_of(const std::string& found) {
  FamilyState s;
  std::size_t at = 0;
  while (at < found.size()) {
    std::size_t end = found.find(' ', at);
    if (end == std::string::npos) end = found.size();
    const std::string w = found.substr(at, end - at);
    at = end + 1;
    if (w == "failed") s.failed = ERROR_READ_FAULT;
    else if (w == "staged") s.staged = true;
    else if (w == "staging_mark") s.staging_mark = true;
    else if (w == "active") s.active = true;
    else if (w == "active_xfn") s.active_xfn = true;
    else if (w == "active_mark") s.active_mark = true;
    else if (w == "archive") s.archive = true;
    else if (w == "no_tool") s.tool = static_cast<int>(ERROR_FILE_NOT_FOUND);
    else ADD_FAILURE() << "no such finding: " << w;
  }
  return s;
}

// The decision alone: each row a state, the case it must give, and the rule
// of the decision's order it pins. Written out by hand, so that a rule put
// in the wrong place in decide_family cannot also move here.
struct RuleCase {
  const char* rule;
  const char* found;
  FamilyCase expected;
};

const RuleCase kRuleCases[] = {
    {"a failure beats everything", "failed", FamilyCase::could_not_look},
    {"a failure beats everything", "failed staged staging_mark active active_xfn active_mark archive no_tool",
     FamilyCase::could_not_look},
    {"a failure beats owed work", "failed active active_mark", FamilyCase::could_not_look},
    {"nothing to do without staged fonts or a mark", "", FamilyCase::nothing_to_do},
    {"nothing to do without staged fonts or a mark", "active active_xfn archive", FamilyCase::nothing_to_do},
    {"nothing to do without staged fonts or a mark", "archive", FamilyCase::nothing_to_do},
    {"... even when the tool is missing", "no_tool", FamilyCase::nothing_to_do},
    {"... even when the tool is missing", "active active_xfn archive no_tool", FamilyCase::nothing_to_do},
    {"tool missing beats owed work", "active active_mark no_tool", FamilyCase::tool_missing},
    {"tool missing beats owed work and staged fonts", "staged active active_xfn active_mark archive no_tool",
     FamilyCase::tool_missing},
    {"tool missing beats a first swap", "staged no_tool", FamilyCase::tool_missing},
    {"tool missing beats a refresh", "staged active active_xfn archive no_tool", FamilyCase::tool_missing},
    {"owed work needs no staged fonts", "active active_mark archive", FamilyCase::owed_swap},
    {"owed work beats a refresh", "staged staging_mark active active_xfn active_mark archive",
     FamilyCase::owed_swap},
    {"owed work beats a first swap", "staged active active_mark", FamilyCase::owed_swap},
    {"owed work beats replacing the archive", "staged active active_mark archive", FamilyCase::owed_swap},
    {"a refresh: staged, active with fonts, archive", "staged active active_xfn archive", FamilyCase::refresh},
    {"a refresh under way is a refresh", "staged staging_mark active active_xfn archive", FamilyCase::refresh},
    {"an active without fonts beside an archive: the archive is replaced", "staged active archive",
     FamilyCase::replace_archive},
    {"an archive without an active: the renames are finished", "staged archive", FamilyCase::finish_renames},
    {"... with the staging mark too", "staged staging_mark archive", FamilyCase::finish_renames},
    {"no archive: a first swap", "staged", FamilyCase::first_swap},
    {"no archive: a first swap, whatever the active holds", "staged active active_xfn", FamilyCase::first_swap},
    {"no archive: a first swap over an active without fonts", "staged active", FamilyCase::first_swap},
};

TEST(FamilyDecision, OrderOfTheRules) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(std::string(c.rule) + ": " + c.found);
    EXPECT_STREQ(case_name(decide_family(state_of(c.found))), case_name(c.expected));
  }
}

class OwedWork : public StandInTest {
 protected:
  // A swap that was cut off after its renames: the mark in misc, two CJK
  // fonts still in the archive.
  void owed_tree() const {
    fill(tree, "c/TCPIP/X11/misc", "new", {"a.xfn", "fonts.dir", "fonts.ali", "mkfontdr.pnd"});
    fill(tree, "c/TCPIP/X11/miscPCF", "old", {"5x7.pcf", "k14.pcf", "hanglg16.pcf", "fonts.dir"});
  }
};

// The installer stages again before the rerun: the owed CJK carry and index
// run come first, then the refresh; nothing is left in the archive that
// belongs in misc.
TEST_F(OwedWork, ComesBeforeARefresh) {
  owed_tree();
  fill(tree, "c/TCPIP/X11/miscPM", "newer", {"a.xfn", "b.xfn", "fonts.dir", "fonts.ali"});

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), 0);

  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "b.xfn", "fonts.ali", "fonts.dir", "hanglg16.pcf", "k14.pcf"}));
  EXPECT_EQ(tree.read("c/TCPIP/X11/misc/k14.pcf"), "old:k14.pcf");
  EXPECT_EQ(tree.read("c/TCPIP/X11/misc/b.xfn"), "newer:b.xfn");
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf", "fonts.dir"}));
  EXPECT_EQ(indexed(), (Names{"C:\\TCPIP\\X11\\misc", "C:\\TCPIP\\X11\\misc"}));
}

// Without the index tool the owed work is not done: the CJK fonts stay in
// the archive, the mark stays, the missing tool is the result.
TEST_F(OwedWork, WaitsForTheIndexTool) {
  owed_tree();
  ASSERT_EQ(::unlink(tree.host("c/TCPIP/bin/mkfontdr.exe").c_str()), 0);

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), static_cast<int>(ERROR_FILE_NOT_FOUND));

  EXPECT_EQ(tree.list("c/TCPIP/X11/misc"), (Names{"a.xfn", "fonts.ali", "fonts.dir", "mkfontdr.pnd"}));
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPCF"), (Names{"5x7.pcf", "fonts.dir", "hanglg16.pcf", "k14.pcf"}));
  EXPECT_TRUE(indexed().empty());
}

// -4 stands alone in the font step's result: staged fonts that no family
// took, and a failure elsewhere, give the failure's code, not a sum with -4.
TEST_F(OwedWork, UnseenFontsAreNoTermOfTheSum) {
  fill(tree, "c/TCPIP/X11/misc", "old", {"5x7.pcf"});
  fill(tree, "c/TCPIP/X11/miscPM", "new", {"a.xfn"});
  fill(tree, "c/TCPIP/X11/75dpiPM", "new", {"c.pcf.gz"});
  tree.mkdir("c/TCPIP/X11/75dpiPM/sub");
  // The staging probe of the family answers "not there", the clean-up finds
  // fonts; the 75dpi staging directory cannot be removed (5).
  fault::arm_fail(1, ERROR_NO_MORE_FILES, "DosFindFirst");

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), static_cast<int>(ERROR_ACCESS_DENIED));
  fault::reset();
  EXPECT_EQ(tree.list("c/TCPIP/X11/miscPM"), (Names{"a.xfn"}));
}

// The two rules the read asks before the state is complete, state by state.
TEST(FamilyDecision, RulesTheReadAsks) {
  struct Row {
    const char* what;
    FamilyState s;
    bool has_work, in_the_way;
  };
  const Row kRows[] = {
      {"nothing anywhere", {}, false, false},
      {"staged fonts", {.staged = true}, true, false},
      {"owed work", {.active = true, .active_xfn = true, .active_mark = true}, true, false},
      {"an archive alone", {.archive = true}, false, false},
      {"archive, active without fonts", {.active = true, .archive = true}, false, true},
      {"archive, active with fonts", {.staged = true, .active = true, .active_xfn = true, .archive = true}, true,
       false},
      {"staged, archive, active without fonts", {.staged = true, .active = true, .archive = true}, true, true},
      {"staged, archive, no active", {.staged = true, .archive = true}, true, false},
      {"staged, active without fonts, no archive", {.staged = true, .active = true}, true, false},
      {"the mark alone beside a refresh tree",
       {.staging_mark = true, .active = true, .active_xfn = true, .archive = true}, true, false},
      {"the mark alone, active without fonts", {.staging_mark = true, .active = true, .archive = true}, false, true},
      {"the mark alone, no archive", {.staging_mark = true, .active = true, .active_xfn = true}, false, false},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(family_has_work(r.s), r.has_work);
    EXPECT_EQ(archive_in_the_way(r.s), r.in_the_way);
  }
}

// A refresh tree whose first search of the active directory wrongly finds
// no font: the read asks again, and the archive is not sent to be deleted.
// Two wrong answers in a row do send it (the rule asks twice, not more).
TEST(FamilyDecision, OneWrongNoKeepsTheArchive) {
  for (unsigned long wrong : {1ul, 2ul}) {
    SCOPED_TRACE(wrong);
    DriveTree tree("c");
    write_index_tool(tree);
    fill(tree, "c/TCPIP/X11/misc", "t", {"b.xfn"});
    fill(tree, "c/TCPIP/X11/miscPM", "t", {"a.xfn"});
    fill(tree, "c/TCPIP/X11/miscPCF", "t", {"5x7.pcf"});
    fault::reset();
    // The staging directory's search first, then the active directory's.
    fault::arm_fail(2, ERROR_NO_MORE_FILES, "DosFindFirst", wrong);
    const FamilyState s = read_family(params_for("C:\\TCPIP\\"), "misc");
    const bool fired = fault::fired();
    fault::reset();
    EXPECT_TRUE(fired);
    EXPECT_STREQ(case_name(decide_family(s)), case_name(wrong == 1 ? FamilyCase::refresh : FamilyCase::replace_archive));
  }
}

const char* staging_case_name(StagingCase c) {
  switch (c) {
    case StagingCase::could_not_look: return "could_not_look";
    case StagingCase::gone: return "gone";
    case StagingCase::refreshed_gone: return "refreshed_gone";
    case StagingCase::unseen_fonts: return "unseen_fonts";
    case StagingCase::owed_refresh: return "owed_refresh";
    case StagingCase::remove: return "remove";
  }
  return "?";
}

// What becomes of a staging directory at the end of the step: a failed look
// leaves it, fonts that no refresh took keep it (and are unseen), a refresh's
// directory goes whatever it holds, and one that a refresh has just copied
// from cannot be gone.
TEST(StagingDecision, Cases) {
  struct Row {
    const char* what;
    StagingState s;
    StagingCase expected;
  };
  const Row kRows[] = {
      {"nothing there", {}, StagingCase::gone},
      {"refreshed, yet gone", {.refreshed = true}, StagingCase::refreshed_gone},
      {"left over, empty", {.there = true}, StagingCase::remove},
      {"left over with its mark", {.there = true, .mark = true}, StagingCase::remove},
      {"fonts no family took", {.there = true, .staged = true}, StagingCase::unseen_fonts},
      {"fonts no family took, with the mark", {.there = true, .staged = true, .mark = true},
       StagingCase::unseen_fonts},
      {"refreshed fonts", {.refreshed = true, .there = true, .staged = true}, StagingCase::remove},
      {"refreshed, with the mark", {.refreshed = true, .there = true, .mark = true}, StagingCase::remove},
      // A refresh that moved every font and then failed (or did not run)
      // leaves the mark for the rerun; a leftover mark that stands for
      // nothing goes.
      {"the mark alone, owed", {.there = true, .mark = true, .owed = true}, StagingCase::owed_refresh},
      {"the mark alone, owed but refreshed", {.refreshed = true, .there = true, .mark = true, .owed = true},
       StagingCase::remove},
      {"left over, empty, a refresh failed", {.there = true, .owed = true}, StagingCase::remove},
      {"a probe that cannot look", {.failed = ERROR_ACCESS_DENIED, .there = true, .staged = true},
       StagingCase::could_not_look},
      {"a probe that cannot look, refreshed", {.failed = ERROR_READ_FAULT, .refreshed = true},
       StagingCase::could_not_look},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.what);
    EXPECT_STREQ(staging_case_name(decide_staging(r.s)), staging_case_name(r.expected));
  }
}

// The whole step: a refresh whose staging directory is gone by the clean-up
// (here the index tool removes it) did not put in what the run saw there,
// as far as the run can tell: it does not report success.
TEST(StagingDecision, RefreshedThenGoneIsUnseen) {
  DriveTree tree("c");
  write_script(tree, "c/TCPIP/bin/mkfontdr.exe", "rm -rf miscPM\nexit 0\n");
  fill(tree, "c/TCPIP/X11/misc", "old", {"b.xfn"});
  fill(tree, "c/TCPIP/X11/miscPM", "new", {"a.xfn", "fonts.dir", "fonts.ali"});
  fill(tree, "c/TCPIP/X11/miscPCF", "old", {"5x7.pcf"});
  fault::reset();

  EXPECT_EQ(update_fonts(params_for("C:\\TCPIP\\")), kStagedFontsUnseen);

  EXPECT_EQ(tree.list("c/TCPIP/X11"), (Names{"misc", "miscPCF"}));
  EXPECT_EQ(tree.read("c/TCPIP/X11/misc/a.xfn"), "new:a.xfn");
}

}  // namespace
