// Mutexes: CreateMutexW, ReleaseMutex, and WaitForSingleObject and
// CloseHandle from the handle table (platform/handle.h).
//
// A mutex is recursive for the thread that owns it. A named one is shared
// by every process on the device root: each is the same in-process mutex for
// every handle of the process, plus flock on
// <root>/run/mutex-<hex of the UTF-8 name>.lock, taken when a thread of the
// process takes ownership and dropped when it gives it up, so the kernel
// releases it when its holder dies, killed or not. The lock file is opened
// close-on-exec, and a forked child closes its copy of a held lock at once:
// a child never inherits ownership. While a process has the name open it
// holds a shared open-file-description lock on the same file, which is how a
// CreateMutexW elsewhere learns that the mutex already exists.
//
// A wait with a finite time-out retries the file lock every few
// milliseconds; INFINITE blocks in the kernel. Names are compared exactly
// (case matters) and may be at most kMutexNameMaxBytes bytes of UTF-8.
//
// Threads: any thread.
#pragma once

#include <cstddef>

#include "platform/handle.h"
#include "platform/types.h"

// Room for the lock file's name (mutex-<hex>.lock) in one path component.
constexpr size_t kMutexNameMaxBytes = 120;

// Creates the mutex, or opens the one of that name with the last error set
// to ERROR_ALREADY_EXISTS (initial_owner is then ignored); otherwise the last
// error is ERROR_SUCCESS. A null or empty name makes a mutex of this process
// alone. Null on failure: ERROR_FILENAME_EXCED_RANGE for a longer name,
// ERROR_INVALID_NAME for one that is no valid UTF-16, the file error of the
// lock file, ERROR_NOT_ENOUGH_MEMORY.
HANDLE CreateMutexW(void* security, BOOL initial_owner, LPCWSTR name);
// Gives up one level of the calling thread's ownership; FALSE with
// ERROR_NOT_OWNER when the thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);
