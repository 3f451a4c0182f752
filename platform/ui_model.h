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

#include <cstdint>
#include <sys/types.h>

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
// Masks secrets in a copy of text for a stored row (as the journal does) and
// converts it to UTF-8; a new[] buffer, null without memory.
char* UiModelStoredText(const WCHAR* text);
