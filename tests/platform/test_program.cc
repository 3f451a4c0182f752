// A device program for the process tests. Each run appends one line to
// "\TestProg.log": its command line, the device root, the clock (FILETIME),
// the tick and its own module path, separated by '|'. The command line
// "sleep" keeps it running for up to a minute; "exit <n>" ends it with n;
// anything else ends it with 7.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/module.h"
#include "platform/wide_text.h"

int main(int argc, char** argv) {
  const char* arg = argc > 1 ? argv[1] : "";
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  WCHAR module[MAX_PATH] = {};
  char module_utf8[MAX_PATH * 3 + 1] = "";
  if (GetModuleFileNameW(nullptr, module, MAX_PATH)) WStrToUtf8(module, module_utf8, sizeof(module_utf8));
  FILE* log = DeviceFopen("\\TestProg.log", "a");
  if (log) {
    fprintf(log, "%s|%s|%llu|%u|%s\n", arg, PlatformDeviceRoot(), static_cast<unsigned long long>(FileTimeToU64(now)),
            GetTickCount(), module_utf8);
    fclose(log);
  }
  if (strcmp(arg, "sleep") == 0) {
    for (int i = 0; i < 600; ++i) usleep(100000);
    return 0;
  }
  if (strncmp(arg, "exit ", 5) == 0) return atoi(arg + 5);
  return 7;
}
