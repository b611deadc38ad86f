// The whole run on drive trees: in-process through run(), and a few runs of
// the built program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "fs/params.h"
#include "platform/fault.h"
#include "platform/host/host.h"
#include "run/record.h"
#include "run/run.h"
#include "support/child.h"
#include "support/drive_tree.h"
#include "support/faults.h"
#include "support/install.h"

namespace {

using Names = std::vector<std::string>;

int run_args(std::vector<std::string> args) {
  args.insert(args.begin(), "x11cfg");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(args.size()), argv.data());
}

// The argument text as the OS/2 start-up would split it.
int run_text(const std::string& text) {
  std::vector<std::string> args = host::split_args(text);
  return run_args(args);
}

const Names kRootAfter{"CONFIG.TCP", "TCPIP"};

TEST(Run, TypicalRun) {
  DriveTree tree("c");
  config_tree(tree);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"),
            kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), kRootAfter);  // no C:\0001, no record left
}

// Where the run ends early it touches nothing: no temporary file, CONFIG.TCP
// as it was.
TEST(Run, WrongArgumentCount) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"C"}, {"C", "C:\\TCPIP"}, {"C", "C:\\TCPIP", "myhost", "extra"}}) {
    SCOPED_TRACE(args.size());
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", kOldConfigTcp);
    EXPECT_EQ(run_args(args), -1);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
    EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP"}));
  }
}

struct ArgCase {
  const char* what;
  std::vector<std::string> args;
  std::string config;  // CONFIG.TCP afterwards
};

TEST(Run, ArgumentForms) {
  const ArgCase cases[] = {
      {"drive with colon, directory with backslash, no host", {"C:", "C:\\TCPIP\\", "-"},
       kOldConfigTcp + "SET XFILES=C:\\TCPIP\\X11\r\n"},
      {"rest of the drive argument ignored", {"CDE", "C:\\TCPIP", "myhost"},
       kNewConfigTcp},
      {"no directory: \\X11 on the current drive", {"C", "-", "myhost"},
       "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=\\X11\r\n"},
      {"empty directory argument, as \"-\"", {"C", "", "myhost"},
       "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=\\X11\r\n"},
      {"empty host argument, as \"-\"", {"C", "C:\\TCPIP", ""}, kOldConfigTcp + "SET XFILES=C:\\TCPIP\\X11\r\n"},
      {"\"--\" is a name, not \"-\"", {"C", "--", "--"},
       "REM TCP/IP settings\r\nSET DISPLAY=--:0\r\nSET HOSTNAME=box\r\nSET XFILES=C:\\--\\X11\r\n"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    config_tree(tree);
    tree.mkdir("c/--");
    EXPECT_EQ(run_args(c.args), 0);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), c.config);
    EXPECT_EQ(tree.list("c"), (Names{"--", "CONFIG.TCP", "TCPIP"}));
  }
}

TEST(Run, LowerCaseDriveUsedUnchanged) {
  DriveTree tree("cd");
  tree.write("d/CONFIG.TCP", "SET XFILES=old\r\n");
  tree.mkdir("c/X");
  RunParams p;
  choose_temp_name(p, 'd');
  EXPECT_EQ(p.temp_path, "d:\\0001");
  EXPECT_EQ(run_args({"d", "C:\\X", "y"}), 0);
  EXPECT_EQ(tree.read("d/CONFIG.TCP"), "SET XFILES=C:\\X\\X11\r\nSET DISPLAY=y:0\r\n");
  EXPECT_EQ(tree.list("c"), Names{"X"});
  EXPECT_EQ(tree.list("d"), (Names{"CONFIG.TCP"}));
}

TEST(Run, ArgumentTextSplitting) {
  const struct {
    const char* what;
    const char* text;
    int result;
    const char* config;  // CONFIG.TCP afterwards; the run starts with it empty
  } cases[] = {
      {"quoted directory with a blank", "C \"C:\\X WIN\" myhost", 0,
       "SET DISPLAY=myhost:0\r\nSET XFILES=C:\\X WIN\\X11\r\n"},
      {"the backslash makes the closing quote a character: two arguments", "C \"C:\\TCPIP\\\" myhost", -1, ""},
      {"empty quoted directory", "C \"\" myhost", 0, "SET DISPLAY=myhost:0\r\nSET XFILES=\\X11\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", "");
    tree.mkdir("c/X WIN");
    EXPECT_EQ(run_text(c.text), c.result);
    EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "X WIN"}));  // no temporary file left
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), c.config);
  }
}

// The temporary name is the first one that nothing in the root answers to,
// whatever kind of entry holds it.
TEST(ChooseTempName, SkipsEveryExistingEntry) {
  struct Case {
    const char* what;
    void (*make)(const DriveTree&);
    const char* expected;
  } cases[] = {
      {"empty root", [](const DriveTree&) {}, "C:\\0001"},
      {"0001 and 0002 present",
       [](const DriveTree& t) {
         t.write("c/0001", "");
         t.write("c/0002", "");
       },
       "C:\\0003"},
      {"gap: 0002 only", [](const DriveTree& t) { t.write("c/0002", ""); }, "C:\\0001"},
      {"directory 0001", [](const DriveTree& t) { t.mkdir("c/0001"); }, "C:\\0002"},
      {"hidden file 0001", [](const DriveTree& t) {
         t.write("c/0001", "");
         t.set_dosattrib("c/0001", 0x2);
       }, "C:\\0002"},
      {"read-only file 0001", [](const DriveTree& t) {
         t.write("c/0001", "");
         t.set_readonly("c/0001", true);
       }, "C:\\0002"},
      {"0001 behind the wider names", [](const DriveTree& t) { t.write("c/00001", ""); }, "C:\\0001"},
      {"link 0001", [](const DriveTree& t) { ASSERT_EQ(::symlink("CONFIG.TCP", t.host("c/0001").c_str()), 0); },
       "C:\\0002"},
      {"dangling link 0001, directory 0002 in another case",
       [](const DriveTree& t) {
         ASSERT_EQ(::symlink("/nonexistent", t.host("c/0001").c_str()), 0);
         t.mkdir("c/0002");
       },
       "C:\\0003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    c.make(tree);
    Names before = tree.list("c");
    RunParams p;
    choose_temp_name(p, 'C');
    EXPECT_EQ(p.temp_path, c.expected);
    EXPECT_EQ(tree.list("c"), before);  // nothing created
  }
}

TEST(ChooseTempName, WiderPast9999) {
  DriveTree tree("c");
  tree.write("c/9999", "");
  RunParams p;
  p.temp_counter = 9998;
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\10000");
  EXPECT_EQ(p.temp_counter, 10000);
}

// The counter stops at the largest int: that name is the last one tried.
TEST(ChooseTempName, CounterNeverOverflows) {
  DriveTree tree("c");
  tree.write("c/2147483646", "");
  RunParams p;
  p.temp_counter = INT_MAX - 2;
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\2147483647");
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\2147483647");
  EXPECT_EQ(p.temp_counter, INT_MAX);
}

// A name that is in use (the look-up answers with a sharing violation) is
// taken, not free; a taken name between two runs of refused names (links)
// starts the count of refusals anew, so neither run ends the search.
TEST(ChooseTempName, NameInUseAndRefusalsAroundATakenName) {
  {
    DriveTree tree("c");
    RunParams p;
    fault::reset();
    fault::arm_fail(1, ERROR_SHARING_VIOLATION, "DosQueryPathInfo");
    choose_temp_name(p, 'C');
    EXPECT_TRUE(fault::fired());
    fault::reset();
    EXPECT_EQ(p.temp_path, "C:\\0002");
  }
  DriveTree tree("c");
  auto name = [](int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%04d", n);
    return std::string(b);
  };
  for (int n = 1; n <= 80; ++n) {
    if (n == 41) tree.write("c/" + name(n), "taken");
    else ASSERT_EQ(::symlink("CONFIG.TCP", tree.host("c/" + name(n)).c_str()), 0);
  }
  RunParams p;
  choose_temp_name(p, 'C');
  EXPECT_EQ(p.temp_path, "C:\\0081");
}

// A look-up that says nothing about the name (here: the drive not ready)
// ends the search at the name reached; the exclusive create then refuses
// the existing file, which stays as it was.
TEST(ChooseTempName, StopsWhenTheRootCannotBeLookedAt) {
  DriveTree tree("c");
  config_tree(tree);
  tree.write("c/0001", "kept");
  RunParams p;
  fault::reset();
  fault::arm_fail(1, ERROR_NOT_READY, "DosQueryPathInfo");
  choose_temp_name(p, 'C');
  fault::reset();
  EXPECT_EQ(p.temp_path, "C:\\0001");
  // The first two are the directory's full name and its check.
  fault::arm_fail(3, ERROR_NOT_READY, "DosQueryPathInfo");
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), -2);
  fault::reset();
  EXPECT_EQ(tree.read("c/0001"), "kept");
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
}

// A root that refuses every look (one this user may not read) answers each
// name with 5, as a link would: the search gives up after a run of 64
// refusals instead of trying every number.
TEST(ChooseTempName, EndsInARootThatRefusesEveryLook) {
  DriveTree tree("c");
  RunParams p;
  fault::reset();
  fault::arm_fail(1, ERROR_ACCESS_DENIED, "DosQueryPathInfo", 1000);
  choose_temp_name(p, 'C');
  fault::reset();
  EXPECT_EQ(p.temp_path, "C:\\0064");
}

// A boot drive that is no letter, or names no mapped drive, is refused
// before anything is touched.
TEST(Run, MissingDrive) {
  for (const char* drive : {"Q", "", "-", "1", "\xC4"}) {
    SCOPED_TRACE(drive);
    DriveTree tree("c");
    config_tree(tree);
    EXPECT_EQ(run_args({drive, "C:\\TCPIP", "myhost"}), static_cast<int>(ERROR_INVALID_DRIVE));
    EXPECT_EQ(tree.list("c"), kRootAfter);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  }
}

TEST(Run, ExistingTempNamesAreLeftAlone) {
  DriveTree tree("c");
  config_tree(tree);
  tree.write("c/0001", "one");
  tree.mkdir("c/0002");
  tree.write("c/0003", "three");
  tree.set_dosattrib("c/0003", 0x2);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.list("c"), (Names{"0001", "0002", "0003", "CONFIG.TCP", "TCPIP"}));
  EXPECT_EQ(tree.read("c/0001"), "one");
  EXPECT_EQ(tree.read("c/0003"), "three");
}

// A failed run removes the temporary file it made.
TEST(Run, MissingConfigGivesMinus3AndNoTemp) {
  DriveTree tree("c");
  tree.mkdir("c/TCPIP");
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), -3);
  EXPECT_EQ(tree.list("c"), (Names{"TCPIP"}));
}

TEST(Run, ReadOnlyConfigReplaced) {
  DriveTree tree("c");
  config_tree(tree);
  tree.set_readonly("c/CONFIG.TCP", true);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"),
            kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), kRootAfter);
}

// The wildcard delete never sees a hidden CONFIG.TCP, so the rename finds
// the name taken: the run says so, CONFIG.TCP stays, and the temporary file
// and the record go (the delete never happened).
TEST(Run, HiddenConfigReplacementFailureReported) {
  DriveTree tree("c");
  config_tree(tree);
  tree.set_dosattrib("c/CONFIG.TCP", 0x2);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
  EXPECT_EQ(tree.list("c"), kRootAfter);
}

struct FaultCase {
  const char* what;
  SeamFault fault;
  int result;
  const char* config;  // CONFIG.TCP afterwards: "old" bytes, "new" ones, or "gone"
};

// What a failed run leaves in the root: CONFIG.TCP old and nothing of the
// run's; or, once CONFIG.TCP is gone, the complete new text and the record
// that names it; or the new CONFIG.TCP (a record may stay). Then a clean
// rerun finishes: the new text in place, nothing else left.
void check_failed_run(const DriveTree& tree, const std::string& state, const std::string& old_text,
                      const std::string& new_text) {
  ASSERT_EQ(tree.exists("c/CONFIG.TCP"), state != "gone");
  if (state == "old") {
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), old_text);
    EXPECT_EQ(tree.list("c"), kRootAfter);
  }
  if (state == "new") {
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), new_text);
    EXPECT_FALSE(tree.exists("c/0001"));
  }
  if (state == "gone") {
    EXPECT_EQ(tree.read("c/0001"), new_text);
    EXPECT_TRUE(tree.exists("c/X11CFG.REC"));
  }
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), new_text);
  EXPECT_EQ(tree.list("c"), kRootAfter);
}

// Every failure on the way to the new CONFIG.TCP is the exit code, and
// CONFIG.TCP is replaced only by a complete copy.
TEST(Run, FailuresKeepConfig) {
  std::string config = kOldConfigTcp;
  std::string filler;
  for (int i = 0; i < 5000; ++i) filler += "REM filler line " + std::to_string(i) + "\r\n";
  config += filler;
  const std::string updated = "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\n" + filler +
                              "SET XFILES=C:\\TCPIP\\X11\r\n";
  const int gen = static_cast<int>(ERROR_WRITE_FAULT);
  const FaultCase cases[] = {
      // Before anything is touched.
      {"full name of the directory", {"DosQueryPathInfo", 1, ERROR_NOT_READY}, static_cast<int>(ERROR_NOT_READY),
       "old"},
      {"run lock", {"DosOpen", 1, ERROR_NOT_ENOUGH_MEMORY}, static_cast<int>(ERROR_NOT_ENOUGH_MEMORY), "old"},
      {"read error", {"text_read_block", 1, ERROR_READ_FAULT}, -3, "old"},
      {"write error", {"text_write_raw", 1, ERROR_DISK_FULL}, -2, "old"},
      {"durable flush fails", {"text_flush", 1, ERROR_WRITE_FAULT}, -2, "old"},
      {"flush of the run's changes fails", {"DosResetBuffer", 1, ERROR_WRITE_FAULT}, gen, "old"},
      // The record: nothing of it stays, CONFIG.TCP as it was.
      {"record cannot be created", {"text_create_new", 2, ERROR_DISK_FULL}, static_cast<int>(ERROR_DISK_FULL), "old"},
      {"record's flush fails", {"text_flush", 2, ERROR_WRITE_FAULT}, gen, "old"},
      {"record's rename fails", {"DosMove", 1, ERROR_SHARING_VIOLATION}, static_cast<int>(ERROR_SHARING_VIOLATION),
       "old"},
      {"root flush after the record fails", {"flush_dir", 1, ERROR_WRITE_FAULT}, gen, "old"},
      {"delete of CONFIG.TCP fails", {"DosDelete", 1, ERROR_SHARING_VIOLATION},
       static_cast<int>(ERROR_SHARING_VIOLATION), "old"},
      // After the delete: the record makes the rerun finish.
      {"rename fails after the delete", {"DosMove", 2, ERROR_SHARING_VIOLATION},
       static_cast<int>(ERROR_SHARING_VIOLATION), "gone"},
      // Exit 0 would say the new state is on stable storage.
      {"root sync fails after the rename", {"flush_dir", 2, ERROR_WRITE_FAULT}, gen, "new"},
      {"record's delete fails", {"DosDelete", 2, ERROR_ACCESS_DENIED}, static_cast<int>(ERROR_ACCESS_DENIED), "new"},
      {"last root sync fails", {"flush_dir", 3, ERROR_WRITE_FAULT}, gen, "new"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    DriveTree tree("c");
    config_tree(tree, config);
    EXPECT_EQ(under_fault(c.fault, [] { return run_args({"C", "C:\\TCPIP", "myhost"}); }), c.result);
    check_failed_run(tree, c.config, config, updated);
  }
}

// The record goes only once the rename is on stable storage: when the root's
// flush after the rename fails, the record stays beside the new CONFIG.TCP,
// and the next run drops it.
TEST(Run, RecordOutlivesAFailedFlushOfTheRename) {
  DriveTree tree("c");
  config_tree(tree);
  fault::reset();
  fault::arm_fail(2, ERROR_WRITE_FAULT, "flush_dir");
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), static_cast<int>(ERROR_WRITE_FAULT));
  EXPECT_TRUE(fault::fired());
  fault::reset();
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "TCPIP", "X11CFG.REC"}));

  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), kRootAfter);
}

// The same inside the services: the old CONFIG.TCP is deleted only after
// everything has been flushed and the record is on stable storage, and a
// flush that fails before that keeps it.
TEST(Run, FailedFlushInsideAServiceKeepsConfig) {
  struct Case {
    HostFault fault;
    int result;
    const char* config;
  } cases[] = {
      {{"fsync", 1, EIO}, -2, "old"},  // the new text's data: the CONFIG.TCP step fails
      {{"fsync", 2, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "old"},       // everything, before the delete
      {{"fsync", 3, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "old"},       // the record's data
      {{"rename", 1, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "old"},      // the record into place
      {{"fsync", 4, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "old"},       // the root, after the record
      {{"unlink", 1, EROFS}, static_cast<int>(ERROR_WRITE_PROTECT), "old"},  // the delete itself
      {{"rename", 2, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "gone"},     // the temporary file into place
      {{"fsync", 5, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "new"},       // the root, after the rename
      {{"unlink", 2, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "new"},      // the record's delete
      {{"fsync", 6, EIO}, static_cast<int>(ERROR_GEN_FAILURE), "new"},       // the root, after that
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault.call) + " " + std::to_string(c.fault.nth));
    DriveTree tree("c");
    config_tree(tree);
    EXPECT_EQ(under_fault(c.fault, [] { return run_args({"C", "C:\\TCPIP", "myhost"}); }), c.result);
    check_failed_run(tree, c.config, kOldConfigTcp, kNewConfigTcp);
  }
}

// A run that ends at any call (as a crash would, in a child) leaves CONFIG.TCP
// old or new, or gone with a record that the next run finishes: after a
// clean rerun CONFIG.TCP is the new text and nothing else of either run is
// in the root.
TEST(Run, CrashAtEveryCallThenARerunFinishes) {
  unsigned long calls = 0;
  {
    DriveTree tree("c");
    config_tree(tree);
    fault::reset();
    ASSERT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
    calls = fault::calls();
    fault::reset();
  }
  ASSERT_GT(calls, 10u);
  unsigned long gone = 0;
  for (unsigned long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("crash at call " + std::to_string(n));
    DriveTree tree("c");
    config_tree(tree);
    const ChildEnd end = in_child([n] {
      fault::reset();
      fault::arm_exit(n, 99);
      return run_args({"C", "C:\\TCPIP", "myhost"});
    });
    ASSERT_EQ(end.code, 99);
    if (!tree.exists("c/CONFIG.TCP")) {
      ++gone;
      EXPECT_TRUE(tree.exists("c/X11CFG.REC"));
    } else {
      const std::string now = tree.read("c/CONFIG.TCP");
      EXPECT_TRUE(now == kOldConfigTcp || now == kNewConfigTcp) << now;
    }
    EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
    // A run cut off before its record leaves its temporary file, which no
    // run can tell from a file of someone else's; never a record.
    Names left = tree.list("c");
    left.erase(std::remove(left.begin(), left.end(), "0001"), left.end());
    EXPECT_EQ(left, kRootAfter);
  }
  // The window between the delete and the rename: the end of the delete's
  // search (DosFindNext, DosFindClose) and the rename itself.
  EXPECT_EQ(gone, 3u);
}

// The bytes of a record as a run writes it: the tag, `fields`, their FNV-1a
// checksum and the line end.
std::string record_bytes(const std::string& fields, const std::string& line_end = "\r\n") {
  const std::string text = "x11cfg replaces CONFIG.TCP with " + fields;
  std::uint32_t h = 2166136261u;
  for (char ch : text) {
    h ^= static_cast<unsigned char>(ch);
    h *= 16777619u;
  }
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08x", static_cast<unsigned>(h));
  return text + sum + line_end;
}

// Only the run's own record, naming a complete temporary file of the run's
// in the same root, puts a file in place of a missing CONFIG.TCP. A record
// of the run's own that names no such file is dropped; anything else under
// a record's name (another's file, a record torn or edited) is kept, and so
// are the files it names.
TEST(Run, OnlyTheRunsOwnRecordIsActedOn) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> record;  // from the fields of C:\0007
    const char* outcome;  // "in place", "dropped" (the record goes, nothing else), "kept" (all stays)
    const char* name = "X11CFG.REC";
    std::function<void(const DriveTree&)> after = nullptr;  // a change once the record is there
  };
  auto own = [](const std::string& f) { return record_bytes("0007 " + f); };
  auto as_root = [](const DriveTree& t, const std::string& cmd) {
    ASSERT_EQ(run_shell("cd '" + t.host("c") + "' && " + cmd), 0) << cmd;
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"the record as a run writes it", own, "in place"},
      {"under another record name", own, "in place", "X11CFG3.REC"},
      {"another size", [](const std::string& f) { return record_bytes("0007 1" + f); }, "dropped"},
      {"another time", [](const std::string& f) { return record_bytes("0007 " + f + "1"); }, "dropped"},
      {"a named file that another user owns", own, "dropped", "X11CFG.REC",
       [&](const DriveTree& t) { as_root(t, "chown 65534 0007"); }},
      {"a run's record that never took its name", own, "dropped", "X11CFG.NEW"},
      {"one cut off while it was written", [](const std::string&) { return std::string("x11cfg rep"); }, "dropped",
       "X11CFG.NEW"},
      {"one cut off before its first byte", [](const std::string&) { return std::string(); }, "dropped",
       "X11CFG.NEW"},
      {"one cut off, of another user's", [](const std::string&) { return std::string("x11cfg rep"); }, "kept",
       "X11CFG.NEW", [&](const DriveTree& t) { as_root(t, "chown 65534 X11CFG.NEW"); }},
      // A file of that name is there, with the same bytes and time.
      {"a name that is no temporary name", [](const std::string& f) { return record_bytes("007 " + f); }, "kept"},
      {"a path instead of a name", [](const std::string& f) { return record_bytes("TCPIP\\0007 " + f); }, "kept"},
      {"another form", [](const std::string& f) { return "replace CONFIG.TCP with 0007 " + f + "\r\n"; }, "kept"},
      {"text after the fields", [](const std::string& f) { return record_bytes("0007 " + f + " x"); }, "kept"},
      {"another checksum", [&](const std::string& f) {
         std::string r = own(f);
         r[r.size() - 3] = r[r.size() - 3] == '0' ? '1' : '0';
         return r;
       }, "kept"},
      {"a line feed alone", [](const std::string& f) { return record_bytes("0007 " + f, "\n"); }, "kept"},
      {"no line end", [](const std::string& f) { return record_bytes("0007 " + f, ""); }, "kept"},
      {"a Ctrl-Z after it", [](const std::string& f) { return record_bytes("0007 " + f, "\r\n\x1a"); }, "kept"},
      {"empty", [](const std::string&) { return std::string(); }, "kept"},
      {"a name with a leading zero", own, "kept", "X11CFG03.REC"},
      {"another user's file", own, "kept", "X11CFG.REC",
       [&](const DriveTree& t) { as_root(t, "chown 65534 X11CFG.REC"); }},
      {"writable by others", own, "kept", "X11CFG.REC",
       [&](const DriveTree& t) { as_root(t, "chmod 0666 X11CFG.REC"); }},
      {"a second name outside the drive", own, "kept", "X11CFG.REC",
       [&](const DriveTree& t) { as_root(t, "ln X11CFG.REC ../elsewhere"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && c.after != nullptr) continue;  // a change of owner, mode or links: as root
    DriveTree tree("c");
    const std::string text = "SET XFILES=C:\\NEW\\X11\r\n";
    tree.write("c/0007", text);
    tree.write("c/007", text);
    tree.write("c/TCPIP/0007", text);
    ASSERT_EQ(run_shell("cd '" + tree.host("c") + "' && touch -r 0007 007 TCPIP/0007"), 0);
    FILESTATUS3 st{};
    ASSERT_EQ(DosQueryPathInfo("C:\\0007", FIL_STANDARD, &st, sizeof st), NO_ERROR);
    const std::string fields = std::to_string(st.cbFile) + " " + std::to_string(st.fdateLastWrite.value) + " " +
                               std::to_string(st.ftimeLastWrite.value);
    const std::string record = c.record(fields);
    const std::string rec = std::string("c/") + c.name;
    tree.write(rec, record);
    ASSERT_EQ(::chmod(tree.host(rec).c_str(), 0644), 0);
    if (c.after != nullptr) c.after(tree);
    RunParams p;
    p.boot_drive = 'C';
    p.config_path = "C:\\CONFIG.TCP";
    EXPECT_EQ(finish_replacement(p), 0);
    const std::string outcome = c.outcome;
    auto bytes = [&tree](const std::string& rel) { return tree.exists(rel) ? tree.read(rel) : "(none)"; };
    EXPECT_EQ(bytes(rec), outcome == "kept" ? record : "(none)");
    EXPECT_EQ(bytes("c/CONFIG.TCP"), outcome == "in place" ? text : "(none)");
    EXPECT_EQ(bytes("c/0007"), outcome != "in place" ? text : "(none)");
    EXPECT_EQ(bytes("c/007"), text);
    EXPECT_EQ(bytes("c/TCPIP/0007"), text);
  }
  // CONFIG.TCP there: the delete never happened; the recorded file goes. A
  // file under X11CFG.NEW that is no beginning of a record is not the
  // run's, and stays, as any file it did not make.
  DriveTree tree("c");
  config_tree(tree);
  tree.write("c/0001", "new text");
  tree.write("c/X11CFG.NEW", "half a rec");
  FILESTATUS3 st{};
  ASSERT_EQ(DosQueryPathInfo("C:\\0001", FIL_STANDARD, &st, sizeof st), NO_ERROR);
  tree.write("c/X11CFG.REC", record_bytes("0001 " + std::to_string(st.cbFile) + " " +
                                          std::to_string(st.fdateLastWrite.value) + " " +
                                          std::to_string(st.ftimeLastWrite.value)));
  ASSERT_EQ(::chmod(tree.host("c/X11CFG.REC").c_str(), 0644), 0);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
  EXPECT_EQ(tree.list("c"), (Names{"CONFIG.TCP", "TCPIP", "X11CFG.NEW"}));
  EXPECT_EQ(tree.read("c/X11CFG.NEW"), "half a rec");
}

// A line another program appends to CONFIG.TCP while the run is under way
// (here: the index tool, through the built program) is in the new
// CONFIG.TCP: the run sees the file changed and makes the new text again.
TEST(Run, AppendDuringTheRunIsKept) {
  DriveTree tree("c");
  staged_misc_tree(tree);
  write_script(tree, "c/TCPIP/bin/mkfontdr.exe", "printf 'SET OTHER=1\\r\\n' >> \"$OS2_ROOT/c/CONFIG.TCP\"\n");
  const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(end.status(), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), "REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\n"
                                       "SET OTHER=1\r\nSET XFILES=C:\\TCPIP\\X11\r\n");
  EXPECT_EQ(tree.list("c"), kRootAfter);
  EXPECT_EQ(tree.read("c/TCPIP/X11/misc/a.xfn"), "staged");
}

// -4 stands alone: it is the result only when no step failed. Added to a
// failure's code it would hide it (-4 + 5 = 1, the code of the token
// buffers) or cancel it (-4 + 4 = 0, success). Checked on the whole run.
TEST(Run, StagedFontsUnseenStandsAlone) {
  // A refresh whose copy finds no staged font (the search says "none" for
  // what the probe saw): -4; with a 75dpi staging directory that cannot be
  // removed (it holds a subdirectory) as well, that failure's 5 alone.
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "and a failed removal" : "alone");
    DriveTree tree("c");
    config_tree(tree);
    write_index_tool(tree);
    tree.write("c/TCPIP/X11/misc/a.xfn", "active a");
    tree.write("c/TCPIP/X11/miscPCF/a.pcf", "archive a");
    for (const char* f : {"b.xfn", "fonts.dir", "fonts.ali"}) tree.write(std::string("c/TCPIP/X11/miscPM/") + f, "staged");
    if (blocked) tree.mkdir("c/TCPIP/X11/75dpiPM/kept");
    fault::reset();
    // The search for records, the run's look at CONFIG.TCP, the staging and
    // the active directory's ".xfn" probes, then the copy's search.
    fault::arm_fail(5, ERROR_NO_MORE_FILES, "DosFindFirst");
    const int rc = run_args({"C", "C:\\TCPIP", "myhost"});
    EXPECT_TRUE(fault::fired());
    fault::reset();
    EXPECT_EQ(rc, blocked ? static_cast<int>(ERROR_ACCESS_DENIED) : kStagedFontsUnseen);
    EXPECT_EQ(tree.read("c/TCPIP/X11/miscPM/b.xfn"), "staged");
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kOldConfigTcp);
    EXPECT_EQ(tree.list("c"), kRootAfter);
  }
}

TEST(Run, LongLinesSurvive) {
  DriveTree tree("c");
  tree.mkdir("c/TCPIP");
  const std::string line(5000, 'L');
  const std::string config = "SET DISPLAY=old:0\r\n" + line + "\r\nSET X=" + std::string(1017, 'y') + "\r\n";
  tree.write("c/CONFIG.TCP", config);
  EXPECT_EQ(run_args({"C", "C:\\TCPIP", "myhost"}), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), "SET DISPLAY=myhost:0\r\n" + line + "\r\nSET X=" + std::string(1017, 'y') +
                                           "\r\nSET XFILES=C:\\TCPIP\\X11\r\n");
}

// ---- The built program --------------------------------------------------------

TEST(Binary, TypicalRun) {
  DriveTree tree("c");
  config_tree(tree, "SET DISPLAY=oldhost:0\r\n");
  const ChildEnd end = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
  EXPECT_EQ(end.status(), 0);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), "SET DISPLAY=myhost:0\r\nSET XFILES=C:\\TCPIP\\X11\r\n");
  EXPECT_EQ(tree.list("c"), kRootAfter);
  EXPECT_EQ(end.out + end.err, "");
}

TEST(Binary, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"C", "C:\\TCPIP"}, 255},                    // -1
      {{"C", "C:\\TCPIP", "myhost", "more"}, 255},  // -1
      {{"C", "", ""}, 0},
      {{"D", "C:\\TCPIP", "myhost"}, 256 - 3},  // no CONFIG.TCP on D:
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    DriveTree tree("cd");
    config_tree(tree, "SET DISPLAY=oldhost:0\r\n");
    const ChildEnd end = run_x11cfg(c.args);
    EXPECT_EQ(end.status(), c.status);
    EXPECT_EQ(end.out + end.err, "");  // the run prints nothing
  }
}

// The built program failed (EIO) or killed at the rename of the temporary
// file into the place of CONFIG.TCP, the old one deleted just before (the
// injection at the system call, by strace): CONFIG.TCP is missing, the
// record names the complete new text, and the next run puts it in place.
// Renamed by hand instead, an earlier run's empty temporary file once became
// CONFIG.TCP.
TEST(Binary, CutBetweenTheDeleteAndTheRenameIsFinishedByTheRerun) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* inject;
    int status;
  } cases[] = {{"error=EIO", static_cast<int>(ERROR_GEN_FAILURE)}, {"signal=SIGKILL", 128 + SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    DriveTree tree("c");
    config_tree(tree);
    // The run's second rename: the first puts the record in place.
    const ChildEnd cut = run_command("exec strace -qq -o /dev/null -e trace=renameat2 -e inject=renameat2:" +
                                     std::string(c.inject) + ":when=2 '" + built_program("x11cfg") +
                                     "' C 'C:\\TCPIP' myhost");
    EXPECT_EQ(cut.status(), c.status) << describe(cut) << cut.err;
    EXPECT_FALSE(tree.exists("c/CONFIG.TCP"));
    EXPECT_EQ(tree.read("c/0001"), kNewConfigTcp);
    EXPECT_TRUE(tree.exists("c/X11CFG.REC"));
    const ChildEnd rerun = run_x11cfg({"C", "C:\\TCPIP", "myhost"});
    EXPECT_EQ(rerun.status(), 0);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), kNewConfigTcp);
    EXPECT_EQ(tree.list("c"), kRootAfter);
  }
}

// A file-size limit makes the writes of the temporary file fail part way:
// CONFIG.TCP stays byte for byte as it was.
TEST(Binary, FileSizeLimitKeepsConfig) {
  DriveTree tree("c");
  std::string config = "SET DISPLAY=oldhost:0\r\n";
  while (config.size() < 400 * 1024) config += "REM a line that pads CONFIG.TCP out beyond the limit\r\n";
  config_tree(tree, config);
  // 32 KiB, far below the file's size; SIGXFSZ ignored, so the write fails
  // with EFBIG instead of ending the process.
  ProgramOptions limited;
  limited.before_exec = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 512, 64 * 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const int status = run_x11cfg({"C", "C:\\TCPIP", "myhost"}, limited).status();
  EXPECT_NE(status, 0);
  EXPECT_EQ(status, 256 - 2);
  EXPECT_EQ(tree.read("c/CONFIG.TCP"), config);
  EXPECT_EQ(tree.list("c"), kRootAfter);  // the part-written temporary file removed
}

}  // namespace
