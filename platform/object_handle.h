// Handles of this process's kernel objects (files, finds, processes,
// devices): checked numbers into one table, never followed pointers, so a
// stale or forged handle is refused with ERROR_INVALID_HANDLE. Each handle
// has a type and owns its object; closing it calls the type's close function
// once and frees the slot.
//
// Threads: any thread; one lock guards the table and is never held while a
// close function runs.
#pragma once

#include "platform/types.h"

enum PlatformObjectType {
  kObjectFile = 1,
  kObjectFind,
  kObjectProcess,
  kObjectThread,
  kObjectDeviceOpen,
  kObjectDeviceRegistration,
};

typedef void (*PlatformObjectClose)(void* object);

// A new handle owning object; null (ERROR_NOT_ENOUGH_MEMORY) when the table
// is full, after close(object) has run.
HANDLE ObjectHandleNew(PlatformObjectType type, void* object, PlatformObjectClose close);
// The object of a live handle of that type, or null with ERROR_INVALID_HANDLE.
void* ObjectHandleGet(HANDLE handle, PlatformObjectType type);
// Closes a handle of any type; FALSE with ERROR_INVALID_HANDLE when it is
// not live. (CloseHandle forwards here.)
BOOL ObjectHandleClose(HANDLE handle);
// Closes a handle only when it has that type (FindClose, DeregisterDevice).
BOOL ObjectHandleCloseTyped(HANDLE handle, PlatformObjectType type);
