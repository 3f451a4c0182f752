/*
 * Reports the system version from device settings, with a default for each one not stored, and
 * lets tools store or remove those settings.
 */
#include "platform/os_version.h"

#include <string.h>

#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/os_version_control.h"

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW) ? ERROR_INSUFFICIENT_BUFFER
                                                                     : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Read first because the default for the minor number depends on it; a stored minor number takes
  // precedence over either default.
  int64_t major = DeviceSettingInt("os.major", 4);
  info->dwMajorVersion = static_cast<DWORD>(major);
  info->dwMinorVersion = static_cast<DWORD>(DeviceSettingInt("os.minor", major == 3 ? 0 : 20));
  info->dwBuildNumber = static_cast<DWORD>(DeviceSettingInt("os.build", 1081));
  info->dwPlatformId = VER_PLATFORM_WIN32_CE;
  memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  return TRUE;
}

// Stops at the first error, with the settings already written left in place. Deleting a setting
// brings its default back: 3, -1, -1 reads as 3.0 build 1081.
DWORD PlatformSetOsVersion(int major, int minor, int build) {
  DWORD rc = DeviceSettingSetInt("os.major", major);
  if (rc == ERROR_SUCCESS) rc = minor < 0 ? DeviceSettingDelete("os.minor") : DeviceSettingSetInt("os.minor", minor);
  if (rc == ERROR_SUCCESS) rc = build < 0 ? DeviceSettingDelete("os.build") : DeviceSettingSetInt("os.build", build);
  return rc;
}
