// Test and tool controls of the Connection Manager stand-in (tests and
// tools/device only): the status every requested connection reports.
#pragma once

#include <cstdint>

#include "platform/types.h"

DWORD PlatformConnMgrSetStatus(DWORD status);
DWORD PlatformConnMgrStatus();
// Connections requested and not yet released (-1 when the store cannot be read).
int64_t PlatformConnMgrHeldCount();
