// Wildcard copy, the move that falls back to copy and delete, the thin
// wrappers and the yes/no probes.
#include <string>

#include "fs/fs.h"
#include "platform/crt.h"
#include "platform/os2.h"

namespace {

int code(APIRET rc) { return static_cast<int>(rc); }

}  // namespace

int copy_matching(const std::string& pattern, const std::string& target_dir) {
  std::string work = pattern;
  std::string target = target_dir;
  strip_backslash(target);
  std::string dir;
  if (!dir_part_of(work, dir)) return -1;

  HDIR h = find_first(work);
  if (h == 0) return 0;
  int result = 0;
  for (;;) {
    std::string full = dir + work;
    result = code(DosCopy(full.c_str(), target.c_str(), DCPY_EXISTING));
    if (result != 0) break;
    if (find_next(h, work) == 0) break;
  }
  find_close(h);
  return result;
}

int move_file(const std::string& src, const std::string& dst) {
  APIRET rc = DosMove(src.c_str(), dst.c_str());
  // 5 is the answer for an existing target, a directory included; only then
  // does copying make sense. Any other refusal is final.
  if (rc == ERROR_ACCESS_DENIED) {
    rc = DosCopy(src.c_str(), dst.c_str(), DCPY_EXISTING);
    if (rc == NO_ERROR) rc = DosDelete(src.c_str());
  }
  return code(rc);
}

int rename_path(const std::string& oldname, const std::string& newname) {
  return code(DosMove(oldname.c_str(), newname.c_str()));
}

int set_current_dir(const std::string& path) { return code(DosSetCurrentDir(path.c_str())); }

int remove_dir(const std::string& path) { return code(DosDeleteDir(path.c_str())); }

int dir_exists(const std::string& path) {
  std::string test = path;
  strip_backslash(test);

  ULONG disk = 0;
  ULONG map = 0;
  if (DosQueryCurrentDisk(&disk, &map) != NO_ERROR) return 0;

  std::string remembered(300, '\0');
  ULONG len = static_cast<ULONG>(remembered.size());
  APIRET q = DosQueryCurrentDir(0, remembered.data(), &len);
  if (q == ERROR_BUFFER_OVERFLOW && len > remembered.size()) {
    remembered.assign(len, '\0');
    q = DosQueryCurrentDir(0, remembered.data(), &len);
  }
  if (q != NO_ERROR) return 0;
  std::size_t end = remembered.find('\0');
  if (end != std::string::npos) remembered.resize(end);

  APIRET rc = DosSetCurrentDir(test.c_str());

  // Only the current drive's directory is put back: when `path` is on another
  // drive, that drive keeps `path` as its current directory.
  std::string back;
  back += static_cast<char>('A' + disk - 1);
  back += ":\\";
  back += remembered;
  (void)DosSetCurrentDir(back.c_str());

  return rc == NO_ERROR ? 1 : 0;
}

int has_xfn_files(const std::string& dir) {
  std::string pattern = dir + "\\*.xfn";
  HDIR h = find_first(pattern);
  if (h == 0) return 0;
  find_close(h);
  return 1;
}

int file_readable(const std::string& path) {
  APIRET err = 0;
  crt::TextFile* f = crt::text_open_read(path, &err);
  if (f == nullptr) return 0;
  (void)crt::text_close(f);
  return 1;
}
