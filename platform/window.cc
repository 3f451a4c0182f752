#include "platform/window.h"

#include <pthread.h>
#include <string.h>

#include <new>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

struct WindowClass {
  WNDCLASSW info;
  WCHAR* name;  // owned copy
  ATOM atom;
  WindowClass* next;
};

struct Window {
  uintptr_t id;
  pthread_t thread;
  WNDPROC proc;
  LONG user_data;
  BYTE* extra;
  int extra_size;
  Window* next;
};

struct Message {
  MSG msg;
  pthread_t thread;
  Message* next;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
WindowClass* g_classes = nullptr;
Window* g_windows = nullptr;
Message* g_messages = nullptr;  // oldest first
uintptr_t g_next_window_id = 0x10;
ATOM g_next_atom = 0xC000;

class Lock {
 public:
  Lock() { pthread_mutex_lock(&g_lock); }
  ~Lock() { pthread_mutex_unlock(&g_lock); }
};

WindowClass* FindClassLocked(LPCWSTR name) {
  for (WindowClass* c = g_classes; c; c = c->next)
    if (WStrICmp(c->name, name) == 0) return c;
  return nullptr;
}

Window* FindWindowLocked(HWND window) {
  uintptr_t id = reinterpret_cast<uintptr_t>(window);
  for (Window* w = g_windows; w; w = w->next)
    if (w->id == id) return w;
  return nullptr;
}

// The procedure of a live window, or null (with the last error set).
WNDPROC ProcOf(HWND window) {
  Lock lock;
  Window* w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return w->proc;
}

LONG* SlotLocked(Window* w, int index) {
  if (index == GWL_USERDATA) return &w->user_data;
  if (index >= 0 && index + static_cast<int>(sizeof(LONG)) <= w->extra_size)
    return reinterpret_cast<LONG*>(w->extra + index);
  return nullptr;
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* window_class) {
  if (!window_class || !window_class->lpszClassName || !window_class->lpfnWndProc ||
      window_class->cbWndExtra < 0 || window_class->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Lock lock;
  if (FindClassLocked(window_class->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  size_t n = WStrLen(window_class->lpszClassName) + 1;
  WindowClass* c = new (std::nothrow) WindowClass;
  WCHAR* name = new (std::nothrow) WCHAR[n];
  if (!c || !name) {
    delete c;
    delete[] name;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  memcpy(name, window_class->lpszClassName, n * sizeof(WCHAR));
  c->info = *window_class;
  c->info.lpszClassName = name;
  c->info.lpszMenuName = nullptr;
  c->name = name;
  c->atom = g_next_atom++;
  c->next = g_classes;
  g_classes = c;
  return c->atom;
}

BOOL GetClassInfoW(HINSTANCE, LPCWSTR class_name, WNDCLASSW* out) {
  Lock lock;
  WindowClass* c = class_name ? FindClassLocked(class_name) : nullptr;
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (out) *out = c->info;
  return TRUE;
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
  Lock lock;
  for (WindowClass** p = &g_classes; *p; p = &(*p)->next) {
    if (WStrICmp((*p)->name, class_name) != 0) continue;
    WindowClass* c = *p;
    *p = c->next;
    delete[] c->name;
    delete c;
    return TRUE;
  }
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return FALSE;
}

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  Window* w = new (std::nothrow) Window;
  if (!w) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HWND handle;
  {
    Lock lock;
    WindowClass* c = class_name ? FindClassLocked(class_name) : nullptr;
    if (!c) {
      delete w;
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    w->extra_size = c->info.cbWndExtra;
    w->extra = w->extra_size > 0 ? new (std::nothrow) BYTE[w->extra_size]() : nullptr;
    if (w->extra_size > 0 && !w->extra) {
      delete w;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    w->id = g_next_window_id++;
    w->thread = pthread_self();
    w->proc = c->info.lpfnWndProc;
    w->user_data = 0;
    w->next = g_windows;
    g_windows = w;
    handle = reinterpret_cast<HWND>(w->id);
  }
  CREATESTRUCTW create = {param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                          title, class_name, ex_style};
  WNDPROC proc = ProcOf(handle);
  if (proc && proc(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(handle);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return handle;
}

HWND CreateWindowW(LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width, int height,
                   HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  return CreateWindowExW(0, class_name, title, style, x, y, width, height, parent, menu, instance, param);
}

BOOL DestroyWindow(HWND window) {
  WNDPROC proc = ProcOf(window);
  if (!proc) return FALSE;
  proc(window, WM_DESTROY, 0, 0);
  Lock lock;
  for (Window** p = &g_windows; *p; p = &(*p)->next) {
    if ((*p)->id != reinterpret_cast<uintptr_t>(window)) continue;
    Window* w = *p;
    *p = w->next;
    delete[] w->extra;
    delete w;
    break;
  }
  for (Message** p = &g_messages; *p;) {
    if ((*p)->msg.hwnd == window) {
      Message* m = *p;
      *p = m->next;
      delete m;
    } else {
      p = &(*p)->next;
    }
  }
  return TRUE;
}

BOOL IsWindow(HWND window) {
  Lock lock;
  return FindWindowLocked(window) ? TRUE : FALSE;
}

namespace {
// The slot of a window's long at index, or null with the last error set.
// The caller holds the lock.
LONG* FindSlotLocked(HWND window, int index) {
  Window* w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  LONG* slot = SlotLocked(w, index);
  if (!slot) SetLastError(ERROR_INVALID_INDEX);
  return slot;
}
}  // namespace

LONG SetWindowLongW(HWND window, int index, LONG value) {
  Lock lock;
  LONG* slot = FindSlotLocked(window, index);
  if (!slot) return 0;
  LONG old = *slot;
  *slot = value;
  return old;
}

LONG GetWindowLongW(HWND window, int index) {
  Lock lock;
  LONG* slot = FindSlotLocked(window, index);
  return slot ? *slot : 0;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Message* m = new (std::nothrow) Message;
  if (!m) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  Lock lock;
  Window* w = FindWindowLocked(window);
  if (!w) {
    delete m;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  m->msg = {window, message, wparam, lparam, GetTickCount(), {0, 0}};
  m->thread = w->thread;
  m->next = nullptr;
  Message** tail = &g_messages;
  while (*tail) tail = &(*tail)->next;
  *tail = m;
  return TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
  Lock lock;
  pthread_t self = pthread_self();
  for (Message** p = &g_messages; *p; p = &(*p)->next) {
    Message* m = *p;
    if (!pthread_equal(m->thread, self)) continue;
    if (window && m->msg.hwnd != window) continue;
    if ((first || last) && (m->msg.message < first || m->msg.message > last)) continue;
    if (msg) *msg = m->msg;
    if (remove & PM_REMOVE) {
      *p = m->next;
      delete m;
    }
    return TRUE;
  }
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  WNDPROC proc = ProcOf(msg->hwnd);
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

HGDIOBJ GetStockObject(int object) {
  // Stock objects are never freed; any distinct non-null value serves.
  static char stock[8];
  return object >= 0 && object < 8 ? &stock[object] : nullptr;
}
