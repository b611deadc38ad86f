// The character classes, over all 256 byte values: case folding and
// whitespace as the C locale has them for ASCII, nothing above 127 touched.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>

#include "platform/ascii.h"

namespace {

TEST(Ascii, EveryByteAgainstTheCLocale) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  for (int i = 0; i < 256; ++i) {
    const auto u = static_cast<unsigned char>(i);
    const char c = static_cast<char>(u);
    const int want = i < 128 ? std::toupper(i) : i;
    EXPECT_EQ(ascii::fold(u), want) << i;
    EXPECT_EQ(static_cast<unsigned char>(ascii::fold(c)), want) << i;
    EXPECT_EQ(ascii::is_space(u), i < 128 && std::isspace(i) != 0) << i;
    EXPECT_EQ(ascii::is_space(c), ascii::is_space(u)) << i;
    EXPECT_EQ(ascii::is_letter(c), i < 128 && std::isalpha(i) != 0) << i;
  }
}

TEST(Ascii, SameFolded) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"misc", "MISC", true},
      {"Fonts.Dir", "fONTS.dIR", true},
      {"misc", "misc ", false},
      {"misc", "mis", false},
      {"[", "{", false},  // 0x5B and 0x7B differ in the case bit but are no letters
      {"@", "`", false},
      {"\xe4", "\xc4", false},  // letters of some code page: compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::same_folded(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
