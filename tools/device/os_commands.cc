// tovdevice os-version: show or set the operating system's version.
#include <stdio.h>
#include <stdlib.h>

#include "platform/os_version.h"
#include "platform/os_version_control.h"
#include "tools/device/commands.h"

namespace {

// Sets the version if numbers are given, then reads it back through GetVersionExW, so the line
// printed is what the system call reports and not an echo of the input. All the numbers are
// checked before the version is set.
int RunOsVersion(int argc, char** argv) {
  if (argc > 4) return UsageError("os-version [<major> [<minor> [<build>]]]");
  if (argc > 1) {
    // -1 marks a part that was not given: "os-version 5 2" passes 5, 2 and -1.
    int v[3] = {0, -1, -1};
    for (int i = 1; i < argc; ++i) {
      char* end = nullptr;
      long n = strtol(argv[i], &end, 10);
      if (!*argv[i] || *end || n < 0 || n > 0xFFFF) return UsageError("version numbers are 0 to 65535");
      v[i - 1] = static_cast<int>(n);
    }
    DWORD rc = PlatformSetOsVersion(v[0], v[1], v[2]);
    if (rc != ERROR_SUCCESS) return DeviceError("setting the version", static_cast<long>(rc));
  }
  OSVERSIONINFOW info = {};
  // GetVersionExW needs the structure's size filled in before the call.
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info)) return DeviceError("reading the version", 0);
  printf("%u.%u build %u\n", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
  return 0;
}

DeviceCommandGroup os_group("os-version", "os-version [<major> [<minor> [<build>]]]   show or set the OS version",
                            RunOsVersion);

}  // namespace
