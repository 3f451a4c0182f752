// Clocks of the platform: real time and the millisecond tick, each with an
// offset that tests (and the device tool) can set. Offsets may also come from
// the environment of a process: TOV_CLOCK_OFFSET_MS (signed milliseconds added
// to the real time) and TOV_TICK_OFFSET (added to the tick, so that a run can
// start just before the 32-bit wrap). Time is never frozen unless a test asks
// (platform/clock_control.h); every wait of the process (the message loop,
// Sleep, the WinSock select) measures its time-out by the tick, so that under
// a frozen tick it ends when its input is ready or when the test moves the
// tick past its deadline.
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
// Waits ms milliseconds of the tick (see above).
void Sleep(DWORD ms);

// A monotonic millisecond count that no offset changes (for deadlines of
// silence and the like, which must not jump when the wall clock is moved).
uint64_t PlatformMonotonicMs();
