// A power device for the controller's power tests, prefix "NUV": control
// code 1 answers the powered-on flag in 4 bytes, 1 on the first read after
// a power-up (and after loading), 0 after.
#include <string.h>

#include "platform/types.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
DWORD g_powered_on = 1;
}  // namespace

EXPORT DWORD NUV_Init(DWORD) { return 0x71; }
EXPORT BOOL NUV_Deinit(DWORD) { return TRUE; }
EXPORT DWORD NUV_Open(DWORD, DWORD, DWORD) { return 0x72; }
EXPORT BOOL NUV_Close(DWORD) { return TRUE; }
EXPORT void NUV_PowerUp(DWORD) { g_powered_on = 1; }
EXPORT BOOL NUV_IOControl(DWORD, DWORD code, BYTE*, DWORD, BYTE* out, DWORD out_size, DWORD* actual) {
  if (!actual || !out) return FALSE;
  if (code == 1 && out_size >= 4) {
    memcpy(out, &g_powered_on, 4);
    g_powered_on = 0;
    *actual = 4;
    return TRUE;
  }
  return FALSE;
}
