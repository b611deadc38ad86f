// Faults the sweeps found, each on the smallest tree that shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "launch/launch.h"
#include "platform/os2.h"
#include "support/install.h"
#include "fs/params.h"
#include "platform/fault.h"
#include "run/run.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using Names = std::vector<std::string>;

// The misc swap renames the active directory to the archive name, then the
// staging directory to the active name. When that second rename fails, no
// active directory exists while the CJK fonts are carried over: each must
// stay in the archive, not become a file named "misc" that the next one is
// copied over.
TEST(FoundFaults, CjkFontsStayInTheArchiveWhenTheSwapFails) {
  DriveTree tree("c");
  for (const char* f : {"6x13.pcf", "hanglg16.pcf", "jiskan16.pcf", "k14.pcf"})
    tree.write(std::string("c/X11/misc/") + f, std::string("active ") + f);
  tree.write("c/X11/miscPM/6x13.xfn", "staged");
  write_executable(tree, "c/bin/mkfontdr.exe", "#!/bin/sh\n");  // never started: the swap fails first
  RunParams params;
  params.target_dir = "C:\\";
  params.xfiles_dir = "C:\\X11";

  fault::reset();
  fault::arm_fail(2, ERROR_SHARING_VIOLATION, "DosMove");  // miscPM to misc
  EXPECT_NE(update_fonts(params), 0);
  EXPECT_TRUE(fault::fired());
  fault::reset();

  EXPECT_FALSE(tree.exists("c/X11/misc"));
  EXPECT_EQ(tree.list("c/X11/miscPCF"), (Names{"6x13.pcf", "hanglg16.pcf", "jiskan16.pcf", "k14.pcf"}));
  for (const char* f : {"hanglg16.pcf", "jiskan16.pcf", "k14.pcf"})
    EXPECT_EQ(tree.read(std::string("c/X11/miscPCF/") + f), std::string("active ") + f);
}

// The carry-over on its own, with no active directory there: each font must
// stay in the archive under its name. Moved to the directory's name instead,
// the first would become a file called "misc" and each later one would be
// copied over it. (Through update_fonts the carry-over never meets a missing
// active directory, so only this test sees that fault.)
TEST(FoundFaults, CjkFontsAreMovedToTheirOwnNames) {
  DriveTree tree("c");
  for (const char* f : {"hanglg16.pcf", "jiskan16.pcf", "k14.pcf"})
    tree.write(std::string("c/X11/miscPCF/") + f, std::string("archive ") + f);

  EXPECT_NE(carry_cjk_fonts("C:\\X11\\miscPCF", "C:\\X11\\misc"), 0);

  EXPECT_FALSE(tree.exists("c/X11/misc"));
  for (const char* f : {"hanglg16.pcf", "jiskan16.pcf", "k14.pcf"})
    EXPECT_EQ(tree.read(std::string("c/X11/miscPCF/") + f), std::string("archive ") + f);

  // With the directory there they arrive inside it, under their own names.
  tree.mkdir("c/X11/misc");
  EXPECT_EQ(carry_cjk_fonts("C:\\X11\\miscPCF", "C:\\X11\\misc"), 0);
  EXPECT_EQ(tree.list("c/X11/misc"), (Names{"hanglg16.pcf", "jiskan16.pcf", "k14.pcf"}));
  EXPECT_TRUE(tree.list("c/X11/miscPCF").empty());
}

// Host descriptors that refer to the file `path`.
int descriptors_on(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return -1;
  int n = 0;
  for (int fd : open_descriptor_numbers()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
  }
  return n;
}

// When standard output cannot be pointed back at the caller's file, even on
// the retry, the launcher reports it and keeps its duplicate of that file
// open: closed, nothing would refer to the caller's file any more. The seam
// refuses both tries of that restore.
TEST(FoundFaults, SavedHandleStaysOpenWhenItsRestoreFailsTwice) {
  DriveTree tree("c");
  write_script(tree, "c/bin/hello.sh", "echo out $1\n");
  ::setenv("RUNCMDOUTPUTFILE", "C:\\run.log", 1);
  const std::string mine = tree.host("mine.txt");
  std::fflush(stdout);
  const int kept = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  const int f = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(f, 1);
  ::close(f);
  ASSERT_EQ(descriptors_on(mine), 1);  // our fd 1

  fault::reset();
  // The first two DosDupHandle calls save and redirect standard output, the
  // next two standard error; the fifth and sixth are both tries to restore
  // standard output.
  fault::arm_fail(5, ERROR_INVALID_HANDLE, "DosDupHandle", 2);
  const int r = run_program("C:\\bin\\hello.sh", "y");
  const bool fired = fault::fired();
  fault::reset();
  const int on_mine = descriptors_on(mine);
  // Put our own standard output back and drop the launcher's duplicate.
  std::fflush(stdout);
  ::dup2(kept, 1);
  ::close(kept);
  for (int fd : open_descriptor_numbers()) {
    struct stat a {}, b {};
    if (fd > 2 && ::fstat(fd, &a) == 0 && ::stat(mine.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev)
      ::close(fd);
  }
  ::unsetenv("RUNCMDOUTPUTFILE");

  EXPECT_TRUE(fired);
  EXPECT_EQ(r, static_cast<int>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(on_mine, 1);  // the launcher's duplicate; fd 1 is still the capture file
}

// The status query of a search entry fails (EIO at each one of a run in
// turn): the run must say so, and every staged font is still in its staging
// directory or in service with its bytes. Skipped as absent, a staged font
// was left out of the copy and removed with its staging directory, exit 0.
// The rerun then finishes the install.
TEST(FoundFaults, ASearchEntryThatCannotBeLookedAtFailsTheRunAndLosesNoFont) {
  const FamilyDirs misc{"c/TCPIP/X11/misc", "c/TCPIP/X11/miscPM", "c/TCPIP/X11/miscPCF"};
  const FamilyDirs dpi{"c/TCPIP/X11/75dpi", "c/TCPIP/X11/75dpiPM", "c/TCPIP/X11/75dpiPCF"};
  auto make = [&](const DriveTree& t, InstallKind kind) {
    t.write("c/CONFIG.TCP", kOldConfigTcp);
    write_index_tool(t);
    put_fonts(t, kind, misc, dpi);
  };
  auto run_once = [] {
    std::string a0 = "x11cfg", a1 = "C", a2 = "C:\\TCPIP", a3 = "myhost";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    return run(4, argv);
  };
  // Every staged font, found in its staging directory or its active one
  // with the staged bytes.
  auto staged_kept = [&](const DriveTree& t, const std::map<std::string, std::string>& staged) {
    std::string lost;
    for (const auto& [rel, bytes] : staged) {
      const std::string name = rel.substr(rel.rfind('/') + 1);
      const std::string staging = rel.substr(0, rel.rfind('/'));
      const std::string active = staging.substr(0, staging.size() - 2);
      const bool kept = (t.exists(rel) && t.read(rel) == bytes) ||
                        (t.exists(active + "/" + name) && t.read(active + "/" + name) == bytes);
      if (!kept) lost += " " + rel;
    }
    return lost;
  };
  for (InstallKind kind : {InstallKind::typical, InstallKind::refresh}) {
    unsigned long stats = 0;
    std::map<std::string, std::string> staged;
    {
      DriveTree tree("c");
      make(tree, kind);
      for (const FamilyDirs* f : {&misc, &dpi})
        for (const std::string& n : tree.list(f->staging))
          if (n.size() > 4 && n.substr(n.size() - 4) == ".xfn") staged[f->staging + "/" + n] = tree.read(f->staging + "/" + n);
      fault::reset_host();
      ASSERT_EQ(run_once(), 0);
      stats = fault::host_calls("stat");
    }
    ASSERT_GT(stats, 0u);
    for (unsigned long nth = 1; nth <= stats; ++nth) {
      SCOPED_TRACE((kind == InstallKind::typical ? "typical, stat #" : "refresh, stat #") + std::to_string(nth));
      DriveTree tree("c");
      make(tree, kind);
      fault::reset_host();
      fault::arm_host_fail(nth, EIO, "stat");
      const int rc = run_once();
      ASSERT_TRUE(fault::host_fired());
      fault::reset_host();
      EXPECT_NE(rc, 0);
      EXPECT_EQ(staged_kept(tree, staged), "");
      EXPECT_EQ(run_once(), 0);
      for (const auto& [rel, bytes] : staged) {
        const std::string name = rel.substr(rel.rfind('/') + 1);
        const std::string staging = rel.substr(0, rel.rfind('/'));
        EXPECT_FALSE(tree.exists(staging)) << staging;
        const std::string active = staging.substr(0, staging.size() - 2) + "/" + name;
        EXPECT_TRUE(tree.exists(active) && tree.read(active) == bytes) << active;
      }
    }
  }
}

}  // namespace
