// A module for the shared-platform test: it reaches the platform only
// through the host's shared library, as every deliverable module does.
#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"

extern "C" {

__attribute__((visibility("default"))) void ProbeSetLastError(DWORD code) { SetLastError(code); }
__attribute__((visibility("default"))) DWORD ProbeGetLastError() { return GetLastError(); }
__attribute__((visibility("default"))) void* ProbeAllocate(ULONG size) {
  void* buffer = nullptr;
  return MAPIAllocateBuffer(size, &buffer) == S_OK ? buffer : nullptr;
}
__attribute__((visibility("default"))) size_t ProbeLiveCount() { return MAPIBufferLiveCount(); }
__attribute__((visibility("default"))) DWORD ProbeSetSetting(const char* name, int64_t value) {
  return DeviceSettingSetInt(name, value);
}

}  // extern "C"
