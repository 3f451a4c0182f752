// Modeless dialogs, headless: a dialog made from a template of the resource
// module is a window (its procedure is the caller's dialog procedure) with a
// child window per control, and a model of the controls' ids and values
// (text, list lines, check state, progress, visibility, font) written
// through to device.db (platform/ui_model.h) on every change, so that the
// device tool shows it. Changes a person would see are journal rows
// ("dialog"). A click from the tool reaches the dialog on its own thread as
// the control's messages (BM_SETCHECK, then WM_COMMAND).
//
// Threads: any thread; one lock guards the models, and no procedure runs
// while it is held.
#pragma once

#include <cstdint>

#include "platform/resources.h"
#include "platform/types.h"
#include "platform/window.h"

typedef BOOL (*DLGPROC)(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// An in-memory dialog template has the shape of a resource one.
typedef ResourceDialog DLGTEMPLATE;

#define WM_SETREDRAW 0x000Bu
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_INITDIALOG 0x0110u
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define BN_CLICKED 0
#define LB_ADDSTRING 0x0180u
#define LB_DELETESTRING 0x0182u
#define LB_RESETCONTENT 0x0184u
#define LB_SETCURSEL 0x0186u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_ERR (-1)
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETPOS (WM_USER + 8)

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOREDRAW 0x0008u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define HWND_BOTTOM (reinterpret_cast<HWND>(static_cast<uintptr_t>(1)))

// Null when the template is missing or a window cannot be made. The
// procedure gets WM_INITDIALOG (lParam init) before the call returns. The
// dialog stays hidden until shown (ShowWindow), as a template without
// WS_VISIBLE does.
HWND CreateDialogParamW(HINSTANCE module, LPCWSTR name, HWND parent, DLGPROC procedure, LPARAM init);
HWND CreateDialogIndirectParamW(HINSTANCE module, const DLGTEMPLATE* dialog_template, HWND parent, DLGPROC procedure,
                                LPARAM init);
HWND GetDlgItem(HWND dialog, int id);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int max);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);

// Fonts: a handle that a control keeps (WM_SETFONT) and the model shows.
typedef void* HFONT;
struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[32];
};
#define FW_BOLD 700
HFONT CreateFontIndirectW(const LOGFONTW* font);
BOOL DeleteObject(HGDIOBJ object);

// These serve dialogs and their controls; for other windows SetWindowPos
// answers TRUE and does nothing (no window here is drawn). ShowWindow, in the
// window layer, hands dialog windows to ShellDialogShowWindow.
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
// For the window layer: true when window is a dialog or a control (then
// *result holds the call's result).
bool ShellDialogShowWindow(HWND window, int command, BOOL* result);
bool ShellDialogSetWindowPos(HWND window, int x, int y, int cx, int cy, UINT flags);
bool ShellDialogSetText(HWND window, LPCWSTR text);
