// measure: runs a command several times and prints its best wall time and
// its peak resident size.
//
//   measure [-n REPS] [-b SECONDS] [-p PREPARE] [-i IN] [-o OUT] [-d STAT] [-l LABEL]
//           -- PROGRAM ARGS...
//
// Before each repetition PREPARE runs under /bin/sh (untimed) so that a run
// that changes its tree gets a fresh one. PROGRAM is started directly, with
// standard input from IN and standard output into OUT (created or emptied)
// when given, so no shell start-up is counted. A repetition that exits with
// a non-zero status stops the measurement: timing a failure would be
// meaningless.
// With -b, no further repetition starts once the timed runs together took
// SECONDS: a run of minutes is measured once. With -d, the discard requests
// completed by a block device (its /sys/block/DEV/stat) are counted over the
// timed runs only. With -l, each repetition is announced on standard error
// under LABEL.
//
// Output, one line: "<best seconds> <peak RSS in KiB over all repetitions>
// <repetitions run> <discards per run, or -1 without -d> <user seconds>
// <system seconds>", the last two of the best run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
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
  std::fprintf(stderr,
               "usage: measure [-n REPS] [-b SECONDS] [-p PREPARE] [-i IN] [-o OUT] [-d STAT] [-l LABEL] -- "
               "PROGRAM ARGS...\n");
  std::exit(2);
}

// Discard requests completed so far: the twelfth field of the device's stat
// file (kernels before 4.18 have none: 0).
long long discards(const std::string& stat_file) {
  FILE* f = std::fopen(stat_file.c_str(), "r");
  if (f == nullptr) return 0;
  long long v[12] = {};
  int got = 0;
  while (got < 12 && std::fscanf(f, "%lld", &v[got]) == 1) ++got;
  std::fclose(f);
  return got == 12 ? v[11] : 0;
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  double budget = 0;
  std::string prepare, in, out, stat_file, label;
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
    else if (a == "-d") stat_file = argv[++i];
    else if (a == "-l") label = argv[++i];
    else usage();
  }
  if (i >= argc || reps < 1) usage();
  char** cmd = argv + i;

  double best = 1e300;
  double spent = 0;
  int done = 0;
  long peak_kib = 0;
  long long discarded = 0;
  double best_user = 0, best_sys = 0;
  for (int r = 0; r < reps; ++r) {
    if (!prepare.empty()) {
      const int rc = std::system(prepare.c_str());
      if (rc != 0) {
        std::fprintf(stderr, "measure: prepare failed (%d): %s\n", rc, prepare.c_str());
        return 1;
      }
    }
    if (!label.empty()) std::fprintf(stderr, "bench:     %s: run %d of at most %d\n", label.c_str(), r + 1, reps);
    const long long d0 = stat_file.empty() ? 0 : discards(stat_file);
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
    if (!stat_file.empty()) discarded += discards(stat_file) - d0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "measure: %s ended with status %d\n", cmd[0],
                   WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 1;
    }
    if (t < best) {
      best = t;
      best_user = seconds(ru.ru_utime);
      best_sys = seconds(ru.ru_stime);
    }
    if (ru.ru_maxrss > peak_kib) peak_kib = ru.ru_maxrss;
    spent += t;
    ++done;
    if (budget > 0 && spent >= budget) break;
  }
  const long long per_run = stat_file.empty() ? -1 : (discarded + done / 2) / done;
  std::printf("%.6f %ld %d %lld %.6f %.6f\n", best, peak_kib, done, per_run, best_user, best_sys);
  return 0;
}
