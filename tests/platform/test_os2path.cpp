// The os2path tool, run as a program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using ToolRun = ChildEnd;

// os2path with `args` (shell words) on the tree, from host directory `cwd`.
ToolRun os2path(const DriveTree& t, const std::string& args, const std::string& cwd = "/") {
  return run_tool(t.root(), "os2path", args, "", cwd);
}

TEST(Os2Path, PrintsHostPathsWithTheirCaseResolved) {
  DriveTree t("cd");
  t.mkdir("c/TCPIP/X11/misc");
  t.mkdir("d/Fonts");
  ToolRun r = os2path(t, "'C:\\tcpip\\x11' 'c:/TCPIP/X11/MISC/' 'D:\\' 'd:fonts'");
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.out, t.host("c/TCPIP/X11") + "\n" + t.host("c/TCPIP/X11/misc") + "\n" + t.host("d") + "\n" +
                       t.host("d/Fonts") + "\n");
  EXPECT_EQ(r.err, "");
}

// A missing last component keeps its spelling; its directory must exist.
TEST(Os2Path, UnresolvablePathsFailWithAMessage) {
  DriveTree t("c");
  t.mkdir("c/TCPIP");
  ToolRun r = os2path(t, "'C:\\X\\y' 'C:\\tcpip' 'C:\\TCPIP\\none' 'Q:\\a' 'C:\\a|b'");
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.out, t.host("c/TCPIP") + "\n" + t.host("c/TCPIP/none") + "\n");
  EXPECT_EQ(r.err,
            "os2path: cannot resolve 'C:\\X\\y': path not found\n"
            "os2path: cannot resolve 'Q:\\a': no such drive\n"
            "os2path: cannot resolve 'C:\\a|b': invalid name\n");
}

// -w: the OS/2 path of a host path, through links to the drive and from a
// relative host path; refused off the drives and for names OS/2 cannot spell.
TEST(Os2Path, HostPathsGiveTheirOS2Paths) {
  DriveTree t("cd");
  t.mkdir("c/TCPIP/X11/misc");
  t.mkdir("d/Fonts");
  t.write("c/trailing.", "");
  t.write("c/a:b", "");
  ASSERT_EQ(::symlink(t.host("c/TCPIP").c_str(), t.host("tcpip-link").c_str()), 0);
  struct Case {
    std::string host;  // relative to the tree's root, or absolute
    std::string os2;   // empty: refused with `err`
    std::string err;
  } cases[] = {
      {"c", "C:\\", ""},
      {"c/", "C:\\", ""},
      {"c/TCPIP/X11/misc", "C:\\TCPIP\\X11\\misc", ""},
      {"c/TCPIP/X11/misc/../../X11/./misc/", "C:\\TCPIP\\X11\\misc", ""},
      {"c/TCPIP/X11/new.pcf", "C:\\TCPIP\\X11\\new.pcf", ""},  // not there yet
      {"tcpip-link/X11", "C:\\TCPIP\\X11", ""},             // through a link to the drive
      {"d/Fonts", "D:\\Fonts", ""},
      {"c/none/new", "", "path not found"},
      {"c/trailing.", "", "no OS/2 name"},
      {"c/a:b", "", "no OS/2 name"},
      {".", "", "not on a drive under OS2_ROOT"},
      {"/", "", "not on a drive under OS2_ROOT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ToolRun r = os2path(t, "-w -- '" + c.host + "'", t.root());
    if (c.os2.empty()) {
      EXPECT_EQ(r.status(), 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "os2path: cannot resolve '" + c.host + "': " + c.err + "\n");
    } else {
      EXPECT_EQ(r.status(), 0);
      EXPECT_EQ(r.out, c.os2 + "\n");
      // And back: the OS/2 path names the same host file.
      ToolRun back = os2path(t, "'" + c.os2 + "'");
      EXPECT_EQ(back.status(), 0);
      std::string host = c.host.rfind("tcpip-link", 0) == 0 ? "c/TCPIP/X11" : c.host;
      char* real = ::realpath(t.host(host).c_str(), nullptr);
      if (real != nullptr) {
        char* got = ::realpath(back.out.substr(0, back.out.size() - 1).c_str(), nullptr);
        EXPECT_STREQ(got, real);
        std::free(got);
        std::free(real);
      }
    }
  }
}

TEST(Os2Path, CommandLine) {
  DriveTree t("c");
  expect_command_lines(t.root(), "os2path", host_tool_cases("os2path"));
  expect_command_lines(t.root(), "os2path", {
      {"-w", 2, "", "usage: os2path"},
      {"--bogus C:", 2, "", "os2path: unknown option '--bogus'"},
      {"-- C:", 0, "/", ""},
  });
}

TEST(Os2Path, WithoutOS2RootSaysSo) {
  DriveTree t("c");
  ToolRun r = run_command("env -u OS2_ROOT '" + built_program("os2path") + "' 'C:\\'");
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.err, "OS2_ROOT is not set\nos2path: cannot resolve 'C:\\': no such drive\n");
}

}  // namespace
