/*
 * Turns the controller's state into what the user sees, and does the shell and registry work
 * behind it. UpdateTrayIcon gathers the state machine's answers, lets TovTrayIconFor choose an
 * icon and StatusTextForIcon its text, and redraws on a change only. Notices are held back by
 * docking or by a notice already on show, are built as HTML and end in AddNotification. Texts come
 * through the host as new[] buffers that are deleted here. SwitchCalendarProvider rewrites a
 * registry value and may go on to RestartActiveSync, which finds its process through the top-level
 * windows.
 */
#include "controller/notify.h"

#include <new>

#include "controller/language.h"
#include "controller/resource_ids.h"
#include "controller/wide_format.h"
#include "foundation/system.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell_box.h"
#include "platform/time_zone.h"
#include "platform/wide_text.h"

const CLSID kTovNotifyClass = {0xA81E9B24, 0x4DD6, 0x4486, {0xAB, 0x0B, 0x2A, 0x52, 0x9C, 0x3F, 0x4D, 0x8E}};
const WCHAR kActiveSyncProgram[] = u"\\Windows\\repllog.exe";
const WCHAR kAppointmentProviderKey[] = u"Windows CE Services\\synchronization\\objects\\Appointment";

namespace {

const WCHAR kTitle[] = u"Kavro Mail";
const WCHAR kNoticeHead[] = u"<HTML><BODY><form method=\"POST\" action=><p>";
const WCHAR kNoticeTail[] = u"</p><p align=right><input type=button name='cmd:10' value='Ok'></p></BODY></HTML>";
const WCHAR kProviderGuard[] = u"calsentry.dll";
constexpr int kHtmlChars = 512;
constexpr int kLabelChars = 32;
constexpr DWORD kUntilDismissed = static_cast<DWORD>(-1);

// head + text + tail in a new[] buffer; null without memory.
WCHAR* OkNotice(const WCHAR* text) {
  // The sum is exact, terminator included, so none of the three copies below is cut.
  const size_t n = WStrLen(kNoticeHead) + WStrLen(text) + WStrLen(kNoticeTail) + 1;
  WCHAR* html = new (std::nothrow) WCHAR[n];
  if (!html) return nullptr;
  WStrCopyN(html, kNoticeHead, n);
  WStrAppendN(html, text, n);
  WStrAppendN(html, kNoticeTail, n);
  return html;
}

// The new-mail notice's HTML, cut to fit out (out_chars units).
void NewMailHtml(WCHAR* out, size_t out_chars, const WCHAR* text, const WCHAR* show, const WCHAR* dismiss) {
  const WCHAR* pieces[] = {u"<HTML><BODY><form method=\"POST\" action=><p>",
                           text,
                           u"</p><p align=right><input type=button name='cmd:9' value='",
                           show,
                           u"'>&nbsp;<input type=button name='cmd:8' value='",
                           dismiss,
                           u"'></p></BODY></HTML>"};
  // The position is measured from what was written, not from the piece's length, so a cut piece
  // cannot push it past the buffer.
  size_t used = 0;
  for (const WCHAR* p : pieces) {
    WStrCopyN(out + used, p, out_chars - used);  // cut at the end of the buffer
    used += WStrLen(out + used);
  }
}

}  // namespace

uint32_t TovTrayIconFor(bool docked, int32_t state, bool sync_incomplete, int32_t last_error, bool registry_error) {
  // The registry-error flag wins in every state. Suspended shows its own
  // icon whatever the docking state: the docked rows would otherwise hide
  // that the user stopped the link.
  if (registry_error) return IDI_ERROR;
  // Tested before docking and before the last error, so a suspended link with an old error still
  // shows as suspended.
  if (state == TovPaldStSuspended) return IDI_SUSPENDED;
  // Each docked path returns here, so the last error counts only when undocked: state
  // TovPaldStConnected with error 5 gives IDI_DOCKED_IDLE when docked with a complete sync, but
  // IDI_ERROR when not docked.
  if (docked) {
    switch (state) {
      case TovPaldStWaitSendAck:
        return IDI_DOCKED_SYNCING;
      case TovPaldStConnecting:
      case TovPaldStConnected:
      case TovPaldStWaitSendComplete:
      case TovPaldStPowerOnDelay:
        return sync_incomplete ? IDI_DOCKED_SYNCING : IDI_DOCKED_IDLE;
      default:
        return IDI_DOCKED_IDLE;
    }
  }
  if (last_error != 0) return IDI_ERROR;
  switch (state) {
    case TovPaldStConnecting:
      return IDI_CONNECTING;
    case TovPaldStConnected:
    case TovPaldStWaitSendComplete:
    case TovPaldStPowerOnDelay:
      return IDI_CONNECTED;
    case TovPaldStWaitSendAck:
      return IDI_SENDING;
    default:
      return IDI_IDLE;
  }
}

uint32_t StatusTextForIcon(uint32_t icon) {
  switch (icon) {
    case IDI_DOCKED_SYNCING: return IDS_TRAY_DOCKED_SYNCING;
    case IDI_ERROR: return IDS_TRAY_ERROR;
    case IDI_DOCKED_IDLE: return IDS_TRAY_DOCKED_IDLE;
    case IDI_IDLE: return IDS_TRAY_IDLE;
    case IDI_CONNECTING: return IDS_TRAY_CONNECTING;
    case IDI_CONNECTED: return IDS_TRAY_CONNECTED;
    case IDI_SENDING: return IDS_TRAY_SENDING;
    case IDI_SUSPENDED: return IDS_TRAY_SUSPENDED;
    // Id 0 makes LoadLanguageString return null, which UpdateTrayIcon shows as an empty status
    // text.
    default: return 0;
  }
}

TovHostNotify::TovHostNotify(const void* env, TovPaldHost* host) : env_(env), host_(host) {}

// Without a state machine the device counts as not docked, so notices are not held back.
bool TovHostNotify::Docked() { return state && state->IsDocked(); }

bool TovHostNotify::NotificationExists(DWORD id) {
  SHNOTIFICATIONDATA data = {};
  data.cbStruct = sizeof data;
  // Only SHN_E_NO_MATCH means absent. Any other result, another failure included, reads as
  // present, and the callers then add nothing.
  return SHNotificationGetData(&kTovNotifyClass, id, &data) != SHN_E_NO_MATCH;
}

void TovHostNotify::AddNotification(DWORD id, const WCHAR* html, DWORD duration, DWORD flags) {
  SHNOTIFICATIONDATA data = {};
  data.cbStruct = sizeof data;
  data.dwID = id;
  data.npPriority = SHNP_INFORM;
  data.csDuration = duration;
  // Without a language library the notice goes out with no icon rather than not at all.
  data.hicon = language ? static_cast<HICON>(LoadImageW(language, MAKEINTRESOURCEW(IDI_CONNECTED), IMAGE_ICON,
                                                        16, 16, 0))
                        : nullptr;
  data.grfFlags = flags;
  data.clsid = kTovNotifyClass;
  data.hwndSink = main_window;
  data.pszHTML = html;
  data.pszTitle = kTitle;
  SHNotificationAdd(&data);
  // Each call loads its own icon, so it must be destroyed here or every notice would leak one.
  if (data.hicon) DestroyIcon(data.hicon);
}

bool TovHostNotify::NotifyNewMail() {
  const int32_t seconds = settings ? settings->values().MailNotificationInterval : 0;
  SYSTEMTIME local;
  GetLocalTime(&local);
  FILETIME now = {0, 0};
  SystemTimeToFileTime(&local, &now);
  // The gap must be longer than the interval, not equal to it. The stored time starts at zero, so
  // the first call is due with any ordinary interval.
  const bool due = TimeCompare(TimeSubtract(now, last_new_mail_notice), TimeFromSeconds(seconds)) > 0;
  // The stamp moves on every call, before the docked and due tests, so the interval measures quiet
  // time since the last arrival, not time since the last notice shown. With 60 seconds and mail at
  // 0, 40 and 80, the third is not due, as only 40 seconds have passed since the second.
  last_new_mail_notice = now;
  if (Docked()) return true;
  if (!due || NotificationExists(kNewMailNotification)) return true;
  WCHAR text[kHtmlChars];
  const WCHAR* args[] = {kTitle};
  FormatHostText(host_, IDS_NEW_MAIL_NOTICE, args, 1, text, kHtmlChars);
  // Zeroed first, so a label the library cannot supply becomes an empty button text; a longer one
  // is held to the buffer's 32 units.
  WCHAR show[kLabelChars] = {0};
  WCHAR dismiss[kLabelChars] = {0};
  if (WCHAR* s = host_->LoadResourceString(IDS_NEW_MAIL_SHOW)) {
    WStrCopyN(show, s, kLabelChars);
    delete[] s;
  }
  if (WCHAR* s = host_->LoadResourceString(IDS_NEW_MAIL_DISMISS)) {
    WStrCopyN(dismiss, s, kLabelChars);
    delete[] s;
  }
  WCHAR html[kHtmlChars];
  NewMailHtml(html, kHtmlChars, text, show, dismiss);
  AddNotification(kNewMailNotification, html, kUntilDismissed, 0);
  return true;
}

bool TovHostNotify::NotifyUser(uint32_t notification_id, const WCHAR* html_text, bool force) {
  // The force flag lifts the docked test only; a notice with the same id that is still up
  // suppresses even a forced one. Both early returns give true, so true does not prove that
  // something new was shown.
  if (Docked() && !force) return true;
  if (NotificationExists(notification_id)) return true;
  WCHAR* html = OkNotice(html_text ? html_text : u"");
  if (!html) {
    TraceLog(env_, 2, TRACE_AGENT, "Failed to create string to notify user\n");
    return false;
  }
  AddNotification(notification_id, html, kUntilDismissed, 0);
  delete[] html;
  return true;
}

int TovHostNotify::ShowMessageBox(const WCHAR* text, uint32_t flags) {
  return MessageBoxW(nullptr, text, kTitle, flags | MB_SETFOREGROUND | MB_TOPMOST);
}

void TovHostNotify::AddLogLineById(uint32_t string_id) {
  WCHAR* text = host_->LoadResourceString(string_id);
  // The buffer stays ours after AddLogLine and is deleted below; delete[] accepts the null of a
  // missing text.
  if (text) host_->AddLogLine(text);
  delete[] text;
}

WCHAR* TovHostNotify::LoadResourceString(uint32_t string_id) { return LoadLanguageString(language, string_id); }

bool TovHostNotify::IsCalendarSyncEnabled() { return settings && settings->values().SyncCalendar != 0; }

void TovHostNotify::LockFileMutex() {
  if (!file_mutex) return;
  TraceLog(env_, 9, TRACE_AGENT, "Locking file mutex\n");
  // The wait has no time limit. The queue code locks again while it already holds the mutex, which
  // works because a Win32 mutex lets its owning thread in again; each lock then needs its own
  // UnlockFileMutex.
  WaitForSingleObject(file_mutex, INFINITE);
  TraceLog(env_, 9, TRACE_AGENT, "Locked file mutex\n");
}

void TovHostNotify::UnlockFileMutex() {
  if (!file_mutex) return;
  TraceLog(env_, 9, TRACE_AGENT, "Unlocking file mutex\n");
  ReleaseMutex(file_mutex);
}

void TovHostNotify::UpdateTrayIcon() {
  const bool registry_error = settings && settings->registry_error();
  // Without a state machine the registry error is the one thing that can be shown, and the
  // IDI_ERROR set below is then the icon used.
  if (!state && !registry_error) return;
  uint32_t icon = IDI_ERROR;
  if (state) {
    const bool docked = state->IsDocked();
    // The sync question is asked only when docked, since TovTrayIconFor ignores the answer
    // otherwise.
    icon = TovTrayIconFor(docked, state->GetState(), docked && state->IsSyncIncomplete(),
                          static_cast<int32_t>(state->GetLastErrorCode()), registry_error);
  }
  // An unchanged icon ends the call, so the status text is not rewritten either; frequent calls
  // cost no shell traffic.
  if (icon == tray_icon) return;
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof data;
  data.hWnd = main_window;
  data.uID = kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = language ? static_cast<HICON>(LoadImageW(language, MAKEINTRESOURCEW(icon), IMAGE_ICON, 16, 16, 0))
                        : nullptr;
  // NIM_MODIFY changes an icon that is already in the tray, so one with this window and id must
  // have been added before.
  Shell_NotifyIconW(NIM_MODIFY, &data);
  if (data.hIcon) DestroyIcon(data.hIcon);
  WCHAR* text = host_->LoadResourceString(StatusTextForIcon(icon));
  if (status_window) status_window->SetStatusText(text ? text : u"");
  delete[] text;
  tray_icon = icon;
}

void TovHostNotify::PollingWakeUp() {
  if (!IsOsMajorAtLeast4() || Docked()) return;
  WCHAR* html = OkNotice(u"Waking up to poll server");
  if (!html) return;
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldController::PollingWakeUp - Adding notification\n");
  // The duration of 1 makes this a brief notice, unlike the others, which stay until dismissed;
  // SHNF_DISPLAYON asks for the display to be turned on for it.
  AddNotification(kWakeUpNotification, html, 1, SHNF_DISPLAYON | SHNF_SILENT);
  // Remembered so that ClearPollingWakeup calls the shell only after a notice was added here.
  wake_up_notice_shown = true;
  delete[] html;
}

void TovHostNotify::ClearPollingWakeup() {
  if (!IsOsMajorAtLeast4() || !wake_up_notice_shown) return;
  TraceLog(env_, 5, TRACE_AGENT, "TovPaldController::ClearPollingWakeup() - Clearing notification\n");
  SHNotificationRemove(&kTovNotifyClass, kWakeUpNotification);
  wake_up_notice_shown = false;
}

bool TovHostNotify::ShowInbox() {
  const WCHAR kClass[] = u"Inbox.MainWnd";
  const WCHAR kInbox[] = u"Inbox";
  HWND inbox = FindWindowW(kClass, kInbox);
  if (!inbox) {
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(u"tmail.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
      return false;
    // Closing the handles does not end the new program; it only gives up our references, since the
    // window is found by class and title instead.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Ten tries 200 ms apart give the program about two seconds to open its window. Found on the
    // fourth try, it has had about 600 ms and gets 500 ms more to draw; found on the first, it
    // gets no extra wait.
    for (int attempt = 0; attempt < 10 && !inbox; ++attempt) {
      inbox = FindWindowW(kClass, kInbox);
      if (inbox) {
        if (attempt > 0) Sleep(500);  // let it finish drawing
      } else {
        Sleep(200);
      }
    }
    if (!inbox) return false;
  }
  SetForegroundWindow(inbox);
  // On Windows Mobile the low bit set in the handle asks for the windows owned by this one to come
  // forward too, so an open dialog of the Inbox is not left behind.
  SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(inbox) | 1u));
  SetActiveWindow(inbox);
  return true;
}

void TovHostNotify::SwitchCalendarProvider() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppointmentProviderKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
    return;
  WCHAR store[260] = {0};
  DWORD type = 0;
  DWORD size = sizeof store - sizeof(WCHAR);  // room for a terminator the value may lack
  if (IsCalendarSyncEnabled()) {
    const bool has = RegQueryValueExW(key, u"Store", nullptr, &type, reinterpret_cast<BYTE*>(store), &size) ==
                         ERROR_SUCCESS && type == REG_SZ;
    // An absent value, one of another type or a different name is replaced. When the guard is
    // already named, ignoring case, nothing is written and ActiveSync is not restarted.
    if (!has || WStrICmp(store, kProviderGuard) != 0) {
      // The size is in bytes and counts the terminator, as REG_SZ expects: 13 characters and the
      // terminator make 28 bytes.
      RegSetValueExW(key, u"Store", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProviderGuard),
                     static_cast<DWORD>(sizeof kProviderGuard));
      RestartActiveSync(env_);
    }
  } else {
    const bool has = RegQueryValueExW(key, u"Store_RenamedByQuorlin", nullptr, &type, reinterpret_cast<BYTE*>(store),
                                      &size) == ERROR_SUCCESS && type == REG_SZ;
    // With no saved name to put back, the provider falls back to this one; whatever the failed
    // query left in the buffer is overwritten.
    if (!has) WStrCopyN(store, u"pegobj.dll", 260);
    RegSetValueExW(key, u"Store", 0, REG_SZ, reinterpret_cast<const BYTE*>(store),
                   static_cast<DWORD>((WStrLen(store) + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
}

namespace {

// EnumWindows passes its callback a single LPARAM, so this carries the trace environment in and
// the outcome back.
struct RestartSearch {
  const void* env;
  bool restarted;
};

BOOL RestartIfActiveSync(HWND window, LPARAM lparam) {
  RestartSearch* search = reinterpret_cast<RestartSearch*>(lparam);
  DWORD pid = 0;
  // TRUE means go on to the next window, so a window or process that cannot be examined does not
  // end the search.
  if (!GetWindowThreadProcessId(window, &pid) || pid == 0) return TRUE;
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process) return TRUE;
  // The handle names the process by pid and start time; the window must
  // still be that process's, or the pid was reused after the window's owner
  // ended and the process is not the one the window named.
  DWORD owner = 0;
  if (!IsWindow(window) || !GetWindowThreadProcessId(window, &owner) || owner != pid) {
    CloseHandle(process);
    return TRUE;
  }
  WCHAR path[MAX_PATH] = {0};
  GetModuleFileNameW(reinterpret_cast<HMODULE>(process), path, MAX_PATH);
  TraceLog(search->env, 8, TRACE_AGENT, "Process: %ls\n", path);
  // The whole path must match, ignoring case, so a program of the same file name in another folder
  // is left alone.
  if (WStrICmp(path, kActiveSyncProgram) != 0) {
    CloseHandle(process);
    return TRUE;
  }
  TraceLog(search->env, 6, TRACE_AGENT, "ActiveSync found => killing\n");
  // TerminateProcess checks the start time again: a pid reused since the
  // open is never killed.
  const bool ended = TerminateProcess(process, 0) != FALSE;
  CloseHandle(process);
  if (ended) {
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      search->restarted = true;
    }
  }
  // The first match ends the search even if the process could not be ended or started again; the
  // restarted flag tells the difference.
  return FALSE;
}

}  // namespace

bool TovHostNotify::RestartActiveSync(const void* env) {
  RestartSearch search = {env, false};
  // The return value is not used, because EnumWindows also returns FALSE when the callback stops
  // it on a match.
  EnumWindows(RestartIfActiveSync, reinterpret_cast<LPARAM>(&search));
  return search.restarted;
}
