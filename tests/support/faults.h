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

// Resets the counters, arms `f`, runs `body` and hands back its result; the
// fault must have struck by then, and the seam is disarmed afterwards, also
// for the rest of the test.
template <typename Body>
auto under_fault(const SeamFault& f, Body&& body) {
  fault::reset();
  fault::arm_fail(f.nth, f.code, f.service);
  auto result = body();
  EXPECT_TRUE(fault::fired()) << f.service << " #" << f.nth << " never struck";
  fault::reset();
  return result;
}

template <typename Body>
auto under_fault(const HostFault& f, Body&& body) {
  fault::reset_host();
  fault::arm_host_fail(f.nth, f.err, f.call);
  auto result = body();
  EXPECT_TRUE(fault::host_fired()) << f.call << " #" << f.nth << " never struck";
  fault::reset_host();
  return result;
}
