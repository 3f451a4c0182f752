// What the scripted stand-ins (dial-up, telephony, the Connection Manager)
// share: a count of the calls they received and a scripted failure per call,
// both in device.db, so that a test or tools/device can make any call fail
// and tell whether a call was made at all, in this process or another one
// on the same device. Calls are named by their platform names ("RasDial").
// WinSock's connect, send and recv take a scripted failure too, read once per
// socket and not counted (platform/winsock.h).
#pragma once

#include <cstdint>

#include "platform/types.h"

// Adds one to the count of call.
void PlatformCountCall(const char* call);

// The result scripted for call (the device setting "fail.<call>", set
// through platform/standin_script_control.h); 0: no failure scripted.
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
