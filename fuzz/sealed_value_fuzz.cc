// Sealed registry values come back out of device.db, which anything with
// the user's rights can change: the opener must refuse any bytes that are
// not a value sealed for that place, without reading past them, and a
// sealed value changed anywhere must not open.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/sealed_value.h"

namespace {
uint8_t* g_sealed = nullptr;
size_t g_sealed_size = 0;
const char kPlace[] = "encryptionkey";
char g_root[] = "/tmp/tov-sealed-fuzz-XXXXXX";

// The root holds only the key file and its folder.
void RemoveRoot() {
  char path[sizeof(g_root) + 32];
  snprintf(path, sizeof(path), "%s/run/device.key", g_root);
  unlink(path);
  snprintf(path, sizeof(path), "%s/run", g_root);
  rmdir(path);
  rmdir(g_root);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(g_root)) abort();
  atexit(RemoveRoot);
  PlatformSetDeviceRoot(g_root);
  const uint8_t plain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (!SealBytes(plain, sizeof(plain), kPlace, sizeof(kPlace), &g_sealed, &g_sealed_size)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* out = nullptr;
  size_t n = 0;
  if (OpenSealedBytes(data, size, kPlace, sizeof(kPlace), &out, &n) == kSealedOpened) {
    if (n != size - kSealOverhead) abort();
    SealedFree(out, n);
  }
  // The one sealed value, changed by the input: opens only when unchanged.
  uint8_t changed[16 + kSealOverhead];
  memcpy(changed, g_sealed, g_sealed_size);
  bool same = true;
  for (size_t i = 0; i < size && i < g_sealed_size; ++i) {
    changed[i] ^= data[i];
    if (data[i]) same = false;
  }
  SealedOpen r = OpenSealedBytes(changed, g_sealed_size, kPlace, sizeof(kPlace), &out, &n);
  if ((r == kSealedOpened) != same) abort();
  if (r == kSealedOpened) SealedFree(out, n);
  return 0;
}
