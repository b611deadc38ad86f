// DosMove and DosDeleteDir.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/host/host.h"
#include "platform/mounts.h"
#include "platform/os2.h"
#include "support/drive_tree.h"

namespace {

TEST(Move, Codes) {
  DriveTree t("cd");
  t.write("c/X11/file", "f");
  t.write("c/X11/Other", "o");
  t.mkdir("c/X11/misc/sub");
  t.mkdir("c/X11/75dpi");
  t.mkdir("c/Work/Deep");
  t.mkdir("d/Here");
  ASSERT_TRUE(enter_dirs({"C:\\Work", "D:\\Here"}));
  struct Case {
    const char* from;
    const char* to;
    APIRET rc;
  } cases[] = {
      {"C:\\X11\\file", "C:\\X11\\OTHER", ERROR_ACCESS_DENIED},   // another case, a file
      {"C:\\X11\\file", "C:\\X11\\MISC", ERROR_ACCESS_DENIED},    // a directory
      {"C:\\X11\\misc", "C:\\X11\\75DPI", ERROR_ACCESS_DENIED},
      {"C:\\X11\\file", "D:\\file", ERROR_NOT_SAME_DEVICE},
      {"C:\\X11\\none", "C:\\X11\\x", ERROR_FILE_NOT_FOUND},
      {"C:\\none\\f", "C:\\X11\\x", ERROR_PATH_NOT_FOUND},
      {"C:\\X11\\file", "C:\\none\\x", ERROR_PATH_NOT_FOUND},
      {"C:\\Work", "C:\\Elsewhere", ERROR_ACCESS_DENIED},          // C:'s current directory
      {"C:\\", "C:\\x", ERROR_ACCESS_DENIED},
      {"C:\\X11\\misc", "C:\\X11\\misc\\sub\\in", ERROR_CIRCULARITY_REQUESTED},
      {"C:\\X11\\misc", "C:\\x11\\MISC\\in", ERROR_CIRCULARITY_REQUESTED},
      {"C:\\X11\\f*", "C:\\X11\\x", ERROR_INVALID_NAME},
      {"C:\\X11\\file", "C:\\X11\\renamed", NO_ERROR},
      {"c:\\x11\\RENAMED", "C:\\X11\\75dpi\\Moved", NO_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(DosMove(c.from, c.to), c.rc) << c.from << " -> " << c.to;
  EXPECT_EQ(t.read("c/X11/75dpi/Moved"), "f");
  EXPECT_EQ(t.read("c/X11/Other"), "o");
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"75dpi", "Other", "misc"}));
  EXPECT_TRUE(t.is_dir("c/Work/Deep"));
}

TEST(Move, DirectoryHoldingAnyDrivesCurrentDirectoryStays) {
  DriveTree t("cd");
  t.mkdir("c/TCPIP/X11/misc");
  t.mkdir("d/x");
  ASSERT_TRUE(enter_dirs({"C:\\TCPIP\\X11\\misc", "D:\\x"}));
  EXPECT_EQ(DosMove("C:\\TCPIP", "C:\\OLD"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosMove("C:\\TCPIP\\X11", "C:\\TCPIP\\Y11"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DosMove("C:\\TCPIP\\X11\\misc", "C:\\TCPIP\\X11\\MISC"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\TCPIP", "C:\\OLD"), NO_ERROR);
  EXPECT_EQ(current_dir(4), "x");  // D: keeps its current directory
  EXPECT_TRUE(t.is_dir("c/OLD/X11/misc"));
}

TEST(Move, ChangeOfCaseOnly) {
  DriveTree t("c");
  t.mkdir("c/X11/misc");
  t.write("c/X11/misc/font.pcf", "");
  t.write("c/X11/readme", "r");
  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\MISC"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\README", "C:\\X11\\ReadMe"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\readme", "C:\\X11\\ReadMe"), NO_ERROR);  // already so
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"MISC", "ReadMe"}));
  EXPECT_EQ(t.list("c/X11/MISC"), std::vector<std::string>{"font.pcf"});
}

// On a case-insensitive host the new spelling finds the entry itself (the
// same device and inode): the move still changes the spelling, and a name
// of another entry stays refused.
TEST(Move, ChangeOfCaseOnlyOnACaseInsensitiveHost) {
  if (std::string why = mount_unavailable("nocase"); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  t.mkdir("scratch");
  Mounted m;
  ASSERT_EQ(m.mount("nocase", t.host("c"), t.host("scratch")), "");
  t.write("c/X11/misc/font.pcf", "glyphs");
  t.write("c/X11/readme", "r");
  t.write("c/X11/other", "o");
  backend::reinit();
  ASSERT_TRUE(t.exists("c/x11/MISC/FONT.PCF")) << "the host is not case-insensitive";
  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\MISC"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\README", "C:\\X11\\ReadMe"), NO_ERROR);
  EXPECT_EQ(DosMove("C:\\X11\\readme", "C:\\X11\\ReadMe"), NO_ERROR);  // already so
  EXPECT_EQ(DosMove("C:\\X11\\readme", "C:\\X11\\OTHER"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"MISC", "ReadMe", "other"}));
  EXPECT_EQ(t.read("c/X11/MISC/font.pcf"), "glyphs");
  EXPECT_TRUE(m.unmount());
}

// A second hard link whose name differs only in case is another entry, not
// the file's own name: never replaced, never merged.
TEST(Move, HardLinkInAnotherCaseIsAnotherEntry) {
  DriveTree t("c");
  t.write("c/X11/file", "f");
  ASSERT_EQ(::link(t.host("c/X11/file").c_str(), t.host("c/X11/FILE").c_str()), 0);
  EXPECT_EQ(DosMove("C:\\X11\\file", "C:\\X11\\FILE"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"FILE", "file"}));
}

// A tree to move across a mount or an overlay layer: files of each kind of
// attribute, an empty and a nested directory, a hidden file, a link (moved
// as a link), fixed times.
void fill_moved_tree(const DriveTree& t, const std::string& rel) {
  t.write(rel + "/6x13.pcf", "glyphs");
  t.write(rel + "/fonts.dir", "index");
  t.write(rel + "/.hidden", "dot");
  t.write(rel + "/sub/deeper/k14.pcf", std::string(100000, 'k'));
  t.mkdir(rel + "/empty");
  t.set_dosattrib(rel + "/6x13.pcf", FILE_SYSTEM | FILE_ARCHIVED);
  t.set_dosattrib(rel + "/sub", FILE_HIDDEN);
  ::chmod(t.host(rel + "/fonts.dir").c_str(), 0444);
  ::chmod(t.host(rel + "/sub").c_str(), 0750);
  std::filesystem::create_symlink("6x13.pcf", t.host(rel + "/link"));
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 500}};
  for (const char* f : {"/6x13.pcf", "/fonts.dir", "/sub/deeper", "/sub", "/empty", ""})
    ::utimensat(AT_FDCWD, t.host(rel + f).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// DosMove within one drive where the host refuses the rename (EXDEV): a
// mount point inside the drive, or a directory of an overlay's lower layer.
// The move is made by copy and delete; it succeeds whole, or fails with
// the partial copy removed and the source whole. Another drive stays 17.
TEST(Move, AcrossAMountOrAnOverlayLayerWithinTheDrive) {
  if (std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* kind;         // mounted at c/mnt, or overlay over the whole drive
    const char* from;
    const char* to;
    APIRET rc;
  } cases[] = {
      {"into a mount point", "tmpfs", "C:\\X11\\misc", "C:\\mnt\\misc", NO_ERROR},
      {"out of a mount point", "tmpfs", "C:\\mnt\\Misc", "C:\\X11\\misc", NO_ERROR},
      {"a file into a mount point", "tmpfs", "C:\\X11\\misc\\6x13.pcf", "C:\\mnt\\6X13.PCF", NO_ERROR},
      {"overlay: a lower directory renamed", "overlay", "C:\\X11\\misc", "C:\\X11\\miscPCF", NO_ERROR},
      {"overlay: into a new directory", "overlay", "C:\\X11\\misc", "C:\\Y\\misc", NO_ERROR},
      {"overlay: change of case only", "overlay", "C:\\X11\\misc", "C:\\X11\\MISC", NO_ERROR},
      {"into a mount point that fills up", "tmpfs-small", "C:\\X11\\misc", "C:\\mnt\\misc", ERROR_DISK_FULL},
      {"overlay whose upper layer fills up", "overlay-small", "C:\\X11\\misc", "C:\\X11\\miscPCF",
       ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("c");
    const std::string kind = c.kind;
    const bool overlay = kind.rfind("overlay", 0) == 0;
    t.mkdir("c/mnt");
    t.mkdir("c/Y");
    t.mkdir("c/X11");
    t.mkdir("scratch");
    const std::string src_rel = std::string(c.from).find("mnt") != std::string::npos ? "c/mnt/Misc" : "c/X11/misc";
    Mounted space, m;
    if (kind.find("small") != std::string::npos) {
      // Room for less than the tree: the copy fails halfway.
      ASSERT_EQ(space.mount("tmpfs", t.host(overlay ? "scratch" : "c/mnt"), ""), "");
      ASSERT_EQ(::mount(nullptr, t.host(overlay ? "scratch" : "c/mnt").c_str(), nullptr, MS_REMOUNT, "size=64k"),
                0);
    }
    if (overlay) {
      fill_moved_tree(t, src_rel);
      ASSERT_EQ(m.mount("overlay", t.host("c"), t.host("scratch")), "");
    } else {
      if (kind == "tmpfs") {
        ASSERT_EQ(m.mount("tmpfs", t.host("c/mnt"), ""), "");
      }
      fill_moved_tree(t, src_rel);
    }
    backend::reinit();
    const std::string before = tree_listing(t.host(src_rel));

    ASSERT_EQ(DosMove(c.from, c.to), c.rc);

    const std::string to_parent = std::string(c.to).substr(0, std::string(c.to).rfind('\\'));
    std::string to_rel = "c" + std::string(c.to).substr(2);
    std::replace(to_rel.begin(), to_rel.end(), '\\', '/');
    std::string parent_rel = "c" + to_parent.substr(2);
    std::replace(parent_rel.begin(), parent_rel.end(), '\\', '/');
    if (c.rc == NO_ERROR) {
      EXPECT_FALSE(t.exists(src_rel + (std::string(c.from).find("6x13") != std::string::npos ? "/6x13.pcf" : "")));
      if (std::string(c.from).find("6x13") != std::string::npos) {
        EXPECT_EQ(t.read(to_rel), "glyphs");
      } else {
        EXPECT_EQ(tree_listing(t.host(to_rel)), before);
      }
    } else {
      EXPECT_EQ(tree_listing(t.host(src_rel)), before);  // the source whole
      EXPECT_FALSE(t.exists(to_rel));
    }
    // No temporary copy left beside the target.
    for (const std::string& n : t.list(parent_rel)) EXPECT_EQ(n.rfind(".x11cfg", 0), std::string::npos) << n;
  }
}

// The move by copy out of a mount point inside the drive renames its source
// aside, flushes the source's directory, and only then removes it: a cut
// before that flush must not find the source's name gone with its removal
// begun. Each flush of the move fails in turn; the one between the rename
// aside and the removal must stop the move with the source whole under its
// hidden name (where a record or its form lets a later run finish), the
// copy whole under the new name.
TEST(Move, OutOfAMountTheSourceRenamedAsideIsFlushedBeforeItsRemoval) {
  if (std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* from;  // in the mount at C:\mnt
    const char* to;
    const char* to_rel;
  } cases[] = {
      {"a directory", "C:\\mnt\\misc", "C:\\X11\\misc", "c/X11/misc"},
      {"a file", "C:\\mnt\\misc\\6x13.pcf", "C:\\X11\\6x13.pcf", "c/X11/6x13.pcf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src_rel = "c" + std::string(c.from).substr(2);
    std::replace(src_rel.begin(), src_rel.end(), '\\', '/');
    const std::string aside_in = src_rel.substr(0, src_rel.rfind('/'));
    const std::string aside_prefix = aside_in + "/";
    unsigned long flushes = 0;  // of a move that fails nowhere
    bool stopped_aside = false;
    for (unsigned long k = 0; k == 0 || k <= flushes; ++k) {
      SCOPED_TRACE("failing flush " + std::to_string(k));
      DriveTree t("c");
      t.mkdir("c/mnt");
      t.mkdir("c/X11");
      Mounted m;
      ASSERT_EQ(m.mount("tmpfs", t.host("c/mnt"), ""), "");
      t.write("c/mnt/misc/6x13.pcf", "glyphs");
      t.write("c/mnt/misc/sub/k14.pcf", "k14");
      backend::reinit();
      auto held = [&t](const std::string& rel) { return t.is_dir(rel) ? tree_listing(t.host(rel)) : t.read(rel); };
      const std::string before = held(src_rel);
      fault::reset_host();
      if (k > 0) fault::arm_host_fail(k, EIO, "fsync");

      const APIRET rc = DosMove(c.from, c.to);

      if (k == 0) flushes = fault::host_calls("fsync");
      fault::reset_host();
      ASSERT_EQ(rc == NO_ERROR, k == 0) << rc;
      if (rc == NO_ERROR || t.exists(src_rel) || !t.exists(c.to_rel)) continue;
      // Past the rename of the copy: the copy whole, the source aside.
      EXPECT_EQ(held(c.to_rel), before);
      for (const std::string& n : t.list(aside_in)) {
        if (n.rfind(".x11cfg-", 0) == 0 && held(aside_prefix + n) == before) stopped_aside = true;
      }
    }
    EXPECT_GT(flushes, 0u);
    EXPECT_TRUE(stopped_aside) << "no failing flush stops the removal of the source renamed aside";
  }
}

TEST(Move, CurrentDirectoriesStayValidAfterAMoveBesideThem) {
  DriveTree t("c");
  t.mkdir("c/TCPIP/X11");
  t.mkdir("c/TCPIP/misc");
  t.write("c/TCPIP/X11/f", "here");
  ASSERT_EQ(DosSetCurrentDir("C:\\TCPIP\\X11"), NO_ERROR);
  ASSERT_EQ(DosMove("C:\\TCPIP\\misc", "C:\\TCPIP\\X11\\misc"), NO_ERROR);
  EXPECT_EQ(current_dir(0), "TCPIP\\X11");
  ASSERT_EQ(DosMove("misc", "MiscPCF"), NO_ERROR);
  EXPECT_TRUE(t.is_dir("c/TCPIP/X11/MiscPCF"));
  ASSERT_EQ(DosMove("..\\x11\\f", "g"), NO_ERROR);
  EXPECT_EQ(t.read("c/TCPIP/X11/g"), "here");
}

TEST(DeleteDir, Codes) {
  DriveTree t("cd");
  t.mkdir("c/empty");
  t.mkdir("c/Empty2");
  t.write("c/full/file", "");
  t.write("c/dotted/.hidden", "");
  t.write("c/attr/hid", "");
  t.set_dosattrib("c/attr/hid", FILE_HIDDEN);
  t.mkdir("c/nested/sub");
  t.mkdir("c/Cwd");
  t.mkdir("c/ro");
  t.set_readonly("c/ro", true);
  t.write("c/file", "");
  t.mkdir("d/DCwd");
  ASSERT_TRUE(enter_dirs({"C:\\cwd", "D:\\dcwd"}));
  std::filesystem::create_directory_symlink(t.host("c/empty"), t.host("c/link"));
  struct Case {
    const char* path;
    APIRET rc;
  } cases[] = {
      {"C:\\EMPTY", NO_ERROR},
      {"C:\\empty", ERROR_FILE_NOT_FOUND},
      {"\\empty2\\", NO_ERROR},
      {"C:\\full", ERROR_ACCESS_DENIED},
      {"C:\\dotted", ERROR_ACCESS_DENIED},
      {"C:\\attr", ERROR_ACCESS_DENIED},
      {"C:\\nested", ERROR_ACCESS_DENIED},
      {"C:\\cwd", ERROR_CURRENT_DIRECTORY},
      {".", ERROR_CURRENT_DIRECTORY},
      {"D:\\DCWD", ERROR_CURRENT_DIRECTORY},
      {"D:\\", ERROR_ACCESS_DENIED},
      {"C:\\ro", ERROR_ACCESS_DENIED},
      {"C:\\file", ERROR_PATH_NOT_FOUND},
      {"C:\\link", ERROR_ACCESS_DENIED},
      {"C:\\none\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(DosDeleteDir(c.path), c.rc) << c.path;
  EXPECT_EQ(t.list("c"), (std::vector<std::string>{"Cwd", "attr", "dotted", "file", "full", "link", "nested", "ro"}));
  ASSERT_EQ(DosSetCurrentDir("C:\\"), NO_ERROR);
  EXPECT_EQ(DosDeleteDir("C:\\cwd"), NO_ERROR);
}

}  // namespace

namespace {

// ---- DosRecoverDir --------------------------------------------------------------

using Names = std::vector<std::string>;

ino_t ino_of(const DriveTree& t, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::lstat(t.host(rel).c_str(), &st), 0) << rel;
  return st.st_ino;
}

// Writes `text` as this user's 0600 file of one link, as the backend does.
void plant(const DriveTree& t, const std::string& rel, const std::string& text) {
  t.write(rel, text);
  ASSERT_EQ(::chmod(t.host(rel).c_str(), 0600), 0);
}

// The record of a remnant `name` of c/X11 whose copy stands as `copy` there
// now (empty: in another directory).
std::string remnant_record(const DriveTree& t, const std::string& name, const std::string& copy) {
  host::MoveRecord r;
  r.remnant = true;
  r.ino = ino_of(t, "c/X11/" + name);
  r.name = name;
  const std::string of = copy.empty() ? "miscPCF" : copy;
  r.copy_ino = ino_of(t, "c/X11/" + of);
  host::Fd dir(::open(t.host("c/X11").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(host::tree_summary(dir.get(), of, r.copy_entries, r.copy_bytes), 0);
  r.copy_name = copy;
  return host::move_record_text(r);
}

std::string temp_record(const DriveTree& t, const std::string& name) {
  host::MoveRecord r;
  r.ino = ino_of(t, "c/X11/" + name);
  r.name = name;
  return host::move_record_text(r);
}

// The leftovers a recovery of c/X11 meets: what a cut-off move by copy of
// misc to miscPCF leaves at each of its steps (the copy complete as
// miscPCF unless the step is earlier), and entries of the same names that
// the backend did not make. Its own are finished; nothing else under those
// names is touched, nor anything they name; a record of its own that asks
// for a removal it cannot prove safe stays, with the source, and fails the
// recovery with 5 so that the run changes nothing. Every tree starts with
// misc (two fonts, one in a subdirectory), its complete copy miscPCF, and
// 75dpi with its staging directory 75dpiPM.
TEST(RecoverDir, OwnLeftoversFinishedForeignOnesLeft) {
  const Names start = {"75dpi", "75dpiPM", "misc", "miscPCF"};
  const Names copied = {"75dpi", "75dpiPM", "miscPCF"};  // misc moved
  struct Case {
    const char* what;
    void (*make)(const DriveTree&);
    Names after;  // c/X11 after the recovery
    APIRET rc;
  } cases[] = {
      // Its own, cut after each step.
      {"copy made, not yet recorded",
       [](const DriveTree& t) {
         t.mkdir("c/X11/.x11cfg-move-9-1");
         ::chmod(t.host("c/X11/.x11cfg-move-9-1").c_str(), 0700);
       },
       start, NO_ERROR},
      {"copy under way, recorded",
       [](const DriveTree& t) {
         t.write("c/X11/.x11cfg-move-9-1/sub/k14.pcf", "b");
         plant(t, "c/X11/.x11cfg-gone-9-2", temp_record(t, ".x11cfg-move-9-1"));
       },
       start, NO_ERROR},
      {"copy in place, its record not yet gone",
       [](const DriveTree& t) {
         t.mkdir("c/X11/.x11cfg-move-9-1");
         plant(t, "c/X11/.x11cfg-gone-9-2", temp_record(t, ".x11cfg-move-9-1"));
         ::rmdir(t.host("c/X11/.x11cfg-move-9-1").c_str());
       },
       start, NO_ERROR},
      {"source recorded, not yet renamed aside",
       [](const DriveTree& t) { plant(t, "c/X11/.x11cfg-gone-9-3", remnant_record(t, "misc", "miscPCF")); }, copied,
       NO_ERROR},
      {"source renamed aside, partly removed",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-9-3", remnant_record(t, "misc", "miscPCF"));
         ASSERT_EQ(::rename(t.host("c/X11/misc").c_str(), t.host("c/X11/.x11cfg-gone-9-4").c_str()), 0);
         ::unlink(t.host("c/X11/.x11cfg-gone-9-4/5x7.pcf").c_str());
       },
       copied, NO_ERROR},
      {"source partly removed in place (an overlay)",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-9-3", remnant_record(t, "misc", "miscPCF"));
         ::unlink(t.host("c/X11/misc/sub/k14.pcf").c_str());
       },
       copied, NO_ERROR},
      {"source removed, its record not yet gone",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-9-3", remnant_record(t, "misc", "miscPCF"));
         std::filesystem::remove_all(t.host("c/X11/misc"));
       },
       copied, NO_ERROR},
      {"source removed, its name taken again, the record not yet gone",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-9-3", remnant_record(t, "misc", "miscPCF"));
         ASSERT_EQ(::rename(t.host("c/X11/misc").c_str(), t.host("c/old").c_str()), 0);
         t.write("c/X11/misc/new1.pcf", "n");
         t.write("c/X11/misc/new2.pcf", "n");
         std::filesystem::remove_all(t.host("c/old"));
       },
       start, NO_ERROR},
      {"a record cut off before its text",
       [](const DriveTree& t) { plant(t, "c/X11/.x11cfg-gone-9-3", ""); }, start, NO_ERROR},
      {"a copy's temporary, a file's source renamed aside",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-copy-9-5", "half a font");
         plant(t, "c/X11/.x11cfg-move-9-6", "a font moved");
       },
       start, NO_ERROR},
      {"a temporary's record whose name another entry took",
       [](const DriveTree& t) {
         t.mkdir("c/X11/.x11cfg-move-9-1");
         plant(t, "c/X11/.x11cfg-gone-9-2", temp_record(t, ".x11cfg-move-9-1"));
         ::rmdir(t.host("c/X11/.x11cfg-move-9-1").c_str());
         t.write("c/X11/.x11cfg-move-9-1/theirs", "kept");
       },
       {".x11cfg-move-9-1", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      // Not its own, or not provably safe: all left as they are.
      {"no header", [](const DriveTree& t) { plant(t, "c/X11/.x11cfg-gone-1-1", "misc\n"); },
       {".x11cfg-gone-1-1", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"bad checksum",
       [](const DriveTree& t) {
         std::string text = remnant_record(t, "misc", "miscPCF");
         text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
         plant(t, "c/X11/.x11cfg-gone-1-1", text);
       },
       {".x11cfg-gone-1-1", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"no line end",
       [](const DriveTree& t) {
         std::string text = remnant_record(t, "misc", "miscPCF");
         text.pop_back();
         plant(t, "c/X11/.x11cfg-gone-1-1", text);
       },
       {".x11cfg-gone-1-1", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"owned by another user (65534)",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-1-1", remnant_record(t, "misc", "miscPCF"));
         ASSERT_EQ(::lchown(t.host("c/X11/.x11cfg-gone-1-1").c_str(), 65534, 65534), 0);
         plant(t, "c/X11/.x11cfg-copy-1-2", "theirs");
         ASSERT_EQ(::lchown(t.host("c/X11/.x11cfg-copy-1-2").c_str(), 65534, 65534), 0);
         t.mkdir("c/X11/.x11cfg-move-1-3");
         ::chmod(t.host("c/X11/.x11cfg-move-1-3").c_str(), 0700);
         ASSERT_EQ(::lchown(t.host("c/X11/.x11cfg-move-1-3").c_str(), 65534, 65534), 0);
       },
       {".x11cfg-copy-1-2", ".x11cfg-gone-1-1", ".x11cfg-move-1-3", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"writable by others",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-1-1", remnant_record(t, "misc", "miscPCF"));
         ASSERT_EQ(::chmod(t.host("c/X11/.x11cfg-gone-1-1").c_str(), 0622), 0);
       },
       {".x11cfg-gone-1-1", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"its own, the copy no longer complete",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-9-3", remnant_record(t, "misc", "miscPCF"));
         ::unlink(t.host("c/X11/miscPCF/sub/k14.pcf").c_str());
       },
       {".x11cfg-gone-9-3", "75dpi", "75dpiPM", "misc", "miscPCF"}, ERROR_ACCESS_DENIED},
      {"its own, the copy in another directory",
       [](const DriveTree& t) { plant(t, "c/X11/.x11cfg-gone-9-3", remnant_record(t, "misc", "")); },
       {".x11cfg-gone-9-3", "75dpi", "75dpiPM", "misc", "miscPCF"}, ERROR_ACCESS_DENIED},
      {"a hard link",
       [](const DriveTree& t) {
         plant(t, "c/X11/.x11cfg-gone-1-1", remnant_record(t, "misc", "miscPCF"));
         ASSERT_EQ(::link(t.host("c/X11/.x11cfg-gone-1-1").c_str(), t.host("c/elsewhere").c_str()), 0);
         plant(t, "c/font", "a font");
         ASSERT_EQ(::link(t.host("c/font").c_str(), t.host("c/X11/.x11cfg-copy-1-2").c_str()), 0);
       },
       {".x11cfg-copy-1-2", ".x11cfg-gone-1-1", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"a symbolic link",
       [](const DriveTree& t) {
         plant(t, "c/record", remnant_record(t, "misc", "miscPCF"));
         ASSERT_EQ(::symlink(t.host("c/record").c_str(), t.host("c/X11/.x11cfg-gone-1-1").c_str()), 0);
         ASSERT_EQ(::symlink(t.host("c/X11/misc").c_str(), t.host("c/X11/.x11cfg-move-1-2").c_str()), 0);
       },
       {".x11cfg-gone-1-1", ".x11cfg-move-1-2", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"a FIFO",
       [](const DriveTree& t) {
         ASSERT_EQ(::mkfifo(t.host("c/X11/.x11cfg-gone-1-1").c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo(t.host("c/X11/.x11cfg-copy-1-2").c_str(), 0600), 0);
       },
       {".x11cfg-copy-1-2", ".x11cfg-gone-1-1", "75dpi", "75dpiPM", "misc", "miscPCF"}, NO_ERROR},
      {"a directory under a temporary's or a remnant's name, no record",
       [](const DriveTree& t) {
         ASSERT_EQ(::rename(t.host("c/X11/75dpi").c_str(), t.host("c/X11/.x11cfg-move-1-1").c_str()), 0);
         ASSERT_EQ(::chmod(t.host("c/X11/.x11cfg-move-1-1").c_str(), 0700), 0);  // as a copy's at first
         ASSERT_EQ(::rename(t.host("c/X11/75dpiPM").c_str(), t.host("c/X11/.x11cfg-gone-1-2").c_str()), 0);
       },
       {".x11cfg-gone-1-2", ".x11cfg-move-1-1", "misc", "miscPCF"}, NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree t("c");
    t.write("c/X11/misc/5x7.pcf", "a");
    t.write("c/X11/misc/sub/k14.pcf", "b");
    t.write("c/X11/miscPCF/5x7.pcf", "a");
    t.write("c/X11/miscPCF/sub/k14.pcf", "b");
    t.write("c/X11/75dpi/courR12.pcf", "c");
    t.write("c/X11/75dpiPM/c.xfn", "d");
    c.make(t);
    EXPECT_EQ(DosRecoverDir("C:\\X11"), c.rc);
    EXPECT_EQ(t.list("c/X11"), c.after);
    // What stays is as it was: nothing of it emptied.
    if (t.exists("c/X11/misc")) {
      EXPECT_EQ(t.list("c/X11/misc").size(), 2u);
    }
    if (t.exists("c/X11/75dpi")) {
      EXPECT_EQ(t.read("c/X11/75dpi/courR12.pcf"), "c");
    }
    if (t.exists("c/X11/.x11cfg-move-1-1/courR12.pcf")) {
      EXPECT_EQ(t.read("c/X11/.x11cfg-move-1-1/courR12.pcf"), "c");
    }
    if (t.exists("c/X11/.x11cfg-gone-1-2")) {
      EXPECT_EQ(t.read("c/X11/.x11cfg-gone-1-2/c.xfn"), "d");
    }
    if (t.exists("c/font")) {
      EXPECT_EQ(t.read("c/font"), "a font");
    }
  }
}

// A record cut short at any byte is no record: a record of the staging
// directory 75dpiPM cut to "75dpiP", or to "75dpi" with its line end lost,
// never removes 75dpi (nor 75dpiPM); only the whole record is taken.
TEST(RecoverDir, ARecordCutShortIsNotTaken) {
  DriveTree t("c");
  t.write("c/X11/75dpi/c.xfn", "d");
  t.write("c/X11/75dpiPM/c.xfn", "d");
  const std::string whole = remnant_record(t, "75dpiPM", "75dpi");
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes: " + whole.substr(0, n));
    plant(t, "c/X11/.x11cfg-gone-1-1", whole.substr(0, n));
    EXPECT_EQ(DosRecoverDir("C:\\X11"), NO_ERROR);
    const Names after = n == 0 ? Names{"75dpi", "75dpiPM"} : Names{".x11cfg-gone-1-1", "75dpi", "75dpiPM"};
    EXPECT_EQ(t.list("c/X11"), after);
    ::unlink(t.host("c/X11/.x11cfg-gone-1-1").c_str());
  }
  plant(t, "c/X11/.x11cfg-gone-1-1", whole);
  EXPECT_EQ(DosRecoverDir("C:\\X11"), NO_ERROR);
  EXPECT_EQ(t.list("c/X11"), (Names{"75dpi"}));
}

// The recovery looks into one directory only, and a path without one is
// nothing to recover.
TEST(RecoverDir, OneDirectoryAtATime) {
  DriveTree t("c");
  t.write("c/X11/.hidden", "the user's");
  t.write("c/X11/miscPCF/.x11cfg-copy-7-8", "inside");
  ::chmod(t.host("c/X11/miscPCF/.x11cfg-copy-7-8").c_str(), 0600);
  EXPECT_EQ(DosRecoverDir("C:\\X11"), NO_ERROR);
  EXPECT_TRUE(t.exists("c/X11/miscPCF/.x11cfg-copy-7-8"));
  EXPECT_EQ(DosRecoverDir("c:\\x11\\MISCPCF"), NO_ERROR);
  EXPECT_EQ(t.list("c/X11/miscPCF"), (Names{}));
  EXPECT_EQ(DosRecoverDir("C:\\X11\\none"), NO_ERROR);
  EXPECT_EQ(DosRecoverDir("C:\\none\\deeper"), NO_ERROR);
  EXPECT_EQ(DosRecoverDir("C:\\X11\\.hidden"), NO_ERROR);
  EXPECT_EQ(t.read("c/X11/.hidden"), "the user's");
  EXPECT_EQ(DosRecoverDir("Q:\\X11"), ERROR_INVALID_DRIVE);
}

// A rename the host refuses across a mount (EXDEV, injected here): the
// move is made by copy, the copy renamed into place and the source renamed
// aside before it is removed; nothing hidden is left. The calls of that
// order are counted: two renames besides the refused one, a flush of the
// file system before the copy takes its name, the two records (of the copy
// under way, of the source to remove) removed with the two fonts.
TEST(RecoverDir, MoveByCopyRenamesTheSourceAsideBeforeItsRemoval) {
  DriveTree t("c");
  t.write("c/X11/misc/5x7.pcf", "a");
  t.write("c/X11/misc/sub/k14.pcf", "b");
  fault::reset_host();
  fault::arm_host_fail(1, EXDEV, "rename");

  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\miscPCF"), NO_ERROR);

  EXPECT_TRUE(fault::host_fired());
  EXPECT_EQ(fault::host_calls("rename"), 3u);
  EXPECT_EQ(fault::host_calls("syncfs"), 1u);
  EXPECT_EQ(fault::host_calls("unlink"), 4u);
  EXPECT_EQ(fault::host_calls("rmdir"), 2u);
  fault::reset_host();
  EXPECT_EQ(t.list("c/X11"), (std::vector<std::string>{"miscPCF"}));
  EXPECT_EQ(t.read("c/X11/miscPCF/sub/k14.pcf"), "b");
}

}  // namespace

namespace {

// Entries of other programs under the hidden names this process would take
// next: a file, a directory holding a file, a FIFO and a link in turn
// (each file with a second link beside it).
void plant_taken_names(const DriveTree& t, const std::string& dir, const char* what, unsigned long from,
                       unsigned long count) {
  for (unsigned long i = from; i < from + count; ++i) {
    const std::string rel = dir + "/.x11cfg-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    switch (i % 4) {
      case 0:  // a plain file of two links is never one of ours
        t.write(rel, "theirs");
        ASSERT_EQ(::link(t.host(rel).c_str(), t.host(rel + "-link").c_str()), 0);
        break;
      case 1: t.write(rel + "/inside", "theirs"); break;
      case 2: ASSERT_EQ(::mkfifo(t.host(rel).c_str(), 0600), 0); break;
      default: ASSERT_EQ(::symlink("/nowhere", t.host(rel).c_str()), 0); break;
    }
  }
}

// The number the backend's next hidden name will end in: it counts them
// for the whole process, whatever their kind (a record written and removed
// tells).
unsigned long next_name_number(const DriveTree& t) {
  host::Fd root(::open(t.host("c").c_str(), O_RDONLY | O_DIRECTORY));
  host::MoveRecord r;
  r.name = "probe";
  std::string record;
  EXPECT_EQ(host::write_move_record(root.get(), r, record), 0);
  ::unlinkat(root.get(), record.c_str(), 0);
  return std::stoul(record.substr(record.rfind('-') + 1)) + 1;
}

// Every hidden name the backend takes for a copy, a move by copy or their
// records is created exclusively: one that another program's entry holds
// is passed over for the next, never replaced or removed, and a record
// written beside them is still found by the recovery.
TEST(HiddenNames, TakenOnesArePassedOverAndKept) {
  DriveTree t("c");
  t.write("c/X11/misc/5x7.pcf", "a");
  t.write("c/X11/misc/sub/k14.pcf", "b");
  t.write("c/X11/font.pcf", "f");
  const unsigned long next = next_name_number(t);
  plant_taken_names(t, "c/X11", "move", next, 24);
  plant_taken_names(t, "c/X11", "gone", next, 64);
  const std::size_t planted = t.list("c/X11").size();

  fault::reset_host();
  fault::arm_host_fail(1, EXDEV, "rename");
  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\miscPCF"), NO_ERROR);
  EXPECT_TRUE(fault::host_fired());
  fault::reset_host();
  // The copies' names come after the move's.
  const unsigned long copy_next = next_name_number(t);
  plant_taken_names(t, "c/X11/miscPCF", "copy", copy_next, 24);
  EXPECT_EQ(DosCopy("C:\\X11\\font.pcf", "C:\\X11\\miscPCF\\font.pcf", DCPY_EXISTING), NO_ERROR);
  EXPECT_EQ(DosCopy("C:\\X11\\font.pcf", "C:\\X11\\miscPCF\\font.pcf", DCPY_EXISTING), NO_ERROR);

  EXPECT_EQ(t.list("c/X11").size(), planted);  // misc went, miscPCF came
  EXPECT_FALSE(t.exists("c/X11/misc"));
  EXPECT_EQ(t.list("c/X11/miscPCF").size(), 24u + 6u + 3u);
  EXPECT_EQ(t.read("c/X11/miscPCF/sub/k14.pcf"), "b");
  EXPECT_EQ(t.read("c/X11/miscPCF/font.pcf"), "f");
  const std::string pid = std::to_string(::getpid());
  for (const char* what : {"move", "gone"}) {
    for (unsigned long i = next; i < next + 4; ++i) {
      const std::string rel = "c/X11/.x11cfg-" + std::string(what) + "-" + pid + "-" + std::to_string(i);
      if (i % 4 == 0) {
        EXPECT_EQ(t.read(rel), "theirs");
      } else if (i % 4 == 1) {
        EXPECT_EQ(t.read(rel + "/inside"), "theirs");
      }
    }
  }
  const unsigned long first_file = copy_next + (4 - copy_next % 4) % 4;  // see plant_taken_names
  EXPECT_EQ(t.read("c/X11/miscPCF/.x11cfg-copy-" + pid + "-" + std::to_string(first_file)), "theirs");

  // A record of a remnant, written where its first names are taken: the
  // recovery finds it and finishes it.
  t.write("c/X11/remnant/5x7.pcf", "a");
  t.write("c/X11/remnant/sub/k14.pcf", "b");
  host::Fd x11(::open(t.host("c/X11").c_str(), O_RDONLY | O_DIRECTORY));
  host::MoveRecord r;
  r.remnant = true;
  r.ino = ino_of(t, "c/X11/remnant");
  r.name = "remnant";
  r.copy_name = "miscPCF";
  r.copy_ino = ino_of(t, "c/X11/miscPCF");
  ASSERT_EQ(host::tree_summary(x11.get(), "miscPCF", r.copy_entries, r.copy_bytes), 0);
  std::string record;
  ASSERT_EQ(host::write_move_record(x11.get(), r, record), 0);
  EXPECT_EQ(t.list("c/X11").size(), planted + 2);
  EXPECT_EQ(DosRecoverDir("C:\\X11"), NO_ERROR);
  EXPECT_EQ(t.list("c/X11").size(), planted);
  EXPECT_FALSE(t.exists("c/X11/remnant"));
  EXPECT_FALSE(t.exists("c/X11/" + record));
}

}  // namespace

namespace {

// When every name a move by copy may try is taken, the move fails with 5
// and touches none of them, nor its source.
TEST(HiddenNames, AllTakenFailsTheMoveAndKeepsThem) {
  DriveTree t("c");
  t.write("c/X11/misc/5x7.pcf", "a");
  const unsigned long next = next_name_number(t);
  plant_taken_names(t, "c/X11", "move", next, 110);
  const std::size_t planted = t.list("c/X11").size();
  fault::reset_host();
  fault::arm_host_fail(1, EXDEV, "rename");
  EXPECT_EQ(DosMove("C:\\X11\\misc", "C:\\X11\\miscPCF"), ERROR_ACCESS_DENIED);
  fault::reset_host();
  EXPECT_EQ(t.list("c/X11").size(), planted);
  EXPECT_EQ(t.read("c/X11/misc/5x7.pcf"), "a");
  const std::string pid = std::to_string(::getpid());
  const unsigned long file = next + 100 - (next + 100) % 4;
  EXPECT_EQ(t.read("c/X11/.x11cfg-move-" + pid + "-" + std::to_string(file)), "theirs");
  EXPECT_EQ(t.read("c/X11/.x11cfg-move-" + pid + "-" + std::to_string(file + 1) + "/inside"), "theirs");
}

}  // namespace

namespace {

// The entries of host directory `dir` beside tree_listing's: each one's
// owner and number of links, which a rename keeps and a copy does not.
std::string owners_and_links(const std::string& dir) {
  std::string out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st {};
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    out += n + " uid " + std::to_string(st.st_uid) + " gid " + std::to_string(st.st_gid) + " links " +
           std::to_string(st.st_nlink) + "\n";
  }
  return out;
}

std::string both_dirs(const DriveTree& t) {
  std::string out;
  for (const char* d : {"c/PM", "c/misc"}) out += d + std::string(":\n") + tree_listing(t.host(d)) + owners_and_links(t.host(d));
  return out;
}

}  // namespace

// A replacing move leaves what the refresh's copy of the file into the
// target directory and the delete of the source leave, and refuses what
// that copy refuses, with the same code and nothing changed: case by case,
// the copy and the move each on a fresh tree, the trees then compared
// (names, modes, sizes, bytes, times, user.DOSATTRIB, owners, links).
TEST(MoveReplace, LeavesWhatTheCopyAndTheDeleteLeave) {
  struct Case {
    const char* what;
    void (*plant)(const DriveTree&);  // beside a.xfn staged in c/PM and the directory c/misc
    APIRET rc;
    bool root = false;  // needs root (another owner)
  } cases[] = {
      {"no namesake", [](const DriveTree&) {}, NO_ERROR},
      {"a namesake", [](const DriveTree& t) { t.write("c/misc/a.xfn", "old, longer"); }, NO_ERROR},
      {"a namesake in another case keeps its spelling", [](const DriveTree& t) { t.write("c/misc/A.XFN", "old"); },
       NO_ERROR},
      {"a hidden namesake",
       [](const DriveTree& t) {
         t.write("c/misc/a.xfn", "old");
         t.set_dosattrib("c/misc/a.xfn", FILE_HIDDEN);
       },
       NO_ERROR},
      {"a system namesake",
       [](const DriveTree& t) {
         t.write("c/misc/a.xfn", "old");
         t.set_dosattrib("c/misc/a.xfn", FILE_SYSTEM | FILE_ARCHIVED);
       },
       NO_ERROR},
      {"a namesake read-only by its mode",
       [](const DriveTree& t) {
         t.write("c/misc/a.xfn", "old");
         t.set_readonly("c/misc/a.xfn", true);
       },
       ERROR_ACCESS_DENIED},
      {"a namesake read-only by its attribute",
       [](const DriveTree& t) {
         t.write("c/misc/a.xfn", "old");
         t.set_dosattrib("c/misc/a.xfn", FILE_READONLY);
       },
       ERROR_ACCESS_DENIED},
      {"a directory of that name", [](const DriveTree& t) { t.mkdir("c/misc/a.xfn/sub"); }, ERROR_ACCESS_DENIED},
      {"a link of that name",
       [](const DriveTree& t) { ASSERT_EQ(::symlink("elsewhere", t.host("c/misc/a.xfn").c_str()), 0); },
       ERROR_ACCESS_DENIED},
      {"a source with another name",
       [](const DriveTree& t) {
         ASSERT_EQ(::link(t.host("c/PM/a.xfn").c_str(), t.host("c/PM/b.lnk").c_str()), 0);
         t.write("c/misc/a.xfn", "old");
       },
       NO_ERROR},
      {"a source that is its namesake",
       [](const DriveTree& t) { ASSERT_EQ(::link(t.host("c/PM/a.xfn").c_str(), t.host("c/misc/a.xfn").c_str()), 0); },
       NO_ERROR},
      {"a read-only source with its attributes",
       [](const DriveTree& t) {
         t.set_dosattrib("c/PM/a.xfn", FILE_READONLY | FILE_ARCHIVED);
         t.write("c/misc/a.xfn", "old");
       },
       NO_ERROR},
      {"a source of another owner, set-user-id",
       [](const DriveTree& t) {
         ASSERT_EQ(::chown(t.host("c/PM/a.xfn").c_str(), 4242, 4343), 0);
         ASSERT_EQ(::chmod(t.host("c/PM/a.xfn").c_str(), 04755), 0);
         t.write("c/misc/a.xfn", "old");
       },
       NO_ERROR, true},
      {"a source that is a directory",
       [](const DriveTree& t) {
         std::filesystem::remove(t.host("c/PM/a.xfn"));
         t.mkdir("c/PM/a.xfn");
       },
       ERROR_ACCESS_DENIED},
      {"a source that is a link",
       [](const DriveTree& t) {
         std::filesystem::remove(t.host("c/PM/a.xfn"));
         ASSERT_EQ(::symlink("../misc/x", t.host("c/PM/a.xfn").c_str()), 0);
       },
       ERROR_ACCESS_DENIED},
      {"no source", [](const DriveTree& t) { std::filesystem::remove(t.host("c/PM/a.xfn")); }, ERROR_FILE_NOT_FOUND},
  };
  const std::string names = std::string("a.xfn") + '\0' + '\0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root && ::geteuid() != 0) continue;
    // The copy; the move; the move of the entry a search has just handed
    // out, which takes the search's status instead of looking again.
    std::string trees[3];
    APIRET codes[3] = {};
    for (int by_move = 0; by_move < 3; ++by_move) {
      DriveTree t("c");
      t.write("c/PM/a.xfn", "new glyphs");
      t.mkdir("c/misc");
      c.plant(t);
      // One time for everything, so that the listings tell what the
      // copy and the move kept of it.
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      for (const char* d : {"c/PM", "c/misc"})
        for (const auto& e : std::filesystem::recursive_directory_iterator(t.host(d)))
          ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      backend::reinit();
      if (by_move == 2) {
        FILEFINDBUF3 buf{};
        HDIR h = HDIR_CREATE;
        ULONG count = 1;
        const bool listed = DosFindFirst("C:\\PM\\*.xfn", &h, FILE_READONLY | FILE_SYSTEM | FILE_ARCHIVED, &buf,
                                         sizeof buf, &count, FIL_STANDARD) == NO_ERROR;
        codes[2] = DosMoveReplace("C:\\PM\\a.xfn", "C:\\misc\\a.xfn");
        if (listed) {
          EXPECT_STREQ(buf.achName, "a.xfn");
          DosFindClose(h);
        }
      } else if (by_move == 1) {
        codes[1] = DosMoveReplace("C:\\PM\\a.xfn", "C:\\misc\\a.xfn");
      } else {
        ULONG copied = 0;
        codes[0] = DosCopyFiles("C:\\PM", names.c_str(), "C:\\misc", DCPY_EXISTING, &copied);
        if (codes[0] == NO_ERROR) {
          // As the clean-up deletes a staged file.
          if (DosDelete("C:\\PM\\a.xfn") == ERROR_ACCESS_DENIED) {
            ASSERT_EQ(DosSetFileMode("C:\\PM\\a.xfn", FILE_NORMAL, 0), NO_ERROR);
            ASSERT_EQ(DosDelete("C:\\PM\\a.xfn"), NO_ERROR);
          }
        }
      }
      trees[by_move] = both_dirs(t);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(codes[i], c.rc) << i;
    EXPECT_EQ(trees[1], trees[0]);
    EXPECT_EQ(trees[2], trees[0]);
  }
}

// What the refresh cannot meet but the host can: another drive is refused
// as DosMove refuses it; a source on another file system under the drive
// (a mount inside it) is copied, then removed; a failure at the seam or of
// the rename changes nothing.
TEST(MoveReplace, AnotherDriveAMountAndFailures) {
  {
    DriveTree t("cd");
    t.write("c/PM/a.xfn", "new");
    t.write("d/misc/a.xfn", "old");
    EXPECT_EQ(DosMoveReplace("C:\\PM\\a.xfn", "D:\\misc\\a.xfn"), ERROR_NOT_SAME_DEVICE);
    fault::arm_fail(1, ERROR_WRITE_PROTECT, "DosMoveReplace");
    EXPECT_EQ(DosMoveReplace("C:\\PM\\a.xfn", "C:\\PM\\b.xfn"), ERROR_WRITE_PROTECT);
    fault::reset();
    t.write("c/misc/a.xfn", "old");
    fault::reset_host();
    fault::arm_host_fail(1, EIO, "rename");
    EXPECT_EQ(DosMoveReplace("C:\\PM\\a.xfn", "C:\\misc\\a.xfn"), ERROR_GEN_FAILURE);
    fault::reset_host();
    EXPECT_EQ(t.read("c/PM/a.xfn"), "new");
    EXPECT_EQ(t.read("c/misc/a.xfn"), "old");
    EXPECT_EQ(t.list("c/PM"), (std::vector<std::string>{"a.xfn"}));
  }
  if (std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  DriveTree t("c");
  t.mkdir("c/PM");
  t.write("c/misc/a.xfn", "old");
  Mounted m;
  ASSERT_EQ(m.mount("tmpfs", t.host("c/PM"), ""), "");
  t.write("c/PM/a.xfn", "new");
  t.set_dosattrib("c/PM/a.xfn", FILE_ARCHIVED);
  backend::reinit();
  EXPECT_EQ(DosMoveReplace("C:\\PM\\a.xfn", "C:\\misc\\a.xfn"), NO_ERROR);
  EXPECT_EQ(t.read("c/misc/a.xfn"), "new");
  EXPECT_TRUE(t.list("c/PM").empty());
  EXPECT_EQ(tree_listing(t.host("c/misc")).find(".x11cfg"), std::string::npos);
  EXPECT_TRUE(m.unmount());
}
