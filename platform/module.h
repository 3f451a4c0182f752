// Loadable modules: a deliverable library (a driver, the Inbox transport,
// the applet...) is a shared object here, loaded into its host process with
// dlopen. A module found by a device path is loaded from where that path
// maps; a bare name ("tovpwr.dll") is looked up in "\Windows", where
// tovdevice install puts every module under its device file name. Loading
// the same module again gives the same handle and counts one more use;
// FreeLibrary drops one use and unloads at the last. A resource-only
// library (the language library "tovlang.dll") is a resource text
// (platform/resources.h): LoadLibraryW opens it as one and FreeLibrary
// closes it; it has no exports.
//
// Module handles are checked numbers, never the loader's pointers.
// Threads: any thread.
#pragma once

#include <cstdint>

#include "platform/types.h"

struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef intptr_t (*FARPROC)();

#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L

// Null with ERROR_MOD_NOT_FOUND when nothing is found, ERROR_BAD_EXE_FORMAT
// when the file is there but no module (the loader's reason is logged).
HMODULE LoadLibraryW(LPCWSTR device_path);
// The export of that name; null with ERROR_PROC_NOT_FOUND. An ordinal (a
// "name" below 0x10000) is not supported by the loader and gives the same.
FARPROC GetProcAddressW(HMODULE module, LPCWSTR name);
inline FARPROC GetProcAddress(HMODULE module, LPCWSTR name) { return GetProcAddressW(module, name); }
BOOL FreeLibrary(HMODULE module);
// The device path a module was loaded by (its "\Windows" path for a bare
// name), or, for a null module, the program's own (process.h). Returns the
// units copied without the terminator; 0 with the last error set.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR out, DWORD size);

// For the process stand-in: the device path of a loaded module.
bool ModuleDevicePath(HMODULE module, WCHAR* out, size_t size);
