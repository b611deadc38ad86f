// The mkfontdr.exe wrapper around the real mkfontdir, on real fonts from
// xfonts-base, alone and as the index tool of a whole run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fonts/font_tree.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using Names = std::vector<std::string>;

const char* const kOldIndex = "1\nold.pcf -misc-old-medium-r-normal--7-70-75-75-c-50-iso8859-1\n";

// Enough fonts for an index of more than 512 bytes, one block of the file
// size limit that stands in for a full disk.
const Names kFonts = {"4x6", "5x7", "5x8", "6x9", "6x10", "6x12", "6x13", "7x13", "7x14", "8x13", "9x15", "10x20"};

std::string wrapper_source() { return std::string(X11CFG_SOURCE_DIR) + "/tools/mkfontdr.exe"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class Wrapper : public ::testing::Test {
 protected:
  DriveTree tree{"c"};

  void SetUp() override {
    if (!have_program("mkfontdir")) GTEST_SKIP() << "mkfontdir (xfonts-utils) is not installed";
    if (system_font_name("6x13").empty()) GTEST_SKIP() << "xfonts-base is not installed";
    ::setenv("X11CFG_OS2PATH", built_program("os2path").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("X11CFG_OS2PATH"); }

  // Runs the wrapper on `os2dir`, after the shell text `prefix`; standard
  // error goes to err.txt beside the drives.
  int run_wrapper(const std::string& os2dir, const std::string& prefix = "") const {
    return run_shell(prefix + "sh '" + wrapper_source() + "' '" + os2dir + "' >'" + tree.host("out.txt") +
                     "' 2>'" + tree.host("err.txt") + "'");
  }

  void real_font_dir(const std::string& rel) const {
    for (const auto& f : kFonts) ASSERT_TRUE(unpack_real_font(tree, f, rel)) << f;
    tree.write(rel + "/fonts.dir", kOldIndex);
    tree.write(rel + "/encodings.dir", "1\niso8859-1 /usr/share/fonts/X11/encodings/iso8859-1.enc.gz\n");
  }
};

TEST_F(Wrapper, ReplacesTheIndexAndKeepsEncodingsDir) {
  real_font_dir("c/X11/misc");

  ASSERT_EQ(run_wrapper("C:\\X11\\misc"), 0) << tree.read("err.txt");

  auto lines = lines_of(tree.read("c/X11/misc/fonts.dir"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], std::to_string(kFonts.size()));
  for (const auto& f : kFonts) {
    std::string want = f + ".pcf " + system_font_name(f);
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  EXPECT_EQ(tree.read("c/X11/misc/encodings.dir"), "1\niso8859-1 /usr/share/fonts/X11/encodings/iso8859-1.enc.gz\n");
  EXPECT_EQ(tree.list("c/X11/misc").size(), kFonts.size() + 2);  // nothing left beside
  EXPECT_EQ(tree.read("out.txt"), "mkfontdr.exe: " + std::to_string(kFonts.size()) + " fonts in C:\\X11\\misc\n");
}

// OS/2 names ignore case: an index spelt FONTS.DIR is the one replaced.
TEST_F(Wrapper, ReplacesTheIndexUnderItsOwnSpelling) {
  real_font_dir("c/X11/misc");
  ASSERT_EQ(::rename(tree.host("c/X11/misc/fonts.dir").c_str(), tree.host("c/X11/misc/FONTS.DIR").c_str()), 0);

  ASSERT_EQ(run_wrapper("C:\\X11\\MISC"), 0) << tree.read("err.txt");

  EXPECT_FALSE(tree.exists("c/X11/misc/fonts.dir"));
  EXPECT_EQ(lines_of(tree.read("c/X11/misc/FONTS.DIR"))[0], std::to_string(kFonts.size()));
}

// Each kind of failure, those that mkfontdir itself would report as success
// included, has its own exit code (x11cfg adds them up: none may read as
// another's sum or as 1). Each one leaves the old index as it was and nothing
// beside it. TOOLS in a prefix is a directory of stand-ins put first on PATH.
struct WrapperFailure {
  const char* name;
  const char* os2dir;
  const char* prefix;  // shell text before the wrapper
  bool read_only_index;
  int code;
};

void PrintTo(const WrapperFailure& c, std::ostream* os) { *os << c.name; }

class WrapperFails : public Wrapper, public ::testing::WithParamInterface<WrapperFailure> {};

TEST_P(WrapperFails, KeepsTheOldIndex) {
  const auto& c = GetParam();
  real_font_dir("c/X11/misc");
  if (c.read_only_index) tree.set_readonly("c/X11/misc/fonts.dir", true);
  // A mkfontdir that fails, and a PATH without any (only sh, for the shell
  // that may look the wrapper's interpreter up there).
  write_script(tree, "tools/mkfontdir", "echo 'mkfontdir: cannot read' >&2; exit 3\n");
  tree.mkdir("empty");
  ASSERT_EQ(run_shell("ln -s /bin/sh '" + tree.host("empty/sh") + "'"), 0);
  std::string prefix = c.prefix;
  for (const std::string dir : {"TOOLS", "EMPTY"}) {
    for (std::size_t at; (at = prefix.find(dir)) != std::string::npos;)
      prefix.replace(at, dir.size(), tree.host(dir == "TOOLS" ? "tools" : "empty"));
  }

  EXPECT_EQ(run_wrapper(c.os2dir, prefix), c.code) << tree.read("err.txt");

  EXPECT_EQ(tree.read("c/X11/misc/fonts.dir"), kOldIndex);
  EXPECT_EQ(tree.list("c/X11/misc").size(), kFonts.size() + 2);
  EXPECT_NE(tree.read("err.txt").find("mkfontdr.exe: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperFails,
    ::testing::Values(WrapperFailure{"two_arguments", "C:\\X11\\misc' 'C:\\X11", "", false, 64},
                      WrapperFailure{"no_os2path", "C:\\X11\\misc", "X11CFG_OS2PATH=/nonexistent/os2path ", false,
                                     65},
                      WrapperFailure{"no_mkfontdir", "C:\\X11\\misc", "PATH='EMPTY' ", false, 66},
                      WrapperFailure{"unmapped_drive", "Q:\\X11\\misc", "", false, 67},
                      WrapperFailure{"missing_directory", "C:\\X11\\nothere", "", false, 68},
                      WrapperFailure{"a_file", "C:\\X11\\misc\\fonts.dir", "", false, 68},
                      WrapperFailure{"read_only_index", "C:\\X11\\misc", "", true, 69},
                      WrapperFailure{"mkfontdir_fails", "C:\\X11\\misc", "PATH=\"TOOLS:$PATH\" ", false, 70},
                      // A file size limit of 512 bytes with SIGXFSZ ignored:
                      // writes past it fail as on a full disk.
                      WrapperFailure{"short_write", "C:\\X11\\misc", "trap '' XFSZ; ulimit -f 1; ", false, 71},
                      WrapperFailure{"no_temporary_directory", "C:\\X11\\misc", "TMPDIR=/nonexistent ", false,
                                     72}),
    [](const auto& info) { return std::string(info.param.name); });

// The wrapper starts as many processes for a directory of hundreds of
// entries as for one of a dozen (it once started one ln per entry), and its
// index lists exactly the fonts.
TEST_F(Wrapper, StartsNoMoreProcessesForMoreEntries) {
  if (!have_program("strace")) GTEST_SKIP() << "strace is not installed";
  real_font_dir("c/X11/few");
  real_font_dir("c/X11/many");
  for (int i = 0; i < 600; ++i) tree.write("c/X11/many/other" + std::to_string(i) + ".txt", "not a font");
  auto processes = [&](const std::string& os2dir) {
    std::string log = tree.host("exec.log");
    // LeakSanitizer cannot work under ptrace: a sanitized os2path runs without it.
    int rc = run_wrapper(os2dir, "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e trace=execve "
                                 "-e signal=none -o '" + log + "' ");
    EXPECT_EQ(rc, 0) << tree.read("err.txt");
    // One line per start; a start that runs alongside another (the parts of a
    // pipeline) may be split over an "unfinished" and a "resumed" line.
    std::size_t starts = 0;
    for (const std::string& line : lines_of(tree.read("exec.log"))) starts += line.find("execve(\"") != std::string::npos;
    return starts;
  };
  std::size_t few = processes("C:\\X11\\few");
  std::size_t many = processes("C:\\X11\\many");
  EXPECT_EQ(many, few);
  EXPECT_LT(few, 40u);
  auto sorted_lines = [&](const std::string& rel) {
    auto lines = lines_of(tree.read(rel));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines("c/X11/many/fonts.dir"), sorted_lines("c/X11/few/fonts.dir"));
}

// The whole run with the wrapper as the index tool: the rebuilt index of misc
// lists the six CJK fonts carried over and the staged fonts, by their XLFD
// names; the fonts moved to the archive are gone from it.
TEST_F(Wrapper, RunIndexesCjkAndStagedFonts) {
  const Names cjk = {"hanglg16", "hanglm16", "hanglm24", "jiskan16", "jiskan24", "k14"};
  const Names staged = {"6x13", "9x15"};
  const std::string x = "c/TCPIP/X11";
  for (const auto& f : cjk) ASSERT_TRUE(unpack_real_font(tree, f, x + "/misc"));
  ASSERT_TRUE(unpack_real_font(tree, "5x7", x + "/misc"));
  tree.write(x + "/misc/fonts.dir", kOldIndex);
  for (const auto& f : staged) {
    ASSERT_TRUE(unpack_real_font(tree, f, x + "/miscPM"));
    tree.write(x + "/miscPM/" + f + ".xfn", f + "\n");
  }
  tree.write(x + "/miscPM/fonts.ali", "fixed -misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso10646-1\n");
  tree.write("c/CONFIG.TCP", "SET DISPLAY=oldhost:0\r\n");
  std::ifstream src(wrapper_source(), std::ios::binary);
  std::ostringstream script;
  script << src.rdbuf();
  write_executable(tree, "c/TCPIP/bin/mkfontdr.exe", script.str());
  ::setenv("RUNCMDOUTPUTFILE", "C:\\TCPIP\\mkfontdr.log", 1);

  const int rc = run_x11cfg({"C", "C:\\TCPIP", "myhost"}).status();
  ::unsetenv("RUNCMDOUTPUTFILE");

  ASSERT_EQ(rc, 0) << tree.read("c/TCPIP/mkfontdr.log");
  auto lines = lines_of(tree.read(x + "/misc/fonts.dir"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], std::to_string(cjk.size() + staged.size()));
  for (const auto& list : {cjk, staged}) {
    for (const auto& f : list) {
      std::string want = f + ".pcf " + system_font_name(f);
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
  }
  EXPECT_TRUE(tree.exists(x + "/miscPCF/5x7.pcf"));
  EXPECT_EQ(tree.read("c/TCPIP/mkfontdr.log"), "mkfontdr.exe: 8 fonts in C:\\TCPIP\\X11\\misc\n");
}

}  // namespace
