// What the run finds that does not say what it seems to: a file that ends
// before its size, an attribute that cannot be read, a file with another
// name outside the drive. The built program under strace where one read of
// one file is made to end early; whole runs in this process where the
// fault seam fails every such read of a run in turn.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "run/run.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"

namespace {

const FamilyDirs kMisc{"c/TCPIP/X11/misc", "c/TCPIP/X11/miscPM", "c/TCPIP/X11/miscPCF"};
const FamilyDirs kDpi{"c/TCPIP/X11/75dpi", "c/TCPIP/X11/75dpiPM", "c/TCPIP/X11/75dpiPCF"};

void make_install(const DriveTree& t, InstallKind kind) {
  t.write("c/CONFIG.TCP", kOldConfigTcp);
  write_index_tool(t);
  put_fonts(t, kind, kMisc, kDpi);
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// x11cfg C C:\TCPIP myhost under strace, the first call `call` on the host
// file `path` made to return 0 (the end) at once; `struck` tells whether it
// was made.
ChildEnd run_with_early_end(const DriveTree& t, const std::string& call, const std::string& path, bool& struck) {
  const std::string out = t.root() + "-strace.out";
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -q -o " + quoted(out) + " -P " + quoted(real(path)) +
                          " -e trace=" + call + " -e inject=" + call + ":retval=0:when=1 " +
                          quoted(built_program("x11cfg")) + " C 'C:\\TCPIP' myhost";
  ChildEnd end = run_command(cmd);
  struck = read_host_file(out).find("(INJECTED)") != std::string::npos;
  ::unlink(out.c_str());
  return end;
}

std::string skip_reason() {
  if (std::system("strace -V >/dev/null 2>&1") != 0) return "strace is not installed";
  return "";
}

// Every staged font, in its staging directory or in service, with the
// staged bytes: the names of those lost.
std::string lost_fonts(const DriveTree& t, const std::map<std::string, std::string>& staged) {
  std::string lost;
  for (const auto& [rel, bytes] : staged) {
    const std::string name = rel.substr(rel.rfind('/') + 1);
    const std::string staging = rel.substr(0, rel.rfind('/'));
    const std::string active = staging.substr(0, staging.size() - 2) + "/" + name;
    const bool kept = (t.exists(rel) && t.read(rel) == bytes) || (t.exists(active) && t.read(active) == bytes);
    if (!kept) lost += " " + rel;
  }
  return lost;
}

std::map<std::string, std::string> staged_fonts(const DriveTree& t) {
  std::map<std::string, std::string> staged;
  for (const FamilyDirs* f : {&kMisc, &kDpi})
    for (const std::string& n : t.list(f->staging))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".xfn") staged[f->staging + "/" + n] = t.read(f->staging + "/" + n);
  return staged;
}

// CONFIG.TCP whose read ends at once: the run took the end for the end of
// the file and put the two SET lines alone in its place, exit 0. Now the
// read fails (253) and CONFIG.TCP stays; a rerun replaces it.
TEST(FoundReads, ConfigTcpThatEndsEarlyIsNotReplaced) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  make_install(t, InstallKind::typical);
  bool struck = false;
  const ChildEnd end = run_with_early_end(t, "read", t.host("c/CONFIG.TCP"), struck);
  ASSERT_TRUE(struck);
  EXPECT_EQ(end.status(), 253) << end.err;
  EXPECT_EQ(t.read("c/CONFIG.TCP"), kOldConfigTcp);
  EXPECT_EQ(run_x11cfg({"C", "C:\\TCPIP", "myhost"}).status(), 0);
  EXPECT_EQ(t.read("c/CONFIG.TCP"), kNewConfigTcp);
}

// A refresh whose copy of a staged font ends at once: the copy came out
// empty and the staged original was then deleted, exit 0. Now the run
// fails with 38, the font is kept, and a rerun puts it in service whole.
TEST(FoundReads, ARefreshCopyThatEndsEarlyKeepsTheStagedFont) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  make_install(t, InstallKind::refresh);
  const auto staged = staged_fonts(t);
  // A refresh renames its fonts; one with a second name is copied (renamed,
  // it would stay shared with that name), and that copy ends early here.
  ASSERT_EQ(::link(t.host(kMisc.staging + "/fixed.xfn").c_str(), t.host(kMisc.staging + "/fixed.lnk").c_str()), 0);
  bool struck = false;
  const ChildEnd end = run_with_early_end(t, "copy_file_range", t.host(kMisc.staging + "/fixed.xfn"), struck);
  ASSERT_TRUE(struck);
  EXPECT_EQ(end.status(), 38) << end.err;
  EXPECT_EQ(lost_fonts(t, staged), "");
  EXPECT_EQ(run_x11cfg({"C", "C:\\TCPIP", "myhost"}).status(), 0);
  EXPECT_EQ(t.read(kMisc.active + "/fixed.xfn"), staged.at(kMisc.staging + "/fixed.xfn"));
}

// In the child before it starts strace: getxattrat (464 on every
// architecture) answers ENOSYS, as on kernels before 6.13, so that the
// program reads attributes with lgetxattr, which strace 6.1 can inject
// into (it knows getxattrat by number only).
void without_getxattrat() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    ::_exit(121);
}

// x11cfg under strace, its attribute reads traced (`when` 0) or the
// `when`-th made to fail with EIO; the trace's lines in `calls`.
ChildEnd run_attribute_reads(const DriveTree& t, unsigned long when, std::vector<std::string>& calls) {
  const std::string out = t.root() + "-strace.out";
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -q -o " + quoted(out) + " -e trace=lgetxattr ";
  if (when != 0) cmd += "-e inject=lgetxattr:error=EIO:when=" + std::to_string(when) + " ";
  cmd += quoted(built_program("x11cfg")) + " C 'C:\\TCPIP' myhost";
  ProgramOptions options;
  options.before_exec = without_getxattrat;
  ChildEnd end = run_command(cmd, options);
  calls.clear();
  std::istringstream lines(read_host_file(out));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("lgetxattr(", 0) == 0) calls.push_back(line);
  ::unlink(out.c_str());
  return end;
}

// A refresh with a file hidden by its attribute in a staging directory:
// an I/O error reading that attribute made the file plain, and the
// clean-up deleted it with its staging directory, exit 0 (without the
// fault: exit 5, the file kept). The same error at a staged font's
// attribute. Now each such run fails, loses no font, keeps the file.
TEST(FoundReads, AnAttributeReadThatFailsIsNoAbsence) {
  if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
  auto make = [](const DriveTree& t) {
    make_install(t, InstallKind::refresh);
    t.write(kMisc.staging + "/notes.txt", "the user's");
    t.set_dosattrib(kMisc.staging + "/notes.txt", FILE_HIDDEN);
  };
  std::vector<std::string> calls;
  {
    DriveTree t("c");
    make(t);
    const ChildEnd end = run_attribute_reads(t, 0, calls);
    ASSERT_NE(end.code, 121) << "no seccomp filter to be had";
  }
  int tried = 0;
  for (const char* name : {"/notes.txt\"", "/fixed.xfn\""}) {
    unsigned long when = 0;
    for (std::size_t i = 0; i < calls.size() && when == 0; ++i)
      if (calls[i].find(name) != std::string::npos) when = i + 1;
    if (when == 0) continue;  // not read in this run
    SCOPED_TRACE(std::string(name) + ", lgetxattr #" + std::to_string(when));
    ++tried;
    DriveTree t("c");
    make(t);
    const auto staged = staged_fonts(t);
    std::vector<std::string> seen;
    const ChildEnd end = run_attribute_reads(t, when, seen);
    ASSERT_TRUE(when <= seen.size() && seen[when - 1].find("(INJECTED)") != std::string::npos);
    EXPECT_NE(end.status(), 0);
    EXPECT_EQ(lost_fonts(t, staged), "");
    if (t.exists(kMisc.staging)) {
      EXPECT_TRUE(t.exists(kMisc.staging + "/notes.txt") && t.read(kMisc.staging + "/notes.txt") == "the user's");
    }
  }
  EXPECT_GT(tried, 0) << "no attribute read of the hidden file or of a staged font";
}

int run_once() {
  std::string a0 = "x11cfg", a1 = "C", a2 = "C:\\TCPIP", a3 = "myhost";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  return run(4, argv);
}

// Each read of a file's bytes of a whole run made to end at once, then each
// attribute read made to fail with EIO, in turn, for the three kinds of
// run; an old archive also holds a file hidden by its attribute, which
// keeps the archive from being deleted. No such run exits 0 unless it did
// all of it (a read made to end where the file ends anyway, or an
// attribute read that failed once and succeeded when the delete looked
// again), none loses a staged font, CONFIG.TCP is the old text or the new
// one, and the hidden file stays. Taken as the end or as "no attributes",
// such a read gave a short CONFIG.TCP, empty fonts, or the hidden file
// deleted with its directory, all with exit 0.
TEST(FoundReads, NoReadThatEndsEarlyOrFailsPassesInAWholeRun) {
  struct Fault {
    const char* call;
    int err;
  } faults[] = {{"read", fault::kEnd}, {"getxattr", EIO}};
  for (InstallKind kind : {InstallKind::typical, InstallKind::refresh, InstallKind::old_archive}) {
    auto make = [kind](const DriveTree& t) {
      make_install(t, kind);
      if (kind == InstallKind::old_archive) {
        t.write(kMisc.archive + "/notes.txt", "the user's");
        t.set_dosattrib(kMisc.archive + "/notes.txt", FILE_HIDDEN);
      }
    };
    for (const Fault& f : faults) {
      unsigned long calls = 0;
      std::map<std::string, std::string> staged;
      {
        DriveTree t("c");
        make(t);
        staged = staged_fonts(t);
        fault::reset_host();
        run_once();
        calls = fault::host_calls(f.call);
        fault::reset_host();
      }
      ASSERT_GT(calls, 0u);
      for (unsigned long nth = 1; nth <= calls; ++nth) {
        std::ostringstream what;
        PrintTo(kind, &what);
        SCOPED_TRACE(what.str() + ", " + f.call + " #" + std::to_string(nth));
        DriveTree t("c");
        make(t);
        fault::reset_host();
        fault::arm_host_fail(nth, f.err, f.call);
        const int rc = run_once();
        const bool fired = fault::host_fired();
        fault::reset_host();
        if (!fired) continue;  // a run that took another way has fewer such calls
        EXPECT_EQ(lost_fonts(t, staged), "");
        const std::string config = t.exists("c/CONFIG.TCP") ? t.read("c/CONFIG.TCP") : "(none)";
        EXPECT_TRUE(config == kOldConfigTcp || config == kNewConfigTcp) << config;
        // A run may succeed only when the fault changed nothing it relied
        // on, and then it has done all of it.
        if (rc == 0) {
          EXPECT_EQ(config, kNewConfigTcp);
          EXPECT_FALSE(t.exists(kMisc.staging));
        }
        if (kind == InstallKind::old_archive) {
          EXPECT_TRUE(t.exists(kMisc.archive + "/notes.txt") && t.read(kMisc.archive + "/notes.txt") == "the user's");
        }
      }
    }
  }
}

// A read-only CONFIG.TCP, and a read-only font of the old archive, that are
// hard links to files outside the tree (owned by another user, linked by
// root where fs.protected_hardlinks would refuse that user): the run
// cleared their read-only bit and so changed the outside files' mode
// (0440 to 0640). Now it refuses to change a file of more than one link
// (5), and the outside files keep their mode and bytes.
TEST(FoundReads, ARunChangesNoModeOfAFileLinkedOutsideTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files outside belong to user 65534";
  DriveTree t("c");
  make_install(t, InstallKind::old_archive);
  struct Linked {
    std::string rel;
    std::string outside;
  } linked[] = {{"c/CONFIG.TCP", t.root() + "-outside-config"},
                {kMisc.archive + "/olderfont.pcf", t.root() + "-outside-font"}};
  for (const Linked& l : linked) {
    ::unlink(l.outside.c_str());
    std::ofstream(l.outside) << "outside " + l.rel;
    ASSERT_EQ(::chown(l.outside.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(l.outside.c_str(), 0440), 0);
    ::unlink(t.host(l.rel).c_str());
    ASSERT_EQ(::link(l.outside.c_str(), t.host(l.rel).c_str()), 0) << l.rel;
  }
  const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_NE(end.status(), 0) << end.err;
  EXPECT_EQ(end.status() % 5, 0) << "5s only: " << end.status();
  for (const Linked& l : linked) {
    SCOPED_TRACE(l.rel);
    struct stat st {};
    ASSERT_EQ(::stat(l.outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    EXPECT_EQ(read_host_file(l.outside), "outside " + l.rel);
    ::unlink(l.outside.c_str());
  }
}

// The capture file of the index tool's output, an existing file that is a
// hard link to a file outside the tree (another user's, linked by root where
// fs.protected_hardlinks would refuse that user): the run appended the
// tool's output to the outside file. A file of more than one link is not
// opened for writing: the capture is refused, as the run then says on
// standard output, and the run goes on with the output on its own handles.
TEST(FoundReads, ARunWritesToNoFileLinkedOutsideTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file outside belongs to user 65534";
  DriveTree t("c");
  make_install(t, InstallKind::typical);
  const std::string outside = t.root() + "-outside-log";
  ::unlink(outside.c_str());
  std::ofstream(outside) << "outside\n";
  ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  ASSERT_EQ(::link(outside.c_str(), t.host("c/TCPIP/mkfontdr.log").c_str()), 0);
  const char* kept = std::getenv("RUNCMDOUTPUTFILE");
  const std::string before = kept != nullptr ? kept : "";
  ::setenv("RUNCMDOUTPUTFILE", "C:\\TCPIP\\mkfontdr.log", 1);
  const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  if (kept != nullptr) ::setenv("RUNCMDOUTPUTFILE", before.c_str(), 1);
  else ::unsetenv("RUNCMDOUTPUTFILE");
  EXPECT_EQ(end.status(), 0) << end.err;
  EXPECT_NE(end.out.find("cannot open RUNCMDOUTPUTFILE"), std::string::npos) << end.out;
  EXPECT_EQ(read_host_file(outside), "outside\n");
  ::unlink(outside.c_str());
}

}  // namespace
