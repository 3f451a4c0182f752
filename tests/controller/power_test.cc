// Power, idle and security: the lock and unlock as a table over suspended
// and locked start-ups, the encryption component's sink (a lock is written
// before the component's send returns, also from another process), the
// menu's suspend and resume, the power device read and the memory figures.
#include "controller/power.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "controller/resource_ids.h"
#include "foundation/system.h"
#include "platform/clock_control.h"
#include "platform/device_db.h"
#include "platform/device_manager.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/notify_control.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell_dialog.h"
#include "platform/standin_script_control.h"
#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/time_zone.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"
#include "support/test_window.h"
#include "../platform/forked_child.h"
#include "support/tool_runner.h"
#include "trace_capture.h"

namespace {

// Stands in for the controller's state machine: it keeps the names of the calls in order and
// answers from two flags that the test sets.
class Events : public TovPowerEvents {
 public:
  std::vector<std::string> seen;
  bool power_on_delay = false;
  void PostSuspend() override { seen.push_back("Suspend"); }
  void PostEnable() override { seen.push_back("Enable"); }
  void PostPoll() override { seen.push_back("Poll"); }
  bool InPowerOnDelay() override { return power_on_delay; }
  // The state machine's answer: it powers off itself when it may.
  bool can_power_off = false;
  TovPowerSecurity* power = nullptr;
  // The name is recorded before anything else happens. With can_power_off set it calls back into
  // PowerOffNow while OnPowerKey is still running, so power must point at the object by then. The
  // 1 tells the caller that the power-off is done; the 0 makes it show the dialog.
  int PowerOffSoon() override {
    seen.push_back("PowerOffSoon");
    if (!can_power_off) return 0;
    power->PowerOffNow();
    return 1;
  }
  void CancelPowerOffSoon() override { seen.push_back("CancelPowerOffSoon"); }
};

// Both dialogs start with an empty static text that the code under test fills in. Control 2 is
// IDCANCEL, which is what lets a scripted IDCANCEL press the button.
const char kLanguage[] =
    "tovlang 1\n"
    "dialog 116 0 0 140 70 \"Kavro Mail\"\n"
    "  control 1003 static 6 6 128 36 \"\"\n"
    "  control 2 button 40 48 60 16 \"Cancel\"\n"
    "end\n"
    "dialog 118 0 0 140 70 \"Kavro Mail\"\n"
    "  control 1003 static 6 6 128 36 \"\"\n"
    "  control 2 button 40 48 60 16 \"Cancel\"\n"
    "end\n";

// The controller's SetUIState: the menus (not here), then the rest.
class Host : public FakePaldHost {
 public:
  TovPowerSecurity* power = nullptr;
  void SetUIState() override {
    FakePaldHost::SetUIState();
    // The pointer stays null until SetUp, because the host is constructed before the power object
    // it refers to.
    if (power) power->ApplyUIState();
  }
};

// Gives the fallback both for an absent key and for an absent value. The tests pass 99, which is
// neither 0 nor 1, so a value that was not written stands out from a written 0.
DWORD ReadDword(const WCHAR* key_path, const WCHAR* name, DWORD missing) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return missing;
  DWORD v = RegReadDword(key, name, missing);
  RegCloseKey(key);
  return v;
}

// Creates the key when it is absent and opens it otherwise; a null text or value is skipped. A
// failed ASSERT leaves this helper but not the calling test, which carries on.
void WriteKey(const WCHAR* key_path, const WCHAR* name, const WCHAR* text, const DWORD* value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  if (text) RegWriteString(key, name, text);
  if (value) RegWriteDword(key, name, *value);
  RegCloseKey(key);
}

// Counts the wake-ups registered by time; rows with an event belong to other notifications and are
// left out.
size_t Registrations() {
  size_t n = 0;
  PlatformForEachTimedEvent(
      [](void* c, const PlatformTimedEvent& r) {
        if (!r.event) ++*static_cast<size_t*>(c);
        return true;
      },
      &n);
  return n;
}

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SYSTEMTIME puts the weekday before the day, so 2 is Tuesday and 15 is the day of the month.
    // The hour has to lie between 8 and 18 for a poll to be 15 minutes away.
    SYSTEMTIME st = {2026, 12, 2, 15, 10, 0, 0, 0};  // Tuesday 10:00, inside the window
    FILETIME now = {};
    SystemTimeToFileTime(&st, &now);
    PlatformFreezeClock(&now);
    DWORD one = 1;
    // Besides setting the value, this creates kProductKey. Without that key SetSuspended and
    // SetSecurityState change nothing, so the other tests depend on it.
    WriteKey(kProductKey, u"StatusAtStartup", nullptr, &one);
    settings_.WeekMins = 15;
    settings_.WeekStartHr = 8;
    settings_.WeekEndHr = 18;
    settings_.PollingEnabled = 1;
    host_.power = &power_;
    events_.power = &power_;
    host_.strings[IDS_POWER_DIALOG_TEXT] = u"%s is about to switch the device off.";
  }
  void TearDown() override {
    PlatformFreezeClock(nullptr);
    DestroyWindow(main_);
    PlatformResourceClose(lang_);
  }

  TempDeviceRoot root_;
  Host host_;
  Events events_;
  TovTransportSettings settings_ = {};
  WCHAR path_[64] = u"\\Windows\\TovCtrlHelper.exe";
  TovPollSchedule schedule_{nullptr, &host_, &settings_, nullptr, path_, nullptr, nullptr};
  // The size leaves out the literal's closing zero byte.
  HINSTANCE lang_ = PlatformResourceOpenText(kLanguage, sizeof(kLanguage) - 1, nullptr, 0);
  HWND main_ = MakeTestWindow(u"PowerTestMain");
  // Declared last because it takes the addresses or values of the members above, which must be
  // initialised first. Destruction runs in reverse, so it also goes before them.
  TovPowerSecurity power_{nullptr, &host_, &settings_, &schedule_, &events_, lang_, main_};
};

// Each row runs the start-up and, if asked, a lock. A lock normally posts Suspend, turns polling
// off and removes the wake-up; while suspended it changes just the flag and the stored value. At
// start-up a State other than idle, in whatever letter case, locks, and so does a stored
// SecurityLocked of 1 even when State is idle.
TEST_F(PowerTest, SecurityStateTable) {
  struct Case {
    const char* name;
    bool suspended;
    const WCHAR* halcrypt_state;  // null: no key
    DWORD security_locked;        // the value before start-up
    bool lock_call;               // after start-up: SetSecurityState(lock) when set
    bool locked;
    DWORD written;
    std::vector<std::string> events;
    int polling;
    size_t registrations;
  } cases[] = {
      {"lock", false, nullptr, 0, true, true, 1, {"Suspend"}, 0, 0},
      {"lock while suspended", true, nullptr, 0, true, true, 1, {}, 1, 1},
      {"start-up State encrypting", false, u"encrypting", 0, false, true, 1, {"Suspend"}, 0, 0},
      {"start-up State IDLE", false, u"IDLE", 0, false, false, 0, {}, 1, 1},
      {"start-up State Idle", false, u"Idle", 0, false, false, 0, {}, 1, 1},
      {"start-up without the key", false, nullptr, 0, false, false, 0, {}, 1, 1},
      {"start-up SecurityLocked 1", false, u"idle", 1, false, true, 1, {"Suspend"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the State left by the row before, so that a row with a null state really starts
    // without the key. The result is ignored because the key may not exist yet.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"\\Halcrypt");
    if (c.halcrypt_state) WriteKey(u"\\Halcrypt", u"State", c.halcrypt_state, nullptr);
    WriteKey(kProductKey, u"SecurityLocked", nullptr, &c.security_locked);
    // A row that locks leaves polling off and no wake-up, so both are restored before the next
    // one. The events are cleared after that, to keep the setup out of the comparison.
    settings_.PollingEnabled = 1;
    schedule_.SchedulePoll();
    ASSERT_EQ(1u, Registrations());
    events_.seen.clear();
    // The fields are set directly rather than through SetSuspended and SetSecurityState, which
    // would write to the registry.
    power_.suspended = c.suspended;
    power_.security_locked = false;
    power_.InitialSecurityState();
    if (c.lock_call) power_.SetSecurityState(true);
    EXPECT_EQ(c.locked, power_.security_locked);
    EXPECT_EQ(c.written, ReadDword(kProductKey, u"SecurityLocked", 99));
    EXPECT_EQ(c.events, events_.seen);
    EXPECT_EQ(c.polling, settings_.PollingEnabled);
    EXPECT_EQ(c.registrations, Registrations());
  }
  // Unlock: the value goes back, polling and the wake-up come back.
  events_.seen.clear();
  // Starts from what the last row leaves behind: locked, polling off, no wake-up. A row added at
  // the end must also finish locked, or this part shows nothing. Unlocking posts Enable without
  // Poll, unlike a resume through the menu.
  power_.suspended = false;
  power_.SetSecurityState(false);
  EXPECT_FALSE(power_.security_locked);
  EXPECT_EQ(0u, ReadDword(kProductKey, u"SecurityLocked", 99));
  EXPECT_EQ(std::vector<std::string>{"Enable"}, events_.seen);
  EXPECT_EQ(1, settings_.PollingEnabled);
  EXPECT_EQ(1u, Registrations());
}

TEST_F(PowerTest, ALockJustAfterAPowerOnWaitsOutPowerOnDelay) {
  events_.power_on_delay = true;
  settings_.PowerOnDelay = 1;
  uint64_t start = PlatformMonotonicMs();
  power_.SetSecurityState(true);
  // The delay is in seconds, and 900 ms leaves some slack below the full 1000. The measurement
  // needs the monotonic clock, which goes on running while the wall clock is frozen.
  EXPECT_LE(900u, PlatformMonotonicMs() - start);
  EXPECT_EQ(std::vector<std::string>{"Suspend"}, events_.seen);
}

// Minus one second as an unsigned 32-bit count of milliseconds would be 4,294,966,296, or about 49
// days. The lock has to go through within five seconds and still post Suspend.
TEST_F(PowerTest, RegressionNegativePowerOnDelayDoesNotWaitForWeeks) {
  events_.power_on_delay = true;
  settings_.PowerOnDelay = -1;
  uint64_t start = PlatformMonotonicMs();
  power_.SetSecurityState(true);
  EXPECT_GT(5000u, PlatformMonotonicMs() - start);
  EXPECT_EQ(std::vector<std::string>{"Suspend"}, events_.seen);
}

// The fields follow the registry: when the value cannot be stored, suspended and security_locked
// keep their old state, so memory and registry do not drift apart.
TEST_F(PowerTest, WithoutTheProductKeyNothingIsWrittenAndTheFieldsStay) {
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProductKey);
  power_.SetSuspended(1);
  EXPECT_FALSE(power_.suspended);
  power_.SetSecurityState(true);
  EXPECT_FALSE(power_.security_locked);
  EXPECT_EQ(99u, ReadDword(kProductKey, u"SecurityLocked", 99));
}

TEST_F(PowerTest, ResumeThroughTheMenuPostsEnableThenPollAndPollsWithoutASchedule) {
  power_.SetSuspended(1);
  power_.SetSecurityState(true);  // locked while suspended: only the value
  EXPECT_EQ(1u, ReadDword(kProductKey, u"SecurityLocked", 99));
  settings_ = {};  // no interval at all
  // Resuming also lifts the stored lock and sets PollingEnabled from 0 back to 1. The event list
  // was not cleared before, so finding just Enable and Poll in it also proves that the two calls
  // above posted nothing. Poll comes even though these settings hold no interval.
  power_.ToggleSuspended();
  EXPECT_FALSE(power_.suspended);
  EXPECT_EQ(0u, ReadDword(kProductKey, u"Suspended", 99));
  EXPECT_EQ(0u, ReadDword(kProductKey, u"SecurityLocked", 99));
  EXPECT_EQ((std::vector<std::string>{"Enable", "Poll"}), events_.seen);
  EXPECT_EQ(1, settings_.PollingEnabled);
}

TEST_F(PowerTest, SuspendThroughTheMenuAsksFirst) {
  host_.strings[IDS_ASK_SUSPEND] = u"Suspend %s?";
  // The scripted answer is tied to the finished question, with the product name already in place
  // of %s. IDNO must leave the state and the event list untouched.
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("Suspend Kavro Mail?", IDNO));
  power_.ToggleSuspended();
  EXPECT_FALSE(power_.suspended);
  EXPECT_TRUE(events_.seen.empty());
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("Suspend Kavro Mail?", IDYES));
  power_.ToggleSuspended();
  EXPECT_TRUE(power_.suspended);
  EXPECT_EQ(1u, ReadDword(kProductKey, u"Suspended", 99));
  EXPECT_EQ(std::vector<std::string>{"Suspend"}, events_.seen);
  EXPECT_EQ(0, settings_.PollingEnabled);
}

// The main window of the sink tests: a lock message locks, as the
// controller's window does.
TovPowerSecurity* g_power = nullptr;
// A window procedure is a plain function and cannot reach the fixture, so the object and the list
// of messages are global. StartSink sets both before a message can arrive.
std::vector<UINT> g_seen;
LRESULT TargetProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NUV_SECURITY_LOCK || message == WM_NUV_SECURITY_UNLOCK) {
    g_seen.push_back(message);
    // Runs inside the message call, so a sender that waits for the answer gets it after the
    // registry write.
    g_power->SetSecurityState(message == WM_NUV_SECURITY_LOCK);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND MakeTarget() {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = TargetProc;
  wc.lpszClassName = u"PowerTestTarget";
  // The result is not checked: a second test in the same process finds the class already
  // registered, and the window is then created from that first registration.
  RegisterClassW(&wc);
  return CreateWindowW(u"PowerTestTarget", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// Returns its windows through pointers because ASSERT needs a void function. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE, since a failure in here would otherwise not stop them.
void StartSink(TovPowerSecurity* power, HWND* target, HWND* sink) {
  g_power = power;
  g_seen.clear();
  *target = MakeTarget();
  ASSERT_NE(nullptr, *target);
  ASSERT_TRUE(TovPowerSecurity::CreateHalcryptSink(nullptr, *target, SW_SHOW));
  *sink = FindWindowW(u"HALCRYPT_MESSAGE_SINK", u"Halcrypt Handler");
  // CreateHalcryptSink reports success but hands back no window, so the sink is looked up by class
  // and title.
  ASSERT_NE(nullptr, *sink);
}

TEST_F(PowerTest, TheSinkLocksBeforeItAnswersAndPostsTheUnlock) {
  HWND target = nullptr, sink = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartSink(&power_, &target, &sink));
  // Registering the same string gives the same message number throughout the system, which is how
  // the sink, this test and the forked child agree on it.
  UINT start = RegisterWindowMessageW(u"HALCRYPT_START_ENCRYPTION");
  UINT done = RegisterWindowMessageW(u"HALCRYPT_FINISHED_DECRYPT");
  EXPECT_EQ(0, SendMessageW(sink, start, 0, 0));
  EXPECT_EQ(std::vector<UINT>{WM_NUV_SECURITY_LOCK}, g_seen);
  EXPECT_EQ(1u, ReadDword(kProductKey, u"SecurityLocked", 99));
  EXPECT_EQ(0, SendMessageW(sink, done, 0, 0));
  // The lock was sent, so it was handled before SendMessageW returned. The unlock is posted and
  // waits in the queue until the Peek and Dispatch below, hence still one entry.
  EXPECT_EQ(1u, g_seen.size());  // posted, not yet handled
  MSG msg = {};
  ASSERT_TRUE(PeekMessageW(&msg, target, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  EXPECT_EQ((std::vector<UINT>{WM_NUV_SECURITY_LOCK, WM_NUV_SECURITY_UNLOCK}), g_seen);
  EXPECT_EQ(0u, ReadDword(kProductKey, u"SecurityLocked", 99));
  // The sink goes first, so it does not outlive the window it forwards to.
  DestroyWindow(sink);
  DestroyWindow(target);
}

TEST_F(PowerTest, ABroadcastFromAnotherProcessIsAnsweredOnlyAfterTheLockIsWritten) {
  HWND target = nullptr, sink = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartSink(&power_, &target, &sink));
  ForkedChild child([](int out) {
    UINT start = RegisterWindowMessageW(u"HALCRYPT_START_ENCRYPTION");
    // Blocks until the parent's windows have answered. If the sink posted the lock instead of
    // sending it, the child could go on and read 0 here.
    SendMessageW(HWND_BROADCAST, start, 0, 0);
    std::string line = "locked " + std::to_string(ReadDword(kProductKey, u"SecurityLocked", 99)) + "\n";
    return write(out, line.data(), line.size()) > 0 ? 0 : 1;
  });
  std::string line;
  const uint64_t end = PlatformMonotonicMs() + 10000;
  bool got = false;
  // Sent messages from another process are delivered while this thread looks at its queue. Waiting
  // for the line without pumping would deadlock: the child waits for the answer and the parent for
  // the child. The ten-second limit turns such a hang into a failure.
  while (!got && PlatformMonotonicMs() < end) {
    MSG msg = {};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    got = child.ReadLine(&line, 20);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ("locked 1", line);
  EXPECT_EQ(std::vector<UINT>{WM_NUV_SECURITY_LOCK}, g_seen);
  DestroyWindow(sink);
  DestroyWindow(target);
}

TEST_F(PowerTest, ThePowerKeySwitchesOffAtOnceWhenAllowedElseShowsDialog118WhoseCancelWithdrawsIt) {
  PlatformResetCallCounts();
  events_.can_power_off = true;
  // PowerOffSoon switches the device off from within this call and returns 1, so there is one
  // SendInput and no dialog.
  power_.OnPowerKey(true);
  EXPECT_EQ(nullptr, power_.power_off_dialog);
  EXPECT_EQ(1, PlatformCallCount("SendInput"));
  EXPECT_EQ(std::vector<std::string>{"PowerOffSoon"}, events_.seen);

  events_.seen.clear();
  events_.can_power_off = false;
  power_.OnPowerKey(false);  // the key going up does nothing
  EXPECT_TRUE(events_.seen.empty());
  power_.OnPowerKey(true);
  HWND dialog = power_.power_off_dialog;
  ASSERT_NE(nullptr, dialog);
  EXPECT_TRUE(IsWindowVisible(dialog));
  WCHAR text[128] = {};
  GetDlgItemTextW(dialog, kPowerDialogText, text, 128);
  EXPECT_EQ(u"Kavro Mail is about to switch the device off.", std::u16string(text));
  // The second press asks the state machine again, which explains the two PowerOffSoon entries
  // below, but it reuses the open dialog.
  power_.OnPowerKey(true);  // a second press keeps the one dialog
  EXPECT_EQ(dialog, power_.power_off_dialog);

  // The choice arrives as a queued message, so the dialog stays open until the message is
  // dispatched. Cancelling closes it, tells the state machine and sends no off key: the SendInput
  // count stays at 1.
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiChoose("dialog", getpid(), reinterpret_cast<intptr_t>(dialog), IDCANCEL));
  MSG msg = {};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  EXPECT_EQ(nullptr, power_.power_off_dialog);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_EQ((std::vector<std::string>{"PowerOffSoon", "PowerOffSoon", "CancelPowerOffSoon"}), events_.seen);
  EXPECT_EQ(1, PlatformCallCount("SendInput"));
}

TEST_F(PowerTest, PowerOffNowClosesBothDialogsAndSendsTheOffKey) {
  PlatformResetCallCounts();
  power_.ShowWakeUpDialog();
  power_.ShowPowerOffDialog();
  ASSERT_NE(nullptr, power_.wake_up_dialog);
  ASSERT_NE(nullptr, power_.power_off_dialog);
  power_.PowerOffNow();
  EXPECT_EQ(nullptr, power_.wake_up_dialog);
  EXPECT_EQ(nullptr, power_.power_off_dialog);
  EXPECT_EQ(1, PlatformCallCount("SendInput"));
  power_.ResetIdleTimer();
  // A count of 1 also shows that neither the dialogs nor PowerOffNow reset the idle timer along
  // the way.
  EXPECT_EQ(1, PlatformCallCount("SystemIdleTimerReset"));
}

TEST_F(PowerTest, ThePowerDeviceReportsAPowerOnOnceAndAFailedReadReportsNone) {
  EXPECT_FALSE(power_.JustPoweredOn());  // no device
  // Only the test's power device goes into "\\Windows".
  const std::string table = root_.HostPath("power_device.txt");
  std::ofstream(table) << "TovPwrTest.dll\t" TOVPWRTEST_PATH
                          "\tNUV_Init NUV_Deinit NUV_Open NUV_Close NUV_PowerUp NUV_IOControl\n";
  ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "install --table " + table));
  // Prefix NUV with index 1 yields the device name NUV1: that is opened below.
  HANDLE reg = RegisterDevice(u"NUV", 1, u"TovPwrTest.dll", 0);
  ASSERT_NE(nullptr, reg);
  power_.power_handle = CreateFileW(u"NUV1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, power_.power_handle);
  EXPECT_TRUE(power_.JustPoweredOn());
  // The driver clears its flag as it answers, so the same power-up is not reported twice.
  EXPECT_FALSE(power_.JustPoweredOn());
  CloseHandle(power_.power_handle);
  {
    TraceCapture trace(root_, 2);
    // power_handle still holds the closed handle's value, so this takes the failing read rather
    // than the path for no device, and it leaves a line in the trace.
    EXPECT_FALSE(power_.JustPoweredOn());  // the handle is closed: the read fails
    EXPECT_NE(std::string::npos, trace.Finish().find("failed to retrieve power on status"));
  }
  power_.power_handle = INVALID_HANDLE_VALUE;
  DeregisterDevice(reg);
}

// A percentage is the free amount divided by a hundredth of the total, in whole numbers. 199 /
// (10000 / 100) is 1, which is low, while 200 gives 2 and passes. With a total of 99 the hundredth
// is 0, so the result counts as 0 percent although all of it is free. Memory and store must both
// pass.
TEST_F(PowerTest, RegressionMemoryTotalBelowOneHundredCountsAsZeroPercent) {
  struct Case {
    int64_t total, avail, size, free_;
    bool ok;
    bool low_after;  // starting from not low
  } cases[] = {
      {10000, 200, 10000, 5000, true, false},   // exactly 2 percent
      {10000, 199, 10000, 5000, false, true},   // 1 percent
      {10000, 5000, 10000, 100, false, true},   // store at 1 percent
      {99, 99, 10000, 5000, false, true},       // no hundredth: 0 percent, no division by zero
      {10000, 5000, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    DeviceSettingSetInt("memory.total", c.total);
    DeviceSettingSetInt("memory.avail", c.avail);
    DeviceSettingSetInt("store.size", c.size);
    DeviceSettingSetInt("store.free", c.free_);
    // CheckMemoryLow depends on the earlier state, so each row has to start from not low.
    power_.low_memory = false;
    EXPECT_EQ(c.ok, power_.IsMemoryOk()) << c.total << " " << c.avail;
    power_.CheckMemoryLow();
    EXPECT_EQ(c.low_after, power_.low_memory) << c.total << " " << c.avail;
  }
  // Low memory clears only above 5 percent.
  DeviceSettingSetInt("memory.total", 10000);
  DeviceSettingSetInt("memory.avail", 500);
  DeviceSettingSetInt("store.size", 10000);
  DeviceSettingSetInt("store.free", 5000);
  // 500 of 10000 is exactly 5 percent and keeps the flag; 600 is 6 percent and clears it. Between
  // the two limits the old state stands, so the flag does not flip back and forth around a single
  // value.
  power_.low_memory = true;
  power_.CheckMemoryLow();
  EXPECT_TRUE(power_.low_memory);
  DeviceSettingSetInt("memory.avail", 600);
  power_.CheckMemoryLow();
  EXPECT_FALSE(power_.low_memory);
}

TEST_F(PowerTest, DeviceProbeFindsTheSimByItsIndexValue) {
  // Starts as true so that the first probe has to write false itself. Either result pointer may be
  // null when the caller does not need that answer.
  bool sim = true, major4 = false;
  TovPowerSecurity::DeviceProbe(&sim, nullptr);
  EXPECT_FALSE(sim);
  // An Index of 0 must still count as found, so the probe cannot treat zero as absent.
  DWORD zero = 0;
  WriteKey(u"Drivers\\BuiltIn\\SIM", u"Index", nullptr, &zero);
  TovPowerSecurity::DeviceProbe(&sim, &major4);
  EXPECT_TRUE(sim);
}

}  // namespace
