// The platform's handle table: every kernel object that a HANDLE names (the
// named mutex now; files, processes and devices as their stand-ins come)
// is an entry here. A handle is a checked number, never a followed pointer:
// an odd 30-bit value made of a slot and that slot's generation, so a closed
// or stale handle, NULL and INVALID_HANDLE_VALUE are refused with
// ERROR_INVALID_HANDLE, and a handle of one kind is never taken for another.
// Window handles (even numbers, platform/window.h) are not in this table.
//
// Each kind names its close callback (run once, when the handle is closed
// and the last caller that acquired it has released it) and, for objects
// that can be waited on, its wait callback. CloseHandle and
// WaitForSingleObject serve every kind.
//
// Threads: any thread. A forked child keeps the table as it was (a kind that
// must not carry state into a child, like the mutex's lock, fixes its own
// objects in its own pthread_atfork handler).
#pragma once

#include "platform/types.h"

struct PlatformHandleKind {
  const char* name;
  // Frees the object; called without the table's lock.
  void (*close)(void* object);
  // WaitForSingleObject on the object: WAIT_OBJECT_0, WAIT_TIMEOUT, or
  // WAIT_FAILED with the last error set. Null: the kind cannot be waited on.
  DWORD (*wait)(void* object, DWORD timeout_ms);
};

// A new handle for object (not null); null with ERROR_NOT_ENOUGH_MEMORY when
// the table is full (the object is then still the caller's).
HANDLE PlatformHandleOpen(const PlatformHandleKind& kind, void* object);
// The object of a live handle of that kind, kept from closing until
// PlatformHandleRelease; null with ERROR_INVALID_HANDLE otherwise.
void* PlatformHandleAcquire(HANDLE handle, const PlatformHandleKind& kind);
void PlatformHandleRelease(HANDLE handle);

// Closes a handle of any kind; FALSE with ERROR_INVALID_HANDLE for a handle
// that is not open.
BOOL CloseHandle(HANDLE handle);
// Waits for an object of any kind that can be waited on; timeout_ms may be
// INFINITE. WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is not
// open or whose kind cannot be waited on.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
