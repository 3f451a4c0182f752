// The device manager: stream drivers are modules loaded into the process
// that registers them. RegisterDevice(prefix, index, library) loads the
// library and calls its <prefix>_Init; the device is then "<prefix><index>:"
// for CreateFileW (-> _Open), DeviceIoControl (-> _IOControl) and
// CloseHandle (-> _Close); DeregisterDevice calls _Deinit and frees the
// library. When the device suspends or resumes (tovdevice suspend|resume
// sends a power frame to every process of the device), each process calls
// _PowerDown or _PowerUp of every driver it registered.
//
// Threads: any thread. Driver entry points are never called with the
// manager's lock held, except the power callbacks, which by the driver
// contract store words and call nothing.
#pragma once

#include "platform/handle.h"
#include "platform/types.h"

#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_NOT_SUPPORTED 50L

// The stream-driver entry points, by the names <prefix>_<entry>.
typedef DWORD (*PlatformDriverInit)(DWORD context);
typedef BOOL (*PlatformDriverDeinit)(DWORD device_context);
typedef DWORD (*PlatformDriverOpen)(DWORD device_context, DWORD access, DWORD share);
typedef BOOL (*PlatformDriverClose)(DWORD open_context);
typedef BOOL (*PlatformDriverIoControl)(DWORD open_context, DWORD code, BYTE* in, DWORD in_size, BYTE* out,
                                        DWORD out_size, DWORD* actual_out);
typedef void (*PlatformDriverPower)(DWORD device_context);

// prefix: three letters; index 0-9. A handle of the registration, or null
// with the last error set (ERROR_INVALID_PARAMETER for a bad prefix or
// index, ERROR_ALREADY_EXISTS when the device name is taken in this process,
// the loader's error, ERROR_PROC_NOT_FOUND without _Init, _Open, _Close or
// _IOControl, ERROR_GEN_FAILURE when _Init answers 0).
HANDLE RegisterDevice(LPCWSTR prefix, DWORD index, LPCWSTR library, DWORD context);
BOOL DeregisterDevice(HANDLE registration);
// Sizes are checked: a size without its buffer fails with
// ERROR_INVALID_PARAMETER; *bytes_returned holds what the driver reported
// (never more than out_size: a driver that claims more fails the call).
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* bytes_returned, void* overlapped);

// For CreateFileW: true when name has the form of a device ("NUV1:"); then
// *handle is the opened device or null with the last error set.
bool DeviceManagerOpen(LPCWSTR name, DWORD access, DWORD share, HANDLE* handle);
