// measure: runs a command several times and prints its best wall time and
// its peak resident size.
//
//   measure [-n REPS] [-b SECONDS] [-p PREPARE] [-i IN] [-o OUT] -- PROGRAM ARGS...
//
// Before each repetition PREPARE runs under /bin/sh (untimed) so that a run
// that changes its tree gets a fresh one. PROGRAM is started directly, with
// standard input from IN and standard output into OUT (created or emptied)
// when given, so no shell start-up is counted. A repetition that exits with
// a non-zero status stops the measurement: timing a failure would be
// meaningless.
// With -b, no further repetition starts once the timed runs together took
// SECONDS: a run of minutes is measured once.
//
// Output, one line: "<best seconds> <peak RSS in KiB over all repetitions>
// <repetitions run>".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: measure [-n REPS] [-b SECONDS] [-p PREPARE] [-i IN] [-o OUT] -- PROGRAM ARGS...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  double budget = 0;
  std::string prepare, in, out;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") { ++i; break; }
    if (i + 1 >= argc) usage();
    if (a == "-n") reps = std::atoi(argv[++i]);
    else if (a == "-b") budget = std::atof(argv[++i]);
    else if (a == "-p") prepare = argv[++i];
    else if (a == "-i") in = argv[++i];
    else if (a == "-o") out = argv[++i];
    else usage();
  }
  if (i >= argc || reps < 1) usage();
  char** cmd = argv + i;

  double best = 1e300;
  double spent = 0;
  int done = 0;
  long peak_kib = 0;
  for (int r = 0; r < reps; ++r) {
    if (!prepare.empty()) {
      const int rc = std::system(prepare.c_str());
      if (rc != 0) {
        std::fprintf(stderr, "measure: prepare failed (%d): %s\n", rc, prepare.c_str());
        return 1;
      }
    }
    const double t0 = now();
    const pid_t pid = fork();
    if (pid < 0) { std::perror("fork"); return 1; }
    if (pid == 0) {
      if (!in.empty()) {
        const int fd = open(in.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
        close(fd);
      }
      if (!out.empty()) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        close(fd);
      }
      execvp(cmd[0], cmd);
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) { std::perror("wait4"); return 1; }
    const double t = now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "measure: %s ended with status %d\n", cmd[0],
                   WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 1;
    }
    if (t < best) best = t;
    if (ru.ru_maxrss > peak_kib) peak_kib = ru.ru_maxrss;
    spent += t;
    ++done;
    if (budget > 0 && spent >= budget) break;
  }
  std::printf("%.6f %ld %d\n", best, peak_kib, done);
  return 0;
}
