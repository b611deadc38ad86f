// Real file systems for the tests that need root.
//
// The first call of mount_unavailable() moves the test process into a mount
// namespace of its own, so that every mount it makes is gone when it ends,
// also when it crashes or is killed; a loop device set up by mount(8) is
// released with its last mount, and a FUSE daemon is our child that the
// kernel ends when we end. The destructors unmount at once as well, so a
// run of many tests in one process does not pile mounts up.
#pragma once

#include <sys/types.h>

#include <string>

// Why real mounts cannot be made here ("" when they can): not root, or no
// mount namespace to be had; given a `kind` of Mounted::mount, also a
// program that kind needs and this machine lacks (its mkfs, bindfs, a
// python3 with the fusepy module).
std::string mount_unavailable(const std::string& kind = "");

// One mounted file system; unmounted (and its daemon ended) on destruction.
class Mounted {
 public:
  Mounted() = default;
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  // Mounts `kind` at the existing directory `where`, with scratch space
  // (image files, overlay layers) under the existing directory `scratch`:
  //   tmpfs, ext4, xfs, btrfs  an empty file system (the last three on a
  //                            sparse loop image);
  //   ext4-seconds             ext4 whose times are whole seconds (inodes
  //                            of 128 bytes): changes within one second
  //                            leave a directory's times as they were;
  //   overlay                  `where` becomes an overlay whose lower layer
  //                            is what `where` held (the default options);
  //   readonly                 `where` bound onto itself, read-only;
  //   bindfs-nochmod           an empty file system through bindfs, which
  //                            refuses chmod and extended attributes;
  //   nocase                   an empty case-insensitive file system
  //                            (tests/platform/nocase_fs.py, FUSE);
  //   nocase-nochmod           the same without chmod (ENOSYS).
  // Returns "" or what failed.
  std::string mount(const std::string& kind, const std::string& where, const std::string& scratch);

  // Unmounts now; true when nothing is left mounted.
  bool unmount();

 private:
  std::string where_;
  pid_t daemon_ = -1;
};

// Every entry below host directory `dir`, one a line in name order: its
// relative path, type, mode, size, user.DOSATTRIB, the bytes of a file (or
// the target of a link) and, with `times`, the last-write time. Two trees
// with the same listing hold the same things.
std::string tree_listing(const std::string& dir, bool times = true);
