// Windows, message queues and timers. A window class is registered per
// process; a window belongs to the thread that created it, and so do its
// timers. Each thread that uses messages has a queue: posted messages wait
// in it until the thread takes them (GetMessageW, PeekMessageW) and hands
// them to the window procedure (DispatchMessageW).
//
// Across processes: every window is a row of the window directory in
// device.db (handle, pid, process start time, thread, class, title,
// top-level flag, module path), so FindWindowW and EnumWindows see the whole
// device; rows of processes that are gone are ignored and swept. A message
// posted or sent to a window of another process travels over the process
// link (platform/process_link.h); a sent one waits for its reply for at
// most kSendMessageBoundMs, serving the messages sent to its own thread
// while it waits. Registered message numbers come from a device.db table, so
// every process agrees on them.
//
// One step of GetMessageW, in order: serve the messages sent to this thread
// by others; take the oldest posted message; else WM_QUIT after
// PostQuitMessage; else the earliest due timer as WM_TIMER (it re-arms);
// else wait in poll() on the queue's eventfd and the process's signalfd,
// with the next timer as the time-out (measured by the tick, so the test
// clock ends it). SIGTERM and SIGINT, blocked in every thread that waits in
// GetMessageW and read from the signalfd, become "WM_NUV_CLOSE_MSG" to the
// process's "TOVARINAPP" window, else WM_QUIT to the waiting thread. (A
// program starts its loop before its other threads, which then inherit the
// block; a program it starts must unblock them.)
//
// Handles are even 32-bit numbers, never pointers, so a stale handle is
// refused rather than followed.
//
// Threads: every call may be made from any thread; one lock guards the
// tables and queues, and no window procedure runs while it is held, nor is
// a device.db transaction held while a call waits.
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
typedef uintptr_t UINT_PTR;

typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD tick);
typedef BOOL (*WNDENUMPROC)(HWND window, LPARAM lparam);

#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u

// Every top-level and owned pop-up window of the device.
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<uintptr_t>(0xFFFF)))

#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

// How long SendMessageW waits for the reply of another thread or process.
constexpr DWORD kSendMessageBoundMs = 10000;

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

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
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
// a procedure that answers -1 makes the call fail. A window without
// WS_CHILD is top-level (with a parent: an owned pop-up). Null on failure.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
HWND CreateWindowW(LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                   HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Sends WM_DESTROY, then drops the window, its timers and the messages
// waiting for it. Only windows of this process.
BOOL DestroyWindow(HWND window);
// TRUE for a window of this process or of a live one.
BOOL IsWindow(HWND window);

// GWL_USERDATA, or an offset into the class's extra window bytes. The old
// value is returned; 0 with ERROR_INVALID_INDEX or ERROR_INVALID_WINDOW_HANDLE
// for a bad index or window. Windows of this process only.
LONG SetWindowLongW(HWND window, int index, LONG value);
LONG GetWindowLongW(HWND window, int index);

// WM_CLOSE destroys the window; everything else answers 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The newest top-level window of the device whose class (ignoring case) and
// title match; a null class or title matches any. Null when there is none.
HWND FindWindowW(LPCWSTR class_name, LPCWSTR title);
// Calls fn for every top-level window of the device, newest first, until it
// returns FALSE.
BOOL EnumWindows(WNDENUMPROC fn, LPARAM lparam);
// The creating thread's id (0 for a window that is not there); *pid, when
// given, its process.
DWORD GetWindowThreadProcessId(HWND window, DWORD* pid);
// The previous visibility (nonzero: it was visible).
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
// Takes the handle, or the handle OR 1 (which the platform also accepts).
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
// A window of the calling thread; the previous active one of the thread.
HWND SetActiveWindow(HWND window);
HWND GetActiveWindow();
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);

// A number in 0xC000..0xFFFF that every process of the device gets for the
// name (compared ignoring case); 0 with the last error set on failure.
UINT RegisterWindowMessageW(LPCWSTR name);

// Queues the message for the window's thread: in this thread, another one,
// or another process. A null window posts to the calling thread;
// HWND_BROADCAST posts to every top-level window of the device. FALSE for a
// window that is not there.
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Calls the procedure of a window of this thread directly; for a window of
// another thread or process, waits (at most kSendMessageBoundMs, serving
// messages sent to this thread meanwhile) for the answer, which comes even
// when the procedure destroyed its window. 0 with ERROR_TIMEOUT or
// ERROR_INVALID_WINDOW_HANDLE when there is no answer. HWND_BROADCAST sends
// to every top-level window in turn and answers 0.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The calling thread's oldest message for window (null: any of the
// thread's windows and the thread's own) within [first, last] (both 0:
// any); WM_TIMER when a timer is due and nothing posted waits. TRUE when one
// was found; PM_REMOVE takes it off the queue. Never waits.
BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
// Waits for a message as PeekMessageW would find it (see above). FALSE for
// WM_QUIT, -1 on failure.
BOOL GetMessageW(MSG* msg, HWND window, UINT first, UINT last);
// Keys are not translated here: FALSE.
BOOL TranslateMessage(const MSG* msg);
// Calls the window's procedure (a WM_TIMER with a TIMERPROC calls that); 0
// for a window that is gone.
LRESULT DispatchMessageW(const MSG* msg);
// The calling thread's next GetMessageW, once nothing posted waits, gives
// WM_QUIT with wParam code.
void PostQuitMessage(int code);

// Arms timer id of window (re-arming an id replaces it); elapse 0 fires at
// the next retrieval. Without a window the id is chosen and returned. The
// timer belongs to the window's thread (else the calling thread's). 0 on
// failure.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC fn);
BOOL KillTimer(HWND window, UINT_PTR id);

HGDIOBJ GetStockObject(int object);

#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_INVALID_THREAD_ID 1444L
