// One struck call for the tables of faulted calls: the fault seam's plan
// (fault.h) as a row's field, and the arming, the check that it struck and
// the disarming around the call a row makes.
#pragma once

#include <gtest/gtest.h>

#include "platform/fault.h"

// The `nth` call of `service` (a name of os2.h or crt.h) fails with `code`.
struct SeamFault {
  const char* service;
  unsigned long nth;
  APIRET code;
};

// Inside a service: the `nth` host call of kind `call` ("write", "fsync",
// "rename"...) fails with errno `err`.
struct HostFault {
  const char* call;
  unsigned long nth;
  int err;
};

// Each kind's own plan and counters (fault.h): arming after a reset,
// whether it struck, disarming.
inline void arm(const SeamFault& f) {
  fault::reset();
  fault::arm_fail(f.nth, f.code, f.service);
}
inline void arm(const HostFault& f) {
  fault::reset_host();
  fault::arm_host_fail(f.nth, f.err, f.call);
}
inline bool struck(const SeamFault&) { return fault::fired(); }
inline bool struck(const HostFault&) { return fault::host_fired(); }
inline void disarm(const SeamFault&) { fault::reset(); }
inline void disarm(const HostFault&) { fault::reset_host(); }
inline const char* name_of(const SeamFault& f) { return f.service; }
inline const char* name_of(const HostFault& f) { return f.call; }

// Arms `f`, runs `body` and hands back its result; the fault must have
// struck by then, and it is disarmed afterwards, also for the rest of the
// test.
template <typename Fault, typename Body>
auto under_fault(const Fault& f, Body&& body) {
  arm(f);
  auto result = body();
  EXPECT_TRUE(struck(f)) << name_of(f) << " #" << f.nth << " never struck";
  disarm(f);
  return result;
}
