// A plain window for tests that need a sink, an owner or another program's
// window to be found by class and title: its class (one per name,
// registered on first use) answers everything with DefWindowProcW.
#pragma once

#include "platform/window.h"

inline HWND MakeTestWindow(const WCHAR* class_name, const WCHAR* title = u"") {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = class_name;
  RegisterClassW(&wc);  // already registered by an earlier test: fine
  return CreateWindowW(class_name, title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}
