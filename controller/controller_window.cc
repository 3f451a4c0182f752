// The controller's window procedure, its timers and window messages, the
// menu half of SetUIState and the power events.
#include "controller/controller.h"

LRESULT TovPaldController::WindowProcThunk(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TovPaldController* controller = Current();
  if (!controller) return DefWindowProcW(window, message, wparam, lparam);
  return controller->WindowProc(window, message, wparam, lparam);
}

LRESULT TovPaldController::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      OnCreate(window);
      return 0;
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_TIMER:
      OnTimer(static_cast<UINT_PTR>(wparam));
      return 0;
    default:
      break;
  }
  LRESULT result = 0;
  if (OnRegisteredMessage(message, wparam, lparam, &result)) return result;
  return DefWindowProcW(window, message, wparam, lparam);
}

void TovPaldController::OnCreate(HWND) {}

void TovPaldController::OnDestroy() {
  main_window_ = nullptr;
  notify_.main_window = nullptr;
  PostQuitMessage(0);
}

void TovPaldController::OnCommand(WPARAM, LPARAM) {}

void TovPaldController::OnTimer(UINT_PTR id) {
  if (id == kCheckMailTimerId) MainTick();
}

void TovPaldController::MainTick() {}

void TovPaldController::OnPollTimer() {}

void TovPaldController::OnPowerOffDelayTimer() {}

void TovPaldController::OnTrayCallback() {}

bool TovPaldController::OnRegisteredMessage(UINT message, WPARAM, LPARAM, LRESULT* result) {
  if (message == 0) return false;
  if (message == messages_.close) {
    OnCloseMessage();
    *result = 0;
    return true;
  }
  return false;
}

void TovPaldController::OnPollMessage(WPARAM, LPARAM) {}

void TovPaldController::OnPowerMessage(WPARAM, LPARAM) {}

void TovPaldController::OnPowerOnMessage(WPARAM, LPARAM) {}

void TovPaldController::OnUpdateSettings(WPARAM) {}

void TovPaldController::OnCloseMessage() {
  if (main_window_) DestroyWindow(main_window_);
}

LRESULT TovPaldController::OnCheckTimeZone() { return 0; }

void TovPaldController::OnSendMessage() {}

void TovPaldController::UpdateMenuBar() {}

void TovPaldController::SetUIState() { power_.ApplyUIState(); }

void TovPaldController::PostSuspend() {}

void TovPaldController::PostEnable() {}

void TovPaldController::PostPoll() {}

bool TovPaldController::InPowerOnDelay() { return false; }

int TovPaldController::PowerOffSoon() { return 0; }

void TovPaldController::CancelPowerOffSoon() {}
