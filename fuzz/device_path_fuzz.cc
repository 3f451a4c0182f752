// Device paths come from files and the server (folder and file names): the
// mapping must refuse or map them, and never name a place outside the root.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "platform/device_fs.h"
#include "platform/device_fs_control.h"

namespace {

const char* Root() {
  static char root[] = "/tmp/tov-fuzz-root-XXXXXX";
  static bool made = false;
  if (!made) {
    if (!mkdtemp(root)) abort();
    char sub[sizeof(root) + 32];
    snprintf(sub, sizeof(sub), "%s/Kavro Mail", root);
    mkdir(sub, 0755);
    PlatformSetDeviceRoot(root);
    made = true;
  }
  return root;
}

void CheckInside(const char* root, const char* host) {
  size_t n = strlen(root);
  if (strncmp(host, root, n) != 0 || (host[n] != 0 && host[n] != '/')) abort();
  for (const char* p = host + n; *p; ++p) {
    if (p[0] == '/' && p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == 0)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* root = Root();
  char host[kHostPathMax];
  // As 16-bit text.
  WCHAR wide[512];
  size_t units = size / 2 < 511 ? size / 2 : 511;
  memcpy(wide, data, units * 2);
  wide[units] = 0;
  if (MapDevicePathW(wide, host, sizeof(host))) CheckInside(root, host);
  // As narrow text.
  char narrow[1024];
  size_t bytes = size < 1023 ? size : 1023;
  memcpy(narrow, data, bytes);
  narrow[bytes] = 0;
  if (MapDevicePath(narrow, host, sizeof(host))) CheckInside(root, host);
  // A small buffer must fail cleanly, never overflow.
  char small[24];
  if (MapDevicePath(narrow, small, sizeof(small))) CheckInside(root, small);
  return 0;
}
