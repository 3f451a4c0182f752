// The operating-system version, a device setting: "os.major" (default 4),
// "os.minor" (default 20, or 0 for major 3) and "os.build" (default 1081).
// Tests and tools/device set 3 to run the dial-up variant.
#pragma once

#include "platform/types.h"

#define VER_PLATFORM_WIN32_CE 3u

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW OSVERSIONINFO;
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW layout");

// The caller sets dwOSVersionInfoSize to 276; a smaller size fails with
// ERROR_INSUFFICIENT_BUFFER, a larger one with ERROR_INVALID_PARAMETER.
BOOL GetVersionExW(OSVERSIONINFOW* info);
