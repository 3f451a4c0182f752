// Files of the device by handle: temporary names, folder searches, opening
// ordinary files (and devices, "NUV1:", through the device manager), their
// times. Paths are device paths (device_fs.h). A search never lists the
// platform's own names at the top of the root ("device.db" with its "-wal"
// and "-shm", "run"), and device paths cannot reach them.
//
// Handles are closed with CloseHandle (platform/handle.h), searches with
// FindClose. Threads: any thread; a handle may be used by one thread at a
// time.
#pragma once

#include "platform/device_fs.h"
#include "platform/handle.h"
#include "platform/types.h"


#define ERROR_NO_MORE_FILES 18L
#define ERROR_HANDLE_EOF 38L

// Fills out (MAX_PATH units) with folder + "\" + the first three units of
// prefix + the number in upper-case hexadecimal + ".tmp". unique 0: a number
// not yet used in the folder is drawn and the empty file is created
// (O_EXCL, so two processes never get one name); other values only make the
// name. Returns the number, or 0 with the last error set.
UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwOID;
  WCHAR cFileName[MAX_PATH];
};

// pattern: a folder and a name in which '*' stands for any run of
// characters and '?' for one, letters matching in any case; "*.*" also
// matches names without a dot. Entries come in name order; "." and ".." are
// never listed. INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing
// matches, ERROR_PATH_NOT_FOUND when the folder is missing.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// An ordinary file by disposition (CREATE_ALWAYS and OPEN_ALWAYS on an
// existing file succeed with ERROR_ALREADY_EXISTS as the last error), or a
// device by its name ("NUV1:"). Sharing flags are accepted and not enforced.
// INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE template_file);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped);
DWORD GetFileSize(HANDLE file, DWORD* high);
// Creation time from the file system's birth time where it keeps one, else
// the modification time (with its nanoseconds); null outputs are skipped.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write);
