// Menus, headless: a menu is a model of items (id, text, gray and check
// state, sub-menus) in this process, written through to device.db
// (platform/ui_model.h) on every change so that the device tool shows it and
// can choose an item, which reaches the menu's owner window as WM_COMMAND on
// the owner's thread. A menu gets its owner when it becomes a window's menu
// bar (SHCreateMenuBar) or is tracked (TrackPopupMenuEx, which writes a
// journal row "menu" and returns at once, as a box does).
//
// Handles are checked numbers. Threads: any thread; one lock guards the
// models, and no window procedure runs while it is held.
#pragma once

#include <cstdint>

#include "platform/resources.h"
#include "platform/types.h"
#include "platform/window.h"

#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_UNCHECKED 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_CHECKED 0x0008u
#define MF_POPUP 0x0010u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u

#define TPM_RIGHTALIGN 0x0008u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_RETURNCMD 0x0100u

HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and its sub-menus.
BOOL DestroyMenu(HMENU menu);
// The menu of the resource (MAKEINTRESOURCEW id); its popups become
// sub-menus. Null with ERROR_RESOURCE_NAME_NOT_FOUND.
HMENU LoadMenuW(HINSTANCE module, LPCWSTR name);
// flags: MF_STRING or MF_SEPARATOR or MF_POPUP (id is then the sub-menu's
// handle), with MF_GRAYED, MF_CHECKED.
BOOL AppendMenuW(HMENU menu, UINT flags, uintptr_t id, LPCWSTR text);
BOOL ModifyMenuW(HMENU menu, UINT position, UINT flags, uintptr_t id, LPCWSTR text);
// By command (searching sub-menus) or by position. DeleteMenu also destroys
// a sub-menu it removes; RemoveMenu leaves it to the caller.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
// The previous state (MF_GRAYED / MF_CHECKED), or (DWORD)-1 for a missing item.
DWORD EnableMenuItem(HMENU menu, UINT id, UINT flags);
DWORD CheckMenuItem(HMENU menu, UINT id, UINT flags);
int GetMenuItemCount(HMENU menu);
HMENU GetSubMenu(HMENU menu, int position);
UINT GetMenuItemID(HMENU menu, int position);
// The item's text into buffer (max characters); its length, 0 when missing.
int GetMenuStringW(HMENU menu, UINT id, LPWSTR buffer, int max, UINT flags);
// Writes the menu to the journal ("menu": its items) with owner as its
// owner; returns TRUE (0 with TPM_RETURNCMD: nothing was chosen yet).
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, void* params);
// Redraws the menu bar window: its model is written again.
BOOL DrawMenuBar(HWND menu_bar);

// The shell's menu bar: a window that holds a menu of the resource module
// and answers SHCMBM_GETSUBMENU (lParam the popup's id) with its sub-menu.
struct SHMENUBARINFO {
  DWORD cbSize;
  HWND hwndParent;
  DWORD dwFlags;
  UINT nToolBarId;
  HINSTANCE hInstRes;
  int nBmpId;
  int cBmpImages;
  HWND hwndMB;  // out
};
#define SHCMBM_GETSUBMENU (WM_USER + 401)
BOOL SHCreateMenuBar(SHMENUBARINFO* info);

