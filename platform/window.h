// Windows and per-thread message queues: the few window calls that a hidden
// notifier window needs. A window class is registered per process; a window
// belongs to the thread that created it, and a message posted to it waits in
// that thread's queue until the thread takes it (PeekMessageW) and hands it
// to the window procedure (DispatchMessageW).
//
// Handles are numbers, never pointers, so a stale handle is refused rather
// than followed. Windows live in this process only: there is no window
// directory across processes here yet.
//
// Threads: every call may be made from any thread; one lock guards the
// tables, and no window procedure runs while it is held.
#pragma once

#include <cstdint>

#include "platform/types.h"

struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef void* HGDIOBJ;
typedef HGDIOBJ HBRUSH;
typedef void* HICON;
typedef void* HCURSOR;
typedef void* HMENU;
typedef uint32_t UINT;
typedef WORD ATOM;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_USER 0x0400u

#define GWL_USERDATA (-21)
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define WHITE_BRUSH 0

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct CREATESTRUCTW {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// 0 with ERROR_CLASS_ALREADY_EXISTS when the name is taken (names compare
// without case), ERROR_INVALID_PARAMETER without a name or procedure.
ATOM RegisterClassW(const WNDCLASSW* window_class);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST when no such class is registered.
BOOL GetClassInfoW(HINSTANCE instance, LPCWSTR class_name, WNDCLASSW* out);
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);

// Sends WM_CREATE (lParam a CREATESTRUCTW holding param) before it returns;
// a procedure that answers -1 makes the call fail. Null on failure.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
HWND CreateWindowW(LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                   HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Sends WM_DESTROY, then drops the window and the messages waiting for it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);

// GWL_USERDATA, or an offset into the class's extra window bytes. The old
// value is returned; 0 with ERROR_INVALID_INDEX or ERROR_INVALID_WINDOW_HANDLE
// for a bad index or window.
LONG SetWindowLongW(HWND window, int index, LONG value);
LONG GetWindowLongW(HWND window, int index);

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Queues the message for the window's thread. FALSE for a window that is
// not there.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The calling thread's oldest message for window (null: any of the
// thread's windows) within [first, last] (both 0: any). TRUE when one was
// found; PM_REMOVE takes it off the queue. Never waits.
BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
// Calls the window's procedure; 0 for a window that is gone.
LRESULT DispatchMessageW(const MSG* msg);

HGDIOBJ GetStockObject(int object);

#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
