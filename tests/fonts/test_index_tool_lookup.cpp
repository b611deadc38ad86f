// Which os2path the mkfontdr.exe wrapper runs: X11CFG_OS2PATH's, else the
// one beside the wrapper, else the one of the installation it came from,
// else the one on PATH; with none, a message that says where it looked and
// what to set.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

std::string wrapper_text() { return source_text("tools/mkfontdr.exe"); }

TEST(IndexToolLookup, FindsOs2pathBesideItselfThenInItsInstallationThenOnPath) {
  DriveTree t("");
  // The wrapper in a drive tree's bin, as `cmake --install` writes it: its
  // installation's bin directory is "inst/bin".
  std::string text = wrapper_text();
  const std::string line = "\ninstalled_bindir=/usr/bin\n";
  const std::size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, line.size(), "\ninstalled_bindir=" + t.host("inst/bin") + "\n");
  write_executable(t, "c/TCPIP/bin/mkfontdr.exe", text);
  // A PATH with the few programs the lookup needs, and a mkfontdir that is
  // never reached: each stand-in os2path says which it is and fails, so the
  // wrapper ends with 67.
  t.mkdir("path");
  ASSERT_EQ(run_command("ln -s /bin/sh /usr/bin/dirname '" + t.host("path") + "'").status(), 0);
  write_script(t, "path/mkfontdir", "exit 0\n");
  const std::string log = t.host("log");
  auto stand_in = [&](const std::string& rel, const std::string& name) {
    write_script(t, rel, "echo " + name + " >>'" + log + "'; exit 1\n");
  };
  struct Case {
    const char* name;
    const char* env;          // X11CFG_OS2PATH, "" for unset
    bool beside, installed, on_path;
    int code;
    const char* ran;          // the stand-in that ran, "" for none
    const char* message;      // a part of the message
  } cases[] = {
      {"named", "NAMED", true, true, true, 67, "named", "cannot resolve"},
      {"beside", "", true, true, true, 67, "beside", "cannot resolve"},
      {"installed", "", false, true, true, 67, "installed", "cannot resolve"},
      {"on_path", "", false, false, true, 67, "on_path", "cannot resolve"},
      {"none", "", false, false, false, 65, "",
       "not beside mkfontdr.exe (BIN), not in INST, not on PATH; set X11CFG_OS2PATH to the os2path program"},
      {"named_missing", "MISSING", true, true, true, 65, "", "set X11CFG_OS2PATH to the os2path program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log.c_str());
    run_command("rm -f '" + t.host("c/TCPIP/bin/os2path") + "' '" + t.host("inst/bin/os2path") + "' '" +
                t.host("onpath/os2path") + "'");
    stand_in("named/os2path", "named");
    if (c.beside) stand_in("c/TCPIP/bin/os2path", "beside");
    if (c.installed) stand_in("inst/bin/os2path", "installed");
    if (c.on_path) stand_in("onpath/os2path", "on_path");
    std::string env = "env -u X11CFG_OS2PATH";
    if (std::string(c.env) == "NAMED") env = "X11CFG_OS2PATH='" + t.host("named/os2path") + "'";
    if (std::string(c.env) == "MISSING") env = "X11CFG_OS2PATH='" + t.host("nowhere/os2path") + "'";
    ChildEnd run = run_command(env + " PATH='" + t.host("onpath") + ":" + t.host("path") + "' '" +
                               t.host("c/TCPIP/bin/mkfontdr.exe") + "' 'C:\\X11\\misc'");
    EXPECT_EQ(run.status(), c.code) << run.err;
    std::string ran;
    if (t.exists("log")) ran = t.read("log");
    EXPECT_EQ(ran, *c.ran ? std::string(c.ran) + "\n" : "");
    std::string message = c.message;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"BIN", t.host("c/TCPIP/bin")},
                                   {"INST", t.host("inst/bin")}}) {
      if (std::size_t p = message.find(from); p != std::string::npos) message.replace(p, from.size(), to);
    }
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

}  // namespace
