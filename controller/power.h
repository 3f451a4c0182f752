// Power, idle and security: whether the device has just powered on (the
// power device "NUV1:"), the security lock that the device's encryption
// component sets and clears (a sink window turns its broadcast messages into
// the controller's own), the user's suspend state with the registry values
// "Suspended" and "SecurityLocked" under the product key, and the memory
// checks.
//
// TovPowerSecurity holds the controller's fields for these (power handle,
// Suspended, SecurityLocked, low memory) and works on the settings block
// (PollingEnabled, PowerOnDelay) and the poll schedule, neither of which it
// owns. The controller owns one as a member, opens the power device into
// power_handle at start-up, and answers TovPowerEvents by posting the state
// machine's events (Suspend, Enable, Poll) and telling whether it waits out
// PowerOnDelay; the menu half of SetUIState stays with the controller, which
// then calls ApplyUIState.
//
// Threads: the controller's one thread. A lock from the encryption component
// is a sent message: the lock is written before the sink answers it.
#pragma once

#include <cstdint>

#include "controller/poll_schedule.h"
#include "interfaces/pald_host.h"
#include "interfaces/transport_settings.h"
#include "platform/types.h"
#include "platform/window.h"

// The controller's private messages the sink window sends and posts.
constexpr UINT WM_NUV_SECURITY_LOCK = 0x901;
constexpr UINT WM_NUV_SECURITY_UNLOCK = 0x902;

// Control code of the power device: read and clear the powered-on flag.
constexpr DWORD kPowerIoctlJustPoweredOn = 1;
constexpr WORD kVkOff = 0xDF;
// The text control and the cancel button of the wake-up and power-off dialogs.
constexpr int kPowerDialogText = 1003;

class TovPowerEvents {
 public:
  virtual void PostSuspend() = 0;
  virtual void PostEnable() = 0;
  virtual void PostPoll() = 0;
  // The state machine waits out PowerOnDelay after a power-on.
  virtual bool InPowerOnDelay() = 0;
  // The state machine's PowerOffSoon: 1 when it powered off at once (through
  // the host's PowerOffNow), 0 when the power-off is now pending.
  virtual int PowerOffSoon() = 0;
  virtual void CancelPowerOffSoon() = 0;

 protected:
  ~TovPowerEvents() = default;
};

// Program and store memory in percent of their totals (0 for a total below
// 100, where no percent can be taken).
struct TovMemoryPercent {
  uint32_t program;
  uint32_t store;
};
TovMemoryPercent ReadMemoryPercent();

class TovPowerSecurity {
 public:
  // language and main_window: where the wake-up and power-off dialogs come
  // from and who owns them.
  TovPowerSecurity(const void* env, TovPaldHost* host, TovTransportSettings* settings, TovPollSchedule* schedule,
                   TovPowerEvents* events, HINSTANCE language, HWND main_window);
  ~TovPowerSecurity();
  TovPowerSecurity(const TovPowerSecurity&) = delete;
  TovPowerSecurity& operator=(const TovPowerSecurity&) = delete;

  // "WM_POWER_MSG": on the key going down, power off at once when the state
  // machine allows it, else show the power-off dialog (its cancel withdraws
  // the pending power-off).
  void OnPowerKey(bool key_down);
  // Closes both dialogs and sends the off key down.
  void PowerOffNow();
  void ResetIdleTimer();
  void ShowWakeUpDialog();
  void CloseWakeUpDialog();
  void ShowPowerOffDialog();
  void ClosePowerOffDialog();

  // Reads (and so clears) the power device's powered-on flag; false without
  // the device or when the read fails.
  bool JustPoweredOn();
  void SetSecurityState(bool locked);
  // Start-up: locked when "SecurityLocked" is 1 or the encryption
  // component's "State" is anything but "idle" (in any letter case).
  void InitialSecurityState();
  void SetSuspended(uint32_t value);
  // The menu's suspend and resume.
  void ToggleSuspended();
  // What SetUIState does besides the menus.
  void ApplyUIState();
  void CheckMemoryLow();
  bool IsMemoryOk();

  // Null outputs are left alone.
  static void DeviceProbe(bool* sim_present, bool* major_at_least_4);
  // The sink window of the encryption component, owned by main_window.
  static bool CreateHalcryptSink(HINSTANCE instance, HWND main_window, int show_command);
  // At shutdown: the window system here does not take owned windows down
  // with their owner.
  static void DestroyHalcryptSink();
  // The language library and the main window come after the controller's
  // members.
  void set_windows(HINSTANCE language, HWND main_window) {
    language_ = language;
    main_window_ = main_window;
  }

  // The controller's fields.
  HANDLE power_handle = INVALID_HANDLE_VALUE;
  bool suspended = false;
  bool security_locked = false;
  bool low_memory = false;
  HWND wake_up_dialog = nullptr;
  HWND power_off_dialog = nullptr;

 private:
  static BOOL DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
  HWND OpenDialog(uint32_t template_id);
  void CloseDialog(HWND* dialog);

  const void* env_;
  TovPaldHost* host_;
  TovTransportSettings* settings_;
  TovPollSchedule* schedule_;
  TovPowerEvents* events_;
  HINSTANCE language_;
  HWND main_window_;
};
