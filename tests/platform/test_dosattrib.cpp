// Samba 4's binary user.DOSATTRIB: its attribute bits are read, and a change
// of the attributes writes the same form back with its other fields kept.
// The values are made here by the encoding rules (NDR, little-endian, each
// number at a multiple of its size up to 4), not by the code under test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/os2.h"
#include "support/drive_tree.h"

namespace {

struct Field {
  int size;  // 4 or 8
  std::uint64_t value;
};

void pad_to(std::string& s, std::size_t n) {
  while (s.size() % n != 0) s += '\0';
}

void put(std::string& s, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
}

// attrib_hex and its NUL, version and level (the union's switch, the same
// number), then the info struct's fields and `tail` (a string field and
// what follows it).
std::string samba(const std::string& hex, std::uint16_t version, const std::vector<Field>& fields,
                  const std::string& tail = "", std::uint16_t level = 0) {
  std::string s = hex;
  s += '\0';
  pad_to(s, 2);
  put(s, version, 2);
  put(s, level != 0 ? level : version, 2);
  pad_to(s, 4);
  for (const Field& f : fields) put(s, f.value, f.size);
  return s + tail;
}

constexpr std::uint64_t kCreate = 0x01d6bdd58116bc9aULL;  // an NTTIME
constexpr std::uint64_t kChange = 0x01d6443d39bd7734ULL;

// Version 1: attrib, ea_size, size, alloc_size, create_time, change_time.
std::string v1(const std::string& hex, std::uint32_t attrib) {
  return samba(hex, 1, {{4, attrib}, {4, 0}, {8, 0x1234}, {8, 0x2000}, {8, kCreate}, {8, kChange}});
}
// Version 2 (only ever read by Samba): flags, attrib, ea_size, size,
// alloc_size, three times, a UTF-8 name.
std::string v2(const std::string& hex, std::uint32_t attrib, const std::string& name = std::string("na\xc3\xafve", 6)) {
  return samba(hex, 2, {{4, 1}, {4, attrib}, {4, 0}, {8, 7}, {8, 4096}, {8, kCreate}, {8, kChange}, {8, kChange}},
               name + '\0');
}
// Version 3: valid_flags, attrib, ea_size, size, alloc_size, create_time,
// change_time.
std::string v3(const std::string& hex, std::uint32_t valid, std::uint32_t attrib) {
  return samba(hex, 3, {{4, valid}, {4, attrib}, {4, 0}, {8, 0}, {8, 0}, {8, kCreate}, {8, 0}});
}
// Version 4: valid_flags, attrib, itime, create_time.
std::string v4(std::uint32_t valid, std::uint32_t attrib) {
  return samba("", 4, {{4, valid}, {4, attrib}, {8, kChange}, {8, kCreate}});
}
// Version 5: valid_flags, attrib, create_time.
std::string v5(std::uint32_t valid, std::uint32_t attrib, std::uint16_t level = 0) {
  return samba("", 5, {{4, valid}, {4, attrib}, {8, kCreate}}, "", level);
}

std::string value_of(const DriveTree& t, const std::string& rel) {
  char v[512];
  ssize_t n = ::lgetxattr(t.host(rel).c_str(), "user.DOSATTRIB", v, sizeof v);
  return n < 0 ? "(none)" : std::string(v, static_cast<std::size_t>(n));
}

std::string hex_dump(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(SambaDosAttrib, EveryVersionIsReadAndRewrittenInItsOwnForm) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of TMPDIR has no user extended attributes";
  constexpr ULONG H = FILE_HIDDEN, S = FILE_SYSTEM, A = FILE_ARCHIVED;
  struct Case {
    const char* name;
    std::string before;
    ULONG seen;   // hidden, system, archived as the platform reports them
    USHORT set;   // what DosSetFileMode is given
    std::string after;
  } cases[] = {
      // The hex text changes length with the bits, and everything after it moves.
      {"v1", v1("0x22", 0x22), H | A, S, v1("0x4", 0x4)},
      {"v2", v2("0x2", 0x2), H, A, v2("0x20", 0x20)},
      // Longer than the first read's buffer (a long name): read whole.
      {"v2_long_name", v2("0x2", 0x2, std::string(300, 'n')), H, A, v2("0x20", 0x20, std::string(300, 'n'))},
      {"v3", v3("0x20", 0x11, 0x20), A, H | S, v3("0x6", 0x11, 0x6)},
      // attrib not valid: no attributes; setting them makes it valid.
      {"v3_attrib_not_valid", v3("", 0x10, 0x22), 0, H, v3("0x2", 0x11, 0x2)},
      // Samba's directory bit is kept.
      {"v4", v4(0x51, 0x12), H, FILE_NORMAL, v4(0x51, 0x10)},
      // No bit left: the form stays, with its times.
      {"v5", v5(0x11, 0x24), S | A, FILE_NORMAL, v5(0x11, 0x0)},
      // Read-only not asked for: Samba's read-only bit goes too.
      {"v5_read_only_cleared", v5(0x11, 0x21), A, H, v5(0x11, 0x2)},
      {"v5_attrib_not_valid", v5(0x10, 0x2), 0, A, v5(0x11, 0x20)},
      // Neither form (the switch disagrees with the version, a cut value):
      // no attributes, and the value gives way to the text form.
      {"level_differs", v5(0x11, 0x2, 4), 0, H, "0x2"},
      {"cut", v3("0x20", 0x11, 0x20).substr(0, 40), 0, S, "0x4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.write("c/f", "");
    ASSERT_EQ(::lsetxattr(t.host("c/f").c_str(), "user.DOSATTRIB", c.before.data(), c.before.size(), 0), 0);
    FILESTATUS3 st{};
    ASSERT_EQ(DosQueryPathInfo("C:\\f", FIL_STANDARD, &st, sizeof st), NO_ERROR);
    EXPECT_EQ(st.attrFile & (H | S | A), c.seen);
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 found{};
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst("C:\\f*", &h, FILE_READONLY | H | S | A, &found, sizeof found, &count, FIL_STANDARD),
              NO_ERROR);
    DosFindClose(h);
    EXPECT_EQ(found.attrFile & (H | S | A), c.seen);

    ASSERT_EQ(DosSetFileMode("C:\\f", c.set, 0), NO_ERROR);
    EXPECT_EQ(hex_dump(value_of(t, "c/f")), hex_dump(c.after));
    ASSERT_EQ(DosQueryPathInfo("C:\\f", FIL_STANDARD, &st, sizeof st), NO_ERROR);
    EXPECT_EQ(st.attrFile & (H | S | A), c.set & (H | S | A));
    ::unlink(t.host("c/f").c_str());
  }
}

// A value that does not change is not written: one in neither form stays
// byte for byte when the attributes it stands for (none) are kept.
TEST(SambaDosAttrib, AnUnknownValueIsLeftAloneUnlessTheAttributesChange) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of TMPDIR has no user extended attributes";
  t.write("c/f", "");
  const std::string odd = v5(0x11, 0x2, 9);
  ASSERT_EQ(::lsetxattr(t.host("c/f").c_str(), "user.DOSATTRIB", odd.data(), odd.size(), 0), 0);
  ASSERT_EQ(DosSetFileMode("C:\\f", FILE_NORMAL, 0), NO_ERROR);
  EXPECT_EQ(value_of(t, "c/f"), odd);
}

// Read-only is the owner-write bit or the DOS attribute's read-only bit, in
// either form (Samba keeps it only there); a file read-only either way is
// refused a delete and a copy onto it. Setting or clearing read-only sets
// the mode and Samba's form both; the text form only ever loses the bit,
// and read-only alone makes no attribute. A directory's read-only is its
// mode alone.
TEST(SambaDosAttrib, ReadOnlyIsTheModeOrTheAttributeAndSetsBoth) {
  DriveTree t("c");
  if (!have_user_xattrs(t)) GTEST_SKIP() << "the file system of TMPDIR has no user extended attributes";
  constexpr ULONG R = FILE_READONLY, A = FILE_ARCHIVED;
  const std::string none = "(none)";
  struct Case {
    const char* name;
    bool mode_writable;  // the owner-write bit before
    std::string before;  // user.DOSATTRIB before, none for no value
    bool seen;           // read-only as the platform reports it
    USHORT set;          // what DosSetFileMode is given
    std::string after;
    bool writable_after;
  } cases[] = {
      {"v5_read_only_cleared", true, v5(0x11, 0x21), true, A, v5(0x11, 0x20), true},
      {"v5_read_only_set", true, v5(0x11, 0x20), false, R | A, v5(0x11, 0x21), false},
      {"v5_attrib_not_valid", true, v5(0x10, 0x1), false, R, v5(0x11, 0x1), false},
      {"v4_read_only_cleared", true, v4(0x51, 0x1), true, FILE_NORMAL, v4(0x51, 0x0), true},
      {"v3_read_only_cleared", true, v3("0x21", 0x11, 0x21), true, A, v3("0x20", 0x11, 0x20), true},
      {"v1_read_only_set", true, v1("0x0", 0x0), false, R, v1("0x1", 0x1), false},
      {"v2_read_only_seen", true, v2("0x1", 0x1), true, FILE_NORMAL, v2("0x0", 0x0), true},
      {"mode_and_v5_both_cleared", false, v5(0x11, 0x1), true, FILE_NORMAL, v5(0x11, 0x0), true},
      {"mode_alone_set", true, v5(0x11, 0x0), false, R, v5(0x11, 0x1), false},
      {"text_read_only_cleared", true, "0x21", true, A, "0x20", true},
      {"text_gets_no_read_only", true, "0x20", false, R | A, "0x20", false},
      {"no_value_read_only_alone", true, none, false, R, none, false},
      {"no_value_mode_read_only", false, none, true, FILE_NORMAL, none, true},
  };
  t.write("c/src", "new bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.write("c/f", "old bytes");
    ::chmod(t.host("c/f").c_str(), c.mode_writable ? 0644 : 0444);
    if (c.before != none) {
      ASSERT_EQ(::lsetxattr(t.host("c/f").c_str(), "user.DOSATTRIB", c.before.data(), c.before.size(), 0), 0);
    }
    FILESTATUS3 st{};
    ASSERT_EQ(DosQueryPathInfo("C:\\f", FIL_STANDARD, &st, sizeof st), NO_ERROR);
    EXPECT_EQ((st.attrFile & R) != 0, c.seen);
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 found{};
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst("C:\\f", &h, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | A, &found, sizeof found, &count,
                           FIL_STANDARD),
              NO_ERROR);
    DosFindClose(h);
    EXPECT_EQ((found.attrFile & R) != 0, c.seen);
    if (c.seen) {
      // Refused, and the file as it was.
      EXPECT_EQ(DosDelete("C:\\f"), ERROR_ACCESS_DENIED);
      EXPECT_EQ(DosCopy("C:\\src", "C:\\f", DCPY_EXISTING), ERROR_ACCESS_DENIED);
      EXPECT_EQ(t.read("c/f"), "old bytes");
    }

    ASSERT_EQ(DosSetFileMode("C:\\f", c.set, 0), NO_ERROR);
    EXPECT_EQ(hex_dump(value_of(t, "c/f")), hex_dump(c.after));
    struct stat host {};
    ASSERT_EQ(::lstat(t.host("c/f").c_str(), &host), 0);
    EXPECT_EQ((host.st_mode & S_IWUSR) != 0, c.writable_after);
    ASSERT_EQ(DosQueryPathInfo("C:\\f", FIL_STANDARD, &st, sizeof st), NO_ERROR);
    EXPECT_EQ(st.attrFile & R, c.set & R);
    if ((c.set & R) == 0) {
      EXPECT_EQ(DosDelete("C:\\f"), NO_ERROR);
    }
    ::unlink(t.host("c/f").c_str());
  }

  // Samba's bit on a folder (Windows sets it on customised ones) does not
  // make the directory read-only.
  t.mkdir("c/d");
  const std::string dir = v5(0x11, 0x11);
  ASSERT_EQ(::lsetxattr(t.host("c/d").c_str(), "user.DOSATTRIB", dir.data(), dir.size(), 0), 0);
  FILESTATUS3 st{};
  ASSERT_EQ(DosQueryPathInfo("C:\\d", FIL_STANDARD, &st, sizeof st), NO_ERROR);
  EXPECT_EQ(st.attrFile & (R | FILE_DIRECTORY), FILE_DIRECTORY);
  EXPECT_EQ(DosDeleteDir("C:\\d"), NO_ERROR);
}

}  // namespace
