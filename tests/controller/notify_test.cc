// Host callbacks: the tray icon table, the new-mail and user notices, the
// wake-up notice, the Inbox launch and the switch of the appointment
// provider with the restart of a stand-in desktop link program.
#include "controller/notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "controller/resource_ids.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/os_version_control.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/ui_journal_control.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"
#include "support/test_window.h"
#include "transport/connection_manager.h"

namespace {

// Runs the host notifier and the icon functions against a fake host, a temporary device root and a
// connection that has no link but a switchable docked flag. The fixtures hand that connection to a
// state object, so flipping the flag changes what the notifier decides. Most results are read from
// the platform's UI journal, where notices, tray changes, launches and message boxes leave rows
// that add up within a test, so expected counts are running totals. A derived fixture lets the
// clock run and starts real processes with windows, to watch the provider switch rewrite the
// registry and restart the link program.
class DockConnection : public ConnectionManager {
 public:
  bool docked = false;
  bool Init(ConnectionManagerParams* params) override {
    TakeParams(params);
    return true;
  }
  bool Connect() override { return true; }
  void Disconnect() override {}
  bool IsConnected(ConnectionManagerState* state) override {
    *state = CONNECTION_MANAGER_NOT_CONNECTED;
    return true;
  }
  bool IsDocked(bool* out) override {
    *out = docked;
    return true;
  }
  void SetTransportLan() override {}
  void SetTransportNoDocking() override {}
  bool TransportExists() override { return false; }
};

// One journal row, copied out. The meaning of style and answer depends on the kind: for a
// notification, answer is its id, such as 77 in the NotifyUser test, and style its SHNF flags; for
// a message box, style holds the MB flags.
struct Row {
  std::string kind, title, text;
  uint32_t style;
  int32_t answer;
};

std::vector<Row> Journal(const char* kind) {
  struct Ctx {
    const char* kind;
    std::vector<Row> rows;
  } ctx{kind, {}};
  // The lambda captures nothing; it gets the wanted kind and the result list through the context
  // pointer. Row holds std::string copies, so the rows stay valid after the walk.
  PlatformUiJournalForEach(
      0,
      [](void* c, const UiJournalRow& r) {
        Ctx* x = static_cast<Ctx*>(c);
        if (std::string(r.kind) == x->kind) x->rows.push_back({r.kind, r.title, r.text, r.style, r.answer});
        return true;
      },
      &ctx);
  return ctx.rows;
}

// 2026-12-15 10:00:00 plus seconds, UTC (the device zone).
FILETIME At(int seconds) {
  // The third field of SYSTEMTIME is the day of the week, 2 for Tuesday, and stands before the day
  // of the month, 15.
  SYSTEMTIME st = {2026, 12, 2, 15, 10, 0, 0, 0};
  FILETIME ft = {};
  SystemTimeToFileTime(&st, &ft);
  // FILETIME counts units of 100 ns, so one second is 10,000,000 of them. The two halves are
  // joined to 64 bits before the addition, so that a carry out of the low word reaches the high
  // one; the return splits them again.
  uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) +
               static_cast<uint64_t>(seconds) * 10000000u;
  return {static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Holds icons and the status dialog but no strings. Texts seen in these tests therefore come from
// the fake host, and a string loaded from this library comes back empty.
const char kLanguage[] =
    "tovlang 1\n"
    "icon 102 \"connected\"\nicon 103 \"sending\"\nicon 110 \"error\"\nicon 112 \"docked-syncing\"\n"
    "icon 113 \"docked-idle\"\nicon 115 \"connecting\"\nicon 116 \"idle\"\nicon 120 \"suspended\"\n"
    "dialog 117 0 0 240 268 \"Kavro Mail\"\n"
    "  control 1010 static 4 4 232 14 \"\"\n"
    "  control 1009 listbox 4 22 232 206 \"\"\n"
    "end\n";

// Joins one notifier to a fake host, to settings read from the registry and to a state object over
// a DockConnection. The clock stands at At(0) until a test moves it, and key_ stays open so that a
// test can change a value and read the settings again.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FILETIME now = At(0);
    PlatformFreezeClock(&now);
    ASSERT_EQ(0, KivEnvironmentInit(&env_, nullptr, 0));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key_, nullptr));
    // Must be written before ReadSettings below, which picks up the 60 seconds that the new-mail
    // tests count with.
    ASSERT_EQ(ERROR_SUCCESS, RegWriteDword(key_, u"MailNotificationInterval", 60));
    ASSERT_TRUE(CreateDataFolders(nullptr));
    ASSERT_EQ(0, settings_.ReadSettings());
    connection_ = new DockConnection;
    state_ = new TovPaldState(&env_, connection_);
    window_ = MakeTestWindow(u"NotifyTestMain");
    ASSERT_NE(nullptr, window_);
    // The length leaves out the array's terminating zero, which is not part of the library text.
    lang_ = PlatformResourceOpenText(kLanguage, sizeof(kLanguage) - 1, nullptr, 0);
    ASSERT_NE(nullptr, lang_);
    // The %s takes the product title, so the notice reads "New mail in Kavro Mail".
    host_.strings[IDS_NEW_MAIL_NOTICE] = u"New mail in %s";
    host_.strings[IDS_NEW_MAIL_SHOW] = u"Show";
    host_.strings[IDS_NEW_MAIL_DISMISS] = u"Later";
    notify_.state = state_;
    notify_.settings = &settings_;
    notify_.main_window = window_;
    notify_.language = lang_;
  }
  void TearDown() override {
    // The state owns the connection it was built with, so connection_ is not deleted separately.
    delete state_;
    DestroyWindow(window_);
    PlatformResourceClose(lang_);
    RegCloseKey(key_);
    // Null lets the clock run again, so the next test does not inherit this one's frozen time.
    PlatformFreezeClock(nullptr);
  }
  void SetTime(int seconds) {
    FILETIME t = At(seconds);
    PlatformFreezeClock(&t);
  }
  // Asks the shell and not the journal: a notice that was removed keeps its journal row, but this
  // lookup no longer finds it.
  bool Shown(DWORD id) {
    SHNOTIFICATIONDATA d = {};
    return SHNotificationGetData(&kTovNotifyClass, id, &d) == ERROR_SUCCESS;
  }

  TempDeviceRoot root_;
  KivEnvironment env_;
  HKEY key_ = nullptr;
  FakePaldHost host_;
  // Declared after host_, whose address it is given, as is notify_. Members are destroyed in
  // reverse order, so host_ outlives both.
  TovPaldSettings settings_{nullptr, &host_};
  DockConnection* connection_ = nullptr;
  TovPaldState* state_ = nullptr;
  HWND window_ = nullptr;
  HINSTANCE lang_ = nullptr;
  TovHostNotify notify_{nullptr, &host_};
};

// The rows fix which input wins. A registry error gives 110 even when docked or suspended; next
// comes suspended with 120; then a last error gives 110, but only off the dock; after that the
// state decides. When docked, the incomplete flag turns 113 into 112 for Connecting, Connected,
// WaitSendComplete and PowerOnDelay, while GettingIP and ClosingIP stay at 113 with it set.
// WaitSendAck gives 112 even without the flag.
TEST(TrayIconTable, EveryRow) {
  struct Case {
    bool docked;
    int32_t state;
    bool incomplete;
    int32_t error;
    bool registry_error;
    uint32_t icon;
  } cases[] = {
      {false, TovPaldStIdle, false, 0, false, 116},
      {false, TovPaldStGettingIP, false, 0, false, 116},
      {false, TovPaldStClosingIP, false, 0, false, 116},
      {false, TovPaldStConnecting, false, 0, false, 115},
      {false, TovPaldStConnected, false, 0, false, 102},
      {false, TovPaldStWaitSendComplete, false, 0, false, 102},
      {false, TovPaldStPowerOnDelay, false, 0, false, 102},
      {false, TovPaldStWaitSendAck, false, 0, false, 103},
      {false, TovPaldStConnected, false, 5, false, 110},
      {false, TovPaldStIdle, false, 5, false, 110},
      {false, TovPaldStSuspended, false, 5, false, 120},
      {false, TovPaldStSuspended, false, 0, false, 120},
      {true, TovPaldStIdle, false, 0, false, 113},
      {true, TovPaldStGettingIP, true, 0, false, 113},
      {true, TovPaldStClosingIP, true, 0, false, 113},
      {true, TovPaldStConnecting, false, 0, false, 113},
      {true, TovPaldStConnected, false, 0, false, 113},
      {true, TovPaldStWaitSendComplete, false, 0, false, 113},
      {true, TovPaldStPowerOnDelay, false, 0, false, 113},
      {true, TovPaldStConnecting, true, 0, false, 112},
      {true, TovPaldStConnected, true, 0, false, 112},
      {true, TovPaldStWaitSendComplete, true, 0, false, 112},
      {true, TovPaldStPowerOnDelay, true, 0, false, 112},
      {true, TovPaldStWaitSendAck, false, 0, false, 112},
      {true, TovPaldStConnected, false, 5, false, 113},  // a docked link ignores the last error
      {false, TovPaldStConnected, false, 0, true, 110},
      {true, TovPaldStIdle, false, 0, true, 110},
      {false, TovPaldStSuspended, false, 0, true, 110},
  };
  for (const Case& c : cases) {
    // The message prints the five inputs, as the line number is the same for all rows; EXPECT lets
    // the remaining rows run after a failure.
    EXPECT_EQ(c.icon, TovTrayIconFor(c.docked, c.state, c.incomplete, c.error, c.registry_error))
        << c.docked << " " << c.state << " " << c.incomplete << " " << c.error << " " << c.registry_error;
  }
}

// Docked and suspended: the suspended icon, not a docked one.
TEST(TrayIconTable, RegressionSuspendedWhateverDocked) {
  EXPECT_EQ(120u, TovTrayIconFor(true, TovPaldStSuspended, false, 0, false));
  // Docked, incomplete and last error 3 are all set here, and none of them displaces the suspended
  // icon.
  EXPECT_EQ(120u, TovTrayIconFor(true, TovPaldStSuspended, true, 3, false));
  EXPECT_EQ(120u, TovTrayIconFor(false, TovPaldStSuspended, false, 0, false));
}

TEST(TrayIconTable, StatusTexts) {
  // Pairs of icon and status text id. The last two, 101 and 0, are icons without a status text and
  // answer 0.
  const uint32_t pairs[][2] = {{116, 30003}, {115, 30004}, {102, 30005}, {103, 30006}, {110, 30001},
                               {113, 30002}, {112, 30000}, {120, 30007}, {101, 0},     {0, 0}};
  for (const auto& p : pairs) EXPECT_EQ(p[1], StatusTextForIcon(p[0])) << p[0];
}

TEST_F(NotifyTest, TrayIconChangesOnlyWhenTheImageDoes) {
  NOTIFYICONDATAW add = {};
  add.cbSize = sizeof add;
  add.hWnd = window_;
  add.uID = kTrayIconId;
  // UpdateTrayIcon modifies an icon that is already there, so the test adds it first. This add is
  // tray row 0; the changes to 116, 113 and 110 make rows 1 to 3, and the two calls that find the
  // image unchanged add none, which gives the four rows expected below.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &add));
  notify_.UpdateTrayIcon();
  EXPECT_EQ(116u, notify_.tray_icon);
  notify_.UpdateTrayIcon();  // unchanged: no second modify
  connection_->docked = true;
  notify_.UpdateTrayIcon();
  EXPECT_EQ(113u, notify_.tray_icon);
  settings_.set_registry_error();
  notify_.UpdateTrayIcon();
  connection_->docked = false;
  notify_.UpdateTrayIcon();  // the flag keeps the error icon
  EXPECT_EQ(110u, notify_.tray_icon);
  std::vector<Row> rows = Journal("tray");
  ASSERT_EQ(4u, rows.size());
  EXPECT_NE(std::string::npos, rows[1].text.find("modify icon 1 of window"));
  EXPECT_NE(std::string::npos, rows[1].text.find("image 116"));
  EXPECT_NE(std::string::npos, rows[2].text.find("image 113"));
  EXPECT_NE(std::string::npos, rows[3].text.find("image 110"));
}

TEST_F(NotifyTest, TrayIconSetsTheStatusText) {
  TovStatusWindow status(nullptr, &host_, lang_, window_, u"/BACKGROUND");
  ASSERT_NE(nullptr, status.dialog());
  notify_.status_window = &status;
  connection_->docked = true;
  notify_.UpdateTrayIcon();
  WCHAR text[512] = {};
  GetDlgItemTextW(status.dialog(), kStatusText, text, 512);
  // Docked and idle gives icon 113, whose text id is 30002. The fake host was given no text for
  // that id and answers with the number after a #, which shows exactly which string was asked for.
  EXPECT_EQ("#30002", FakePaldHost::Narrow(text));
  // The status window is a local that dies before the fixture does, so the notifier's pointer to
  // it is cleared first.
  notify_.status_window = nullptr;
}

// Two mails inside the interval: one notice. Every call restarts the
// interval; a later one shows only once notification 2 is gone.
TEST_F(NotifyTest, NewMailTiming) {
  struct Step {
    int at;            // seconds
    bool remove_first;  // the user dismissed notice 2 before this call
    size_t notices;    // new-mail rows so far
  } steps[] = {
      {0, false, 1},    // the first call: centuries since the start of time
      {30, false, 1},   // within 60 s of the last call
      {100, false, 1},  // 70 s after the last call, but notice 2 is still shown
      {200, true, 2},   // due and gone
      {250, true, 2},   // gone, but only 50 s since the last call
      {300, true, 2},   // 50 s again: every call restarted the interval
      {361, true, 3},   // 61 s
  };
  for (const Step& s : steps) {
    // Each time is counted from At(0), not from the step before: going from 300 to 361 makes the
    // gap of 61 s that is just over the interval.
    SetTime(s.at);
    if (s.remove_first) SHNotificationRemove(&kTovNotifyClass, kNewMailNotification);
    EXPECT_TRUE(notify_.NotifyNewMail());
    EXPECT_EQ(s.notices, Journal("notification").size()) << s.at;
  }
  std::vector<Row> rows = Journal("notification");
  // Ends the test if there are no rows, because rows[0] is read below.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ("Kavro Mail", rows[0].title);
  EXPECT_EQ(2, rows[0].answer);
  EXPECT_EQ(0u, rows[0].style);
  // The buttons are told apart by the command number in their names, cmd:9 for show and cmd:8 for
  // dismiss, so the whole markup is compared.
  EXPECT_EQ(
      "<HTML><BODY><form method=\"POST\" action=><p>New mail in Kavro Mail</p><p align=right><input type=button "
      "name='cmd:9' value='Show'>&nbsp;<input type=button name='cmd:8' value='Later'></p></BODY></HTML>",
      rows[0].text);
}

TEST_F(NotifyTest, NewMailCutToItsBuffers) {
  // 600 characters of notice text cannot fit, so the finished HTML is cut and its closing markup
  // is lost. The test checks the exact length of 511 and that the start, markup followed by the
  // notice text, is intact; it does not look at where the parts after that end.
  host_.strings[IDS_NEW_MAIL_NOTICE] = std::u16string(600, u'm');
  host_.strings[IDS_NEW_MAIL_SHOW] = std::u16string(40, u's');
  EXPECT_TRUE(notify_.NotifyNewMail());
  std::vector<Row> rows = Journal("notification");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(511u, rows[0].text.size());
  EXPECT_EQ(0u, rows[0].text.find("<HTML><BODY><form method=\"POST\" action=><p>mmm"));
}

TEST_F(NotifyTest, NoNewMailNoticeWhileDocked) {
  connection_->docked = true;
  EXPECT_TRUE(notify_.NotifyNewMail());
  EXPECT_TRUE(Journal("notification").empty());
  // The docked call still restarted the interval.
  connection_->docked = false;
  // 30 s after the docked call is still inside the 60 s interval. Had the docked call not counted,
  // this would be the first call and would show a notice, as in the first step of NewMailTiming.
  SetTime(30);
  EXPECT_TRUE(notify_.NotifyNewMail());
  EXPECT_TRUE(Journal("notification").empty());
}

// The last argument lets a notice through while docked: with false the first call shows nothing,
// with true the same call shows it. Off the dock, false is enough, as id 78 shows. Calls that show
// nothing still return true, so the result does not tell whether a notice appeared.
TEST_F(NotifyTest, NotifyUser) {
  const std::string kHtml =
      "<HTML><BODY><form method=\"POST\" action=><p>Meeting at 10</p><p align=right><input type=button "
      "name='cmd:10' value='Ok'></p></BODY></HTML>";
  connection_->docked = true;
  EXPECT_TRUE(notify_.NotifyUser(77, u"Meeting at 10", false));
  EXPECT_TRUE(Journal("notification").empty());
  EXPECT_TRUE(notify_.NotifyUser(77, u"Meeting at 10", true));
  std::vector<Row> rows = Journal("notification");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(kHtml, rows[0].text);
  EXPECT_EQ(77, rows[0].answer);
  EXPECT_EQ("Kavro Mail", rows[0].title);
  // An id already shown: nothing new.
  EXPECT_TRUE(notify_.NotifyUser(77, u"Other text", true));
  connection_->docked = false;
  EXPECT_TRUE(notify_.NotifyUser(77, u"Other text", false));
  EXPECT_EQ(1u, Journal("notification").size());
  EXPECT_TRUE(notify_.NotifyUser(78, u"Other text", false));
  EXPECT_EQ(2u, Journal("notification").size());
  EXPECT_TRUE(Shown(78));
}

TEST_F(NotifyTest, WakeUpNotice) {
  // The notice depends on the system version as well as on the dock: it appears on 4.20 when
  // undocked, and stays away when docked or on 3.0.
  PlatformSetOsVersion(4, 20, 0);
  notify_.ClearPollingWakeup();  // nothing shown: nothing removed
  notify_.PollingWakeUp();
  ASSERT_TRUE(Shown(kWakeUpNotification));
  std::vector<Row> rows = Journal("notification");
  ASSERT_EQ(1u, rows.size());
  // The notice turns the display on but makes no sound.
  EXPECT_EQ(SHNF_DISPLAYON | SHNF_SILENT, rows[0].style);
  EXPECT_NE(std::string::npos, rows[0].text.find("<p>Waking up to poll server</p>"));
  notify_.ClearPollingWakeup();
  EXPECT_FALSE(Shown(kWakeUpNotification));
  EXPECT_FALSE(notify_.wake_up_notice_shown);
  connection_->docked = true;
  notify_.PollingWakeUp();
  EXPECT_FALSE(Shown(kWakeUpNotification));
  connection_->docked = false;
  // The dock is off again, so the version is the one difference from the call that showed the
  // notice.
  PlatformSetOsVersion(3, 0, 0);
  notify_.PollingWakeUp();
  EXPECT_FALSE(Shown(kWakeUpNotification));
  // The journal keeps the row of the first notice after its removal, so one row means that the two
  // later calls added nothing.
  EXPECT_EQ(1u, Journal("notification").size());
}

TEST_F(NotifyTest, ShowInboxWithoutInboxProgram) {
  PlatformFreezeClock(nullptr);
  // The launch is tried and leaves its journal row even though the device root holds no such
  // program; the failure shows in the false result.
  EXPECT_FALSE(notify_.ShowInbox());
  std::vector<Row> rows = Journal("launch");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("\\Windows\\tmail.exe", rows[0].title);
  EXPECT_EQ("", rows[0].text);
}

TEST_F(NotifyTest, ShowInboxBringsAnOpenInboxForward) {
  HWND inbox = MakeTestWindow(u"Inbox.MainWnd", u"Inbox");
  ASSERT_NE(nullptr, inbox);
  // An open Inbox window is enough: it comes to the foreground, and the empty launch journal shows
  // that no program start was tried.
  EXPECT_TRUE(notify_.ShowInbox());
  EXPECT_EQ(inbox, GetForegroundWindow());
  EXPECT_TRUE(Journal("launch").empty());
  DestroyWindow(inbox);
}

TEST_F(NotifyTest, SimpleOperations) {
  // The answer must be scripted before the box is shown. It is matched by part of the text, so
  // "Delete it" answers "Delete it?".
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("Delete it", IDNO));
  EXPECT_EQ(IDNO, notify_.ShowMessageBox(u"Delete it?", MB_YESNO));
  std::vector<Row> boxes = Journal("messagebox");
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("Kavro Mail", boxes[0].title);
  EXPECT_EQ("Delete it?", boxes[0].text);
  // The caller passed MB_YESNO alone; the notifier adds the flags that bring the box to the front
  // and keep it on top.
  EXPECT_EQ(MB_YESNO | MB_SETFOREGROUND | MB_TOPMOST, boxes[0].style);

  // Three outcomes to keep apart: id 0 gives null, an id missing from the library gives an
  // allocated empty text that must be deleted, and a null library gives null again.
  WCHAR* none = notify_.LoadResourceString(0);
  EXPECT_EQ(nullptr, none);
  WCHAR* missing = notify_.LoadResourceString(IDS_TRAY_IDLE);  // the test library has no strings
  ASSERT_NE(nullptr, missing);
  EXPECT_EQ(0, missing[0]);
  delete[] missing;
  notify_.language = nullptr;
  EXPECT_EQ(nullptr, notify_.LoadResourceString(IDS_TRAY_IDLE));

  host_.strings[IDS_CALENDAR_SYNC_STARTED] = u"Calendar sync started";
  // The text comes from the host's strings and not from the library, which is null by now and had
  // no strings before.
  notify_.AddLogLineById(IDS_CALENDAR_SYNC_STARTED);
  ASSERT_FALSE(host_.calls.empty());
  EXPECT_EQ("AddLogLine Calendar sync started", host_.calls.back());

  ASSERT_EQ(ERROR_SUCCESS, RegWriteDword(key_, u"SyncCalendar", 0));
  // The written value reaches the settings object through this read, so each change of
  // SyncCalendar is followed by one.
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_FALSE(notify_.IsCalendarSyncEnabled());
  ASSERT_EQ(ERROR_SUCCESS, RegWriteDword(key_, u"SyncCalendar", 1));
  ASSERT_EQ(0, settings_.ReadSettings());
  EXPECT_TRUE(notify_.IsCalendarSyncEnabled());
}

TEST_F(NotifyTest, FileMutexPair) {
  notify_.LockFileMutex();  // without a mutex: at once
  notify_.UnlockFileMutex();
  // FALSE creates the mutex unowned, so the ownership seen below comes from LockFileMutex.
  // ReleaseMutex fails for a thread that does not own the mutex, which makes it a probe: true
  // after the lock alone, false after the pair.
  notify_.file_mutex = CreateMutexW(nullptr, FALSE, u"NotifyTest File Mutex");
  ASSERT_NE(nullptr, notify_.file_mutex);
  notify_.LockFileMutex();
  EXPECT_TRUE(ReleaseMutex(notify_.file_mutex));  // held: the release works once
  notify_.LockFileMutex();
  notify_.UnlockFileMutex();
  EXPECT_FALSE(ReleaseMutex(notify_.file_mutex));  // released by the pair
  CloseHandle(notify_.file_mutex);
}

// The desktop link stand-in, copied into the device root as the program
// the provider switch restarts.
class ActiveSyncTest : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    // Process starts and restarts take real time, so the clock frozen by the base fixture is let
    // go.
    PlatformFreezeClock(nullptr);
    std::filesystem::create_directories(root_.HostPath("Windows"));
    // The same binary is installed under two names. Both processes then own a window of class
    // FakeReplLog, and the program path is what tells the link from the other program.
    std::filesystem::copy_file(FAKE_REPLLOG_PATH, root_.HostPath("Windows/repllog.exe"));
    std::filesystem::copy_file(FAKE_REPLLOG_PATH, root_.HostPath("Windows/other.exe"));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppointmentProviderKey, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &provider_, nullptr));
  }
  void TearDown() override {
    // Every program with a window on this test's device, restarted ones too
    // (they hold the test's output open while they run).
    EnumWindows(
        [](HWND w, LPARAM list) {
          DWORD pid = 0;
          // The test process has a window of its own from the base fixture; without this check
          // TearDown would end the test run itself.
          if (GetWindowThreadProcessId(w, &pid) && pid != static_cast<DWORD>(getpid()))
            reinterpret_cast<std::vector<DWORD>*>(list)->push_back(pid);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&started_));
    for (DWORD pid : started_) {
      HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
      if (p) {
        TerminateProcess(p, 0);
        CloseHandle(p);
      }
    }
    for (HANDLE h : handles_) CloseHandle(h);
    RegCloseKey(provider_);
    NotifyTest::TearDown();
  }
  // Starts a program and waits for its window; its pid, 0 on failure.
  DWORD Start(const WCHAR* program) {
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(program, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) return 0;
    CloseHandle(pi.hThread);
    handles_.push_back(pi.hProcess);
    // Recorded before the wait, so that a program whose window does not appear in time is still
    // ended in TearDown. Its process handle stays open until then as well.
    started_.push_back(pi.dwProcessId);
    // The provider switch finds the link by its window, so a test may go on only once the window
    // exists.
    return WaitForWindowOf(pi.dwProcessId) ? pi.dwProcessId : 0;
  }
  // The pid of the newest fake window of neither pid; 0 after 5 s.
  static DWORD WaitForFakeWindow(DWORD not_pid, DWORD nor_pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      // FindWindowW returns a single match, so a window of one of the two known pids means trying
      // again after 20 ms, until the restarted program's window is the one found.
      HWND w = FindWindowW(u"FakeReplLog", nullptr);
      DWORD pid = 0;
      if (w && GetWindowThreadProcessId(w, &pid) && pid != not_pid && pid != nor_pid) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  // Looks at the one window that FindWindowW returns, so it succeeds when the given process owns
  // that match, not merely when it owns some window of the class.
  static bool WaitForWindowOf(DWORD pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      HWND w = FindWindowW(u"FakeReplLog", nullptr);
      DWORD owner = 0;
      if (w && GetWindowThreadProcessId(w, &owner) && owner == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Signal 0 sends nothing and just checks that the pid exists. An ended child that has not been
  // reaped still exists, so zombies are ruled out separately.
  static bool Running(DWORD pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 && !Zombie(pid); }
  static bool Zombie(DWORD pid) {
    std::string stat;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    // No stat entry counts as ended, and so does a text too short to hold a state letter below;
    // Running is then false.
    if (!f) return true;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    stat.assign(buf, n);
    // The line reads like "71 (repllog.exe) Z ...". The program name may itself contain spaces or
    // parentheses, so the last closing one is searched for, and the state letter stands two
    // characters after it.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
  }
  std::string Store() {
    WCHAR text[260] = {};
    RegReadString(provider_, u"Store", text, sizeof text, u"<none>");
    return FakePaldHost::Narrow(text);
  }
  void SetSyncCalendar(DWORD on) {
    ASSERT_EQ(ERROR_SUCCESS, RegWriteDword(key_, u"SyncCalendar", on));
    ASSERT_EQ(0, settings_.ReadSettings());
  }

  HKEY provider_ = nullptr;
  std::vector<DWORD> started_;
  std::vector<HANDLE> handles_;
};

TEST_F(ActiveSyncTest, CalendarOnInstallsTheGuardAndRestartsTheLink) {
  SetSyncCalendar(1);
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(provider_, u"Store", u"pegobj.dll"));
  const DWORD other = Start(u"\\Windows\\other.exe");
  ASSERT_NE(0u, other);
  // Started with the other program already running, so the restart has to pick the right one of
  // two windows of the same class.
  const DWORD old_pid = Start(u"\\Windows\\repllog.exe");
  ASSERT_NE(0u, old_pid);
  notify_.SwitchCalendarProvider();
  EXPECT_EQ("calsentry.dll", Store());
  DWORD type = 0, size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(provider_, u"Store", nullptr, &type, nullptr, &size));
  EXPECT_EQ(REG_SZ, type);
  // The size is in bytes: 13 characters and the terminator, 14 units of 2 bytes, make 28.
  EXPECT_EQ(sizeof u"calsentry.dll", size);  // with its terminator
  // Excluding both known pids leaves the restarted program as the one that can be found.
  const DWORD new_pid = WaitForFakeWindow(old_pid, other);
  ASSERT_NE(0u, new_pid);
  WCHAR path[MAX_PATH] = {};
  HANDLE restarted = OpenProcess(PROCESS_ALL_ACCESS, FALSE, new_pid);
  ASSERT_NE(nullptr, restarted);
  // A process handle stands in for the module handle here and yields the program path of that
  // other process.
  GetModuleFileNameW(reinterpret_cast<HMODULE>(restarted), path, MAX_PATH);
  CloseHandle(restarted);
  EXPECT_EQ("\\Windows\\repllog.exe", FakePaldHost::Narrow(path));
  EXPECT_TRUE(Running(other));  // another program's window is left alone
  // The old process may take a moment to go, so it gets up to 250 waits of 20 ms, 5 s in all.
  for (int i = 0; i < 250 && Running(old_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Running(old_pid));
}

TEST_F(ActiveSyncTest, GuardAlreadyThereInCapitalsChangesNothing) {
  SetSyncCalendar(1);
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(provider_, u"Store", u"CALSENTRY.DLL"));
  const DWORD pid = Start(u"\\Windows\\repllog.exe");
  ASSERT_NE(0u, pid);
  notify_.SwitchCalendarProvider();
  // The capitals survive, so the name was compared without regard to case and the value was not
  // rewritten.
  EXPECT_EQ("CALSENTRY.DLL", Store());
  // A restart that should not happen cannot be waited for; 200 ms gives one the time to show.
  // After that the same process must still run and own the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Running(pid));
  HWND w = FindWindowW(u"FakeReplLog", nullptr);
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  EXPECT_EQ(pid, owner);
}

TEST_F(ActiveSyncTest, CalendarOffPutsBackTheSavedProvider) {
  SetSyncCalendar(0);
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(provider_, u"Store", u"calsentry.dll"));
  ASSERT_EQ(ERROR_SUCCESS, RegWriteString(provider_, u"Store_RenamedByQuorlin", u"otherstore.dll"));
  const DWORD pid = Start(u"\\Windows\\repllog.exe");
  ASSERT_NE(0u, pid);
  notify_.SwitchCalendarProvider();
  EXPECT_EQ("otherstore.dll", Store());
  // With the saved name gone, the second switch falls back to pegobj.dll. Store holds
  // otherstore.dll by then, so the value is replaced even though it is not the guard.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(provider_, u"Store_RenamedByQuorlin"));
  notify_.SwitchCalendarProvider();
  EXPECT_EQ("pegobj.dll", Store());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Running(pid));  // no restart when switching off
}

TEST_F(ActiveSyncTest, NoProviderKeyNothingHappens) {
  RegCloseKey(provider_);
  // Cleared so that TearDown does not close the same handle a second time.
  provider_ = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAppointmentProviderKey));
  SetSyncCalendar(1);
  // A running link is needed here, or a wrong restart would have nothing to end and would go
  // unnoticed.
  const DWORD pid = Start(u"\\Windows\\repllog.exe");
  ASSERT_NE(0u, pid);
  notify_.SwitchCalendarProvider();
  HKEY k = nullptr;
  // The switch must not create the missing key either.
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppointmentProviderKey, 0, KEY_READ, &k));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Running(pid));
}

// The window row names its process by pid and start time: once the link
// program has ended, its pid names no process to kill, and a program that
// is not the link is never ended, even with the link's window class.
TEST_F(ActiveSyncTest, RegressionRestartChecksTheProcessIdentity) {
  const DWORD other = Start(u"\\Windows\\other.exe");
  ASSERT_NE(0u, other);
  const DWORD pid = Start(u"\\Windows\\repllog.exe");
  ASSERT_NE(0u, pid);
  HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  ASSERT_NE(nullptr, p);
  ASSERT_TRUE(TerminateProcess(p, 0));
  CloseHandle(p);
  // The link must really be gone before the restart is tried; from here on the other program owns
  // the remaining window of the class.
  for (int i = 0; i < 250 && Running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(Running(pid));
  // False reports that no link was restarted, although a window of the link's class is still open.
  EXPECT_FALSE(TovHostNotify::RestartActiveSync(nullptr));
  EXPECT_TRUE(Running(other));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HWND w = FindWindowW(u"FakeReplLog", nullptr);
  // Stays 0 if no window is found, so the comparison also fails if the other program's window has
  // gone.
  DWORD owner = 0;
  if (w) GetWindowThreadProcessId(w, &owner);
  EXPECT_EQ(other, owner);  // nothing was started in the link's place
}

}  // namespace
