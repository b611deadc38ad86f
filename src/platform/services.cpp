// The dispatch point: every OS/2 service first asks the fault seam, then the
// backend. Kept free of logic so that the seam sees exactly the program's
// calls.
#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/os2.h"

APIRET DosMove(const char* oldname, const char* newname) {
  if (APIRET rc = fault::check("DosMove")) return rc;
  return backend::move(oldname, newname);
}

APIRET DosCopy(const char* source, const char* target, ULONG option) {
  if (APIRET rc = fault::check("DosCopy")) return rc;
  return backend::copy(source, target, option);
}

APIRET DosDelete(const char* path) {
  if (APIRET rc = fault::check("DosDelete")) return rc;
  return backend::remove_file(path);
}

APIRET DosSetFileMode(const char* path, USHORT attribute, ULONG /*reserved*/) {
  if (APIRET rc = fault::check("DosSetFileMode")) return rc;
  return backend::set_file_mode(path, attribute);
}

APIRET DosFindFirst(const char* spec, HDIR* phdir, ULONG attribute, FILEFINDBUF3* buf,
                    ULONG cb_buf, ULONG* pcount, ULONG level) {
  if (APIRET rc = fault::check("DosFindFirst")) return rc;
  return backend::find_first(spec, phdir, attribute, buf, cb_buf, pcount, level);
}

APIRET DosFindNext(HDIR hdir, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount) {
  if (APIRET rc = fault::check("DosFindNext")) return rc;
  return backend::find_next(hdir, buf, cb_buf, pcount);
}

// A failed DosFindClose would leak the search, so the seam may fail it only
// after the backend has released it: the code is reported, the handle is gone.
APIRET DosFindClose(HDIR hdir) {
  APIRET seam = fault::check("DosFindClose");
  APIRET rc = backend::find_close(hdir);
  return seam != 0 ? seam : rc;
}

APIRET DosSetCurrentDir(const char* path) {
  if (APIRET rc = fault::check("DosSetCurrentDir")) return rc;
  return backend::set_current_dir(path);
}

APIRET DosQueryCurrentDisk(ULONG* pdisk, ULONG* plogical) {
  if (APIRET rc = fault::check("DosQueryCurrentDisk")) return rc;
  return backend::query_current_disk(pdisk, plogical);
}

APIRET DosQueryCurrentDir(ULONG disk, char* buf, ULONG* pcb) {
  if (APIRET rc = fault::check("DosQueryCurrentDir")) return rc;
  return backend::query_current_dir(disk, buf, pcb);
}

APIRET DosDeleteDir(const char* path) {
  if (APIRET rc = fault::check("DosDeleteDir")) return rc;
  return backend::delete_dir(path);
}

APIRET DosDupHandle(HFILE old, HFILE* pnew) {
  if (APIRET rc = fault::check("DosDupHandle")) return rc;
  return backend::dup_handle(old, pnew);
}

APIRET DosExecPgm(char* objname, LONG cb_objname, ULONG flags, const char* args,
                  const char* env, RESULTCODES* result, const char* name) {
  if (APIRET rc = fault::check("DosExecPgm")) return rc;
  return backend::exec_pgm(objname, cb_objname, flags, args, env, result, name);
}

// As with DosFindClose, a handle is always released; the seam only changes
// the code reported.
APIRET DosClose(HFILE h) {
  APIRET seam = fault::check("DosClose");
  APIRET rc = backend::close(h);
  return seam != 0 ? seam : rc;
}

APIRET DosQueryPathInfo(const char* path, ULONG level, void* buf, ULONG cb_buf) {
  if (APIRET rc = fault::check("DosQueryPathInfo")) return rc;
  return backend::query_path_info(path, level, buf, cb_buf);
}
