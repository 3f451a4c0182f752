// The screen's geometry, fixed for the handheld's 240 x 320 portrait
// display: the work area leaves out the 26-pixel navigation bar at the top
// and the 26-pixel menu bar at the foot; a menu item is 26 pixels high.
//
// Threads: any thread; no state.
#pragma once

#include "platform/types.h"
#include "platform/window.h"

#define SPI_GETWORKAREA 48u
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CYMENU 15

// SPI_GETWORKAREA fills the RECT at out; any other action fails with
// ERROR_INVALID_PARAMETER, as does a null out.
BOOL SystemParametersInfoW(UINT action, UINT param, void* out, UINT win_ini);
// 0 for an index it does not know.
int GetSystemMetrics(int index);
