// The CONFIG.TCP rewrite on a real drive tree: CONFIG.TCP in, the temporary
// file out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "fs/params.h"
#include "platform/crt.h"
#include "platform/fault.h"
#include "support/drive_tree.h"
#include "support/faults.h"
#include "support/params.h"

namespace {

using namespace std::string_literals;

const std::string D = "SET DISPLAY=myhost:0\r\n";
const std::string X = "SET XFILES=C:\\TCPIP\\X11\r\n";

struct Outcome {
  int result;
  bool temp_exists;
  std::string temp;    // the temporary file's bytes
  std::string config;  // CONFIG.TCP's bytes afterwards
  RunParams params;
};

// Runs the step on a fresh drive C: whose root holds `config` as CONFIG.TCP,
// reading it `read_size` bytes at a time (0: the stream's own size).
Outcome rewrite(const std::string& config, const std::string& host, const std::string& target,
                std::size_t read_size = 0) {
  DriveTree tree("c");
  crt::text_set_read_size(read_size);
  tree.write("c/CONFIG.TCP", config);
  alloc_tokens();
  Outcome o{};
  o.params = c_drive_params(host, target);
  o.result = update_config_tcp(o.params);
  crt::text_set_read_size(0);
  o.temp_exists = tree.exists("c/0001");
  if (o.temp_exists) o.temp = tree.read("c/0001");
  o.config = tree.read("c/CONFIG.TCP");
  return o;
}

struct RewriteCase {
  const char* what;
  std::string input;
  const char* host;
  const char* target;
  std::string output;
};

TEST(UpdateConfigTcp, RewriteTable) {
  const std::string l1022(1022, 'a'), l1023(1023, 'b'), l1024(1024, 'c'), l5000(5000, 'd');
  const std::string long_host(300, 'h');
  const std::string long_dir = "C:\\" + std::string(200, 'p');
  const RewriteCase cases[] = {
      {"equal value: copied, nothing appended", "SET DISPLAY=myhost:0\r\n", "myhost", "C:\\TCPIP", D + X},
      {"equal without regard to case", "  set   display =  MYHOST:0\r\n", "myhost", "C:\\TCPIP",
       "  set   display =  MYHOST:0\r\n" + X},
      {"other value rewritten", "SET DISPLAY=other:0\r\n", "myhost", "C:\\TCPIP", D + X},
      {"rewritten line has the plain form", "  set display = other:0\r\n", "myhost", "C:\\TCPIP", D + X},
      {"trailing blanks make the value differ", "SET XFILES = C:\\TCPIP\\X11  \r\n", "", "C:\\TCPIP", X},
      {"XFILES equal without regard to case", "set xfiles=c:\\tcpip\\x11\r\n", "", "C:\\TCPIP",
       "set xfiles=c:\\tcpip\\x11\r\n"},
      {"near misses are copied", "SETDISPLAY=x\r\nREM SET DISPLAY=x\r\nSET DISPLAYS=x\r\n", "myhost", "C:\\TCPIP",
       "SETDISPLAY=x\r\nREM SET DISPLAY=x\r\nSET DISPLAYS=x\r\n" + D + X},
      {"empty value: copied and appended", "SET DISPLAY=\r\n", "myhost", "C:\\TCPIP", "SET DISPLAY=\r\n" + D + X},
      {"blank value: copied and appended", "SET DISPLAY=   \r\n", "myhost", "C:\\TCPIP",
       "SET DISPLAY=   \r\n" + D + X},
      {"tabs are whitespace", "SET\tDISPLAY\t=\tx y\r\n", "myhost", "C:\\TCPIP", D + X},
      {"no host: DISPLAY lines not examined", "SET DISPLAY=x\r\n", "", "C:\\TCPIP", "SET DISPLAY=x\r\n" + X},
      {"two XFILES lines, first differs", "SET XFILES=D:\\OLD\\X11\r\nSET XFILES=C:\\TCPIP\\X11\r\n", "", "C:\\TCPIP",
       X + X},
      {"two XFILES lines, last differs", "SET XFILES=C:\\TCPIP\\X11\r\nSET XFILES=D:\\OLD\\X11\r\n", "", "C:\\TCPIP",
       X + X},
      {"DISPLAY appended before XFILES", "REM\r\n", "myhost", "C:\\TCPIP", "REM\r\n" + D + X},
      {"lines kept in place around rewrites", "A\r\nSET XFILES=old\r\nB\r\nSET DISPLAY=old\r\nC\r\n", "myhost",
       "C:\\TCPIP", "A\r\n" + X + "B\r\n" + D + "C\r\n"},
      {"target with its backslash", "", "", "C:\\TCPIP\\", X},
      {"empty target is the root", "", "", "", "SET XFILES=\\X11\r\n"},
      {"long host name", "SET DISPLAY=old\r\n", long_host.c_str(), "C:\\TCPIP", "SET DISPLAY=" + long_host + ":0\r\n" + X},
      {"long directory", "", "", long_dir.c_str(), "SET XFILES=" + long_dir + "\\X11\r\n"},
      // Text conventions.
      {"empty file", "", "myhost", "C:\\TCPIP", D + X},
      {"no final line end", "REM x", "", "C:\\TCPIP", "REM x\r\n" + X},
      {"bare LF", "A\nB\n", "", "C:\\TCPIP", "A\r\nB\r\n" + X},
      {"lone CR is data", "A\rB\r\n", "", "C:\\TCPIP", "A\rB\r\n" + X},
      {"CR at the very end is data", "A\r", "", "C:\\TCPIP", "A\r\r\n" + X},
      {"Ctrl-Z last is dropped", "A\r\n\x1a", "", "C:\\TCPIP", "A\r\n" + X},
      {"Ctrl-Z last, no line end", "A\x1a", "", "C:\\TCPIP", "A\r\n" + X},
      {"Ctrl-Z elsewhere is data", "A\x1a" "B\r\n\x1a\r\n", "", "C:\\TCPIP", "A\x1a" "B\r\n\x1a\r\n" + X},
      {"empty lines kept", "\r\n\n\r\n", "", "C:\\TCPIP", "\r\n\r\n\r\n" + X},
      // Long lines are copied whole, and matched whole.
      {"1022 characters", l1022 + "\r\n", "", "C:\\TCPIP", l1022 + "\r\n" + X},
      {"1023 characters", l1023 + "\r\n", "", "C:\\TCPIP", l1023 + "\r\n" + X},
      {"1024 characters", l1024 + "\r\n", "", "C:\\TCPIP", l1024 + "\r\n" + X},
      {"5000 characters", l5000 + "\r\n" + l1023, "", "C:\\TCPIP", l5000 + "\r\n" + l1023 + "\r\n" + X},
      {"long XFILES line rewritten whole", "SET XFILES=" + l5000 + "\r\n", "", "C:\\TCPIP", X},
      {"setting beyond 1023 characters still seen", std::string(1100, ' ') + "SET XFILES=x\r\n", "", "C:\\TCPIP", X},
      {"NUL ends the text the patterns see", "SET XFILES=C:\\TCPIP\\X11\0junk\r\n"s, "", "C:\\TCPIP",
       "SET XFILES=C:\\TCPIP\\X11\0junk\r\n"s},
      {"NUL inside the value", "SET XFILES=C:\0\r\n"s, "", "C:\\TCPIP", X},
      {"NUL before the name", "SET \0XFILES=x\r\n"s, "", "C:\\TCPIP", "SET \0XFILES=x\r\n"s + X},
      {"setting as the last line, bare LF", "A\r\nSET XFILES=x\n", "", "C:\\TCPIP", "A\r\n" + X},
      {"setting as the unterminated last line", "A\nset xfiles=C:\\tcpip\\x11", "", "C:\\TCPIP",
       "A\r\nset xfiles=C:\\tcpip\\x11\r\n"},
      {"setting with a Ctrl-Z last", "SET XFILES=C:\\TCPIP\\X11\x1a", "", "C:\\TCPIP", X},
      {"a lone CR at the end is part of the value", "SET XFILES=C:\\TCPIP\\X11\r", "", "C:\\TCPIP", X},
      {"last of several lines decides", "SET DISPLAY=myhost:0\nSET DISPLAY=\nSET DISPLAY=x\r\nSET DISPLAY=myhost:0\r\n",
       "myhost", "C:\\TCPIP", D + "SET DISPLAY=\r\n" + D + D + X},
      // Whitespace runs in a value count exactly, however long.
      {"value with blanks, equal", "SET XFILES=c:\\a  b\\x11\r\n", "", "C:\\A  B",
       "SET XFILES=c:\\a  b\\x11\r\n"},
      {"value with blanks, one more", "SET XFILES=c:\\a   b\\x11\r\n", "", "C:\\A  B",
       "SET XFILES=C:\\A  B\\X11\r\n"},
      {"value with blanks, many more", "SET XFILES=c:\\a" + std::string(3000, '\t') + "b\\x11\r\n", "",
       "C:\\A  B", "SET XFILES=C:\\A  B\\X11\r\n"},
      {"value with blanks, one fewer", "SET XFILES=c:\\a b\\x11\r\n", "", "C:\\A  B",
       "SET XFILES=C:\\A  B\\X11\r\n"},
      {"long blank runs around the name", std::string(2000, ' ') + "SET" + std::string(2000, '\t') + "XFILES" +
       std::string(2000, '\v') + "=" + std::string(2000, ' ') + "C:\\TCPIP\\X11\r\n", "", "C:\\TCPIP",
       std::string(2000, ' ') + "SET" + std::string(2000, '\t') + "XFILES" + std::string(2000, '\v') + "=" +
       std::string(2000, ' ') + "C:\\TCPIP\\X11\r\n"},
      {"long value just longer than the wanted one", "SET XFILES=C:\\TCPIP\\X11" + std::string(1, 'x') + "\r\n",
       "", "C:\\TCPIP", X},
      // The longest head the DISPLAY pattern takes (one blank at each of its
      // blank places), then a value one byte longer than the longer one
      // wanted: only the byte past that decides.
      {"longest head, value one byte longer", " SET DISPLAY = a-long-host-name:0x\r\n", "a-long-host-name",
       "C:\\TCPIP", "SET DISPLAY=a-long-host-name:0\r\n" + X},
      {"longest head, value equal", " SET DISPLAY = a-long-host-name:0\r\n", "a-long-host-name", "C:\\TCPIP",
       " SET DISPLAY = a-long-host-name:0\r\n" + X},
  };
  // Each case also with reads of a few bytes, so that every line end, CR LF
  // and setting falls across reads somewhere.
  for (std::size_t read_size : {0u, 2u, 3u, 7u, 64u}) {
    for (const RewriteCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(read_size));
      Outcome o = rewrite(c.input, c.host, c.target, read_size);
      EXPECT_EQ(o.result, 0);
      EXPECT_EQ(o.temp, c.output);
      EXPECT_EQ(o.config, c.input);  // CONFIG.TCP itself is only read
    }
  }
}

// Lines longer than the reads of the stream's own size: copied, matched and
// rewritten whole; a setting after more than a read of blanks is still seen,
// and kept as it was when it holds the value.
TEST(UpdateConfigTcp, LinesLongerThanAReadKeepTheirMeaning) {
  const std::size_t big = std::size_t{3} << 20;
  std::string blanks;
  for (std::size_t i = 0; i < big; ++i) blanks += (i % 3 == 0) ? '\t' : ' ';
  const RewriteCase cases[] = {
      {"long plain line, bare LF", std::string(big, 'a') + "\nB\r\n", "", "C:\\TCPIP",
       std::string(big, 'a') + "\r\nB\r\n" + X},
      {"long unterminated last line", "B\r\n" + std::string(big, 'a'), "", "C:\\TCPIP",
       "B\r\n" + std::string(big, 'a') + "\r\n" + X},
      {"long value rewritten", "SET XFILES=" + std::string(big, 'v') + "\r\nB\r\n", "", "C:\\TCPIP", X + "B\r\n"},
      {"long blanks, then the wanted value", blanks + "SET XFILES=C:\\TCPIP\\X11\r\nB\r\n", "", "C:\\TCPIP",
       blanks + "SET XFILES=C:\\TCPIP\\X11\r\nB\r\n"},
      {"long blanks, then another value", blanks + "SET XFILES=D:\\X11\nB\r\n", "", "C:\\TCPIP", X + "B\r\n"},
      {"long blanks, then no setting", blanks + "SET XFILESS=x\nB\r\n", "", "C:\\TCPIP",
       blanks + "SET XFILESS=x\r\nB\r\n" + X},
      {"long blanks ending the file", "B\r\n" + blanks, "", "C:\\TCPIP", "B\r\n" + blanks + "\r\n" + X},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = rewrite(c.input, c.host, c.target);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(o.temp == c.output);  // not EXPECT_EQ: megabytes in a failure message
  }
}

// A CR LF split between two reads is still one line end. The reads' size is
// the platform's; each of these lines puts its CR on the last byte of a
// buffer of that size.
TEST(UpdateConfigTcp, LineEndAcrossReadBoundaries) {
  for (std::size_t size : {512u, 1024u, 4096u, 65536u, 131072u, 1048576u, 2097152u}) {
    SCOPED_TRACE(size);
    std::string line(size - 1, 'x');
    Outcome o = rewrite(line + "\r\nnext\r\n", "", "C:\\TCPIP");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.temp, line + "\r\nnext\r\n" + X);
  }
}

TEST(UpdateConfigTcp, ParametersCompleted) {
  Outcome o = rewrite("", "myhost", "C:\\TCPIP");
  EXPECT_EQ(o.params.target_dir, "C:\\TCPIP\\");
  EXPECT_EQ(o.params.xfiles_dir, "C:\\TCPIP\\X11");
  o = rewrite("", "", "C:\\TCPIP\\");
  EXPECT_EQ(o.params.target_dir, "C:\\TCPIP\\");
  o = rewrite("", "", "");
  EXPECT_EQ(o.params.target_dir, "\\");
  EXPECT_EQ(o.params.xfiles_dir, "\\X11");
}

TEST(UpdateConfigTcp, MissingConfigGivesMinus3AndEmptyTemp) {
  DriveTree tree("c");
  alloc_tokens();
  RunParams p = c_drive_params("myhost", "");
  EXPECT_EQ(update_config_tcp(p), -3);
  ASSERT_TRUE(tree.exists("c/0001"));
  EXPECT_EQ(tree.read("c/0001"), "");
}

// The temporary file is created, never reused: an entry that took its name
// in the meantime is left exactly as it was.
TEST(UpdateConfigTcp, ExistingTempIsNotEmptied) {
  for (const char* existing : {"0001", "0001-hidden"}) {
    SCOPED_TRACE(existing);
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", "SET DISPLAY=old\r\n");
    tree.write("c/0001", "keep me");
    if (std::string(existing) == "0001-hidden") tree.set_dosattrib("c/0001", 0x2);
    alloc_tokens();
    RunParams p = c_drive_params("myhost", "");
    p.temp_path = "c:\\0001";  // the drive letter in lower case
    EXPECT_EQ(update_config_tcp(p), -2);
    EXPECT_EQ(tree.read("c/0001"), "keep me");
    EXPECT_EQ(tree.list("c"), (std::vector<std::string>{"0001", "CONFIG.TCP"}));
  }
}

TEST(UpdateConfigTcp, TempAsDirectoryGivesMinus2AndBothFailingGiveMinus3) {
  DriveTree tree("c");
  tree.mkdir("c/0001");
  alloc_tokens();
  RunParams p = c_drive_params("", "");
  tree.write("c/CONFIG.TCP", "A\r\n");
  EXPECT_EQ(update_config_tcp(p), -2);
  EXPECT_TRUE(tree.is_dir("c/0001"));
  std::filesystem::remove(tree.host("c/CONFIG.TCP"));
  EXPECT_EQ(update_config_tcp(p), -3);
}

// A failure anywhere on the way makes the step fail, so the caller keeps
// CONFIG.TCP: a read error -3, a failed write, flush or close of the
// temporary file -2. Reads of 4 KiB make the 300 KB file some 75 of them.
struct FaultCase {
  SeamFault fault;
  int result;
};

TEST(UpdateConfigTcp, FailuresOnTheWay) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "REM line " + std::to_string(i) + "\r\n";
  input += "SET DISPLAY=old\r\n";
  const FaultCase cases[] = {
      {{"text_read_block", 1, ERROR_READ_FAULT}, -3},
      {{"text_read_block", 40, ERROR_READ_FAULT}, -3},
      {{"text_read_block", 77, ERROR_READ_FAULT}, -3},  // the read that finds the end
      {{"text_write_raw", 1, ERROR_DISK_FULL}, -2},
      {{"text_write_raw", 30, ERROR_WRITE_FAULT}, -2},
      {{"text_write", 1, ERROR_DISK_FULL}, -2},  // the rewritten line
      {{"text_write", 2, ERROR_DISK_FULL}, -2},  // the appended setting
      {{"text_flush", 1, ERROR_DISK_FULL}, -2},
      {{"text_close", 2, ERROR_WRITE_FAULT}, -2},  // the temporary file's close (CONFIG.TCP's is the first)
      {{"text_open_read", 1, ERROR_SHARING_VIOLATION}, -3},
      {{"text_create_new", 1, ERROR_DISK_FULL}, -2},
  };
  crt::text_set_read_size(4096);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(std::string(c.fault.service) + " #" + std::to_string(c.fault.nth));
    DriveTree tree("c");
    tree.write("c/CONFIG.TCP", input);
    alloc_tokens();
    RunParams p = c_drive_params("myhost", "C:\\TCPIP");
    EXPECT_EQ(under_fault(c.fault, [&] { return update_config_tcp(p); }), c.result);
    EXPECT_EQ(tree.read("c/CONFIG.TCP"), input);
  }
  crt::text_set_read_size(0);
}

// A temporary file that cannot be created and a read failure: the read
// failure is the one reported.
TEST(UpdateConfigTcp, ReadFailureWinsOverTempFailure) {
  DriveTree tree("c");
  tree.write("c/CONFIG.TCP", "A\r\nB\r\nC\r\n");
  tree.write("c/0001", "x");
  alloc_tokens();
  RunParams p = c_drive_params("", "");  // C:\0001 exists: the create fails (-2)
  fault::reset();
  fault::arm_fail(2, ERROR_READ_FAULT, "text_read_block");
  EXPECT_EQ(update_config_tcp(p), -3);
  EXPECT_TRUE(fault::fired());
  fault::reset();
}

TEST(SettingHelpers, ReplaceAndAppend) {
  alloc_tokens();
  std::string line = "  set display = MyHost:0";
  ASSERT_EQ(match_line(" SET_DISPLAY = %s", line), 1);
  EXPECT_EQ(replace_setting(line, "SET DISPLAY", "myhost:0", token(0)), Setting::kept);
  EXPECT_EQ(line, "  set display = MyHost:0");
  EXPECT_EQ(replace_setting(line, "SET DISPLAY", "myhost:00", token(0)), Setting::rewritten);
  EXPECT_EQ(line, "SET DISPLAY=myhost:00");
  // The value compared is the one handed in, not whatever the matcher last
  // captured.
  line = "x";
  EXPECT_EQ(replace_setting(line, "SET X", "a b", "A B"), Setting::kept);
  EXPECT_EQ(replace_setting(line, "SET X", "a b", "a  b"), Setting::rewritten);
  EXPECT_EQ(line, "SET X=a b");

  DriveTree tree("c");
  APIRET err = 0;
  crt::TextFile* out = crt::text_create_new("C:\\OUT", &err);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(append_setting(out, Setting::kept, "SET X=", "a"), Setting::kept);
  EXPECT_EQ(append_setting(out, Setting::rewritten, "SET X=", "b"), Setting::rewritten);
  EXPECT_EQ(append_setting(out, Setting::missing, "SET X=", "c"), Setting::appended);
  ASSERT_EQ(crt::text_close(out), NO_ERROR);
  EXPECT_EQ(tree.read("c/OUT"), "SET X=c\r\n");
}

}  // namespace
