#include "platform/tapi.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "platform/device_db.h"
#include "platform/standin_script.h"
#include "platform/tapi_control.h"
#include "platform/wide_text.h"

namespace {

constexpr size_t kMaxLineName = 512;
constexpr int kMaxHandles = 16;
const char* const kLineFields[] = {"name", "calls", "version"};

// Handles of this process (applications, open lines with their device):
// a handle of 0 marks a free slot.
struct Slot {
  DWORD handle;
  DWORD device;
};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Slot g_apps[kMaxHandles];
Slot g_lines[kMaxHandles];
DWORD g_next_handle = 0x100;

class Lock {
 public:
  Lock() { pthread_mutex_lock(&g_lock); }
  ~Lock() { pthread_mutex_unlock(&g_lock); }
};

// A new handle, or 0 when every slot is taken.
DWORD TakeSlot(Slot (&slots)[kMaxHandles], DWORD device) {
  Lock lock;
  for (Slot& s : slots) {
    if (s.handle != 0) continue;
    s.handle = g_next_handle++;
    s.device = device;
    return s.handle;
  }
  return 0;
}

bool FindSlot(Slot (&slots)[kMaxHandles], DWORD handle, DWORD* device, bool release) {
  Lock lock;
  for (Slot& s : slots) {
    if (s.handle == 0 || s.handle != handle) continue;
    if (device) *device = s.device;
    if (release) s.handle = 0;
    return true;
  }
  return false;
}

bool LineKey(DWORD device, const char* field, char* out, size_t size) {
  int n = snprintf(out, size, "tapi.line.%u.%s", device, field);
  return n > 0 && static_cast<size_t>(n) < size;
}

DWORD LineCount() { return static_cast<DWORD>(DeviceSettingInt("tapi.line_count", 0)); }

bool LineName(DWORD device, char* out, size_t size) {
  char key[64];
  return LineKey(device, "name", key, sizeof key) && DeviceSettingText(key, out, size);
}

int64_t LineInt(DWORD device, const char* field, int64_t default_value) {
  char key[64];
  return LineKey(device, field, key, sizeof key) ? DeviceSettingInt(key, default_value) : default_value;
}

DWORD SetLineInt(DWORD device, const char* field, int64_t value) {
  char key[64];
  return LineKey(device, field, key, sizeof key) ? DeviceSettingSetInt(key, value) : ERROR_INVALID_PARAMETER;
}

// The device number of the line of that name among count lines, or count.
DWORD FindLine(const char* name, DWORD count) {
  char line_name[kMaxLineName];
  for (DWORD d = 0; d < count; ++d)
    if (LineName(d, line_name, sizeof line_name) && strcmp(line_name, name) == 0) return d;
  return count;
}

bool AppIsOpen(HLINEAPP app) { return FindSlot(g_apps, app, nullptr, false); }

}  // namespace

LONG lineInitialize(HLINEAPP* app, HINSTANCE, LINECALLBACK callback, LPCWSTR app_name, DWORD* devices) {
  LONG rc;
  if (PlatformScriptedCall("lineInitialize", &rc)) return rc;
  if (!app || !devices || !callback || !app_name) return LINEERR_INVALPOINTER;
  *app = TakeSlot(g_apps, 0);
  if (*app == 0) return LINEERR_RESOURCEUNAVAIL;
  *devices = LineCount();
  return 0;
}

LONG lineShutdown(HLINEAPP app) {
  LONG rc;
  if (PlatformScriptedCall("lineShutdown", &rc)) return rc;
  return FindSlot(g_apps, app, nullptr, true) ? 0 : LINEERR_INVALAPPHANDLE;
}

LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD device, DWORD low, DWORD high, DWORD* version,
                             LINEEXTENSIONID* extension) {
  LONG rc;
  if (PlatformScriptedCall("lineNegotiateAPIVersion", &rc)) return rc;
  if (!AppIsOpen(app)) return LINEERR_INVALAPPHANDLE;
  if (!version || !extension) return LINEERR_INVALPOINTER;
  if (device >= LineCount()) return LINEERR_BADDEVICEID;
  DWORD line_high = static_cast<DWORD>(LineInt(device, "version", TAPI_VERSION_2_0));
  DWORD v = line_high < high ? line_high : high;
  if (v < low || v < TAPI_VERSION_1_3) return LINEERR_INCOMPATIBLEAPIVERSION;
  *version = v;
  memset(extension, 0, sizeof *extension);
  return 0;
}

LONG lineGetDevCaps(HLINEAPP app, DWORD device, DWORD, DWORD, LINEDEVCAPS* caps) {
  LONG rc;
  if (PlatformScriptedCall("lineGetDevCaps", &rc)) return rc;
  if (!AppIsOpen(app)) return LINEERR_INVALAPPHANDLE;
  if (!caps) return LINEERR_INVALPOINTER;
  if (caps->dwTotalSize < sizeof(LINEDEVCAPS)) return LINEERR_STRUCTURETOOSMALL;
  char name[kMaxLineName];
  if (device >= LineCount() || !LineName(device, name, sizeof name)) return LINEERR_BADDEVICEID;
  const DWORD total = caps->dwTotalSize;
  memset(caps, 0, sizeof *caps);
  caps->dwTotalSize = total;
  caps->dwPermanentLineID = device;
  caps->dwStringFormat = STRINGFORMAT_UNICODE;
  caps->dwNumAddresses = 1;
  const DWORD name_bytes = static_cast<DWORD>((strlen(name) + 1) * sizeof(WCHAR));
  caps->dwNeededSize = sizeof(LINEDEVCAPS) + name_bytes;
  caps->dwUsedSize = sizeof(LINEDEVCAPS);
  if (caps->dwNeededSize <= total) {
    WCHAR* at = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(caps) + sizeof(LINEDEVCAPS));
    WStrFromAscii(at, name, name_bytes / sizeof(WCHAR));
    caps->dwLineNameOffset = sizeof(LINEDEVCAPS);
    caps->dwLineNameSize = name_bytes;
    caps->dwUsedSize = caps->dwNeededSize;
  }
  return 0;
}

LONG lineOpen(HLINEAPP app, DWORD device, HLINE* line, DWORD, DWORD, DWORD, DWORD privileges, DWORD, const void*) {
  LONG rc;
  if (PlatformScriptedCall("lineOpen", &rc)) return rc;
  if (!AppIsOpen(app)) return LINEERR_INVALAPPHANDLE;
  if (!line) return LINEERR_INVALPOINTER;
  if (device >= LineCount()) return LINEERR_BADDEVICEID;
  if (privileges == 0) return LINEERR_OPERATIONFAILED;
  *line = TakeSlot(g_lines, device);
  return *line != 0 ? 0 : LINEERR_RESOURCEUNAVAIL;
}

LONG lineClose(HLINE line) {
  LONG rc;
  if (PlatformScriptedCall("lineClose", &rc)) return rc;
  return FindSlot(g_lines, line, nullptr, true) ? 0 : LINEERR_INVALLINEHANDLE;
}

LONG lineGetLineDevStatus(HLINE line, LINEDEVSTATUS* status) {
  LONG rc;
  if (PlatformScriptedCall("lineGetLineDevStatus", &rc)) return rc;
  if (!status) return LINEERR_INVALPOINTER;
  if (status->dwTotalSize < sizeof(LINEDEVSTATUS)) return LINEERR_STRUCTURETOOSMALL;
  DWORD device = 0;
  if (!FindSlot(g_lines, line, &device, false)) return LINEERR_INVALLINEHANDLE;
  const DWORD total = status->dwTotalSize;
  memset(status, 0, sizeof *status);
  status->dwTotalSize = total;
  status->dwNeededSize = status->dwUsedSize = sizeof(LINEDEVSTATUS);
  status->dwNumOpens = 1;
  int64_t calls = LineInt(device, "calls", 0);
  status->dwNumActiveCalls = calls < 0 ? 0 : static_cast<DWORD>(calls);
  return 0;
}

DWORD PlatformTapiSetLine(const char* name, int64_t active_calls) {
  if (!name || !*name || strlen(name) >= kMaxLineName) return ERROR_INVALID_PARAMETER;
  DWORD count = LineCount();
  DWORD device = FindLine(name, count);
  if (device == count) {
    char key[64];
    if (!LineKey(device, "name", key, sizeof key)) return ERROR_INVALID_PARAMETER;
    DWORD rc = DeviceSettingSetText(key, name);
    if (rc == ERROR_SUCCESS) rc = DeviceSettingSetInt("tapi.line_count", count + 1);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return SetLineInt(device, "calls", active_calls);
}

DWORD PlatformTapiSetLineVersion(const char* name, DWORD version) {
  DWORD count = LineCount();
  DWORD device = FindLine(name, count);
  if (device == count) return ERROR_FILE_NOT_FOUND;
  return SetLineInt(device, "version", version);
}

DWORD PlatformTapiClearLines() {
  DWORD count = LineCount();
  for (DWORD d = 0; d < count; ++d) {
    for (const char* field : kLineFields) {
      char key[64];
      if (LineKey(d, field, key, sizeof key)) DeviceSettingDelete(key);
    }
  }
  return DeviceSettingDelete("tapi.line_count");
}

void PlatformTapiForEachLine(bool (*fn)(void* context, const TapiLineInfo& info), void* context) {
  DWORD count = LineCount();
  char name[kMaxLineName];
  for (DWORD d = 0; d < count; ++d) {
    if (!LineName(d, name, sizeof name)) continue;
    TapiLineInfo info = {d, name, LineInt(d, "calls", 0),
                         static_cast<DWORD>(LineInt(d, "version", TAPI_VERSION_2_0))};
    if (!fn(context, info)) return;
  }
}
