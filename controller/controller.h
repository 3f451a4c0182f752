// TovPaldController: the controller program's one object. It builds the
// hidden main window, the state machine, the mail store and the rest at
// start-up (InitialiseController), runs the window message loop, and takes
// everything down again in its destructor, which tolerates every member that
// was never made (a failed start-up still runs it).
//
// It is the host of the objects it makes (TovPaldHost, TovPaldMailIdSource,
// TovMailStoreOwner) and answers the power events (TovPowerEvents). The
// landed parts are members: the settings, the host notices, the poll
// schedule, power and security; the state machine, the mail store, the
// status window and the platform context are made at start-up and owned by
// pointer. Exactly one object exists per process; Current() reaches it from
// the window-procedure thunk and the dialog procedures.
//
// Member objects log with a null trace context: the trace log is
// process-wide.
//
// controller.cc: start-up, shutdown, the message loop and the host
// operations. controller_window.cc: the window procedure, its timers and
// window messages, the menu half of SetUIState and the power events.
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

#include "controller/notify.h"
#include "controller/poll_schedule.h"
#include "controller/power.h"
#include "controller/settings.h"
#include "controller/state_machine.h"
#include "controller/status_window.h"
#include "foundation/mail_id_source.h"
#include "interfaces/pald_host.h"
#include "interfaces/store_owner.h"
#include "platform/resources.h"
#include "platform/time_zone.h"
#include "platform/types.h"
#include "platform/window.h"

class TovCalendar;
class TovMailStore;
struct KivEnvironment;

extern const WCHAR kControllerClass[];     // "TOVARINAPP"
extern const WCHAR kControllerTitle[];     // "Kavro Mail"
extern const WCHAR kTimedEventProgram[];   // "TovCtrlHelper.exe"
extern const WCHAR kPowerDriverLibrary[];  // "TOVPWR.DLL"
extern const WCHAR kPowerDeviceName[];     // "NUV1:"
extern const char kControllerLogFile[];    // "TovController.txt"
constexpr int kControllerLogLimit = 5242880;

// Timer 1, the main tick.
constexpr UINT_PTR kCheckMailTimerId = 1;
// The main window is this much shorter than the default size.
constexpr int kMainWindowBottomTrim = 52;
// Popup menu commands.
constexpr UINT kCmdShowStatus = 1013;
constexpr UINT kCmdSettings = 1011;
// Power device control codes: hand it the main window, withdraw it.
constexpr DWORD kPowerIoctlSetWindow = 3;
constexpr DWORD kPowerIoctlClearWindow = 4;
// Information icon of the start-up boxes.
constexpr uint32_t kStartupBoxFlags = 0x40;

// The registered window messages, by name; every process that registers the
// names gets the same numbers.
struct TovControllerMessages {
  UINT send;             // "WM_SEND_MSG"
  UINT poll;             // "WM_POLL_MSG"
  UINT check_time_zone;  // "WM_CHECK_TIMEZONE_MSG"
  UINT update_settings;  // "WM_UPDATESETTINGS"
  UINT power;            // "WM_POWER_MSG"
  UINT power_on;         // "WM_POWERON_MSG"
  UINT close;            // "WM_NUV_CLOSE_MSG"
};
TovControllerMessages RegisterControllerMessages();

// The program's entry: builds the controller, starts it, runs the loop,
// destroys it. The command line is the program's own (without its name).
int TovControllerMain(HINSTANCE instance, HINSTANCE previous, const WCHAR* command_line, int show_command);

// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL) writes the exception line
// to the open controller log with async-signal-safe calls and ends the
// process at once: nothing after such a fault can be trusted to shut down.
void InstallFaultHandler();

class TovPaldController : public TovPaldHost,
                          public TovPaldMailIdSource,
                          public TovMailStoreOwner,
                          public TovPowerEvents {
 public:
  TovPaldController();
  // The shutdown sequence.
  ~TovPaldController();
  TovPaldController(const TovPaldController&) = delete;
  TovPaldController& operator=(const TovPaldController&) = delete;

  // The one object of the process, or null.
  static TovPaldController* Current();

  // The start-up sequence; false ends the program at once (no loop).
  // command_line: the program's own, for the status window.
  bool InitialiseController(HINSTANCE instance, int show_command, const WCHAR* command_line);
  // Until the main window is destroyed; the quit message's wParam.
  int RunMessageLoop();

  // TovPaldHost.
  bool NotifyNewMail() override;
  bool NotifyUser(uint32_t notification_id, const WCHAR* html_text, bool force) override;
  int ShowMessageBox(const WCHAR* text, uint32_t flags) override;
  void AddLogLineById(uint32_t string_id) override;
  void AddLogLine(const WCHAR* text) override;
  void ShowProgress(int32_t total) override;
  void SetProgress(int32_t position) override;
  void HideProgress() override;
  void ShowProvisioningState(const WCHAR* code, bool no_link_settings, bool docked_not_provisioned) override;
  void CheckMemoryLow() override;
  bool IsMemoryOk() override;
  void StoreKeyAndSequence() override;
  void StoreServerAddress() override;
  void RestoreServerAddress() override;
  void SetUIState() override;  // controller_window.cc
  bool JustPoweredOn() override;
  void PowerOffNow() override;
  void ResetIdleTimer() override;
  bool IsCalendarSyncEnabled() override;
  void StartCalendarSync() override;
  void CancelCalendarSync() override;
  WCHAR* LoadResourceString(uint32_t string_id) override;
  void LockFileMutex() override;
  void UnlockFileMutex() override;

  // TovPaldMailIdSource.
  int32_t NextSendMailId() override;

  // TovMailStoreOwner.
  bool StoreUserSettings(NuvLUMPropertiesMessage* message) override;
  bool SendClientCapabilities(int message_type) override;
  void InboxSyncDone() override;
  void OutboxSyncDone() override;
  void CalendarSyncDone() override;

  // TovPowerEvents (controller_window.cc).
  void PostSuspend() override;
  void PostEnable() override;
  void PostPoll() override;
  bool InPowerOnDelay() override;
  int PowerOffSoon() override;
  void CancelPowerOffSoon() override;

  // The window (controller_window.cc).
  LRESULT WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // The registered class's procedure: hands every message to Current().
  static LRESULT WindowProcThunk(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // The menu bar for the calendar setting and the suspend state.
  void UpdateMenuBar();

  // What tests and the window read.
  HWND main_window() const { return main_window_; }
  HINSTANCE language() const { return language_; }
  KivEnvironment* environment() const { return env_; }
  TovPaldState* state() const { return state_; }
  TovMailStore* mail_store() const { return mail_store_; }
  TovCalendar* calendar() const;
  TovStatusWindow* status_window() const { return status_window_; }
  TovPaldSettings* settings() { return &settings_; }
  TovHostNotify* notify() { return &notify_; }
  TovPollSchedule* schedule() { return &schedule_; }
  TovPowerSecurity* power() { return &power_; }
  const TovControllerMessages& messages() const { return messages_; }
  const WCHAR* timed_event_path() const { return timed_event_path_; }
  bool time_change_registered() const { return time_change_registered_; }
  HANDLE power_registration() const { return power_device_; }
  HMENU popup_menu() const { return popup_menu_; }
  HWND menu_bar() const { return menu_bar_; }

 private:
  // The settings with the controller's menu bar and provider switch.
  class Settings : public TovPaldSettings {
   public:
    explicit Settings(TovPaldController* owner);

   protected:
    void UpdateMenuBar() override;
    void SwitchCalendarProvider() override;

   private:
    TovPaldController* owner_;
  };
  // The calendar synchroniser as the settings reach it.
  class CalendarPort : public TovSettingsCalendar {
   public:
    explicit CalendarPort(TovPaldController* owner) : owner_(owner) {}
    bool Enable() override;
    void Disable() override;
    void RefreshAppointmentMap() override;
    int32_t MaximumCalendarAge() const override;
    void SetMaximumCalendarAge(int32_t days) override;
    bool DeleteOldAppointments() const override;
    void SetDeleteOldAppointments(bool on) override;

   private:
    TovPaldController* owner_;
  };

  // Start-up steps of their own (controller.cc).
  bool InitMainWindow(HINSTANCE instance, int show_command, const WCHAR* command_line);
  bool CreatePopupMenuItems();
  void RegisterPowerDriver();
  void RegisterTimeChange();
  // Box id: load, show with kStartupBoxFlags, free.
  void StartupBox(uint32_t string_id);
  // MessageSizeLimit for the mail store, not below 0.
  uint32_t MessageSizeLimitKb() const;
  // Hands the new objects to the parts that read them.
  void WireParts();
  static void StopPowerOffThunk(void* context);

  // The window's cases (controller_window.cc).
  void OnCreate(HWND window);
  void OnDestroy();
  void OnCommand(WPARAM wparam, LPARAM lparam);
  void OnTimer(UINT_PTR id);
  // Timer 1.
  void MainTick();
  // Timer 4.
  void OnPollTimer();
  // Timer 5.
  void OnPowerOffDelayTimer();
  void OnTrayCallback();
  // The registered messages; false when message is none of them.
  bool OnRegisteredMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  void OnPollMessage(WPARAM wparam, LPARAM lparam);
  void OnPowerMessage(WPARAM wparam, LPARAM lparam);
  void OnPowerOnMessage(WPARAM wparam, LPARAM lparam);
  void OnUpdateSettings(WPARAM wparam);
  // After a re-read: the trace options, the size limit, polling, calendar
  // synchronisation when SyncCalendar changed.
  void ApplyReadSettings(int32_t sync_calendar_before);
  void OnCloseMessage();
  LRESULT OnCheckTimeZone();
  void OnSendMessage();
  // WM_ACTIVATE (inactive), then "WM_NUV_CLOSE_MSG", both sent.
  void CloseMainWindow();
  // Timer 1, one-shot, from now.
  void ArmTick(UINT ms);
  // Timer 1 after a scheduled wake-up.
  UINT PowerOnDelayMs();
  // The menu bar's suspend item and calendar items for the suspend state.
  void SetMenuBarState();

  // The program's handles.
  HWND main_window_ = nullptr;
  HMENU popup_menu_ = nullptr;
  HWND menu_bar_ = nullptr;
  HINSTANCE language_ = nullptr;
  HACCEL accelerators_ = nullptr;
  HANDLE power_device_ = nullptr;  // the power driver's registration
  KivEnvironment* env_ = nullptr;
  TovPaldState* state_ = nullptr;
  TovMailStore* mail_store_ = nullptr;
  TovStatusWindow* status_window_ = nullptr;
  TovControllerMessages messages_ = {};
  WCHAR timed_event_path_[MAX_PATH] = {};
  TIME_ZONE_INFORMATION saved_time_zone_ = {};
  bool time_change_registered_ = false;
  bool in_tick_ = false;  // the main tick runs

  // The landed parts; each holds the controller's fields of its own.
  Settings settings_;
  CalendarPort calendar_port_;
  TovHostNotify notify_;
  TovPollSchedule schedule_;
  TovPowerSecurity power_;
};
