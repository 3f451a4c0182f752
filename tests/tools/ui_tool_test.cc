// tovdevice ui: the tool prints the journal another process wrote and
// scripts the answers of its boxes.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/shell_dialog.h"
#include "platform/shell_menu.h"
#include "platform/shell_notify.h"
#include "platform/ui_journal.h"
#include "support/device_root.h"
#include "support/test_window.h"
#include "support/tool_runner.h"

namespace {

// Polls cond for up to five seconds.
template <typename Cond>
bool WaitFor(Cond cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  // One last try, for a condition that came true during the final sleep.
  return cond();
}

// Exit code 1 stands for a target that can't be pressed, clicked or chosen, 2 for wrong arguments.
int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

TEST(UiTool, AnAnswerScriptedByTheToolIsTakenByTheBoxItNamesAndTheJournalShowsIt) {
  TempDeviceRoot root;
  // The word is matched against part of a box's text and has to be scripted before the box comes
  // up, as MessageBoxW is answered within the call.
  ASSERT_EQ(0, Tool("ui answer 'Suspend' yes"));
  // This text doesn't contain "Suspend", so the box gets No and the scripted answer stays for the
  // next one.
  EXPECT_EQ(IDNO, MessageBoxW(nullptr, u"Clear the calendar?", u"Kavro Mail", MB_YESNO));
  EXPECT_EQ(IDYES, MessageBoxW(nullptr, u"Suspend Kavro Mail?", u"Kavro Mail", MB_YESNO | MB_ICONQUESTION));
  ASSERT_GT(UiJournalAppend({"launch", nullptr, u"http://start.example/?ac=TOPSECRET", 0, 0}), 0);
  std::string out;
  ASSERT_EQ(0, Tool("ui journal", &out));
  // Style 36 is MB_YESNO, 4, plus MB_ICONQUESTION, 32; answer 6 is IDYES.
  EXPECT_NE(
      std::string::npos,
      out.find("\"style\":36,\"answer\":6,\"kind\":\"messagebox\",\"title\":\"Kavro Mail\",\"text\":\"Suspend Kavro "
               "Mail?\"}\n"))
      << out;
  // The nine characters after "ac=" come out as nine stars, so the length stays visible but the
  // value doesn't.
  EXPECT_NE(std::string::npos, out.find("\"text\":\"http://start.example/?ac=*********\"")) << out;
  EXPECT_EQ(std::string::npos, out.find("TOPSECRET"));
  // The journal holds three entries by now, two boxes and the launch: after 2 one is left, after 1
  // two are left.
  ASSERT_EQ(0, Tool("ui journal --after 2", &out));
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
  ASSERT_EQ(0, Tool("ui follow --after 1 --for 300", &out));
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_EQ(2, Tool("ui answer x maybe"));
  EXPECT_EQ(2, Tool("ui journal --after"));
}

TEST(UiTool, ANotificationButtonPressedFromTheToolReachesTheSinkWindowOfThisProcess) {
  TempDeviceRoot root;
  HWND sink = MakeTestWindow(u"UiToolSink");
  ASSERT_NE(nullptr, sink);
  SHNOTIFICATIONDATA n = {};
  n.dwID = 2;
  n.csDuration = 0xFFFFFFFFu;
  // The window that is to get the command when a button of the notification is pressed.
  n.hwndSink = sink;
  // The button's name carries the command number: cmd:9 must arrive as WM_COMMAND with 9. The
  // grouped code must not appear in the tool's listing.
  n.pszHTML = u"<p>New mail, code ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-Z2345-67ABC-DEFGH</p><input name='cmd:9'>";
  n.pszTitle = u"Kavro Mail";
  ASSERT_EQ(ERROR_SUCCESS, SHNotificationAdd(&n));
  std::string out;
  ASSERT_EQ(0, Tool("ui notifications", &out));
  EXPECT_NE(std::string::npos, out.find("\"id\":2,")) << out;
  EXPECT_EQ(std::string::npos, out.find("ABCDE")) << out;
  // A wrong notification and then a wrong button, both before the real press: had either got
  // through, the first message read below would be the wrong one.
  EXPECT_EQ(1, Tool("ui press 3 cmd:9"));
  EXPECT_EQ(1, Tool("ui press 2 cmd:10"));
  ASSERT_EQ(0, Tool("ui press 2 cmd:9"));
  // The tool announced the change to this process, whose listener delivers it.
  MSG msg = {};
  // Each round delivers waiting changes and then looks for a message to the sink. PM_REMOVE leaves
  // the message in msg for the checks that follow.
  ASSERT_TRUE(WaitFor([&] {
    PlatformUiDeliverChanges();
    return PeekMessageW(&msg, sink, 0, 0, PM_REMOVE) != FALSE;
  }));
  EXPECT_EQ(WM_COMMAND, msg.message);
  EXPECT_EQ(9u, msg.wParam);
  ASSERT_EQ(0, Tool("ui journal", &out));
  EXPECT_NE(std::string::npos, out.find("\"kind\":\"notification-pressed\"")) << out;
  DestroyWindow(sink);
}

// FALSE leaves the message to the default dialog handling.
BOOL StatusProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST(UiTool, TheToolShowsDialogsAndMenusAndItsClicksReachTheOwner) {
  TempDeviceRoot root;
  const char text[] =
      "tovlang 1\ndialog 117 0 0 240 268 \"Kavro Mail\"\n  control 1010 static 0 0 1 1 \"\"\n"
      "  control 1014 checkbox 0 0 1 1 \"Show\"\nend\n";
  // sizeof counts the terminating NUL, which is not part of the resource text.
  HINSTANCE lang = PlatformResourceOpenText(text, sizeof(text) - 1, nullptr, 0);
  ASSERT_NE(nullptr, lang);
  HWND dialog = CreateDialogParamW(lang, MAKEINTRESOURCEW(117), nullptr, StatusProc, 0);
  ASSERT_NE(nullptr, dialog);
  // The template gives this control an empty text, so "Connected" in the tool's list has to come
  // from the live dialog.
  SetDlgItemTextW(dialog, 1010, u"Connected");
  HWND owner = MakeTestWindow(u"UiToolMenuOwner");
  HMENU popup = CreatePopupMenu();
  AppendMenuW(popup, MF_STRING, 1013, u"Status");
  AppendMenuW(popup, MF_STRING | MF_GRAYED, 1011, u"Settings");
  // The call must return with the menu still up, since the tool lists it and chooses from it
  // afterwards.
  ASSERT_TRUE(TrackPopupMenuEx(popup, 0, 0, 0, owner, nullptr));

  std::string out;
  ASSERT_EQ(0, Tool("ui dialogs", &out));
  EXPECT_NE(std::string::npos, out.find("\"id\":1010,\"class\":\"static\",\"state\":1,\"value\":0")) << out;
  EXPECT_NE(std::string::npos, out.find("\"text\":\"Connected\"")) << out;
  ASSERT_EQ(0, Tool("ui menus", &out));
  EXPECT_NE(std::string::npos, out.find("\"text\":\"Settings\"")) << out;
  // The tool finds a dialog or menu by the process id and the handle, both written in decimal.
  std::string pid = std::to_string(getpid());
  std::string dlg = std::to_string(reinterpret_cast<intptr_t>(dialog));
  std::string menu = std::to_string(reinterpret_cast<intptr_t>(popup));
  // A static text can't be clicked and a greyed item can't be chosen: both exist, yet the tool
  // returns 1.
  EXPECT_EQ(1, Tool("ui click " + pid + " " + dlg + " 1010"));
  EXPECT_EQ(1, Tool("ui choose " + pid + " " + menu + " 1011"));
  ASSERT_EQ(0, Tool("ui click " + pid + " " + dlg + " 1014"));
  ASSERT_EQ(0, Tool("ui choose " + pid + " " + menu + " 1013"));
  // The listener delivers the tool's changes; the queue is finite.
  MSG msg = {};
  // The tool's exit code doesn't show that the click has arrived. This process has to deliver it
  // and dispatch its messages before the checkbox reads as checked.
  EXPECT_TRUE(WaitFor([&] {
    PlatformUiDeliverChanges();
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return IsDlgButtonChecked(dialog, 1014) == static_cast<UINT>(BST_CHECKED);
  }));
  DestroyMenu(popup);
  DestroyWindow(dialog);
  DestroyWindow(owner);
  // The resource goes last, after the dialog made from it.
  PlatformResourceClose(lang);
}

}  // namespace
