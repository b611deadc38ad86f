// The line pattern language, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace {

struct MatchCase {
  const char* pattern;
  std::string text;
  int result;
  std::vector<std::string> captures;  // also checked after a failure: what was taken before it
};

const std::string display_pattern = " SET_DISPLAY = %s";
const std::string xfiles_pattern = " SET_XFILES = %s";

std::string repeat_pattern(int n) {
  std::string p;
  for (int i = 0; i < n; ++i) p += i == 0 ? "%s" : ",%s";
  return p;
}

std::string numbered_text(int n) {
  std::string t;
  for (int i = 1; i <= n; ++i) t += (i == 1 ? "" : ",") + std::to_string(i);
  return t;
}

std::vector<std::string> numbers(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i));
  return v;
}

TEST(MatchLine, Table) {
  alloc_tokens();
  const std::string p14 = repeat_pattern(14);
  const std::string p15 = repeat_pattern(15);
  const MatchCase cases[] = {
      // "_" wants at least one blank and takes the whole run.
      {"a_b", "a   b", 0, {}},
      {"a_b", "ab", -1, {}},
      {"a_b", "a\t\v\f\r\nb", 0, {}},
      {"a_b", "a\xa0" "b", -1, {}},  // bytes above 127 are never whitespace
      // A blank in the pattern takes any run, none included.
      {"a b", "ab", 0, {}},
      {"a b", "a \t b", 0, {}},
      // Letters fold for A-Z only.
      {"abc", "ABC", 0, {}},
      {"\xe9", "\xc9", -1, {}},
      {"\xe9", "\xe9", 0, {}},
      // Leftover text is fine; running out of text before the pattern ends too.
      {"ab", "abc", 0, {}},
      {"abc", "ab", 0, {}},
      {"abc", "", 0, {}},
      {"", "abc", 0, {}},
      {"%s", "", 0, {}},
      // "\" takes the next character literally; "%" without "s" is literal.
      {"a\\%s", "a%s", 0, {}},
      {"a\\_b", "a_b", 0, {}},
      {"a\\_b", "a b", -1, {}},
      {"%S", "%s", 0, {}},
      {"5%", "5%", 0, {}},
      // The terminator "_" is read as a space and takes one blank only.
      {"%s_", "one two", 1, {"one"}},
      {"%s_x", "one two", -1, {"one"}},
      {"%s_b", "a   b", -1, {"a"}},
      {"%s_", "one\ttwo", 1, {"one"}},
      // The terminator is compared exactly, case included.
      {"%sX", "abxcd", 1, {"abxcd"}},
      {"%sx", "abxcd", 1, {"ab"}},
      // "\" after "%s" is the terminator itself.
      {"%s\\", "ab\\c", 1, {"ab"}},
      // Blanks between "%s" and its terminator are skipped in the pattern,
      // so the blank before "=" stays in the capture.
      {"%s = %s", "key = val", 2, {"key ", "val"}},
      {"%s,%s", "a,b", 2, {"a", "b"}},
      {"%s,%s", "a", 1, {"a"}},
      // The settings' patterns.
      {" SET_DISPLAY = %s", "SET DISPLAY=myhost:0", 1, {"myhost:0"}},
      {" SET_DISPLAY = %s", "  set   display =  MYHOST:0", 1, {"MYHOST:0"}},
      {" SET_DISPLAY = %s", "SET\tDISPLAY\t=\tx y", 1, {"x y"}},
      {" SET_XFILES = %s", "SET XFILES = C:\\TCPIP\\X11  ", 1, {"C:\\TCPIP\\X11  "}},
      {" SET_DISPLAY = %s", "SETDISPLAY=x", -1, {}},
      {" SET_DISPLAY = %s", "REM SET DISPLAY=x", -1, {}},
      {" SET_DISPLAY = %s", "SET DISPLAYS=x", -1, {}},
      {" SET_DISPLAY = %s", "SET DISPLAY=", 0, {}},
      {" SET_DISPLAY = %s", "SET DISPLAY=   ", 0, {}},
      {" SET_XFILES = %s", "SET DISPLAY=x", -1, {}},
      // A capture is as long as its text.
      {" SET_XFILES = %s", "SET XFILES=" + std::string(5000, 'x'), 1, {std::string(5000, 'x')}},
      // Fourteen captures fit; a fifteenth fails the match.
      {p14.c_str(), numbered_text(14), 14, numbers(14)},
      {p15.c_str(), numbered_text(15), -1, numbers(14)},
      // Fifteen "%s" whose text runs out after fourteen make no fifteenth.
      {p15.c_str(), numbered_text(14), 14, numbers(14)},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string("pattern «") + c.pattern + "» text «" + c.text + "»");
    EXPECT_EQ(match_line(c.pattern, c.text), c.result);
    const int n = static_cast<int>(c.captures.size());
    for (int i = 0; i < n; ++i) EXPECT_EQ(token(i), c.captures[static_cast<std::size_t>(i)]);
    // The slot after the last capture reads as empty.
    EXPECT_EQ(token(n), "");
  }
}

// A shorter match after a longer one leaves nothing of the old captures.
TEST(MatchLine, EarlierCapturesDoNotLeak) {
  alloc_tokens();
  ASSERT_EQ(match_line("%s,%s,%s", "aaaa,bbbb,cccc"), 3);
  ASSERT_EQ(match_line("%s,%s", "x"), 1);
  EXPECT_EQ(token(0), "x");
  EXPECT_EQ(token(1), "");
  EXPECT_EQ(token(2), "");
  ASSERT_EQ(match_line("q", "x"), -1);
  EXPECT_EQ(token(0), "");
}

}  // namespace
