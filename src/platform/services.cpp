// The dispatch point: every OS/2 service first asks the fault seam, then the
// backend, and reports the call to the trace (trace.h), which looks only at
// arguments and results. Kept free of logic so that the seam sees exactly the
// program's calls.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/backend.h"
#include "platform/fault.h"
#include "platform/os2.h"
#include "platform/trace.h"

namespace {

// What a search handed back: the handle (DosFindFirst) and the entry's name.
std::string found(const HDIR* phdir, const FILEFINDBUF3* buf, const ULONG* pcount) {
  std::string s;
  // DosFindNext passes null for phdir, as its handle already stands among the arguments of its
  // line; only DosFindFirst has a new handle to show.
  if (phdir != nullptr) s = "hdir " + trace::num(*phdir) + ", ";
  // The entry is read only when the count says there is one, since with a count of 0 nothing
  // vouches for what buf holds. Both callers ask for this text only when rc is 0.
  if (pcount != nullptr && *pcount > 0 && buf != nullptr)
    s += trace::text(buf->achName) + " " + trace::hex(buf->attrFile);
  else
    s += "no entry";
  return s;
}

// The argument text of an argument block (the program text comes first).
std::string arguments(const char* args) {
  // A string_view made from a null pointer is undefined, so null has to be answered before the
  // next line.
  if (args == nullptr) return "NULL";
  // The block is two strings back to back, each ended by a NUL. The view stops at the first NUL,
  // so its size plus one is the offset of the second string: in "a.exe", NUL, "x y", NUL the size
  // is 5 and the text read starts at offset 6. The caller must supply both strings, or the read
  // runs past the block.
  return trace::text(args + std::string_view(args).size() + 1);
}

// trace::num takes an unsigned number, so without this test the special value -1 would show as a
// huge positive one.
std::string handle(HFILE h) { return h == static_cast<HFILE>(-1) ? "-1" : trace::num(h); }

// A list of names, each ended by a NUL, one more NUL at the end: its count
// and the first few, which is what a reader of the trace can use.
std::string name_list(const char* names) {
  if (names == nullptr) return "NULL";
  constexpr unsigned kShown = 3;
  unsigned long count = 0;
  std::string shown;
  // Each step goes past one name and its NUL, and an empty string ends the walk. Counting goes on
  // after the shown names are full, so the total is right for a list of any length: A, B, C, D
  // gives a count of 4, the first three names quoted, then " ...". A list that is empty from the
  // start gives a count of 0.
  for (const char* p = names; *p != '\0'; p += std::strlen(p) + 1, ++count) {
    if (count < kShown) shown += (count > 0 ? " " : "") + trace::text(p);
  }
  std::string s = "[" + trace::num(count) + " names: " + shown;
  if (count > kShown) s += " ...";
  return s + "]";
}

// The name at index `n` of such a list, or null past its end.
const char* nth_name(const char* names, unsigned long n) {
  if (names == nullptr) return nullptr;
  const char* p = names;
  // The index counts from 0, and the walk stops at the closing NUL even when n is larger than the
  // list. With the names A, B, C, n = 1 gives B, while n = 3 ends on the closing NUL and gives
  // null.
  for (; *p != '\0' && n > 0; --n) p += std::strlen(p) + 1;
  return *p != '\0' ? p : nullptr;
}

}  // namespace

// The order here is the one the other services follow too. The clock is read first, so that the
// time covers the seam and the backend; a code other than 0 from the seam becomes the result and
// the backend is not called; the trace comes last, when the result is known. The argument texts
// are built only behind trace::on(), so an untraced call does no formatting.
APIRET DosMove(const char* oldname, const char* newname) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosMove");
  if (rc == 0) rc = backend::move(oldname, newname);
  if (trace::on()) trace::line(t, "DosMove", {trace::text(oldname), trace::text(newname)}, rc);
  return rc;
}

APIRET DosMoveReplace(const char* oldname, const char* newname) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosMoveReplace");
  if (rc == 0) rc = backend::move_replace(oldname, newname);
  if (trace::on()) trace::line(t, "DosMoveReplace", {trace::text(oldname), trace::text(newname)}, rc);
  return rc;
}

APIRET DosCopy(const char* source, const char* target, ULONG option) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosCopy");
  if (rc == 0) rc = backend::copy(source, target, option);
  if (trace::on()) trace::line(t, "DosCopy", {trace::text(source), trace::text(target), trace::num(option)}, rc);
  return rc;
}

APIRET DosCopyFiles(const char* srcdir, const char* names, const char* target, ULONG option,
                    ULONG* pcopied) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosCopyFiles");
  if (rc == 0) rc = backend::copy_files(srcdir, names, target, option, pcopied);
  if (trace::on()) {
    std::string out;
    // The count is read whatever rc is, because a copy that failed part way has still copied
    // something. If the seam refuses the call, the backend has not written it, so a caller that
    // passes pcopied should set it beforehand.
    if (pcopied != nullptr) {
      out = "copied " + trace::num(*pcopied);
      // The number of names copied is also the index, from 0, of the name the copy stopped at.
      // With A, B, C and a count of 2 the text is "copied 2, stopped at" and C. A count that
      // reaches the end of the list gives null from nth_name, and no name is added.
      if (rc != 0) {
        if (const char* at = nth_name(names, *pcopied)) out += ", stopped at " + trace::text(at);
      }
    }
    trace::line(t, "DosCopyFiles", {trace::text(srcdir), name_list(names), trace::text(target), trace::num(option)},
                rc, out);
  }
  return rc;
}

APIRET DosResetBuffer(HFILE h) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosResetBuffer");
  if (rc == 0) rc = backend::reset_buffer(h);
  // HFILE_ALL is tested before handle() so that the request for all files shows by its name and
  // not as a number.
  if (trace::on()) trace::line(t, "DosResetBuffer", {h == HFILE_ALL ? "HFILE_ALL" : handle(h)}, rc);
  return rc;
}

APIRET DosDelete(const char* path) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosDelete");
  if (rc == 0) rc = backend::remove_file(path);
  if (trace::on()) trace::line(t, "DosDelete", {trace::text(path)}, rc);
  return rc;
}

APIRET DosSetFileMode(const char* path, USHORT attribute, ULONG /*reserved*/) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosSetFileMode");
  if (rc == 0) rc = backend::set_file_mode(path, attribute);
  if (trace::on()) trace::line(t, "DosSetFileMode", {trace::text(path), trace::hex(attribute)}, rc);
  return rc;
}

APIRET DosFindFirst(const char* spec, HDIR* phdir, ULONG attribute, FILEFINDBUF3* buf,
                    ULONG cb_buf, ULONG* pcount, ULONG level) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosFindFirst");
  if (rc == 0) rc = backend::find_first(spec, phdir, attribute, buf, cb_buf, pcount, level);
  // On failure the output is left empty, because phdir, buf and pcount need not hold anything from
  // this call.
  if (trace::on())
    trace::line(t, "DosFindFirst", {trace::text(spec), trace::hex(attribute)}, rc,
                rc == 0 ? found(phdir, buf, pcount) : std::string());
  return rc;
}

APIRET DosFindNext(HDIR hdir, FILEFINDBUF3* buf, ULONG cb_buf, ULONG* pcount) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosFindNext");
  if (rc == 0) rc = backend::find_next(hdir, buf, cb_buf, pcount);
  if (trace::on())
    trace::line(t, "DosFindNext", {trace::num(hdir)}, rc, rc == 0 ? found(nullptr, buf, pcount) : std::string());
  return rc;
}

// A failed DosFindClose would leak the search, so the seam may fail it only
// after the backend has released it: the code is reported, the handle is gone.
APIRET DosFindClose(HDIR hdir) {
  trace::Start t = trace::start();
  // The seam's code is kept apart from rc so that the backend call below does not depend on it.
  // When both report a failure, the seam's code is the one returned.
  APIRET seam = fault::check("DosFindClose");
  APIRET rc = backend::find_close(hdir);
  if (seam != 0) rc = seam;
  if (trace::on()) trace::line(t, "DosFindClose", {trace::num(hdir)}, rc);
  return rc;
}

APIRET DosSetCurrentDir(const char* path) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosSetCurrentDir");
  if (rc == 0) rc = backend::set_current_dir(path);
  if (trace::on()) trace::line(t, "DosSetCurrentDir", {trace::text(path)}, rc);
  return rc;
}

APIRET DosQueryCurrentDisk(ULONG* pdisk, ULONG* plogical) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosQueryCurrentDisk");
  if (rc == 0) rc = backend::query_current_disk(pdisk, plogical);
  // Both pointers are read without a null test after a success, so a caller must pass two valid
  // ones.
  if (trace::on())
    trace::line(t, "DosQueryCurrentDisk", {}, rc,
                rc == 0 ? "disk " + trace::num(*pdisk) + ", map " + trace::hex(*plogical) : std::string());
  return rc;
}

APIRET DosQueryCurrentDir(ULONG disk, char* buf, ULONG* pcb) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosQueryCurrentDir");
  if (rc == 0) rc = backend::query_current_dir(disk, buf, pcb);
  // There are three outcomes: the directory on success, the size asked for when the buffer is too
  // small, and nothing for any other code. pcb is both input and output, which is why it is worth
  // reading after an overflow.
  if (trace::on())
    trace::line(t, "DosQueryCurrentDir", {trace::num(disk)}, rc,
                rc == 0 ? trace::text(buf) : rc == ERROR_BUFFER_OVERFLOW ? "needs " + trace::num(*pcb) : std::string());
  return rc;
}

APIRET DosDeleteDir(const char* path) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosDeleteDir");
  if (rc == 0) rc = backend::delete_dir(path);
  if (trace::on()) trace::line(t, "DosDeleteDir", {trace::text(path)}, rc);
  return rc;
}

APIRET DosRecoverDir(const char* path) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosRecoverDir");
  if (rc == 0) rc = backend::recover_dir(path);
  if (trace::on()) trace::line(t, "DosRecoverDir", {trace::text(path)}, rc);
  return rc;
}

APIRET DosDupHandle(HFILE old, HFILE* pnew) {
  trace::Start t = trace::start();
  // This has to be taken before the backend call, which overwrites *pnew with the handle it gives.
  // A call with -1 that yields 12 then shows -1 as the argument and 12 as the output. With tracing
  // on, pnew is read even if the seam goes on to refuse the call.
  std::string wanted = trace::on() ? handle(*pnew) : std::string();
  APIRET rc = fault::check("DosDupHandle");
  if (rc == 0) rc = backend::dup_handle(old, pnew);
  if (trace::on()) trace::line(t, "DosDupHandle", {trace::num(old), wanted}, rc, rc == 0 ? handle(*pnew) : "");
  return rc;
}

APIRET DosExecPgm(char* objname, LONG cb_objname, ULONG flags, const char* args,
                  const char* env, RESULTCODES* result, const char* name) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosExecPgm");
  if (rc == 0) rc = backend::exec_pgm(objname, cb_objname, flags, args, env, result, name);
  if (trace::on()) {
    std::string out;
    // On failure the text in objname is shown. It may fill the buffer without a NUL, hence the
    // bounded length. cb_objname is signed and must be above 0 before the cast, as a negative size
    // would turn into an enormous one.
    if (rc != 0 && objname != nullptr && cb_objname > 0)
      out = trace::text(std::string_view(objname, strnlen(objname, static_cast<std::size_t>(cb_objname))));
    // codeTerminate of 0 is a normal end, and only then is codeResult shown as a plain exit code:
    // 0 and 3 give "exit 3", while 2 and 5 give "ended 2, code 5".
    if (rc == 0 && result != nullptr)
      out = result->codeTerminate == 0 ? "exit " + trace::num(result->codeResult)
                                       : "ended " + trace::num(result->codeTerminate) + ", code " +
                                             trace::num(result->codeResult);
    // The program is shown from name, so arguments() leaves out the program text at the head of
    // args.
    trace::line(t, "DosExecPgm", {trace::text(name), arguments(args)}, rc, out);
  }
  return rc;
}

APIRET DosQueryAppType(const char* name, ULONG* pflags) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosQueryAppType");
  if (rc == 0) rc = backend::query_app_type(name, pflags);
  if (trace::on())
    trace::line(t, "DosQueryAppType", {trace::text(name)}, rc,
                rc == 0 && pflags != nullptr ? "flags " + trace::hex(*pflags) : std::string());
  return rc;
}

// As with DosFindClose, a handle is always released; the seam only changes
// the code reported.
APIRET DosClose(HFILE h) {
  trace::Start t = trace::start();
  // As in DosFindClose, the backend runs whatever the seam answers, so a caller must not use or
  // close h again after a failure.
  APIRET seam = fault::check("DosClose");
  APIRET rc = backend::close(h);
  if (seam != 0) rc = seam;
  if (trace::on()) trace::line(t, "DosClose", {trace::num(h)}, rc);
  return rc;
}

APIRET DosQueryFileStamp(const char* path, FILESTAMP* stamp) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosQueryFileStamp");
  if (rc == 0) rc = backend::query_file_stamp(path, stamp);
  // stamp is read only after a success, and there without a null test.
  if (trace::on())
    trace::line(t, "DosQueryFileStamp", {trace::text(path)}, rc,
                rc == 0 ? (stamp->fOwnOnly != 0 ? "own only" : "not own only") : std::string());
  return rc;
}

APIRET DosQueryPathInfo(const char* path, ULONG level, void* buf, ULONG cb_buf) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosQueryPathInfo");
  if (rc == 0) rc = backend::query_path_info(path, level, buf, cb_buf);
  if (trace::on()) {
    std::string out;
    // What buf holds depends on level, so it is read as a FILESTATUS3 only for FIL_STANDARD and
    // only if the buffer is large enough for one. A full name is read up to cb_buf at most, in
    // case no NUL ends it. Other levels show no output.
    if (rc == 0 && level == FIL_STANDARD && cb_buf >= sizeof(FILESTATUS3))
      out = "attributes " + trace::hex(static_cast<const FILESTATUS3*>(buf)->attrFile);
    else if (rc == 0 && level == FIL_QUERYFULLNAME)
      out = trace::text(std::string_view(static_cast<const char*>(buf), strnlen(static_cast<const char*>(buf), cb_buf)));
    trace::line(t, "DosQueryPathInfo", {trace::text(path), trace::num(level)}, rc, out);
  }
  return rc;
}

APIRET DosOpen(const char* name, HFILE* phf, ULONG* pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, void* peaop2) {
  trace::Start t = trace::start();
  APIRET rc = fault::check("DosOpen");
  if (rc == 0) rc = backend::open(name, phf, pulAction, cbFile, ulAttribute, fsOpenFlags, fsOpenMode, peaop2);
  if (trace::on()) {
    std::string out;
    // Both pointers are needed for this text, so if either is null the output stays empty. Every
    // action other than FILE_CREATED reads as "existed", including one that replaced the contents
    // of a file.
    if (rc == 0 && phf != nullptr && pulAction != nullptr)
      out = "hfile " + trace::num(*phf) + (*pulAction == FILE_CREATED ? ", created" : ", existed");
    trace::line(t, "DosOpen",
                {trace::text(name), trace::hex(ulAttribute), trace::hex(fsOpenFlags), trace::hex(fsOpenMode)}, rc, out);
  }
  return rc;
}
