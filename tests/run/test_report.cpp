// The run report (X11CFG_REPORT=1): one line per step on standard error,
// for a typical run and failing ones; nothing without the variable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

// The tests run the built program on scratch drive trees and compare its standard error, exit
// status and CONFIG.TCP with fixed expectations. Installation lays out a tree and run_with starts
// the program on it through a shell. Most reports are compared whole, so a changed word or a
// changed order of steps fails here; the refused runs are matched by their opening words and one
// telling phrase. Each directory triple below is in the order active, staged, archive.
const FamilyDirs kMisc{"c/TCPIP/X11/misc", "c/TCPIP/X11/miscPM", "c/TCPIP/X11/miscPCF"};
const FamilyDirs kDpi{"c/TCPIP/X11/75dpi", "c/TCPIP/X11/75dpiPM", "c/TCPIP/X11/75dpiPCF"};

// Both env and args go into the shell line unquoted: env may be empty or hold several assignments
// separated by spaces, and args must bring its own quotes, which keep the backslash in 'C:\TCPIP'.
ChildEnd run_with(const DriveTree& tree, const std::string& env, const std::string& args = "C 'C:\\TCPIP' myhost") {
  return run_command("OS2_ROOT='" + tree.root() + "' " + env + " '" + built_program("x11cfg") + "' " + args,
                     {.cwd = "/"});
}

// The tree member is initialized before the constructor's body runs, so the body can write into it
// at once. Each Installation has its own tree, so cases don't see each other's changes.
struct Installation {
  DriveTree tree{"c"};
  explicit Installation(InstallKind kind, bool tool = true) {
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    put_fonts(tree, kind, kMisc, kDpi);
    // Without the tool its directory still exists, so what the run misses is the program file
    // itself.
    if (tool) write_index_tool(tree);
    else tree.mkdir("c/TCPIP/bin");
  }
};

// misc comes before 75dpi, and for each family the directory changes are told before the index
// tool's result.
const char kTypicalReport[] =
    "x11cfg: CONFIG.TCP: SET DISPLAY=myhost:0 written in place of the old value; SET XFILES=C:\\TCPIP\\X11 added at "
    "the end (the new text in C:\\0001, put in place at the end)\n"
    "x11cfg: misc: first install: misc becomes the archive miscPCF, miscPM becomes misc\n"
    "x11cfg: index tool on C:\\TCPIP\\X11\\misc: 0, the index is rebuilt\n"
    "x11cfg: 75dpi: first install: 75dpi becomes the archive 75dpiPCF, 75dpiPM becomes 75dpi\n"
    "x11cfg: index tool on C:\\TCPIP\\X11\\75dpi: 0, the index is rebuilt\n"
    "x11cfg: exit 0: both steps succeeded, CONFIG.TCP replaced, all of it on stable storage\n";

TEST(Report, ATypicalRunTellsEachStep) {
  Installation a(InstallKind::typical);
  ChildEnd run = run_with(a.tree, "X11CFG_REPORT=1");
  EXPECT_EQ(run.status(), 0);
  EXPECT_EQ(run.err, kTypicalReport);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(a.tree.read("c/CONFIG.TCP"), kNewConfigTcp);

  // Nothing staged any more; the settings are as wanted.
  ChildEnd rerun = run_with(a.tree, "X11CFG_REPORT=1");
  EXPECT_EQ(rerun.status(), 0);
  // Even with both settings kept, the text goes through C:\0001 and CONFIG.TCP is replaced, so the
  // last line is the same as on the first run.
  EXPECT_EQ(rerun.err,
            "x11cfg: CONFIG.TCP: SET DISPLAY=myhost:0 already, kept; SET XFILES=C:\\TCPIP\\X11 already, kept (the new "
            "text in C:\\0001, put in place at the end)\n"
            "x11cfg: misc: no fonts staged in miscPM, nothing owed: left as it is\n"
            "x11cfg: 75dpi: no fonts staged in 75dpiPM, nothing owed: left as it is\n"
            "x11cfg: exit 0: both steps succeeded, CONFIG.TCP replaced, all of it on stable storage\n");
}

// Without the variable, or with another value than 1, a run says nothing.
TEST(Report, IsOptIn) {
  // The first case sets nothing, the last sets the variable to an empty value.
  for (const char* env : {"", "X11CFG_REPORT=0", "X11CFG_REPORT=yes", "X11CFG_REPORT="}) {
    SCOPED_TRACE(env);
    Installation a(InstallKind::typical);
    ChildEnd run = run_with(a.tree, env);
    // The status is checked too, so that silence can't come from a run that failed early.
    EXPECT_EQ(run.status(), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
  }
}

// Neither expected report has a line for 75dpi: the run ends at misc, the first family to fail.
TEST(Report, AFailingRunTellsTheStepAndTheCode) {
  struct Case {
    const char* name;
    InstallKind kind;
    bool tool;
    const char* env;
    int status;
    const char* report;
  } cases[] = {
      {"no index tool", InstallKind::typical, false, "", 2,
       "x11cfg: CONFIG.TCP: SET DISPLAY=myhost:0 written in place of the old value; SET XFILES=C:\\TCPIP\\X11 added "
       "at the end (the new text in C:\\0001, put in place at the end)\n"
       "x11cfg: misc: fonts staged, but the index tool cannot be started (2): nothing changes\n"
       "x11cfg: exit 2: the font step's OS/2 error numbers and index-tool exit codes added up (see above), or the "
       "code of a failed replacement of CONFIG.TCP; CONFIG.TCP as it was unless the lines above say it was "
       "replaced\n"},
      {"index tool fails", InstallKind::refresh, true, "X11CFG_TEST_TOOL_EXIT=70", 70,
       "x11cfg: CONFIG.TCP: SET DISPLAY=myhost:0 written in place of the old value; SET XFILES=C:\\TCPIP\\X11 added "
       "at the end (the new text in C:\\0001, put in place at the end)\n"
       "x11cfg: misc: refresh: the fonts staged in miscPM are added to misc, miscPCF stays\n"
       "x11cfg: index tool on C:\\TCPIP\\X11\\misc: 70, mkfontdr.exe: mkfontdir failed or wrote no index\n"
       "x11cfg: exit 70: the font step's OS/2 error numbers and index-tool exit codes added up (see above), or the "
       "code of a failed replacement of CONFIG.TCP; CONFIG.TCP as it was unless the lines above say it was "
       "replaced\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation a(c.kind, c.tool);
    ChildEnd run = run_with(a.tree, std::string("X11CFG_REPORT=1 ") + c.env);
    EXPECT_EQ(run.status(), c.status);
    EXPECT_EQ(run.err, c.report);
    // The report's "written in place of the old value" is about the new text in C:\0001; after a
    // failed font step that text is not put in place.
    EXPECT_EQ(a.tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  }
  // A refused command line: the code and what it means, as a shell sees it.
  DriveTree t("c");
  ChildEnd wrong = run_with(t, "X11CFG_REPORT=1", "C 'C:\\TCPIP'");
  // A shell sees only the low eight bits of an exit code, so -1 arrives as 255; the report gives
  // both numbers.
  EXPECT_EQ(wrong.status(), 255);
  EXPECT_EQ(wrong.err, "x11cfg: exit -1 (status 255): not exactly three arguments; nothing touched\n");
}

// Each code a run gives before it changes anything, with the words that say
// what it means: a line of the table given to the wrong code reads as another
// failure.
TEST(Report, ARefusedRunTellsWhatItsCodeMeans) {
  struct Case {
    const char* name;
    // Shell text, expanded before the program sees it: in the control character case printf turns
    // \t into a real tab, and the double quotes keep the host name one argument.
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"no such directory", "C 'C:\\NOPE' myhost", 3, "does not exist"},
      {"a device as the directory", "C 'NUL' myhost", 5, "a device as the directory"},
      {"drive not mapped", "Q 'C:\\TCPIP' myhost", 15, "not mapped"},
      {"another run under way", "C 'C:\\TCPIP' myhost", 32, "another run"},
      {"a control character", "C 'C:\\TCPIP' \"$(printf 'my\\thost')\"", 87, "control character"},
      {"a wildcard", "C 'C:\\TCP*' myhost", 123, "wildcard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation a(InstallKind::typical);
    int held = -1;
    if (c.status == 32) {
      // What a run under way holds: its lock file in the root, locked.
      held = ::open(a.tree.host("c/.x11cfg-config.lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      // The zeroed start and length make the lock cover the whole file, and F_OFD_SETLK needs the
      // zeroed l_pid. The lock belongs to the open file description, so it lasts until held is
      // closed, which must come after the run.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    }
    ChildEnd run = run_with(a.tree, "X11CFG_REPORT=1", c.args);
    if (held >= 0) ::close(held);
    EXPECT_EQ(run.status(), c.status);
    const std::string head = "x11cfg: exit " + std::to_string(c.status) + ": ";
    // Comparing only the head pins the code to the start of the output, and an empty output fails
    // without throwing.
    EXPECT_EQ(run.err.compare(0, head.size(), head), 0) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(a.tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  }
}

}  // namespace
