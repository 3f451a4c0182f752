// The message store's allocator over malloc. A buffer from MAPIAllocateMore
// is chained to its parent (a buffer from MAPIAllocateBuffer, or one chained
// to it) and freed with it: MAPIFreeBuffer takes only parents and ignores a
// chained buffer. Thread-safe. Every live buffer, parent or chained, counts
// in a live count (platform/mapi_alloc_control.h), so tests can check that
// nothing leaked.
#pragma once

#include <cstddef>

#include "platform/types.h"

typedef LONG SCODE;
#define MAPI_E_NOT_ENOUGH_MEMORY E_OUTOFMEMORY
#define MAPI_E_INVALID_PARAMETER E_INVALIDARG

HRESULT MAPIInitialize(void* init);
void MAPIUninitialize();
SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);
ULONG MAPIFreeBuffer(void* buffer);
