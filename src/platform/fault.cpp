/*
 * Counts calls at two separate seams and makes chosen ones fail. Each seam has one global plan:
 * arming replaces it, and a check counts the call, compares it with the plan and returns the code
 * to fail with, or 0 to go ahead. A spent plan disarms itself but keeps its fired flag until the
 * next arming or reset. The state is plain globals without a lock.
 */
#include "platform/fault.h"

#include <cstdlib>
#include <cstring>

namespace fault {
namespace {

struct Plan {
  bool armed = false;
  bool fired = false;
  bool end_process = false;
  unsigned long nth = 0;
  unsigned long seen = 0;  // calls that count towards nth
  unsigned long times = 1;  // counted calls that fail, from the nth on
  // Null matches every service. The pointer is kept, not copied, so the string must outlive the
  // plan.
  const char* service = nullptr;
  APIRET code = 0;
  int exit_code = 0;
};

Plan plan;
unsigned long total_calls = 0;

void arm(unsigned long nth, APIRET code, int exit_code, bool end_process, const char* service) {
  plan = Plan{};
  plan.armed = nth > 0;
  plan.end_process = end_process;
  plan.nth = nth;
  plan.service = service;
  plan.code = code;
  plan.exit_code = exit_code;
}

}  // namespace

void reset() {
  plan = Plan{};
  total_calls = 0;
}

void arm_fail(unsigned long nth, APIRET code, const char* service, unsigned long times) {
  arm(nth, code, 0, false, service);
  // Set after arm(), which puts a fresh plan with times 1 in place.
  plan.times = times;
}

void arm_exit(unsigned long nth, int exit_code, const char* service) {
  arm(nth, 0, exit_code, true, service);
}

unsigned long calls() { return total_calls; }

bool fired() { return plan.fired; }

APIRET check(const char* service) {
  ++total_calls;
  if (!plan.armed) return 0;
  if (plan.service != nullptr && std::strcmp(plan.service, service) != 0) return 0;
  ++plan.seen;
  if (plan.seen < plan.nth) return 0;
  // Disarms on the last call that is to fail: with nth 3 and times 2, call 3 gives 4 >= 5 and
  // stays armed, call 4 gives 5 >= 5 and ends it.
  if (plan.seen + 1 >= plan.nth + plan.times) plan.armed = false;
  plan.fired = true;
  if (plan.end_process) std::_Exit(plan.exit_code);
  return plan.code;
}

namespace {

// The kinds of call, counted without allocating: the backend asks while
// writing the message about memory that could not be had.
const char* const kHostKindNames[] = {"write", "fsync", "syncfs",   "rename", "unlink", "rmdir",
                                       "stat",  "read",  "getxattr", "look",   "watch"};
constexpr std::size_t kHostKinds = sizeof kHostKindNames / sizeof kHostKindNames[0];

struct HostPlan {
  bool armed = false;
  bool fired = false;
  unsigned long nth = 0;
  unsigned long seen = 0;
  unsigned long times = 1;
  // One past the last index stands for no kind, so a default plan matches nothing.
  std::size_t kind = kHostKinds;
  int err = 0;
};

HostPlan host_plan;
unsigned long host_counts[kHostKinds] = {};

std::size_t kind_of(const char* call) {
  for (std::size_t i = 0; i < kHostKinds; ++i)
    if (call != nullptr && std::strcmp(kHostKindNames[i], call) == 0) return i;
  return kHostKinds;
}

}  // namespace

void reset_host() {
  host_plan = HostPlan{};
  for (unsigned long& c : host_counts) c = 0;
}

// An unknown or null name, or a zero nth or times, leaves the plan disarmed; the counts per kind
// go on.
void arm_host_fail(unsigned long nth, int err, const char* call, unsigned long times) {
  host_plan = HostPlan{};
  host_plan.kind = kind_of(call);
  host_plan.armed = nth > 0 && times > 0 && host_plan.kind < kHostKinds;
  host_plan.nth = nth;
  host_plan.times = times;
  host_plan.err = err;
}

unsigned long host_calls(const char* call) {
  std::size_t k = kind_of(call);
  return k < kHostKinds ? host_counts[k] : 0;
}

bool host_fired() { return host_plan.fired; }

int host_check(const char* call) {
  std::size_t k = kind_of(call);
  if (k == kHostKinds) return 0;
  ++host_counts[k];
  if (!host_plan.armed || host_plan.kind != k) return 0;
  if (++host_plan.seen < host_plan.nth) return 0;
  if (host_plan.seen + 1 >= host_plan.nth + host_plan.times) host_plan.armed = false;
  host_plan.fired = true;
  return host_plan.err;
}

}  // namespace fault
