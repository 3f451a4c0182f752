// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER with their keys and
// typed values, kept in device.db (tables reg_keys and reg_values), so every
// process that opens the same device root sees the same registry. Each call
// is one transaction. Key and value names compare case-insensitively (ASCII
// letters) and keep the case they were created with; a value keeps its type
// and its exact bytes (a REG_SZ without terminator stays without). As on the
// handheld platform, access masks are not checked and RegDeleteKeyW removes
// the key with everything below it.
//
// Handles are heap objects owned by the caller until RegCloseKey; a handle
// may be used from any thread. A key deleted while a handle is open makes
// that handle's calls fail with ERROR_KEY_DELETED.
#pragma once

#include "platform/types.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u
#define REG_OPTION_NON_VOLATILE 0u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define ERROR_BAD_PATHNAME 161L
#define ERROR_KEY_DELETED 1018L

// Names: a key name component is at most 255 characters, a value name at
// most 16383 (longer ones fail with ERROR_INVALID_PARAMETER).
LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options,
                     REGSAM sam, void* security, PHKEY result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// data null with size given: the size (and type) only. data too small:
// ERROR_MORE_DATA with *size the bytes needed, data untouched.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
// Values and subkeys come in the order they were first created. *name_chars
// is the room in characters (terminator included) and becomes the length.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_chars, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* size);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_chars, DWORD* reserved,
                   LPWSTR key_class, DWORD* class_chars, FILETIME* last_write);
