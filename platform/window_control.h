// Test and tool controls of the windows (platform/window.h): the window
// directory as rows. Only tests and tools/device call them.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "platform/window.h"

struct PlatformWindowRow {
  HWND window;
  pid_t pid;
  uint64_t start_time;  // the process's, as PlatformProcessStartTime gives it
  DWORD thread;
  const WCHAR* class_name;  // valid during the call only
  const WCHAR* title;
  bool top_level;
  const char* module;  // host path of the file that holds the window procedure
};

// Calls fn for every window of a live process, oldest first, until it
// returns false. Rows of processes that are gone are swept first.
DWORD PlatformForEachWindow(bool (*fn)(void* context, const PlatformWindowRow& row), void* context);
