// The tray icon and shell notifications, headless. Each act is a UI journal
// row ("tray", "notification", "notification-removed") and the live icons
// and notifications are rows of device.db (platform/ui_model.h) that the
// device tool lists. A notification's button press (tovdevice ui press <id>
// cmd:N) reaches its sink window as WM_COMMAND N, with lParam the
// notification id for N = 10, on the sink's own thread. A notification
// whose duration has passed is dropped.
//
// Threads: any thread.
#pragma once

#include <cstdint>

#include "platform/resources.h"
#include "platform/types.h"
#include "platform/window.h"

typedef GUID CLSID;

// Tray icon.
#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u

struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[64];
};

// FALSE (last error ERROR_INVALID_PARAMETER) for a missing window, an add of
// an icon that is there, or a change of one that is not.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);

#define WM_LBUTTONDOWN 0x0201u

// Shell notifications.
enum SHNP { SHNP_INFORM = 0x1B1, SHNP_ICONIC = 0 };
#define SHNF_CRITICAL 0x00000001u
#define SHNF_FORCEMESSAGE 0x00000008u
#define SHNF_DISPLAYON 0x00000010u
#define SHNF_SILENT 0x00000020u
#define SHNUM_PRIORITY 0x0001u
#define SHNUM_DURATION 0x0002u
#define SHNUM_ICON 0x0004u
#define SHNUM_HTML 0x0008u
#define SHNUM_TITLE 0x0010u
// The shell's "no such notification": HRESULT of ERROR_NO_MATCH.
#define SHN_E_NO_MATCH ((LRESULT)(int32_t)0x80070491u)

struct SHNOTIFICATIONDATA {
  DWORD cbStruct;
  DWORD dwID;
  SHNP npPriority;
  DWORD csDuration;  // seconds; (DWORD)-1 until dismissed
  HICON hicon;
  DWORD grfFlags;
  CLSID clsid;
  HWND hwndSink;
  LPCWSTR pszHTML;
  LPCWSTR pszTitle;
  LPARAM lParam;
};

// ERROR_SUCCESS; an id already shown under the class is replaced.
// E_INVALIDARG without data, html or sink.
LRESULT SHNotificationAdd(SHNOTIFICATIONDATA* data);
// ERROR_SUCCESS, or SHN_E_NO_MATCH for an id that is not shown.
LRESULT SHNotificationRemove(const CLSID* clsid, DWORD id);
// ERROR_SUCCESS with the fields (pszHTML and pszTitle null: the shell keeps
// its texts), or SHN_E_NO_MATCH.
LRESULT SHNotificationGetData(const CLSID* clsid, DWORD id, SHNOTIFICATIONDATA* data);
