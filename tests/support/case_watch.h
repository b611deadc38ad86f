// A time limit for a sweep, set by its number of cases, that names the case
// it stopped in.
//
// A sweep runs many cases of some milliseconds each. Without a limit of its
// own, one case that hangs (a run waiting for a child that never ends) is
// ended by ctest's timeout, which reports no more than "Timeout", and a fixed
// timeout for every sweep is either too short for the largest or far too
// long for the smallest. A CaseWatch ends the test process once the sweep
// has run longer than set-up time plus its cases may take, after writing to
// standard error the case under way, how many were done and the time spent.
// It writes to the standard error it found when it was made (it keeps a
// duplicate), since a case may have redirected the process's own: make it
// before taking a count of the open descriptors.
//
//   CaseWatch watch("fault 5 refresh", cases, kSecondsPerCase);
//   for (each case) { watch.at(name_of_the_case); ... }
//
// The limit is meant for a hang, not for slowness: give each case many times
// what it takes on a busy machine with the sanitizers on. ctest's TIMEOUT of
// a sweep must lie above the largest limit, so that this one speaks first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CaseWatch {
 public:
  // Set-up (the sweep's reference runs, its first tree) is allowed on top.
  static constexpr double kSetUpSeconds = 60;

  CaseWatch(std::string sweep, unsigned long cases, double seconds_per_case);
  ~CaseWatch();
  CaseWatch(const CaseWatch&) = delete;
  CaseWatch& operator=(const CaseWatch&) = delete;

  // The case about to run.
  void at(const std::string& case_name);

  double limit_seconds() const { return limit_; }

 private:
  void watch();

  const std::string sweep_;
  const unsigned long cases_;
  const double limit_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  const int err_;  // standard error as it was
  std::string current_ = "set-up";
  unsigned long done_ = 0;
  std::thread thread_;
};
