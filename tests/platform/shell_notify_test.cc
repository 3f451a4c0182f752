// The tray icon and shell notifications: the rows the device tool shows,
// get-data's no-match answer, expiry, presses reaching the sink window, and
// rows of ended processes swept.
#include "platform/clock_control.h"
#include "platform/shell_notify.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/shell_control.h"
#include "platform/ui_journal_control.h"
#include "support/device_root.h"
#include "support/test_window.h"

namespace {

// A notification is found by class and id together. The tests share this class and tell their
// notifications apart by id.
const CLSID kClass = {0xA81E9B24, 0x4DD6, 0x4486, {0xAB, 0x0B, 0x2A, 0x52, 0x9C, 0x3F, 0x4D, 0x8E}};
const char kText[] = "tovlang 1\nicon 102 \"connected\"\nicon 116 \"idle\"\n";

// Supplies a sink window, the icons and a device root for each test. The clock offset is set back
// to 0 at the end, since a test that moved it would otherwise leave later ones running in the
// future.
class ShellNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    lang_ = PlatformResourceOpenText(kText, sizeof(kText) - 1, nullptr, 0);
    ASSERT_NE(nullptr, lang_);
    window_ = MakeTestWindow(u"NotifyTestSink");
    ASSERT_NE(nullptr, window_);
  }
  void TearDown() override {
    DestroyWindow(window_);
    PlatformResourceClose(lang_);
    PlatformSetClockOffsetMs(0);
  }
  // Fills in a notification for this fixture's class and sink, with flags and lParam left at 0.
  // The HTML pointer is stored as given, so the text must live as long as the structure is used;
  // the tests pass literals. The duration is in seconds, and 0xFFFFFFFF means it doesn't run out.
  SHNOTIFICATIONDATA Notice(DWORD id, const WCHAR* html, DWORD duration) {
    SHNOTIFICATIONDATA n = {};
    n.cbStruct = sizeof(n);
    n.dwID = id;
    n.npPriority = SHNP_INFORM;
    n.csDuration = duration;
    n.hicon = LoadImageW(lang_, MAKEINTRESOURCEW(102), IMAGE_ICON, 16, 16, 0);
    n.clsid = kClass;
    n.hwndSink = window_;
    n.pszHTML = html;
    n.pszTitle = u"Kavro Mail";
    return n;
  }
  // Copies the row structures out of the walk. Only their number and ids are read afterwards;
  // strings that a row points to would need copying inside the callback, as the tray and journal
  // walks show for the journal text.
  std::vector<PlatformNotificationRow> Shown() {
    std::vector<PlatformNotificationRow> rows;
    EXPECT_EQ(ERROR_SUCCESS, PlatformUiForEachNotification(
                                 [](void* c, const PlatformNotificationRow& r) {
                                   static_cast<std::vector<PlatformNotificationRow>*>(c)->push_back(r);
                                   return true;
                                 },
                                 &rows));
    return rows;
  }
  TempDeviceRoot root_;
  HINSTANCE lang_ = nullptr;
  HWND window_ = nullptr;
};

TEST_F(ShellNotify, GetDataAnswersNoMatchUntilAddedAndAfterRemoval) {
  SHNOTIFICATIONDATA got = {};
  EXPECT_EQ(SHN_E_NO_MATCH, SHNotificationGetData(&kClass, 2, &got));
  SHNOTIFICATIONDATA n = Notice(2, u"<p>New mail</p><input type=button name='cmd:9' value='Show'>", 0xFFFFFFFFu);
  ASSERT_EQ(ERROR_SUCCESS, SHNotificationAdd(&n));
  ASSERT_EQ(ERROR_SUCCESS, SHNotificationGetData(&kClass, 2, &got));
  EXPECT_EQ(window_, got.hwndSink);
  EXPECT_EQ(0xFFFFFFFFu, got.csDuration);
  // A single changed bit in the class is enough for no match, although id 2 exists under kClass.
  CLSID other = kClass;
  other.Data1 ^= 1;
  EXPECT_EQ(SHN_E_NO_MATCH, SHNotificationGetData(&other, 2, &got));
  ASSERT_EQ(1u, Shown().size());
  EXPECT_EQ(ERROR_SUCCESS, SHNotificationRemove(&kClass, 2));
  // The second removal finds nothing and says so instead of reporting success again.
  EXPECT_EQ(SHN_E_NO_MATCH, SHNotificationRemove(&kClass, 2));
  EXPECT_EQ(SHN_E_NO_MATCH, SHNotificationGetData(&kClass, 2, &got));
  EXPECT_EQ(E_INVALIDARG, SHNotificationAdd(nullptr));
}

// Time is moved by the clock offset, so no test has to sleep. The first notification lasts 1
// second and is gone at an offset of 2000 ms; the second has no end and is still there after an
// hour.
TEST_F(ShellNotify, ANotificationWhoseDurationHasPassedIsDropped) {
  SHNOTIFICATIONDATA wake = Notice(3, u"<p>Waking up to poll server</p>", 1);
  wake.grfFlags = SHNF_DISPLAYON | SHNF_SILENT;
  SHNOTIFICATIONDATA mail = Notice(2, u"<p>mail</p>", 0xFFFFFFFFu);
  ASSERT_EQ(ERROR_SUCCESS, SHNotificationAdd(&wake));
  ASSERT_EQ(ERROR_SUCCESS, SHNotificationAdd(&mail));
  SHNOTIFICATIONDATA got = {};
  EXPECT_EQ(ERROR_SUCCESS, SHNotificationGetData(&kClass, 3, &got));
  // Both flags come back unchanged: 0x10 for SHNF_DISPLAYON and 0x20 for SHNF_SILENT.
  EXPECT_EQ(0x30u, got.grfFlags);
  PlatformSetClockOffsetMs(2000);
  EXPECT_EQ(SHN_E_NO_MATCH, SHNotificationGetData(&kClass, 3, &got));
  EXPECT_EQ(ERROR_SUCCESS, SHNotificationGetData(&kClass, 2, &got));
  PlatformSetClockOffsetMs(3600 * 1000);
  ASSERT_EQ(1u, Shown().size());
  EXPECT_EQ(2u, Shown()[0].id);
}

TEST_F(ShellNotify, APressedButtonReachesTheSinkAsACommandAndOkCarriesTheId) {
  // The two inputs quote their names differently, one with single and one with double quotes, and
  // both must be recognised as commands.
  SHNOTIFICATIONDATA n =
      Notice(77, u"<p>x</p><input type=button name='cmd:10' value='Ok'><input name=\"cmd:8\">", 0xFFFFFFFFu);
  ASSERT_EQ(ERROR_SUCCESS, SHNotificationAdd(&n));
  // No input is named cmd:9, so the press is refused. A notification id that doesn't exist gives
  // ERROR_NOT_FOUND instead.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), PlatformUiPressNotification(77, 9));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), PlatformUiPressNotification(77, 1));  // not "cmd:10"
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), PlatformUiPressNotification(78, 10));
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiPressNotification(77, 10));
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiPressNotification(77, 8));
  MSG msg = {};
  ASSERT_TRUE(PeekMessageW(&msg, window_, 0, 0, PM_REMOVE));
  EXPECT_EQ(WM_COMMAND, msg.message);
  EXPECT_EQ(10u, msg.wParam);
  // The Ok button's command carries the notification id in lParam, here 77; the other command
  // carries 0. The messages arrive in the order of the presses.
  EXPECT_EQ(77, msg.lParam);
  ASSERT_TRUE(PeekMessageW(&msg, window_, 0, 0, PM_REMOVE));
  EXPECT_EQ(8u, msg.wParam);
  EXPECT_EQ(0, msg.lParam);
  // Nothing else is queued, so the three refused presses posted no message.
  EXPECT_FALSE(PeekMessageW(&msg, window_, 0, 0, PM_REMOVE));
}

TEST_F(ShellNotify, TrayIconsAreAddedModifiedAndDeletedAndTheJournalShowsEachChange) {
  NOTIFYICONDATAW tray = {};
  tray.cbSize = sizeof(tray);
  tray.hWnd = window_;
  tray.uID = 1;
  tray.uFlags = NIF_MESSAGE | NIF_ICON;
  tray.uCallbackMessage = 0x400;
  tray.hIcon = LoadImageW(lang_, MAKEINTRESOURCEW(116), IMAGE_ICON, 16, 16, 0);
  // An icon must be added before it can be modified, and adding the same window and id twice
  // fails.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &tray));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &tray));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &tray));
  tray.hIcon = LoadImageW(lang_, MAKEINTRESOURCEW(102), IMAGE_ICON, 16, 16, 0);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &tray));
  std::vector<PlatformTrayRow> rows;
  // The rows are cleared first, so each call shows the present state and not a sum of walks.
  auto list = [&] {
    rows.clear();
    PlatformUiForEachTray(
        [](void* c, const PlatformTrayRow& r) {
          static_cast<std::vector<PlatformTrayRow>*>(c)->push_back(r);
          return true;
        },
        &rows);
  };
  list();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(102u, rows[0].icon);
  EXPECT_EQ(0x400u, rows[0].callback);
  // A tap names the icon by process, window and icon id. The window is taken from the row, as an
  // outside tool would have it.
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiTapTray(getpid(), rows[0].window, 1));
  MSG msg = {};
  ASSERT_TRUE(PeekMessageW(&msg, window_, 0, 0, PM_REMOVE));
  // The owner gets its own callback message, with the icon id in wParam.
  EXPECT_EQ(0x400u, msg.message);
  EXPECT_EQ(1u, msg.wParam);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &tray));
  list();
  EXPECT_TRUE(rows.empty());
  std::vector<std::string> texts;
  PlatformUiJournalForEach(
      0,
      [](void* c, const UiJournalRow& r) {
        if (std::string(r.kind) == "tray") static_cast<std::vector<std::string>*>(c)->push_back(r.text);
        return true;
      },
      &texts);
  // Three rows for the add, the image change and the delete: the two refused calls and the tap
  // leave no tray row.
  ASSERT_EQ(3u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("add icon 1")) << texts[0];
  EXPECT_NE(std::string::npos, texts[1].find("image 102")) << texts[1];
  EXPECT_NE(std::string::npos, texts[2].find("delete")) << texts[2];
}

TEST_F(ShellNotify, RowsOfAnEndedProcessAreSwept) {
  // The child writes its rows under its own process id and ends without removing them. It leaves
  // through _exit, so destructors and the test framework's exit work, including the teardown of
  // the shared device root, don't run twice. Its exit code is 0 only if both rows were added.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NOTIFYICONDATAW tray = {};
    tray.hWnd = window_;  // the window table came along with the fork
    tray.uID = 5;
    tray.uFlags = NIF_MESSAGE;
    tray.uCallbackMessage = 0x401;
    SHNOTIFICATIONDATA n = Notice(9, u"<p>child</p>", 0xFFFFFFFFu);
    _exit(Shell_NotifyIconW(NIM_ADD, &tray) && SHNotificationAdd(&n) == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id would still exist as a zombie, and its
  // rows could pass for those of a living process.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SHNOTIFICATIONDATA mine = Notice(4, u"<p>mine</p>", 0xFFFFFFFFu);
  ASSERT_EQ(ERROR_SUCCESS, SHNotificationAdd(&mine));
  std::vector<PlatformNotificationRow> rows = Shown();
  ASSERT_EQ(1u, rows.size());
  // Only the parent's notification is left; id 9 went with the child.
  EXPECT_EQ(4u, rows[0].id);
  int trays = 0;
  // The comma expression adds one to the count and then returns true to go on with the walk.
  PlatformUiForEachTray([](void* c, const PlatformTrayRow&) { return ++*static_cast<int*>(c), true; }, &trays);
  EXPECT_EQ(0, trays);
}

}  // namespace
