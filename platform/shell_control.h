// Test and tool controls of the headless shell (message boxes, the tray
// icon, shell notifications, menus and dialogs). Only tests and tools/device
// call them.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "platform/window.h"

#define ERROR_NOT_FOUND 1168L

// The next box whose text or title contains match (UTF-8; "" names every
// box) and that has the button answer (IDOK..IDNO) takes answer. Answers are
// taken oldest first; each is taken once.
DWORD PlatformUiScriptAnswer(const char* match, int answer);
DWORD PlatformUiClearAnswers();

// Posts message to window of process pid (from any process): stored as a
// change and announced to the owner, whose listener posts it to the window
// on its own thread. ERROR_SUCCESS once the change is stored (when the
// owner cannot be reached now, it takes the change on its next delivery).
DWORD PlatformUiPostToOwner(int64_t pid, int64_t window, UINT message, WPARAM wparam, LPARAM lparam);
// Posts the changes waiting for this process; their count. The listener
// calls it on every announcement; tests call it where no listener runs.
int PlatformUiDeliverChanges();

// The live tray icons and notifications of the device, for tools/device
// (rows of ended processes are swept first). Texts are UTF-8, masked.
struct PlatformTrayRow {
  int64_t pid;
  int64_t window;
  uint32_t uid;
  uint32_t callback;
  uint32_t icon;  // resource id of its image, 0 for none
  const char* tip;
};
struct PlatformNotificationRow {
  int64_t pid;
  int64_t sink;
  uint32_t id;
  const char* title;
  const char* html;
  uint32_t duration;
  uint32_t flags;
};
DWORD PlatformUiForEachTray(bool (*fn)(void* context, const PlatformTrayRow& row), void* context);
DWORD PlatformUiForEachNotification(bool (*fn)(void* context, const PlatformNotificationRow& row), void* context);
// Presses the button cmd:command of notification id (whatever its class):
// WM_COMMAND command to its sink, lParam id for command 10, else 0.
// ERROR_NOT_FOUND when no such notification is shown, ERROR_INVALID_PARAMETER
// when it has no such button.
DWORD PlatformUiPressNotification(uint32_t id, uint32_t command);
// Taps the tray icon uid of window in process pid: its callback message
// with wParam uid and lParam WM_LBUTTONDOWN.
DWORD PlatformUiTapTray(int64_t pid, int64_t window, uint32_t uid);

// The menu and dialog models of the device ("menu" or "dialog"), row by row:
// seq 0 is the model itself, then its items or controls in order.
struct PlatformModelRow {
  int64_t pid;
  int64_t owner;  // the window that receives the model's commands
  int64_t model;  // the menu handle or the dialog's window
  int seq;
  uint32_t item;  // item or control id
  const char* klass;
  const char* text;  // UTF-8, masked; a list box's lines joined by "\n"
  uint32_t state;    // UI_STATE_* (platform/ui_model.h)
  int64_t value;
  int64_t handle;
};
DWORD PlatformUiForEachModel(const char* kind, bool (*fn)(void* context, const PlatformModelRow& row), void* context);
// Chooses menu item (or clicks dialog control) item of model in process pid
// as a person would: an item that is grayed or missing is refused with
// ERROR_INVALID_PARAMETER / ERROR_NOT_FOUND. A menu item becomes WM_COMMAND
// item to the menu's owner; a check box first toggles (BM_SETCHECK to the
// control) and then, as every button, sends WM_COMMAND (BN_CLICKED) to the
// dialog, each posted on the owner's own thread.
DWORD PlatformUiChoose(const char* kind, int64_t pid, int64_t model, uint32_t item);
