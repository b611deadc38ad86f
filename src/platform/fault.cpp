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

void arm_fail(unsigned long nth, APIRET code, const char* service) {
  arm(nth, code, 0, false, service);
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
  if (++plan.seen != plan.nth) return 0;
  plan.armed = false;
  plan.fired = true;
  if (plan.end_process) std::_Exit(plan.exit_code);
  return plan.code;
}

}  // namespace fault
