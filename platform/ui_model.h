// What the headless shell keeps in device.db so that tools/device can show
// it and change it: the tray icons, the shell notifications, and the models
// of menus and dialogs, each row keyed by the owner's pid, its start time
// and its window. Rows of processes that have ended are swept before any
// listing. A change made from outside (a button pressed, an item chosen, a
// control set) is a row of ui_changes for the owner's pid plus a frame to
// the owner (kFrameUiModel); the owner's listener posts each change to the
// target window, so it arrives as a message on the window's own thread.
//
// Threads: any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/device_db.h"
#include "platform/types.h"
#include "platform/window.h"

extern const DeviceDbSchema kUiShellSchema;

// This process's start time (0 where the platform cannot tell), stored with
// every row it owns.
int64_t UiModelProcessStart();
// Whether the owner of a row is still there.
bool UiModelOwnerAlive(int64_t pid, int64_t start);
// Deletes the rows of owners that have ended, in txn (a write transaction).
void UiModelSweepDead(DeviceDbTransaction& txn);
// Makes sure changes sent to this process are delivered (installs the frame
// handler once). Called by every call that creates an owned row.
void UiModelListen();

// One row of a model as its owner writes it: seq 0 is the model itself (a
// menu, a dialog), 1.. its items or controls in order.
struct UiModelRow {
  uint32_t item;      // item or control id (0 for a separator)
  const char* klass;  // "menu", "item", "popup", "separator", "dialog", "static", "listbox", ...
  const WCHAR* text;  // masked when stored
  uint32_t state;     // UI_STATE_* bits
  int64_t value;      // a control's value (check, position), a popup's depth
  int64_t handle;     // the control's window, a popup's menu
};
#define UI_STATE_VISIBLE 0x01u
#define UI_STATE_GRAYED 0x02u
#define UI_STATE_CHECKED 0x04u
#define UI_STATE_FONT 0x08u

// BM_SETCHECK as it is posted to a check box from outside (the control
// procedure treats both alike).
#define kUiMsgSetCheck 0x00F1u

// Replaces the rows of model (kind "menu" or "dialog") of this process with
// rows, in one transaction; count 0 removes the model.
DWORD UiModelWrite(const char* kind, int64_t model, int64_t owner, const UiModelRow* rows, size_t count);
