// The whole run of the built program with the drive tree on each kind of
// file system a user may point a drive at: tmpfs, loop-mounted ext4, xfs
// and btrfs images, an overlay whose lower layer holds the drive (the
// default options, under which a lower directory cannot be renamed), a
// case-insensitive file system (tests/platform/nocase_fs.py through FUSE),
// and a read-only mount.
//
// Each run kind is first run on a tree where the tests keep theirs (a
// tmpfs, see scratch_dir, which holds everything); on every file system the
// same run must end with the same exit code and the same tree (names,
// kinds, modes, attributes, bytes). On the read-only mount
// every run must fail cleanly (an exit code, no signal) and leave the tree
// exactly as it was, times included.
//
// Needs root (loop devices and mounts); each file system kind is a case of
// its own so that ctest runs them side by side. Every mount lives in the
// test process's own mount namespace and is undone by the destructors, and
// by the kernel when the process ends however it ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/mounts.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/install.h"
#include "support/sweep_files.h"

namespace {

enum class Kind { typical, refresh, old_archive, other_case, readonly_config };

struct RunKind {
  Kind kind;
  const char* name;
};
const RunKind kRunKinds[] = {
    {Kind::typical, "typical"},
    {Kind::refresh, "refresh"},
    {Kind::old_archive, "old archive"},
    {Kind::other_case, "names in another case"},
    {Kind::readonly_config, "read-only CONFIG.TCP"},
};

// The installation of one run kind, each file's bytes naming its role.
void build(const DriveTree& t, Kind kind) {
  const bool other_case = kind == Kind::other_case;
  const std::string x11 = other_case ? "c/tcpip/x11" : "c/TCPIP/X11";
  const std::string misc = x11 + (other_case ? "/MISC" : "/misc"), misc_pm = x11 + (other_case ? "/MiscPm" : "/miscPM"),
                    misc_pcf = x11 + "/miscPCF", dpi = x11 + "/75dpi", dpi_pm = x11 + (other_case ? "/75DPIpm" : "/75dpiPM"),
                    dpi_pcf = x11 + "/75dpiPCF";
  t.write(other_case ? "c/config.tcp" : "c/CONFIG.TCP", kOldConfigTcp);
  write_index_tool(t, other_case ? "c/tcpip/BIN/MkFontDr.Exe" : "c/TCPIP/bin/mkfontdr.exe", true);
  const InstallKind fonts = kind == Kind::refresh       ? InstallKind::refresh
                            : kind == Kind::old_archive ? InstallKind::old_archive
                                                        : InstallKind::typical;
  put_fonts(t, fonts, {misc, misc_pm, misc_pcf}, {dpi, dpi_pm, dpi_pcf});
  if (fonts == InstallKind::typical) t.set_dosattrib(misc + "/k14.pcf", 0x20);  // archived: carried along
  if (kind == Kind::readonly_config) t.set_readonly("c/CONFIG.TCP", true);
}

using Files = std::map<std::string, std::string>;  // path below the drive's parent -> bytes; directories end in '/'

// Where the drive differs from `expected`: "-missing ~changed +extra".
std::string differences(const DriveTree& t, const Files& expected) {
  return tree_differences(tree_files(t, "c"), expected);
}

struct Outcome {
  int status = -1;
  std::string tree;  // tree_listing of the drive, without times
};

Outcome run_on(const DriveTree& t) {
  ::setenv("OS2_ROOT", t.root().c_str(), 1);
  ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(end.signal, 0) << describe(end) << "\n" << end.err;
  EXPECT_FALSE(end.hung);
  return Outcome{end.status(), tree_listing(t.host("c"), false)};
}

// A scratch directory beside the test's trees (their images too stay off
// the machine's disk), removed with what is in it.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = scratch_dir() + "/x11cfg-matrix-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FileSystems : public testing::TestWithParam<const char*> {};

TEST_P(FileSystems, WholeRunsEndAsOnTheTestsOwnDisk) {
  const std::string fs = GetParam();
  if (std::string why = mount_unavailable(fs); !why.empty()) GTEST_SKIP() << why;
  const auto start = std::chrono::steady_clock::now();

  Outcome reference[std::size(kRunKinds)];
  for (std::size_t i = 0; i < std::size(kRunKinds); ++i) {
    DriveTree t("c");
    build(t, kRunKinds[i].kind);
    const std::string tool = t.exists("c/TCPIP/bin/mkfontdr.exe") ? t.read("c/TCPIP/bin/mkfontdr.exe") : "";
    reference[i] = run_on(t);
    // The reference itself must be the success it stands for.
    ASSERT_EQ(reference[i].status, 0) << kRunKinds[i].name;
    // Not the refresh: its index run starts in the run's own working
    // directory, where the stand-in tool's relative fonts.dir is not written,
    // so the staged fonts.dir stays there.
    const Kind k = kRunKinds[i].kind;
    if (k == Kind::typical || k == Kind::old_archive) {
      EXPECT_EQ(differences(t, expected_after_run(k == Kind::typical ? "typical" : "old_archive", tool)), "") << kRunKinds[i].name;
      // The archived bit of k14.pcf goes with it into service.
      if (k == Kind::typical) {
        EXPECT_NE(reference[i].tree.find("/TCPIP/X11/misc/k14.pcf mode 33188 attr 0x20"), std::string::npos);
      }
    }
  }

  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string mnt = scratch.path() + "/mnt";
  std::filesystem::create_directory(mnt);
  // The file systems made empty hold every tree; the overlay and the
  // read-only mount go over one tree at a time.
  const bool over_tree = fs == "overlay" || fs == "readonly";
  Mounted whole;
  if (!over_tree) {
    ASSERT_EQ(whole.mount(fs, mnt, scratch.path()), "");
  }

  for (std::size_t i = 0; i < std::size(kRunKinds); ++i) {
    SCOPED_TRACE(std::string(kRunKinds[i].name) + " on " + fs);
    DriveTree t("c", over_tree ? scratch.path() : mnt);
    build(t, kRunKinds[i].kind);
    Mounted over;
    if (over_tree) {
      const std::string layers = scratch.path() + "/layers" + std::to_string(i);
      std::filesystem::create_directory(layers);
      ASSERT_EQ(over.mount(fs, t.root(), layers), "");
    }
    const std::string before = tree_listing(t.host("c"));
    const Outcome got = run_on(t);
    if (fs == "readonly") {
      EXPECT_NE(got.status, 0);
      EXPECT_EQ(tree_listing(t.host("c")), before);
    } else {
      EXPECT_EQ(got.status, reference[i].status);
      EXPECT_EQ(got.tree, reference[i].tree);
    }
    EXPECT_TRUE(over.unmount());
  }
  EXPECT_TRUE(whole.unmount());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("file-system matrix: %s, %zu runs in %.2f s\n", fs.c_str(), std::size(kRunKinds), seconds);
}

INSTANTIATE_TEST_SUITE_P(Matrix, FileSystems,
                         testing::Values("tmpfs", "ext4", "xfs", "btrfs", "overlay", "nocase", "readonly"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
