// Test and tool control of the operating-system version (tests and
// tools/device only).
#pragma once

#include "platform/types.h"

// Stores the version for every process of the device (minor/build < 0: the defaults).
DWORD PlatformSetOsVersion(int major, int minor, int build);
