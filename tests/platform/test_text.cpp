// Text streams and the low-level open, on a real drive tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crt.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "support/child.h"
#include "support/drive_tree.h"

namespace {

using Lines = std::vector<std::string>;

// The loop's end alone doesn't tell the end of the file from a read error, as text_read_line
// returns false for both, so text_error is checked after it. A failed open gives the same empty
// list as an empty file; a caller that must tell them apart passes err_out.
Lines read_lines(const std::string& path, APIRET* err_out = nullptr) {
  // Starts at a value that is not NO_ERROR, so that an open which succeeds without storing its
  // result shows up in a caller expecting 0.
  APIRET err = 99;
  crt::TextFile* f = crt::text_open_read(path, &err);
  if (err_out != nullptr) *err_out = err;
  Lines lines;
  if (f == nullptr) return lines;
  std::string line;
  while (crt::text_read_line(f, line)) lines.push_back(line);
  EXPECT_EQ(crt::text_error(f), 0u) << path;
  EXPECT_EQ(crt::text_close(f), 0u) << path;
  return lines;
}

// `want` holds the lines as the reader hands them over: each line end is one "\n" within the
// string, and an entry without it is an unterminated last line.
struct ReadCase {
  const char* what;
  std::string bytes;
  Lines want;
};

TEST(TextRead, LineEndsAndCtrlZ) {
  // CR is dropped only directly before LF ("a\r\r\n" gives "a\r\n"), and Ctrl-Z only as the very
  // last byte of the file. Literals such as "a\x1A" "b" are split because the hex escape would
  // otherwise take the b as another digit.
  const ReadCase cases[] = {
      {"CR LF", "a\r\nb\r\n", {"a\n", "b\n"}},
      {"LF alone, last line without end", "a\nb", {"a\n", "b"}},
      {"lone CR is data", "a\rb\r\n", {"a\rb\n"}},
      {"CR as the last byte", "a\r", {"a\r"}},
      {"CR before CR LF", "a\r\r\n", {"a\r\n"}},
      {"empty lines", "\n\r\n\n", {"\n", "\n", "\n"}},
      {"empty file", "", {}},
      {"Ctrl-Z after the last line end", "a\r\n\x1A", {"a\n"}},
      {"Ctrl-Z ends an unterminated line", "a\x1A", {"a"}},
      {"Ctrl-Z alone", "\x1A", {}},
      {"Ctrl-Z inside a line", "a\x1A" "b\n", {"a\x1A" "b\n"}},
      {"Ctrl-Z before a line end", "a\x1A\r\n", {"a\x1A\n"}},
      {"only the last of two Ctrl-Z", "a\x1A\x1A", {"a\x1A"}},
      {"NUL bytes kept", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
  };
  DriveTree tree;
  for (const ReadCase& c : cases) {
    tree.write("c/t.txt", c.bytes);
    // The file was written as t.txt, so this also checks that the lookup ignores case.
    EXPECT_EQ(read_lines("C:\\T.TXT"), c.want) << c.what;
  }
}

// The stream's buffer size is its own business: every power of two from
// 512 bytes to 1 MiB is tried, so one of them puts the pair of bytes on
// either side of a refill, or the Ctrl-Z exactly at its end.
TEST(TextRead, BufferBoundaries) {
  DriveTree tree;
  for (std::size_t p = 512; p <= (1u << 20); p *= 2) {
    // One byte short of p, so that what follows straddles the boundary: for p = 512 the a's fill
    // offsets 0 to 510, a CR lands on 511 and its LF on 512. The cases that add an "x" move the
    // next byte to offset p itself.
    const std::string a(p - 1, 'a');
    const ReadCase cases[] = {
        {"CR last of one read, LF first of the next", a + "\r\nb\r\n", {a + "\n", "b\n"}},
        {"lone CR at the end of a read", a + "\rb", {a + "\rb"}},
        {"LF first of a read", a + "x\nb", {a + "x\n", "b"}},
        {"Ctrl-Z last byte, at the end of a read", a + "\x1A", {a}},
        {"Ctrl-Z last byte, alone in a read", a + "x\x1A", {a + "x"}},
        {"Ctrl-Z at the end of a read, more follows", a + "\x1A" "b", {a + "\x1A" "b"}},
        {"Ctrl-Z at the end of a read, line end follows", a + "\x1A\r\n", {a + "\x1A\n"}},
    };
    for (const ReadCase& c : cases) {
      tree.write("c/t.txt", c.bytes);
      EXPECT_EQ(read_lines("C:\\t.txt"), c.want) << c.what << ", size " << p;
    }
  }
}

TEST(TextWrite, LfBecomesCrLfAndNothingIsAdded) {
  DriveTree tree;
  APIRET err = 99;
  crt::TextFile* f = crt::text_open_write("C:\\OUT.TXT", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0u);
  // Every LF gets a CR, even one that already has it: "b\r\n" is stored as "b\r\r\n".
  EXPECT_EQ(crt::text_write(f, "a\nb\r\nc"), 0u);
  EXPECT_EQ(crt::text_write(f, ""), 0u);
  EXPECT_EQ(crt::text_write(f, "\n\nd"), 0u);
  EXPECT_EQ(crt::text_close(f), 0u);
  EXPECT_EQ(tree.read("c/OUT.TXT"), "a\r\nb\r\r\nc\r\n\r\nd");

  // Many lines and one text larger than any buffer, read back unchanged.
  std::string big, want;
  Lines lines;
  // The lines come to 1,488,890 bytes before the CRs are added, more than the 1 MiB that the
  // boundary test takes as its largest buffer size.
  for (int i = 0; i < 100000; ++i) {
    std::string line = "SET LINE=" + std::to_string(i) + "\n";
    big += line;
    want += line.substr(0, line.size() - 1) + "\r\n";
    lines.push_back(line);
  }
  f = crt::text_open_write("C:\\out.txt", &err);
  ASSERT_NE(f, nullptr);
  // The single byte first makes the large text start behind earlier output, so a large write that
  // overtook it would show in the comparison.
  EXPECT_EQ(crt::text_write(f, "x"), 0u);
  EXPECT_EQ(crt::text_write(f, big), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(crt::text_write(f, lines[static_cast<std::size_t>(i)]), 0u);
  EXPECT_EQ(crt::text_flush(f, true), 0u);
  EXPECT_EQ(crt::text_close(f), 0u);
  std::string expect = "x" + want;
  for (int i = 0; i < 1000; ++i) expect += "SET LINE=" + std::to_string(i) + "\r\n";
  EXPECT_EQ(tree.read("c/OUT.TXT"), expect);
  // The second open, spelled in lower case, must have reused OUT.TXT instead of making a second
  // file beside it.
  EXPECT_EQ(tree.list("c"), std::vector<std::string>{"OUT.TXT"});
}

TEST(TextOpen, CreateNewAndErrors) {
  DriveTree tree;
  tree.write("c/exist.txt", "keep");
  tree.mkdir("c/Dir");
  APIRET err = 0;
  // A name that exists in another case counts as taken, and the refusal must come before anything
  // is truncated, hence the look at the contents.
  EXPECT_EQ(crt::text_create_new("C:\\EXIST.TXT", &err), nullptr);
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  EXPECT_EQ(tree.read("c/exist.txt"), "keep");
  EXPECT_EQ(crt::text_create_new("C:\\dir", &err), nullptr);
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);

  crt::TextFile* f = crt::text_create_new("C:\\Dir\\New.Txt", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(crt::text_write(f, "n\n"), 0u);
  EXPECT_EQ(crt::text_close(f), 0u);
  EXPECT_EQ(tree.read("c/Dir/New.Txt"), "n\r\n");

  // Opening for writing empties the existing file of any spelling.
  f = crt::text_open_write("C:\\Exist.Txt", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(crt::text_close(f), 0u);
  EXPECT_EQ(tree.read("c/exist.txt"), "");
  EXPECT_EQ(tree.list("c"), (std::vector<std::string>{"Dir", "exist.txt"}));

  EXPECT_EQ(crt::text_open_read("C:\\missing.txt", &err), nullptr);
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(crt::text_open_read("C:\\nodir\\x.txt", &err), nullptr);
  EXPECT_EQ(err, ERROR_PATH_NOT_FOUND);
  // The call before left ERROR_PATH_NOT_FOUND here; without the reset the last check would hold
  // even if the open stored nothing.
  err = NO_ERROR;
  EXPECT_EQ(crt::text_open_read("C:\\Dir", &err), nullptr);  // a directory is no file
  EXPECT_NE(err, NO_ERROR);
}

// The bytes go straight to the descriptor, so `after` is the whole file as stored. A final Ctrl-Z
// has to go before an append: with XYZ behind it, it would no longer be the last byte and would be
// read as data.
TEST(LowLevelOpen, AppendRemovesFinalCtrlZ) {
  struct Case {
    const char* what;
    const char* before;  // null: no file
    crt::OpenMode mode;
    const char* after;
  };
  const Case cases[] = {
      {"append after a final Ctrl-Z", "abc\x1A", crt::OPEN_APPEND_CREATE, "abcXYZ"},
      {"append keeps an inner Ctrl-Z", "a\x1A" "b", crt::OPEN_APPEND_CREATE, "a\x1A" "bXYZ"},
      {"append to a plain file", "abc", crt::OPEN_APPEND_CREATE, "abcXYZ"},
      {"append creates", nullptr, crt::OPEN_APPEND_CREATE, "XYZ"},
      {"truncate", "old contents", crt::OPEN_CREATE_TRUNC, "XYZ"},
      {"truncate creates", nullptr, crt::OPEN_CREATE_TRUNC, "XYZ"},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so that the cases with a null `before` really start without the
    // file.
    DriveTree tree;
    if (c.before != nullptr) tree.write("c/cap.txt", c.before);
    int h = crt::open_handle("C:\\cap.txt", c.mode);
    ASSERT_GE(h, 0) << c.what;
    // The flag makes an exec close the handle. The text is what a failure prints, not what is
    // expected.
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0) << c.what << ": inherited by children";
    EXPECT_EQ(write(h, "XYZ", 3), 3) << c.what;
    EXPECT_EQ(crt::close_handle(h), 0u) << c.what;
    EXPECT_EQ(tree.read("c/cap.txt"), c.after) << c.what;
  }
  DriveTree tree;
  EXPECT_EQ(crt::open_handle("C:\\nodir\\cap.txt", crt::OPEN_APPEND_CREATE), -1);
  // The -1 of a failed open may be passed on to close_handle, which must answer with an error, not
  // success.
  EXPECT_NE(crt::close_handle(-1), 0u);
}

TEST(TextOpen, NullDevice) {
  DriveTree tree;
  const int fds = open_descriptors();
  APIRET err = 99;
  for (const char* name : {"NUL", "nul", "C:\\DEV\\NUL", "\\dev\\nul"}) {
    crt::TextFile* f = crt::text_open_write(name, &err);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(crt::text_write(f, std::string(100000, 'x') + "\n"), 0u) << name;
    EXPECT_EQ(crt::text_flush(f, true), 0u) << name;
    EXPECT_EQ(crt::text_close(f), 0u) << name;
    // An open that failed would give no lines either, so the error is checked as well.
    EXPECT_EQ(read_lines(name, &err), Lines{}) << name;
    EXPECT_EQ(err, 0u) << name;
    int h = crt::open_handle(name, crt::OPEN_APPEND_CREATE);
    ASSERT_GE(h, 0) << name;
    EXPECT_EQ(crt::close_handle(h), 0u);
  }
  EXPECT_EQ(tree.list("c"), std::vector<std::string>{});
  EXPECT_EQ(open_descriptors(), fds);
}

// A write the file system refuses (here: over the file size limit) shows in
// the stream's error and in text_close, also when the data was still
// buffered when the program thought it had written it.
TEST(TextWrite, FailureReportedAtFlushAndClose) {
  DriveTree tree;
  // The file size limit and the signal setting hold for the whole process, so they are set in a
  // child. Each return value numbers the step that failed and reaches the parent as the exit
  // status.
  const ChildEnd end = in_child([] {
    // By default SIGXFSZ ends the process; ignored, it lets the write over the limit return an
    // error.
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 1;
    APIRET err = 0;
    // Small: all of it buffered, the failure comes at the close.
    crt::TextFile* f = crt::text_open_write("C:\\A.TXT", &err);
    if (f == nullptr) return 2;
    // Success here needs a stream that holds 2000 bytes back; one that wrote them at once would
    // meet the 1000-byte limit already and end in step 3.
    if (crt::text_write(f, std::string(2000, 'a')) != 0) return 3;
    APIRET rc = crt::text_close(f);
    if (rc == 0) return 4;
    // Durable flush reports it too, and the close repeats the first failure.
    f = crt::text_open_write("C:\\B.TXT", &err);
    if (crt::text_write(f, std::string(2000, 'b')) != 0) return 5;
    rc = crt::text_flush(f, true);
    if (rc == 0 || crt::text_error(f) != rc) return 6;
    if (crt::text_write(f, "more\n") != rc) return 7;
    if (crt::text_close(f) != rc) return 8;
    // Large: a write itself fails, and the error sticks.
    f = crt::text_open_write("C:\\C.TXT", &err);
    APIRET first = 0;
    // Up to 100 writes of 10,001 bytes, about 1 MB in all, so that a buffer smaller than that must
    // be written out and the loop stops at the first failure.
    for (int i = 0; i < 100 && first == 0; ++i) first = crt::text_write(f, std::string(10000, 'c') + "\n");
    if (first == 0 || crt::text_error(f) != first) return 9;
    if (crt::text_close(f) != first) return 10;
    return 0;
  });
  EXPECT_EQ(end.status(), 0) << "failed step " << end.status();
}

TEST(TextFault, SeamFailsLikeARealFailure) {
  DriveTree tree;
  tree.write("c/in.txt", "one\r\ntwo\r\n");
  // The drive map keeps a drive's root open from its first use: count after it.
  ASSERT_EQ(DosSetCurrentDir("C:\\"), 0u);
  const int fds = open_descriptors();
  APIRET err = 0;

  // An armed failure strikes one call and is then used up: the same open succeeds right after it.
  fault::arm_fail(1, ERROR_SHARING_VIOLATION, "text_open_read");
  EXPECT_EQ(crt::text_open_read("C:\\IN.TXT", &err), nullptr);
  EXPECT_EQ(err, ERROR_SHARING_VIOLATION);

  crt::TextFile* f = crt::text_open_read("C:\\IN.TXT", &err);
  ASSERT_NE(f, nullptr);
  std::string line;
  EXPECT_TRUE(crt::text_read_line(f, line));
  // The line "two" is still unread, so the false that follows comes from the fault and not from
  // the end of the file.
  fault::arm_fail(1, ERROR_READ_FAULT, "text_read_line");
  EXPECT_FALSE(crt::text_read_line(f, line));
  EXPECT_EQ(crt::text_error(f), ERROR_READ_FAULT);
  EXPECT_FALSE(crt::text_read_line(f, line)) << "a read error is sticky";
  EXPECT_EQ(crt::text_close(f), ERROR_READ_FAULT);

  f = crt::text_open_write("C:\\OUT.TXT", &err);
  ASSERT_NE(f, nullptr);
  fault::arm_fail(1, ERROR_DISK_FULL, "text_write");
  EXPECT_EQ(crt::text_write(f, "a\n"), ERROR_DISK_FULL);
  // The seam is spent by now; the second write fails only because the stream keeps its first
  // error, which the close returns too.
  EXPECT_EQ(crt::text_write(f, "b\n"), ERROR_DISK_FULL);
  EXPECT_EQ(crt::text_close(f), ERROR_DISK_FULL);

  // A failed close still releases the stream and its descriptor.
  f = crt::text_open_write("C:\\OUT.TXT", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(crt::text_write(f, "a\n"), 0u);
  fault::arm_fail(1, ERROR_WRITE_FAULT, "text_close");
  EXPECT_EQ(crt::text_close(f), ERROR_WRITE_FAULT);
  EXPECT_EQ(open_descriptors(), fds);

  fault::arm_fail(1, ERROR_WRITE_FAULT, "flush_dir");
  EXPECT_EQ(crt::flush_dir("C:\\"), ERROR_WRITE_FAULT);
  // With no stream to keep the error, a failed flush_dir leaves nothing behind and the next one
  // succeeds.
  EXPECT_EQ(crt::flush_dir("C:\\"), 0u);
  fault::arm_fail(1, ERROR_TOO_MANY_OPEN_FILES, "open_handle");
  EXPECT_EQ(crt::open_handle("C:\\cap.txt", crt::OPEN_CREATE_TRUNC), -1);
  int h = crt::open_handle("C:\\cap.txt", crt::OPEN_CREATE_TRUNC);
  ASSERT_GE(h, 0);
  fault::arm_fail(1, ERROR_WRITE_FAULT, "close_handle");
  // The descriptor is released even though the close reports a failure, as the count below shows,
  // so the handle must not be closed a second time.
  EXPECT_EQ(crt::close_handle(h), ERROR_WRITE_FAULT);
  EXPECT_EQ(open_descriptors(), fds);
}

}  // namespace
