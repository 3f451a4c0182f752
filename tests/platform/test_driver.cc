// A stream driver for the device-manager tests, prefix "TST". It keeps a log
// of every entry point called in <root>/driver.log (the root from
// TOV_DEVICE_ROOT), so that a test sees the calls even after the module is
// gone. Control codes:
//   1  out >= 8: the counts of power-downs and power-ups (two u32)
//   2  out >= in: the input echoed; bytes returned = in size
//   3  claims to have written one byte more than the output holds
//   4  in 4 bytes: sets that last error and fails
//   5  in: a window handle and a u32 message: posts it (wParam 1, lParam 2)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/last_error.h"
#include "platform/types.h"
#include "platform/window.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

DWORD g_downs = 0;
DWORD g_ups = 0;

void Log(const char* what, DWORD value) {
  const char* root = getenv("TOV_DEVICE_ROOT");
  if (!root) return;
  char path[4096];
  snprintf(path, sizeof(path), "%s/driver.log", root);
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s %u\n", what, value);
  fclose(f);
}

}  // namespace

EXPORT DWORD TST_Init(DWORD context) {
  Log("init", context);
  return context == 0xDEAD ? 0 : 0x51;
}

EXPORT BOOL TST_Deinit(DWORD device) {
  Log("deinit", device);
  return TRUE;
}

EXPORT DWORD TST_Open(DWORD device, DWORD, DWORD) {
  Log("open", device);
  return 0x61;
}

EXPORT BOOL TST_Close(DWORD open) {
  Log("close", open);
  return TRUE;
}

EXPORT void TST_PowerDown(DWORD) { ++g_downs; }
EXPORT void TST_PowerUp(DWORD) { ++g_ups; }

EXPORT BOOL TST_IOControl(DWORD open, DWORD code, BYTE* in, DWORD in_size, BYTE* out, DWORD out_size,
                          DWORD* actual) {
  Log("ioctl", code);
  if (open != 0x61) return FALSE;
  switch (code) {
    case 1:
      if (out_size < 8 || !actual) return FALSE;
      memcpy(out, &g_downs, 4);
      memcpy(out + 4, &g_ups, 4);
      *actual = 8;
      return TRUE;
    case 2:
      if (out_size < in_size || !actual) return FALSE;
      if (in_size) memcpy(out, in, in_size);
      *actual = in_size;
      return TRUE;
    case 3:
      *actual = out_size + 1;
      return TRUE;
    case 4: {
      DWORD code_in = 0;
      if (in_size < 4) return FALSE;
      memcpy(&code_in, in, 4);
      SetLastError(code_in);
      return FALSE;
    }
    case 5: {
      HWND window;
      UINT message;
      if (in_size < sizeof(window) + sizeof(message)) return FALSE;
      memcpy(&window, in, sizeof(window));
      memcpy(&message, in + sizeof(window), sizeof(message));
      return PostMessageW(window, message, 1, 2);
    }
    default:
      return FALSE;
  }
}
