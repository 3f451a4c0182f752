/*
 * Keeps menus as fixed-size models in a slot table and hands out numbers instead of pointers, so
 * that MenuOf can recognise a stale or foreign handle. The edit calls change a model under g_lock
 * and then call WriteThrough, which writes the menu and its sub-menus to the store with the owner
 * window's number. Loading turns a flat resource list into nested menus through the same
 * AppendMenuW that callers use. A menu bar is a window paired with a menu in g_bars:
 * SHCreateMenuBar makes the pair and the window's WM_DESTROY frees the menu. Helpers such as
 * MenuOf, WriteThrough, FindItem and FreeMenu take no lock, so their callers must hold it.
 */
#include "platform/shell_menu.h"

#include <pthread.h>
#include <string.h>

#include <new>

#include "platform/last_error.h"
#include "platform/ui_journal.h"
#include "platform/ui_model.h"
#include "platform/wide_text.h"

namespace {

// A handle is this tag, a 16-bit generation and an 8-bit slot: slot 3 in its second use gives
// 0x4D000203. The slot field holds 0 to 255, so kMaxMenus cannot grow past 256 without a new
// layout.
constexpr uint32_t kMenuTag = 0x4D000000u;
constexpr int kMaxMenus = 256;
constexpr int kMaxItems = 64;
constexpr int kMaxText = 128;

struct Item {
  // 0 for a popup set through AppendMenuW or ModifyMenuW; Build then stores the resource's id for
  // its popups.
  uint32_t id;
  UINT flags;  // MF_SEPARATOR, MF_POPUP, MF_GRAYED, MF_CHECKED
  HMENU sub;
  WCHAR text[kMaxText];
};

struct Menu {
  bool live;
  bool bar;       // a menu bar (CreateMenu), else a popup
  int64_t owner;  // the window that receives its commands
  int count;
  Item items[kMaxItems];
};

// Recursive, so that a thread which already holds it can enter another function here that takes it
// again.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
Menu* g_menus[kMaxMenus];
// Uses of each slot so far. It is not reset when a menu is freed, so an old handle does not match
// the next menu in that slot.
uint32_t g_generation[kMaxMenus];

struct Locked {
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
};

// Null for a null, foreign or freed handle. The pointer is good only while the lock is held, since
// another thread may free the menu after that.
Menu* MenuOf(HMENU h) {
  uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  if ((v & 0xFF000000u) != kMenuTag) return nullptr;
  uint32_t slot = v & 0xFF;
  if (slot >= kMaxMenus || ((v >> 8) & 0xFFFF) != (g_generation[slot] & 0xFFFF)) return nullptr;
  Menu* m = g_menus[slot];
  return m && m->live ? m : nullptr;
}

HMENU NewMenu(bool bar) {
  Locked lock;
  for (int slot = 0; slot < kMaxMenus; ++slot) {
    if (g_menus[slot]) continue;
    Menu* m = new (std::nothrow) Menu();
    if (!m) break;
    m->live = true;
    m->bar = bar;
    g_menus[slot] = m;
    ++g_generation[slot];
    uint32_t v = kMenuTag | ((g_generation[slot] & 0xFFFF) << 8) | static_cast<uint32_t>(slot);
    return reinterpret_cast<HMENU>(static_cast<uintptr_t>(v));
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

int64_t Value(const void* h) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(h)); }

// Writes the menu's model (and its sub-menus') through to the store.
void WriteThrough(HMENU h, int depth = 0) {
  Menu* m = MenuOf(h);
  if (!m || depth > 8) return;
  UiModelRow rows[kMaxItems + 1];
  rows[0] = {0, m->bar ? "menubar" : "menu", u"", UI_STATE_VISIBLE, depth, 0};
  for (int i = 0; i < m->count; ++i) {
    const Item& it = m->items[i];
    uint32_t state = UI_STATE_VISIBLE | ((it.flags & (MF_GRAYED | MF_DISABLED)) ? UI_STATE_GRAYED : 0) |
                     ((it.flags & MF_CHECKED) ? UI_STATE_CHECKED : 0);
    const char* klass = (it.flags & MF_SEPARATOR) ? "separator" : (it.flags & MF_POPUP) ? "popup" : "item";
    rows[i + 1] = {it.id, klass, it.text, state, depth + 1, Value(it.sub)};
  }
  UiModelWrite("menu", Value(h), m->owner, rows, static_cast<size_t>(m->count) + 1);
  for (int i = 0; i < m->count; ++i) {
    Menu* sub = MenuOf(m->items[i].sub);
    if (sub) {
      // The owner is passed down before the sub-menu is written, so a later edit made through the
      // sub-menu's own handle still writes the right owner.
      sub->owner = m->owner;
      WriteThrough(m->items[i].sub, depth + 1);
    }
  }
}

// The menu and index of an item, by command (searching sub-menus) or by
// position.
bool FindItem(HMENU h, UINT position, UINT flags, Menu** out, int* index, int depth = 0) {
  Menu* m = MenuOf(h);
  if (!m || depth > 8) return false;
  if (flags & MF_BYPOSITION) {
    if (position >= static_cast<UINT>(m->count)) return false;
    *out = m;
    *index = static_cast<int>(position);
    return true;
  }
  for (int i = 0; i < m->count; ++i) {
    if (!(m->items[i].flags & (MF_SEPARATOR | MF_POPUP)) && m->items[i].id == position) {
      *out = m;
      *index = i;
      return true;
    }
  }
  for (int i = 0; i < m->count; ++i)
    if ((m->items[i].flags & MF_POPUP) && FindItem(m->items[i].sub, position, flags, out, index, depth + 1))
      return true;
  return false;
}

// For a popup, id is the sub-menu's handle and must be live. The mask keeps lookup bits such as
// MF_BYPOSITION out of the stored state.
bool SetItem(Item* it, UINT flags, uintptr_t id, LPCWSTR text) {
  it->flags = flags & (MF_SEPARATOR | MF_POPUP | MF_GRAYED | MF_DISABLED | MF_CHECKED);
  it->sub = (flags & MF_POPUP) ? reinterpret_cast<HMENU>(id) : nullptr;
  if ((flags & MF_POPUP) && !MenuOf(it->sub)) return false;
  it->id = (flags & MF_POPUP) ? 0 : static_cast<uint32_t>(id);
  it->text[0] = 0;
  if (!(flags & MF_SEPARATOR) && text) WStrCopyN(it->text, text, kMaxText);
  return true;
}

void FreeMenu(HMENU h, bool subs) {
  Menu* m = MenuOf(h);
  if (!m) return;
  // Cleared before the sub-menus are visited, so that a menu which contains itself, or one that
  // two items share, is found dead the second time and is freed once.
  m->live = false;
  if (subs)
    for (int i = 0; i < m->count; ++i)
      if (m->items[i].flags & MF_POPUP) FreeMenu(m->items[i].sub, true);
  uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)) & 0xFF;
  g_menus[slot] = nullptr;
  UiModelWrite("menu", Value(h), 0, nullptr, 0);
  delete m;
}

// Builds entries [*at, end) at depth into menu; false without memory or room.
bool Build(HMENU menu, const ResourceMenuEntry* e, size_t count, size_t* at, int depth) {
  while (*at < count && e[*at].depth == depth) {
    const ResourceMenuEntry& entry = e[(*at)++];
    UINT flags = (entry.grayed ? MF_GRAYED : 0) | (entry.checked ? MF_CHECKED : 0);
    if (entry.separator) {
      if (!AppendMenuW(menu, MF_SEPARATOR, 0, nullptr)) return false;
    } else if (entry.popup) {
      HMENU sub = CreatePopupMenu();
      if (!sub || !Build(sub, e, count, at, depth + 1) ||
          !AppendMenuW(menu, MF_POPUP | flags, reinterpret_cast<uintptr_t>(sub), entry.text))
        return false;
      // the popup's own id names it for SHCMBM_GETSUBMENU
      Locked lock;
      Menu* m = MenuOf(menu);
      m->items[m->count - 1].id = entry.id;
    } else if (!AppendMenuW(menu, MF_STRING | flags, entry.id, entry.text)) {
      return false;
    }
  }
  return true;
}

LRESULT CALLBACK_MenuBar(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

struct MenuBar {
  HWND window;
  HMENU menu;
};
// An entry with a null window is free, so there can be at most 16 menu bars at a time.
MenuBar g_bars[16];

HMENU BarMenu(HWND window) {
  for (const MenuBar& b : g_bars)
    if (b.window == window && window) return b.menu;
  return nullptr;
}

// The sub-menu is looked up by the id that Build stored, among the bar's top items only. On
// WM_DESTROY the bar's menu and its sub-menus are freed with it, so handles obtained from the bar
// stop working then.
LRESULT CALLBACK_MenuBar(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == SHCMBM_GETSUBMENU) {
    Locked lock;
    Menu* m = MenuOf(BarMenu(window));
    for (int i = 0; m && i < m->count; ++i)
      if ((m->items[i].flags & MF_POPUP) && m->items[i].id == static_cast<uint32_t>(lparam))
        return Value(m->items[i].sub);
    return 0;
  }
  if (message == WM_DESTROY) {
    Locked lock;
    for (MenuBar& b : g_bars)
      if (b.window == window) {
        FreeMenu(b.menu, true);
        b = {};
      }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

HMENU CreateMenu() { return NewMenu(true); }
HMENU CreatePopupMenu() { return NewMenu(false); }

BOOL DestroyMenu(HMENU menu) {
  Locked lock;
  if (!MenuOf(menu)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  FreeMenu(menu, true);
  return TRUE;
}

// Only numeric names are accepted. The first entries sit at depth 1, and the result is a menu bar
// model even if the caller never attaches it to a window.
HMENU LoadMenuW(HINSTANCE module, LPCWSTR name) {
  if (!IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  size_t count = 0;
  const ResourceMenuEntry* e =
      PlatformResourceMenu(module, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name)), &count);
  if (!e) return nullptr;
  HMENU menu = CreateMenu();
  size_t at = 0;
  if (menu && !Build(menu, e, count, &at, 1)) {
    DestroyMenu(menu);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return menu;
}

BOOL AppendMenuW(HMENU menu, UINT flags, uintptr_t id, LPCWSTR text) {
  Locked lock;
  Menu* m = MenuOf(menu);
  // The item is filled in the slot just past the last one and counts only after SetItem accepts
  // it. A dead handle gives ERROR_INVALID_HANDLE; a full menu or a dead sub-menu gives
  // ERROR_INVALID_PARAMETER.
  if (!m || m->count == kMaxItems || !SetItem(&m->items[m->count], flags, id, text)) {
    SetLastError(m ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ++m->count;
  WriteThrough(menu);
  return TRUE;
}

// The flags serve both to find the item and as its whole new state, so leaving out MF_CHECKED
// unchecks it.
BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, uintptr_t id, LPCWSTR text) {
  Locked lock;
  Menu* m;
  int i;
  if (!FindItem(menu, position, flags, &m, &i) || !SetItem(&m->items[i], flags & ~MF_BYPOSITION, id, text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WriteThrough(menu);
  return TRUE;
}

namespace {
BOOL Remove(HMENU menu, UINT position, UINT flags, bool destroy) {
  Locked lock;
  Menu* m;
  int i;
  if (!FindItem(menu, position, flags, &m, &i)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Must come before the shift below, which overwrites the item that holds the sub-menu's handle.
  // Here m may be a sub-menu of the menu that was passed in.
  if (destroy && (m->items[i].flags & MF_POPUP)) FreeMenu(m->items[i].sub, true);
  for (int k = i + 1; k < m->count; ++k) m->items[k - 1] = m->items[k];
  --m->count;
  WriteThrough(menu);
  return TRUE;
}

// Only the bits in mask change. Graying a checked item (0x0008) answers 0 and stores 0x0009;
// MF_ENABLED, being 0, clears both gray bits and leaves the check.
DWORD SetState(HMENU menu, UINT id, UINT flags, UINT mask) {
  Locked lock;
  Menu* m;
  int i;
  if (!FindItem(menu, id, flags, &m, &i)) return static_cast<DWORD>(-1);
  DWORD old = m->items[i].flags & mask;
  m->items[i].flags = (m->items[i].flags & ~mask) | (flags & mask);
  WriteThrough(menu);
  return old;
}
}  // namespace

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) { return Remove(menu, position, flags, false); }
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) { return Remove(menu, position, flags, true); }
DWORD EnableMenuItem(HMENU menu, UINT id, UINT flags) { return SetState(menu, id, flags, MF_GRAYED | MF_DISABLED); }
DWORD CheckMenuItem(HMENU menu, UINT id, UINT flags) { return SetState(menu, id, flags, MF_CHECKED); }

int GetMenuItemCount(HMENU menu) {
  Locked lock;
  Menu* m = MenuOf(menu);
  return m ? m->count : -1;
}

HMENU GetSubMenu(HMENU menu, int position) {
  Locked lock;
  Menu* m = MenuOf(menu);
  if (!m || position < 0 || position >= m->count || !(m->items[position].flags & MF_POPUP)) return nullptr;
  return m->items[position].sub;
}

// A popup answers -1 as a missing item does, even when Build gave it an id.
UINT GetMenuItemID(HMENU menu, int position) {
  Locked lock;
  Menu* m = MenuOf(menu);
  if (!m || position < 0 || position >= m->count) return static_cast<UINT>(-1);
  return (m->items[position].flags & MF_POPUP) ? static_cast<UINT>(-1) : m->items[position].id;
}

int GetMenuStringW(HMENU menu, UINT id, LPWSTR buffer, int max, UINT flags) {
  Locked lock;
  Menu* m;
  int i;
  if (max > 0) buffer[0] = 0;
  if (!FindItem(menu, id, flags, &m, &i)) return 0;
  size_t len = WStrLen(m->items[i].text);
  if (max > 0) WStrCopyN(buffer, m->items[i].text, static_cast<size_t>(max));
  // The length of what was copied: a text of 10 with max 5 answers 4. With max 0 or less the
  // buffer is not touched and the full length is returned.
  return static_cast<int>(max > 0 && len >= static_cast<size_t>(max) ? max - 1 : len);
}

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int, int, HWND owner, void*) {
  // Room for the longest case: 64 texts of 127 characters and 63 separators of 3 make 8317 with
  // the terminator still to add, and the buffer holds 8320.
  WCHAR text[kMaxItems * (kMaxText + 2)];
  {
    Locked lock;
    Menu* m = MenuOf(menu);
    if (!m || !IsWindow(owner)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    m->owner = Value(owner);
    text[0] = 0;
    for (int i = 0; i < m->count; ++i) {
      if (i) WStrAppendN(text, u" | ", sizeof(text) / sizeof(text[0]));
      WStrAppendN(text, (m->items[i].flags & MF_SEPARATOR) ? u"-" : m->items[i].text, sizeof(text) / sizeof(text[0]));
    }
    WriteThrough(menu);
  }
  UiJournalAppend({"menu", nullptr, text, flags, 0});
  return (flags & TPM_RETURNCMD) ? FALSE : TRUE;
}

BOOL DrawMenuBar(HWND menu_bar) {
  Locked lock;
  HMENU menu = BarMenu(menu_bar);
  if (!menu) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  WriteThrough(menu);
  return TRUE;
}

BOOL SHCreateMenuBar(SHMENUBARINFO* info) {
  if (!info || !IsWindow(info->hwndParent)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = CALLBACK_MenuBar;
    wc.lpszClassName = u"menu_worker";
    RegisterClassW(&wc);
  });
  HMENU menu = info->nToolBarId ? LoadMenuW(info->hInstRes, MAKEINTRESOURCEW(info->nToolBarId)) : CreateMenu();
  if (!menu) return FALSE;
  HWND bar = CreateWindowW(u"menu_worker", u"", 0, 0, 0, 0, 0, info->hwndParent, nullptr, nullptr, nullptr);
  // Taken only after the window exists, so its creation messages are handled without the lock.
  Locked lock;
  MenuBar* slot = nullptr;
  for (MenuBar& b : g_bars)
    if (!b.window) {
      slot = &b;
      break;
    }
  // The menu is not in g_bars yet, so destroying the window would not free it; it has to be freed
  // here.
  if (!bar || !slot) {
    FreeMenu(menu, true);
    if (bar) DestroyWindow(bar);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *slot = {bar, menu};
  // Commands go to the parent, not to the bar window.
  MenuOf(menu)->owner = Value(info->hwndParent);
  WriteThrough(menu);
  info->hwndMB = bar;
  return TRUE;
}

