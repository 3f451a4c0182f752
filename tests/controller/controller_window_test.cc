// The controller's window at the level of its messages: a real controller
// started over a prepared device root (the language library, the test power
// device as "TOVPWR.DLL", a message store, the product key), with the tick
// and the clock frozen. The main tick's slice of the event loop ends when
// its 10 ms have passed, so every network wait moves the frozen tick on by
// 1 ms. Timer 1 is read back by its due time: not due 1 ms before the
// elapse, due at it.
#include "controller/controller.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "controller/resource_ids.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "mail/mail_store.h"
#include "mail/mapi_helpers.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/connmgr_control.h"
#include "platform/device_fs.h"
#include "platform/device_manager_control.h"
#include "platform/mapi_control.h"
#include "platform/os_version_control.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/shell_menu.h"
#include "platform/time_zone.h"
#include "platform/ui_journal_control.h"
#include "support/device_root.h"
#include "support/test_window.h"
#include "support/tool_runner.h"
#include "transport/platform_context.h"
#include "../platform/forked_child.h"

namespace {

constexpr DWORD kStartTick = 5000000;

KivWaitFunction g_network_wait = nullptr;

// The network's own wait without waiting, then 1 ms of frozen time.
int AdvancingWait(KivEnvironment* env, uint32_t) {
  int rc = g_network_wait ? g_network_wait(env, 0) : 0;
  PlatformAdvanceTick(1);
  return rc;
}

int NoOpRecord(KivEnvironment* env, KivRecord* record) {
  KivRecordFree(env, record);
  return 0;
}

void SetDword(const WCHAR* key_path, const WCHAR* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegWriteDword(key, name, value);
  RegCloseKey(key);
}

DWORD GetDword(const WCHAR* name, DWORD missing) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return missing;
  DWORD v = RegReadDword(key, name, missing);
  RegCloseKey(key);
  return v;
}

void InstallFile(const char* from, const char* device_name) {
  CreateDirectoryW(u"\\Windows", nullptr);
  char to[kHostPathMax];
  ASSERT_TRUE(MapDevicePath((std::string("\\Windows\\") + device_name).c_str(), to, sizeof(to)));
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << from;
}

// The journal's rows of kind after row id after: title and text.
std::vector<std::string> JournalRows(const char* kind, int64_t after) {
  struct Collect {
    const char* kind;
    std::vector<std::string> rows;
  } c{kind, {}};
  PlatformUiJournalForEach(
      after,
      [](void* context, const UiJournalRow& row) {
        Collect* c = static_cast<Collect*>(context);
        if (std::strcmp(row.kind, c->kind) == 0) c->rows.push_back(std::string(row.title) + "|" + row.text);
        return true;
      },
      &c);
  return c.rows;
}

int64_t LastJournalId() {
  int64_t last = 0;
  PlatformUiJournalForEach(
      0,
      [](void* context, const UiJournalRow& row) {
        *static_cast<int64_t*>(context) = row.id;
        return true;
      },
      &last);
  return last;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::u16string MenuText(HMENU menu, UINT id) {
  WCHAR text[128] = {};
  GetMenuStringW(menu, id, text, 128, MF_BYCOMMAND);
  return std::u16string(text);
}

struct TickRow;

class ControllerWindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_TRUE(controller_->InitialiseController(nullptr, SW_HIDE, u"/BACKGROUND"));
    ASSERT_NO_FATAL_FAILURE(Started());
  }
  // The device before the controller starts, and the controller object.
  void Prepare() {
    const DWORD start = kStartTick;
    PlatformFreezeTick(&start);
    SYSTEMTIME st = {2026, 12, 2, 15, 10, 0, 0, 0};  // a Tuesday, 10:00
    FILETIME now = {};
    SystemTimeToFileTime(&st, &now);
    PlatformFreezeClock(&now);
    ASSERT_NO_FATAL_FAILURE(InstallFile(TOVLANG_PATH, "tovlang.dll"));
    ASSERT_NO_FATAL_FAILURE(InstallFile(TOVPWRTEST_PATH, "TOVPWR.DLL"));
    ASSERT_EQ(S_OK, PlatformMapiCreateStore(kNuvMapiServiceName));
    ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"StartupDelay", 0));
    ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"PowerOnDelay", 2));
    ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"AlwaysConnect", 0));
    ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"StatusAtStartup", 0));
    // A link that is asked for and never comes: the machine waits in
    // GettingIP once a poll makes it connect.
    ASSERT_EQ(ERROR_SUCCESS, PlatformConnMgrSetStatus(CONNMGR_STATUS_WAITINGCONNECTION));
    controller_.emplace();
  }
  // After InitialiseController, whatever it returned.
  void Started() {
    window_ = controller_->main_window();
    ASSERT_NE(nullptr, window_);
    KivEnvironment* env = controller_->environment();
    ASSERT_NE(nullptr, env);
    g_network_wait = env->wait_function;
    env->wait_function = AdvancingWait;
    // The test device reports a power-on on its first read after loading.
    controller_->power()->JustPoweredOn();
    TraceSetLevel(nullptr, -1, 9);
    TraceFlushBuffer(nullptr);
    trace_offset_ = ReadLog().size();
    journal_ = LastJournalId();
  }
  void TearDown() override {
    controller_.reset();
    // The window's end posted the quit message to this thread: the next
    // test's thread queue starts empty.
    MSG msg = {};
    for (int i = 0; i < 4 && PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE); ++i) {
    }
    PlatformUiClearAnswers();
    PlatformFreezeClock(nullptr);
    PlatformFreezeTick(nullptr);
  }

  std::string ReadLog() {
    std::ifstream in(root_.HostPath("TovController.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The log written since the last call.
  std::string LogSince() {
    TraceFlushBuffer(nullptr);
    std::string all = ReadLog();
    std::string since = all.size() > trace_offset_ ? all.substr(trace_offset_) : std::string();
    trace_offset_ = all.size();
    return since;
  }

  void Tick() { SendMessageW(window_, WM_TIMER, kCheckMailTimerId, 0); }

  // Only timer 1 is left armed, so a due timer of the window is timer 1.
  bool Timer1Due() {
    KillTimer(window_, kPollTimerId);
    KillTimer(window_, kPowerOffTimerId);
    MSG msg = {};
    return PeekMessageW(&msg, window_, WM_TIMER, WM_TIMER, PM_NOREMOVE) && msg.wParam == kCheckMailTimerId;
  }
  // Timer 1 comes after exactly ms (time moves on by ms).
  void ExpectTimer1In(UINT ms, const std::string& where) {
    if (ms > 0) {
      PlatformAdvanceTick(ms - 1);
      EXPECT_FALSE(Timer1Due()) << where << ": due before " << ms << " ms";
      PlatformAdvanceTick(1);
    }
    EXPECT_TRUE(Timer1Due()) << where << ": not due after " << ms << " ms";
  }

  // One file in the outgoing queue (the tick only lists the folder).
  std::string QueuedFilePath() {
    char path[kHostPathMax] = "";
    EXPECT_TRUE(MapDevicePath("\\Kavro Mail\\Messages\\tov00001.msg", path, sizeof(path)));
    return path;
  }
  void QueueFile() { std::ofstream(QueuedFilePath(), std::ios::binary) << "queued"; }
  void RemoveQueuedFile() { std::remove(QueuedFilePath().c_str()); }
  void PostNoOpRecord() {
    KivEnvironment* env = controller_->environment();
    KivRecord* r = KivRecordNew(env);
    ASSERT_NE(nullptr, r);
    r->callback = NoOpRecord;
    KivPost(env, r);
  }
  // Steps of the tick table.
  void PowerUp() { PlatformDevicePower(true); }
  void PassAttemptWindow() { PlatformAdvanceTick(kTovAttemptWindowMs + 1000); }
  void PassGetIpDeadline() { PlatformAdvanceTick(kTovGetIpMs - kTovAttemptWindowMs); }
  void PassClosingDeadline() { PlatformAdvanceTick(kTovClosingMs); }
  void PassAnHour() { PlatformAdvanceTick(3600000); }
  void OutboxMailInPlaceOfTheFile() {
    RemoveQueuedFile();
    ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "mail compose Outbox --to bob@example.org --subject waiting"));
    ASSERT_EQ(1, controller_->mail_store()->CountSendMail());
  }
  UINT Registered(const char16_t* name) { return RegisterWindowMessageW(name); }
  TovTransportSettings* Block() { return controller_->settings()->block(); }
  void RunTickRows(const TickRow* rows, size_t count);

  TempDeviceRoot root_;
  std::optional<TovPaldController> controller_;
  HWND window_ = nullptr;
  size_t trace_offset_ = 0;
  int64_t journal_ = 0;
};

struct TickRow {
  const char* name;
  void (ControllerWindowTest::*before)();
  bool slice;
  bool step;
  bool send_event;  // queue work found
  int state_after;
  UINT next_ms;
};

void ControllerWindowTest::RunTickRows(const TickRow* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const TickRow& r = rows[i];
    if (r.before) (this->*r.before)();
    LogSince();
    Tick();
    const std::string log = LogSince();
    EXPECT_EQ(1u, Count(log, "Tov - nIDCheckMail")) << r.name;
    EXPECT_EQ(r.slice ? 1u : 0u, Count(log, "Calling KivBlock")) << r.name;
    EXPECT_EQ(r.step ? 1u : 0u, Count(log, "Process State")) << r.name;
    EXPECT_EQ(r.send_event ? 1u : 0u, Count(log, "New event (TovPaldEvSendMessage)")) << r.name;
    EXPECT_EQ(r.send_event ? 1u : 0u, Count(log, "Updating state due to message file found")) << r.name;
    EXPECT_EQ(r.state_after, controller_->state()->GetState()) << r.name;
    ExpectTimer1In(r.next_ms, r.name);
  }
}

// The tick's cases in the order a device meets them after start-up (which
// left a poll pending): a power-on, the power-on delay, the poll's
// connection attempt, a slice that did work, nothing to do.
TEST_F(ControllerWindowTest, TheMainTickTable) {
  const TickRow rows[] = {
      // Just powered on: PowerOn, no slice and no step, back in a second.
      {"power-on flag", &ControllerWindowTest::PowerUp, false, false, false, TovPaldStPowerOnDelay, 1000},
      // In PowerOnDelay the machine steps but the slice is skipped.
      {"state 7", nullptr, false, true, false, TovPaldStPowerOnDelay, 1000},
      {"state 7, second step", nullptr, false, true, false, TovPaldStPowerOnDelay, 1000},
      {"state 7, last step", nullptr, false, true, false, TovPaldStIdle, 1000},
      // The pending poll connects; nothing ran in the slice, nothing queued.
      {"connecting", nullptr, true, true, false, TovPaldStGettingIP, 1000},
      // A slice that ran something: the quick tick.
      {"slice did work", &ControllerWindowTest::PostNoOpRecord, true, true, false, TovPaldStGettingIP, 10},
      {"nothing to do", nullptr, true, true, false, TovPaldStGettingIP, 1000},
  };
  RunTickRows(rows, sizeof(rows) / sizeof(rows[0]));
}

// Queue work keeps the tick at 10 ms only while a connection is being made
// or the attempt window is open: a queued file that waits for a later
// connection must not list the folder and take the file mutex 100 times a
// second for hours.
TEST_F(ControllerWindowTest, RegressionQueueWorkAloneKeepsTheSlowTickOutsideTheAttemptWindow) {
  const TickRow rows[] = {
      // The pending poll connects with a file queued: both reasons hold.
      {"connecting", &ControllerWindowTest::QueueFile, true, true, true, TovPaldStGettingIP, 10},
      // Still connecting once the window passed: transport-active alone.
      {"connecting, window passed", &ControllerWindowTest::PassAttemptWindow, true, true, true,
       TovPaldStGettingIP, 10},
      // The link never came: closing is not transport-active.
      {"link timed out", &ControllerWindowTest::PassGetIpDeadline, true, true, true, TovPaldStClosingIP, 1000},
      {"closed", &ControllerWindowTest::PassClosingDeadline, true, true, true, TovPaldStIdle, 1000},
      // Idle, the window passed, the file still queued: the slow tick.
      {"idle, window passed", nullptr, true, true, true, TovPaldStIdle, 1000},
      {"idle, an hour later", &ControllerWindowTest::PassAnHour, true, true, true, TovPaldStIdle, 1000},
      // Outbox mail in place of the file: the same.
      {"Outbox mail, idle, window passed", &ControllerWindowTest::OutboxMailInPlaceOfTheFile, true, true, true,
       TovPaldStIdle, 1000},
  };
  RunTickRows(rows, sizeof(rows) / sizeof(rows[0]));
}

TEST_F(ControllerWindowTest, RegressionATickDispatchedInsideTheSliceRunsNoSecondSliceOrStep) {
  // A callback of the slice hands the window a timer-1 tick (as a sent
  // message or a nested loop would): the nested tick only re-arms.
  struct Nest {
    static int Run(KivEnvironment* env, KivRecord* record) {
      HWND window = static_cast<HWND>(record->user_context);
      KivRecordFree(env, record);
      SendMessageW(window, WM_TIMER, kCheckMailTimerId, 0);
      return 0;
    }
  };
  KivEnvironment* env = controller_->environment();
  KivRecord* r = KivRecordNew(env);
  ASSERT_NE(nullptr, r);
  r->callback = Nest::Run;
  r->user_context = window_;
  KivPost(env, r);
  Tick();
  const std::string log = LogSince();
  EXPECT_EQ(2u, Count(log, "Tov - nIDCheckMail"));
  EXPECT_EQ(1u, Count(log, "Calling KivBlock"));
  EXPECT_EQ(1u, Count(log, "Process State"));
  ExpectTimer1In(10, "after the nested tick");
}

TEST_F(ControllerWindowTest, PollMessageTable) {
  struct Row {
    const char* name;
    bool polling_enabled;
    WPARAM wparam;
    int32_t power_on_delay;
    bool poll_event;
    UINT next_ms;  // timer 1
    bool wake_up_dialog;
  };
  const Row rows[] = {
      // Polling off: logged, and timer 1 keeps the 1000 ms of the tick.
      {"polling off", false, 0, 2, false, 1000, false},
      {"polling off, wake-up", false, 1, 2, false, 1000, false},
      // A poll now: the state machine handles it at once.
      {"poll", true, 0, 2, true, 0, false},
      // A scheduled wake-up: the device settles for PowerOnDelay first.
      {"wake-up", true, 1, 2, true, 2000, true},
      // A negative PowerOnDelay from the registry is no delay.
      {"RegressionNegativePowerOnDelayIsNoDelay", true, 1, -5, true, 0, true},
  };
  const UINT poll = Registered(u"WM_POLL_MSG");
  for (const Row& r : rows) {
    controller_->power()->CloseWakeUpDialog();
    Tick();  // timer 1 at 1000 ms
    Block()->PollingEnabled = r.polling_enabled ? 1 : 0;
    Block()->PowerOnDelay = r.power_on_delay;
    controller_->schedule()->next_poll_valid = true;
    LogSince();
    EXPECT_EQ(0, SendMessageW(window_, poll, r.wparam, 0));
    const std::string log = LogSince();
    EXPECT_EQ(1u, Count(log, "WM_POLL_MSG, ")) << r.name;
    EXPECT_EQ(r.polling_enabled ? 0u : 1u, Count(log, "WM_POLL_MSG ignored")) << r.name;
    EXPECT_EQ(r.poll_event ? 1u : 0u, Count(log, "New event (TovPaldEvPoll)")) << r.name;
    EXPECT_EQ(r.wake_up_dialog, controller_->power()->wake_up_dialog != nullptr) << r.name;
    if (!r.polling_enabled) {
      EXPECT_FALSE(controller_->schedule()->next_poll_valid) << r.name;
    }
    ExpectTimer1In(r.next_ms, r.name);
  }
}

TEST_F(ControllerWindowTest, CheckTimeZoneFromAnotherProcessAnswersWhetherItChanged) {
  struct Row {
    const char* name;
    bool change;
    std::string answer;
    bool window_stays;
  };
  const Row rows[] = {{"unchanged", false, "0", true}, {"changed", true, "1", false}};
  for (const Row& r : rows) {
    if (r.change) {
      TIME_ZONE_INFORMATION zone = {};
      GetTimeZoneInformation(&zone);
      zone.Bias = -60;
      ASSERT_TRUE(SetTimeZoneInformation(&zone));
    }
    ForkedChild child([](int out) {
      HWND w = FindWindowW(u"TOVARINAPP", u"Kavro Mail");
      LRESULT result = SendMessageW(w, RegisterWindowMessageW(u"WM_CHECK_TIMEZONE_MSG"), 1, 0);
      std::string line = std::to_string(static_cast<long long>(result)) + "\n";
      return write(out, line.data(), line.size()) > 0 ? 0 : 1;
    });
    std::string line;
    bool got = false;
    const uint64_t end = PlatformMonotonicMs() + 10000;
    while (!got && PlatformMonotonicMs() < end) {
      MSG msg = {};
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) && msg.message != WM_TIMER && msg.message != WM_QUIT) {
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
        DispatchMessageW(&msg);
      }
      got = child.ReadLine(&line, 20);
    }
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(r.answer, line) << r.name;
    EXPECT_EQ(0, child.Wait()) << r.name;
    EXPECT_EQ(r.window_stays, IsWindow(window_) != FALSE) << r.name;
    if (!r.window_stays) {
      EXPECT_EQ(nullptr, controller_->main_window());
      MSG quit = {};
      EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) << "the loop ends";
    }
  }
}

TEST_F(ControllerWindowTest, UpdateSettingsTable) {
  struct Row {
    const char* name;
    WPARAM wparam;
    int os_major;
    bool sim;
    DWORD always_connect_after;  // the registry's
    bool poll_due_now;
  };
  const Row rows[] = {
      // The mail store's ProvisioningAck on a device without a SIM: no link
      // to keep up, and a poll at the next timer-4 tick.
      {"provisioned, no SIM", 1, 4, false, 0, true},
      {"provisioned, SIM", 1, 4, true, 1, true},
      {"provisioned, dial-up device", 1, 3, false, 1, true},
      // The applet's change: only re-read.
      {"applet", 0, 4, false, 1, false},
  };
  const UINT update = Registered(u"WM_UPDATESETTINGS");
  for (const Row& r : rows) {
    SetDword(kProductKey, u"AlwaysConnect", 1);
    ASSERT_EQ(ERROR_SUCCESS, PlatformSetOsVersion(r.os_major, -1, -1));
    HKEY sim = nullptr;
    if (r.sim) {
      SetDword(u"Drivers\\BuiltIn\\SIM", u"Index", 1);
    } else if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_ALL_ACCESS, &sim) == ERROR_SUCCESS) {
      RegDeleteKeyW(sim, u"SIM");
      RegCloseKey(sim);
    }
    controller_->schedule()->poll_due_now = false;
    LogSince();
    EXPECT_EQ(0, SendMessageW(window_, update, r.wparam, 0)) << r.name;
    EXPECT_EQ(r.always_connect_after, GetDword(u"AlwaysConnect", 99)) << r.name;
    EXPECT_EQ(static_cast<int32_t>(r.always_connect_after), Block()->AlwaysConnect) << r.name;
    EXPECT_EQ(r.poll_due_now, controller_->schedule()->poll_due_now) << r.name;
    const std::string log = LogSince();
    EXPECT_EQ(1u, Count(log, "Setting always connect")) << r.name << ": the state machine took the settings";
    EXPECT_TRUE(JournalRows("messagebox", journal_).empty()) << r.name;
  }
}

TEST_F(ControllerWindowTest, UpdateSettingsWithoutTheProductKeyShowsBox30305AndKeepsTheSettings) {
  HKEY software = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar", 0, KEY_ALL_ACCESS, &software));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(software, u"Quorlin"));
  RegCloseKey(software);
  Block()->AlwaysConnect = 1;
  LogSince();
  EXPECT_EQ(0, SendMessageW(window_, Registered(u"WM_UPDATESETTINGS"), 1, 0));
  WCHAR text[256] = {};
  LoadStringW(controller_->language(), IDS_SETTINGS_NOT_READ, text, 256);
  const std::vector<std::string> boxes = JournalRows("messagebox", journal_);
  ASSERT_EQ(1u, boxes.size());
  EXPECT_NE(std::string::npos, boxes[0].find("The settings could not be read."));
  EXPECT_EQ(1, Block()->AlwaysConnect);
  EXPECT_FALSE(controller_->schedule()->poll_due_now);
  EXPECT_EQ(0u, Count(LogSince(), "Setting always connect"));
}

// A re-read hands on what start-up hands on from the settings: the trace
// options and the message size limit the settings applet changed. Polling
// comes back from the schedule only while the service is neither locked nor
// suspended: the re-read must not undo either.
TEST_F(ControllerWindowTest, RegressionUpdateSettingsAppliesTheNewValuesAndKeepsAStoppedServiceFromPolling) {
  struct Row {
    const char* name;
    bool lock;  // else suspend
  };
  const Row rows[] = {{"locked", true}, {"suspended", false}};
  const UINT update = Registered(u"WM_UPDATESETTINGS");
  ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"WeekMins", 15));
  ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"WeekDefaultMins", 15));
  ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"MessageSizeLimit", 123));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key));
  RegWriteString(key, u"TraceOptions", u"Agent=1");
  RegCloseKey(key);
  // The lock and unlock messages, or the suspend and resume.
  auto stop = [this](bool lock, bool on) {
    if (lock) {
      SendMessageW(window_, on ? WM_NUV_SECURITY_LOCK : WM_NUV_SECURITY_UNLOCK, 0, 0);
    } else {
      controller_->power()->SetSuspended(on ? 1 : 0);
      controller_->SetUIState();
    }
  };
  for (const Row& r : rows) {
    stop(r.lock, true);
    ASSERT_EQ(0, Block()->PollingEnabled) << r.name;
    TraceSetLevel(nullptr, TRACE_AGENT, -1);
    LogSince();
    EXPECT_EQ(0, SendMessageW(window_, update, 0, 0)) << r.name;
    EXPECT_EQ(0, Block()->PollingEnabled) << r.name;
    EXPECT_EQ(123u, controller_->mail_store()->message_size_limit_kb()) << r.name;
    SendMessageW(window_, Registered(u"WM_POLL_MSG"), 1, 0);
    const std::string log = LogSince();
    EXPECT_EQ(0u, Count(log, "Setting always connect")) << r.name << ": the state machine's lines are at level 3";
    EXPECT_EQ(1u, Count(log, "WM_POLL_MSG ignored")) << r.name << log;
    EXPECT_EQ(nullptr, controller_->power()->wake_up_dialog) << r.name;
    stop(r.lock, false);
    EXPECT_EQ(1, Block()->PollingEnabled) << r.name;
  }
}

TEST_F(ControllerWindowTest, PollTimerPostsThePollWhenDueOrPassed) {
  struct Row {
    const char* name;
    bool due_now;
    bool next_valid;
    int64_t next_in_s;  // from now
    bool posted;
  };
  const Row rows[] = {
      {"due now", true, false, 0, true},
      {"next poll passed", false, true, -60, true},
      {"next poll ahead", false, true, 600, false},
      {"next poll at this very time", false, true, 0, false},
      {"nothing fixed", false, false, 0, false},
  };
  const UINT poll = Registered(u"WM_POLL_MSG");
  for (const Row& r : rows) {
    MSG msg = {};
    while (PeekMessageW(&msg, window_, poll, poll, PM_REMOVE)) {
    }
    TovPollSchedule* s = controller_->schedule();
    s->poll_due_now = r.due_now;
    s->next_poll_valid = r.next_valid;
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    uint64_t t = (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) +
                 static_cast<uint64_t>(r.next_in_s * 10000000);
    s->next_poll_time = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    SendMessageW(window_, WM_TIMER, kPollTimerId, 0);
    EXPECT_EQ(r.posted, PeekMessageW(&msg, window_, poll, poll, PM_NOREMOVE) != FALSE) << r.name;
    if (r.posted) {
      EXPECT_EQ(0u, msg.wParam) << r.name;
      EXPECT_FALSE(s->poll_due_now) << r.name;
      EXPECT_FALSE(s->next_poll_valid) << r.name;
    }
  }
}

TEST_F(ControllerWindowTest, CommandTable) {
  struct Row {
    const char* name;
    UINT id;
    const char* log;    // a line it logs, or null: no "Tov - " line
    const char* kind;   // the one journal row it writes, or null: none
    const char* shown;  // that row's title and text
  };
  const Row rows[] = {
      {"settings", 1011, "Tov - IDC_ABOUT", "launch", "\\Windows\\ctlpnl.exe|tovcplwce.cpl,0,0"},
      {"settings from the menu bar", 40001, "Show Settings dialog", "launch",
       "\\Windows\\ctlpnl.exe|tovcplwce.cpl,0,0"},
      {"diagnostics", 1012, "Tov - IDC_DIAGNOSTICS", nullptr, nullptr},
      // Asked, and the default answer (No) keeps the Inbox.
      {"clear the Inbox", 40018, "Tov - Clear Inbox", "messagebox",
       "Kavro Mail|Delete all mail that Kavro Mail has received?"},
      {"clear the calendar, No", 40040, nullptr, "messagebox",
       "Kavro Mail|Delete every appointment from the calendar and fetch them again from the server?"},
      {"synchronise the calendar", 40042, "TovPaldController::StartCalendarSync", "dialog",
       "Kavro Mail|117/1009 line 10:00 Calendar synchronisation started"},
      // Ids that are not commands do nothing at all.
      {"0", 0, nullptr, nullptr, nullptr},
      {"1", 1, nullptr, nullptr, nullptr},
      {"1009", 1009, nullptr, nullptr, nullptr},
      {"1014", 1014, nullptr, nullptr, nullptr},
      {"40000", 40000, nullptr, nullptr, nullptr},
      {"40003, the sub-menu", 40003, nullptr, nullptr, nullptr},
      {"40099", 40099, nullptr, nullptr, nullptr},
      {"65535", 65535, nullptr, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    const int64_t before = LastJournalId();
    LogSince();
    const int state = controller_->state()->GetState();
    EXPECT_EQ(0, SendMessageW(window_, WM_COMMAND, r.id | (1u << 16), 0)) << r.name;
    const std::string log = LogSince();
    if (r.log) {
      EXPECT_EQ(1u, Count(log, r.log)) << r.name;
    } else {
      EXPECT_EQ(std::string::npos, log.find("Tov - ")) << r.name << ": " << log;
    }
    if (r.kind) {
      const std::vector<std::string> shown = JournalRows(r.kind, before);
      ASSERT_EQ(1u, shown.size()) << r.name;
      EXPECT_EQ(r.shown, shown[0]) << r.name;
    }
    EXPECT_EQ(r.kind ? 1 : 0, LastJournalId() - before) << r.name;
    EXPECT_TRUE(IsWindow(window_)) << r.name;
    EXPECT_EQ(state, controller_->state()->GetState()) << r.name;
  }
}

TEST_F(ControllerWindowTest, ClearingTheCalendarOnYesStartsACalendarSync) {
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("Delete every appointment", IDYES));
  LogSince();
  SendMessageW(window_, WM_COMMAND, 40040, 0);
  EXPECT_EQ(1u, Count(LogSince(), "TovPaldController::StartCalendarSync"));
  EXPECT_EQ(1u, JournalRows("messagebox", journal_).size());
}

// Clearing the log files deletes this test's log too: a test of its own.
TEST_F(ControllerWindowTest, ClearingTheLogFilesSaysHowManyWent) {
  SendMessageW(window_, WM_COMMAND, 40034, 0);
  const std::vector<std::string> boxes = JournalRows("messagebox", journal_);
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(0u, boxes[0].find("Kavro Mail|1 log files were deleted")) << boxes[0];
}

TEST_F(ControllerWindowTest, TheNewMailNoticesButtonsShowTheInboxAndRemoveTheirNotice) {
  // An Inbox that runs already: shown at once, nothing started.
  HWND inbox = MakeTestWindow(u"Inbox.MainWnd", u"Inbox");
  ASSERT_NE(nullptr, inbox);
  auto shown = [](DWORD id) {
    struct Find {
      DWORD id;
      bool found;
    } f{id, false};
    PlatformUiForEachNotification(
        [](void* context, const PlatformNotificationRow& row) {
          Find* f = static_cast<Find*>(context);
          f->found = f->found || row.id == f->id;
          return true;
        },
        &f);
    return f.found;
  };
  ASSERT_TRUE(controller_->NotifyNewMail());
  ASSERT_TRUE(controller_->NotifyUser(5, u"<p>note</p>", true));
  ASSERT_TRUE(shown(kNewMailNotification));
  ASSERT_TRUE(shown(5));
  controller_->power()->ShowWakeUpDialog();
  ASSERT_NE(nullptr, controller_->power()->wake_up_dialog);
  // Button 1 of the new-mail notice: the Inbox, and the notice goes.
  SendMessageW(window_, WM_COMMAND, 9, 0);
  EXPECT_EQ(nullptr, controller_->power()->wake_up_dialog);
  EXPECT_EQ(inbox, GetForegroundWindow());
  EXPECT_FALSE(shown(kNewMailNotification));
  EXPECT_TRUE(shown(5));
  // "Ok" of a notice: that notice goes.
  SendMessageW(window_, WM_COMMAND, 10, 5);
  EXPECT_FALSE(shown(5));
  DestroyWindow(inbox);
}

TEST_F(ControllerWindowTest, TrayIconPopupMenuHelpAndStatusWindow) {
  struct Tray {
    int64_t pid;
    uint32_t uid, callback;
    int rows;
  };
  auto tray = [] {
    Tray t{getpid(), 0, 0, 0};
    PlatformUiForEachTray(
        [](void* context, const PlatformTrayRow& row) {
          Tray* t = static_cast<Tray*>(context);
          if (row.pid != t->pid) return true;
          ++t->rows;
          t->uid = row.uid;
          t->callback = row.callback;
          return true;
        },
        &t);
    return t;
  };
  Tray t = tray();
  EXPECT_EQ(1, t.rows);
  EXPECT_EQ(kTrayIconId, t.uid);
  EXPECT_EQ(kTrayCallbackMessage, t.callback);
  // Any mouse event on the icon opens the popup menu at the work area's
  // bottom right, owned by the main window.
  SendMessageW(window_, kTrayCallbackMessage, kTrayIconId, WM_LBUTTONDOWN);
  const std::vector<std::string> menus = JournalRows("menu", journal_);
  ASSERT_EQ(1u, menus.size());
  EXPECT_EQ("|Status | Settings | - | Suspend", menus[0]);
  // Help opens the help viewer on the contents page.
  SendMessageW(window_, 0x0053, 0, 0);
  EXPECT_EQ(std::vector<std::string>{"\\Windows\\peghelp.exe|quorlinhelp.htm#Main_Contents"},
            JournalRows("launch", journal_));
  // The status command shows the status window, the main window's face.
  EXPECT_FALSE(IsWindowVisible(window_));
  SendMessageW(window_, WM_COMMAND, 1013, 0);
  EXPECT_TRUE(IsWindowVisible(window_));
  // The window's end takes the tray icon away.
  SendMessageW(window_, Registered(u"WM_NUV_CLOSE_MSG"), 0, 0);
  EXPECT_EQ(0, tray().rows);
}

TEST_F(ControllerWindowTest, TheMenuBarFollowsTheCalendarSettingAndTheSuspendState) {
  auto item = [&](UINT id) {
    HMENU sub = reinterpret_cast<HMENU>(SendMessageW(controller_->menu_bar(), SHCMBM_GETSUBMENU, 0, 40003));
    return MenuText(sub, id);
  };
  EXPECT_EQ(u"Clear calendar", item(40040));
  controller_->power()->SetSuspended(1);
  ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"SyncCalendar", 0));
  SendMessageW(window_, Registered(u"WM_UPDATESETTINGS"), 0, 0);
  controller_->UpdateMenuBar();  // as the settings do when SyncCalendar changes
  // Menu 135 has no calendar items; the suspend item reads as suspended.
  EXPECT_EQ(u"", item(40040));
  EXPECT_EQ(u"", item(40042));
  EXPECT_EQ(u"Resume", item(40002));
  controller_->power()->SetSuspended(0);
  ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"SyncCalendar", 1));
  SendMessageW(window_, Registered(u"WM_UPDATESETTINGS"), 0, 0);
  controller_->UpdateMenuBar();
  EXPECT_EQ(u"Clear calendar", item(40040));
  EXPECT_EQ(u"Suspend", item(40002));
}

// The settings applet's change of "SyncCalendar" reaches the controller as
// a re-read alone: that switches the synchroniser and the menu bar, with no
// further call.
TEST_F(ControllerWindowTest, RegressionAReReadWithAChangedSyncCalendarSwitchesTheCalendar) {
  auto item = [&](UINT id) {
    HMENU sub = reinterpret_cast<HMENU>(SendMessageW(controller_->menu_bar(), SHCMBM_GETSUBMENU, 0, 40003));
    return MenuText(sub, id);
  };
  const UINT update = Registered(u"WM_UPDATESETTINGS");
  ASSERT_EQ(u"Clear calendar", item(40040));
  ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"SyncCalendar", 0));
  LogSince();
  SendMessageW(window_, update, 0, 0);
  EXPECT_EQ(u"", item(40040)) << "menu 135";
  EXPECT_EQ(1u, Count(LogSince(), "Disabled Calendar functionality"));
  SendMessageW(window_, update, 0, 0);
  EXPECT_EQ(0u, Count(LogSince(), "synchonising calendar")) << "unchanged: not switched again";
  ASSERT_NO_FATAL_FAILURE(SetDword(kProductKey, u"SyncCalendar", 1));
  SendMessageW(window_, update, 0, 0);
  EXPECT_EQ(u"Clear calendar", item(40040));
  EXPECT_EQ(1u, Count(LogSince(), "synchonising calendar 1"));
}

TEST_F(ControllerWindowTest, CtrlQEndsTheProgram) {
  SendMessageW(window_, WM_COMMAND, 40017, 0);
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_EQ(nullptr, controller_->main_window());
  MSG quit = {};
  EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_EQ(1u, Count(LogSince(), "Tov - CtrlQ pressed"));
}

TEST_F(ControllerWindowTest, CloseFromTheShellIsLoggedAndIgnored) {
  EXPECT_EQ(0, SendMessageW(window_, WM_CLOSE, 0, 0));
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_EQ(1u, Count(LogSince(), "WM_CLOSE (ignored)"));
  MSG quit = {};
  EXPECT_FALSE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  // The controller's own close message does end it.
  SendMessageW(window_, Registered(u"WM_NUV_CLOSE_MSG"), 0, 0);
  EXPECT_FALSE(IsWindow(window_));
}

TEST_F(ControllerWindowTest, SuspendAndResumeThroughTheMenu) {
  HMENU popup = controller_->popup_menu();
  ASSERT_NE(nullptr, popup);
  HMENU sub = reinterpret_cast<HMENU>(SendMessageW(controller_->menu_bar(), SHCMBM_GETSUBMENU, 0, 40003));
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ(u"Suspend", MenuText(popup, 1010));
  EXPECT_EQ(u"Suspend", MenuText(sub, 40002));

  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("Suspend Kavro Mail?", IDYES));
  SendMessageW(window_, WM_COMMAND, 1010, 0);
  EXPECT_EQ(1u, GetDword(u"Suspended", 99));
  EXPECT_EQ(TovPaldStSuspended, controller_->state()->GetState());
  EXPECT_EQ(0, Block()->PollingEnabled);
  EXPECT_EQ(u"Resume", MenuText(popup, 1010));
  EXPECT_EQ(u"Resume", MenuText(sub, 40002));
  EXPECT_EQ(static_cast<DWORD>(MF_GRAYED), EnableMenuItem(sub, 40040, MF_BYCOMMAND | MF_GRAYED) & MF_GRAYED);
  EXPECT_EQ(static_cast<DWORD>(MF_GRAYED), EnableMenuItem(sub, 40042, MF_BYCOMMAND | MF_GRAYED) & MF_GRAYED);
  Tick();
  EXPECT_EQ(static_cast<uint32_t>(IDI_SUSPENDED), controller_->notify()->tray_icon);

  // Resume from the menu bar's item: Enable, then Poll, and polling again.
  LogSince();
  SendMessageW(window_, WM_COMMAND, 40002, 0);
  const std::string log = LogSince();
  const size_t enable = log.find("New event (TovPaldEvEnable)");
  const size_t poll = log.find("New event (TovPaldEvPoll)");
  ASSERT_NE(std::string::npos, enable);
  ASSERT_NE(std::string::npos, poll);
  EXPECT_LT(enable, poll);
  EXPECT_EQ(0u, GetDword(u"Suspended", 99));
  EXPECT_EQ(0u, GetDword(u"SecurityLocked", 99));
  EXPECT_EQ(1, Block()->PollingEnabled);
  EXPECT_EQ(u"Suspend", MenuText(popup, 1010));
  EXPECT_EQ(u"Suspend", MenuText(sub, 40002));
  EXPECT_EQ(0u, EnableMenuItem(sub, 40040, MF_BYCOMMAND | MF_ENABLED) & MF_GRAYED);
  EXPECT_EQ(0u, EnableMenuItem(sub, 40042, MF_BYCOMMAND | MF_ENABLED) & MF_GRAYED);
  // The next step leaves Suspended.
  Tick();
  EXPECT_NE(TovPaldStSuspended, controller_->state()->GetState());
}

TEST_F(ControllerWindowTest, PowerSecurityAndSendMessagesReachTheStateMachine) {
  // The Inbox transport's "WM_SEND_MSG" and the end of timer 5.
  LogSince();
  SendMessageW(window_, Registered(u"WM_SEND_MSG"), 0, 0);
  SetTimer(window_, kPowerOffTimerId, kPowerOffTimerMs, nullptr);
  SendMessageW(window_, WM_TIMER, kPowerOffTimerId, 0);
  const std::string log = LogSince();
  EXPECT_EQ(1u, Count(log, "Info: Received inbox message WM_SEND_MSG"));
  EXPECT_EQ(1u, Count(log, "New event (TovPaldEvSendMessage)"));
  EXPECT_EQ(1u, Count(log, "New event (TovPaldEvAllowPowerOff)"));
  KillTimer(window_, kCheckMailTimerId);
  KillTimer(window_, kPollTimerId);
  PlatformAdvanceTick(kPowerOffTimerMs);
  MSG msg = {};
  EXPECT_FALSE(PeekMessageW(&msg, window_, WM_TIMER, WM_TIMER, PM_NOREMOVE) && msg.wParam == kPowerOffTimerId)
      << "timer 5 is one-shot";

  // Hibernation sets the low-memory flag; lock and unlock come as 0x901
  // and 0x902.
  SendMessageW(window_, 0x3FF, 0, 0);
  EXPECT_TRUE(controller_->power()->low_memory);
  SendMessageW(window_, WM_NUV_SECURITY_LOCK, 0, 0);
  EXPECT_EQ(1u, GetDword(u"SecurityLocked", 99));
  EXPECT_EQ(TovPaldStSuspended, controller_->state()->GetState());
  EXPECT_EQ(0, Block()->PollingEnabled);
  SendMessageW(window_, WM_NUV_SECURITY_UNLOCK, 0, 0);
  EXPECT_EQ(0u, GetDword(u"SecurityLocked", 99));
  EXPECT_EQ(1, Block()->PollingEnabled);
  Tick();  // the step that leaves Suspended
  // "WM_POWERON_MSG": PowerOn now, the tick in a second.
  SendMessageW(window_, Registered(u"WM_POWERON_MSG"), 0, 0);
  EXPECT_EQ(TovPaldStPowerOnDelay, controller_->state()->GetState());
  ExpectTimer1In(1000, "power-on message");
  // The power key going down while the pending poll holds the device
  // awake: the power-off dialog; its cancel withdraws the power-off.
  SendMessageW(window_, Registered(u"WM_POWER_MSG"), 0xDF, 0);
  EXPECT_EQ(nullptr, controller_->power()->power_off_dialog) << "not the key going down";
  SendMessageW(window_, Registered(u"WM_POWER_MSG"), 0xDF, 0x80);
  ASSERT_NE(nullptr, controller_->power()->power_off_dialog);
  LogSince();
  SendMessageW(controller_->power()->power_off_dialog, WM_COMMAND, IDCANCEL, 0);
  EXPECT_EQ(nullptr, controller_->power()->power_off_dialog);
  EXPECT_EQ(1u, Count(LogSince(), "Cancel power off soon"));
}

// A start-up that failed after the window was made (here: no product key)
// leaves the window without a state machine, mail store or calendar until
// the destructor runs; a message box's loop may hand it messages then.
class ControllerWindowUnstartedTest : public ControllerWindowTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    HKEY software = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar", 0, KEY_ALL_ACCESS, &software));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(software, u"Quorlin"));
    RegCloseKey(software);
    ASSERT_FALSE(controller_->InitialiseController(nullptr, SW_HIDE, u"/BACKGROUND"));
    ASSERT_EQ(nullptr, controller_->state());
    ASSERT_NO_FATAL_FAILURE(Started());
  }
};

TEST_F(ControllerWindowUnstartedTest, RegressionMessagesWithoutTheStateMachineMailStoreOrCalendarDoNothing) {
  Tick();
  ExpectTimer1In(1000, "the tick keeps its timer");
  const UINT messages[][3] = {
      {Registered(u"WM_POLL_MSG"), 1, 0},      {Registered(u"WM_POLL_MSG"), 0, 0},
      {Registered(u"WM_POWERON_MSG"), 0, 0},   {Registered(u"WM_UPDATESETTINGS"), 1, 0},
      {Registered(u"WM_SEND_MSG"), 0, 0},      {Registered(u"WM_POWER_MSG"), 0xDF, 0x80},
      {WM_TIMER, kPowerOffTimerId, 0},         {WM_COMMAND, 40018, 0},  // clear the Inbox
      {WM_COMMAND, 40040, 0},                  // clear the calendar
  };
  for (const auto& m : messages) {
    EXPECT_EQ(0, SendMessageW(window_, m[0], m[1], m[2])) << m[0] << " " << m[1];
    EXPECT_TRUE(IsWindow(window_)) << m[0] << " " << m[1];
  }
  EXPECT_EQ(nullptr, controller_->power()->power_off_dialog);
  EXPECT_EQ(nullptr, controller_->power()->wake_up_dialog);
  EXPECT_EQ(0, LastJournalId() - journal_) << "nothing was shown or asked";
  EXPECT_TRUE(Timer1Due()) << "a message killed or re-armed the tick";
}

}  // namespace
