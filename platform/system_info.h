// System information and input: memory and store figures (device settings
// "memory.total", "memory.avail", "store.size", "store.free" where a test
// or tovdevice set them, else the host's /proc/meminfo and the file system
// of the device root; each figure is cut to 32 bits), the idle timer and
// synthesised input, which are recorded as counted calls
// (standin_script.h) for tests to check.
//
// Threads: any thread.
#pragma once

#include "platform/types.h"


struct MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  DWORD dwTotalPhys;
  DWORD dwAvailPhys;
  DWORD dwTotalPageFile;
  DWORD dwAvailPageFile;
  DWORD dwTotalVirtual;
  DWORD dwAvailVirtual;
};

struct STORE_INFORMATION {
  DWORD dwStoreSize;
  DWORD dwFreeSize;
};

void GlobalMemoryStatus(MEMORYSTATUS* status);
BOOL GetStoreInformation(STORE_INFORMATION* info);
// Counted as "SystemIdleTimerReset".
void SystemIdleTimerReset();

#define INPUT_MOUSE 0u
#define INPUT_KEYBOARD 1u
#define INPUT_HARDWARE 2u
#define KEYEVENTF_KEYUP 0x0002u

struct KEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  uintptr_t dwExtraInfo;
};

struct MOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  uintptr_t dwExtraInfo;
};

struct HARDWAREINPUT {
  DWORD uMsg;
  WORD wParamL;
  WORD wParamH;
};

struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
    HARDWAREINPUT hi;
  };
};

// Each event is counted as "SendInput"; returns the number taken (0 with
// ERROR_INVALID_PARAMETER when size is not sizeof(INPUT)).
UINT SendInput(UINT count, INPUT* inputs, int size);
