/*
 * Runs the status dialog placed over the main window: a timed log list, a progress bar that takes
 * turns with a text line, and a message view for provisioning or link problems. The constructor
 * creates the dialog and passes itself along, so DialogProc can find the object again and forward
 * messages to OnMessage. The outside calls then write straight into the dialog's controls, most of
 * them doing nothing when the dialog could not be created. Whether the main window stays hidden
 * depends on the command line and on a registry value, which the dialog's checkbox writes and
 * WantsBackground reads back.
 */
#include "controller/status_window.h"

#include <cstdio>
#include <new>

#include "controller/dialog_owner.h"
#include "controller/resource_ids.h"
#include "controller/wide_format.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell_box.h"
#include "platform/time_zone.h"
#include "platform/wide_text.h"

const WCHAR kTovProviderWebHost[] = u"www.kavromail.example";

namespace {

constexpr UINT kWmHelp = 0x0053u;
const WCHAR kProductTitle[] = u"Kavro Mail";
const WCHAR kStatusAtStartup[] = u"StatusAtStartup";
const WCHAR kBackgroundSwitch[] = u"/BACKGROUND";
const WCHAR kIndent[] = u"            ";  // 12 blanks before every further piece of a line
constexpr size_t kAddressChars = 256;

// Case-sensitive search at every position. A null text gives false, and the inner loop cannot run
// past the end of text because its terminator never equals a character of part.
bool Contains(const WCHAR* text, const WCHAR* part) {
  size_t n = WStrLen(part);
  for (; text && *text; ++text) {
    size_t k = 0;
    while (k < n && text[k] == part[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

// Starts file (a program or an address) and lets its process handle go.
void Launch(const WCHAR* file, const WCHAR* parameters, const WCHAR* directory) {
  SHELLEXECUTEINFO info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = SW_SHOW;
  // SEE_MASK_NOCLOSEPROCESS makes the caller own the process handle. It can be null even on
  // success, for example when a running program takes the request over.
  if (ShellExecuteExW(&info) && info.hProcess) CloseHandle(info.hProcess);
}

// The code as a query value: anything but letters, digits and '-' is
// escaped, so a code from the registry cannot add parameters or a fragment.
void AppendQueryValue(WCHAR* out, size_t out_chars, const WCHAR* value) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = WStrLen(out);
  for (; *value; ++value) {
    WCHAR c = *value;
    bool plain = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-';
    size_t need = plain ? 1 : 3;
    // Stops before a character that would not fit whole, keeping one unit for the terminator. With
    // out_chars 256 and at 253, a letter still goes in (254), but an escape (256) ends the loop,
    // so no half escape is left behind.
    if (at + need >= out_chars) break;
    if (plain) {
      out[at++] = c;
    } else {
      // One unit becomes one escaped byte: '/' is 0x2F, giving "%2F". Units of 0x100 and above do
      // not fit in a byte and go out as '?', that is "%3F".
      unsigned b = c < 0x100 ? c : u'?';
      out[at++] = u'%';
      out[at++] = static_cast<WCHAR>(kHex[b >> 4]);
      out[at++] = static_cast<WCHAR>(kHex[b & 15]);
    }
  }
  out[at] = 0;
}

// Appends piece to line (kStatusLineChars + 1 units), cutting it to fit.
void AppendCut(WCHAR* line, const WCHAR* piece, size_t piece_chars) {
  size_t at = WStrLen(line);
  for (size_t i = 0; i < piece_chars && at < static_cast<size_t>(kStatusLineChars); ++i) line[at++] = piece[i];
  line[at] = 0;
}

}  // namespace

void ShowProductHelp() { Launch(u"peghelp.exe", u"quorlinhelp.htm#Main_Contents", u"\\Windows"); }

TovStatusWindow::TovStatusWindow(const void* env, TovPaldHost* host, HINSTANCE language, HWND parent,
                                 const WCHAR* command_line)
    : env_(env), host_(host), parent_(parent) {
  background_ = Contains(command_line, kBackgroundSwitch);
  LOGFONTW lf = {};
  lf.lfHeight = 16;
  lf.lfWeight = FW_BOLD;
  WStrCopyN(lf.lfFaceName, u"Tahoma", 32);
  // Must exist before the dialog is created: CreateDialogParamW sends WM_INITDIALOG before it
  // returns, and that handler gives font_ to the two code lines.
  font_ = CreateFontIndirectW(&lf);
  // dialog_ is still unset while WM_INITDIALOG runs, which is why OnMessage works on the handle it
  // is passed.
  dialog_ = CreateDialogParamW(language, MAKEINTRESOURCEW(IDD_STATUS), parent, DialogProc,
                               reinterpret_cast<LPARAM>(this));
  if (dialog_) SetLanguageText(kStatusText, IDS_STATUS_INITIAL);
  uint32_t at_startup = ReadStatusAtStartup();
  if (dialog_ && at_startup != 0) SendDlgItemMessageW(dialog_, kStatusAtStartupBox, BM_SETCHECK, BST_CHECKED, 0);
  if (dialog_) {
    RECT r = {};
    GetWindowRect(parent, &r);
    // Only the size comes from the main window; the position is always 0,0.
    SetWindowPos(dialog_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOZORDER);
    ShowWindow(dialog_, SW_SHOW);
  }
  // Comes last, so the dialog is already set up and shown when the main window is hidden again for
  // a background start.
  HideIfBackground();
}

TovStatusWindow::~TovStatusWindow() {
  // The owner entry stays until the window is gone, so messages sent during destruction still find
  // this object. The font is deleted after the controls that use it.
  if (dialog_) DestroyWindow(dialog_);
  DialogOwnerForget(dialog_);
  if (font_) DeleteObject(font_);
}

uint32_t TovStatusWindow::ReadStatusAtStartup() {
  HKEY key = nullptr;
  // A key that cannot be opened counts as 1, so the window shows unless a 0 was stored.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 1;
  DWORD value = RegReadDword(key, kStatusAtStartup, 1);
  RegCloseKey(key);
  return value;
}

// Creates the key when it is missing. A failure is silent, and the next read then returns what was
// there before.
void TovStatusWindow::WriteStatusAtStartup(uint32_t value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegWriteDword(key, kStatusAtStartup, value);
  RegCloseKey(key);
}

// The command-line switch wins over a checked box. The registry is read on each call, so a change
// of the checkbox counts without a restart.
bool TovStatusWindow::WantsBackground() const { return background_ || ReadStatusAtStartup() == 0; }

void TovStatusWindow::Show() {
  ShowWindow(parent_, SW_SHOW);
  SetForegroundWindow(parent_);
}

// True only when the window was really hidden by this call; a missing or destroyed parent gives
// false.
bool TovStatusWindow::HideIfBackground() {
  if (!parent_ || !IsWindow(parent_) || !WantsBackground()) return false;
  SetWindowPos(parent_, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_HIDEWINDOW);
  // SetWindowPos hides dialogs only here; the main window is hidden directly.
  ShowWindow(parent_, SW_HIDE);
  return true;
}

void TovStatusWindow::BringToFront() {
  // The low bit asks the shell to bring the window's owned windows up too.
  SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(parent_) | 1u));
  SetForegroundWindow(parent_);
}

void TovStatusWindow::SetStatusText(const WCHAR* text) {
  if (dialog_) SetDlgItemTextW(dialog_, kStatusText, text);
}

void TovStatusWindow::SetLanguageText(int id, uint32_t string_id) {
  // The returned array belongs to this function and is freed below. Without a host or a string the
  // control is emptied instead of keeping its old text. Callers check dialog_ first.
  WCHAR* text = host_ ? host_->LoadResourceString(string_id) : nullptr;
  SetDlgItemTextW(dialog_, id, text ? text : u"");
  delete[] text;
}

void TovStatusWindow::ShowItem(int id, bool show) { ShowWindow(GetDlgItem(dialog_, id), show ? SW_SHOW : SW_HIDE); }

void TovStatusWindow::AddLogLine(const WCHAR* text) {
  if (!text) text = u"";
  // Traced before the dialog check, so the text reaches the log even when there is no dialog to
  // show it.
  TraceLog(env_, 2, TRACE_AGENT, "< %ls >\n", text);
  if (!dialog_) return;
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  char clock[kStatusTimeChars + 1];
  snprintf(clock, sizeof(clock), "%02u:%02u", static_cast<unsigned>(now.wHour), static_cast<unsigned>(now.wMinute));
  WCHAR time_text[kStatusTimeChars + 1];
  WStrFromAscii(time_text, clock, kStatusTimeChars + 1);

  // Drawing stays off until the last line of this function, so a return added in between would
  // leave the list frozen.
  SendDlgItemMessageW(dialog_, kStatusLogList, WM_SETREDRAW, FALSE, 0);
  bool first = true;
  for (const WCHAR* p = text; *p;) {
    const WCHAR* end = p;
    while (*end && *end != u'\n') ++end;
    // Empty pieces add no entry and do not use up the time stamp. At 09:05, "A\n\nB" gives "09:05
    // A" and then "B" behind the indent; "\nA" still gives "09:05 A".
    if (end > p) {
      WCHAR line[kStatusLineChars + 1] = {};
      if (first) {
        AppendCut(line, time_text, WStrLen(time_text));
        AppendCut(line, u" ", 1);
      } else {
        AppendCut(line, kIndent, WStrLen(kIndent));
      }
      AppendCut(line, p, static_cast<size_t>(end - p));
      SendDlgItemMessageW(dialog_, kStatusLogList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
      first = false;
    }
    // Steps over the newline but stays on the terminator, which ends the loop.
    p = *end ? end + 1 : end;
  }
  LRESULT count = SendDlgItemMessageW(dialog_, kStatusLogList, LB_GETCOUNT, 0, 0);
  // Drops entries from the top, which are the oldest as long as the list box does not sort. A
  // failed count is negative, so neither the trimming nor the selection runs.
  for (; count > kStatusMaxLines; --count) SendDlgItemMessageW(dialog_, kStatusLogList, LB_DELETESTRING, 0, 0);
  // Selecting the last entry also scrolls it into view.
  if (count > 0) SendDlgItemMessageW(dialog_, kStatusLogList, LB_SETCURSEL, static_cast<WPARAM>(count - 1), 0);
  SendDlgItemMessageW(dialog_, kStatusLogList, WM_SETREDRAW, TRUE, 0);
}

void TovStatusWindow::ShowProgress(int32_t total) {
  if (!dialog_) return;
  // The message packs the minimum in the low word and the maximum in the high word: a total of 200
  // is sent as 0x00C80000, the range 0 to 200. The total therefore has to fit in 16 bits.
  SendDlgItemMessageW(dialog_, kStatusProgress, PBM_SETRANGE, 0, static_cast<LPARAM>((total & 0xFFFF) << 16));
  SendDlgItemMessageW(dialog_, kStatusProgress, PBM_SETPOS, 0, 0);
  // The bar and the text line are shown in turn; a total of 0 or less leaves the text visible.
  ShowItem(kStatusProgress, total > 0);
  ShowItem(kStatusText, total <= 0);
}

void TovStatusWindow::SetProgress(int32_t position) {
  if (dialog_) SendDlgItemMessageW(dialog_, kStatusProgress, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void TovStatusWindow::HideProgress() {
  if (!dialog_) return;
  ShowItem(kStatusProgress, false);
  SendDlgItemMessageW(dialog_, kStatusProgress, PBM_SETRANGE, 0, 0);
  SendDlgItemMessageW(dialog_, kStatusProgress, PBM_SETPOS, 0, 0);
  ShowItem(kStatusText, true);
}

void TovStatusWindow::ShowProvisioningState(const WCHAR* code, bool no_link_settings, bool docked_unprovisioned) {
  bool has_code = code != nullptr;
  // Repeated calls with the same state end here. Without this the code view would launch the web
  // page on every call. Only the presence of a code is compared, not its characters.
  if (view_set_ && has_code == code_shown_ && no_link_settings == no_link_settings_ &&
      docked_unprovisioned == docked_unprovisioned_)
    return;
  if (dialog_) {
    // The order sets the priority: docked without provisioning, then missing link settings, then a
    // code, and the log list when none applies.
    if (no_link_settings || docked_unprovisioned) {
      SetLanguageText(kStatusMessage, docked_unprovisioned ? IDS_DOCKED_NOT_PROVISIONED : IDS_NO_CONNECTION_SETTINGS);
      ShowItem(kStatusLogList, false);
      ShowItem(kStatusCodeLine1, false);
      ShowItem(kStatusCodeLine2, false);
      ShowItem(kStatusMessage, true);
    } else if (has_code) {
      WCHAR install[kAddressChars] = {};
      WStrCopyN(install, kTovProviderWebHost, kAddressChars);
      WStrAppendN(install, u"/install", kAddressChars);
      const WCHAR* args[] = {kProductTitle, install};
      WCHAR message[kFormattedTextChars + kAddressChars];
      FormatHostText(host_, IDS_PROVISIONING_CODE, args, 2, message, kFormattedTextChars + kAddressChars);
      SetDlgItemTextW(dialog_, kStatusMessage, message);
      ShowItem(kStatusLogList, false);
      ShowItem(kStatusCodeLine1, true);
      ShowItem(kStatusCodeLine2, true);
      ShowItem(kStatusMessage, true);
      WCHAR wide[kStatusCodeChars + 1] = {};
      for (size_t i = 0; i < static_cast<size_t>(kStatusCodeChars) && code[i]; ++i) wide[i] = code[i];
      // Index 23 is the skipped dash, so the halves are 0 to 22 and 24 to 46. The 24th unit of
      // half stays 0 and ends both strings.
      if (WStrLen(code) == static_cast<size_t>(kStatusCodeChars)) {
        // Two halves of 23 characters; the dash between them is not shown.
        WCHAR half[24] = {};
        for (int i = 0; i < 23; ++i) half[i] = wide[i];
        SetDlgItemTextW(dialog_, kStatusCodeLine1, half);
        for (int i = 0; i < 23; ++i) half[i] = wide[24 + i];
        SetDlgItemTextW(dialog_, kStatusCodeLine2, half);
      }
      WCHAR page[kAddressChars] = u"https://";
      WStrAppendN(page, kTovProviderWebHost, kAddressChars);
      WStrAppendN(page, u"/quorlinlite/startPage.do?ac=", kAddressChars);
      AppendQueryValue(page, kAddressChars, wide);
      Launch(page, nullptr, nullptr);
    } else {
      ShowItem(kStatusLogList, true);
      ShowItem(kStatusCodeLine1, false);
      ShowItem(kStatusCodeLine2, false);
      ShowItem(kStatusMessage, false);
      // Does not ask WantsBackground, so a hidden main window comes up when the view changes to
      // the log.
      Show();
    }
  }
  view_set_ = true;
  code_shown_ = has_code;
  no_link_settings_ = no_link_settings;
  docked_unprovisioned_ = docked_unprovisioned;
}

BOOL TovStatusWindow::DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // The lparam is the pointer given to CreateDialogParamW. Messages that arrive before
  // WM_INITDIALOG, such as WM_SETFONT, have no owner yet and get FALSE, which leaves them to the
  // default handling.
  if (message == WM_INITDIALOG) DialogOwnerSet(dialog, reinterpret_cast<TovStatusWindow*>(lparam));
  TovStatusWindow* self = static_cast<TovStatusWindow*>(DialogOwnerGet(dialog));
  return self ? self->OnMessage(dialog, message, wparam) : FALSE;
}

BOOL TovStatusWindow::OnMessage(HWND dialog, UINT message, WPARAM wparam) {
  switch (message) {
    case WM_INITDIALOG:
      SetWindowTextW(dialog, kProductTitle);
      if (font_) {
        SendDlgItemMessageW(dialog, kStatusCodeLine1, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        SendDlgItemMessageW(dialog, kStatusCodeLine2, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
      }
      return TRUE;
    case WM_COMMAND:
      // The low word is the control's id; the notification code in the high word is not looked at.
      switch (wparam & 0xFFFFu) {
        case IDCANCEL:
          // Hidden, not destroyed: dialog_ stays valid, and log lines keep collecting until the
          // destructor.
          ShowWindow(dialog, SW_HIDE);
          return TRUE;
        case kStatusAtStartupBox:
          // Stores 0 for a cleared box, which makes WantsBackground true from its next call on.
          WriteStatusAtStartup(IsDlgButtonChecked(dialog, kStatusAtStartupBox) == BST_CHECKED ? 1 : 0);
          return TRUE;
        default:
          return FALSE;
      }
    case kWmHelp:
      ShowProductHelp();
      return TRUE;
    default:
      return FALSE;
  }
}
