// The UI journal and headless message boxes: masking, JSON text, rows as
// written, scripted and harmless answers.
#include "platform/ui_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_text.h"
#include "platform/shell_box.h"
#include "platform/shell_control.h"
#include "platform/ui_journal_control.h"
#include "support/device_root.h"

namespace {

// Holds its own copies of a journal row's text, so a test can compare rows after the walk that
// read them is over.
struct Row {
  int64_t id;
  std::string kind, title, text;
  int64_t pid;
  uint32_t style;
  int32_t answer;
  std::string json;
};

// Gathers the rows whose id is greater than after. Ids handed out are above 0, so the default
// gives the whole journal. The callback captures nothing and gets the vector through its void
// pointer. A failed walk marks the test as failed but still returns what was gathered.
std::vector<Row> ReadJournal(int64_t after = 0) {
  std::vector<Row> rows;
  EXPECT_EQ(ERROR_SUCCESS, PlatformUiJournalForEach(
                               after,
                               [](void* c, const UiJournalRow& r) {
                                 // This buffer ends with the callback, so the JSON has to be
                                 // copied into the Row's string before returning.
                                 char json[2048];
                                 PlatformUiJournalJson(r, json, sizeof(json));
                                 static_cast<std::vector<Row>*>(c)->push_back(
                                     {r.id, r.kind, r.title, r.text, r.pid, r.style, r.answer, json});
                                 return true;
                               },
                               &rows));
  return rows;
}

std::string Quote(const std::string& s) {
  char out[256];
  size_t n = JsonQuote(s.data(), s.size(), out, sizeof(out));
  EXPECT_LT(n, sizeof(out));
  return out;
}

TEST(JsonText, QuotesEscapesAndReplacesMalformedBytes) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\u000a\""},
      {std::string("\x01\x7f", 2), "\"\\u0001\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // UTF-8 passes
      {"\xc3", "\"\\ufffd\""},                        // cut sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.out, Quote(c.in)) << c.in;
}

TEST(JsonText, CutOutputIsTerminatedAndTheFullLengthIsReported) {
  char out[5];
  // Six letters and two quotes make 8, the terminator not counted. Five bytes of room hold the
  // opening quote, three letters and the terminator. With no buffer at all the call just measures.
  EXPECT_EQ(8u, JsonQuote("abcdef", 6, out, sizeof(out)));
  EXPECT_STREQ("\"abc", out);
  EXPECT_EQ(8u, JsonQuote("abcdef", 6, nullptr, 0));
}

TEST(JsonText, WideTextBecomesUtf8WithPairsJoinedAndLoneSurrogatesReplaced) {
  char out[32];
  // 0xD83D and 0xDE00 join to U+1F600, four bytes in UTF-8. The 0xDC00 after them has no partner
  // and becomes U+FFFD. The length 5 leaves out the closing zero.
  const WCHAR text[] = {u'e', 0x00E9, 0xD83D, 0xDE00, 0xDC00, 0};
  JsonUtf8FromWide(text, 5, out, sizeof(out));
  EXPECT_STREQ("e\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", out);
}

// Masking keeps the length, one star per character. The value of ac is hidden whatever the case of
// the name, up to & or #, while back=1 stays. Codes are hidden in runs of four groups of five:
// eight groups are two runs, three groups are left alone, and a run may start right after another
// letter.
TEST(UiJournal, SecretsAreMaskedInTheStoredRow) {
  TempDeviceRoot root;
  const struct {
    const char16_t* in;
    const char* stored;
  } kCases[] = {
      {u"http://x.example/start?ac=SECRET1&lang=en", "http://x.example/start?ac=*******&lang=en"},
      {u"http://x.example/?a=1&AC=s3cr#frag", "http://x.example/?a=1&AC=****#frag"},
      {u"http://x.example/?back=1", "http://x.example/?back=1"},
      {u"code ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-Z2345-67abc-defgh.",
       "code *****-*****-*****-*****-*****-*****-*****-*****."},
      {u"not a code ABCDE-FGHIJ-KLMNO", "not a code ABCDE-FGHIJ-KLMNO"},
      {u"halves ABCDE-FGHIJ-KLMNO-PQRST and UVWXY-Z2345-67abc-defgh-",
       "halves *****-*****-*****-***** and *****-*****-*****-*****-"},
      {u"xABCDE-FGHIJ-KLMNO-PQRST-UV", "x*****-*****-*****-*****-UV"},
  };
  for (const auto& c : kCases) ASSERT_GT(UiJournalAppend({"launch", c.in, c.in, 0, 0}), 0);
  std::vector<Row> rows = ReadJournal();
  // The loop pairs rows with cases by index, so the counts must agree first.
  ASSERT_EQ(std::size(kCases), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kCases[i].stored, rows[i].text);
    EXPECT_EQ(kCases[i].stored, rows[i].title);
    EXPECT_EQ(std::string::npos, rows[i].json.find("SECRET1"));
  }
}

TEST(UiJournal, RowsKeepTheirFieldsAndOrderAndAfterSkipsTheOlder) {
  TempDeviceRoot root;
  int64_t first = UiJournalAppend({"tray", nullptr, u"Idle \"quoted\"", 7, 0});
  int64_t second = UiJournalAppend({"notification", u"Kavro Mail", u"<p>new</p>", 0x30, -1});
  // A successful append returns the new row's id, and later rows get larger ids. That order is
  // what lets a reader resume after the last id it saw.
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  std::vector<Row> rows = ReadJournal();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("tray", rows[0].kind);
  EXPECT_EQ("", rows[0].title);
  EXPECT_EQ(getpid(), rows[0].pid);
  EXPECT_EQ(7u, rows[0].style);
  EXPECT_NE(std::string::npos, rows[0].json.find("\"text\":\"Idle \\\"quoted\\\"\"")) << rows[0].json;
  EXPECT_EQ(-1, rows[1].answer);
  // The row with the given id is itself left out, so reading after the first gives just the
  // second.
  ASSERT_EQ(1u, ReadJournal(first).size());
  EXPECT_EQ(second, ReadJournal(first)[0].id);
  // An empty kind is refused with -1, whereas a null title was accepted above and reads back as
  // empty text.
  EXPECT_EQ(-1, UiJournalAppend({"", nullptr, nullptr, 0, 0}));
}

TEST(MessageBox, WithoutAScriptTheHarmlessAnswerIsGiven) {
  TempDeviceRoot root;
  const struct {
    UINT type;
    int answer;
  } kCases[] = {{MB_OK | MB_ICONINFORMATION, IDOK}, {MB_OKCANCEL, IDCANCEL},    {MB_YESNO | MB_ICONQUESTION, IDNO},
                {MB_YESNOCANCEL, IDCANCEL},         {MB_RETRYCANCEL, IDCANCEL}, {MB_ABORTRETRYIGNORE, IDIGNORE}};
  // Each box answers with its least committing button: Cancel where there is one, No for a plain
  // Yes/No, Ignore for Abort/Retry/Ignore.
  for (const auto& c : kCases) EXPECT_EQ(c.answer, MessageBoxW(nullptr, u"Question?", u"Kavro Mail", c.type));
  std::vector<Row> rows = ReadJournal();
  ASSERT_EQ(std::size(kCases), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ("messagebox", rows[i].kind);
    EXPECT_EQ("Kavro Mail", rows[i].title);
    // The style is stored whole, icon bits included, not just the button set.
    EXPECT_EQ(kCases[i].type, rows[i].style);
    EXPECT_EQ(kCases[i].answer, rows[i].answer);
  }
  // 6 is none of the button sets in the table, so no button is answered and the result is 0.
  EXPECT_EQ(0, MessageBoxW(nullptr, u"x", u"y", 6));
}

TEST(MessageBox, AScriptedAnswerIsTakenOnceByTheBoxItNamesWhenItIsOneOfItsButtons) {
  TempDeviceRoot root;
  // The first argument is looked for in the box's text. Both answers wait side by side, and a box
  // takes the one that names it even if the other was scripted earlier or later.
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("suspend", IDYES));
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("clear", IDOK));  // not a Yes/No button
  // Another box passes the answer by.
  EXPECT_EQ(IDOK, MessageBoxW(nullptr, u"Mail store could not be opened", u"Kavro Mail", MB_OK));
  // The text matches "clear", but IDOK is no button here, so the box falls back to No and the
  // answer stays waiting.
  EXPECT_EQ(IDNO, MessageBoxW(nullptr, u"Really clear the calendar?", u"Kavro Mail", MB_YESNO));
  EXPECT_EQ(IDYES, MessageBoxW(nullptr, u"Really suspend Kavro Mail?", u"Kavro Mail", MB_YESNO));
  // The Yes was used up by the box before, so the same question now gets the harmless answer.
  EXPECT_EQ(IDNO, MessageBoxW(nullptr, u"Really suspend Kavro Mail?", u"Kavro Mail", MB_YESNO));
  // The OK answer is still there for an OK box about clearing.
  EXPECT_EQ(IDOK, MessageBoxW(nullptr, u"Log files clear", u"Kavro Mail", MB_OKCANCEL));
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiScriptAnswer("", IDCANCEL));
  ASSERT_EQ(ERROR_SUCCESS, PlatformUiClearAnswers());
  EXPECT_EQ(IDCANCEL, MessageBoxW(nullptr, u"x", u"y", MB_OKCANCEL));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatformUiScriptAnswer("x", 9));
  // Six boxes were shown. Scripting, clearing and the refused answer add no rows.
  EXPECT_EQ(6u, ReadJournal().size());
}

TEST(MessageBox, NeverPumpsTheCallersQueue) {
  TempDeviceRoot root;
  // Static, because a lambda used as a window procedure cannot capture a local.
  static int dispatched = 0;
  WNDCLASSW wc = {};
  wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_USER + 5) ++dispatched;
    return DefWindowProcW(w, m, wp, lp);
  };
  wc.lpszClassName = u"BoxQueueTest";
  RegisterClassW(&wc);
  HWND window = CreateWindowW(u"BoxQueueTest", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, window);
  ASSERT_TRUE(PostMessageW(window, WM_USER + 5, 0, 0));
  EXPECT_EQ(IDOK, MessageBoxW(window, u"Hello", u"Kavro Mail", MB_OK));
  EXPECT_EQ(0, dispatched);
  MSG msg;
  // A zero count alone would also fit a lost message. Finding it here proves that the box left it
  // queued.
  EXPECT_TRUE(PeekMessageW(&msg, window, WM_USER + 5, WM_USER + 5, PM_REMOVE));
  DestroyWindow(window);
}

}  // namespace
