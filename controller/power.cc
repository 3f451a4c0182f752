/*
 * Turns power, lock and suspend changes into state machine events, poll scheduling and registry
 * values. Messages from the encryption component arrive at SinkProc, which hands them to the main
 * window as private messages; SetSecurityState records a lock or unlock and stops or restarts
 * polling. The user's suspend goes through ToggleSuspended, SetSuspended and ApplyUIState, and
 * while suspended is set a lock change is only recorded. Both dialogs share OpenDialog, DialogProc
 * and CloseDialog, so closing either one withdraws a pending power-off. settings_ must not be
 * null, whereas events_ and schedule_ may be.
 */
#include "controller/power.h"

#include <strings.h>

#include "controller/dialog_owner.h"
#include "controller/resource_ids.h"
#include "controller/status_window.h"
#include "controller/wide_format.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/device_manager.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/shell_dialog.h"
#include "platform/shell_box.h"
#include "platform/system_info.h"
#include "platform/wide_text.h"

namespace {

const WCHAR kProductTitle[] = u"Kavro Mail";
const WCHAR kHalcryptKey[] = u"\\Halcrypt";
const WCHAR kSinkClass[] = u"HALCRYPT_MESSAGE_SINK";
constexpr UINT kWmHelp = 0x0053u;
constexpr UINT kAskSuspendFlags = 0x50024u;  // Yes/No, question, foreground, topmost
// HalcryptLocked lets the query fill 256 bytes but accepts only fewer, so at most 127 two-byte
// units reach its 128-byte narrow buffer.
constexpr DWORD kStateBytesBelow = 256;
constexpr size_t kStateChars = 127;
constexpr uint32_t kMemoryLowPercent = 2;
constexpr uint32_t kMemoryRecoveredPercent = 5;
constexpr int kScreenWidth = 240;
constexpr int kScreenHeight = 320;
const HWND kTopmost = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

// The sink's target and the two registered messages, set by
// CreateHalcryptSink (one sink per controller).
HWND g_sink_target = nullptr;
HWND g_sink = nullptr;
UINT g_start_encryption = 0;
UINT g_finished_decrypt = 0;

LRESULT SinkProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The registered ids are 0 until CreateHalcryptSink sets them. Without the test for 0, WM_NULL,
  // which is message 0, would then count as a lock.
  if (message != 0 && message == g_start_encryption) {
    // Sent and waited for: the lock is in place before the component goes on.
    SendMessageW(g_sink_target, WM_NUV_SECURITY_LOCK, 0, 0);
    return 0;
  }
  if (message != 0 && message == g_finished_decrypt) {
    PostMessageW(g_sink_target, WM_NUV_SECURITY_UNLOCK, 0, 0);
    return 0;
  }
  if (message == kWmHelp) {
    PostMessageW(g_sink_target, kWmHelp, 0, lparam);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool WriteProductDword(const WCHAR* name, DWORD value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  RegWriteDword(key, name, value);
  RegCloseKey(key);
  return true;
}

// A key that cannot be opened reads as 0, the same as a missing value, so a device with nothing
// stored counts as unlocked.
DWORD ReadProductDword(const WCHAR* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD value = RegReadDword(key, name, 0);
  RegCloseKey(key);
  return value;
}

// Whether the encryption component's "State" says the device is locked.
bool HalcryptLocked() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHalcryptKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  // One zeroed unit more than the query may fill keeps the text terminated even when the stored
  // string is not. A missing value, another type or a size of 256 bytes or more leaves locked
  // false.
  WCHAR state[kStateBytesBelow / sizeof(WCHAR) + 1] = {};
  DWORD type = 0, size = kStateBytesBelow;
  bool locked = false;
  if (RegQueryValueExW(key, u"State", nullptr, &type, reinterpret_cast<BYTE*>(state), &size) == ERROR_SUCCESS &&
      type == REG_SZ && size < kStateBytesBelow) {
    char narrow[kStateChars + 1];
    WStrToAscii(narrow, state, sizeof(narrow));
    locked = strcasecmp(narrow, "idle") != 0;
  }
  RegCloseKey(key);
  return locked;
}

// Full screen at 240 x 320 on top, the cancel button centred at the foot,
// the text above it.
void LayOut(HWND dialog) {
  SetWindowPos(dialog, kTopmost, 0, 0, kScreenWidth, kScreenHeight, 0);
  SetForegroundWindow(dialog);
  HWND button = GetDlgItem(dialog, IDCANCEL);
  RECT r = {};
  GetWindowRect(button, &r);
  // The button ends 10 pixels above the foot and the text ends where the button begins. A button
  // of 80 x 24 goes to (80, 286), and the text runs from 36 for 250 pixels, also to 286.
  int width = r.right - r.left, height = r.bottom - r.top;
  SetWindowPos(button, nullptr, (kScreenWidth - width) / 2, 310 - height, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
  SetWindowPos(GetDlgItem(dialog, kPowerDialogText), nullptr, 10, 36, 220, 274 - height, SWP_NOZORDER);
}

uint32_t Percent(DWORD part, DWORD total) {
  DWORD hundredth = total / 100;
  return hundredth ? part / hundredth : 0;
}

}  // namespace

TovMemoryPercent ReadMemoryPercent() {
  MEMORYSTATUS memory = {};
  memory.dwLength = sizeof(memory);
  GlobalMemoryStatus(&memory);
  // Zeroed beforehand, so a call that fills nothing leaves a total of 0. Percent turns that into
  // 0, and CheckMemoryLow then treats the store as low.
  STORE_INFORMATION store = {};
  GetStoreInformation(&store);
  return {Percent(memory.dwAvailPhys, memory.dwTotalPhys), Percent(store.dwFreeSize, store.dwStoreSize)};
}

TovPowerSecurity::TovPowerSecurity(const void* env, TovPaldHost* host, TovTransportSettings* settings,
                                   TovPollSchedule* schedule, TovPowerEvents* events, HINSTANCE language,
                                   HWND main_window)
    : env_(env),
      host_(host),
      settings_(settings),
      schedule_(schedule),
      events_(events),
      language_(language),
      main_window_(main_window) {}

TovPowerSecurity::~TovPowerSecurity() {
  // At shutdown the state machine may be gone: no pending power-off to cancel.
  events_ = nullptr;
  CloseWakeUpDialog();
  ClosePowerOffDialog();
}

void TovPowerSecurity::OnPowerKey(bool key_down) {
  if (key_down && events_ && events_->PowerOffSoon() == 0) ShowPowerOffDialog();
}

void TovPowerSecurity::PowerOffNow() {
  TraceLog(env_, 2, TRACE_AGENT, "Power off now!\n");
  // The dialogs go before the key is sent; closing an open one also withdraws the pending
  // power-off, which the key makes needless.
  CloseWakeUpDialog();
  ClosePowerOffDialog();
  INPUT key = {};
  key.type = INPUT_KEYBOARD;
  key.ki.wVk = kVkOff;
  SendInput(1, &key, sizeof(key));
}

void TovPowerSecurity::ResetIdleTimer() { SystemIdleTimerReset(); }

void TovPowerSecurity::ShowWakeUpDialog() {
  if (!wake_up_dialog) wake_up_dialog = OpenDialog(IDD_WAKE_UP);
}

void TovPowerSecurity::ShowPowerOffDialog() {
  if (!power_off_dialog) power_off_dialog = OpenDialog(IDD_POWER_OFF);
}

void TovPowerSecurity::CloseWakeUpDialog() { CloseDialog(&wake_up_dialog); }
void TovPowerSecurity::ClosePowerOffDialog() { CloseDialog(&power_off_dialog); }

void TovPowerSecurity::CloseDialog(HWND* dialog) {
  if (!*dialog) return;
  // DestroyWindow sends messages to the dialog while it runs. With the field cleared and the owner
  // forgotten first, DialogProc ignores them and a nested close finds nothing left to do.
  HWND d = *dialog;
  *dialog = nullptr;
  DialogOwnerForget(d);
  DestroyWindow(d);
  if (events_) events_->CancelPowerOffSoon();
}

// DialogProc handles WM_INITDIALOG before CreateDialogParamW returns, so the caller's dialog field
// is still null at that time and the object travels in lparam. On failure the field stays null,
// and the next Show call tries again.
HWND TovPowerSecurity::OpenDialog(uint32_t template_id) {
  HWND d = CreateDialogParamW(language_, MAKEINTRESOURCEW(template_id), main_window_, DialogProc,
                              reinterpret_cast<LPARAM>(this));
  if (d) ShowWindow(d, SW_SHOW);
  return d;
}

BOOL TovPowerSecurity::DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages that come before WM_INITDIALOG, such as WM_SETFONT, find no owner and get the default
  // handling.
  if (message == WM_INITDIALOG) DialogOwnerSet(dialog, reinterpret_cast<TovPowerSecurity*>(lparam));
  TovPowerSecurity* self = static_cast<TovPowerSecurity*>(DialogOwnerGet(dialog));
  if (!self) return FALSE;
  if (message == WM_INITDIALOG) {
    const WCHAR* args[] = {kProductTitle};
    WCHAR text[kFormattedTextChars];
    FormatHostText(self->host_, IDS_POWER_DIALOG_TEXT, args, 1, text, kFormattedTextChars);
    SetDlgItemTextW(dialog, kPowerDialogText, text);
    LayOut(dialog);
    return TRUE;
  }
  if (message == WM_COMMAND) {
    if ((wparam & 0xFFFFu) == IDCANCEL) {
      if (dialog == self->wake_up_dialog) self->CloseWakeUpDialog();
      if (dialog == self->power_off_dialog) self->ClosePowerOffDialog();
    }
    return TRUE;
  }
  return FALSE;
}

// Reading clears the device's flag, so one power-on is reported to one caller only; an extra call,
// even for tracing, would take the answer away from SetSecurityState.
bool TovPowerSecurity::JustPoweredOn() {
  TraceLog(env_, 9, TRACE_AGENT, "TovPaldController::JustPoweredOn\n");
  if (!power_handle || power_handle == INVALID_HANDLE_VALUE) return false;
  DWORD state = 0, bytes = 0;
  BOOL ok = DeviceIoControl(power_handle, kPowerIoctlJustPoweredOn, nullptr, 0, &state, sizeof(state), &bytes,
                            nullptr);
  TraceLog(env_, 9, TRACE_AGENT, "TovPaldController::JustPoweredOn() - ret %d, bytes returned %d, state %d\n", ok,
           static_cast<int>(bytes), static_cast<int>(state));
  if (!ok || bytes != sizeof(state)) {
    TraceLog(env_, 2, TRACE_AGENT, "TovPaldController::JustPoweredOn() - failed to retrieve power on status\n");
    return false;
  }
  return state != 0;
}

void TovPowerSecurity::SetSecurityState(bool locked) {
  TraceLog(env_, 6, TRACE_AGENT, "SetSecurityState\n");
  // The field follows the registry: when the product key cannot be opened, security_locked keeps
  // its old value, but the events and polling below still change.
  if (WriteProductDword(u"SecurityLocked", locked ? 1 : 0)) security_locked = locked;
  if (suspended) return;
  if (locked) {
    // JustPoweredOn stands first in the condition, so the flag is used up even when PowerOnDelay
    // is 0. A delay of 5 blocks this thread for 5000 ms before the suspend is posted.
    TraceLog(env_, 6, TRACE_AGENT, "Tov - Security Lock\n");
    // PowerOnDelay comes from the registry: a negative one waits not at all.
    if ((JustPoweredOn() || (events_ && events_->InPowerOnDelay())) && settings_->PowerOnDelay > 0)
      Sleep(static_cast<DWORD>(settings_->PowerOnDelay) * 1000u);
    if (events_) events_->PostSuspend();
    if (schedule_) schedule_->CancelPoll();
    settings_->PollingEnabled = 0;
  } else {
    TraceLog(env_, 6, TRACE_AGENT, "Tov - Security Unlock\n");
    if (events_) events_->PostEnable();
    // Must be set before SchedulePoll, which cancels the poll instead when it finds PollingEnabled
    // 0.
    settings_->PollingEnabled = 1;
    if (schedule_) schedule_->SchedulePoll();
  }
}

// Does nothing when neither source reports a lock: no Enable is posted and no poll scheduled. A
// lock found only in the component's state is also written to "SecurityLocked" by
// SetSecurityState. The suspended field has to be loaded earlier, since SetSecurityState acts on
// it.
void TovPowerSecurity::InitialSecurityState() {
  TraceLog(env_, 6, TRACE_AGENT, "InitialSecurityState\n");
  if (ReadProductDword(u"SecurityLocked") != 0 || HalcryptLocked()) SetSecurityState(true);
}

void TovPowerSecurity::SetSuspended(uint32_t value) {
  if (WriteProductDword(u"Suspended", value)) suspended = value != 0;
}

void TovPowerSecurity::ToggleSuspended() {
  if (suspended) {
    // Were suspended cleared first, this call would already post Enable and schedule a poll. That
    // is left to SetUIState, through which the controller reaches ApplyUIState, so the Poll posted
    // last follows the Enable.
    SetSecurityState(false);  // still suspended: only the value changes
    SetSuspended(0);
    if (host_) host_->SetUIState();
    if (events_) events_->PostPoll();
    return;
  }
  const WCHAR* args[] = {kProductTitle};
  WCHAR question[kFormattedTextChars];
  FormatHostText(host_, IDS_ASK_SUSPEND, args, 1, question, kFormattedTextChars);
  // Any answer but Yes, including a box that could not be shown, leaves the state as it was.
  if (MessageBoxW(nullptr, question, kProductTitle, kAskSuspendFlags) != IDYES) return;
  SetSuspended(1);
  if (host_) host_->SetUIState();
}

void TovPowerSecurity::ApplyUIState() {
  if (suspended) {
    if (events_) events_->PostSuspend();
    if (schedule_) schedule_->CancelPoll();
    settings_->PollingEnabled = 0;
  } else {
    if (events_) events_->PostEnable();
    settings_->PollingEnabled = 1;
    if (schedule_) schedule_->SchedulePoll();
  }
}

// Two thresholds keep the flag from flickering. It is set when either percentage is below 2 and
// cleared only when both are above 5: program memory falling to 1 sets it, 4 keeps it, and 6
// clears it if the store is also above 5.
void TovPowerSecurity::CheckMemoryLow() {
  TovMemoryPercent m = ReadMemoryPercent();
  if (m.program < kMemoryLowPercent || m.store < kMemoryLowPercent) {
    TraceLog(env_, 6, TRACE_AGENT, "Tov - memory low\n");
    low_memory = true;
  } else if (low_memory && m.program > kMemoryRecoveredPercent && m.store > kMemoryRecoveredPercent) {
    low_memory = false;
  }
}

// Measures afresh and ignores low_memory, so at 3 percent it returns true while the flag may still
// be set.
bool TovPowerSecurity::IsMemoryOk() {
  TovMemoryPercent m = ReadMemoryPercent();
  return m.program >= kMemoryLowPercent && m.store >= kMemoryLowPercent;
}

void TovPowerSecurity::DeviceProbe(bool* sim_present, bool* major_at_least_4) {
  if (sim_present) {
    *sim_present = false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\SIM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
      // With no data buffer the query only tells whether the value exists; its type and content do
      // not matter.
      DWORD type = 0, size = 0;
      *sim_present = RegQueryValueExW(key, u"Index", nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
      RegCloseKey(key);
    }
  }
  if (major_at_least_4) {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    *major_at_least_4 = GetVersionExW(&info) && info.dwMajorVersion > 3;
  }
}

bool TovPowerSecurity::CreateHalcryptSink(HINSTANCE instance, HWND main_window, int show_command) {
  // The target and both ids are set before the window exists, because SinkProc already runs during
  // CreateWindowW. The system gives every process the same id for the same registered text, which
  // is how the component's messages are recognised.
  g_sink_target = main_window;
  g_start_encryption = RegisterWindowMessageW(u"HALCRYPT_START_ENCRYPTION");
  g_finished_decrypt = RegisterWindowMessageW(u"HALCRYPT_FINISHED_DECRYPT");
  WNDCLASSW wc = {};
  wc.lpfnWndProc = SinkProc;
  wc.hInstance = instance;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = kSinkClass;
  RegisterClassW(&wc);  // a second controller start in the process finds it registered
  // A popup is a top-level window and so receives broadcasts; a child window would not.
  HWND sink = CreateWindowW(kSinkClass, u"Halcrypt Handler", WS_POPUP, 0, 0, 0, 0, main_window, nullptr, instance,
                            nullptr);
  if (!sink) return false;
  g_sink = sink;
  ShowWindow(sink, show_command);
  if (TovStatusWindow::ReadStatusAtStartup() == 0)
    SetWindowPos(sink, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return true;
}

void TovPowerSecurity::DestroyHalcryptSink() {
  // The window may already be gone, hence the IsWindow test. The class and message ids stay
  // registered, so CreateHalcryptSink can run again.
  if (g_sink && IsWindow(g_sink)) DestroyWindow(g_sink);
  g_sink = nullptr;
  g_sink_target = nullptr;
}
