// The status window: the log's lines, the progress bar, the provisioning
// views and their start page, the show-at-start-up value and the background
// start, and what the device tool shows of it.
#include "controller/status_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "controller/resource_ids.h"
#include "foundation/system.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/ui_journal_control.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"
#include "support/test_window.h"
#include "support/tool_runner.h"
#include "trace_capture.h"

namespace {

// The status dialog as the language library defines it.
const char kLanguage[] =
    "tovlang 1\n"
    "dialog 117 0 0 240 268 \"Kavro Mail\"\n"
    "  control 1010 static 4 4 232 14 \"\"\n"
    "  control 1018 progress 4 4 232 14 \"\"\n"
    "  control 1009 listbox 4 22 232 206 \"\"\n"
    "  control 1023 static 4 22 232 60 \"\"\n"
    "  control 1021 static 4 90 232 18 \"\"\n"
    "  control 1022 static 4 110 232 18 \"\"\n"
    "  control 1014 checkbox 4 234 232 14 \"Show at start-up\"\n"
    "end\n";

// Eight groups of five with seven hyphens make 47 characters, the only length the window is shown
// to split. The first 23 go to one code line, the hyphen between the halves to neither, and the
// last 23 to the other.
const WCHAR kCode[] = u"PO6GN-6QVBE-AAAAI-CAMCA-KBQHB-AEQUC-YMBUH-A7F7U";

// 2026-12-15 10:07:00 UTC, a Tuesday; the device zone is UTC.
FILETIME At10h07() {
  // SYSTEMTIME puts the day of the week before the day of the month, so the 2 is Tuesday (Sunday
  // is 0) and the 15 is the date.
  SYSTEMTIME st = {2026, 12, 2, 15, 10, 7, 0, 0};
  FILETIME ft = {};
  SystemTimeToFileTime(&st, &ft);
  return ft;
}

std::string Narrow(const std::u16string& s) { return FakePaldHost::Narrow(s.c_str()); }

// Each test gets a new fixture object, and with it a new device root and host. The status windows
// are locals of the test bodies, so they are gone before TearDown destroys the main window and
// closes the language library they were given.
class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FILETIME now = At10h07();
    // With the clock frozen, each log line's time is predictable, and the tests can compare whole
    // lines that start with "10:07".
    PlatformFreezeClock(&now);
    // The length leaves out the literal's closing NUL, which is not part of the library text.
    lang_ = PlatformResourceOpenText(kLanguage, sizeof(kLanguage) - 1, nullptr, 0);
    ASSERT_NE(nullptr, lang_);
    main_ = MakeTestWindow(u"StatusTestMain");
    ASSERT_NE(nullptr, main_);
    ShowWindow(main_, SW_SHOW);
    // The first "%s" takes the product name and the second the install address. Texts the fixture
    // does not set are expected as "#" and their number, such as "#30009".
    host_.strings[IDS_PROVISIONING_CODE] = u"To set up %s, go to %s and enter this code:";
  }
  void TearDown() override {
    DestroyWindow(main_);
    PlatformResourceClose(lang_);
    PlatformFreezeClock(nullptr);
  }

  // Writes the value straight to the registry, so a test can set it before any window exists. A
  // failed ASSERT here leaves only this helper; the calling test goes on, though it is marked as
  // failed.
  void SetAtStartup(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegWriteDword(key, u"StatusAtStartup", value);
    RegCloseKey(key);
  }

  // Reads the list back through list box messages, oldest line first. A negative count, as LB_ERR
  // is, skips the loop and gives an empty vector. The buffer is larger than the 255 characters a
  // line is cut to.
  std::vector<std::string> Lines(HWND dialog) {
    std::vector<std::string> out;
    LRESULT n = SendDlgItemMessageW(dialog, kStatusLogList, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      WCHAR line[512] = {};
      SendDlgItemMessageW(dialog, kStatusLogList, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line));
      out.push_back(Narrow(line));
    }
    return out;
  }
  // The buffer starts zeroed, so a control that yields no text reads as an empty string.
  std::string Text(HWND dialog, int id) {
    WCHAR text[512] = {};
    GetDlgItemTextW(dialog, id, text, 512);
    return Narrow(text);
  }
  bool Visible(HWND dialog, int id) { return IsWindowVisible(GetDlgItem(dialog, id)) != FALSE; }

  // "kind|title|text" of every journal row.
  std::string Journal() {
    std::string all;
    // The callback captures nothing, because it travels as a plain function with a context
    // pointer; the string to fill therefore goes through the void pointer. Returning true asks for
    // the next row.
    PlatformUiJournalForEach(
        0,
        [](void* c, const UiJournalRow& r) {
          *static_cast<std::string*>(c) += std::string(r.kind) + "|" + r.title + "|" + r.text + "\n";
          return true;
        },
        &all);
    return all;
  }
  // Counts the places where "launch|" is followed directly by the given text, so that text must
  // match from the start of the title and may run on past the "|" into the row's text. An empty
  // argument counts every launch.
  int Launches(const std::string& what) {
    std::string j = Journal();
    int n = 0;
    // Stepping one past each hit keeps find from returning the same one again.
    for (size_t at = 0; (at = j.find("launch|" + what, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the device root, declared first, outlasts the host.
  TempDeviceRoot root_;
  FakePaldHost host_;
  HINSTANCE lang_ = nullptr;
  HWND main_ = nullptr;
};

// Nothing has written StatusAtStartup on this new root, so the test also fixes the default: a
// missing value counts as "show".
TEST_F(StatusWindowTest, StartsWithTheInitialTextTheBoxCheckedAndTheMainWindowShown) {
  TovStatusWindow w(nullptr, &host_, lang_, main_, u"");
  ASSERT_NE(nullptr, w.dialog());
  EXPECT_EQ("#30008", Text(w.dialog(), kStatusText));
  EXPECT_EQ(static_cast<UINT>(BST_CHECKED), IsDlgButtonChecked(w.dialog(), kStatusAtStartupBox));
  EXPECT_TRUE(IsWindowVisible(w.dialog()));
  EXPECT_TRUE(IsWindowVisible(main_));
  EXPECT_FALSE(w.HideIfBackground());
}

TEST_F(StatusWindowTest, CancelHidesTheDialogAndHelpOpensTheHelpViewer) {
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  SendMessageW(w.dialog(), WM_COMMAND, IDCANCEL, 0);
  EXPECT_FALSE(IsWindowVisible(w.dialog()));
  EXPECT_TRUE(IsWindowVisible(main_));
  // The dialog still answers after Cancel, which shows that it was hidden and not destroyed.
  SendMessageW(w.dialog(), 0x0053 /* WM_HELP */, 0, 0);
  EXPECT_EQ(1, Launches("\\Windows\\peghelp.exe|quorlinhelp.htm#Main_Contents")) << Journal();
}

TEST_F(StatusWindowTest, ALineWithLineFeedsGivesOneLineAPieceAndOnlyTheFirstHasTheTime) {
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  // Empty pieces are dropped, so this gives three lines. The next call, with line feeds alone,
  // adds nothing, and in "\nd\n" the empty first piece does not use up the time: it goes to "d".
  w.AddLogLine(u"a\nb\n\nc");
  w.AddLogLine(u"\n\n");
  w.AddLogLine(u"\nd\n");
  std::vector<std::string> expected = {"10:07 a", "            b", "            c", "10:07 d"};
  EXPECT_EQ(expected, Lines(w.dialog()));
  // The selection follows the newest line, here index 3 of four.
  EXPECT_EQ(3, SendDlgItemMessageW(w.dialog(), kStatusLogList, LB_GETCURSEL, 0, 0));
}

TEST_F(StatusWindowTest, TheHundredAndFirstLineDropsTheOldestAndLongLinesAreCut) {
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  for (int i = 1; i <= 101; ++i) w.AddLogLine(FakePaldHost::Widen("line " + std::to_string(i)).c_str());
  std::vector<std::string> lines = Lines(w.dialog());
  ASSERT_EQ(100u, lines.size());
  EXPECT_EQ("10:07 line 2", lines.front());
  EXPECT_EQ("10:07 line 101", lines.back());
  // The selection is still on the last line after the oldest has been dropped.
  EXPECT_EQ(99, SendDlgItemMessageW(w.dialog(), kStatusLogList, LB_GETCURSEL, 0, 0));

  // 300 characters: the time and the blank count towards the 255.
  std::u16string long_text(300, u'x');
  // This call adds two lines to a full list, so two old ones go and the new ones sit at 98 and 99.
  // "10:07 " takes 6 characters and leaves 249 of the 255; the indent takes 12 and leaves 243.
  w.AddLogLine((long_text + u"\n" + long_text).c_str());
  lines = Lines(w.dialog());
  ASSERT_EQ(100u, lines.size());
  EXPECT_EQ("10:07 " + std::string(249, 'x'), lines[98]);
  EXPECT_EQ(std::string(12, ' ') + std::string(243, 'x'), lines[99]);
}

// Both controls have the same rectangle in the dialog, so just one of them may be visible at a
// time.
TEST_F(StatusWindowTest, ProgressTakesThePlaceOfTheStatusTextWhileItRuns) {
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  HWND d = w.dialog();
  w.ShowProgress(40);
  EXPECT_TRUE(Visible(d, kStatusProgress));
  EXPECT_FALSE(Visible(d, kStatusText));
  w.SetProgress(25);
  EXPECT_EQ(25, SendDlgItemMessageW(d, kStatusProgress, PBM_GETPOS, 0, 0));
  w.HideProgress();
  EXPECT_FALSE(Visible(d, kStatusProgress));
  EXPECT_TRUE(Visible(d, kStatusText));
  // Hiding also puts the position back to 0, so the 25 does not show up in the next run.
  EXPECT_EQ(0, SendDlgItemMessageW(d, kStatusProgress, PBM_GETPOS, 0, 0));
  // A total of 0 gives no bar, and the status text stays.
  w.ShowProgress(0);
  EXPECT_FALSE(Visible(d, kStatusProgress));
  EXPECT_TRUE(Visible(d, kStatusText));
}

// One step of the view sequence: the arguments, then the visible controls,
// whether the main window was shown, and how many start pages have opened so
// far.
struct ViewStep {
  bool code, no_link, docked;
  bool list, message, code_lines, main_shown;
  // Only the start of the message is compared; null skips the comparison.
  const char* message_text;
  int start_pages;
};

TEST_F(StatusWindowTest, ProvisioningViewSequenceOpensTheStartPageOncePerChangeIntoTheCodeView) {
  // The order of the rows matters: each step is judged against the view the step before it left.
  // The count goes from 1 to 2 and from 2 to 3 only where another view came between two code
  // views.
  const ViewStep steps[] = {
      {true, false, false, false, true, true, false,
       "To set up Kavro Mail, go to www.kavromail.example/install and enter", 1},
      {true, false, false, false, true, true, false, "To set up", 1},  // same arguments: nothing changes
      {false, true, false, false, true, false, false, "#30009", 1},
      {false, false, true, false, true, false, false, "#30011", 1},
      {false, true, true, false, true, false, false, "#30011", 1},  // docked wins
      {true, false, false, false, true, true, false, "To set up", 2},
      {false, false, false, true, false, false, true, nullptr, 2},
      {false, false, false, true, false, false, false, nullptr, 2},  // unchanged: the main window stays hidden
      {true, false, false, false, true, true, false, "To set up", 3},
  };
  // One window serves all steps, since it is the window that remembers the last state.
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  HWND d = w.dialog();
  int i = 0;
  for (const ViewStep& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    // Hidden before each step, so that a visible main window afterwards can only come from this
    // step.
    ShowWindow(main_, SW_HIDE);
    w.ShowProvisioningState(s.code ? kCode : nullptr, s.no_link, s.docked);
    EXPECT_EQ(s.list, Visible(d, kStatusLogList));
    EXPECT_EQ(s.message, Visible(d, kStatusMessage));
    EXPECT_EQ(s.code_lines, Visible(d, kStatusCodeLine1));
    EXPECT_EQ(s.code_lines, Visible(d, kStatusCodeLine2));
    if (s.message_text) {
      EXPECT_EQ(0u, Text(d, kStatusMessage).find(s.message_text)) << Text(d, kStatusMessage);
    }
    EXPECT_EQ(s.main_shown, IsWindowVisible(main_) != FALSE);
    EXPECT_EQ(s.start_pages, Launches("")) << Journal();
  }
  EXPECT_EQ("PO6GN-6QVBE-AAAAI-CAMCA", Text(d, kStatusCodeLine1));
  EXPECT_EQ("KBQHB-AEQUC-YMBUH-A7F7U", Text(d, kStatusCodeLine2));
  // The journal keeps the address but has "***" where the code would be.
  EXPECT_NE(std::string::npos, Journal().find("https://www.kavromail.example/quorlinlite/startPage.do?ac=***"));
}

TEST_F(StatusWindowTest, ACodeThatIsNot47CharactersShowsInNeitherLineButStillOpensTheStartPage) {
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  w.ShowProvisioningState(u"ABCDE-FGHIJ", false, false);
  EXPECT_EQ("", Text(w.dialog(), kStatusCodeLine1));
  EXPECT_EQ("", Text(w.dialog(), kStatusCodeLine2));
  EXPECT_EQ(1, Launches(""));
}

TEST_F(StatusWindowTest, RegressionStartPageEscapesACodeThatCouldAddQueryParameters) {
  // The address the browser gets carries the code as one query value.
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  // Unescaped, "&" would start a second parameter and "#" would end the query and begin a
  // fragment.
  w.ShowProvisioningState(u"AB&x=1#f", false, false);
  std::string j = Journal();
  EXPECT_EQ(std::string::npos, j.find("&x=1")) << j;
  EXPECT_EQ(std::string::npos, j.find("#f")) << j;
  // Without this check the two above would also pass if no page had opened.
  EXPECT_NE(std::string::npos, j.find("startPage.do?ac=")) << j;
}

TEST_F(StatusWindowTest, TheProvisioningCodeNeverReachesTheJournalOrTheTraceLog) {
  TraceCapture capture(root_, 9);
  {
    TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
    w.AddLogLine(u"Provisioning");
    w.ShowProvisioningState(kCode, false, false);
    // Leaving the code view is covered too, not just entering it.
    w.ShowProvisioningState(nullptr, false, false);
  }
  // Read after the inner block, so whatever the window traces while it is destroyed is included.
  std::string trace = capture.Finish();
  // Proves that the capture worked; an empty log would pass the searches below.
  EXPECT_NE(std::string::npos, trace.find("< Provisioning >")) << trace;
  std::string journal = Journal();
  EXPECT_NE(std::string::npos, journal.find("launch|")) << journal;
  // Two groups from each half of the code, so a leak of either code line alone is found.
  for (const char* part : {"PO6GN", "6QVBE", "A7F7U", "KBQHB"}) {
    EXPECT_EQ(std::string::npos, journal.find(part)) << journal;
    EXPECT_EQ(std::string::npos, trace.find(part)) << trace;
  }
}

TEST_F(StatusWindowTest, TheCheckBoxWritesStatusAtStartupAndTheNextStartStaysHidden) {
  {
    TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
    // The tool side names a dialog by its window handle, passed as an integer.
    int64_t model = reinterpret_cast<intptr_t>(w.dialog());
    ASSERT_EQ(ERROR_SUCCESS, PlatformUiChoose("dialog", getpid(), model, kStatusAtStartupBox));
    MSG msg = {};
    // The choice arrives as two queued messages, and both must be dispatched before the registry
    // value is read.
    for (int i = 0; i < 2; ++i) {  // BM_SETCHECK, then WM_COMMAND
      ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
      DispatchMessageW(&msg);
    }
    EXPECT_EQ(0u, TovStatusWindow::ReadStatusAtStartup());
    ASSERT_EQ(ERROR_SUCCESS, PlatformUiChoose("dialog", getpid(), model, kStatusAtStartupBox));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
      DispatchMessageW(&msg);
    }
    EXPECT_EQ(1u, TovStatusWindow::ReadStatusAtStartup());
    TovStatusWindow::WriteStatusAtStartup(0);
  }
  TovStatusWindow next(nullptr, &host_, lang_, main_, nullptr);
  // A stored 0 is enough to start hidden, without any switch on the command line.
  EXPECT_FALSE(IsWindowVisible(main_));
  EXPECT_EQ(static_cast<UINT>(BST_UNCHECKED), IsDlgButtonChecked(next.dialog(), kStatusAtStartupBox));
  next.Show();
  EXPECT_TRUE(IsWindowVisible(main_));
  // Show does not end the background state: the window still counts as started in the background
  // and hides the main window again.
  EXPECT_TRUE(next.HideIfBackground());
  EXPECT_FALSE(IsWindowVisible(main_));
}

TEST_F(StatusWindowTest, BackgroundAnywhereInTheCommandLineHidesTheMainWindowEvenWhenStatusAtStartupIs1) {
  // With 1 stored, a hidden main window can only be due to the command line. The match is
  // case-sensitive, and a null command line acts like an empty one.
  SetAtStartup(1);
  struct Case {
    const WCHAR* command_line;
    bool hidden;
  } cases[] = {
      {u"/BACKGROUND", true}, {u"-x /BACKGROUND -y", true}, {u"", false}, {nullptr, false}, {u"/background", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line ? Narrow(c.command_line) : "(null)");
    // An earlier case may have left the main window hidden.
    ShowWindow(main_, SW_SHOW);
    TovStatusWindow w(nullptr, &host_, lang_, main_, c.command_line);
    EXPECT_EQ(c.hidden, !IsWindowVisible(main_));
    EXPECT_EQ(c.hidden, w.HideIfBackground());
  }
  EXPECT_EQ(1u, TovStatusWindow::ReadStatusAtStartup());  // the switch leaves the value alone
}

TEST_F(StatusWindowTest, WithoutTheDialogEveryOperationDoesNothing) {
  // A valid library of 10 characters, the header line alone, so there is no dialog 117 to create.
  HINSTANCE empty = PlatformResourceOpenText("tovlang 1\n", 10, nullptr, 0);
  ASSERT_NE(nullptr, empty);
  {
    TovStatusWindow w(nullptr, &host_, empty, main_, nullptr);
    EXPECT_EQ(nullptr, w.dialog());
    w.AddLogLine(u"a");
    w.ShowProgress(3);
    w.SetProgress(1);
    w.HideProgress();
    w.SetStatusText(u"x");
    w.ShowProvisioningState(kCode, false, false);
    // Even a full code opens no start page when there is no dialog.
    EXPECT_EQ(0, Launches(""));
  }
  PlatformResourceClose(empty);
}

TEST_F(StatusWindowTest, TheDeviceToolShowsTheTextTheLinesTheProgressAndTheCheckBox) {
  TovStatusWindow w(nullptr, &host_, lang_, main_, nullptr);
  w.SetStatusText(u"Connected");
  w.AddLogLine(u"Mail sent\nto bob");
  w.ShowProgress(50);
  w.SetProgress(20);
  std::string out;
  // The tool runs as a process of its own, so it sees only what this process makes visible to
  // others.
  ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "ui dialogs", &out));
  std::string pid = "\"pid\":" + std::to_string(getpid());
  // Finds the row by process and control id, since other processes may have dialogs too. The comma
  // after the id keeps 117 from matching 1170. No match gives an empty string, which fails the
  // expectation that uses it.
  auto row = [&](uint32_t id) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find(pid) != std::string::npos && line.find("\"id\":" + std::to_string(id) + ",") != std::string::npos)
        return line;
    return std::string();
  };
  EXPECT_NE(std::string::npos, row(117).find("\"text\":\"Kavro Mail\"")) << out;
  // The text is still reported although the progress bar has taken its place on screen.
  EXPECT_NE(std::string::npos, row(kStatusText).find("\"text\":\"Connected\"")) << out;
  EXPECT_NE(std::string::npos, row(kStatusLogList).find("\"text\":\"10:07 Mail sent\\u000a            to bob\""))
      << out;
  EXPECT_NE(std::string::npos, row(kStatusProgress).find("\"value\":20")) << out;
  EXPECT_NE(std::string::npos, row(kStatusAtStartupBox).find("\"state\":5")) << out;  // visible, checked
}

}  // namespace
