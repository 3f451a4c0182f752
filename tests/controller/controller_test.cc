// The controller object in the test's own process over a prepared device
// root: the host callbacks the mail store calls directly and the calendar
// sync pair, the order of provisioning and the first poll, and what the
// shutdown withdraws.
#include "controller/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "controller/language.h"
#include "controller/resource_ids.h"
#include "controller_support.h"
#include "mail/mail_store.h"
#include "messages/message_classes.h"
#include "platform/resources.h"
#include "platform/shell_control.h"
#include "platform/shell_menu.h"
#include "platform/shell_dialog.h"
#include "platform/window_control.h"
#include "platform/wide_text.h"
#include "support/device_root.h"
#include "support/queue_files.h"

using namespace controller_test;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where part first occurs in text after from; npos when it does not.
size_t After(const std::string& text, const std::string& part, size_t from) {
  return from == std::string::npos ? from : text.find(part, from);
}

std::string Narrow(const WCHAR* text) {
  char out[1024] = "";
  WStrToUtf8(text, out, sizeof(out));
  return out;
}

std::vector<std::string> StatusLines(const TovPaldController& c) {
  std::vector<std::string> out;
  HWND dialog = c.status_window() ? c.status_window()->dialog() : nullptr;
  LRESULT n = SendDlgItemMessageW(dialog, kStatusLogList, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    WCHAR line[512] = {};
    SendDlgItemMessageW(dialog, kStatusLogList, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line));
    out.push_back(Narrow(line));
  }
  return out;
}

// Rows of this process in one of the platform's live lists.
template <typename Row>
int RowsOfThisProcess(DWORD (*for_each)(bool (*)(void*, const Row&), void*)) {
  int n = 0;
  for_each(
      [](void* context, const Row& row) {
        if (row.pid == getpid()) ++*static_cast<int*>(context);
        return true;
      },
      &n);
  return n;
}
int WindowsOfThisProcess() { return RowsOfThisProcess(PlatformForEachWindow); }
int TrayIconsOfThisProcess() { return RowsOfThisProcess(PlatformUiForEachTray); }

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstallPrograms(root_));
    ASSERT_NO_FATAL_FAILURE(MakeMailStore());
    ASSERT_NO_FATAL_FAILURE(WriteProductKey());
  }
  void TearDown() override { controller_.reset(); }

  void Start() {
    controller_.reset(new TovPaldController);
    ASSERT_TRUE(controller_->InitialiseController(nullptr, SW_SHOW, u"/BACKGROUND"));
    ASSERT_NE(nullptr, controller_->state());
    ASSERT_NE(nullptr, controller_->calendar());
  }

  TempDeviceRoot root_;
  std::unique_ptr<TovPaldController> controller_;
};

// Each sync-done passes on to the state machine after its log line; the
// calendar's goes to the synchroniser first. All three make the sync
// complete (calendar sync is on by default).
TEST_F(ControllerTest, SyncDonesReachTheSynchroniserAndTheStateMachineInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  controller_->InboxSyncDone();
  controller_->OutboxSyncDone();
  EXPECT_FALSE(Has(ControllerLog(root_), "SyncComplete"));
  controller_->CalendarSyncDone();
  const std::string log = ControllerLog(root_);
  size_t at = After(log, "Inbox Sync Done\n", 0);
  at = After(log, "New event (TovPaldEvInboxSyncDone)", at);
  at = After(log, "Outbox Sync Done\n", at);
  at = After(log, "New event (TovPaldEvOutboxSyncDone)", at);
  at = After(log, "Calendar Sync Done\n", at);
  at = After(log, "ignoring calendar sync finished", at);
  at = After(log, "New event (", at);  // the state machine's log names this one "Unknown"
  EXPECT_NE(std::string::npos, at) << log;
  EXPECT_NE(std::string::npos, After(log, "SyncComplete", at)) << log;
}

// A started sync prepares the synchroniser, says so in the status window and
// queues a BeginCalendarSync (39, header only, version 6); a cancel clears
// what was prepared.
TEST_F(ControllerTest, StartAndCancelCalendarSync) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> before = StatusLines(*controller_);
  controller_->StartCalendarSync();
  EXPECT_EQ(1, controller_->calendar()->sync_expected());
  const std::vector<std::string> lines = StatusLines(*controller_);
  ASSERT_EQ(before.size() + 1, lines.size());
  WCHAR* text = controller_->LoadResourceString(IDS_CALENDAR_SYNC_STARTED);
  ASSERT_NE(nullptr, text);
  EXPECT_TRUE(Has(lines.back(), Narrow(text))) << lines.back();
  delete[] text;

  const std::vector<std::string> names = QueueNames(root_);
  ASSERT_EQ(1u, names.size());
  std::unique_ptr<NuvLUMMessage> queued(ReadQueued(names[0]));
  ASSERT_NE(nullptr, queued);
  EXPECT_EQ(BeginCalendarSync, queued->type);
  EXPECT_EQ(6, queued->version);

  controller_->CancelCalendarSync();
  EXPECT_EQ(0, controller_->calendar()->sync_expected());
  EXPECT_EQ(0, controller_->calendar()->sync_running());
  const std::string log = ControllerLog(root_);
  EXPECT_NE(std::string::npos, After(log, "Calendar sync canceled", After(log, "CancelCalendarSync\n", 0))) << log;
}

// Before start-up made them (or after it failed), the callbacks find no
// state machine, mail store or synchroniser and do nothing: no crash, no
// queued file, no status line.
TEST_F(ControllerTest, RegressionCallbacksDoNothingWithoutTheirObjects) {
  ASSERT_EQ(0, mkdir(root_.HostPath("Kavro Mail").c_str(), 0700));
  ASSERT_EQ(0, mkdir(root_.HostPath("Kavro Mail/Messages").c_str(), 0700));
  TovPaldController controller;
  controller.InboxSyncDone();
  controller.OutboxSyncDone();
  controller.CalendarSyncDone();
  controller.StartCalendarSync();
  controller.CancelCalendarSync();
  EXPECT_TRUE(QueueNames(root_).empty());
  EXPECT_TRUE(JournalTexts("messagebox").empty());
}

// Without the file mutex the program goes on (its queue runs unguarded):
// one box, and one level-1 line however often the lock is asked for.
TEST_F(ControllerTest, RegressionFileMutexFailureIsLoggedOnceAndStartupGoesOn) {
  mkdir(root_.HostPath("run").c_str(), 0700);
  ASSERT_EQ(0, mkdir(root_.HostPath("run/mutex-4b6176726f204d61696c2046696c65204d75746578.lock").c_str(), 0700));
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i = 0; i < 3; ++i) {
    controller_->LockFileMutex();
    controller_->UnlockFileMutex();
  }
  const std::vector<std::string> boxes = JournalTexts("messagebox");
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("The shared file lock could not be created. Kavro Mail will go on without it.", boxes[0]);
  const std::string log = ControllerLog(root_);
  const size_t line = log.find("Tov - cannot create file mutex");
  ASSERT_NE(std::string::npos, line) << log;
  EXPECT_EQ(std::string::npos, log.find("Tov - cannot create file mutex", line + 1)) << log;
  const size_t start = log.rfind('\n', line) + 1;
  EXPECT_NE(std::string::npos, log.substr(start, line - start).find("] 1: tid ")) << log;  // level 1
}

// The main window: the screen less the bottom strip, shown unless the
// command line or "StatusAtStartup" asks for the background; the tray menu
// as start-up builds it (the suspend item follows from SetUIState).
TEST_F(ControllerTest, MainWindowAndTrayMenu) {
  const struct {
    const WCHAR* command_line;
    DWORD status_at_startup;
    bool visible;
  } rows[] = {{u"", 1, true}, {u"/BACKGROUND", 1, false}, {u"", 0, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(Narrow(row.command_line) + " StatusAtStartup " + std::to_string(row.status_at_startup));
    SetDword(u"StatusAtStartup", row.status_at_startup);
    TovPaldController controller;
    ASSERT_TRUE(controller.InitialiseController(nullptr, SW_SHOW, row.command_line));
    HWND window = controller.main_window();
    EXPECT_EQ(window, FindWindowW(u"TOVARINAPP", u"Kavro Mail"));
    EXPECT_EQ(row.visible, IsWindowVisible(window) != 0);
    RECT rect = {};
    ASSERT_TRUE(GetWindowRect(window, &rect));
    EXPECT_EQ(0, rect.left);
    EXPECT_EQ(0, rect.top);
    EXPECT_EQ(240, rect.right);
    EXPECT_EQ(320 - 52, rect.bottom);
    HMENU menu = controller.popup_menu();
    ASSERT_NE(nullptr, menu);
    ASSERT_LE(3, GetMenuItemCount(menu));
    EXPECT_EQ(1013u, GetMenuItemID(menu, 0));
    EXPECT_EQ(1011u, GetMenuItemID(menu, 1));
    WCHAR text[64] = {};
    GetMenuStringW(menu, 1013, text, 64, MF_BYCOMMAND);
    WCHAR* expected = controller.LoadResourceString(IDS_MENU_SHOW_STATUS);
    EXPECT_EQ(Narrow(expected), Narrow(text));
    delete[] expected;
  }
}

// What start-up carries over from the registry into the running parts: a
// service the user suspended stays suspended, and "SyncFolders" 0 leaves the
// server's folder messages unapplied.
TEST_F(ControllerTest, RegressionSuspendAndSyncFoldersAreTakenFromTheRegistry) {
  const struct {
    DWORD suspended;
    DWORD sync_folders;
  } rows[] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
  int32_t number = 10;  // a folder of its own each row: the map file stays
  for (const auto& row : rows) {
    ++number;
    SCOPED_TRACE("Suspended " + std::to_string(row.suspended) + " SyncFolders " + std::to_string(row.sync_folders));
    SetDword(u"Suspended", row.suspended);
    SetDword(u"SyncFolders", row.sync_folders);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(row.suspended != 0, controller_->power()->suspended);
    NuvLUMFolderMessage folder(NuvLUMMessageType::NewFolder, 6);
    const std::string name = "Work" + std::to_string(number);
    ASSERT_TRUE(folder.name.Assign(name.data(), static_cast<uint32_t>(name.size())));
    folder.folderId = number;
    NuvLUMMessage* m = &folder;
    bool new_mail = false;
    EXPECT_TRUE(controller_->mail_store()->ProcessLUMMessage(&m, false, &new_mail));
    EXPECT_EQ(row.sync_folders != 0,
              controller_->mail_store()->folder_map()->Find(static_cast<uint32_t>(number)) != nullptr);
    controller_.reset();
  }
}

// A later settings read hands the calendar age and clean-up values to the
// running synchroniser (the first read leaves them at their defaults).
TEST_F(ControllerTest, ASettingsReReadReachesTheCalendarSynchroniser) {
  ASSERT_NO_FATAL_FAILURE(Start());
  SetDword(u"MaximumCalendarAge", 30);
  SetDword(u"DeleteOldAppointments", 0);
  ASSERT_EQ(0, controller_->settings()->ReadSettings());
  EXPECT_EQ(30, controller_->calendar()->maximum_calendar_age());
  EXPECT_EQ(0, controller_->calendar()->delete_old_appointments());
  SetDword(u"DeleteOldAppointments", 5);
  ASSERT_EQ(0, controller_->settings()->ReadSettings());
  EXPECT_EQ(1, controller_->calendar()->delete_old_appointments());
}

// A device without its own address gets one, a key and a code before the
// first poll is scheduled.
class ProvisionWatch : public TovPaldController {
 public:
  int timed_at_provisioning = -1;
  void StoreKeyAndSequence() override {
    timed_at_provisioning = TimedEventsOf("TovCtrlHelper.exe");
    TovPaldController::StoreKeyAndSequence();
  }
};

TEST_F(ControllerTest, EmptyLocalAddressIsProvisionedBeforeThePollIsScheduled) {
  SetText(u"LocalAddress", u"");
  SetDword(u"PollingEnabled", 1);
  for (const WCHAR* name : {u"WeekMins", u"WeekDefaultMins", u"WeekendMins", u"WeekendDefaultMins"}) SetDword(name, 30);
  ProvisionWatch controller;
  ASSERT_TRUE(controller.InitialiseController(nullptr, SW_SHOW, u"/BACKGROUND"));
  EXPECT_EQ(0, controller.timed_at_provisioning);
  EXPECT_EQ(2, TimedEventsOf("TovCtrlHelper.exe"));  // the wake-up and the time change
  const std::u16string address = GetText(u"LocalAddress");
  EXPECT_EQ(u"OTAP:", address.substr(0, 5));
  EXPECT_LT(5u, address.size());
  EXPECT_EQ(47u, GetText(u"ProvisioningCode").size());
}

// The destructor takes down what start-up made, whether the start-up went
// through or stopped midway: windows, the tray icon, timed registrations,
// the power device.
TEST_F(ControllerTest, ShutdownWithdrawsWhatStartupMade) {
  ASSERT_EQ(0, link(root_.HostPath("Windows/TovPwrTest.dll").c_str(), root_.HostPath("Windows/TOVPWR.DLL").c_str()));
  const struct {
    const char* name;
    bool fail_mail_store;
  } rows[] = {{"went through", false}, {"stopped at the mail store", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(root_.HostPath("PowerDriver.log").c_str());
    if (row.fail_mail_store) {
      ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "fail OpenEntry 0x80004005"));
    }
    {
      TovPaldController controller;
      EXPECT_EQ(&controller, TovPaldController::Current());
      EXPECT_EQ(!row.fail_mail_store, controller.InitialiseController(nullptr, SW_SHOW, u"/BACKGROUND"));
      EXPECT_LT(0, WindowsOfThisProcess());
      EXPECT_EQ(1, TrayIconsOfThisProcess());
      EXPECT_EQ(row.fail_mail_store ? 0 : 1, TimedEventsOf("TovCtrlHelper.exe"));
    }
    EXPECT_EQ(nullptr, TovPaldController::Current());
    EXPECT_EQ(0, WindowsOfThisProcess());
    EXPECT_EQ(0, TrayIconsOfThisProcess());
    EXPECT_EQ(0, TimedEventsOf("TovCtrlHelper.exe"));
    const std::string driver = ReadHostFile(root_.HostPath("PowerDriver.log"));
    if (row.fail_mail_store)
      EXPECT_EQ("", driver);
    else
      EXPECT_TRUE(Has(driver, "ioctl 4 4 ") && Has(driver, "close\ndeinit\n")) << driver;
    EXPECT_TRUE(Has(ControllerLog(root_), "Tov - quitting"));
    RunProgram(TOVDEVICE_PATH, "fail OpenEntry off");
  }
}

// The shell keeps the tray icon's image by its id: the handle the window
// loaded for it is freed at once, so no start leaves an icon behind.
TEST_F(ControllerTest, RegressionTheTrayIconsImageHandleIsFreed) {
  HINSTANCE language = LoadLanguageLibrary();
  ASSERT_NE(nullptr, language);
  // Icons take the lowest free slot: the same handle again means nothing
  // was left in between.
  HICON first = LoadIconW(language, MAKEINTRESOURCEW(IDI_IDLE));
  ASSERT_NE(nullptr, first);
  DestroyIcon(first);
  ASSERT_NO_FATAL_FAILURE(Start());
  controller_.reset();
  HICON again = LoadIconW(language, MAKEINTRESOURCEW(IDI_IDLE));
  EXPECT_EQ(first, again);
  DestroyIcon(again);
  FreeLanguageLibrary(language);
}

// The calendar settings a re-read brings reach the synchroniser, so the
// server hears of a change once: a second re-read without a change, or one
// after the server itself sent the values, queues nothing.
TEST_F(ControllerTest, RegressionCalendarSettingsReachTheSynchroniserAndAreSentOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const UINT update = RegisterWindowMessageW(u"WM_UPDATESETTINGS");
  SetDword(u"MaximumCalendarAge", 28);
  SetDword(u"DeleteOldAppointments", 0);
  SendMessageW(controller_->main_window(), update, 0, 0);
  EXPECT_EQ(28, controller_->calendar()->maximum_calendar_age());
  EXPECT_EQ(0, controller_->calendar()->delete_old_appointments());
  ASSERT_EQ(1u, QueueNames(root_).size());
  SendMessageW(controller_->main_window(), update, 0, 0);
  EXPECT_EQ(1u, QueueNames(root_).size()) << "nothing changed";

  NuvLUMPropertiesMessage pushed(UserSetting, 6);
  pushed.properties.SetSize(1);
  pushed.properties[0].Set("MaximumCalendarAge", "7");
  ASSERT_TRUE(controller_->StoreUserSettings(&pushed));
  EXPECT_EQ(7, controller_->calendar()->maximum_calendar_age());
  SendMessageW(controller_->main_window(), update, 0, 0);
  EXPECT_EQ(1u, QueueNames(root_).size()) << "the server's own value";
}

}  // namespace
