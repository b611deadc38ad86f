// The process exit: buffered standard output written out, and the 8-bit
// exit status that never turns a failure into success.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/crt.h"
#include "support/child.h"

namespace {

// A child whose standard output is captured writes `text` through the text
// stream there and ends with crt::exit_process(code).
ChildEnd end_child(int code, const std::string& text) {
  return in_child(
      [&] {
        crt::text_write(crt::text_stdout(), text);
        crt::exit_process(code);
        return 99;  // not reached
      },
      {.capture = true});
}

TEST(ExitProcess, StatusKeepsLowBitsButNeverTurnsAFailureIntoZero) {
  const struct {
    int code;
    int status;
  } cases[] = {
      {0, 0},     {3, 3},       {-1, 255},   {-2, 254},   {-3, 253},         {255, 255},
      {256, 255}, {257, 1},     {512, 255},  {-256, 255}, {INT_MIN, 255},    {INT_MAX, 255},
  };
  for (const auto& c : cases) {
    ChildEnd e = end_child(c.code, "Couldn't allocate tokens!\n");
    EXPECT_EQ(e.code, c.status) << c.code << ": " << describe(e);
    EXPECT_EQ(e.out, "Couldn't allocate tokens!\r\n") << c.code;
  }
}

}  // namespace
