// Controls of the notification system for tests and tovdevice timed.
#pragma once

#include "platform/types.h"

struct PlatformTimedEvent {
  const char* app;  // UTF-8 device path
  LONG event;       // 0 for a registration by time
  FILETIME at;      // local wall time, for a registration by time
};

// Lists the registrations (by time first, in time order, then by event);
// fn returns false to stop.
DWORD PlatformForEachTimedEvent(bool (*fn)(void* context, const PlatformTimedEvent& row), void* context);
// Starts every program whose time has come ("AppRunAtTime") after removing
// its registration; the number started, or -1 when the store failed.
int PlatformRunDueApps();
// Starts every program registered for time changes ("AppRunAfterTimeChange");
// the number started, or -1 when the store failed.
int PlatformTimeChange();
