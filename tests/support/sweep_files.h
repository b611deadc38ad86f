// What the fault sweeps share: the stand-in index tool they install, and how
// a drive tree differs from the one expected. Header-only, so that the
// system-call sweep, a program of its own without the test library, can
// use it too.
#pragma once

#include <functional>
#include <map>
#include <string>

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
