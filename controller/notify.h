// The controller's user-facing host callbacks: the tray icon that follows
// the connection state, the shell notifications (new mail, user notices,
// the wake-up notice), the Inbox launch, the switch of the desktop's
// appointment provider, message boxes, language texts and the file mutex.
//
// TovHostNotify holds the controller's fields these work on (last new-mail
// notice, wake-up notice shown, the icon shown, the file mutex) and reads
// the ones it does not own: the state machine, the settings (interval,
// SyncCalendar, registry-error flag), the language library, the main window
// and the status window. The controller owns one as a member and forwards
// its TovPaldHost operations of these names to it; any pointer may be null
// (or set later), and an operation that needs an absent one does nothing.
//
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

#include "controller/settings.h"
#include "controller/state_machine.h"
#include "controller/status_window.h"
#include "platform/shell_notify.h"
#include "platform/types.h"
#include "platform/window.h"

// Every notification's class id; ids 2 (new mail) and 3 (wake-up notice).
extern const CLSID kTovNotifyClass;
constexpr DWORD kNewMailNotification = 2;
constexpr DWORD kWakeUpNotification = 3;
constexpr UINT kTrayIconId = 1;
constexpr UINT kTrayCallbackMessage = 0x400;
// The program the desktop link runs; restarted to take a new provider.
extern const WCHAR kActiveSyncProgram[];  // "\Windows\repllog.exe"
extern const WCHAR kAppointmentProviderKey[];

// The tray icon for a state (the docked flag, the machine's state, whether
// the docked sync is incomplete, its last error, the registry-error flag).
uint32_t TovTrayIconFor(bool docked, int32_t state, bool sync_incomplete, int32_t last_error, bool registry_error);
// The status text id of an icon; 0 for an icon not in the table.
uint32_t StatusTextForIcon(uint32_t icon);

class TovHostNotify {
 public:
  TovHostNotify(const void* env, TovPaldHost* host);
  TovHostNotify(const TovHostNotify&) = delete;
  TovHostNotify& operator=(const TovHostNotify&) = delete;

  bool NotifyNewMail();
  bool NotifyUser(uint32_t notification_id, const WCHAR* html_text, bool force);
  int ShowMessageBox(const WCHAR* text, uint32_t flags);
  // The host's LoadResourceString and AddLogLine.
  void AddLogLineById(uint32_t string_id);
  WCHAR* LoadResourceString(uint32_t string_id);
  bool IsCalendarSyncEnabled();
  void LockFileMutex();
  void UnlockFileMutex();

  void UpdateTrayIcon();
  void PollingWakeUp();
  void ClearPollingWakeup();
  bool ShowInbox();
  // After the server changed SyncCalendar.
  void SwitchCalendarProvider();
  // Ends a running "\Windows\repllog.exe" (only the process that owns the
  // window, by its pid and start time) and starts it again; true when it did.
  static bool RestartActiveSync(const void* env);

  // What the controller hands in (each may be null).
  TovPaldState* state = nullptr;
  TovPaldSettings* settings = nullptr;
  HINSTANCE language = nullptr;
  HWND main_window = nullptr;
  TovStatusWindow* status_window = nullptr;
  HANDLE file_mutex = nullptr;
  // The controller's fields.
  FILETIME last_new_mail_notice = {0, 0};
  bool wake_up_notice_shown = false;
  uint32_t tray_icon = 0;  // 0 until the first change

 private:
  bool Docked();
  bool NotificationExists(DWORD id);
  void AddNotification(DWORD id, const WCHAR* html, DWORD duration, DWORD flags);

  const void* env_;
  TovPaldHost* host_;
};
