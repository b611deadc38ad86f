// DosQueryPathInfo: what an entry is (FIL_STANDARD) and the full OS/2 name
// of a path (FIL_QUERYFULLNAME).
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

APIRET full_name(const char* path, char* buf, ULONG cb_buf) {
  std::string name;
  const Device device = device_of(path);
  if (device == Device::null) {
    name = "\\DEV\\NUL";
  } else if (device == Device::console) {
    name = "\\DEV\\CON";
  } else if (device == Device::other) {
    return ERROR_ACCESS_DENIED;  // as every other use of those devices
  } else {
    Path p;
    if (APIRET rc = parse(path, p)) return rc;
    name.assign(1, static_cast<char>('A' + p.drive));
    name += ":\\";
    for (std::size_t i = 0; i < p.comps.size(); ++i) {
      if (i > 0) name += '\\';
      name += p.comps[i];
    }
  }
  if (cb_buf < name.size() + 1) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return NO_ERROR;
}

APIRET standard(const char* path, FILESTATUS3* info) {
  Target t;
  if (APIRET rc = resolve_entry(path, t)) return rc;
  // A device node or a socket exists but is nothing OS/2 could use:
  // refused, never reported as missing.
  if (!S_ISREG(t.st.st_mode) && !S_ISDIR(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  *info = FILESTATUS3{};
  pack_time(t.st.st_ctime, info->fdateCreation, info->ftimeCreation);
  pack_time(t.st.st_atime, info->fdateLastAccess, info->ftimeLastAccess);
  pack_time(t.st.st_mtime, info->fdateLastWrite, info->ftimeLastWrite);
  if (S_ISREG(t.st.st_mode)) {
    info->cbFile = clamp(t.st.st_size);
    info->cbFileAlloc = clamp(t.st.st_blocks * 512);
  }
  // A drive root has no name in its parent, hence no attribute of its own.
  if (t.is_root()) {
    info->attrFile = FILE_DIRECTORY;
    return NO_ERROR;
  }
  return attributes(t.dir.get(), t.name, t.st, info->attrFile);
}

}  // namespace
}  // namespace host

namespace backend {

APIRET query_path_info(const char* path, ULONG level, void* buf, ULONG cb_buf) {
  if (path == nullptr || buf == nullptr) return ERROR_INVALID_PARAMETER;
  if (level == FIL_QUERYFULLNAME) return host::full_name(path, static_cast<char*>(buf), cb_buf);
  if (level != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (cb_buf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  return host::standard(path, static_cast<FILESTATUS3*>(buf));
}

}  // namespace backend
