// The call trace (X11CFG_TRACE): what a user reads to see which step failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "platform/trace.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

using Lines = std::vector<std::string>;

Lines read_lines(const std::string& host_path) {
  Lines lines;
  std::ifstream in(host_path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// "DosMove(...) = 0 -> ..." of a trace line: without the process and the time.
std::string call_of(const std::string& line) {
  std::size_t begin = line.find("]: ");
  std::size_t end = line.rfind(" <");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return line;
  return line.substr(begin + 3, end - begin - 3);
}

bool digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// «x11cfg[PID]: Service(ARGS) = RC[ NAME][ -> OUT] <S.UUUUUU>»
bool well_formed(const std::string& l) {
  const std::string head = "x11cfg[";
  std::size_t close = l.find("]: ");
  if (l.rfind(head, 0) != 0 || close == std::string::npos || !digits(l, head.size(), close)) return false;
  std::size_t paren = l.find('(', close);
  if (paren == std::string::npos || paren == close + 3) return false;
  for (std::size_t i = close + 3; i < paren; ++i)
    if (!std::isalpha(static_cast<unsigned char>(l[i])) && l[i] != '_') return false;
  std::size_t eq = l.find(") = ", paren);
  std::size_t time = l.rfind(" <");
  if (eq == std::string::npos || time == std::string::npos || time < eq) return false;
  std::size_t rc_end = eq + 4;
  while (rc_end < l.size() && l[rc_end] >= '0' && l[rc_end] <= '9') ++rc_end;
  if (!digits(l, eq + 4, rc_end)) return false;
  std::size_t dot = l.find('.', time);
  return dot != std::string::npos && digits(l, time + 2, dot) && l.size() == dot + 8 && l.back() == '>' &&
         digits(l, dot + 1, dot + 7);
}

// A drive tree of an earlier install with misc fonts newly staged, and the
// stand-in index tool.
void make_install(const DriveTree& tree) {
  tree.write("c/CONFIG.TCP", kOldConfigTcp);
  tree.write("c/TCPIP/X11/misc/fixed.pcf", "old font");
  tree.write("c/TCPIP/X11/misc/k14.pcf", "cjk font");
  tree.write("c/TCPIP/X11/miscPM/6x13.xfn", "new font");
  write_index_tool(tree);
}

using BinaryRun = ChildEnd;

// Runs the built x11cfg C C:\TCPIP myhost on `tree` from "/" with `env`
// (shell text) before it; `before_start` runs in the child first.
BinaryRun run_x11cfg(const DriveTree& tree, const std::string& env, std::function<void()> before_start = {}) {
  return run_command("OS2_ROOT='" + tree.root() + "' X11CFG_TEST_TOOL_LOG='" + tree.host("tool.log") +
                         "' RUNCMDOUTPUTFILE='C:\\TCPIP\\capture.log' " + env + " '" + built_program("x11cfg") +
                         "' C 'C:\\TCPIP' myhost",
                     {.cwd = "/", .before_exec = std::move(before_start)});
}

// Everything of drive C: with the bytes of each file, for comparing two runs.
std::string snapshot(const DriveTree& tree, const std::string& rel = "c") {
  std::string s;
  for (const std::string& name : tree.list(rel)) {
    std::string path = rel;
    path += "/";
    path += name;
    if (tree.is_dir(path)) s += path + "/\n" + snapshot(tree, path);
    else s += path + " " + tree.read(path) + "\n";
  }
  return s;
}

// The steps of a typical run appear in order, each once, on lines of the one
// format; the run's results are those of an untraced run.
TEST(Trace, TypicalRunNamesEachStepInOrder) {
  DriveTree plain("c");
  make_install(plain);
  BinaryRun untraced = run_x11cfg(plain, "");
  ASSERT_EQ(untraced.status(), 0);

  DriveTree tree("c");
  make_install(tree);
  BinaryRun traced = run_x11cfg(tree, "X11CFG_TRACE='" + tree.host("trace") + "'");
  EXPECT_EQ(traced.status(), untraced.status());
  EXPECT_EQ(traced.out, "");
  Lines lines = read_lines(tree.host("trace"));
  EXPECT_EQ(snapshot(tree), snapshot(plain));

  for (const std::string& l : lines) EXPECT_TRUE(well_formed(l)) << l;

  // Each step is the start of its call's line (a handle number may follow).
  const Lines steps = {
      R"(DosOpen("C:\.x11cfg-config.lock", 0x2, 0x11, 0x92) = 0)",
      R"(text_create_new("C:\0001") = 0)",
      R"(text_open_read("C:\CONFIG.TCP") = 0)",
      R"(text_flush(durable) = 0)",
      R"(DosMove("C:\TCPIP\X11\misc", "C:\TCPIP\X11\miscPCF") = 0)",
      R"(DosMove("C:\TCPIP\X11\miscPM", "C:\TCPIP\X11\misc") = 0)",
      R"(DosMove("C:\TCPIP\X11\miscPCF\k14.pcf", "C:\TCPIP\X11\misc\k14.pcf") = 0)",
      R"(DosExecPgm("C:\TCPIP\bin\mkfontdr.exe ", "C:\TCPIP\X11\misc") = 0 -> exit 0)",
      R"(DosDelete("C:\CONFIG.TCP") = 0)",
      R"(DosMove("C:\0001", "C:\CONFIG.TCP") = 0)",
      R"(DosClose()",
  };
  std::size_t at = 0;
  for (const std::string& step : steps) {
    while (at < lines.size() && call_of(lines[at]).rfind(step, 0) != 0) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << step;
    if (at == lines.size()) break;
    ++at;
  }
}

// Each call writes one line with its result; a failing call shows its code
// and name, whether the host refused it or the fault seam did.
TEST(Trace, FailingCallsShowTheirCode) {
  DriveTree tree("c");
  tree.write("c/dir/file", "x");
  tree.mkdir("c/empty");
  const std::string file = tree.host("trace");
  ASSERT_EQ(::setenv("X11CFG_TRACE", file.c_str(), 1), 0);
  trace::reinit();

  struct Case {
    APIRET (*call)();
    APIRET rc;
    const char* line;
  } cases[] = {
      {[] { return DosDelete("C:\\dir\\none"); }, ERROR_FILE_NOT_FOUND,
       R"(DosDelete("C:\dir\none") = 2 ERROR_FILE_NOT_FOUND)"},
      {[] {
         FILESTATUS3 st{};
         return DosQueryPathInfo("C:\\dir\\none", FIL_STANDARD, &st, sizeof st);
       },
       ERROR_FILE_NOT_FOUND, R"(DosQueryPathInfo("C:\dir\none", 1) = 2 ERROR_FILE_NOT_FOUND)"},
      {[] { return DosDeleteDir("C:\\dir"); }, ERROR_ACCESS_DENIED, R"(DosDeleteDir("C:\dir") = 5 ERROR_ACCESS_DENIED)"},
      {[] { return DosSetCurrentDir("C:\\none\\deeper"); }, ERROR_PATH_NOT_FOUND,
       R"(DosSetCurrentDir("C:\none\deeper") = 3 ERROR_PATH_NOT_FOUND)"},
      {[] { return DosMove("C:\\dir\\file", "Q:\\file"); }, ERROR_INVALID_DRIVE,
       R"(DosMove("C:\dir\file", "Q:\file") = 15 ERROR_INVALID_DRIVE)"},
      {[] {
         fault::arm_fail(1, ERROR_DISK_FULL, "DosMove");
         return DosMove("C:\\dir\\file", "C:\\dir\\moved");
       },
       ERROR_DISK_FULL, R"(DosMove("C:\dir\file", "C:\dir\moved") = 112 ERROR_DISK_FULL)"},
      {[] {
         fault::arm_fail(1, ERROR_DISK_FULL, "DosMoveReplace");
         return DosMoveReplace("C:\\dir\\file", "C:\\dir\\moved");
       },
       ERROR_DISK_FULL, R"(DosMoveReplace("C:\dir\file", "C:\dir\moved") = 112 ERROR_DISK_FULL)"},
      {[] {
         APIRET err = 0;
         crt::TextFile* f = crt::text_open_read("C:\\dir\\a\x01\"b", &err);
         if (f != nullptr) crt::text_close(f);
         return err;
       },
       ERROR_INVALID_NAME, R"(text_open_read("C:\dir\a\x01\x22b") = 123 ERROR_INVALID_NAME)"},
      {[] {
         HDIR h = HDIR_CREATE;
         FILEFINDBUF3 buf{};
         ULONG count = 1;
         return DosFindFirst("C:\\empty\\*.xfn", &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf,
                             sizeof buf, &count, FIL_STANDARD);
       },
       ERROR_NO_MORE_FILES, R"(DosFindFirst("C:\empty\*.xfn", 0x25) = 18 ERROR_NO_MORE_FILES)"},
      {[] {
         ULONG copied = 0;
         return DosCopyFiles("C:\\dir", "file\0none\0file\0file\0", "C:\\empty", DCPY_EXISTING, &copied);
       },
       ERROR_FILE_NOT_FOUND,
       R"(DosCopyFiles("C:\dir", [4 names: "file" "none" "file" ...], "C:\empty", 1) = 2 ERROR_FILE_NOT_FOUND -> copied 1, stopped at "none")"},
      {[] { return DosResetBuffer(HFILE_ALL); }, NO_ERROR, R"(DosResetBuffer(HFILE_ALL) = 0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.rc) << c.line;
  fault::reset();
  ::unsetenv("X11CFG_TRACE");
  trace::reinit();

  Lines lines = read_lines(file);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(call_of(lines[i]), cases[i].line);
}

// With "-" the trace goes to standard error as it was at start: not into
// standard output, and not into the capture file while the index tool runs
// with its standard handles pointed there.
TEST(Trace, StandardErrorStaysOutOfTheProgramsOutput) {
  DriveTree tree("c");
  make_install(tree);
  BinaryRun r = run_x11cfg(tree, "X11CFG_TRACE=-");
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree.read("c/TCPIP/capture.log"), "stand-in index tool: C:\\TCPIP\\X11\\misc\n");
  EXPECT_NE(r.err.find("DosExecPgm(\"C:\\TCPIP\\bin\\mkfontdr.exe \""), std::string::npos) << r.err;
}

// In the child: standard error a pipe whose reader has gone, and SIGPIPE at
// its default action, as in a shell pipeline whose reader ended.
void break_stderr() {
  int p[2];
  if (::pipe(p) != 0) ::_exit(125);
  ::close(p[0]);
  ::dup2(p[1], 2);
  ::close(p[1]);
  std::signal(SIGPIPE, SIG_DFL);
}

// A trace that cannot be written changes nothing: not when it cannot be
// opened (one message on standard error, and not even when that message has
// no reader), not when the disk is full, not when its reader has gone (each
// write would raise SIGPIPE).
TEST(Trace, AFailingTraceChangesNoResult) {
  DriveTree plain("c");
  make_install(plain);
  ASSERT_EQ(run_x11cfg(plain, "").status(), 0);

  {
    DriveTree tree("c");
    make_install(tree);
    BinaryRun r = run_x11cfg(tree, "X11CFG_TRACE=/nonexistent/dir/trace");
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(snapshot(tree), snapshot(plain));
    EXPECT_EQ(r.err, "x11cfg: cannot write the trace to /nonexistent/dir/trace: No such file or directory\n");
  }
  {
    DriveTree tree("c");
    make_install(tree);
    BinaryRun r = run_x11cfg(tree, "X11CFG_TRACE=/dev/full");  // every write: ENOSPC
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(snapshot(tree), snapshot(plain));
    EXPECT_EQ(r.err, "");
  }
  for (const char* where : {"-", "/nonexistent/dir/trace"}) {
    DriveTree tree("c");
    make_install(tree);
    EXPECT_EQ(run_x11cfg(tree, std::string("X11CFG_TRACE=") + where, break_stderr).status(), 0) << where;
    EXPECT_EQ(snapshot(tree), snapshot(plain)) << where;
  }
}

// Every error number of os2.h has its own name in the trace: a code added
// there without one would show as "(unknown)".
TEST(Trace, EveryErrorNumberHasItsName) {
  std::istringstream os2(source_text("src/platform/os2.h"));
  std::string line;
  int seen = 0;
  while (std::getline(os2, line)) {
    std::size_t at = line.find("ERROR_");
    std::size_t eq = line.find(" = ");
    if (at == std::string::npos || eq == std::string::npos || line.find_first_not_of(' ') != at) continue;
    std::string name = line.substr(at, eq - at);
    APIRET value = static_cast<APIRET>(std::stoul(line.substr(eq + 3)));
    const char* got = trace::error_name(value);
    EXPECT_STREQ(got, name.c_str()) << value;
    ++seen;
  }
  EXPECT_GT(seen, 30);
}

// Every service of the dispatch point writes its trace line: a service added
// to services.cpp without one would be missing from every trace.
TEST(Trace, EveryServiceOfTheDispatchPointIsTraced) {
  std::string src = source_text("src/platform/services.cpp");
  const std::string check = "fault::check(\"";
  int seen = 0;
  for (std::size_t at = src.find(check); at != std::string::npos; at = src.find(check, at + 1)) {
    std::size_t begin = at + check.size();
    std::string service = src.substr(begin, src.find('"', begin) - begin);
    std::size_t body_end = src.find("\n}\n", at);
    std::string body = src.substr(at, body_end - at);
    EXPECT_NE(body.find("trace::line(t, \"" + service + "\""), std::string::npos) << service << " is not traced";
    ++seen;
  }
  EXPECT_GT(seen, 15);
}

}  // namespace
