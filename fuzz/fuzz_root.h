// A temporary device root for a fuzz target, made once per process and
// selected before the first input, so that nothing a target writes (trace
// files, dumps, device.db) lands in the user's own device root. It is
// removed when the run ends normally; a crash leaves it for a look.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/device_fs_control.h"

namespace fuzz_root {

inline char* Path() {
  static char root[] = "/tmp/tov-fuzz-XXXXXX";
  return root;
}

inline int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void RemoveAll() { nftw(Path(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace fuzz_root

inline const char* FuzzDeviceRoot() {
  static bool made = false;
  if (!made) {
    if (!mkdtemp(fuzz_root::Path())) abort();
    PlatformSetDeviceRoot(fuzz_root::Path());
    atexit(fuzz_root::RemoveAll);
    made = true;
  }
  return fuzz_root::Path();
}
