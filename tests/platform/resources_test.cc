// The resource reader: what each load call gives, and the texts it refuses.
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/device_fs.h"
#include "platform/last_error.h"
#include "support/device_root.h"

namespace {

// Holds every kind of block the reader tests use, with a comment, a blank line, escapes and raw
// UTF-8 bytes. The tests refer to these ids, counts and texts directly, so a change here must be
// carried over to them.
const char kText[] =
    "tovlang 1\n"
    "# comment\n"
    "\n"
    "string 7 \"Hello \\\"%s\\\"\\n\\\\ caf\xc3\xa9 \xf0\x9f\x98\x80\"\n"
    "string 8 \"\"\n"
    "icon 102 \"mail\"\n"
    "accelerators 134\n"
    "  40017 ctrl+Q\n"
    "  40020 ctrl+shift+Z\n"
    "  40021 F\n"
    "end\n"
    "menu 123\n"
    "  popup 40003 \"Menu\"\n"
    "    item 40002 \"Suspend\" grayed\n"
    "    separator\n"
    "    item 40001 \"Settings\" checked\n"
    "  end\n"
    "  item 40099 \"Top\"\n"
    "end\n"
    "dialog 117 1 2 240 268 \"Status\"\n"
    "  control 1009 listbox 4 22 232 206 \"\"\n"
    "  control 1014 checkbox 4 234 232 14 \"Show\"\n"
    "end\n"
    "dialog 118 0 0 10 10 \"Empty\"\n"
    "end\n";

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    char error[128];
    module_ = PlatformResourceOpenText(kText, strlen(kText), error, sizeof(error));
    ASSERT_NE(nullptr, module_) << error;
  }
  // This runs even if SetUp failed, hence the null check. Key states are kept outside the fixture,
  // so they are released here or the next test would start with Ctrl or Shift held.
  void TearDown() override {
    if (module_) PlatformResourceClose(module_);
    PlatformUiSetKeyDown(VK_CONTROL, false);
    PlatformUiSetKeyDown(VK_SHIFT, false);
  }
  HINSTANCE module_ = nullptr;
};

TEST_F(Resources, LoadStringCopiesCutsAndLendsTheText) {
  const std::u16string expected = u"Hello \"%s\"\n\\ caf\u00e9 \U0001F600";
  WCHAR buf[64];
  // The length is in UTF-16 units without the terminator: 20 here, since the last character takes
  // two.
  EXPECT_EQ(static_cast<int>(expected.size()), LoadStringW(module_, 7, buf, 64));
  EXPECT_EQ(expected, std::u16string(buf));
  // Room for 4 means 3 characters and a terminator; the text is cut, not refused.
  EXPECT_EQ(3, LoadStringW(module_, 7, buf, 4));
  EXPECT_EQ(u"Hel", std::u16string(buf));
  const WCHAR* lent = nullptr;
  // With a capacity of 0 the buffer argument is really the address of a pointer, which receives
  // the text held by the module. The returned length bounds the text, so the check does not lean
  // on a terminator.
  EXPECT_EQ(static_cast<int>(expected.size()), LoadStringW(module_, 7, reinterpret_cast<LPWSTR>(&lent), 0));
  EXPECT_EQ(expected, std::u16string(lent, expected.size()));
  EXPECT_EQ(0, LoadStringW(module_, 8, buf, 64));
  EXPECT_EQ(0, buf[0]);
  // An empty string and a missing one both return 0. Spoiling the buffer first shows that the
  // failed load clears it too.
  buf[0] = u'x';
  EXPECT_EQ(0, LoadStringW(module_, 9, buf, 64));
  EXPECT_EQ(0, buf[0]);
  EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
  EXPECT_EQ(0, LoadStringW(module_, 0x10007, buf, 64));  // not 7 by its low word
  EXPECT_EQ(0, LoadStringW(reinterpret_cast<HINSTANCE>(0x1234), 7, buf, 64));
}

TEST_F(Resources, AcceleratorsTurnTheirKeysIntoCommandsOnlyWithTheirModifiers) {
  // Static because a lambda used as a window procedure cannot capture, so this is how the test
  // sees the command.
  static UINT last_command;
  WNDCLASSW wc = {};
  wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_COMMAND) last_command = static_cast<UINT>(wp);
    return DefWindowProcW(w, m, wp, lp);
  };
  wc.lpszClassName = u"AccelTestWindow";
  RegisterClassW(&wc);
  HWND window = CreateWindowW(u"AccelTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, window);
  HACCEL table = LoadAcceleratorsW(module_, MAKEINTRESOURCEW(134));
  ASSERT_NE(nullptr, table);
  // The low word is the command id and the high word 1 marks an accelerator, so 40017 arrives as
  // 105553. Modifiers must match exactly: Ctrl+Shift+Q does not count as Ctrl+Q, nor Ctrl+F as F.
  const struct {
    bool ctrl, shift;
    WPARAM key;
    UINT command;  // 0: not taken
  } kCases[] = {{true, false, 'Q', 40017 | (1u << 16)},
                {false, false, 'Q', 0},
                {true, true, 'Q', 0},
                {true, true, 'Z', 40020 | (1u << 16)},
                {false, false, 'F', 40021 | (1u << 16)},
                {true, false, 'F', 0}};
  for (const auto& c : kCases) {
    PlatformUiSetKeyDown(VK_CONTROL, c.ctrl);
    PlatformUiSetKeyDown(VK_SHIFT, c.shift);
    // Cleared so that a key which is not taken cannot pass or fail on the previous case's command.
    last_command = 0;
    MSG msg = {window, WM_KEYDOWN, c.key, 0, 0, {0, 0}};
    EXPECT_EQ(c.command ? 1 : 0, TranslateAcceleratorW(window, table, &msg)) << c.key;
    EXPECT_EQ(c.command, last_command) << c.key;
  }
  // The last case left Ctrl down and Shift up, so Q would match here; what stops it is that the
  // message is not WM_KEYDOWN.
  MSG up = {window, 0x0101u, 'Q', 0, 0, {0, 0}};
  EXPECT_EQ(0, TranslateAcceleratorW(window, table, &up));
  EXPECT_EQ(nullptr, LoadAcceleratorsW(module_, MAKEINTRESOURCEW(135)));
  DestroyWindow(window);
}

TEST_F(Resources, IconsAreHandlesOfTheirIdAndSize) {
  HICON icon = LoadImageW(module_, MAKEINTRESOURCEW(102), IMAGE_ICON, 16, 16, 0);
  ASSERT_NE(nullptr, icon);
  uint32_t id = 0;
  char name[32];
  int cx = 0, cy = 0;
  ASSERT_TRUE(PlatformIconInfo(icon, &id, name, sizeof(name), &cx, &cy));
  EXPECT_EQ(102u, id);
  EXPECT_STREQ("mail", name);
  EXPECT_EQ(16, cx);
  // Destroying the icon ends its handle: later queries and a second destroy are refused.
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(PlatformIconInfo(icon, &id, name, sizeof(name), &cx, &cy));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_EQ(nullptr, LoadImageW(module_, MAKEINTRESOURCEW(103), IMAGE_ICON, 16, 16, 0));
  // The id exists, but as an icon, so asking for a bitmap finds nothing.
  EXPECT_EQ(nullptr, LoadImageW(module_, MAKEINTRESOURCEW(102), IMAGE_BITMAP, 16, 16, 0));
}

TEST_F(Resources, MenusAndDialogTemplatesKeepTheirShape) {
  size_t n = 0;
  // The tree comes back as a flat list in text order, with depth giving the nesting. The popup,
  // its three children and "Top" make five; "end" lines add no entry. The top level has depth 1.
  const ResourceMenuEntry* menu = PlatformResourceMenu(module_, 123, &n);
  ASSERT_NE(nullptr, menu);
  ASSERT_EQ(5u, n);
  EXPECT_TRUE(menu[0].popup);
  EXPECT_EQ(40003u, menu[0].id);
  EXPECT_EQ(2, menu[1].depth);
  EXPECT_TRUE(menu[1].grayed);
  EXPECT_TRUE(menu[2].separator);
  EXPECT_TRUE(menu[3].checked);
  EXPECT_EQ(1, menu[4].depth);
  EXPECT_EQ(u"Top", std::u16string(menu[4].text));
  const ResourceDialog* d = PlatformResourceDialog(module_, 117);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(240, d->cx);
  EXPECT_EQ(u"Status", std::u16string(d->title));
  ASSERT_EQ(2u, d->control_count);
  EXPECT_STREQ("checkbox", d->controls[1].control_class);
  EXPECT_EQ(u"Show", std::u16string(d->controls[1].text));
  // A dialog without controls is valid, whereas a menu without entries is refused.
  EXPECT_EQ(0u, PlatformResourceDialog(module_, 118)->control_count);
  // 123 is a menu, and ids are looked up within their own kind.
  EXPECT_EQ(nullptr, PlatformResourceDialog(module_, 123));
}

TEST(ResourceText, BrokenTextsAreRefusedWholeWithTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"", "line 0: not a resource text"},
      {"tovlang 2\n", "line 1: not a resource text"},
      {"string 1 \"x\"\n", "line 1: not a resource text"},
      {"tovlang 1\nstring 1 \"x\n", "line 2: unterminated text"},
      {"tovlang 1\nstring 0 \"x\"\n", "line 2: a number is out of range"},
      {"tovlang 1\nstring 65536 \"x\"\n", "line 2: a number is out of range"},
      {"tovlang 1\nstring 1 \"x\"\nstring 1 \"y\"\n", "line 3: a duplicate id"},
      {"tovlang 1\nstring 1 \"a\\qb\"\n", "line 2: an unknown escape"},
      {"tovlang 1\nstring 1 \"\xc3\"\n", "line 2: malformed UTF-8"},
      {"tovlang 1\nstring 1 \"\xed\xa0\x80\"\n", "line 2: malformed UTF-8"},
      {"tovlang 1\nstring 1 \"a\"b\n", "line 2: text runs into a word"},
      {"tovlang 1\nmenu 5\nend\n", "line 3: an empty menu"},
      {"tovlang 1\nmenu 5\n  item 1 \"a\"\n", "line 3: a block has no end"},
      {"tovlang 1\naccelerators 5\n  1 ctrl+q\nend\n", "line 3: a key is a capital letter or digit"},
      {"tovlang 1\ndialog 5 0 0 1 1 \"t\"\n  control 1 static 0 0 1 \"x\"\nend\n",
       "line 3: a control is: control <id> <class> <x> <y> <cx> <cy> \"<text>\""},
      {"tovlang 1\nbitmap 5 \"x\"\n", "line 2: unknown resource kind or wrong number of words"},
      {"tovlang 1\nstring 1 \"a\tb\"\n", "line 2: a control character in a text"},
  };
  for (const auto& c : kCases) {
    // The starting text makes an error that was never written visible in the comparison.
    char error[128] = "unset";
    EXPECT_EQ(nullptr, PlatformResourceOpenText(c.text, strlen(c.text), error, sizeof(error))) << c.text;
    EXPECT_STREQ(c.error, error) << c.text;
  }
  // strlen would stop at the embedded zero and hide it, so the length comes from the array. This
  // call also shows that the error buffer may be null.
  const char nul[] = "tovlang 1\nstring 1 \"a\0b\"\n";
  EXPECT_EQ(nullptr, PlatformResourceOpenText(nul, sizeof(nul) - 1, nullptr, 0));
}

TEST(ResourceText, AModuleIsOpenedByItsDevicePathAndAClosedHandleIsRefused) {
  TempDeviceRoot root;
  ASSERT_TRUE(CreateDirectoryW(u"\\Windows", nullptr));
  FILE* f = _wfopen(u"\\Windows\\tovlang.dll", u"wb");
  ASSERT_NE(nullptr, f);
  fputs("tovlang 1\nstring 30303 \"%s could not open the mail store.\"\n", f);
  // Closing flushes the text to the file; opening the module earlier could find it empty.
  fclose(f);
  // The path differs in case from the one written, so device paths must match regardless of case.
  HINSTANCE module = PlatformResourceOpen(u"\\WINDOWS\\TOVLANG.DLL");
  ASSERT_NE(nullptr, module);
  EXPECT_TRUE(PlatformResourceIsModule(module));
  WCHAR buf[64];
  EXPECT_EQ(33, LoadStringW(module, 30303, buf, 64));
  // After the close the old handle is refused by each call below instead of being used, and a
  // second close returns false.
  EXPECT_TRUE(PlatformResourceClose(module));
  EXPECT_FALSE(PlatformResourceIsModule(module));
  EXPECT_EQ(0, LoadStringW(module, 30303, buf, 64));
  EXPECT_FALSE(PlatformResourceClose(module));
  EXPECT_EQ(nullptr, PlatformResourceOpen(u"\\Windows\\missing.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

}  // namespace
