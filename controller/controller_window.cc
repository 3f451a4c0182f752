// The controller's main window: its procedure, the three timers (the main
// tick, the poll timer, the power-off delay), the registered window
// messages, the commands of the menus and the tray icon, the menu half of
// SetUIState and the power events the power and security part posts.
//
// The main tick, one call (timer 1, one-shot, re-armed at its end):
//   1. kill timer 1; a tick that arrives while one runs (a callback of the
//      slice below dispatched it) re-arms timer 1 for 10 ms and returns;
//   2. Outbox mail or a queued file: post SendMessage (queue work);
//   3. just powered on: post PowerOn and come back in 1000 ms, nothing else;
//   4. one 10 ms slice of the event loop, unless in PowerOnDelay;
//   5. one step of the state machine; the tray icon; the calendar prepares
//      its sync when a docked connection was just registered;
//   6. re-arm: 10 ms when the slice did work, or for queue work while the
//      machine is transport-active or its attempt window is open; else
//      1000 ms. Queue work alone does not speed the tick up: a queued file
//      or Outbox mail that waits for a later connection must not list the
//      queue folder and take the cross-process file mutex 100 times a
//      second.
//
// Every handler that uses the state machine, the mail store or the calendar
// does nothing while that is absent (before start-up made it, after
// shutdown freed it).
#include <cstring>

#include "calendar/calendar.h"
#include "controller/controller.h"
#include "controller/outgoing_queue.h"
#include "controller/resource_ids.h"
#include "foundation/system.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "mail/mail_store.h"
#include "platform/clock.h"
#include "platform/os_version.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/screen.h"
#include "platform/shell_box.h"
#include "platform/shell_menu.h"
#include "platform/shell_notify.h"
#include "transport/event_loop.h"

namespace {

constexpr UINT kWmActivate = 0x0006u;
constexpr WPARAM kWaInactive = 0;
constexpr UINT kWmHelp = 0x0053u;
constexpr UINT kWmHibernate = 0x03FFu;

constexpr UINT kTickBusyMs = 10;
constexpr UINT kTickIdleMs = 1000;
constexpr UINT kPowerOnTickMs = 1000;
constexpr uint32_t kSliceMs = 10;

// Command ids (the low word of WM_COMMAND's wParam).
constexpr UINT kCmdNewMailShow = 9;
constexpr UINT kCmdNoticeOk = 10;
constexpr UINT kCmdState = 1010;
constexpr UINT kCmdStateBar = 40002;
constexpr UINT kCmdSettingsBar = 40001;
constexpr UINT kCmdDiagnostics = 1012;
constexpr UINT kCmdCtrlQ = 40017;
constexpr UINT kCmdClearInbox = 40018;
constexpr UINT kCmdClearLogs = 40034;
constexpr UINT kCmdClearCalendar = 40040;
constexpr UINT kCmdSyncCalendar = 40042;
// The menu bar's sub-menu, reached through this item.
constexpr LPARAM kMenuBarSubMenu = 40003;

constexpr UINT kAskFlags = 0x50024u;  // Yes/No, question, foreground, topmost
const WCHAR kProductTitle[] = u"Kavro Mail";
constexpr uint32_t kPowerKeyDown = 0x80;

HMENU MenuBarSubMenu(HWND menu_bar) {
  if (!menu_bar) return nullptr;
  return reinterpret_cast<HMENU>(SendMessageW(menu_bar, SHCMBM_GETSUBMENU, 0, kMenuBarSubMenu));
}

HWND CreateMenuBar(HWND parent, HINSTANCE language, UINT menu_id) {
  SHMENUBARINFO info = {};
  info.cbSize = sizeof(info);
  info.hwndParent = parent;
  info.nToolBarId = menu_id;
  info.hInstRes = language;
  if (!SHCreateMenuBar(&info)) return nullptr;
  return info.hwndMB;
}

}  // namespace

LRESULT TovPaldController::WindowProcThunk(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TovPaldController* controller = Current();
  if (!controller) return DefWindowProcW(window, message, wparam, lparam);
  return controller->WindowProc(window, message, wparam, lparam);
}

// A fault inside the procedure is the fault handler's (InstallFaultHandler):
// it logs the exception line and ends the process.
LRESULT TovPaldController::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: OnCreate(window); return 0;
    case WM_DESTROY: OnDestroy(); return 0;
    case WM_CLOSE:
      // The shell's close: the controller is not closed this way.
      TraceLog(nullptr, 2, TRACE_NONE, "WM_CLOSE (ignored)\n");
      return 0;
    case kWmHelp: {
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - IDC_SHOW_HELP\n");
      ShowProductHelp();
      return 0;
    }
    case WM_COMMAND: OnCommand(wparam, lparam); return 0;
    case WM_TIMER:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - WM_TIMER\n");
      notify_.ClearPollingWakeup();
      OnTimer(wparam);
      return 0;
    case kWmHibernate:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - WM_HIBERNATE\n");
      power_.low_memory = true;
      return 0;
    case kTrayCallbackMessage: OnTrayCallback(); return 0;
    case WM_NUV_SECURITY_LOCK:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - WM_NUV_SECURITY_LOCK\n");
      power_.SetSecurityState(true);
      return 0;
    case WM_NUV_SECURITY_UNLOCK:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - WM_NUV_SECURITY_UNLOCK\n");
      power_.SetSecurityState(false);
      return 0;
    default: break;
  }
  TovCalendar* cal = calendar();
  if (mail_store_ && cal && cal->IsDbEvent(message)) {
    cal->HandleDbEvent(message, wparam, lparam);
    TraceLog(nullptr, 5, TRACE_NONE, "Handled calendar message\n");
    return 0;
  }
  LRESULT result = 0;
  if (OnRegisteredMessage(message, wparam, lparam, &result)) return result;
  return DefWindowProcW(window, message, wparam, lparam);
}

void TovPaldController::OnCreate(HWND window) {
  main_window_ = window;
  notify_.tray_icon = IDI_IDLE;
  NOTIFYICONDATAW icon = {};
  icon.cbSize = sizeof(icon);
  icon.hWnd = window;
  icon.uID = kTrayIconId;
  icon.uFlags = NIF_MESSAGE | NIF_ICON;
  icon.uCallbackMessage = kTrayCallbackMessage;
  icon.hIcon = LoadIconW(language_, MAKEINTRESOURCEW(IDI_IDLE));
  Shell_NotifyIconW(NIM_ADD, &icon);
  // The shell keeps the image, not the handle.
  if (icon.hIcon) DestroyIcon(icon.hIcon);
  menu_bar_ = CreateMenuBar(window, language_, IDM_MENU_BAR_CALENDAR);
}

void TovPaldController::OnDestroy() {
  NOTIFYICONDATAW icon = {};
  icon.cbSize = sizeof(icon);
  icon.hWnd = main_window_;
  icon.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &icon);
  notify_.tray_icon = 0;
  KillTimer(main_window_, kCheckMailTimerId);
  main_window_ = nullptr;
  notify_.main_window = nullptr;
  if (popup_menu_) DestroyMenu(popup_menu_);
  popup_menu_ = nullptr;
  if (menu_bar_) DestroyWindow(menu_bar_);
  menu_bar_ = nullptr;
  PostQuitMessage(0);
}

void TovPaldController::OnCommand(WPARAM wparam, LPARAM lparam) {
  const UINT id = static_cast<UINT>(wparam & 0xFFFFu);
  switch (id) {
    case kCmdNewMailShow:
      power_.CloseWakeUpDialog();
      notify_.ShowInbox();
      SHNotificationRemove(&kTovNotifyClass, kNewMailNotification);
      break;
    case kCmdNoticeOk: SHNotificationRemove(&kTovNotifyClass, static_cast<DWORD>(lparam)); break;
    case kCmdState:
    case kCmdStateBar:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - IDM_STATE\n");
      power_.ToggleSuspended();
      break;
    case kCmdSettings:
    case kCmdSettingsBar: {
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - IDC_ABOUT\n");
      TraceLog(nullptr, 2, TRACE_NONE, "Show Settings dialog\n");
      PROCESS_INFORMATION info = {};
      if (CreateProcessW(u"\\Windows\\ctlpnl.exe", u"tovcplwce.cpl,0,0", nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, nullptr, &info)) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
      }
      break;
    }
    case kCmdDiagnostics: TraceLog(nullptr, 6, TRACE_NONE, "Tov - IDC_DIAGNOSTICS\n"); break;
    case kCmdShowStatus:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - IDC_SHOW_STATUS\n");
      if (status_window_) status_window_->Show();
      break;
    case kCmdCtrlQ:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - CtrlQ pressed\n");
      CloseMainWindow();
      break;
    case kCmdClearInbox:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - Clear Inbox\n");
      if (mail_store_) mail_store_->ClearInbox();
      break;
    case kCmdClearLogs:
      TraceLog(nullptr, 6, TRACE_NONE, "Tov - Clear Log Files\n");
      CleanOldLogs(nullptr, this);
      break;
    case kCmdClearCalendar: {
      TovCalendar* cal = calendar();
      if (!cal) break;
      WCHAR* question = LoadResourceString(IDS_ASK_CLEAR_CALENDAR);
      if (MessageBoxW(nullptr, question ? question : u"", kProductTitle, kAskFlags) == IDYES) {
        cal->ClearCalendar();
        StartCalendarSync();
      }
      delete[] question;
      break;
    }
    case kCmdSyncCalendar: StartCalendarSync(); break;
    default: break;
  }
}

// The window goes as the menu's Ctrl+Q and a changed time zone end it.
void TovPaldController::CloseMainWindow() {
  HWND window = main_window_;
  SendMessageW(window, kWmActivate, kWaInactive, reinterpret_cast<LPARAM>(window));
  SendMessageW(window, messages_.close, 0, 0);
}

void TovPaldController::OnTimer(UINT_PTR id) {
  if (id == kCheckMailTimerId) {
    MainTick();
  } else if (id == kPollTimerId) {
    OnPollTimer();
  } else if (id == kPowerOffTimerId) {
    OnPowerOffDelayTimer();
  }
}

void TovPaldController::MainTick() {
  TraceLog(nullptr, 6, TRACE_NONE, "Tov - nIDCheckMail\n");
  KillTimer(main_window_, kCheckMailTimerId);
  if (in_tick_) {
    ArmTick(kTickBusyMs);
    return;
  }
  if (!state_) {
    ArmTick(kTickIdleMs);
    return;
  }
  in_tick_ = true;
  bool did_work = false;
  bool queue_work = false;
  if (TovController_CountSendMessages(state_->queue(), this, mail_store_, false)) {
    TraceLog(nullptr, 3, TRACE_NONE, "Updating state due to message file found\n");
    state_->PostEvent(TovPaldEvSendMessage);
    queue_work = true;
  }
  if (JustPoweredOn()) {
    state_->PostEvent(TovPaldEvPowerOn);
    ArmTick(kPowerOnTickMs);
    in_tick_ = false;
    return;
  }
  if (env_ && state_->GetState() != TovPaldStPowerOnDelay) {
    TraceLog(nullptr, 9, TRACE_NONE, "Calling KivBlock\n");
    KivBlock(env_, kSliceMs, &did_work);
    TraceLog(nullptr, 9, TRACE_NONE, "Called KivBlock\n");
  }
  const TovPaldStateId previous = state_->GetState();
  const int status = state_->ProcessState();
  if (status != 0) TraceLog(nullptr, 2, TRACE_NONE, "Error processing state machine - (%d)\n", status);
  notify_.UpdateTrayIcon();
  TovCalendar* cal = calendar();
  if (cal && previous == TovPaldStConnecting && state_->GetState() == TovPaldStConnected && state_->IsDocked())
    cal->PrepareCalendarSync();
  const bool busy = did_work || (queue_work && (state_->IsTransportActive() || state_->IsAttemptWindowOpen()));
  in_tick_ = false;
  ArmTick(busy ? kTickBusyMs : kTickIdleMs);
}

// Without the window (a callback of the slice may have ended it) there is no
// tick to arm: a null window would make a thread timer.
void TovPaldController::ArmTick(UINT ms) {
  if (main_window_) SetTimer(main_window_, kCheckMailTimerId, ms, nullptr);
}

void TovPaldController::OnPollTimer() {
  TraceLog(nullptr, 6, TRACE_NONE, "Tov - nIDSchedulePoll\n");
  schedule_.SchedulePoll();
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  if (schedule_.poll_due_now || (schedule_.next_poll_valid && TimeCompare(now, schedule_.next_poll_time) > 0)) {
    TraceLog(nullptr, 7, TRACE_NONE, "WM_TIMER (nIDSchedulePoll) - Posting WM_POLL message\n");
    PostMessageW(main_window_, messages_.poll, 0, 0);
    schedule_.next_poll_valid = false;
    schedule_.poll_due_now = false;
  }
}

void TovPaldController::OnPowerOffDelayTimer() {
  TraceLog(nullptr, 6, TRACE_NONE, "Tov - nIDSchedulePollDelay\n");
  KillTimer(main_window_, kPowerOffTimerId);
  TraceLog(nullptr, 9, TRACE_NONE, "WM_TIMER - nIDSchedulePollDelay\n");
  if (state_) state_->PostEvent(TovPaldEvAllowPowerOff);
}

void TovPaldController::OnTrayCallback() {
  if (!popup_menu_) return;
  RECT area = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  TrackPopupMenuEx(popup_menu_, TPM_BOTTOMALIGN | TPM_RIGHTALIGN, area.right, area.bottom - GetSystemMetrics(SM_CYMENU),
                   main_window_, nullptr);
}

bool TovPaldController::OnRegisteredMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  // A name that failed to register has number 0, which no message carries.
  if (message == 0) return false;
  *result = 0;
  if (message == messages_.poll) {
    OnPollMessage(wparam, lparam);
  } else if (message == messages_.power) {
    OnPowerMessage(wparam, lparam);
  } else if (message == messages_.power_on) {
    OnPowerOnMessage(wparam, lparam);
  } else if (message == messages_.update_settings) {
    OnUpdateSettings(wparam);
  } else if (message == messages_.close) {
    OnCloseMessage();
  } else if (message == messages_.check_time_zone) {
    *result = OnCheckTimeZone();
  } else if (message == messages_.send) {
    OnSendMessage();
  } else {
    return false;
  }
  return true;
}

void TovPaldController::OnPollMessage(WPARAM wparam, LPARAM lparam) {
  TraceLog(nullptr, 4, TRACE_NONE, "WM_POLL_MSG, %x %x\n", static_cast<unsigned>(wparam),
           static_cast<unsigned>(lparam));
  if (!state_) return;
  schedule_.next_poll_valid = false;
  if (!settings_.block()->PollingEnabled) {
    TraceLog(nullptr, 4, TRACE_NONE, "WM_POLL_MSG ignored\n");
    return;
  }
  schedule_.SchedulePoll();
  KillTimer(main_window_, kCheckMailTimerId);
  state_->PostEvent(TovPaldEvPoll);
  if (wparam == 1) {
    state_->ClearLastErrorCode();
    state_->PowerOffSoon();
    notify_.PollingWakeUp();
    power_.ShowWakeUpDialog();
    ArmTick(PowerOnDelayMs());
  } else {
    ArmTick(0);
  }
}

// PowerOnDelay comes from the registry: a negative one is no delay, not a
// tick that never comes.
UINT TovPaldController::PowerOnDelayMs() {
  const int32_t seconds = settings_.block()->PowerOnDelay;
  return seconds > 0 ? static_cast<UINT>(seconds) * 1000u : 0u;
}

void TovPaldController::OnPowerMessage(WPARAM wparam, LPARAM lparam) {
  TraceLog(nullptr, 4, TRACE_NONE, "WM_POWER_MSG, %x %x\n", static_cast<unsigned>(wparam),
           static_cast<unsigned>(lparam));
  if (state_) power_.OnPowerKey((static_cast<uint32_t>(lparam) & kPowerKeyDown) != 0);
}

void TovPaldController::OnPowerOnMessage(WPARAM wparam, LPARAM lparam) {
  TraceLog(nullptr, 4, TRACE_NONE, "WM_POWERON_MSG, %x %x\n", static_cast<unsigned>(wparam),
           static_cast<unsigned>(lparam));
  if (!state_) return;
  KillTimer(main_window_, kCheckMailTimerId);
  state_->PostEvent(TovPaldEvPowerOn);
  ArmTick(kPowerOnTickMs);
}

void TovPaldController::OnUpdateSettings(WPARAM wparam) {
  if (!state_) return;
  // A failed re-read may still have refilled the block (only the queued
  // settings change failed): apply whatever it holds now.
  const int32_t sync_calendar = settings_.values().SyncCalendar;
  const int status = settings_.ReadSettings();
  ApplyReadSettings(sync_calendar);
  if (status != 0) {
    StartupBox(IDS_SETTINGS_NOT_READ);
    return;
  }
  TovTransportSettings* block = settings_.block();
  if (wparam == 1) {
    bool sim = false, major_at_least_4 = false;
    TovPowerSecurity::DeviceProbe(&sim, &major_at_least_4);
    if (major_at_least_4 && !sim) {
      // No SIM: no data link to keep up.
      block->AlwaysConnect = 0;
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegWriteDword(key, u"AlwaysConnect", 0);
        RegCloseKey(key);
      }
    }
    schedule_.poll_due_now = true;
  }
  if (state_->SetSettings(block) != 0) {
    StartupBox(IDS_SETTINGS_REFUSED);
    return;
  }
  if (state_->Init() != 0) {
    StartupBox(IDS_SETTINGS_NOT_APPLIED);
    return;
  }
  if (wparam == 1 && IsCalendarSyncEnabled()) state_->SetStartCalendarSync();
}

// The re-read refilled the block and the controller's values; what start-up
// hands on from them takes the new ones too. Polling comes back from the
// schedule, but a suspend or a lock still holds it off. The applet's change
// of SyncCalendar switches the synchroniser (not the desktop's provider:
// that follows the server's change only).
void TovPaldController::ApplyReadSettings(int32_t sync_calendar_before) {
  TraceSetOptions(nullptr, settings_.values().TraceOptions);
  if (mail_store_) mail_store_->set_message_size_limit_kb(MessageSizeLimitKb());
  if (power_.suspended || power_.security_locked) settings_.block()->PollingEnabled = 0;
  if (mail_store_ && settings_.values().SyncCalendar != sync_calendar_before) settings_.EnableCalendar();
}

void TovPaldController::OnCloseMessage() {
  TraceLog(nullptr, 4, TRACE_NONE, "WM_NUV_CLOSE_MSG received\n");
  if (main_window_) DestroyWindow(main_window_);
}

LRESULT TovPaldController::OnCheckTimeZone() {
  TraceLog(nullptr, 6, TRACE_NONE, "Checking timezone change\n");
  TIME_ZONE_INFORMATION now = {};
  GetTimeZoneInformation(&now);
  if (std::memcmp(&now, &saved_time_zone_, sizeof(now)) == 0) return 0;
  TraceLog(nullptr, 6, TRACE_NONE, "Timezone changed => seppuku\n");
  CloseMainWindow();
  return 1;
}

void TovPaldController::OnSendMessage() {
  TraceLog(nullptr, 6, TRACE_NONE, "Info: Received inbox message %s\n", "WM_SEND_MSG");
  if (state_) state_->PostEvent(TovPaldEvSendMessage);
}

// The suspend item reads "Resume" while suspended; clearing and
// synchronising the calendar wait for the resume.
void TovPaldController::SetMenuBarState() {
  if (HMENU sub = MenuBarSubMenu(menu_bar_)) {
    WCHAR* text = LoadResourceString(power_.suspended ? IDS_MENU_RESUME : IDS_MENU_SUSPEND);
    ModifyMenuW(sub, kCmdStateBar, MF_BYCOMMAND | MF_STRING, kCmdStateBar, text ? text : u"");
    delete[] text;
    const UINT flags = MF_BYCOMMAND | (power_.suspended ? MF_GRAYED : MF_ENABLED);
    EnableMenuItem(sub, kCmdClearCalendar, flags);
    EnableMenuItem(sub, kCmdSyncCalendar, flags);
  }
  if (menu_bar_) DrawMenuBar(menu_bar_);
}

void TovPaldController::UpdateMenuBar() {
  if (menu_bar_) DestroyWindow(menu_bar_);
  menu_bar_ = CreateMenuBar(main_window_, language_,
                            settings_.values().SyncCalendar ? IDM_MENU_BAR_CALENDAR : IDM_MENU_BAR);
  SetMenuBarState();
}

void TovPaldController::SetUIState() {
  TraceLog(nullptr, 6, TRACE_NONE, "TovPaldController::SetUIState\n");
  if (popup_menu_) {
    WCHAR* text = LoadResourceString(power_.suspended ? IDS_MENU_RESUME : IDS_MENU_SUSPEND);
    // Removed and appended again: the item moves to the end.
    RemoveMenu(popup_menu_, kCmdState, MF_BYCOMMAND);
    AppendMenuW(popup_menu_, MF_STRING, kCmdState, text ? text : u"");
    delete[] text;
  }
  SetMenuBarState();
  power_.ApplyUIState();
}

void TovPaldController::PostSuspend() {
  if (state_) state_->PostEvent(TovPaldEvSuspend);
}

void TovPaldController::PostEnable() {
  if (state_) state_->PostEvent(TovPaldEvEnable);
}

void TovPaldController::PostPoll() {
  if (state_) state_->PostEvent(TovPaldEvPoll);
}

bool TovPaldController::InPowerOnDelay() { return state_ && state_->GetState() == TovPaldStPowerOnDelay; }

// Without a state machine nothing is pending: 1, so no dialog waits for it.
int TovPaldController::PowerOffSoon() { return state_ ? state_->PowerOffSoon() : 1; }

void TovPaldController::CancelPowerOffSoon() {
  if (state_) state_->CancelPowerOffSoon();
}
