// What the scripted stand-ins (dial-up, telephony, the Connection Manager)
// share: a count of the calls they received and a scripted failure per call,
// both in device.db, so that a test or tools/device can make any call fail
// and tell whether a call was made at all, in this process or another one
// on the same device. Calls are named by their platform names ("RasDial").
#pragma once

#include <cstdint>

#include "platform/types.h"

// Adds one to the count of call.
void PlatformCountCall(const char* call);
// 0 for a call never made (or when the store cannot be read).
int64_t PlatformCallCount(const char* call);
DWORD PlatformResetCallCounts();
// Lists the counts in name order; fn returns false to stop.
void PlatformForEachCallCount(bool (*fn)(void* context, const char* call, int64_t count), void* context);

// The result the next calls of call are to fail with (the device setting
// "fail.<call>"); 0 clears it. Stand-ins read it with PlatformScriptedFailure
// (0: no failure scripted).
DWORD PlatformScriptFailure(const char* call, int64_t code);
int64_t PlatformScriptedFailure(const char* call);
// The scripted failure of one call, spent: with the optional count
// "fail.<call>.times" = n the failure holds for the next n calls and is then
// cleared (both settings go); without the count it holds until cleared.
// Joins the caller's transaction when one is open, so that a stand-in reads
// its script inside its own call.
int64_t PlatformTakeScriptedFailure(const char* call);

// What every scripted call does first: counts itself and, when a failure is
// scripted for it, sets *rc to that code (in the call's own result type) and
// returns true.
template <typename Result>
bool PlatformScriptedCall(const char* call, Result* rc) {
  PlatformCountCall(call);
  int64_t code = PlatformTakeScriptedFailure(call);
  if (code == 0) return false;
  *rc = static_cast<Result>(code);
  return true;
}
