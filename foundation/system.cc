/*
 * Wraps registry, version, locking, file and MAPI calls of the platform behind small functions. A
 * file path is built in steps: the folder is read from the product key or defaulted, closed with a
 * backslash, then joined with the file name. The backup rename first turns its narrow names into
 * newly allocated wide ones, because the file calls take wide text. The MAPI session initialises
 * in its constructor and is undone in its destructor only if that succeeded.
 */
#include "foundation/system.h"

#include <new>

#include "foundation/hub.h"
#include "foundation/trace.h"
#include "platform/code_page.h"
#include "platform/device_fs.h"
#include "platform/mapi_alloc.h"
#include "platform/os_version.h"
#include "platform/wide_text.h"

const WCHAR kProductKey[] = u"SOFTWARE\\Pellimar\\Quorlin";

bool GetRegistryDirectory(const WCHAR* value_name, WCHAR* path, const WCHAR* default_path) {
  // Emptied first, so that a key that cannot be opened also leads to the default below.
  path[0] = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // The empty default turns a missing, mistyped or overlong value into an empty path, which the
    // next test replaces. The size here is in bytes, while the WStr calls count characters.
    RegReadString(key, value_name, path, kPathChars * sizeof(WCHAR), u"");
    RegCloseKey(key);
  }
  if (!path[0]) WStrCopyN(path, default_path ? default_path : u"", kPathChars);
  size_t n = WStrLen(path);
  // "\Windows" gains a backslash, while "\" already ends in one. An empty path stays empty and
  // counts as success.
  if (n && path[n - 1] != u'\\') return WStrAppendN(path, u"\\", kPathChars);
  return true;
}

namespace {

bool FolderFilePath(const WCHAR* value_name, const WCHAR* default_folder, WCHAR* path, const WCHAR* file_name) {
  if (GetRegistryDirectory(value_name, path, default_folder) && WStrAppendN(path, file_name, kPathChars))
    return true;
  // Clears what the failed join left, so that a caller cannot take a bare folder for the file's
  // path.
  path[0] = 0;
  return false;
}

}  // namespace

bool GetInstallFilePath(WCHAR* path, const WCHAR* file_name) {
  return FolderFilePath(u"InstallDir", u"\\Windows", path, file_name);
}

bool GetDataFilePath(WCHAR* path, const WCHAR* file_name) {
  return FolderFilePath(u"DataDir", u"\\", path, file_name);
}

DWORD RegReadDword(HKEY key, const WCHAR* name, DWORD default_value) {
  // size goes in as the room available and comes back as the stored length, which the test below
  // compares.
  DWORD value = 0, type = 0, size = sizeof(value);
  // A shorter REG_DWORD would leave part of the value unset.
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(value))
    return value;
  return default_value;
}

DWORD NuvRegReadDword(HKEY key, const WCHAR* name, DWORD default_value) {
  return RegReadDword(key, name, default_value);
}

void RegReadString(HKEY key, const WCHAR* name, WCHAR* out, DWORD out_bytes, const WCHAR* default_value) {
  // Rounds an odd byte count down to whole characters. With no room for even a terminator, out is
  // left untouched.
  const size_t room = out_bytes / sizeof(WCHAR);
  if (room == 0) return;
  DWORD type = 0, size = static_cast<DWORD>(room * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // A stray odd byte is no character; a missing terminator is added.
    size_t units = size / sizeof(WCHAR);
    bool terminated = units > 0 && out[units - 1] == 0;
    // "abc" stored without its terminator has 6 bytes, so units is 3 and 8 bytes are needed. The
    // strict comparison then asks for an out_bytes above 8, which also keeps out[units] inside the
    // buffer. A stored value of no bytes gives an empty text, not the default.
    size_t with_terminator = (terminated ? units : units + 1) * sizeof(WCHAR);
    if (with_terminator < out_bytes) {
      if (!terminated) out[units] = 0;
      return;
    }
  }
  // Also overwrites whatever the query put into out before its type or size was rejected.
  WStrCopyN(out, default_value ? default_value : u"", room);
}

LONG RegWriteDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG NuvRegWriteDword(HKEY key, const WCHAR* name, DWORD value) { return RegWriteDword(key, name, value); }

LONG RegWriteString(HKEY key, const WCHAR* name, const WCHAR* text) {
  DWORD bytes = static_cast<DWORD>((WStrLen(text) + 1) * sizeof(WCHAR));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

LONG RegWriteBinary(HKEY key, const WCHAR* name, const BYTE* bytes, DWORD count) {
  return RegSetValueExW(key, name, 0, REG_BINARY, bytes, count);
}

bool IsOsMajorAtLeast4() {
  OSVERSIONINFOW info = {};
  // GetVersionExW recognises the structure by this size and fails without it; a failed call counts
  // as an older system.
  info.dwOSVersionInfoSize = sizeof(info);
  return GetVersionExW(&info) && info.dwMajorVersion >= 4;
}

int CritSecInit(CRITICAL_SECTION* cs) {
  InitializeCriticalSection(cs);
  return 0;
}

int CritSecDelete(CRITICAL_SECTION* cs) {
  DeleteCriticalSection(cs);
  return 0;
}

void CritSecEnter(CRITICAL_SECTION* cs) { EnterCriticalSection(cs); }
void CritSecLeave(CRITICAL_SECTION* cs) { LeaveCriticalSection(cs); }

namespace {

// Device-code-page text, then suffix, as one new wide text; null when a
// character has no mapping or (with *no_memory set) the allocation fails.
WCHAR* WideJoin(const char* text, const char* suffix, bool* no_memory) {
  // These calls without output only measure. For "log.txt" and ".bak" they give 7 and 4, so 12
  // characters are allocated with the terminator.
  size_t a = DeviceMbsToWcs(nullptr, text, 0);
  size_t b = DeviceMbsToWcs(nullptr, suffix, 0);
  if (a == static_cast<size_t>(-1) || b == static_cast<size_t>(-1)) return nullptr;
  WCHAR* out = new (std::nothrow) WCHAR[a + b + 1];
  if (!out) {
    *no_memory = true;
    return nullptr;
  }
  // Each conversion is limited to its measured length, so the second text starts right at out + a
  // and the terminator is added by hand.
  DeviceMbsToWcs(out, text, a);
  DeviceMbsToWcs(out + a, suffix, b);
  out[a + b] = 0;
  return out;
}

}  // namespace

void RenameToBackup(const void* /*context*/, const char* file_name, const char* suffix) {
  if (!file_name || !suffix) return;
  bool no_memory = false;
  // The empty suffix makes this a plain conversion. A character without a mapping gives null with
  // no_memory still false, so the rename is skipped without calling the hook.
  WCHAR* name = WideJoin(file_name, "", &no_memory);
  WCHAR* backup = name ? WideJoin(file_name, suffix, &no_memory) : nullptr;
  if (no_memory) OutOfMemoryHook();
  if (name && backup) {
    // MoveFileW does not replace an existing file, so the previous backup has to go first.
    DeleteFileW(backup);
    MoveFileW(name, backup);
  }
  delete[] name;
  delete[] backup;
}

NuvMapiSession* NuvMapiSession::Instance() {
  // Built on the first call and destroyed at process exit, which runs the matching
  // MAPIUninitialize.
  static NuvMapiSession session;
  return &session;
}

NuvMapiSession::NuvMapiSession() {
  if (FAILED(MAPIInitialize(nullptr))) {
    TraceLog(nullptr, 2, TRACE_NONE, "Failed to initialize MAPI.\n");
    return;
  }
  initialised_ = true;
}

NuvMapiSession::~NuvMapiSession() {
  if (initialised_) MAPIUninitialize();
}

void* NuvMapiSession::AllocateBuffer(ULONG size) {
  void* buffer = nullptr;
  // The memory belongs to MAPI's allocator, so it must go back through FreeBuffer and never
  // through delete.
  if (FAILED(MAPIAllocateBuffer(size, &buffer))) return nullptr;
  return buffer;
}

void NuvMapiSession::FreeBuffer(void* buffer) { MAPIFreeBuffer(buffer); }
