// DosQueryFileStamp: a file's identity and state, to the nanosecond.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/backend.h"
#include "platform/host/host.h"

namespace backend {

APIRET query_file_stamp(const char* path, FILESTAMP* stamp) {
  if (path == nullptr || stamp == nullptr) return ERROR_INVALID_PARAMETER;
  if (host::device_of(path) != host::Device::none) return ERROR_ACCESS_DENIED;
  host::Target t;
  if (APIRET rc = host::resolve_entry(path, t)) return rc;
  if (!S_ISREG(t.st.st_mode)) return ERROR_ACCESS_DENIED;
  // The change time moves with every write, change of mode, attribute or
  // link count, and a file renamed into the place is another inode: what no
  // writer can leave as it was. The file system's own resolution; a kernel
  // with fine-grained stamps gives distinct ones to changes that follow a
  // look at the file.
  const std::uint64_t fields[4] = {static_cast<std::uint64_t>(t.st.st_dev), static_cast<std::uint64_t>(t.st.st_ino),
                                   static_cast<std::uint64_t>(t.st.st_size),
                                   static_cast<std::uint64_t>(t.st.st_ctim.tv_sec)};
  const auto nsec = static_cast<std::uint32_t>(t.st.st_ctim.tv_nsec);
  static_assert(sizeof fields + sizeof nsec <= sizeof stamp->abStamp);
  *stamp = FILESTAMP{};
  std::memcpy(stamp->abStamp, fields, sizeof fields);
  std::memcpy(stamp->abStamp + sizeof fields, &nsec, sizeof nsec);
  stamp->fOwnOnly = t.st.st_uid == ::geteuid() && (t.st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && t.st.st_nlink == 1;
  return NO_ERROR;
}

}  // namespace backend
