// The README's "Running on Linux" example, run as it stands there: in a
// clone's folder (build/plain the built programs, sample/ a drive tree with
// staged fonts and the index tool that tools/demo puts there), with nothing
// of ours on PATH and no X11CFG_OS2PATH.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

// The first ```sh block after `marker`, "" when there is none.
std::string block_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  const std::size_t open = at == std::string::npos ? at : text.find("```sh\n", at);
  const std::size_t close = open == std::string::npos ? open : text.find("```\n", open + 6);
  return close == std::string::npos ? "" : text.substr(open + 6, close - open - 6);
}

TEST(ReadmeExample, RunsAsWritten) {
  if (run_command("command -v mkfontdir").status() != 0) GTEST_SKIP() << "mkfontdir (xfonts-utils) is not installed";
  const std::string example =
      block_after(source_text("README.md"), "In the clone, on the tree `tools/demo` leaves in `sample/`");
  ASSERT_NE(example.find("x11cfg C 'C:\\TCPIP' myhost; echo $?"), std::string::npos) << example;

  DriveTree clone("");
  clone.mkdir("build");
  ASSERT_EQ(run_command("ln -s '" + std::string(X11CFG_BIN_DIR) + "' '" + clone.host("build/plain") + "'").status(), 0);
  const std::string x = "sample/c/TCPIP/X11";
  clone.write("sample/c/CONFIG.TCP", kOldConfigTcp);
  clone.write(x + "/misc/fonts.dir", "0\n");
  clone.write(x + "/miscPM/6x13.xfn", "staged font 6x13\n");
  clone.write(x + "/miscPM/fonts.dir", "0\n");
  clone.write(x + "/miscPM/fonts.ali", "fixed 6x13\n");
  write_executable(clone, "sample/c/TCPIP/bin/mkfontdr.exe", source_text("tools/mkfontdr.exe"));
  clone.write("example.sh", example);

  // Twice: on staged fonts (the index tool runs), and on the tree the first
  // run left, as tools/demo leaves it.
  for (const char* round : {"staged fonts", "nothing staged"}) {
    SCOPED_TRACE(round);
    ChildEnd run = run_command("cd '" + clone.root() +
                               "' && env -u X11CFG_OS2PATH -u X11CFG_TRACE -u RUNCMDOUTPUTFILE bash -e example.sh");
    EXPECT_EQ(run.status(), 0) << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, 2), "0\n") << run.out << run.err;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(clone.exists(x + "/miscPM"));
  EXPECT_TRUE(clone.exists(x + "/misc/6x13.xfn"));
  EXPECT_NE(clone.read("sample/c/TCPIP/mkfontdr.log").find("mkfontdr.exe: 0 fonts in C:\\TCPIP\\X11\\misc"),
            std::string::npos);
  EXPECT_NE(clone.read("sample/c/CONFIG.TCP").find("SET DISPLAY=myhost:0"), std::string::npos);
}

}  // namespace
