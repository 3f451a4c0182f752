/*
 * Runs dialogs without drawing them: a dialog and its controls are plain structs reached through
 * g_dialogs, and their windows serve as addresses for messages. Creation builds the structs and
 * windows privately, publishes the dialog in a free slot, then calls its procedure with
 * WM_INITDIALOG. The item functions find a control's window and call ControlProc, which changes
 * the struct under g_lock and writes the dialog's model to the store when the message asks for it.
 * WM_DESTROY takes the dialog out of the table before its controls' windows are destroyed and its
 * memory is freed.
 */
#include "platform/shell_dialog.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "platform/last_error.h"
#include "platform/ui_journal.h"
#include "platform/ui_model.h"
#include "platform/wide_text.h"

namespace {

constexpr int kMaxDialogs = 32;
constexpr int kMaxControls = 32;
constexpr size_t kMaxText = 256;
constexpr int kMaxLines = 512;
constexpr int kMaxFonts = 64;
constexpr uint32_t kFontTag = 0x46000000u;

// One control. Entries count only below the dialog's control_count, and all of them share one
// window class; klass decides whether the list messages apply.
struct Control {
  uint32_t id;
  char klass[32];
  HWND window;
  WCHAR text[kMaxText];
  // Allocated by the first LB_ADDSTRING, kept when the list is emptied and freed with the dialog.
  WCHAR** lines;  // a list box's lines (kMaxLines slots)
  int line_count;
  int selected;
  bool visible;
  bool checked;
  int pos, low, high;
  HFONT font;
  int x, y, cx, cy;
};

// Owned by its g_dialogs slot once published there. Code that finds a Dialog through the table may
// use the pointer only while holding g_lock, since WM_DESTROY frees it.
struct Dialog {
  HWND window;
  HWND parent;
  DLGPROC procedure;
  uint32_t template_id;
  WCHAR title[kMaxText];
  bool visible;
  int x, y, cx, cy;
  int control_count;
  Control controls[kMaxControls];
};

struct Font {
  bool live;
  LOGFONTW font;
};

// Recursive because ShellDialogSetText holds it while calling ControlProc, which takes it again.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
Dialog* g_dialogs[kMaxDialogs];
Font g_fonts[kMaxFonts];

struct Locked {
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
};

int64_t Value(const void* h) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(h)); }

Dialog* DialogOf(HWND window) {
  for (Dialog* d : g_dialogs)
    if (d && d->window == window && window) return d;
  return nullptr;
}

Control* ControlOf(HWND window, Dialog** owner = nullptr) {
  for (Dialog* d : g_dialogs) {
    for (int i = 0; d && i < d->control_count; ++i)
      if (d->controls[i].window == window && window) {
        if (owner) *owner = d;
        return &d->controls[i];
      }
  }
  return nullptr;
}

Control* ItemOf(HWND dialog, int id) {
  Dialog* d = DialogOf(dialog);
  for (int i = 0; d && i < d->control_count; ++i)
    if (d->controls[i].id == static_cast<uint32_t>(id)) return &d->controls[i];
  return nullptr;
}

bool IsList(const Control& c) { return strcmp(c.klass, "listbox") == 0; }

// The model of a dialog through to the store: the dialog, then its controls.
void WriteThrough(Dialog* d) {
  UiModelRow rows[kMaxControls + 1];
  WCHAR* joined[kMaxControls] = {};
  rows[0] = {d->template_id, "dialog", d->title, d->visible ? UI_STATE_VISIBLE : 0u, d->template_id, Value(d->window)};
  for (int i = 0; i < d->control_count; ++i) {
    Control& c = d->controls[i];
    const WCHAR* text = c.text;
    int64_t value = c.checked ? 1 : c.pos;
    if (IsList(c)) {
      // Room for each line plus a separator, and the terminator: "ab" and "c" give 1 + 3 + 2 = 6,
      // enough for the 4 joined characters and the terminator.
      size_t n = 1;
      for (int k = 0; k < c.line_count; ++k) n += WStrLen(c.lines[k]) + 1;
      joined[i] = new (std::nothrow) WCHAR[n];
      if (joined[i]) {
        joined[i][0] = 0;
        for (int k = 0; k < c.line_count; ++k) {
          if (k) WStrAppendN(joined[i], u"\n", n);
          WStrAppendN(joined[i], c.lines[k], n);
        }
        text = joined[i];
      }
      value = c.line_count;
    }
    uint32_t state =
        (c.visible ? UI_STATE_VISIBLE : 0u) | (c.checked ? UI_STATE_CHECKED : 0u) | (c.font ? UI_STATE_FONT : 0u);
    rows[i + 1] = {c.id, c.klass, text, state, value, Value(c.window)};
  }
  UiModelWrite("dialog", Value(d->window), Value(d->window), rows, static_cast<size_t>(d->control_count) + 1);
  for (WCHAR* j : joined) delete[] j;
}

// A journal row about a dialog or one of its controls: "<template>[/<id>] <what> <text>".
void Journal(const Dialog* d, const Control* c, const char* what, const WCHAR* text) {
  // With template 101 and control 7, adding the line "Ready" is journalled as "101/7 line Ready";
  // a null text leaves no trailing space.
  char head[64];
  const char* gap = text ? " " : "";
  if (c)
    snprintf(head, sizeof(head), "%u/%u %s%s", d->template_id, c->id, what, gap);
  else
    snprintf(head, sizeof(head), "%u %s%s", d->template_id, what, gap);
  WCHAR line[kMaxText + 64];
  WStrFromAscii(line, head, kMaxText + 64);
  if (text) WStrAppendN(line, text, kMaxText + 64);
  UiJournalAppend({"dialog", d->title, line, 0, 0});
}

void FreeLines(Control* c) {
  for (int k = 0; k < c->line_count; ++k) delete[] c->lines[k];
  c->line_count = 0;
  c->selected = -1;
}

// What a control does with a message (under the lock). *write: the model changed.
LRESULT ControlMessage(Dialog* d, Control* c, UINT message, WPARAM wparam, LPARAM lparam, bool* write) {
  switch (message) {
    case WM_SETTEXT: {
      const WCHAR* text = reinterpret_cast<const WCHAR*>(lparam);
      WStrCopyN(c->text, text ? text : u"", kMaxText);
      Journal(d, c, "text", c->text);
      *write = true;
      return TRUE;
    }
    case WM_GETTEXT:
      if (wparam == 0) return 0;
      WStrCopyN(reinterpret_cast<WCHAR*>(lparam), c->text, wparam);
      return static_cast<LRESULT>(WStrLen(reinterpret_cast<WCHAR*>(lparam)));
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(WStrLen(c->text));
    case WM_SETFONT:
      c->font = reinterpret_cast<HFONT>(wparam);
      *write = true;
      return 0;
    case WM_GETFONT:
      return Value(c->font);
    case WM_SETREDRAW:
      return 0;
    case BM_SETCHECK:
      c->checked = wparam == BST_CHECKED;
      Journal(d, c, c->checked ? "checked" : "unchecked", nullptr);
      *write = true;
      return 0;
    case BM_GETCHECK:
      return c->checked ? BST_CHECKED : BST_UNCHECKED;
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // The reply packs the old range with low in the lower 16 bits: the initial 0 to 100 gives
      // 0x00640000. PBM_SETRANGE packs its new range the same way in lparam, while PBM_SETRANGE32
      // uses wparam for low and lparam for high.
      int old = (c->low & 0xFFFF) | (c->high << 16);
      c->low = message == PBM_SETRANGE ? static_cast<int>(lparam & 0xFFFF) : static_cast<int>(wparam);
      c->high = message == PBM_SETRANGE ? static_cast<int>((lparam >> 16) & 0xFFFF) : static_cast<int>(lparam);
      *write = true;
      return old;
    }
    case PBM_SETPOS: {
      int old = c->pos;
      c->pos = static_cast<int>(wparam);
      // Clamps to the range: with 0 to 100, a request for 120 stores 100. The reply is the
      // position before.
      if (c->pos < c->low) c->pos = c->low;
      if (c->pos > c->high) c->pos = c->high;
      *write = true;
      return old;
    }
    case PBM_GETPOS:
      return c->pos;
  }
  if (!IsList(*c)) return 0;
  switch (message) {
    case LB_ADDSTRING: {
      if (!c->lines) c->lines = new (std::nothrow) WCHAR*[kMaxLines];
      const WCHAR* text = reinterpret_cast<const WCHAR*>(lparam);
      size_t n = text ? WStrLen(text) : 0;
      WCHAR* line = c->lines && c->line_count < kMaxLines ? new (std::nothrow) WCHAR[n + 1] : nullptr;
      if (!line) return LB_ERR;
      WStrCopyN(line, text ? text : u"", n + 1);
      c->lines[c->line_count] = line;
      Journal(d, c, "line", line);
      *write = true;
      return c->line_count++;
    }
    case LB_DELETESTRING: {
      int i = static_cast<int>(wparam);
      if (i < 0 || i >= c->line_count) return LB_ERR;
      delete[] c->lines[i];
      // Later lines close the gap: deleting index 1 of four moves 2 and 3 to 1 and 2, and the
      // reply is 3, the lines left.
      for (int k = i + 1; k < c->line_count; ++k) c->lines[k - 1] = c->lines[k];
      --c->line_count;
      *write = true;
      return c->line_count;
    }
    case LB_RESETCONTENT:
      FreeLines(c);
      *write = true;
      return 0;
    case LB_GETCOUNT:
      return c->line_count;
    case LB_SETCURSEL:
      // An index of -1 passes and clears the selection. The stored model has no selection, so no
      // write is asked for.
      if (static_cast<int>(wparam) >= c->line_count) return LB_ERR;
      c->selected = static_cast<int>(wparam);
      return c->selected;
    case LB_GETCURSEL:
      return c->selected;
    case LB_GETTEXTLEN:
      return static_cast<int>(wparam) < c->line_count ? static_cast<LRESULT>(WStrLen(c->lines[wparam])) : LB_ERR;
    case LB_GETTEXT:
      if (static_cast<int>(wparam) >= c->line_count) return LB_ERR;
      WStrCopyN(reinterpret_cast<WCHAR*>(lparam), c->lines[wparam], kMaxText);
      return static_cast<LRESULT>(WStrLen(reinterpret_cast<WCHAR*>(lparam)));
  }
  return 0;
}

LRESULT ControlProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Locked lock;
  Dialog* d = nullptr;
  Control* c = ControlOf(window, &d);
  // Messages that arrive while the dialog is being built or after it has left the table take this
  // path.
  if (!c) return DefWindowProcW(window, message, wparam, lparam);
  bool write = false;
  LRESULT r = ControlMessage(d, c, message, wparam, lparam, &write);
  if (write) WriteThrough(d);
  return r;
}

void FreeDialog(Dialog* d) {
  for (int i = 0; i < d->control_count; ++i) {
    FreeLines(&d->controls[i]);
    delete[] d->controls[i].lines;
  }
  delete d;
}

LRESULT DialogWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DLGPROC procedure = nullptr;
  {
    Locked lock;
    Dialog* d = DialogOf(window);
    if (d) procedure = d->procedure;
  }
  // Runs after the lock is released, so a slow procedure does not hold up other threads' dialogs.
  // WM_CREATE is kept from it, as its start message is WM_INITDIALOG.
  BOOL handled = procedure && message != WM_CREATE ? procedure(window, message, wparam, lparam) : FALSE;
  if (message == WM_DESTROY) {
    // The procedure has already seen WM_DESTROY and could still reach its controls. The slot is
    // now emptied under the lock, so no lookup can return the dialog while it is freed.
    Dialog* gone = nullptr;
    {
      Locked lock;
      for (Dialog*& d : g_dialogs)
        if (d && d->window == window) {
          gone = d;
          d = nullptr;
        }
      if (gone) UiModelWrite("dialog", Value(window), 0, nullptr, 0);
    }
    if (gone) {
      for (int i = 0; i < gone->control_count; ++i) DestroyWindow(gone->controls[i].window);
      FreeDialog(gone);
    }
  }
  return handled ? 0 : DefWindowProcW(window, message, wparam, lparam);
}

void RegisterClasses() {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DialogWindowProc;
  wc.lpszClassName = u"tov_dialog";
  RegisterClassW(&wc);
  wc.lpfnWndProc = ControlProc;
  wc.lpszClassName = u"tov_control";
  RegisterClassW(&wc);
}

}  // namespace

HWND CreateDialogIndirectParamW(HINSTANCE, const DLGTEMPLATE* t, HWND parent, DLGPROC procedure, LPARAM init) {
  if (!t || !procedure || t->control_count > static_cast<size_t>(kMaxControls)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, RegisterClasses);
  UiModelListen();
  // The parentheses zero every field, so control_count is 0 and the line pointers are null if
  // cleanup comes early.
  Dialog* d = new (std::nothrow) Dialog();
  if (!d) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  d->parent = parent;
  d->procedure = procedure;
  d->template_id = t->id;
  WStrCopyN(d->title, t->title, kMaxText);
  d->x = t->x, d->y = t->y, d->cx = t->cx, d->cy = t->cy;
  // The dialog isn't in g_dialogs yet, so messages sent during window creation reach neither the
  // dialog procedure nor ControlMessage.
  d->window = CreateWindowW(u"tov_dialog", t->title, 0, t->x, t->y, t->cx, t->cy, parent, nullptr, nullptr, nullptr);
  bool ok = d->window != nullptr;
  for (size_t i = 0; ok && i < t->control_count; ++i) {
    const ResourceDialogControl& rc = t->controls[i];
    Control& c = d->controls[d->control_count];
    c.id = rc.id;
    snprintf(c.klass, sizeof(c.klass), "%s", rc.control_class);
    WStrCopyN(c.text, rc.text, kMaxText);
    c.visible = true;
    c.selected = -1;
    c.high = 100;
    c.x = rc.x, c.y = rc.y, c.cx = rc.cx, c.cy = rc.cy;
    c.window =
        CreateWindowW(u"tov_control", rc.text, 0, rc.x, rc.y, rc.cx, rc.cy, d->window, nullptr, nullptr, nullptr);
    ok = c.window != nullptr;
    // Counted only once its window exists, so cleanup destroys just the windows that were made.
    if (ok) ++d->control_count;
  }
  {
    Locked lock;
    int slot = 0;
    while (slot < kMaxDialogs && g_dialogs[slot]) ++slot;
    // A free slot is found and filled under one lock, so two creators cannot take the same one.
    // With all 32 in use the call fails.
    if (ok && slot < kMaxDialogs) {
      g_dialogs[slot] = d;
      WriteThrough(d);
      Journal(d, nullptr, "created", d->title);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    // The dialog was never published, so DialogWindowProc does not find it on WM_DESTROY and this
    // FreeDialog is the only one.
    for (int i = 0; i < d->control_count; ++i) DestroyWindow(d->controls[i].window);
    if (d->window) DestroyWindow(d->window);
    FreeDialog(d);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Copied out first because the procedure may destroy the dialog during WM_INITDIALOG, which
  // frees d. The call is made unlocked.
  HWND window = d->window;
  procedure(window, WM_INITDIALOG, 0, init);
  return window;
}

HWND CreateDialogParamW(HINSTANCE module, LPCWSTR name, HWND parent, DLGPROC procedure, LPARAM init) {
  if (!IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const ResourceDialog* t = PlatformResourceDialog(module, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name)));
  if (!t) return nullptr;
  return CreateDialogIndirectParamW(module, t, parent, procedure, init);
}

HWND GetDlgItem(HWND dialog, int id) {
  Locked lock;
  Control* c = ItemOf(dialog, id);
  if (!c) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return c ? c->window : nullptr;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND control = GetDlgItem(dialog, id);
  // Calls ControlProc directly, so the change is made on the caller's thread before this returns.
  // ControlProc looks the control up again, since the lock was dropped after GetDlgItem.
  return control ? ControlProc(control, message, wparam, lparam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND control = GetDlgItem(dialog, id);
  return control ? static_cast<BOOL>(ControlProc(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text))) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int max) {
  // A missing control thus leaves an empty string; with max 0 or less the buffer isn't touched.
  if (max > 0) buffer[0] = 0;
  HWND control = GetDlgItem(dialog, id);
  return control && max > 0 ? static_cast<UINT>(ControlProc(control, WM_GETTEXT, static_cast<WPARAM>(max),
                                                            reinterpret_cast<LPARAM>(buffer)))
                            : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND control = GetDlgItem(dialog, id);
  if (!control) return FALSE;
  ControlProc(control, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  return static_cast<UINT>(SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0));
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (!font) return nullptr;
  Locked lock;
  for (int i = 0; i < kMaxFonts; ++i) {
    if (g_fonts[i].live) continue;
    g_fonts[i] = {true, *font};
    // The handle is the tag with slot + 1 in the low bits, so slot 0 gives 0x46000001. A slot
    // freed by DeleteObject is used again, and its next font gets the same handle.
    return reinterpret_cast<HFONT>(static_cast<uintptr_t>(kFontTag | static_cast<uint32_t>(i + 1)));
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

BOOL DeleteObject(HGDIOBJ object) {
  uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
  Locked lock;
  if ((v & 0xFF000000u) != kFontTag || (v & 0xFFFF) == 0 || (v & 0xFFFF) > kMaxFonts || !g_fonts[(v & 0xFFFF) - 1].live)
    return FALSE;
  g_fonts[(v & 0xFFFF) - 1].live = false;
  return TRUE;
}

// False means the window is not one of these, and *result is left unset; otherwise *result is the
// visibility before the call. Only a real change is journalled and stored.
bool ShellDialogShowWindow(HWND window, int command, BOOL* result) {
  Locked lock;
  Dialog* d = DialogOf(window);
  Dialog* owner = nullptr;
  Control* c = d ? nullptr : ControlOf(window, &owner);
  if (!d && !c) return false;
  bool show = command != SW_HIDE;
  bool& visible = d ? d->visible : c->visible;
  *result = visible ? TRUE : FALSE;
  if (visible != show) {
    visible = show;
    Journal(d ? d : owner, c, show ? "shown" : "hidden", nullptr);
    WriteThrough(d ? d : owner);
  }
  return true;
}

bool ShellDialogSetWindowPos(HWND window, int x, int y, int cx, int cy, UINT flags) {
  {
    Locked lock;
    Dialog* d = DialogOf(window);
    Dialog* owner = nullptr;
    Control* c = d ? nullptr : ControlOf(window, &owner);
    if (!d && !c) return false;
    // Indexes x, y, cx and cy as r[0] to r[3], so both structs must declare the four in this
    // order.
    int* r = d ? &d->x : &c->x;
    if (!(flags & SWP_NOMOVE)) r[0] = x, r[1] = y;
    if (!(flags & SWP_NOSIZE)) r[2] = cx, r[3] = cy;
  }
  BOOL ignored;
  // With both flags set the window is shown, then hidden. Position and size are not part of the
  // stored model, so only these calls write it.
  if (flags & SWP_SHOWWINDOW) ShellDialogShowWindow(window, SW_SHOW, &ignored);
  if (flags & SWP_HIDEWINDOW) ShellDialogShowWindow(window, SW_HIDE, &ignored);
  return true;
}

bool ShellDialogSetText(HWND window, LPCWSTR text) {
  Locked lock;
  Dialog* d = DialogOf(window);
  if (d) {
    // A null text empties the title. Unlike a control's text, which goes through WM_SETTEXT, a new
    // title is stored without a journal row.
    WStrCopyN(d->title, text ? text : u"", kMaxText);
    WriteThrough(d);
    return true;
  }
  Control* c = ControlOf(window);
  if (!c) return false;
  ControlProc(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  return true;
}

BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
  ShellDialogSetWindowPos(window, x, y, cx, cy, flags);
  return TRUE;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  return ShellDialogSetText(window, text) ? TRUE : FALSE;
}
