// A drive tree on tmpfs (/dev/shm), for tests that hold runs against each
// other: none of their steps waits on other programs' disk traffic.
#pragma once

#include <cstdlib>
#include <string>

#include "support/drive_tree.h"

struct ShmTree {
  explicit ShmTree(const std::string& drives = "c") : saved_tmpdir(on_shm()), tree(drives) {
    if (saved_tmpdir.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }

  std::string saved_tmpdir;  // TMPDIR as it was ("" when unset)
  DriveTree tree;            // made under /dev/shm

 private:
  static std::string on_shm() {
    const char* t = std::getenv("TMPDIR");
    std::string old = t != nullptr ? t : "";
    ::setenv("TMPDIR", "/dev/shm", 1);
    return old;
  }
};
