// The fault seam: one dispatch point that every platform call passes.
//
// Each service of os2.h and each file call of crt.h first calls
// fault::check() with its own name. Unarmed, check() only counts the call.
// A test arms the seam to make the Nth call (counting all services, or only
// those of one name) fail with a chosen OS/2 code, or end the process there
// as a crash would (no buffers written out, no clean-up). A test that needs
// the process to end forks first.
//
// Only test code arms the seam; the shipped programs have no variable or flag
// that reaches it.
#pragma once

#include "platform/os2.h"

namespace fault {

// Resets the call counters and disarms.
void reset();

// The `nth` call from now on (1 = the next one) fails with `code` instead of
// running. With `service`, only calls of that service name count towards
// `nth`. One shot: later calls run normally.
void arm_fail(unsigned long nth, APIRET code, const char* service = nullptr);

// As arm_fail, but the process ends at that call with `exit_code`, at once.
void arm_exit(unsigned long nth, int exit_code, const char* service = nullptr);

// Calls counted since the last reset (all services).
unsigned long calls();

// True once the armed fault has struck.
bool fired();

// The dispatch point: 0 to go ahead, or the code the call must return.
APIRET check(const char* service);

}  // namespace fault
