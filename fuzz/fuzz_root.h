// A temporary device root for a fuzz target, made once per process and
// selected before the first input, so that nothing a target writes (trace
// files, dumps, device.db) lands in the user's own device root.
#pragma once

#include <stdlib.h>

#include "platform/device_fs_control.h"

inline const char* FuzzDeviceRoot() {
  static char root[] = "/tmp/tov-fuzz-XXXXXX";
  static bool made = false;
  if (!made) {
    if (!mkdtemp(root)) abort();
    PlatformSetDeviceRoot(root);
    made = true;
  }
  return root;
}
