// The process exit: buffered standard output written out, and the 8-bit
// exit status that never turns a failure into success.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/crt.h"

namespace {

struct Ended {
  int status;  // exit status, or -1 when not a normal exit
  std::string out;
};

// Forks a child whose standard output is a pipe, writes `text` through the
// text stream there and ends it with crt::exit_process(code).
Ended end_child(int code, const std::string& text) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    crt::text_write(crt::text_stdout(), text);
    crt::exit_process(code);
  }
  close(p[1]);
  Ended e{-1, ""};
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) e.out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
  return e;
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
    Ended e = end_child(c.code, "Couldn't allocate tokens!\n");
    EXPECT_EQ(e.status, c.status) << c.code;
    EXPECT_EQ(e.out, "Couldn't allocate tokens!\r\n") << c.code;
  }
}

}  // namespace
