/*
 * Answers geometry queries from constants alone, so results don't depend on earlier calls.
 */
#include "platform/screen.h"

#include "platform/last_error.h"

namespace {

constexpr LONG kScreenWidth = 240;
constexpr LONG kScreenHeight = 320;
constexpr LONG kBarHeight = 26;

}  // namespace

BOOL SystemParametersInfoW(UINT action, UINT, void* out, UINT) {
  if (action != SPI_GETWORKAREA || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // The RECT holds edges, not sizes: left 0, top 26, right 240, bottom 320 - 26 = 294.
    return FALSE;
  }
  *static_cast<RECT*>(out) = RECT{0, kBarHeight, kScreenWidth, kScreenHeight - kBarHeight};
  return TRUE;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return kScreenWidth;
    case SM_CYSCREEN: return kScreenHeight;
    case SM_CYMENU: return kBarHeight;
    default: return 0;
  }
}
