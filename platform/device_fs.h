// The device's file system: one host folder, the device root, stands for it.
// TOV_DEVICE_ROOT names the root; by default $XDG_DATA_HOME/kavro-device
// (~/.local/share/kavro-device). Device paths use '\' (a '/' is taken as a
// separator too) and may be bare names ("TovController.txt" lands in the
// root); existing names are matched case-insensitively (ASCII letters, as
// WStrICmp compares), component by component, and a mapped path never leaves
// the root: "..", absolute host paths ("/etc"), drive letters and the
// characters the platform forbids in names (< > : " | ? * and controls) are
// refused with ERROR_INVALID_NAME, and a path whose existing components
// below the root include a symbolic link with ERROR_ACCESS_DENIED. A device
// path of MAX_PATH characters or more is refused with
// ERROR_FILENAME_EXCED_RANGE; a host path that does not fit the caller's
// buffer fails with ERROR_INSUFFICIENT_BUFFER.
// Narrow device paths are ASCII or UTF-8; wide ones are UTF-16.
//
// Threads: every call may be made from any thread. The root is chosen once
// per process (tests and tools select another one through
// platform/device_fs_control.h before other threads use the root).
#pragma once

#include <cstdio>

#include "platform/types.h"

#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_DIRECTORY 267L

// Room for any host path the mapping produces.
constexpr size_t kHostPathMax = 4096;

// Maps a device path to a host path in out (out_size bytes). False, with the
// last error set, when the path is refused or does not fit.
bool MapDevicePath(const char* device_path, char* out, size_t out_size);
bool MapDevicePathW(const WCHAR* device_path, char* out, size_t out_size);
// The platform's own names at the top of the root ("device.db" with its
// "-wal" and "-shm", "run"), in any case: no device path reaches them
// (ERROR_ACCESS_DENIED) and no listing shows them.
bool IsPlatformRootName(const char* name, size_t len);

// Mode of every file the stand-ins create in the root.
constexpr unsigned kDeviceFileMode = 0600;

// Runtime-library file calls on device paths. A file is created 0600; "x"
// in the mode creates only a new one (O_EXCL); a symbolic link is never
// followed.
FILE* DeviceFopen(const char* device_path, const char* mode);
FILE* _wfopen(const WCHAR* device_path, const WCHAR* mode);

BOOL DeleteFileW(const WCHAR* device_path);
// Fails with ERROR_ALREADY_EXISTS when the target exists (a change of case
// only of the same name is a rename, as on the platform).
BOOL MoveFileW(const WCHAR* from, const WCHAR* to);
#define MOVEFILE_REPLACE_EXISTING 0x1u
BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags);
BOOL CreateDirectoryW(const WCHAR* device_path, void* security);
BOOL RemoveDirectoryW(const WCHAR* device_path);
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
DWORD GetFileAttributesW(const WCHAR* device_path);
