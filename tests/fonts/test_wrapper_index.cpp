// What the mkfontdr.exe wrapper lets through to fonts.dir: only a whole
// index, and only once it is on stable storage. The whole-index rule is
// shown with a stand-in mkfontdir that reports success whatever it wrote;
// the order of flushes by a whole run, with the wrapper around the real
// mkfontdir, through the run's own flush-order check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fonts/font_tree.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

const char* const kOldIndex = "1\nold.pcf -misc-old-medium-r-normal--7-70-75-75-c-50-iso8859-1\n";

std::string wrapper_source() { return std::string(X11CFG_SOURCE_DIR) + "/tools/mkfontdr.exe"; }

std::string wrapper_text() {
  std::ifstream src(wrapper_source(), std::ios::binary);
  std::ostringstream script;
  script << src.rdbuf();
  return script.str();
}

// The index a mkfontdir that exits 0 wrote, and the wrapper's answer: only
// "N\n" and exactly N lines of "file font-name", the last one ended, replace
// fonts.dir; anything else is 71 with the old index kept.
TEST(WrapperIndex, OnlyAWholeIndexReplacesTheOldOne) {
  if (!have_program("mkfontdir")) GTEST_SKIP() << "mkfontdir (xfonts-utils) is not installed";
  struct Case {
    const char* what;
    const char* index;
    int code;
  };
  const Case cases[] = {
      {"whole", "2\na.pcf -a-\nb.pcf -b-\n", 0},
      {"fewer lines than its count", "3\na.pcf -a-\nb.pcf -b-\n", 71},
      {"more lines than its count", "1\na.pcf -a-\nb.pcf -b-\n", 71},
      {"the last line cut", "2\na.pcf -a-\nb.pcf -b-", 71},
      {"a line without a font name", "2\na.pcf -a-\nb.pcf\n", 71},
      {"no count", "a.pcf -a-\n", 71},
      {"empty", "", 71},
  };
  DriveTree tree("c");
  // The stand-in writes $X11CFG_TEST_INDEX to the file its -o names.
  write_script(tree, "tools/mkfontdir",
               "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
               "printf '%s' \"$X11CFG_TEST_INDEX\" > \"$out\"\n");
  ::setenv("X11CFG_OS2PATH", built_program("os2path").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree.write("c/X11/misc/a.pcf", "a");
    tree.write("c/X11/misc/fonts.dir", kOldIndex);
    ::setenv("X11CFG_TEST_INDEX", c.index, 1);
    const int rc = run_shell("PATH='" + tree.host("tools") + "':\"$PATH\" sh '" + wrapper_source() +
                             "' 'C:\\X11\\misc' >/dev/null 2>'" + tree.host("err.txt") + "'");
    EXPECT_EQ(rc, c.code) << tree.read("err.txt");
    EXPECT_EQ(tree.read("c/X11/misc/fonts.dir"), c.code == 0 ? std::string(c.index) : std::string(kOldIndex));
    EXPECT_EQ(tree.list("c/X11/misc"), (std::vector<std::string>{"a.pcf", "fonts.dir"}));
  }
  ::unsetenv("X11CFG_TEST_INDEX");
  ::unsetenv("X11CFG_OS2PATH");
}

// A whole run with the wrapper around the real mkfontdir as its index tool,
// under strace, through the flush-order check of the run's own logs: the
// wrapper's new fonts.dir is renamed into place only with its data on
// stable storage, and the run's exit 0 comes with every change flushed.
TEST(WrapperIndex, AWholeRunWithTheRealToolKeepsTheFlushOrder) {
  if (!have_program("mkfontdir")) GTEST_SKIP() << "mkfontdir (xfonts-utils) is not installed";
  if (system_font_name("6x13").empty()) GTEST_SKIP() << "xfonts-base is not installed";
  if (!have_program("strace") || !have_program("python3")) GTEST_SKIP() << "strace or python3 is missing";
  DriveTree tree("c");
  const std::string x = "c/TCPIP/X11";
  for (const char* f : {"k14", "5x7"}) ASSERT_TRUE(unpack_real_font(tree, f, x + "/misc"));
  tree.write(x + "/misc/fonts.dir", kOldIndex);
  for (const char* f : {"6x13", "9x15"}) {
    ASSERT_TRUE(unpack_real_font(tree, f, x + "/miscPM"));
    tree.write(x + "/miscPM/" + f + ".xfn", std::string(f) + "\n");
  }
  tree.write(x + "/miscPM/fonts.ali", "fixed -misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso10646-1\n");
  tree.write("c/CONFIG.TCP", "SET DISPLAY=oldhost:0\r\n");
  write_executable(tree, "c/TCPIP/bin/mkfontdr.exe", wrapper_text());
  tree.mkdir("tmp");  // the wrapper's links, outside the drive

  const std::string log = tree.host("trace.log");
  // LeakSanitizer cannot run under ptrace: in the sanitizer build os2path
  // would fail at its exit.
  const int rc = run_shell("cd '" + tree.host("tmp") + "' && ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" TMPDIR='" +
                           tree.host("tmp") + "' X11CFG_OS2PATH='" +
                           built_program("os2path") + "' strace -f -y -qq -o '" + log + "' '" +
                           built_program("x11cfg") + "' C 'C:\\TCPIP' myhost >/dev/null 2>&1");
  ASSERT_EQ(rc, 0);
  ASSERT_NE(tree.read(x + "/misc/fonts.dir"), kOldIndex);
  const std::string check = std::string(X11CFG_SOURCE_DIR) + "/tests/reliability/syscall/flush_order.py";
  const int order = run_shell("python3 '" + check + "' '" + log + "' '" + tree.host("c") + "' >'" +
                              tree.host("order.txt") + "' 2>&1");
  EXPECT_EQ(order, 0) << tree.read("order.txt");
}

}  // namespace
