/*
 * A second thread sleeps from construction until the deadline, while the test's thread reports its
 * progress through at(). The destructor sets the stop flag and wakes the sleeper, then joins it.
 * The mutex guards the flag, the current case and the done count, which both threads use.
 */
#include "support/case_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

// 100 cases of 0.5 s give a limit of 60 + 100 * 0.5 = 110 s. thread_ is the last member declared,
// so watch() starts with the others already initialised.
CaseWatch::CaseWatch(std::string sweep, unsigned long cases, double seconds_per_case)
    : sweep_(std::move(sweep)),
      cases_(cases),
      limit_(kSetUpSeconds + static_cast<double>(cases) * seconds_per_case),
      start_(std::chrono::steady_clock::now()),
      err_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)),
      thread_([this] { watch(); }) {}

CaseWatch::~CaseWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_one();
  thread_.join();
  if (err_ >= 0) ::close(err_);
}

void CaseWatch::at(const std::string& case_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ != "set-up") ++done_;
  current_ = case_name;
}

void CaseWatch::watch() {
  const auto deadline = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(limit_));
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_.wait_until(lock, deadline, [this] { return stopping_; })) return;
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Straight to the descriptor: the case under way may hold the lock of
  // stdio.
  char line[1024];
  const int n = std::snprintf(line, sizeof line,
                              "[sweep] %s: TIMEOUT after %.0f s (limit %.0f s for %lu cases), in case: %s "
                              "(%lu of %lu done)\n",
                              sweep_.c_str(), spent, limit_, cases_, current_.c_str(), done_, cases_);
  if (n > 0) {
    // snprintf returns the length before truncation, so a long case name could make n exceed the
    // buffer; at most 1023 bytes go out.
    const ssize_t written = ::write(err_ >= 0 ? err_ : STDERR_FILENO, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
    (void)written;
  }
  // _Exit runs no destructors or exit handlers, which might wait for something the hung case
  // holds.
  std::_Exit(124);
}
