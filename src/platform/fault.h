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
// running; a close (DosClose, DosFindClose, close_handle, text_close)
// still releases what it closes and only reports `code`. With
// `service`, only calls of that service name count towards `nth`. With
// `times` above 1, that many counted calls in a row fail, from the nth on (a
// retry refused as well). Later calls run normally.
void arm_fail(unsigned long nth, APIRET code, const char* service = nullptr, unsigned long times = 1);

// As arm_fail, but the process ends at that call with `exit_code`, at once.
void arm_exit(unsigned long nth, int exit_code, const char* service = nullptr);

// Calls counted since the last reset (all services).
unsigned long calls();

// True once the armed fault has struck.
bool fired();

// The dispatch point: 0 to go ahead, or the code the call must return.
APIRET check(const char* service);

// ---- Faults inside a service ---------------------------------------------------
//
// The services above fail only at their entry. The backend's own file-system
// calls inside a service (a copy's write, a flush, a rename, a delete) ask
// here too, under a name of the call's kind: "write", "fsync" (fsync and
// fdatasync), "syncfs", "rename", "unlink", "rmdir", "stat" (the status
// query of each entry a directory search hands out), "read" (each read of
// a file's bytes: read, pread, copy_file_range), "getxattr" (each read of
// user.DOSATTRIB), "look" (the look at OS2_ROOT and at each drive folder in
// it), "watch" (the watch of a directory handed to a child program); other
// names are not counted and never fail. Armed with a host error
// number, the `nth` such call from now on fails with it instead of being
// made, and the backend answers as it would for the real failure. Its own
// plan and counters, independent of the service seam and of reset().

void reset_host();

// The `nth` call (1 = the next one) of kind `call` fails with errno `err`,
// and with `times` above 1 that many calls of the kind in a row from it.
// For "read", `err` kEnd makes that read find the end of the file at once
// (it returns 0), as a file system that ends a read early would.
constexpr int kEnd = -1;
void arm_host_fail(unsigned long nth, int err, const char* call, unsigned long times = 1);

// Calls of kind `call` since the last reset_host().
unsigned long host_calls(const char* call);

bool host_fired();

// Asked by the backend before each such call: 0 to make it, or the errno it
// must fail with (or kEnd, above).
int host_check(const char* call);

}  // namespace fault
