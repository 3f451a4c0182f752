// Menus and dialogs as models: what the calls do to them, what the store
// shows of them, and choices made from outside reaching the owner's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell_control.h"
#include "platform/shell_dialog.h"
#include "platform/shell_menu.h"
#include "platform/ui_journal_control.h"
#include "platform/ui_model.h"
#include "support/device_root.h"
#include "support/test_window.h"

namespace {

// Rows come back from the store in the order of this text, and the dialog test reads them by
// index: row 0 is dialog 117, rows 1 to 6 are controls 1010, 1018, 1009, 1021, 1014 and 2. A
// control inserted in the middle shifts the indexes behind it.
const char kText[] =
    "tovlang 1\n"
    "menu 123\n"
    "  popup 40003 \"Menu\"\n"
    "    item 40002 \"Suspend\"\n"
    "    item 40040 \"Clear calendar\"\n"
    "    separator\n"
    "    item 40001 \"Settings\"\n"
    "  end\n"
    "end\n"
    "dialog 117 0 0 240 268 \"Kavro Mail\"\n"
    "  control 1010 static 4 4 232 14 \"\"\n"
    "  control 1018 progress 4 4 232 14 \"\"\n"
    "  control 1009 listbox 4 22 232 206 \"\"\n"
    "  control 1021 static 4 90 232 18 \"\"\n"
    "  control 1014 checkbox 4 234 232 14 \"Show at start-up\"\n"
    "  control 2 button 4 250 60 14 \"Close\"\n"
    "end\n";

// Collects the store's rows of one kind so that they can be read after the walk. The strings are
// copied inside the callback and each row's pointers are then aimed at the copies. The texts
// vector must be empty on entry, because rows are matched to it by index from 0, and must stay
// unchanged while the rows are in use.
std::vector<PlatformModelRow> Rows(const char* kind, std::vector<std::string>* texts) {
  struct Acc {
    std::vector<PlatformModelRow> rows;
    std::vector<std::string>* texts;
    std::vector<std::string> classes;
  } acc{{}, texts, {}};
  // The callback is a plain function pointer and can capture nothing, so the accumulator travels
  // through the void pointer.
  EXPECT_EQ(ERROR_SUCCESS, PlatformUiForEachModel(
                               kind,
                               [](void* c, const PlatformModelRow& r) {
                                 Acc* a = static_cast<Acc*>(c);
                                 a->rows.push_back(r);
                                 a->texts->push_back(r.text);
                                 a->classes.push_back(r.klass);
                                 return true;
                               },
                               &acc));
  static std::vector<std::string> classes;
  // The caller passes no vector for the class names, so they live in a static one. The next call
  // replaces its contents, after which the klass pointers of an earlier result must not be read.
  classes = acc.classes;
  // Pointers are taken only when both vectors have stopped growing: a push_back that reallocates
  // can move the strings and change what c_str() returns.
  for (size_t i = 0; i < acc.rows.size(); ++i) {
    acc.rows[i].text = (*texts)[i].c_str();
    acc.rows[i].klass = classes[i].c_str();
  }
  return acc.rows;
}

// Gives each test a resource module parsed from kText and a main window to own its menus and
// dialogs. The device root is a member, so it exists before SetUp runs and outlasts TearDown.
class ShellModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length leaves out the literal's closing NUL.
    lang_ = PlatformResourceOpenText(kText, sizeof(kText) - 1, nullptr, 0);
    ASSERT_NE(nullptr, lang_);
    main_ = MakeTestWindow(u"ModelTestMain");
    ASSERT_NE(nullptr, main_);
  }
  void TearDown() override {
    DestroyWindow(main_);
    PlatformResourceClose(lang_);
  }
  TempDeviceRoot root_;
  HINSTANCE lang_ = nullptr;
  HWND main_ = nullptr;
};

TEST_F(ShellModels, TheMenuBarsSubMenuIsChangedAsTheControllerDoesAndTheStoreShowsIt) {
  SHMENUBARINFO info = {};
  info.cbSize = sizeof(info);
  info.hwndParent = main_;
  info.nToolBarId = 123;
  info.hInstRes = lang_;
  ASSERT_TRUE(SHCreateMenuBar(&info));
  HMENU sub = reinterpret_cast<HMENU>(SendMessageW(info.hwndMB, SHCMBM_GETSUBMENU, 0, 40003));
  ASSERT_NE(nullptr, sub);
  // The separator counts as an entry: three items and one separator make 4.
  EXPECT_EQ(4, GetMenuItemCount(sub));
  ASSERT_TRUE(ModifyMenuW(sub, 40002, MF_BYCOMMAND | MF_STRING, 40002, u"Resume"));
  // EnableMenuItem returns the state from before the call: 0 while the item is enabled, MF_GRAYED
  // when it is grayed again, and -1 for an id the menu doesn't hold.
  EXPECT_EQ(0u, EnableMenuItem(sub, 40040, MF_BYCOMMAND | MF_GRAYED));
  EXPECT_EQ(static_cast<DWORD>(MF_GRAYED), EnableMenuItem(sub, 40040, MF_BYCOMMAND | MF_GRAYED));
  EXPECT_EQ(static_cast<DWORD>(-1), EnableMenuItem(sub, 49999, MF_BYCOMMAND | MF_GRAYED));
  ASSERT_TRUE(DrawMenuBar(info.hwndMB));
  WCHAR text[32];
  EXPECT_EQ(6, GetMenuStringW(sub, 40002, text, 32, MF_BYCOMMAND));
  EXPECT_EQ(u"Resume", std::u16string(text));

  std::vector<std::string> texts;
  std::vector<PlatformModelRow> rows = Rows("menu", &texts);
  int64_t sub_model = reinterpret_cast<intptr_t>(sub);
  std::string seen;
  // Rows with seq 0 are left out, so only the entries are joined, each as class:id:text and a
  // trailing space. The separator has id 0 and an empty text, which leaves "separator:0:" in the
  // expected string.
  for (const auto& r : rows)
    if (r.model == sub_model && r.seq > 0)
      seen += std::string(r.klass) + ":" + std::to_string(r.item) + ":" + r.text +
              ((r.state & UI_STATE_GRAYED) ? ":gray" : "") + " ";
  EXPECT_EQ("item:40002:Resume item:40040:Clear calendar:gray separator:0: item:40001:Settings ", seen);
  for (const auto& r : rows)
    if (r.model == sub_model) {
      EXPECT_EQ(reinterpret_cast<intptr_t>(main_), r.owner);
    }

  // Chosen from outside: a command to the owner; a grayed item is refused.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), PlatformUiChoose("menu", getpid(), sub_model, 40040));
  // An id that isn't in the menu gets a different error from one that is there but grayed.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), PlatformUiChoose("menu", getpid(), sub_model, 40999));
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiChoose("menu", getpid(), sub_model, 40002));
  MSG msg = {};
  ASSERT_TRUE(PeekMessageW(&msg, main_, 0, 0, PM_REMOVE));
  EXPECT_EQ(WM_COMMAND, msg.message);
  // The whole wParam is compared, so its high word must be 0 as well, as it is for a choice from a
  // menu.
  EXPECT_EQ(40002u, msg.wParam);
  DestroyWindow(info.hwndMB);
  texts.clear();
  // The sub-menu's rows go with the bar that holds it; no DestroyMenu is needed.
  EXPECT_TRUE(Rows("menu", &texts).empty());
}

TEST_F(ShellModels, ThePopupMenuIsBuiltInCodeAndTrackingItWritesAJournalRow) {
  HMENU popup = CreatePopupMenu();
  ASSERT_NE(nullptr, popup);
  ASSERT_TRUE(AppendMenuW(popup, MF_STRING, 1013, u"Status"));
  ASSERT_TRUE(AppendMenuW(popup, MF_STRING, 1011, u"Settings"));
  ASSERT_TRUE(AppendMenuW(popup, MF_SEPARATOR, 0, nullptr));
  ASSERT_TRUE(AppendMenuW(popup, MF_STRING, 1010, u"Suspend"));
  // Replace 1010: remove it by command and append it again.
  ASSERT_TRUE(RemoveMenu(popup, 1010, MF_BYCOMMAND));
  ASSERT_TRUE(AppendMenuW(popup, MF_STRING, 1010, u"Resume"));
  EXPECT_FALSE(RemoveMenu(popup, 1012, MF_BYCOMMAND));
  // Positions count from 0 and include the separator: Status 0, Settings 1, separator 2, and the
  // item appended last at 3.
  EXPECT_EQ(1010u, GetMenuItemID(popup, 3));
  ASSERT_TRUE(TrackPopupMenuEx(popup, TPM_BOTTOMALIGN | TPM_RIGHTALIGN, 240, 268, main_, nullptr));
  // Each menu row overwrites the string, so it ends up holding the newest one.
  std::string last;
  PlatformUiJournalForEach(
      0,
      [](void* c, const UiJournalRow& r) {
        if (std::string(r.kind) == "menu") *static_cast<std::string*>(c) = r.text;
        return true;
      },
      &last);
  EXPECT_EQ("Status | Settings | - | Resume", last);
  ASSERT_TRUE(DestroyMenu(popup));
  // The handle is dead after the first call, so a second destroy fails and the count is -1 rather
  // than 0.
  EXPECT_FALSE(DestroyMenu(popup));
  EXPECT_EQ(-1, GetMenuItemCount(popup));
}

// A dialog procedure gets no context pointer of its own, so its record is static and shared by all
// dialogs that use it. A test must clear it before creating one.
struct DialogLog {
  static std::vector<std::string> seen;
  static BOOL Proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
      seen.push_back("init " + std::to_string(lparam));
      SetWindowTextW(dialog, u"Kavro Mail");
      return TRUE;
    }
    if (message == WM_COMMAND) {
      // The low 16 bits of wParam hold the control's id. The check state is read while the command
      // is being handled, which proves that the box was toggled before its owner was told.
      seen.push_back("command " + std::to_string(wparam & 0xFFFF) + " checked " +
                     std::to_string(IsDlgButtonChecked(dialog, 1014)));
      return TRUE;
    }
    return FALSE;
  }
};
std::vector<std::string> DialogLog::seen;

TEST_F(ShellModels, TheStatusDialogsControlsAreAModelAndAClickFromOutsideReachesTheProcedure) {
  DialogLog::seen.clear();
  HWND dialog = CreateDialogParamW(lang_, MAKEINTRESOURCEW(117), main_, DialogLog::Proc, 42);
  ASSERT_NE(nullptr, dialog);
  EXPECT_EQ(std::vector<std::string>{"init 42"}, DialogLog::seen);
  EXPECT_EQ(nullptr, CreateDialogParamW(lang_, MAKEINTRESOURCEW(118), main_, DialogLog::Proc, 0));
  ASSERT_TRUE(SetDlgItemTextW(dialog, 1010, u"Idle"));
  // LB_ADDSTRING returns the index of the new line, 0 and then 1, while LB_DELETESTRING returns
  // how many lines are left.
  EXPECT_EQ(0, SendDlgItemMessageW(dialog, 1009, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"10:01 Connected")));
  EXPECT_EQ(1, SendDlgItemMessageW(dialog, 1009, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"10:02 New mail")));
  EXPECT_EQ(1, SendDlgItemMessageW(dialog, 1009, LB_DELETESTRING, 0, 0));
  EXPECT_EQ(1, SendDlgItemMessageW(dialog, 1009, LB_GETCOUNT, 0, 0));
  // The range packs the minimum in the low word and the maximum in the high word, here 0 to 50.
  // PBM_SETPOS returns the previous position, so setting 70 answers 20, and the bar then stands at
  // the limit of 50.
  SendDlgItemMessageW(dialog, 1018, PBM_SETRANGE, 0, 50 << 16);
  SendDlgItemMessageW(dialog, 1018, PBM_SETPOS, 20, 0);
  EXPECT_EQ(20, SendDlgItemMessageW(dialog, 1018, PBM_SETPOS, 70, 0));
  EXPECT_EQ(50, SendDlgItemMessageW(dialog, 1018, PBM_GETPOS, 0, 0));
  LOGFONTW lf = {};
  lf.lfHeight = 16;
  lf.lfWeight = FW_BOLD;
  HFONT bold = CreateFontIndirectW(&lf);
  ASSERT_NE(nullptr, bold);
  SendDlgItemMessageW(dialog, 1021, WM_SETFONT, reinterpret_cast<WPARAM>(bold), FALSE);
  ASSERT_TRUE(SetDlgItemTextW(dialog, 1021, u"ABCDE-FGHIJ-KLMNO-PQRST"));  // half of a code
  EXPECT_TRUE(ShowWindow(GetDlgItem(dialog, 1018), SW_HIDE));              // controls start visible
  EXPECT_FALSE(ShowWindow(GetDlgItem(dialog, 1018), SW_HIDE));
  // ShowWindow returns the earlier visibility, so FALSE here means the dialog was created hidden.
  EXPECT_FALSE(ShowWindow(dialog, SW_SHOW));
  SetWindowPos(dialog, nullptr, 0, 0, 240, 216, SWP_NOZORDER);
  WCHAR text[64];
  EXPECT_EQ(23u, GetDlgItemTextW(dialog, 1021, text, 64));  // the process keeps the real text

  std::vector<std::string> texts;
  std::vector<PlatformModelRow> rows = Rows("dialog", &texts);
  // One row for the dialog and one for each of its six controls.
  ASSERT_EQ(7u, rows.size());
  EXPECT_EQ("Kavro Mail", texts[0]);
  EXPECT_EQ(117u, rows[0].item);
  EXPECT_TRUE(rows[0].state & UI_STATE_VISIBLE);
  EXPECT_EQ("Idle", texts[1]);
  EXPECT_EQ(50, rows[2].value);
  EXPECT_FALSE(rows[2].state & UI_STATE_VISIBLE);
  EXPECT_EQ("10:02 New mail", texts[3]);
  EXPECT_EQ("*****-*****-*****-*****", texts[4]);  // the store never holds the code
  EXPECT_TRUE(rows[4].state & UI_STATE_FONT);
  EXPECT_FALSE(rows[5].state & UI_STATE_CHECKED);

  int64_t model = reinterpret_cast<intptr_t>(dialog);
  // Control 1010 is a static text, which can't be clicked.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), PlatformUiChoose("dialog", getpid(), model, 1010));
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiChoose("dialog", getpid(), model, 1014));
  MSG msg = {};
  // One choice takes two messages to arrive, and the procedure has seen the command only after
  // both are dispatched. The null window filter accepts messages for any window of this thread.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&msg);
  }
  EXPECT_EQ("command 1014 checked 1", DialogLog::seen.back());
  texts.clear();
  EXPECT_TRUE(Rows("dialog", &texts)[5].state & UI_STATE_CHECKED);

  // Rows are joined with a newline after each, so a search text ending in a newline matches only
  // where the row ends too.
  std::string journal;
  PlatformUiJournalForEach(
      0,
      [](void* c, const UiJournalRow& r) {
        if (std::string(r.kind) == "dialog") *static_cast<std::string*>(c) += std::string(r.text) + "\n";
        return true;
      },
      &journal);
  EXPECT_NE(std::string::npos, journal.find("117 created Kavro Mail\n")) << journal;
  EXPECT_NE(std::string::npos, journal.find("117/1010 text Idle\n")) << journal;
  EXPECT_NE(std::string::npos, journal.find("117/1009 line 10:02 New mail\n")) << journal;
  EXPECT_NE(std::string::npos, journal.find("117/1014 checked\n")) << journal;
  EXPECT_EQ(std::string::npos, journal.find("ABCDE")) << journal;

  // The dialog goes first because control 1021 still uses the font.
  DestroyWindow(dialog);
  DeleteObject(bold);
  texts.clear();
  EXPECT_TRUE(Rows("dialog", &texts).empty());
}

}  // namespace
