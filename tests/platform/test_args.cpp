// The command-line splitter: every rule on one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/host.h"

namespace {

using Args = std::vector<std::string>;

// One row: `text` is split and must give exactly `want`; `what` only labels a failure.
struct Case {
  const char* what;
  std::string text;
  // An empty list means no argument at all, while {""} means one empty argument, which quotes
  // alone produce.
  Args want;
};

TEST(SplitArgs, Rules) {
  const Case cases[] = {
      {"plain words", "C C:\\TCPIP myhost", {"C", "C:\\TCPIP", "myhost"}},
      {"quoted blank", "C \"C:\\X WIN\" myhost", {"C", "C:\\X WIN", "myhost"}},
      {"backslash before the closing quote keeps quoting on", "C \"C:\\TCPIP\\\" myhost",
       {"C", "C:\\TCPIP\" myhost"}},
      {"empty quotes alone", "C \"\" myhost", {"C", "", "myhost"}},
      {"only empty quotes", "\"\"", {""}},
      {"empty text", "", {}},
      {"blanks only", " \t  ", {}},
      {"runs of blanks and tabs", "  a \t\t b\t", {"a", "b"}},
      {"tab inside quotes", "\"a\tb\"", {"a\tb"}},
      {"quote opens mid-word", "ab\"c d\"e f", {"abc de", "f"}},
      {"quotes inside a word vanish", "a\"\"b", {"ab"}},
      {"two quotes inside quotes only switch", "\"a\"\" b\"", {"a b"}},
      {"unterminated quote", "a \"b c", {"a", "b c"}},
      {"lone quote", "\"", {""}},
      {"quote at the end of a word", "a\"", {"a"}},
      {"1 backslash, quote", "a\\\"b", {"a\"b"}},
      {"2 backslashes, quote", "a\\\\\"b c\"", {"a\\b c"}},
      {"3 backslashes, quote", "a\\\\\\\"b c", {"a\\\"b", "c"}},
      {"4 backslashes, quote", "a\\\\\\\\\"b c\"", {"a\\\\b c"}},
      {"escaped quote inside quotes", "\"a\\\" b\"", {"a\" b"}},
      {"backslashes not before a quote", "C:\\TCPIP\\bin\\ a\\\\b \\\\", {"C:\\TCPIP\\bin\\", "a\\\\b", "\\\\"}},
      {"backslashes before a blank", "\"a\\\\ b\"", {"a\\\\ b"}},
      {"no wildcard expansion", "*.* ?", {"*.*", "?"}},
      {"bytes 128-255", "\xE9t\xE9 \xFF\x80", {"\xE9t\xE9", "\xFF\x80"}},
  };
  for (const Case& c : cases) EXPECT_EQ(host::split_args(c.text), c.want) << c.what;
}

TEST(SplitArgs, EveryHighByteIsCopied) {
  // An int counter can reach 256 and end the loop, and prints as a number on failure.
  for (int b = 128; b < 256; ++b) {
    std::string text = "x";
    text += static_cast<char>(b);
    text += "y \"";
    // The same byte again, now between quotes, so both states of the splitter meet it.
    text += static_cast<char>(b);
    text += '"';
    // Offsets 0 to 2 hold the bare word and 5 the quoted byte. The outer parentheses keep the
    // macro from splitting at the comma inside the braces.
    EXPECT_EQ(host::split_args(text), (Args{text.substr(0, 3), text.substr(5, 1)})) << b;
  }
}

}  // namespace
