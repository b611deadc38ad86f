// DOS attributes: hidden, system and archived live in user.DOSATTRIB, as
// "0x" and hex digits (the form Wine, DOSBox, dosemu2 and Samba 3 use) or in
// Samba 4's binary form (below), which is read and, when the attributes
// change, written back in the same form with its other fields as they were.
// A file is read-only when its owner-write bit is clear or that attribute
// holds the read-only bit (where a Samba share keeps it); a change of
// read-only sets the mode and Samba's form both, and clears the bit in the
// text form, which never gets it otherwise.
//
// The attribute is read relative to the directory descriptor with
// getxattrat (Linux 6.13 and later). Older kernels have no xattr call
// relative to a descriptor, so there, and for writing, the entry is named
// through the descriptor's /proc link and the l*xattr calls, which do not
// follow a link in the last component. The /proc form costs about three
// times as much, and a directory search reads the attribute of every entry.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/host/host.h"

namespace host {
namespace {

const char kAttr[] = "user.DOSATTRIB";

std::string entry_path(int dirfd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
}

// The system call and its argument block as the kernel defines them (the C
// library of older systems knows neither).
#ifdef SYS_getxattrat
constexpr long kGetxattrat = SYS_getxattrat;
#else
constexpr long kGetxattrat = 464;  // the same number on every architecture
#endif
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

bool have_getxattrat = true;

// lgetxattr of `name` in `dirfd`: one read, or the size of the value with
// `size` 0.
ssize_t get_once(int dirfd, const std::string& name, char* v, std::size_t size) {
  if (injected("getxattr")) return -1;
  if (have_getxattrat) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(v), static_cast<std::uint32_t>(size), 0};
    long n = ::syscall(kGetxattrat, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, kAttr, &args, sizeof args);
    if (n >= 0) return static_cast<ssize_t>(n);
    if (errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return -1;
    // Any other answer is asked again the old way, which then decides; a
    // kernel without the call is not asked again.
    if (errno == ENOSYS) have_getxattrat = false;
  }
  return ::lgetxattr(entry_path(dirfd, name).c_str(), kAttr, v, size);
}

// The whole value of user.DOSATTRIB of `name` in `dirfd`, in `v`: 0, or the
// errno of the read (ENODATA: there is none). One call for the usual short
// value; a longer one is read again at the size the kernel gives, and once
// more if it grew in between.
int get_attr(int dirfd, const std::string& name, std::string& v) {
  char buf[256];
  ssize_t n = get_once(dirfd, name, buf, sizeof buf);
  if (n >= 0) {
    v.assign(buf, static_cast<std::size_t>(n));
    return 0;
  }
  for (int tries = 0; tries < 4 && errno == ERANGE; ++tries) {
    const ssize_t size = get_once(dirfd, name, nullptr, 0);
    if (size < 0) return errno;
    v.assign(static_cast<std::size_t>(size) + 1, '\0');  // never a read of size 0, which reads nothing
    n = get_once(dirfd, name, v.data(), v.size());
    if (n >= 0) {
      v.resize(static_cast<std::size_t>(n));
      return 0;
    }
  }
  return errno;
}

// The text form: "0x" and hex digits, a NUL or more after them allowed (some
// writers store the terminating NUL as well). False for anything else.
bool parse_text(const char* v, std::size_t n, ULONG& bits) {
  if (n < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return false;
  while (n > 2 && v[n - 1] == '\0') --n;
  if (n == 2) return false;
  bits = 0;
  for (std::size_t i = 2; i < n; ++i) {
    char c = v[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (bits > 0x0fffffffu) return false;
    bits = bits << 4 | digit;
  }
  return true;
}

// Samba 4's binary form is its xattr_DOSATTRIB in NDR, little-endian, each
// number at a multiple of its size (4 at most), the gaps zero:
//   attrib_hex  ASCII and a NUL: "0x" and the bits in hex for versions 1 to
//               3 (Samba's older readers take them from there), empty for 4, 5
//   version     uint16
//   level       uint16, the same number: the switch of the union that follows
//   info        one struct per version; `attrib` holds the bits
//     1  attrib, ea_size, size:8, alloc_size:8, create_time:8, change_time:8
//     2  flags, attrib, ea_size, size:8, alloc_size:8, create_time:8,
//        change_time:8, write_time:8, name (UTF-8 and NUL); only ever read
//     3  valid_flags, attrib, ea_size, size:8, alloc_size:8, create_time:8,
//        change_time:8
//     4  valid_flags, attrib, itime:8, create_time:8
//     5  valid_flags, attrib, create_time:8
// In 3 to 5, attrib counts only when valid_flags holds XATTR_DOSINFO_ATTRIB.
// Nothing but attrib (and that flag, and attrib_hex) is ever changed here: the
// info and whatever follows it are written back byte for byte.
constexpr std::uint32_t kDosInfoAttrib = 0x1;  // XATTR_DOSINFO_ATTRIB

struct SambaForm {
  std::uint16_t version = 0;
  std::size_t info = 0;       // offset of the info struct
  std::size_t attrib_at = 0;  // offset of attrib in it
  ULONG attrib = 0;           // the bits: 0 when not valid
};

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
}

// Offset of attrib in the info struct of `version`, and the smallest size of
// that struct; false for a version Samba never wrote.
bool info_layout(std::uint16_t version, std::size_t& attrib_at, std::size_t& size) {
  switch (version) {
    case 1: attrib_at = 0; size = 40; return true;
    case 2: attrib_at = 4; size = 53; return true;
    case 3: attrib_at = 4; size = 44; return true;
    case 4: attrib_at = 4; size = 24; return true;
    case 5: attrib_at = 4; size = 16; return true;
    default: return false;
  }
}

bool parse_samba(const char* value, std::size_t n, SambaForm& f) {
  const auto* v = reinterpret_cast<const unsigned char*>(value);
  std::size_t nul = 0;
  while (nul < n && v[nul] != 0) ++nul;
  ULONG hex_bits = 0;
  if (nul == n || (nul != 0 && !parse_text(value, nul, hex_bits))) return false;
  std::size_t at = (nul + 2) & ~std::size_t{1};  // after the NUL, at an even offset
  if (at + 4 > n) return false;
  f.version = static_cast<std::uint16_t>(v[at] | v[at + 1] << 8);
  if ((v[at + 2] | v[at + 3] << 8) != f.version) return false;
  f.info = (at + 4 + 3) & ~std::size_t{3};
  std::size_t size = 0;
  if (!info_layout(f.version, f.attrib_at, size) || f.info + size > n) return false;
  const bool valid = f.version < 3 || (le32(v + f.info) & kDosInfoAttrib) != 0;
  f.attrib = valid ? le32(v + f.info + f.attrib_at) : 0;
  return true;
}

// `old` (a value in Samba's form `f`) with `bits` as its attributes.
std::string rewrite_samba(const std::string& old, const SambaForm& f, ULONG bits) {
  std::string hex;
  if (f.version <= 3) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(bits));
    hex = text;
  }
  std::string s = hex;
  s += '\0';
  if (s.size() % 2 != 0) s += '\0';
  s += static_cast<char>(f.version & 0xff);
  s += static_cast<char>(f.version >> 8);
  s += static_cast<char>(f.version & 0xff);
  s += static_cast<char>(f.version >> 8);
  while (s.size() % 4 != 0) s += '\0';
  const std::size_t info = s.size();
  s += old.substr(f.info);
  put_le32(s, info + f.attrib_at, static_cast<std::uint32_t>(bits));
  if (f.version >= 3) put_le32(s, info, le32(reinterpret_cast<const unsigned char*>(s.data()) + info) | kDosInfoAttrib);
  return s;
}

}  // namespace

bool no_xattrs(int err) { return err == ENOTSUP || err == ENOSYS; }

namespace {

// read_dosattrib, and in `kept` whether the file system answered at all
// (false: it keeps no extended attributes).
APIRET read_bits(int dirfd, const std::string& name, ULONG& bits, bool* present, bool& kept) {
  bits = 0;
  std::string v;
  const int err = get_attr(dirfd, name, v);
  if (present != nullptr) *present = err == 0;
  kept = !no_xattrs(err);
  if (err == ENODATA || !kept) return NO_ERROR;
  if (err != 0) return from_errno(err, true);
  if (parse_text(v.data(), v.size(), bits)) return NO_ERROR;
  SambaForm f;
  if (parse_samba(v.data(), v.size(), f)) bits = f.attrib;
  else bits = 0;  // another form: no attributes
  return NO_ERROR;
}

}  // namespace

APIRET read_dosattrib(int dirfd, const std::string& name, ULONG& bits, bool* present) {
  bool kept = true;
  return read_bits(dirfd, name, bits, present, kept);
}

bool xattrs_kept(int dirfd) {
  ULONG bits = 0;
  bool kept = true;
  // A failed read says nothing either way: taken as kept.
  return read_bits(dirfd, ".", bits, nullptr, kept) != NO_ERROR || kept;
}

APIRET write_dosattrib(int dirfd, const std::string& name, ULONG bits) {
  std::string p = entry_path(dirfd, name);
  // Samba's form stays Samba's, with its other fields, and takes the
  // read-only bit too. A value that cannot be read is not overwritten as if
  // there were none.
  std::string old;
  SambaForm f;
  const int err = get_attr(dirfd, name, old);
  if (err != 0 && err != ENODATA && !no_xattrs(err)) return from_errno(err, true);
  const bool present = err == 0;
  if (present && parse_samba(old.data(), old.size(), f)) {
    std::string v = rewrite_samba(old, f, bits);
    if (::lsetxattr(p.c_str(), kAttr, v.data(), v.size(), 0) == 0) return NO_ERROR;
    return from_errno(errno, true);
  }
  // The text form gets read-only only where it held it already (and so
  // loses it with the mode): its other writers keep read-only in the mode,
  // and a value made for read-only alone would fail where there are no
  // extended attributes.
  ULONG held = 0;
  if (!present || !parse_text(old.data(), old.size(), held) || (held & FILE_READONLY) == 0) bits &= ~FILE_READONLY;
  if (bits == 0) {
    if (::lremovexattr(p.c_str(), kAttr) == 0 || errno == ENODATA || no_xattrs(errno)) return NO_ERROR;
    return from_errno(errno, true);
  }
  char v[16];
  int len = std::snprintf(v, sizeof v, "0x%x", static_cast<unsigned>(bits));
  if (::lsetxattr(p.c_str(), kAttr, v, static_cast<size_t>(len), 0) == 0) return NO_ERROR;
  return from_errno(errno, true);
}

ULONG mode_attributes(const std::string& name, const struct stat& st) {
  ULONG a = 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= FILE_READONLY;
  if (S_ISDIR(st.st_mode)) a |= FILE_DIRECTORY;
  if (!name.empty() && name[0] == '.') a |= FILE_HIDDEN;
  return a;
}

APIRET attributes(int dirfd, const std::string& name, const struct stat& st, ULONG& out, bool* has_attr,
                  bool* none_kept) {
  ULONG a = mode_attributes(name, st);
  ULONG dos = 0;
  bool kept = true;
  if (APIRET rc = read_bits(dirfd, name, dos, has_attr, kept)) return rc;
  if (none_kept != nullptr) *none_kept = !kept;
  // A directory's read-only is its mode alone: Windows sets the bit on
  // folders it shows in a custom way, which OS/2 would take for a refusal.
  if (!S_ISDIR(st.st_mode)) a |= dos & FILE_READONLY;
  out = a | (dos & (FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED));
  return NO_ERROR;
}

APIRET refuse_write(int dirfd, const std::string& name, const struct stat& st, bool has_attr) {
  if ((st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
  if (!has_attr || S_ISDIR(st.st_mode)) return NO_ERROR;
  ULONG dos = 0;
  if (APIRET rc = read_dosattrib(dirfd, name, dos)) return rc;
  return (dos & FILE_READONLY) != 0 ? ERROR_ACCESS_DENIED : NO_ERROR;
}

}  // namespace host
