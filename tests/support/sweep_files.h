// What the whole-run tests and the fault sweeps share: CONFIG.TCP before
// and after a run, the stand-in index tool the sweeps install, the tree a
// clean run leaves and how a drive tree differs from it. Header-only, so
// that the system-call sweep, a program of its own without the test
// library, can use it too.
#pragma once

#include <functional>
#include <map>
#include <string>

// CONFIG.TCP with a DISPLAY setting of another host, no XFILES setting, and a
// line the run must leave as it is.
inline const std::string kOldConfigTcp = "REM TCP/IP settings\r\nSET DISPLAY=oldhost:0\r\nSET HOSTNAME=box\r\n";
// The same after the typical run (x11cfg C C:\TCPIP myhost): DISPLAY
// changed in place, XFILES appended.
inline const std::string kNewConfigTcp =
    "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=C:\\TCPIP\\X11\r\n";

// The stand-in index tool: rebuilds "fonts.dir" of the directory it is given
// (a full path on drive C:, found under $OS2_ROOT/c), says so on standard
// output and exits 0; with X11CFG_SWEEP_TOOL_FAILS set it exits 3 without
// writing anything. Only the shell runs, no subshell or other program: a
// sweep starts it thousands of times.
inline constexpr const char* kSweepToolScript =
    "#!/bin/sh\n"
    "[ -n \"$X11CFG_SWEEP_TOOL_FAILS\" ] && exit 3\n"
    "set -f\n"
    "d=${1#C:} p=\n"
    "IFS='\\'\n"
    "for c in $d; do [ -n \"$c\" ] && p=$p/$c; done\n"
    "printf 'index of %s\\n' \"${p##*/}\" 2>/dev/null > \"$OS2_ROOT/c$p/fonts.dir\"\n"
    "echo \"indexed $1\"\n"
    "exit 0\n";

// Where `now` (path -> bytes) differs from `expected`: " -missing ~changed
// +extra" for each such path; an extra path that `ignore_extra` accepts is
// left out.
inline std::string tree_differences(const std::map<std::string, std::string>& now,
                                    const std::map<std::string, std::string>& expected,
                                    const std::function<bool(const std::string&)>& ignore_extra = {}) {
  std::string diff;
  for (const auto& [p, b] : expected) {
    auto it = now.find(p);
    if (it == now.end()) diff += " -" + p;
    else if (it->second != b) diff += " ~" + p;
  }
  for (const auto& [p, b] : now)
    if (!expected.count(p) && !(ignore_extra && ignore_extra(p))) diff += " +" + p;
  return diff;
}

// Drive trees as path below OS2_ROOT -> bytes, directories ending in '/'.
using TreeFiles = std::map<std::string, std::string>;

// The tree a clean run of `kind` ("typical", "refresh", anything else the
// old archive) leaves on drive C, written out by hand from the
// installations the whole-run tests build (put_fonts in install.cpp, the
// system-call sweep's fonts_of) and never taken from a run, so that what a
// run is compared with is not merely what the code did. `tool`: the bytes
// of the index tool, which stays where it was. The capture file, the
// temporary CONFIG.TCP and hidden names are not in it.
inline TreeFiles expected_after_run(const std::string& kind, const std::string& tool = kSweepToolScript) {
  TreeFiles e;
  auto dir = [&](const std::string& d) { e[d + "/"] = ""; };
  auto file = [&](const std::string& d, const std::string& n, const std::string& tag) {
    e[d + "/" + n] = tag + " " + n + "\n";
  };
  const std::string x = "c/TCPIP/X11", misc = x + "/misc", misc_pcf = x + "/miscPCF", dpi = x + "/75dpi",
                    dpi_pcf = x + "/75dpiPCF";
  e["c/CONFIG.TCP"] = kNewConfigTcp;
  e["c/TCPIP/bin/mkfontdr.exe"] = tool;
  for (const std::string& d : {std::string("c/TCPIP"), std::string("c/TCPIP/bin"), x, misc, misc_pcf, dpi, dpi_pcf})
    dir(d);
  e[misc + "/fonts.dir"] = "index of misc\n";
  e[dpi + "/fonts.dir"] = "index of 75dpi\n";
  if (kind == "typical") {
    for (const char* n : {"6x13.xfn", "cursor.xfn", "fixed.xfn", "fonts.ali"}) file(misc, n, "staged");
    for (const char* n : {"hanglg16.pcf", "jiskan16.pcf", "k14.pcf"}) file(misc, n, "active");
    for (const char* n : {"6x13.pcf", "cursor.pcf", "fonts.dir", "fonts.ali"}) file(misc_pcf, n, "active");
    for (const char* n : {"courR12.xfn", "helvR12.xfn", "fonts.ali"}) file(dpi, n, "staged");
    for (const char* n : {"courR12.pcf", "helvR12.pcf", "fonts.dir"}) file(dpi_pcf, n, "active");
  } else if (kind == "refresh") {
    for (const char* n : {"6x13.xfn", "fixed.xfn", "fonts.ali"}) file(misc, n, "staged");
    for (const char* n : {"cursor.xfn", "hanglg16.pcf", "k14.pcf"}) file(misc, n, "active");
    for (const char* n : {"6x13.pcf", "cursor.pcf"}) file(misc_pcf, n, "archive");
    for (const char* n : {"courR12.xfn", "helvR12.xfn", "fonts.ali"}) file(dpi, n, "staged");
    file(dpi_pcf, "courR12.pcf", "archive");
  } else {
    for (const char* n : {"6x13.xfn", "cursor.xfn", "fonts.ali"}) file(misc, n, "staged");
    for (const char* n : {"jiskan16.pcf", "k14.pcf"}) file(misc, n, "active");
    for (const char* n : {"6x13.pcf", "cursor.pcf", "fonts.dir", "fonts.ali"}) file(misc_pcf, n, "active");
    for (const char* n : {"courR12.xfn", "fonts.ali"}) file(dpi, n, "staged");
    for (const char* n : {"courR12.pcf", "fonts.dir"}) file(dpi_pcf, n, "active");
  }
  return e;
}
