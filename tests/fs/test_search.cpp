// Path helpers, the search wrappers and the wildcard delete, on real drive
// trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/faults.h"

namespace {

using Names = std::vector<std::string>;

TEST(PathHelpers, BackslashesAndLastComponent) {
  struct { const char* in; const char* appended; const char* stripped; } slashes[] = {
      {"", "\\", ""}, {"a", "a\\", "a"}, {"a\\", "a\\", "a"}, {"\\", "\\", ""}, {"a\\\\", "a\\\\", "a\\"},
  };
  for (const auto& c : slashes) {
    std::string a = c.in, s = c.in;
    append_backslash(a);
    strip_backslash(s);
    EXPECT_EQ(a, c.appended) << c.in;
    EXPECT_EQ(s, c.stripped) << c.in;
  }
  struct { const char* path; std::size_t pos; } parts[] = {
      {"C:\\a\\b\\", 5}, {"C:\\a\\b", 5}, {"name", 0}, {"", 0}, {"\\", 1},
      {"C:\\CONFIG.TCP", 3}, {"\\a", 1}, {"a\\", 0}, {"C:\\", 0}, {"C:name", 0}, {"C:\\X\\misc\\*.*", 10},
  };
  for (const auto& c : parts) EXPECT_EQ(last_component(c.path), c.pos) << c.path;
}

TEST(FindWrappers, WalkAndClose) {
  DriveTree tree("c");
  tree.write("c/X/a.xfn", "a");
  tree.write("c/X/b.xfn", "b");
  tree.write("c/X/c.pcf", "c");
  tree.write("c/X/.d.xfn", "hidden");
  tree.mkdir("c/X/e.xfn");
  // The drive map keeps a drive's root open from its first use: count after it.
  ASSERT_EQ(DosSetCurrentDir("C:\\"), 0u);
  const int before = open_descriptors();  // a search left open keeps one
  std::string spec = "C:\\X\\*.xfn";
  HDIR h = find_first(spec);
  ASSERT_NE(h, 0u);
  Names found{spec};
  std::string name;
  while (find_next(h, name) == 1) found.push_back(name);
  find_close(h);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Names{"a.xfn", "b.xfn"}));
  EXPECT_EQ(open_descriptors(), before);

  spec = "C:\\X\\*.none";
  EXPECT_EQ(find_first(spec), 0u);
  EXPECT_EQ(spec, "C:\\X\\*.none");
  spec = "C:\\missing\\*.*";
  EXPECT_EQ(find_first(spec), 0u);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(DeleteMatching, ExactNameAndWildcards) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", "x");
  tree.write("c/CONFIG.BAK", "x");
  tree.write("c/CONFIG.TCPX", "x");
  tree.write("c/0001", "x");
  EXPECT_EQ(delete_matching("C:\\CONFIG.TCP"), 0);
  EXPECT_EQ(tree.list("c"), (Names{"0001", "CONFIG.BAK", "CONFIG.TCPX"}));
  EXPECT_EQ(delete_matching("C:\\CONFIG.TCP"), 0);  // nothing left to match
  tree.write("c/CONFIG.TCP", "x");
  EXPECT_EQ(delete_matching("c:\\config.tcp"), 0);  // any case
  EXPECT_EQ(tree.list("c"), (Names{"0001", "CONFIG.BAK", "CONFIG.TCPX"}));
  EXPECT_EQ(delete_matching("C:\\CONFIG.*"), 0);
  EXPECT_EQ(tree.list("c"), (Names{"0001"}));
  EXPECT_EQ(delete_matching("C:\\missing\\*.*"), 0);
}

TEST(DeleteMatching, NoDirectoryPartIsRefused) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", "x");
  ASSERT_EQ(set_current_dir("C:\\"), 0);
  EXPECT_EQ(delete_matching("CONFIG.TCP"), -1);
  EXPECT_EQ(delete_matching("C:CONFIG.TCP"), -1);
  EXPECT_EQ(delete_matching("*.*"), -1);
  EXPECT_TRUE(tree.exists("c/CONFIG.TCP"));
}

TEST(DeleteMatching, ReadOnlyAndSystemDeletedHiddenAndDirectoriesLeft) {
  for (const char* dir : {"C:\\X\\misc\\", "C:\\X\\misc", "c:\\x\\MISC"}) {
    SCOPED_TRACE(dir);
    DriveTree tree("c");
    tree.write("c/X/misc/plain.pcf", "1");
    tree.write("c/X/misc/readonly.pcf", "2");
    tree.set_readonly("c/X/misc/readonly.pcf", true);
    tree.write("c/X/misc/system.pcf", "3");
    tree.set_dosattrib("c/X/misc/system.pcf", FILE_SYSTEM | FILE_ARCHIVED);
    tree.write("c/X/misc/README", "4");  // "*.*" matches a name without a dot
    tree.write("c/X/misc/hidden.pcf", "5");
    tree.set_dosattrib("c/X/misc/hidden.pcf", FILE_HIDDEN);
    tree.write("c/X/misc/.dot", "6");
    tree.write("c/X/misc/sub/inner.pcf", "7");
    // The drive map keeps a drive's root open from its first use: count after it.
    ASSERT_EQ(DosSetCurrentDir("C:\\"), 0u);
    const int before = open_descriptors();
    EXPECT_EQ(delete_all_files(dir), 0);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(tree.list("c/X/misc"), (Names{".dot", "hidden.pcf", "sub"}));
    EXPECT_EQ(tree.list("c/X/misc/sub"), (Names{"inner.pcf"}));
    // What the delete cannot see keeps the directory from being removed.
    EXPECT_EQ(remove_dir("C:\\X\\misc\\sub"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(remove_dir("C:\\X\\misc"), ERROR_ACCESS_DENIED);
  }
}

// What each wildcard delete does to each kind of entry, alone in its
// directory (an entry that ends the walk would otherwise make the outcome
// of the others depend on directory order). `W` is the entry's host path;
// a link's other name and a link's target live outside the directory and
// must come out of every delete as they were.
TEST(DeleteMatching, EachKindOfEntry) {
  using Make = std::function<void(DriveTree&, const std::string&)>;
  auto file = [](DriveTree& t, const std::string& w) { t.write(w, "x"); };
  auto with_attr = [](unsigned bits) {
    return Make([bits](DriveTree& t, const std::string& w) {
      t.write(w, "x");
      t.set_dosattrib(w, bits);
    });
  };
  auto hard_link = [](bool readonly) {
    return Make([readonly](DriveTree& t, const std::string& w) {
      t.write("c/other", "other name");
      ASSERT_EQ(::link(t.host("c/other").c_str(), t.host(w).c_str()), 0);
      if (readonly) t.set_readonly(w, true);
    });
  };
  auto symlink_to = [](const char* target) {
    return Make([target](DriveTree& t, const std::string& w) {
      t.write(target, "target");
      std::filesystem::create_symlink(t.host(target), t.host(w));
    });
  };
  const int denied = static_cast<int>(ERROR_ACCESS_DENIED);
  struct Case {
    const char* what;
    const char* name;
    Make make;
    bool left_by_all;    // delete_all_files: still there afterwards
    bool left_by_every;  // delete_every_file
    int rc;              // what both answer
  } cases[] = {
      {"plain", "a.pcf", file, false, false, 0},
      {"read-only by mode", "a.pcf",
       [](DriveTree& t, const std::string& w) {
         t.write(w, "x");
         t.set_readonly(w, true);
       },
       false, false, 0},
      {"read-only by attribute", "a.pcf", with_attr(FILE_READONLY), false, false, 0},
      {"system", "a.pcf", with_attr(FILE_SYSTEM), false, false, 0},
      {"archived", "a.pcf", with_attr(FILE_ARCHIVED), false, false, 0},
      {"hidden by attribute", "a.pcf", with_attr(FILE_HIDDEN), true, false, 0},
      {"hidden and system", "a.pcf", with_attr(FILE_HIDDEN | FILE_SYSTEM), true, false, 0},
      {"dot name", ".a.pcf", file, true, false, 0},
      {"a record of the run", ".x11cfg-gone-1", file, true, false, 0},
      {"spared, in another case", "MARK", file, true, true, 0},
      {"directory", "a.pcf", [](DriveTree& t, const std::string& w) { t.write(w + "/inner", "x"); }, true, true, 0},
      {"FIFO", "a.pcf", [](DriveTree& t, const std::string& w) { ASSERT_EQ(::mkfifo(t.host(w).c_str(), 0644), 0); },
       true, true, 0},
      {"hard link", "a.pcf", hard_link(false), false, false, 0},
      // Its attribute reset is refused (the mode is the other name's too),
      // so the retry is refused as well.
      {"read-only hard link", "a.pcf", hard_link(true), true, true, denied},
      {"link to a file of the drive", "a.pcf", symlink_to("c/target"), true, true, 0},
      {"link out of the drive", "a.pcf", symlink_to("target"), true, true, 0},
  };
  for (const Case& c : cases) {
    for (bool every : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (every ? ", delete_every_file" : ", delete_all_files"));
      DriveTree tree("c");
      const std::string w = std::string("c/X/") + c.name;
      tree.mkdir("c/X");
      c.make(tree, w);
      const int rc = every ? delete_every_file("C:\\X", "mark") : delete_all_files("C:\\X", "mark");
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(tree.exists(w), every ? c.left_by_every : c.left_by_all);
      for (const char* outside : {"c/other", "c/target", "target"}) {
        if (tree.exists(outside)) {
          EXPECT_EQ(tree.read(outside), std::string(outside) == "c/other" ? "other name" : "target") << outside;
        }
      }
    }
  }
}

// The first file that cannot be deleted ends the walk with its code: the
// files before it are gone, the ones after it are still there, and the
// search is closed.
TEST(DeleteMatching, FirstUndeletableFileEndsTheWalk) {
  struct Case {
    const char* what;
    SeamFault fault;
    bool readonly_target;
    int deleted;
  } cases[] = {
      {"second delete refused outright", {"DosDelete", 2, ERROR_SHARING_VIOLATION}, false, 1},
      {"first delete refused outright", {"DosDelete", 1, ERROR_WRITE_PROTECT}, false, 0},
      // A read-only file whose attribute reset does not take: the retry
      // answers 5 again.
      {"read-only file stays read-only", {"DosSetFileMode", 1, ERROR_ACCESS_DENIED}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    for (const char* f : {"a.pcf", "b.pcf", "c.pcf", "d.pcf"}) {
      tree.write(std::string("c/X/") + f, "x");
      if (c.readonly_target) tree.set_readonly(std::string("c/X/") + f, true);
    }
    // The drive map keeps a drive's root open from its first use: count after it.
    ASSERT_EQ(DosSetCurrentDir("C:\\"), 0u);
    const int before = open_descriptors();
    const int result = under_fault(c.fault, [] { return delete_matching("C:\\X\\*.pcf"); });
    EXPECT_EQ(open_descriptors(), before);
    if (c.readonly_target) {
      // The refused file is the first one found; the walk stops there.
      EXPECT_EQ(result, static_cast<int>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(tree.list("c/X").size(), 4u);
    } else {
      EXPECT_EQ(result, static_cast<int>(c.fault.code));
      EXPECT_EQ(tree.list("c/X").size(), 4u - static_cast<std::size_t>(c.deleted));
    }
  }
}

// A search has "no match" only for the not-found answers; any other code is
// handed out, and the wildcard delete returns it with no file touched (a
// failed start) or with the rest left (a failed next step).
TEST(FindWrappers, TellNoMatchFromCouldNotLook) {
  struct Case {
    const char* service;
    APIRET code;
    APIRET handed_out;
  } cases[] = {
      {"DosFindFirst", ERROR_NO_MORE_FILES, NO_ERROR}, {"DosFindFirst", ERROR_FILE_NOT_FOUND, NO_ERROR},
      {"DosFindFirst", ERROR_PATH_NOT_FOUND, NO_ERROR}, {"DosFindFirst", ERROR_READ_FAULT, ERROR_READ_FAULT},
      {"DosFindFirst", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}, {"DosFindNext", ERROR_NO_MORE_FILES, NO_ERROR},
      {"DosFindNext", ERROR_NOT_READY, ERROR_NOT_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.code));
    DriveTree tree("c");
    tree.write("c/X/a.pcf", "a");
    tree.write("c/X/b.pcf", "b");
    fault::reset();
    fault::arm_fail(1, c.code, c.service);
    std::string spec = "C:\\X\\*.pcf";
    APIRET rc = 12345;
    HDIR h = find_first(spec, &rc);
    std::string name;
    if (h != 0) {
      EXPECT_EQ(rc, NO_ERROR);
      rc = 12345;
      EXPECT_EQ(find_next(h, name, &rc), 0);
      find_close(h);
    } else {
      EXPECT_EQ(spec, "C:\\X\\*.pcf");
    }
    EXPECT_TRUE(fault::fired());
    EXPECT_EQ(rc, c.handed_out);

    fault::reset();
    fault::arm_fail(1, c.code, c.service);
    int result = delete_matching("C:\\X\\*.pcf");
    fault::reset();
    EXPECT_EQ(result, static_cast<int>(c.handed_out));
    // A failed start deletes nothing, a failed next step the first file only;
    // a not-found answer from DosFindFirst reads as "nothing there".
    std::size_t left = std::string(c.service) == "DosFindNext" ? 1u : 2u;
    EXPECT_EQ(tree.list("c/X").size(), left);
  }
}

}  // namespace
