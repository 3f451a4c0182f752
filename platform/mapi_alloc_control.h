// Test controls of the message store's allocator: the live count, a
// scripted MAPIInitialize result and a failing allocation.
#pragma once

#include <cstddef>

#include "platform/mapi_alloc.h"

size_t MAPIBufferLiveCount();
// The result of the next MAPIInitialize calls (S_OK: back to normal).
void PlatformSetMapiInitializeResult(HRESULT result);
// The allocation after the next n succeeds fails (n < 0: none fails).
void PlatformFailMapiAllocationAfter(int n);
// Balance of MAPIInitialize over MAPIUninitialize.
int PlatformMapiInitializeCount();
