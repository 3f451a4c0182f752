// A stand-in for the desktop link program "\Windows\repllog.exe" in the
// notification tests: one top-level window, then the message loop until it
// is ended.
#include "platform/window.h"

int main() {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"FakeReplLog";
  if (!RegisterClassW(&wc)) return 1;
  HWND window = CreateWindowW(u"FakeReplLog", u"ActiveSync", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!window) return 2;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
