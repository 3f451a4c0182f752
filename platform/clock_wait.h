// The one wait of the platform: poll() on a caller's descriptors with a
// time-out measured by the tick (GetTickCount), so that under a frozen tick
// the wait ends only when a descriptor is ready or a test moves the tick past
// its deadline (PlatformAdvanceTick wakes every wait of the process). The
// message loop, Sleep and the WinSock select all wait through it.
//
// Threads: any thread; each waiting thread has a wake descriptor of its own.
#pragma once

#include <cstddef>
#include <poll.h>

// Most descriptors one wait takes.
constexpr size_t kClockWaitMaxFds = 256;

// As poll(fds, count, timeout_ms) (timeout_ms < 0: no time-out): the number
// of descriptors ready (their revents set), 0 when the time-out passed, -1
// with errno set on failure. A signal does not end the wait.
int PlatformPollWait(pollfd* fds, size_t count, int timeout_ms);
