// x11cfg's answers to --help and --version, and its silence on every other
// wrong argument count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/drive_tree.h"

namespace {

TEST(CommandLine, HelpAndVersionAloneAreAnsweredEverythingElseIsRefused) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", "SET DISPLAY=oldhost:0\r\n");
  expect_command_lines(tree.root(), "x11cfg", {
      {"--help", 0, "usage: x11cfg BOOTDRIVE INSTALLDIR HOSTNAME", ""},
      {"--version", 0, "x11cfg " X11CFG_VERSION "\n", ""},
      {"", 255, "", ""},
      {"--help C:\\\\TCPIP", 255, "", ""},
      {"--version --help", 255, "", ""},
      {"-h", 255, "", ""},
      {"--HELP", 255, "", ""},
      {"--help C myhost extra", 255, "", ""},
  });
  const ChildEnd version = run_x11cfg({"--version"});
  // Lines for the host's shell: LF, as `[ "$(x11cfg --version)" = ... ]` needs.
  EXPECT_EQ(version.out, "x11cfg " X11CFG_VERSION "\n");
  const ChildEnd help = run_x11cfg({"--help"});
  EXPECT_NE(help.out.find("See x11cfg(1).\n"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find('\r'), std::string::npos) << help.out;
  // Nothing of the drive was touched.
  EXPECT_EQ(tree.list("c"), std::vector<std::string>{"CONFIG.TCP"});
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), "SET DISPLAY=oldhost:0\r\n");
  // An answer that cannot be written is a failure.
  EXPECT_NE(run_command("'" + built_program("x11cfg") + "' --help >/dev/full").status(), 0);
}

}  // namespace
