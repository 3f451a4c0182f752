#include "platform/handle.h"

#include <pthread.h>

#include "platform/last_error.h"

namespace {

constexpr uint32_t kSlots = 8192;  // 13 bits
constexpr uint32_t kSlotShift = 1;
constexpr uint32_t kGenerationShift = 14;
constexpr uint32_t kGenerationMask = 0xFFFF;

struct Slot {
  const PlatformHandleKind* kind = nullptr;  // null: free
  void* object = nullptr;
  uint32_t generation = 0;
  uint32_t users = 0;  // acquired and not yet released
  bool closing = false;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
Slot g_slots[kSlots];
uint32_t g_next = 0;  // where the search for a free slot starts

// The lock is held across fork so that the child's copy of the table is whole.
void BeforeFork() { pthread_mutex_lock(&g_lock); }
void AfterForkParent() { pthread_mutex_unlock(&g_lock); }
void AfterForkChild() { pthread_mutex_init(&g_lock, nullptr); }
void Setup() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }

HANDLE MakeHandle(uint32_t slot, uint32_t generation) {
  uintptr_t v = (static_cast<uintptr_t>(generation) << kGenerationShift) | (slot << kSlotShift) | 1u;
  return reinterpret_cast<HANDLE>(v);
}

// The slot of a live handle, under the lock; null when stale or malformed.
Slot* Find(HANDLE handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  if ((v & 1u) == 0 || v >> (kGenerationShift + 16)) return nullptr;
  uint32_t slot = static_cast<uint32_t>(v >> kSlotShift) & (kSlots - 1);
  uint32_t generation = static_cast<uint32_t>(v >> kGenerationShift) & kGenerationMask;
  Slot& s = g_slots[slot];
  if (!s.kind || s.closing || s.generation != generation) return nullptr;
  return &s;
}

// Frees the slot when it is closed and nobody uses it; the object to close
// is handed out so that its callback runs without the lock.
bool TakeIfDone(Slot& s, const PlatformHandleKind** kind, void** object) {
  if (!s.closing || s.users) return false;
  *kind = s.kind;
  *object = s.object;
  s.kind = nullptr;
  s.object = nullptr;
  s.closing = false;
  return true;
}

}  // namespace

HANDLE PlatformHandleOpen(const PlatformHandleKind& kind, void* object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  pthread_once(&g_once, Setup);
  pthread_mutex_lock(&g_lock);
  for (uint32_t i = 0; i < kSlots; ++i) {
    uint32_t slot = (g_next + i) % kSlots;
    Slot& s = g_slots[slot];
    if (s.kind) continue;
    // Generation 0 is never used, so no handle is a small number.
    s.generation = (s.generation + 1) & kGenerationMask;
    if (s.generation == 0) s.generation = 1;
    s.kind = &kind;
    s.object = object;
    s.users = 0;
    s.closing = false;
    g_next = (slot + 1) % kSlots;
    HANDLE h = MakeHandle(slot, s.generation);
    pthread_mutex_unlock(&g_lock);
    return h;
  }
  pthread_mutex_unlock(&g_lock);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

void* PlatformHandleAcquire(HANDLE handle, const PlatformHandleKind& kind) {
  pthread_once(&g_once, Setup);
  pthread_mutex_lock(&g_lock);
  Slot* s = Find(handle);
  void* object = nullptr;
  if (s && s->kind == &kind) {
    ++s->users;
    object = s->object;
  }
  pthread_mutex_unlock(&g_lock);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

void PlatformHandleRelease(HANDLE handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  uint32_t slot = static_cast<uint32_t>(v >> kSlotShift) & (kSlots - 1);
  uint32_t generation = static_cast<uint32_t>(v >> kGenerationShift) & kGenerationMask;
  const PlatformHandleKind* kind = nullptr;
  void* object = nullptr;
  bool done = false;
  pthread_once(&g_once, Setup);
  pthread_mutex_lock(&g_lock);
  // A slot stays taken while it has users, so the generation still matches
  // even when the handle was closed meanwhile.
  Slot& s = g_slots[slot];
  if ((v & 1u) && s.kind && s.generation == generation && s.users) {
    --s.users;
    done = TakeIfDone(s, &kind, &object);
  }
  pthread_mutex_unlock(&g_lock);
  if (done && kind->close) kind->close(object);
}

BOOL CloseHandle(HANDLE handle) {
  const PlatformHandleKind* kind = nullptr;
  void* object = nullptr;
  bool done = false;
  pthread_once(&g_once, Setup);
  pthread_mutex_lock(&g_lock);
  Slot* s = Find(handle);
  if (s) {
    s->closing = true;
    done = TakeIfDone(*s, &kind, &object);
  }
  pthread_mutex_unlock(&g_lock);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (done && kind->close) kind->close(object);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  pthread_once(&g_once, Setup);
  pthread_mutex_lock(&g_lock);
  Slot* s = Find(handle);
  const PlatformHandleKind* kind = s ? s->kind : nullptr;
  void* object = nullptr;
  if (kind && kind->wait) {
    ++s->users;
    object = s->object;
  }
  pthread_mutex_unlock(&g_lock);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  DWORD result = kind->wait(object, timeout_ms);
  PlatformHandleRelease(handle);
  return result;
}
