// The device's file system: one host folder, the device root, stands for it.
// TOV_DEVICE_ROOT names the root; by default $XDG_DATA_HOME/kavro-device
// (~/.local/share/kavro-device). Device paths use '\' and may be bare names
// ("TovController.txt" lands in the root); existing names are matched
// case-insensitively, and a mapped path never leaves the root ("..", absolute
// host paths and drive letters are refused with ERROR_INVALID_NAME).
#pragma once

#include <cstdio>

#include "platform/types.h"

// Host path of the device root (created on first use).
const char* PlatformDeviceRoot();
// Selects another root for this process (tests; null: back to the default).
void PlatformSetDeviceRoot(const char* host_path);

// Maps a device path to a host path in out (out_size bytes). False, with the
// last error set, when the path is refused or does not fit.
bool MapDevicePath(const char* device_path, char* out, size_t out_size);
bool MapDevicePathW(const WCHAR* device_path, char* out, size_t out_size);

// Runtime-library file calls on device paths.
FILE* DeviceFopen(const char* device_path, const char* mode);
FILE* _wfopen(const WCHAR* device_path, const WCHAR* mode);

BOOL DeleteFileW(const WCHAR* device_path);
BOOL MoveFileW(const WCHAR* from, const WCHAR* to);
BOOL CreateDirectoryW(const WCHAR* device_path, void* security);
BOOL RemoveDirectoryW(const WCHAR* device_path);
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
DWORD GetFileAttributesW(const WCHAR* device_path);
