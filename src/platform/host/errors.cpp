// The one table from host errno values to OS/2 error numbers.
#include <cerrno>

#include "platform/host/host.h"

namespace host {

APIRET from_errno(int err, bool last_component) {
  switch (err) {
    case 0: return NO_ERROR;
    case kEndedEarly: return ERROR_HANDLE_EOF;
    case ENOENT: return last_component ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ELOOP:  // a symbolic link below a drive root: there, but not usable
    case EACCES:
    case EPERM:
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case EBUSY:  // a mount point: OS/2 knows no such thing, the entry is simply refused
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_GEN_FAILURE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case EOVERFLOW:
      return ERROR_INVALID_PARAMETER;
    case ETXTBSY:
    case EAGAIN:
      return ERROR_SHARING_VIOLATION;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINTR: return ERROR_INTERRUPT;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EMLINK: return ERROR_CANNOT_MAKE;
    case ENOTSUP:
    case ENOSYS:  // a call the file system does not implement (FUSE)
      return ERROR_NOT_SUPPORTED;
    case ENXIO:
    case ENODEV:
    case ESTALE:
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace host
