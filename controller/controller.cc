// The controller object: start-up, shutdown, the message loop and the host
// operations (the window's cases are in controller_window.cc).
#include "controller/controller.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "calendar/calendar.h"
#include "controller/language.h"
#include "controller/outgoing_queue.h"
#include "controller/provisioning.h"
#include "controller/wide_format.h"
#include "foundation/status.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "mail/mail_store.h"
#include "messages/message_classes.h"
#include "messages/queue_file.h"
#include "platform/device_fs.h"
#include "platform/device_manager.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/notify.h"
#include "platform/screen.h"
#include "platform/shell_menu.h"
#include "transport/network.h"

// Class and title together are how a second start finds the running controller: InitMainWindow
// looks for both, so a changed value no longer matches an instance still running with the old one.
const WCHAR kControllerClass[] = u"TOVARINAPP";
const WCHAR kControllerTitle[] = u"Kavro Mail";
const WCHAR kTimedEventProgram[] = u"TovCtrlHelper.exe";
const WCHAR kPowerDriverLibrary[] = u"TOVPWR.DLL";
const WCHAR kPowerDeviceName[] = u"NUV1:";
const char kControllerLogFile[] = "TovController.txt";

namespace {

// Set by the constructor. The destructor clears it only while it still points at that object, so
// the end of an earlier controller does not wipe out a later one.
TovPaldController* g_controller = nullptr;

constexpr UINT kClassStyles = 0x0002u | 0x0001u;  // CS_HREDRAW | CS_VREDRAW
constexpr DWORD kMainWindowStyle = 0x00080000u;  // WS_SYSMENU

// The driver takes a window as the device's 32-bit handle number.
DWORD WindowNumber(HWND window) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(window)); }

// What the fault handler needs, made before any fault can come. A stack
// overflow leaves no stack to run the handler on: it runs on its own.
char g_fault_log_path[kHostPathMax];
// While this is false the handler skips the file and only ends the process; mapping a path is work
// for InstallFaultHandler, not for a signal handler.
bool g_fault_log_mapped = false;
alignas(16) char g_fault_stack[64 * 1024];

// The device's exception code for a fatal signal.
uint32_t ExceptionCodeOf(int signal_number) {
  // SIGSEGV and SIGBUS both take the default branch.
  switch (signal_number) {
    case SIGFPE:
      return 0xC0000094u;  // integer divide by zero
    case SIGILL:
      return 0xC000001Du;  // illegal instruction
    default:
      return 0xC0000005u;  // access violation
  }
}

// Async-signal-safe: hexadecimal digits, at least min_digits of them.
char* AppendHex(char* p, uint64_t value, int min_digits) {
  // Digits come out lowest first, so they are collected here and copied back in reverse; 16 places
  // hold a full 64-bit value. The do loop gives zero one digit. With min_digits 8, 0x1A2B becomes
  // 00001a2b, while a longer value is written whole. min_digits must not exceed 16.
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value && n < 16);
  while (n < min_digits) digits[n++] = '0';
  while (n) *p++ = digits[--n];
  return p;
}

// Copies without the terminating zero and returns the new end, so that calls can be chained. The
// caller provides the room.
char* AppendText(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

// Runs in the middle of a fault, when the heap or the stdio locks may be in any state, so it
// formats by hand into a local buffer and uses only open, write, close and _exit.
void OnFatalSignal(int signal_number, siginfo_t* info, void*) {
  // The longest line takes 10 + 8 + 20 + 16 + 1 = 55 bytes: the two texts, the code, a 64-bit
  // address and the newline.
  char line[128];
  char* p = AppendText(line, "Exception ");
  p = AppendHex(p, ExceptionCodeOf(signal_number), 8);
  p = AppendText(p, " occured at address ");
  // A signal sent by a process carries no fault address.
  const bool fault = info && info->si_code > 0;
  p = AppendHex(p, fault ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 8);
  p = AppendText(p, "\n");
  if (g_fault_log_mapped) {
    int fd = open(g_fault_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t ignored = write(fd, line, static_cast<size_t>(p - line));
      (void)ignored;
      close(fd);
    }
  }
  // Leaves without destructors or stdio flushing, which could fault again. The status is 128 plus
  // the signal number, so SIGSEGV (11) gives 139.
  _exit(128 + signal_number);
}

}  // namespace

// The system returns the same number to every process that registers the same string, so separate
// processes can exchange these messages without fixed constants. InitMainWindow needs the numbers
// before it can post to a running instance.
TovControllerMessages RegisterControllerMessages() {
  TovControllerMessages m;
  m.send = RegisterWindowMessageW(u"WM_SEND_MSG");
  m.poll = RegisterWindowMessageW(u"WM_POLL_MSG");
  m.check_time_zone = RegisterWindowMessageW(u"WM_CHECK_TIMEZONE_MSG");
  m.update_settings = RegisterWindowMessageW(u"WM_UPDATESETTINGS");
  m.power = RegisterWindowMessageW(u"WM_POWER_MSG");
  m.power_on = RegisterWindowMessageW(u"WM_POWERON_MSG");
  m.close = RegisterWindowMessageW(u"WM_NUV_CLOSE_MSG");
  return m;
}

void InstallFaultHandler() {
  g_fault_log_mapped = MapDevicePath(kControllerLogFile, g_fault_log_path, sizeof(g_fault_log_path));
  stack_t stack;
  memset(&stack, 0, sizeof(stack));
  stack.ss_sp = g_fault_stack;
  stack.ss_size = sizeof(g_fault_stack);
  // The alternate stack belongs to the calling thread alone; a fault on another thread runs the
  // handler on that thread's own stack.
  const bool own_stack = sigaltstack(&stack, nullptr) == 0;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = OnFatalSignal;
  // SA_RESETHAND puts the default action back as the handler starts, so it runs once per signal.
  // SA_ONSTACK is asked for only when the alternate stack was accepted.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | (own_stack ? SA_ONSTACK : 0);
  sigemptyset(&action.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(s, &action, nullptr);
}

// The controller is a local object, so its destructor does the whole shutdown whether start-up
// succeeded or stopped halfway. A failed start, or a hand-over to a running instance, returns 0.
int TovControllerMain(HINSTANCE instance, HINSTANCE, const WCHAR* command_line, int show_command) {
  int result = 0;
  TovPaldController controller;
  if (controller.InitialiseController(instance, show_command, command_line)) result = controller.RunMessageLoop();
  return result;
}

// ---- the parts' seams

TovPaldController::Settings::Settings(TovPaldController* owner) : TovPaldSettings(nullptr, owner), owner_(owner) {}

void TovPaldController::Settings::UpdateMenuBar() { owner_->UpdateMenuBar(); }

void TovPaldController::Settings::SwitchCalendarProvider() { owner_->notify_.SwitchCalendarProvider(); }

// The port looks the synchroniser up on each call instead of keeping a pointer, so it stays usable
// before the mail store exists. No synchroniser counts as a failure to enable.
bool TovPaldController::CalendarPort::Enable() {
  TovCalendar* calendar = owner_->calendar();
  return calendar && calendar->Enable() != 0;
}

void TovPaldController::CalendarPort::Disable() {
  if (TovCalendar* calendar = owner_->calendar()) calendar->Disable();
}

void TovPaldController::CalendarPort::RefreshAppointmentMap() {
  if (TovCalendar* calendar = owner_->calendar()) calendar->RefreshAppointmentMap();
}

int32_t TovPaldController::CalendarPort::MaximumCalendarAge() const {
  TovCalendar* calendar = owner_->calendar();
  return calendar ? calendar->maximum_calendar_age() : 0;
}

// The synchroniser's first form takes its age and clean-up settings at
// construction only; the registry keeps what the server sent.
void TovPaldController::CalendarPort::SetMaximumCalendarAge(int32_t days) {
  // The value reaches the existing synchroniser at once; without one it is dropped here.
  if (TovCalendar* calendar = owner_->calendar()) calendar->set_maximum_calendar_age(days);
}

bool TovPaldController::CalendarPort::DeleteOldAppointments() const {
  TovCalendar* calendar = owner_->calendar();
  return calendar && calendar->delete_old_appointments() != 0;
}

void TovPaldController::CalendarPort::SetDeleteOldAppointments(bool on) {
  if (TovCalendar* calendar = owner_->calendar()) calendar->set_delete_old_appointments(on);
}

// ---- construction and shutdown

TovPaldController::TovPaldController()
    : settings_(this),
      calendar_port_(this),
      notify_(nullptr, this),
      schedule_(nullptr, this, settings_.block(), nullptr, timed_event_path_, StopPowerOffThunk, this),
      power_(nullptr, this, settings_.block(), &schedule_, this, nullptr, nullptr) {
  // The initialisers hand parts of this object to one another: settings_.block() is called for
  // schedule_ and power_, so settings_ must be declared before both. timed_event_path_ is passed
  // while still unfilled; InitialiseController fills it before the first poll is scheduled.
  // Windows, language and state machine start as null and are supplied as they come into being.
  g_controller = this;
  notify_.settings = &settings_;
}

TovPaldController* TovPaldController::Current() { return g_controller; }

// Null until the mail store is created and again once the destructor has deleted it, so callers
// test the result at each use instead of keeping it.
TovCalendar* TovPaldController::calendar() const { return mail_store_ ? mail_store_->calendar() : nullptr; }

// A static function, because schedule_ calls back through a plain function pointer; context is the
// controller passed with it at construction. A request that comes without a state machine is
// dropped.
void TovPaldController::StopPowerOffThunk(void* context) {
  TovPaldController* self = static_cast<TovPaldController*>(context);
  if (self->state_) self->state_->PostEvent(TovPaldEvStopPowerOff);
}

// Also runs after a start-up that failed at any step, so what may not exist yet is tested before
// it is undone. The order follows the dependencies: what uses another part goes before that part.
TovPaldController::~TovPaldController() {
  schedule_.CancelPoll();
  // NOTIFICATION_EVENT_NONE removes the program's event registrations. The flag limits this to a
  // start that got as far as RegisterTimeChange, by which time the path is filled.
  if (time_change_registered_) CeRunAppAtEvent(timed_event_path_, NOTIFICATION_EVENT_NONE);
  TraceLog(nullptr, 6, TRACE_NONE, "Tov - quitting\n");

  // The parts that point at what goes now forget it first.
  notify_.status_window = nullptr;
  delete status_window_;
  status_window_ = nullptr;
  notify_.state = nullptr;
  // Deleted before the mail store, which it was given through SetMailStore, and before env_, on
  // which it was built.
  delete state_;
  state_ = nullptr;
  settings_.set_calendar(nullptr);
  delete mail_store_;
  mail_store_ = nullptr;

  // The window may already have been destroyed. A dead one is neither withdrawn from the driver
  // nor destroyed a second time.
  const bool window_alive = main_window_ && IsWindow(main_window_);
  if (power_.power_handle != INVALID_HANDLE_VALUE) {
    if (window_alive) {
      DWORD window = WindowNumber(main_window_);
      DWORD returned = 0;
      // The driver has to forget the window while the handle is still open, since no request can
      // reach it afterwards.
      DeviceIoControl(power_.power_handle, kPowerIoctlClearWindow, &window, sizeof(window), nullptr, 0, &returned,
                      nullptr);
    }
    CloseHandle(power_.power_handle);
    power_.power_handle = INVALID_HANDLE_VALUE;
  }
  if (power_device_) {
    // The device is deregistered only after the handle opened on it is closed.
    DeregisterDevice(power_device_);
    power_device_ = nullptr;
  }
  if (window_alive) DestroyWindow(main_window_);
  TovPowerSecurity::DestroyHalcryptSink();
  main_window_ = nullptr;
  notify_.main_window = nullptr;

  if (env_) {
    // Undone in the reverse of the order in which InitialiseController set the two up.
    KivTicDeinit(env_);
    KivEnvironmentDeinit(env_);
    delete env_;
    env_ = nullptr;
  }
  notify_.language = nullptr;
  // Freed after the window, which was created with this library as its instance, and after notify_
  // has dropped its pointer to it.
  FreeLanguageLibrary(language_);
  language_ = nullptr;
  // The file mutex stays open: the process's end closes it.
  if (g_controller == this) g_controller = nullptr;
}

// ---- start-up

void TovPaldController::StartupBox(uint32_t string_id) {
  // The loaded text belongs to this function, which deletes it. If it cannot be loaded no box
  // appears, and the caller carries on as it would after showing one.
  WCHAR* text = LoadResourceString(string_id);
  if (text) ShowMessageBox(text, kStartupBoxFlags);
  delete[] text;
}

// False means either that a running instance was found and brought forward or that a step failed;
// the caller stops in both cases. Whatever was created by then stays in the members for the
// destructor to release.
bool TovPaldController::InitMainWindow(HINSTANCE instance, int show_command, const WCHAR* command_line) {
  messages_ = RegisterControllerMessages();
  if (HWND running = FindWindowW(kControllerClass, kControllerTitle)) {
    ShowWindow(running, SW_SHOW);
    // With the low bit set in the handle, this platform also brings forward the windows that the
    // main window owns, such as an open dialog. The second call then names the main window itself.
    SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(running) | 1));
    SetForegroundWindow(running);
    // The second start ends here, but passes a poll message to the first one before it does.
    PostMessageW(running, messages_.poll, 0, 0);
    return false;
  }

  WNDCLASSW window_class = {};
  window_class.style = kClassStyles;
  window_class.lpfnWndProc = WindowProcThunk;
  window_class.hInstance = instance;
  window_class.hbrBackground = GetStockObject(WHITE_BRUSH);
  window_class.lpszClassName = kControllerClass;
  // A class left by an earlier controller of this process serves again.
  if (!RegisterClassW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  // Loaded before the window, which takes the library as its instance, and before the first
  // StartupBox, whose text is looked up by resource id.
  language_ = LoadLanguageLibrary();
  if (!language_) return false;
  notify_.language = language_;

  // The window system here places nothing by default: the whole screen.
  main_window_ = CreateWindowExW(0, kControllerClass, kControllerTitle, kMainWindowStyle, 0, 0,
                                 GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                                 language_, nullptr);
  if (!main_window_) return false;
  // notify_, schedule_ and power_ were constructed without a window and receive it here, before
  // later start-up steps use them.
  notify_.main_window = main_window_;
  schedule_.set_main_window(main_window_);
  power_.set_windows(language_, main_window_);

  // The window was placed at 0,0, so right and bottom serve as its width and height. The height is
  // then reduced by kMainWindowBottomTrim.
  RECT rect = {};
  if (GetWindowRect(main_window_, &rect))
    MoveWindow(main_window_, rect.left, rect.top, rect.right, rect.bottom - kMainWindowBottomTrim, FALSE);
  // A start-up status of 0 hides the window whatever show command was passed in.
  ShowWindow(main_window_, TovStatusWindow::ReadStatusAtStartup() != 0 ? show_command : SW_HIDE);

  if (!CreatePopupMenuItems()) {
    StartupBox(IDS_POPUP_MENU_FAILED);
    return false;
  }
  status_window_ = new (std::nothrow) TovStatusWindow(nullptr, this, language_, main_window_, command_line);
  if (!status_window_) return false;
  notify_.status_window = status_window_;
  return true;
}

bool TovPaldController::CreatePopupMenuItems() {
  popup_menu_ = CreatePopupMenu();
  if (!popup_menu_) return false;
  const struct {
    UINT command;
    uint32_t string_id;
  } items[] = {{kCmdShowStatus, IDS_MENU_SHOW_STATUS}, {kCmdSettings, IDS_MENU_SETTINGS}};
  for (const auto& item : items) {
    WCHAR* text = LoadResourceString(item.string_id);
    // The menu keeps its own copy of the text, so ours can be deleted right away. A string that
    // fails to load gives an item with an empty label, and its command stays in the menu.
    AppendMenuW(popup_menu_, MF_STRING, item.command, text ? text : u"");
    delete[] text;
  }
  AppendMenuW(popup_menu_, MF_SEPARATOR, 0, nullptr);
  return true;
}

// A missing driver is logged and start-up goes on without it.
void TovPaldController::RegisterPowerDriver() {
  WCHAR library[MAX_PATH] = {};
  GetInstallFilePath(library, kPowerDriverLibrary);
  // The prefix NUV and the index 1 form the device name NUV1: that is opened below, so these
  // values and kPowerDeviceName must change together.
  power_device_ = RegisterDevice(u"NUV", 1, library, 0);
  if (!power_device_) {
    // Read at once, because the log calls below may overwrite the last error.
    const DWORD error = GetLastError();
    AddLogLineById(IDS_POWER_DRIVER_FAILED);
    TraceLog(nullptr, 2, TRACE_NONE, "TovController - Cannot load power management driver (err=%d)\n",
             static_cast<int>(error));
    return;
  }
  power_.power_handle = CreateFileW(kPowerDeviceName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (power_.power_handle != INVALID_HANDLE_VALUE) {
    DWORD window = WindowNumber(main_window_);
    DWORD returned = 0;
    DeviceIoControl(power_.power_handle, kPowerIoctlSetWindow, &window, sizeof(window), nullptr, 0, &returned,
                    nullptr);
  }
}

void TovPaldController::RegisterTimeChange() {
  // Clears registrations left by an earlier run that ended without its destructor, so that they do
  // not pile up.
  CeRunAppAtEvent(timed_event_path_, NOTIFICATION_EVENT_NONE);
  CeRunAppAtEvent(timed_event_path_, NOTIFICATION_EVENT_TIME_CHANGE);
  time_change_registered_ = true;
}

void TovPaldController::WireParts() {
  notify_.state = state_;
  // Has to happen before InitialiseController calls EnableCalendar, and after the mail store is
  // open, because the port finds the synchroniser through the store.
  settings_.set_calendar(&calendar_port_);
}

// Zero and negative limits both become 0; a bare cast would turn -1 into 4294967295.
uint32_t TovPaldController::MessageSizeLimitKb() const {
  const int32_t limit = settings_.values().MessageSizeLimit;
  return static_cast<uint32_t>(limit > 0 ? limit : 0);
}

// Brings the parts up in order of dependency: window and language first so that failures can be
// shown, then environment, mutex and trace file, folders and settings, state machine, mail store
// and calendar, and last the timers and system registrations. The first fatal failure returns
// false and leaves the clean-up to the destructor. A missing file mutex, accelerator table or
// power driver does not stop it.
bool TovPaldController::InitialiseController(HINSTANCE instance, int show_command, const WCHAR* command_line) {
  if (!InitMainWindow(instance, show_command, command_line)) return false;
  if (!TovPowerSecurity::CreateHalcryptSink(instance, main_window_, show_command)) return false;
  // May be null; RunMessageLoop then skips the accelerator step.
  accelerators_ = LoadAcceleratorsW(language_, MAKEINTRESOURCEW(IDA_CONTROLLER));

  env_ = new (std::nothrow) KivEnvironment();
  if (!env_) {
    StartupBox(IDS_NO_MEMORY_CONTEXT);
    return false;
  }
  const int env_status = KivEnvironmentInit(env_, nullptr, 0);
  // The name makes the mutex common to every process that opens it. One that already exists is
  // opened and accepted, and nobody owns it at the start.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kFileMutexName);
  // Kept because StartupBox may change the last error, and the trace file that reports it is not
  // open yet.
  const DWORD mutex_error = mutex ? 0 : GetLastError();
  if (mutex)
    notify_.file_mutex = mutex;
  else
    StartupBox(IDS_FILE_MUTEX_FAILED);
  if (env_status != 0) {
    StartupBox(IDS_CONTEXT_INIT_FAILED);
    return false;
  }

  // A provisional level for the first lines; the stored trace options are applied once the
  // settings have been read.
  TraceSetLevel(nullptr, TRACE_NONE, 2);
  TraceOpenFile(nullptr, kControllerLogFile, kControllerLogLimit, -1);
  TraceLog(nullptr, 1, TRACE_NONE, "PALD Version %s\n\n", kProductVersionText);
  // Said once: every queue operation then runs without the lock.
  if (!mutex)
    TraceLog(nullptr, 1, TRACE_NONE, "Tov - cannot create file mutex (err=%d), queue runs unguarded\n",
             static_cast<int>(mutex_error));

  if (!CreateDataFolders(nullptr)) {
    TraceLog(nullptr, 6, TRACE_NONE, "Tov - cannot create folders\n");
    return false;
  }
  // Zero means success here, as it does for SetSettings, Init and StoreProvisioningData, while the
  // steps that return bool report success as true.
  if (settings_.ReadSettings() != 0) {
    TraceLog(nullptr, 1, TRACE_NONE, "Tov - failed to get comms paramaters\n");
    return false;
  }
  // The user's suspend and the lock outlive a restart.
  power_.suspended = settings_.values().Suspended != 0;
  power_.security_locked = settings_.values().SecurityLocked != 0;
  TraceSetOptions(nullptr, settings_.values().TraceOptions);
  TraceLog(nullptr, 6, TRACE_NONE, "Tov - set trace options\n");
  settings_.LogTransportSettings();
  KivTicInit(env_);

  state_ = new (std::nothrow) TovPaldState(env_);
  if (!state_) {
    TraceLog(nullptr, 1, TRACE_NONE, "Tov - failed to create state machine\n");
    return false;
  }
  // Host and settings are handed over before Init, so that the state machine starts with both in
  // place.
  state_->SetHost(this);
  if (state_->SetSettings(settings_.block()) != 0) {
    TraceLog(nullptr, 1, TRACE_NONE, "Tov - failed to set transport settings\n");
    return false;
  }
  TraceLog(nullptr, 9, TRACE_NONE, "TovPaldUI - Initialing state machine\n");
  if (state_->Init() != 0) {
    StartupBox(IDS_STATE_MACHINE_FAILED);
    TraceLog(nullptr, 1, TRACE_NONE, "Tov - failed to initialise state machine\n");
    return false;
  }

  // Created after ReadSettings, because the size limit passed in comes from the settings.
  mail_store_ = new (std::nothrow) TovMailStore(nullptr, this, this, this, main_window_, MessageSizeLimitKb());
  if (!mail_store_ || !mail_store_->OpenMailStore()) {
    // This text takes the controller's title as an argument, which StartupBox cannot insert, so it
    // is formatted here.
    WCHAR text[kFormattedTextChars];
    const WCHAR* args[] = {kControllerTitle};
    FormatHostText(this, IDS_MAIL_STORE_FAILED, args, 1, text, kFormattedTextChars);
    ShowMessageBox(text, kStartupBoxFlags);
    TraceLog(nullptr, 1, TRACE_NONE, "Tov - cannot intialise MAPI\n");
    return false;
  }
  state_->SetMailStore(mail_store_);
  WireParts();
  if (!settings_.EnableCalendar()) return false;
  if (settings_.values().SyncFolders == 0) {
    mail_store_->SetFoldersEnabled(false);
    TraceLog(nullptr, 6, TRACE_NONE, "Disabled Folder functionality\n");
  }

  // The address test comes first, so a device that already has a local address skips
  // StoreProvisioningData altogether.
  if (settings_.block()->LocalAddress[0] == '\0' && StoreProvisioningData(nullptr, settings_.block(), this) != 0) {
    TraceLog(nullptr, 1, TRACE_NONE, "Tov - failed to create OTAP address\n");
    return false;
  }
  // Must be filled before SchedulePoll and RegisterTimeChange: schedule_ was given this buffer at
  // construction, and the registration names the program by it.
  GetInstallFilePath(timed_event_path_, kTimedEventProgram);
  schedule_.SchedulePoll();
  const int32_t delay = settings_.block()->StartupDelay;
  // A delay of 5 arms the tick with 5000. A negative delay counts as 0, because the unsigned cast
  // would otherwise turn it into a huge value.
  ArmTick(static_cast<UINT>(delay > 0 ? delay : 0) * 1000u);
  SetUIState();
  if (settings_.block()->PollingEnabled) state_->PostEvent(TovPaldEvPoll);
  RegisterPowerDriver();
  // Taken before time changes are registered, so the saved zone is in place when the first such
  // event arrives.
  GetTimeZoneInformation(&saved_time_zone_);
  RegisterTimeChange();
  notify_.last_new_mail_notice = {0, 0};
  power_.InitialSecurityState();
  if (!status_window_->HideIfBackground()) status_window_->BringToFront();
  return true;
}

int TovPaldController::RunMessageLoop() {
  MSG msg = {};
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; testing for more than 0 ends the loop
  // on both, where a plain truth test would spin on the error.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // A key press taken as an accelerator must not be dispatched as well, or it would act twice.
    if (accelerators_ && main_window_ && TranslateAcceleratorW(main_window_, accelerators_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // After WM_QUIT the exit code is the value given to PostQuitMessage; a loop ended by an error
  // returns 0.
  return msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 0;
}

// ---- host operations

bool TovPaldController::NotifyNewMail() { return notify_.NotifyNewMail(); }

bool TovPaldController::NotifyUser(uint32_t notification_id, const WCHAR* html_text, bool force) {
  return notify_.NotifyUser(notification_id, html_text, force);
}

int TovPaldController::ShowMessageBox(const WCHAR* text, uint32_t flags) { return notify_.ShowMessageBox(text, flags); }

void TovPaldController::AddLogLineById(uint32_t string_id) { notify_.AddLogLineById(string_id); }

// Log lines, progress and provisioning state are dropped while there is no status window, so other
// parts may report early in start-up and during shutdown.
void TovPaldController::AddLogLine(const WCHAR* text) {
  if (status_window_) status_window_->AddLogLine(text);
}

void TovPaldController::ShowProgress(int32_t total) {
  if (status_window_) status_window_->ShowProgress(total);
}

void TovPaldController::SetProgress(int32_t position) {
  if (status_window_) status_window_->SetProgress(position);
}

void TovPaldController::HideProgress() {
  if (status_window_) status_window_->HideProgress();
}

void TovPaldController::ShowProvisioningState(const WCHAR* code, bool no_link_settings, bool docked_not_provisioned) {
  if (status_window_) status_window_->ShowProvisioningState(code, no_link_settings, docked_not_provisioned);
}

void TovPaldController::CheckMemoryLow() { power_.CheckMemoryLow(); }

bool TovPaldController::IsMemoryOk() { return power_.IsMemoryOk(); }

void TovPaldController::StoreKeyAndSequence() { settings_.StoreKeyAndSequence(); }

void TovPaldController::StoreServerAddress() { settings_.StoreServerAddress(); }

void TovPaldController::RestoreServerAddress() { settings_.RestoreServerAddress(); }

bool TovPaldController::JustPoweredOn() { return power_.JustPoweredOn(); }

void TovPaldController::PowerOffNow() { power_.PowerOffNow(); }

void TovPaldController::ResetIdleTimer() { power_.ResetIdleTimer(); }

bool TovPaldController::IsCalendarSyncEnabled() { return notify_.IsCalendarSyncEnabled(); }

WCHAR* TovPaldController::LoadResourceString(uint32_t string_id) { return notify_.LoadResourceString(string_id); }

void TovPaldController::LockFileMutex() { notify_.LockFileMutex(); }

void TovPaldController::UnlockFileMutex() { notify_.UnlockFileMutex(); }

int32_t TovPaldController::NextSendMailId() { return settings_.NextSendMailId(); }

// A null message is answered with false and never reaches the settings, which take a reference.
bool TovPaldController::StoreUserSettings(NuvLUMPropertiesMessage* message) {
  return message && settings_.StoreUserSettings(*message);
}

bool TovPaldController::SendClientCapabilities(int message_type) {
  return settings_.SendClientCapabilities(message_type);
}

void TovPaldController::StartCalendarSync() {
  TraceLog(nullptr, 5, TRACE_NONE, "TovPaldController::StartCalendarSync\n");
  // Without a synchroniser to take the server's sync map, asking for one
  // would only bring messages nobody can apply.
  TovCalendar* c = calendar();
  if (!c) return;
  AddLogLineById(IDS_CALENDAR_SYNC_STARTED);
  // The synchroniser is prepared before the request is written, so it is ready by the time the
  // server can answer.
  c->PrepareCalendarSync();
  NuvLUMMessage* begin = new (std::nothrow) NuvLUMMessage(BeginCalendarSync, kNuvLUMCurrentVersion);
  if (!begin) return;
  // The request goes into a queue file, not straight to the connection. The call leaves the object
  // with us, so it is deleted afterwards.
  WriteLUMMessageFile(nullptr, begin, false);
  delete begin;
}

void TovPaldController::CancelCalendarSync() {
  TraceLog(nullptr, 5, TRACE_NONE, "TovPaldController::CancelCalendarSync\n");
  if (TovCalendar* c = calendar()) c->CalendarSyncCanceled();
}

void TovPaldController::InboxSyncDone() {
  TraceLog(nullptr, 6, TRACE_NONE, "Inbox Sync Done\n");
  // The report becomes an event for the state machine and is dropped if there is none.
  if (state_) state_->PostEvent(TovPaldEvInboxSyncDone);
}

void TovPaldController::OutboxSyncDone() {
  TraceLog(nullptr, 6, TRACE_NONE, "Outbox Sync Done\n");
  if (state_) state_->PostEvent(TovPaldEvOutboxSyncDone);
}

void TovPaldController::CalendarSyncDone() {
  TraceLog(nullptr, 6, TRACE_NONE, "Calendar Sync Done\n");
  // The synchroniser finishes first, because the connection state machine reads its flags. The
  // event is posted even without a synchroniser, so a wait for it still ends.
  if (TovCalendar* c = calendar()) c->CalendarSyncFinished();
  if (state_) state_->PostEvent(TovPaldEvCalendarSyncDone);
}
