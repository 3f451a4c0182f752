#include "platform/system_info.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>

#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/last_error.h"
#include "platform/standin_script.h"

namespace {

DWORD Cut(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); }

// A figure of /proc/meminfo in bytes, 0 when it is not there.
uint64_t MemInfo(const char* field) {
  FILE* f = fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[256];
  uint64_t value = 0;
  size_t n = strlen(field);
  while (fgets(line, sizeof(line), f)) {
    unsigned long long kb = 0;
    if (strncmp(line, field, n) == 0 && line[n] == ':' && sscanf(line + n + 1, "%llu", &kb) == 1) {
      value = kb * 1024ull;
      break;
    }
  }
  fclose(f);
  return value;
}

}  // namespace

void GlobalMemoryStatus(MEMORYSTATUS* status) {
  if (!status) return;
  int64_t total = DeviceSettingInt("memory.total", -1);
  int64_t avail = DeviceSettingInt("memory.avail", -1);
  uint64_t t = total >= 0 ? static_cast<uint64_t>(total) : MemInfo("MemTotal");
  uint64_t a = avail >= 0 ? static_cast<uint64_t>(avail) : MemInfo("MemAvailable");
  if (a > t) a = t;
  memset(status, 0, sizeof(*status));
  status->dwLength = sizeof(*status);
  status->dwMemoryLoad = t ? static_cast<DWORD>(100 - a * 100 / t) : 0;
  status->dwTotalPhys = Cut(t);
  status->dwAvailPhys = Cut(a);
  status->dwTotalVirtual = 0x02000000u;  // the device's 32 MB slot per process
  status->dwAvailVirtual = 0x02000000u;
}

BOOL GetStoreInformation(STORE_INFORMATION* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t size = DeviceSettingInt("store.size", -1);
  int64_t free_bytes = DeviceSettingInt("store.free", -1);
  uint64_t s = 0, f = 0;
  if (size < 0 || free_bytes < 0) {
    struct statvfs vfs;
    if (statvfs(PlatformDeviceRoot(), &vfs) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    s = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    f = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  if (size >= 0) s = static_cast<uint64_t>(size);
  if (free_bytes >= 0) f = static_cast<uint64_t>(free_bytes);
  info->dwStoreSize = Cut(s);
  info->dwFreeSize = Cut(f > s ? s : f);
  return TRUE;
}

void SystemIdleTimerReset() { PlatformCountCall("SystemIdleTimerReset"); }

UINT SendInput(UINT count, INPUT* inputs, int size) {
  if (size != static_cast<int>(sizeof(INPUT)) || (count && !inputs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (UINT i = 0; i < count; ++i) PlatformCountCall("SendInput");
  return count;
}
