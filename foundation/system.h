// Small helpers every deliverable carries: where the program is installed
// and where its data lives (two registry values under the product key),
// typed registry reads with defaults and writes, the OS version test,
// critical-section wrappers, the rename that keeps one old copy of a file,
// and the process-wide MAPI session that allocates mail-id bytes.
//
// Paths are wide texts of at most kPathChars characters (the platform's
// path limit) including the terminator; joins never write past that.
#pragma once

#include "platform/critical_section.h"
#include "platform/registry.h"
#include "platform/types.h"

constexpr size_t kPathChars = MAX_PATH;

// HKLM "SOFTWARE\Pellimar\Quorlin".
extern const WCHAR kProductKey[];

// path (kPathChars characters): the folder in the product key's value
// value_name, else default_path, ending with a backslash. False when the
// folder does not fit with its backslash (path then holds it without).
bool GetRegistryDirectory(const WCHAR* value_name, WCHAR* path, const WCHAR* default_path);
// The "InstallDir" folder (default "\Windows") followed by file_name. False,
// with path empty, when the result does not fit.
bool GetInstallFilePath(WCHAR* path, const WCHAR* file_name);
// The "DataDir" folder (default "\") followed by file_name; false as above.
bool GetDataFilePath(WCHAR* path, const WCHAR* file_name);

// A REG_DWORD of 4 bytes, else default_value. The second entry point behaves
// the same.
DWORD RegReadDword(HKEY key, const WCHAR* name, DWORD default_value);
DWORD NuvRegReadDword(HKEY key, const WCHAR* name, DWORD default_value);
// A REG_SZ whose size with its terminator is below out_bytes, always
// terminated (also when stored without its terminator); otherwise
// default_value (null: empty), cut to the buffer. A value too long therefore
// yields the default, never a cut value.
void RegReadString(HKEY key, const WCHAR* name, WCHAR* out, DWORD out_bytes, const WCHAR* default_value);
// The writes return the platform's result code.
LONG RegWriteDword(HKEY key, const WCHAR* name, DWORD value);
LONG NuvRegWriteDword(HKEY key, const WCHAR* name, DWORD value);
LONG RegWriteString(HKEY key, const WCHAR* name, const WCHAR* text);  // (length + 1) * 2 bytes
LONG RegWriteBinary(HKEY key, const WCHAR* name, const BYTE* bytes, DWORD count);

// True when the operating system's major version is 4 or more.
bool IsOsMajorAtLeast4();

int CritSecInit(CRITICAL_SECTION* cs);
int CritSecDelete(CRITICAL_SECTION* cs);
void CritSecEnter(CRITICAL_SECTION* cs);
void CritSecLeave(CRITICAL_SECTION* cs);

// Deletes file_name + suffix, then moves file_name there. Names are narrow
// device-code-page texts. Failures of the delete and the move are not
// reported; an allocation failure calls OutOfMemoryHook and skips the rename.
void RenameToBackup(const void* context, const char* file_name, const char* suffix);

// The one process-wide MAPI session, made on first use (which must not race
// with another first use) and ended at process exit. Allocation goes through
// MAPI also when its initialisation failed.
class NuvMapiSession {
 public:
  static NuvMapiSession* Instance();
  // Null on failure.
  void* AllocateBuffer(ULONG size);
  void FreeBuffer(void* buffer);
  bool initialised() const { return initialised_; }

 private:
  NuvMapiSession();
  ~NuvMapiSession();
  NuvMapiSession(const NuvMapiSession&) = delete;
  NuvMapiSession& operator=(const NuvMapiSession&) = delete;

  bool initialised_ = false;
};
