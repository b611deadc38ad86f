// The os2path tool, run as a program.
#include <gtest/gtest.h>

#include <string>

#include "support/drive_tree.h"

namespace {

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun os2path(const DriveTree& t, const std::string& args) {
  std::string cmd = "cd / && OS2_ROOT='" + t.root() + "' '" + built_program("os2path") + "' " + args + " >'" +
                    t.host("out") + "' 2>'" + t.host("err") + "'";
  ToolRun r;
  r.status = run_shell(cmd);
  r.out = t.read("out");
  r.err = t.read("err");
  return r;
}

TEST(Os2Path, PrintsHostPathsWithTheirCaseResolved) {
  DriveTree t("cd");
  t.mkdir("c/TCPIP/X11/misc");
  t.mkdir("d/Fonts");
  ToolRun r = os2path(t, "'C:\\tcpip\\x11' 'c:/TCPIP/X11/MISC/' 'D:\\' 'd:fonts'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, t.host("c/TCPIP/X11") + "\n" + t.host("c/TCPIP/X11/misc") + "\n" + t.host("d") + "\n" +
                       t.host("d/Fonts") + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Os2Path, UnresolvablePathsFailWithAMessage) {
  DriveTree t("c");
  t.mkdir("c/TCPIP");
  ToolRun r = os2path(t, "'C:\\X\\y' 'C:\\tcpip' 'C:\\TCPIP\\none' 'Q:\\a' 'C:\\a|b'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, t.host("c/TCPIP") + "\n");
  EXPECT_EQ(r.err,
            "os2path: cannot resolve 'C:\\X\\y': path not found\n"
            "os2path: cannot resolve 'C:\\TCPIP\\none': file not found\n"
            "os2path: cannot resolve 'Q:\\a': no such drive\n"
            "os2path: cannot resolve 'C:\\a|b': invalid name\n");
}

TEST(Os2Path, WithoutOS2RootSaysSo) {
  DriveTree t("c");
  std::string cmd = "env -u OS2_ROOT '" + built_program("os2path") + "' 'C:\\' 2>'" + t.host("err") + "'";
  EXPECT_EQ(run_shell(cmd), 1);
  EXPECT_EQ(t.read("err"), "OS2_ROOT is not set\nos2path: cannot resolve 'C:\\': no such drive\n");
}

}  // namespace
