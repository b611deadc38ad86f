// Renames and directory removal.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <cerrno>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

DirId id_of(const struct stat& st) { return DirId{st.st_dev, st.st_ino}; }

bool same(const DirId& a, const DirId& b) { return a.dev == b.dev && a.ino == b.ino; }

// Renames without ever replacing an entry. A file system without
// RENAME_NOREPLACE gets a plain rename; the caller has checked that the new
// name is free.
int rename_noreplace(int olddir, const std::string& oldname, int newdir, const std::string& newname) {
  if (::renameat2(olddir, oldname.c_str(), newdir, newname.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::renameat(olddir, oldname.c_str(), newdir, newname.c_str()) == 0) return 0;
  return errno;
}

}  // namespace
}  // namespace host

namespace backend {

APIRET move(const char* oldname, const char* newname) {
  host::Path po, pn;
  if (APIRET rc = host::parse(oldname, po)) return rc;
  if (APIRET rc = host::parse(newname, pn)) return rc;
  if (po.drive != pn.drive) return ERROR_NOT_SAME_DEVICE;
  host::Target o, n;
  if (APIRET rc = host::resolve(oldname, o, true)) return rc;
  if (!o.exists) return ERROR_FILE_NOT_FOUND;
  if (o.is_root()) return ERROR_ACCESS_DENIED;
  if (S_ISLNK(o.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (APIRET rc = host::resolve(newname, n, true)) return rc;
  if (n.is_root()) return ERROR_ACCESS_DENIED;
  const host::DirId oid = host::id_of(o.st);
  if (S_ISDIR(o.st.st_mode)) {
    for (const host::DirId& c : n.chain)
      if (host::same(c, oid)) return ERROR_CIRCULARITY_REQUESTED;
    if (host::holds_current_dir(oid, false)) return ERROR_ACCESS_DENIED;
  }
  const std::string& wanted = n.path.comps.back();
  if (n.exists) {
    // The only existing name a move may take is its own, in another case.
    bool same_entry = host::same(n.chain.back(), o.chain.back()) && n.name == o.name;
    if (!same_entry) return ERROR_ACCESS_DENIED;
    if (wanted == o.name) return NO_ERROR;
    int err = host::rename_noreplace(o.dir.get(), o.name, n.dir.get(), wanted);
    // A case-blind host file system sees the new spelling as taken by the
    // entry itself; anything else that holds it now is never replaced.
    struct stat st {};
    if (err == EEXIST && ::fstatat(n.dir.get(), wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        host::same(host::id_of(st), oid) &&
        ::renameat(o.dir.get(), o.name.c_str(), n.dir.get(), wanted.c_str()) == 0)
      err = 0;
    return err == 0 ? NO_ERROR : host::from_errno(err, true);
  }
  int err = host::rename_noreplace(o.dir.get(), o.name, n.dir.get(), wanted);
  return err == 0 ? NO_ERROR : host::from_errno(err, true);
}

APIRET delete_dir(const char* path) {
  host::Target t;
  if (APIRET rc = host::resolve(path, t)) return rc;
  if (!t.exists) return ERROR_FILE_NOT_FOUND;
  if (S_ISLNK(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISDIR(t.st.st_mode)) return ERROR_PATH_NOT_FOUND;
  if (host::holds_current_dir(host::id_of(t.st), true)) return ERROR_CURRENT_DIRECTORY;
  if (t.is_root()) return ERROR_ACCESS_DENIED;
  if ((t.st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;  // read-only
  if (::unlinkat(t.dir.get(), t.name.c_str(), AT_REMOVEDIR) != 0) return host::from_errno(errno, true);
  return NO_ERROR;
}

}  // namespace backend
