/*
 * Hands out numbers for objects held in a fixed table and turns them back into pointers after
 * checking them. Creating a handle fills the first free slot; lookups and closes go through the
 * same decoding step, under the one lock. A close empties the slot before it runs the object's
 * close function.
 */
#include "platform/object_handle.h"

#include <pthread.h>

#include "platform/last_error.h"

namespace {

// Handle value: a tag bit, the slot and a use count of the slot, so that a
// handle of a freed slot never names its next object.
constexpr uintptr_t kTag = 0x40000000u;
// The range check in Decode builds its mask from this count, which therefore has to stay a power
// of two.
constexpr unsigned kSlots = 4096;
constexpr unsigned kUseBits = 12;

struct Slot {
  PlatformObjectType type;
  void* object;
  PlatformObjectClose close;
  unsigned uses;
  bool live;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
Slot g_slots[kSlots];

// Slot 2 on its third use gives 0x40000000 + 0x2000 + 3 = 0x40002003.
HANDLE Encode(unsigned slot, unsigned uses) {
  uintptr_t v = kTag | (static_cast<uintptr_t>(slot) << kUseBits) | (uses & ((1u << kUseBits) - 1));
  return reinterpret_cast<HANDLE>(v);
}

// The slot of a live handle, or -1; the caller holds the lock.
int Decode(HANDLE handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  // Refuses null and any value with bits outside the tag, slot and use fields before the table is
  // indexed.
  if ((v & ~(kTag | ((static_cast<uintptr_t>(kSlots) << kUseBits) - 1))) != 0 || !(v & kTag)) return -1;
  unsigned slot = static_cast<unsigned>((v & ~kTag) >> kUseBits);
  unsigned uses = static_cast<unsigned>(v & ((1u << kUseBits) - 1));
  if (slot >= kSlots || !g_slots[slot].live || (g_slots[slot].uses & ((1u << kUseBits) - 1)) != uses) return -1;
  return static_cast<int>(slot);
}

BOOL CloseImpl(HANDLE handle, PlatformObjectType type, bool any_type) {
  pthread_mutex_lock(&g_mutex);
  int slot = Decode(handle);
  if (slot < 0 || (!any_type && g_slots[slot].type != type)) {
    pthread_mutex_unlock(&g_mutex);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The slot is copied and marked free under the lock, so of two threads closing the same handle
  // only one reaches the close function.
  Slot s = g_slots[slot];
  g_slots[slot].live = false;
  g_slots[slot].object = nullptr;
  pthread_mutex_unlock(&g_mutex);
  if (s.close) s.close(s.object);
  return TRUE;
}

}  // namespace

HANDLE ObjectHandleNew(PlatformObjectType type, void* object, PlatformObjectClose close) {
  pthread_mutex_lock(&g_mutex);
  for (unsigned i = 0; i < kSlots; ++i) {
    if (g_slots[i].live) continue;
    Slot& s = g_slots[i];
    s.type = type;
    s.object = object;
    s.close = close;
    // Closing does not reset the count, so reusing the slot changes the handle value: 0x40002003
    // is followed by 0x40002004.
    ++s.uses;
    s.live = true;
    HANDLE h = Encode(i, s.uses);
    pthread_mutex_unlock(&g_mutex);
    return h;
  }
  pthread_mutex_unlock(&g_mutex);
  // Ownership passes even on failure, so the caller must not free the object. The error is set
  // last so that the close function cannot overwrite it.
  if (close) close(object);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

void* ObjectHandleGet(HANDLE handle, PlatformObjectType type) {
  pthread_mutex_lock(&g_mutex);
  int slot = Decode(handle);
  // The lock covers only the lookup; the caller has to keep the handle open while it uses the
  // pointer.
  void* object = (slot >= 0 && g_slots[slot].type == type) ? g_slots[slot].object : nullptr;
  pthread_mutex_unlock(&g_mutex);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

BOOL ObjectHandleClose(HANDLE handle) { return CloseImpl(handle, kObjectFile, true); }

BOOL ObjectHandleCloseTyped(HANDLE handle, PlatformObjectType type) { return CloseImpl(handle, type, false); }
