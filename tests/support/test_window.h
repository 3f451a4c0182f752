// A plain window for tests that need a sink or an owner: its class (one per
// name, registered on first use) answers everything with DefWindowProcW.
#pragma once

#include "platform/window.h"

inline HWND MakeTestWindow(const WCHAR* class_name) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = class_name;
  RegisterClassW(&wc);  // already registered by an earlier test: fine
  return CreateWindowW(class_name, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}
