/*
 * Hands out one process-wide context, the built-in one unless another is linked, and sets up its
 * tick and locks on first use. ReportError counts failures in atomic counters kept outside the
 * context, while LogErrorText turns a code into text and traces it.
 */
#include "foundation/hub.h"

#include <atomic>
#include <cstdio>

#include "foundation/trace.h"
#include "platform/clock.h"

namespace {
TheHub g_builtin_hub;
TheHub* g_link = nullptr;
std::atomic<uint64_t> g_error_hooks{0};
std::atomic<uint64_t> g_oom_hooks{0};
thread_local char t_error_text[32];
}  // namespace

TheHub* ResolveHub(const void*) { return g_link ? g_link : &g_builtin_hub; }

TheHub* GetHub(const void* context) {
  TheHub* hub = ResolveHub(context);
  HubInit(hub);
  return hub;
}

// Swaps the pointer only: the previous context keeps its locks, and the next GetHub initialises
// the new one if its flag is still 0.
extern "C" __attribute__((visibility("default"))) void KivTheHub_SetLink(TheHub* hub) { g_link = hub; }

int HubInit(TheHub* hub) {
  if (hub->initialised) return 0;
  hub->cached_tick = 0;
  HubUpdateTick(hub);
  InitializeCriticalSection(&hub->trace_lock);
  InitializeCriticalSection(&hub->random_lock);
  // The flag goes up only once both locks exist, so a failed start leaves
  // nothing half-made behind it.
  hub->initialised = 1;
  return 0;
}

void HubTerm(TheHub* hub) {
  // The flag guards against deleting locks that were never made or are already gone.
  if (!hub->initialised) return;
  DeleteCriticalSection(&hub->trace_lock);
  DeleteCriticalSection(&hub->random_lock);
  hub->initialised = 0;
}

uint32_t HubUpdateTick(TheHub* hub) {
  hub->cached_tick = GetTickCount();
  return hub->cached_tick;
}

void ErrorHook() { g_error_hooks.fetch_add(1, std::memory_order_relaxed); }

void OutOfMemoryHook() {
  g_oom_hooks.fetch_add(1, std::memory_order_relaxed);
  // Running out of memory is also an error, so one KIV_E_NO_MEMORY raises both counters by 1.
  ErrorHook();
}

uint64_t ErrorHookCount() { return g_error_hooks.load(); }
uint64_t OutOfMemoryHookCount() { return g_oom_hooks.load(); }

int ReportError(int code) {
  if (code == 0) return 0;
  if (code == KIV_E_NO_MEMORY)
    OutOfMemoryHook();
  else
    ErrorHook();
  return code;
}

const char* ErrorText(const void*, int code) {
  switch (code) {
#define KIV_ERROR_CASE(c, name, text) \
  case c:                             \
    if (text) return text;            \
    break;
    KIV_ERROR_TABLE(KIV_ERROR_CASE)
#undef KIV_ERROR_CASE
    default:
      break;
  }
  // The longest result, "error code -2147483648", takes 22 characters and a NUL, within the 32
  // bytes.
  std::snprintf(t_error_text, sizeof t_error_text, "error code %d", code);
  return t_error_text;
}

void LogErrorText(const void* context, int code) {
  if (code == 0 || code == KIV_E_FAILED) return;
  TheHub* hub = GetHub(context);
  TraceLog(context, 2, -1, "%s%s\n", hub->error_prefix, ErrorText(context, code));
}
