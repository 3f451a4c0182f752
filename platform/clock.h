// Clocks of the platform: real time and the millisecond tick, each with an
// offset that tests (and the device tool) can set. Offsets may also come from
// the environment of a process: TOV_CLOCK_OFFSET_MS (signed milliseconds added
// to the real time) and TOV_TICK_OFFSET (added to the tick, so that a run can
// start just before the 32-bit wrap). Time is never frozen unless a test asks.
#pragma once

#include "platform/types.h"

// Milliseconds since an arbitrary start, wrapping every 49.7 days.
DWORD GetTickCount();
// Current time, UTC.
void GetSystemTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
// Fails (FALSE, ERROR_INVALID_PARAMETER) for fields out of range; the day of
// the week is ignored on input.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
void Sleep(DWORD ms);

// Test controls.
void PlatformSetClockOffsetMs(int64_t offset_ms);
int64_t PlatformClockOffsetMs();
void PlatformSetTickOffset(DWORD offset);
// Holds the tick at the given value (null: it runs again, with its offset),
// so that a test of deadlines does not depend on how fast it runs.
void PlatformFreezeTick(const DWORD* at);
// Freezes the clock at the given time (null: run again from the real clock).
void PlatformFreezeClock(const FILETIME* at);
// A monotonic millisecond count that no offset changes (for deadlines of
// silence and the like, which must not jump when the wall clock is moved).
uint64_t PlatformMonotonicMs();
