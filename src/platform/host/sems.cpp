// Named mutex semaphores.
//
// OS/2 keeps one name space of semaphores for the whole system and frees a
// process's semaphores when it ends. Here the emulated system is the tree
// under OS2_ROOT, so a name is scoped by the identity (device and inode) of
// that directory: runs over different trees never meet, runs over the same
// one do, whatever spelling of OS2_ROOT each was given. A semaphore is a
// Unix socket bound to a name in Linux's abstract socket name space
// (derived from that identity and the semaphore's name): binding a name
// that is bound already fails, the kernel unbinds it when the last
// descriptor closes (a crash or a kill included), nothing is written to any
// file system (so it works on every one, and leaves no file behind), and
// the descriptor is close-on-exec, so a child program never holds it.
//
// Two trees that reach the same OS/2 partition through different OS2_ROOT
// directories are two systems here; so are two network name spaces.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/ascii.h"
#include "platform/backend.h"
#include "platform/host/host.h"

namespace host {
namespace {

constexpr std::size_t kMaxSemName = 255;

std::map<HMTX, Fd> sems;

// The OS/2 form: "\SEM32\" and at least one more character, at most 255 in
// all, no control characters.
bool valid_name(const char* name) {
  static const char prefix[] = "\\SEM32\\";
  std::size_t n = std::strlen(name);
  if (n <= sizeof prefix - 1 || n > kMaxSemName) return false;
  for (std::size_t i = 0; i < sizeof prefix - 1; ++i)
    if (ascii::fold(name[i]) != prefix[i]) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(name[i]) < 32) return false;
  return true;
}

// The abstract socket name of semaphore `name`: the system's identity and a
// 64-bit FNV-1a hash of the upper-cased name (an abstract name holds at most
// 107 bytes, a semaphore name up to 255).
std::string socket_name(const char* name) {
  std::string system = "none";
  const char* root = std::getenv("OS2_ROOT");
  struct stat st {};
  if (root != nullptr && *root != '\0' && ::stat(root, &st) == 0) {
    char id[64];
    std::snprintf(id, sizeof id, "%llx.%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    system = id;
  }
  std::uint64_t h = 14695981039346656037ull;
  for (const char* p = name; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(ascii::fold(*p));
    h *= 1099511628211ull;
  }
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
  return "os2-sem32/" + system + "/" + hash;
}

}  // namespace
}  // namespace host

namespace backend {

APIRET create_mutex_sem(const char* name, HMTX* phmtx, BOOL32 /*state*/) {
  // Ownership is not modelled: the program only creates a semaphore to hold
  // its name, and closes it.
  if (phmtx == nullptr) return ERROR_INVALID_PARAMETER;
  if (name == nullptr || !host::valid_name(name)) return ERROR_INVALID_NAME;
  const std::string key = host::socket_name(name);
  host::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return host::from_errno(errno);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract name space.
  std::memcpy(addr.sun_path + 1, key.data(), key.size());
  const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + key.size());
  if (::bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), len) != 0)
    return errno == EADDRINUSE ? ERROR_DUPLICATE_NAME : host::from_errno(errno);
  HMTX h = host::free_handle(host::sems);
  host::sems.emplace(h, std::move(fd));
  *phmtx = h;
  return NO_ERROR;
}

APIRET close_mutex_sem(HMTX hmtx) {
  return host::sems.erase(hmtx) == 1 ? NO_ERROR : ERROR_INVALID_HANDLE;
}

}  // namespace backend
