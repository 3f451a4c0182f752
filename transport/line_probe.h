// The line probe: asks Telephony whether the line device of a dial-up
// entry is already in a call, so that the dial-up module does not dial over
// it. Every failure on the way counts as not busy.
#pragma once

#include "platform/types.h"
#include "transport/platform_context.h"

// device_name: the entry's device, compared exactly with the line names.
bool IsLineBusy(KivEnvironment* env, const WCHAR* device_name);
