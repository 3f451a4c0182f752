// The UI journal: everything a person would see on the device (message
// boxes, dialogs, menus, the tray icon, notifications, the status window,
// launches of device programs that have no stand-in) is one row of the
// device.db table ui_journal, written in the acting process's own
// transaction. Secret values (the "ac" query value of launch URLs,
// provisioning codes) are masked when the row is written, never later.
//
// Threads: any thread.
#pragma once

#include <cstdint>

#include "platform/types.h"

struct UiJournalEntry {
  const char* kind;     // "messagebox", "launch", "tray", "notification", "dialog", ...
  const WCHAR* title;   // may be null
  const WCHAR* text;    // may be null
  uint32_t style;       // the call's style or flags
  int32_t answer;       // what the act returned (a box's button), else 0
};

// Appends one row; its id (1, 2, ...), or -1 with the last error set.
int64_t UiJournalAppend(const UiJournalEntry& entry);
