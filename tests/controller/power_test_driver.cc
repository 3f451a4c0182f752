// A power device for the controller's tests, prefix "NUV": registered by
// name or linked in as "\Windows\TOVPWR.DLL". Control code 1 answers the
// powered-on flag in 4 bytes, 1 on the first read after a power-up (and
// after loading), 0 after; codes 2 to 4 are taken. Every entry point but
// the power-up appends a line to "\PowerDriver.log" ("ioctl <code> <input
// size> <first four input bytes in hex>" for a control), so a test sees what
// the controller did with it from start to end.
#include <stdio.h>
#include <string.h>

#include "platform/device_fs.h"
#include "platform/types.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

DWORD g_powered_on = 1;

void Note(const char* line) {
  if (FILE* f = DeviceFopen("\\PowerDriver.log", "a")) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

}  // namespace

EXPORT DWORD NUV_Init(DWORD) {
  Note("init");
  return 0x71;
}
EXPORT BOOL NUV_Deinit(DWORD) {
  Note("deinit");
  return TRUE;
}
EXPORT DWORD NUV_Open(DWORD, DWORD, DWORD) {
  Note("open");
  return 0x72;
}
EXPORT BOOL NUV_Close(DWORD) {
  Note("close");
  return TRUE;
}
EXPORT void NUV_PowerUp(DWORD) { g_powered_on = 1; }
EXPORT BOOL NUV_IOControl(DWORD, DWORD code, BYTE* in, DWORD in_size, BYTE* out, DWORD out_size, DWORD* actual) {
  DWORD first = 0;
  if (in && in_size >= 4) memcpy(&first, in, 4);
  char line[64];
  snprintf(line, sizeof(line), "ioctl %u %u %08x", static_cast<unsigned>(code), static_cast<unsigned>(in_size),
           static_cast<unsigned>(first));
  Note(line);
  if (code == 1) {
    if (!out || out_size < 4 || !actual) return FALSE;
    memcpy(out, &g_powered_on, 4);
    g_powered_on = 0;
    *actual = 4;
    return TRUE;
  }
  return code >= 2 && code <= 4;
}
