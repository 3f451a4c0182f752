// Test and tool controls of the telephony stand-in (tests and tools/device
// only): the lines and their active calls.
#pragma once

#include <cstdint>

#include "platform/types.h"

// Lines are numbered in the order they were added; names are UTF-8 (ASCII
// on the device's lines).
// Adds the line, or sets the active calls of the line of that name.
DWORD PlatformTapiSetLine(const char* name, int64_t active_calls);
// The line's highest API version (TAPI_VERSION_2_0 unless set).
DWORD PlatformTapiSetLineVersion(const char* name, DWORD version);
DWORD PlatformTapiClearLines();
struct TapiLineInfo {
  DWORD device;
  const char* name;
  int64_t active_calls;
  DWORD version;
};
void PlatformTapiForEachLine(bool (*fn)(void* context, const TapiLineInfo& info), void* context);
