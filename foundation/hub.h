// The library context TheHub: the one process-wide record of trace settings
// and state, the cached event-loop tick, the trace lock and the random
// generator's lock and state. Every call reaches it through GetHub, which
// initialises it on first use. Not locked: the first GetHub must happen while
// the program is still single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/status.h"
#include "platform/critical_section.h"
#include "platform/types.h"

constexpr int kTraceCategoryCount = 20;

struct TheHub {
  int32_t initialised;
  char error_prefix[256];
  char error_text[32];  // unused: ErrorText formats into per-thread storage

  // Trace state (see foundation/trace.h).
  int32_t console_echo;
  char* log_file_name;
  void (*log_file_name_release)(TheHub* hub);
  FILE* log_file;  // open between lines; null until the next line opens it
  int32_t reserved;
  int32_t open_failure_reported;
  int32_t size_limit;
  int32_t age_limit_days;
  FILETIME start_time;
  int64_t bytes_written;
  int32_t buffer_mode;
  char* buffer;
  int32_t buffer_capacity;
  int32_t buffer_used;
  int32_t default_level;
  int32_t category_levels[kTraceCategoryCount];
  int32_t console_timestamps;
  int32_t file_timestamps;

  uint32_t cached_tick;
  CRITICAL_SECTION trace_lock;
  CRITICAL_SECTION random_lock;
  int32_t random_seeded;
  uint32_t random_state[4];
};

// The context; the argument is ignored (callers pass whatever they hold).
TheHub* GetHub(const void* context = nullptr);
TheHub* ResolveHub(const void* context = nullptr);
int HubInit(TheHub* hub);
void HubTerm(TheHub* hub);
uint32_t HubUpdateTick(TheHub* hub);

// Installs an outside context in place of the built-in one (null: back to it).
extern "C" void KivTheHub_SetLink(TheHub* hub);

// Every failure passes through here before it is returned; returns the code.
int ReportError(int code);
void OutOfMemoryHook();
void ErrorHook();
// Counts of hook calls, for tests that check a path reported its failure.
uint64_t ErrorHookCount();
uint64_t OutOfMemoryHookCount();

// The code's text; codes without a fixed text get "error code %d", formatted
// into storage of the calling thread that its next such call overwrites.
const char* ErrorText(const void* context, int code);
// Level-2 line "<prefix><text>" for any code but 0 and 2002.
void LogErrorText(const void* context, int code);
