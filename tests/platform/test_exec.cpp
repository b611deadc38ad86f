// DosExecPgm and DosDupHandle on a real drive tree: what the child receives,
// what comes back, and the start failures.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

constexpr const char* kProbeVar = "X11CFG_EXEC_PROBE";

// Started by a test as a child program (a copy of this test binary), the
// process writes what it received into the file named by kProbeVar and ends
// before any test runs: its argv exactly (NUL-separated), its open
// descriptors, its working directory and two environment variables, one a
// line.
[[maybe_unused]] const bool probe_ran = [] {
  const char* out = getenv(kProbeVar);
  if (out == nullptr) return false;
  std::ostringstream report;
  {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    report << cmdline.rdbuf() << "\n";
  }
  for (int fd : open_descriptor_numbers()) report << fd << ' ';
  report << "\n";
  char cwd[PATH_MAX];
  report << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  const char* root = getenv("OS2_ROOT");
  const char* var = getenv("X11CFG_EXEC_VAR");
  report << (root ? root : "(unset)") << "\n" << (var ? var : "(unset)") << "\n";
  std::ofstream(out, std::ios::binary) << report.str();
  _exit(0);
}();

// The argument block: program text, NUL, argument text, NUL, NUL.
std::string block(const std::string& program, const std::string& args) {
  return program + '\0' + args + '\0' + '\0';
}

struct Started {
  APIRET rc;
  RESULTCODES result;
  std::string objname;
};

Started exec(const std::string& name, const std::string& args) {
  std::string b = block(name, args);
  char objname[100] = {};
  Started r{};
  r.result = {77, 77};
  r.rc = DosExecPgm(objname, sizeof objname, EXEC_SYNC, b.c_str(), nullptr, &r.result, name.c_str());
  r.objname = objname;
  return r;
}

// A copy of this binary under c/bin/probe, which reports its start.
void make_probe(const DriveTree& tree) {
  tree.mkdir("c/bin");
  std::filesystem::copy_file("/proc/self/exe", tree.host("c/bin/probe"));
  chmod(tree.host("c/bin/probe").c_str(), 0755);
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ExecPgm, ChildArgvIsTheSplitArgumentText) {
  DriveTree tree;
  make_probe(tree);
  setenv(kProbeVar, tree.host("report").c_str(), 1);
  struct Case {
    std::string program;  // also argv[0], exactly as given
    std::string args;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"C:\\BIN\\PROBE", "C \"C:\\X WIN\" myhost", {"C", "C:\\X WIN", "myhost"}},
      {"C:\\bin\\probe ", "C \"C:\\TCPIP\\\" myhost", {"C", "C:\\TCPIP\" myhost"}},
      {"c:/Bin/Probe.", "a \"\" \t b", {"a", "", "b"}},
      {"C:\\BIN\\PROBE", "a\\\\\"b c\" d\\e \\\\\\\"", {"a\\b c", "d\\e", "\\\""}},
      {"C:\\BIN\\PROBE", "\xE9t\xE9 *.*", {"\xE9t\xE9", "*.*"}},
      {"C:\\BIN\\PROBE", "", {}},
  };
  for (const Case& c : cases) {
    Started r = exec(c.program, c.args);
    ASSERT_EQ(r.rc, 0u) << c.args;
    EXPECT_EQ(r.result.codeTerminate, 0u);
    EXPECT_EQ(r.result.codeResult, 0u);
    std::string report = tree.read("report");
    std::string cmdline = report.substr(0, report.find('\n'));
    std::string want = c.program + '\0';
    for (const std::string& a : c.argv) want += a + '\0';
    EXPECT_EQ(cmdline, want) << c.args;
  }
  unsetenv(kProbeVar);
}

TEST(ExecPgm, ChildStartsInCurrentDirectoryWithEnvironmentAndOnlyStandardHandles) {
  DriveTree tree;
  make_probe(tree);
  tree.mkdir("c/Work/Sub");
  ASSERT_EQ(DosSetCurrentDir("C:\\work\\SUB"), 0u);
  setenv(kProbeVar, tree.host("report").c_str(), 1);
  setenv("X11CFG_EXEC_VAR", "inherited value", 1);
  // Neither an inheritable descriptor nor a fresh DosDupHandle one reaches
  // the child.
  int plain = open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 3);
  HFILE dup = static_cast<HFILE>(-1);
  ASSERT_EQ(DosDupHandle(1, &dup), 0u);

  Started r = exec("C:\\BIN\\PROBE", "");
  ASSERT_EQ(r.rc, 0u);
  std::vector<std::string> lines = split_lines(tree.read("report"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "0 1 2 ");
  EXPECT_EQ(lines[2], std::filesystem::canonical(tree.host("c/Work/Sub")).string());
  EXPECT_EQ(lines[3], tree.root());
  EXPECT_EQ(lines[4], "inherited value");
  close(plain);
  EXPECT_EQ(DosClose(dup), 0u);
  unsetenv(kProbeVar);
}

// What a child wrote in its working directory is flushed with
// DosResetBuffer, with the directory that names it: known from the watch of
// that directory, or, where the watch cannot be set, found by the status
// pass.
TEST(ExecPgm, ChildsFileIsFlushedWatchedOrNot) {
  for (const bool watch_fails : {false, true}) {
    SCOPED_TRACE(watch_fails ? "the watch fails" : "watched");
    DriveTree tree;
    make_probe(tree);
    tree.mkdir("c/Work");
    ASSERT_EQ(DosSetCurrentDir("C:\\WORK"), 0u);
    ASSERT_EQ(DosResetBuffer(HFILE_ALL), 0u);
    setenv(kProbeVar, tree.host("c/Work/report").c_str(), 1);
    fault::reset_host();
    if (watch_fails) fault::arm_host_fail(1, ENOSPC, "watch");
    ASSERT_EQ(exec("C:\\BIN\\PROBE", "").rc, 0u);
    unsetenv(kProbeVar);
    EXPECT_EQ(fault::host_fired(), watch_fails);
    const unsigned long before = fault::host_calls("fsync");
    ASSERT_EQ(DosResetBuffer(HFILE_ALL), 0u);
    EXPECT_EQ(fault::host_calls("fsync") - before, 2u);
    fault::reset_host();
  }
}

TEST(ExecPgm, ResultCodes) {
  DriveTree tree;
  // codeTerminate: 0 an exit, 2 a trap (the child's own fault: an abort is
  // one), 3 killed from outside.
  struct Case {
    const char* body;
    ULONG terminate;
    ULONG result;
  };
  const Case cases[] = {
      {"exit 0\n", 0, 0},
      {"exit 3\n", 0, 3},
      {"exit 255\n", 0, 255},
      {"kill -KILL $$\n", 3, 128 + 9},
      {"kill -TERM $$\n", 3, 128 + 15},
      {"kill -SEGV $$\n", 2, 128 + 11},
      {"kill -ABRT $$\n", 2, 128 + 6},
  };
  for (const Case& c : cases) {
    write_script(tree, "c/bin/run.cmd", c.body);
    Started r = exec("C:\\BIN\\RUN.CMD", "");
    ASSERT_EQ(r.rc, 0u) << c.body;
    EXPECT_EQ(r.result.codeResult, c.result) << c.body;
    EXPECT_EQ(r.result.codeTerminate, c.terminate) << c.body;
  }
}

TEST(ExecPgm, StartFailures) {
  DriveTree tree;
  tree.write("c/bin/noexec.sh", "#!/bin/sh\nexit 0\n");
  chmod(tree.host("c/bin/noexec.sh").c_str(), 0644);
  write_executable(tree, "c/bin/text.exe", "just text\n");
  write_executable(tree, "c/bin/os2.exe", std::string("MZ\x90\0\3\0\0\0", 8));
  write_executable(tree, "c/bin/empty.exe", "");
  struct Case {
    const char* name;
    APIRET rc;
  };
  const Case cases[] = {
      {"C:\\BIN\\MISSING.EXE", ERROR_FILE_NOT_FOUND},
      {"C:\\NODIR\\MKFONTDR.EXE", ERROR_PATH_NOT_FOUND},
      {"C:\\BIN\\NOEXEC.SH", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\TEXT.EXE", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\OS2.EXE", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\EMPTY.EXE", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN", ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    Started r = exec(c.name, "x");
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.objname, c.name);
  }
}

// A script starts only when its interpreter does, and that one's in turn:
// the check made without starting (DosQueryAppType) gives the code the
// start gives, for each way an interpreter can be wrong, and for a chain
// of scripts as deep as the kernel allows and one deeper.
TEST(ExecPgm, ScriptInterpretersAreCheckedAsTheStartChecksThem) {
  DriveTree tree;
  tree.mkdir("c/bin/sub");
  const std::string bin = tree.host("c/bin");
  tree.write("c/bin/plain.sh", "#!/bin/sh\nexit 0\n");
  chmod(tree.host("c/bin/plain.sh").c_str(), 0644);
  write_executable(tree, "c/bin/text", "just text\n");
  write_script(tree, "c/bin/good.sh", "exit 0\n");
  write_executable(tree, "c/bin/missing.sh", "#!" + bin + "/gone/sh\n");
  write_executable(tree, "c/bin/nodir.sh", "#!" + bin + "/text/sh\n");
  write_executable(tree, "c/bin/dir.sh", "#!" + bin + "/sub\n");
  write_executable(tree, "c/bin/noexec.sh", "#!" + bin + "/plain.sh\n");
  write_executable(tree, "c/bin/notprog.sh", "#!" + bin + "/text\n");
  write_executable(tree, "c/bin/noname.sh", "#!  \t\nexit 0\n");
  write_executable(tree, "c/bin/blanks.sh", "#! \t" + bin + "/good.sh\t-e \n");
  write_executable(tree, "c/bin/nonewline.sh", "#!" + bin + "/good.sh");
  write_executable(tree, "c/bin/cutoff.sh", "#!/" + std::string(300, 'x') + "\n");
  write_executable(tree, "c/bin/relative.sh", "#!../good.sh\n");
  write_executable(tree, "c/bin/chained.sh", "#!" + bin + "/missing.sh\n");
  // deep1 runs good.sh, deep2 runs deep1, ...: deepN is N + 1 scripts in a row.
  std::string below = bin + "/good.sh";
  for (int n = 1; n <= 5; ++n) {
    const std::string name = "deep" + std::to_string(n) + ".sh";
    write_executable(tree, "c/bin/" + name, "#!" + below + "\n");
    below = tree.host("c/bin/" + name);
  }
  // The child's working directory, where a relative interpreter is looked
  // for, is C:'s current directory, not the host's.
  ASSERT_TRUE(enter_host_dir(bin));
  ASSERT_EQ(DosSetCurrentDir("C:\\BIN\\SUB"), NO_ERROR);
  struct Case {
    const char* name;
    APIRET rc;
  };
  const Case cases[] = {
      {"C:\\BIN\\GOOD.SH", NO_ERROR},
      {"C:\\BIN\\MISSING.SH", ERROR_FILE_NOT_FOUND},
      {"C:\\BIN\\NODIR.SH", ERROR_PATH_NOT_FOUND},
      {"C:\\BIN\\DIR.SH", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\NOEXEC.SH", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\NOTPROG.SH", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\NONAME.SH", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\BLANKS.SH", NO_ERROR},
      {"C:\\BIN\\NONEWLINE.SH", NO_ERROR},
      {"C:\\BIN\\CUTOFF.SH", ERROR_BAD_EXE_FORMAT},
      {"C:\\BIN\\RELATIVE.SH", NO_ERROR},
      {"C:\\BIN\\CHAINED.SH", ERROR_FILE_NOT_FOUND},
      {"C:\\BIN\\DEEP4.SH", NO_ERROR},         // five scripts, then /bin/sh
      {"C:\\BIN\\DEEP5.SH", ERROR_ACCESS_DENIED},  // six: too many levels
  };
  for (const Case& c : cases) {
    ULONG type = 77;
    EXPECT_EQ(DosQueryAppType(c.name, &type), c.rc) << c.name;
    Started r = exec(c.name, "");
    EXPECT_EQ(r.rc, c.rc) << c.name;
    if (r.rc == NO_ERROR) {
      EXPECT_EQ(r.result.codeResult, 0u) << c.name;
    }
  }
}

// A relative OS2_ROOT is taken from the working directory at start, once:
// the child starts in another directory and still finds its program, and a
// later change of the host working directory moves no drive.
TEST(ExecPgm, RelativeRootIsMadeAbsoluteAtStart) {
  DriveTree tree;
  make_probe(tree);
  tree.mkdir("c/Work");
  const std::filesystem::path root(tree.root());
  ASSERT_EQ(chdir(root.parent_path().c_str()), 0);
  setenv("OS2_ROOT", root.filename().c_str(), 1);
  backend::reinit();
  ASSERT_EQ(DosSetCurrentDir("C:\\WORK"), 0u);
  setenv(kProbeVar, tree.host("report").c_str(), 1);

  Started r = exec("C:\\BIN\\PROBE", "");
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.result.codeResult, 0u);
  std::vector<std::string> lines = split_lines(tree.read("report"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], std::filesystem::canonical(tree.host("c/Work")).string());

  ASSERT_EQ(chdir("/"), 0);
  tree.write("report", "");
  r = exec("\\BIN\\PROBE", "");
  ASSERT_EQ(r.rc, 0u);
  EXPECT_FALSE(tree.read("report").empty());
  unsetenv(kProbeVar);
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

FileId id_of(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0) << fd;
  return {st.st_dev, st.st_ino};
}

// The launcher's sequence: save 1 and 2, point them at the capture file,
// run, put them back.
TEST(DupHandle, RedirectsStandardHandlesForTheChildAndRestores) {
  DriveTree tree;
  write_script(tree, "c/bin/talk", "echo out\necho err >&2\n");
  const FileId out_before = id_of(1), err_before = id_of(2);

  int cap = crt::open_handle("C:\\CAPTURE.TXT", crt::OPEN_CREATE_TRUNC);
  ASSERT_GE(cap, 0);
  HFILE saved_out = static_cast<HFILE>(-1), saved_err = static_cast<HFILE>(-1), h = 1;
  ASSERT_EQ(DosDupHandle(1, &saved_out), 0u);
  EXPECT_GE(saved_out, 3u);
  EXPECT_NE(fcntl(static_cast<int>(saved_out), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(DosDupHandle(static_cast<HFILE>(cap), &h), 0u);
  ASSERT_EQ(DosDupHandle(2, &saved_err), 0u);
  h = 2;
  ASSERT_EQ(DosDupHandle(static_cast<HFILE>(cap), &h), 0u);

  Started r = exec("C:\\BIN\\TALK", "");

  EXPECT_EQ(crt::close_handle(cap), 0u);
  h = 1;
  EXPECT_EQ(DosDupHandle(saved_out, &h), 0u);
  EXPECT_EQ(DosClose(saved_out), 0u);
  h = 2;
  EXPECT_EQ(DosDupHandle(saved_err, &h), 0u);
  EXPECT_EQ(DosClose(saved_err), 0u);

  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(tree.read("c/CAPTURE.TXT"), "out\nerr\n");
  EXPECT_EQ(id_of(1), out_before);
  EXPECT_EQ(id_of(2), err_before);
  EXPECT_EQ(fcntl(static_cast<int>(saved_out), F_GETFD), -1) << "saved handle left open";

  // A failed capture open hands -1 on: the redirection fails and changes
  // nothing.
  h = 1;
  EXPECT_EQ(DosDupHandle(static_cast<HFILE>(-1), &h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(id_of(1), out_before);
  EXPECT_EQ(DosClose(static_cast<HFILE>(-1)), ERROR_INVALID_HANDLE);
}

}  // namespace
