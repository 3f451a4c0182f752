// Test and tool controls of the scripted stand-ins (tests and tools/device
// only): the counts of the calls made and the failure scripted per call.
#pragma once

#include <cstdint>

#include "platform/types.h"

// 0 for a call never made (or when the store cannot be read).
int64_t PlatformCallCount(const char* call);
DWORD PlatformResetCallCounts();
// Lists the counts in name order; fn returns false to stop.
void PlatformForEachCallCount(bool (*fn)(void* context, const char* call, int64_t count), void* context);

// The result the next calls of call are to fail with (the device setting
// "fail.<call>"); 0 clears it.
DWORD PlatformScriptFailure(const char* call, int64_t code);
