#include "transport/line_probe.h"

#include <cstring>
#include <new>

#include "platform/tapi.h"
#include "platform/wide_text.h"

namespace {

const WCHAR kApplicationName[] = u"Quorlin";
constexpr DWORD kFirstCapsBytes = 292;
constexpr DWORD kStatusBytes = 512;

void IgnoreLineEvent(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {}

// A buffer for a variable-size TAPI structure, dwTotalSize set.
template <typename T>
T* NewSized(DWORD bytes) {
  if (bytes < sizeof(T)) bytes = sizeof(T);
  BYTE* buffer = new (std::nothrow) BYTE[bytes];
  if (!buffer) return nullptr;
  std::memset(buffer, 0, bytes);
  T* t = reinterpret_cast<T*>(buffer);
  t->dwTotalSize = bytes;
  return t;
}

template <typename T>
void FreeSized(T* t) {
  delete[] reinterpret_cast<BYTE*>(t);
}

// The device's capabilities, asked again with the size they need when the
// first buffer is too small. Null on failure.
LINEDEVCAPS* ReadCaps(HLINEAPP app, DWORD device, DWORD version) {
  LINEDEVCAPS* caps = NewSized<LINEDEVCAPS>(kFirstCapsBytes);
  if (!caps) return nullptr;
  if (lineGetDevCaps(app, device, version, 0, caps) != 0) {
    FreeSized(caps);
    return nullptr;
  }
  if (caps->dwNeededSize > caps->dwTotalSize) {
    DWORD needed = caps->dwNeededSize;
    FreeSized(caps);
    caps = NewSized<LINEDEVCAPS>(needed);
    if (!caps) return nullptr;
    if (lineGetDevCaps(app, device, version, 0, caps) != 0) {
      FreeSized(caps);
      return nullptr;
    }
  }
  return caps;
}

// Whether the line name in caps is exactly name. The name's place comes
// from the platform and is checked against the buffer.
bool LineNameIs(const LINEDEVCAPS* caps, const WCHAR* name) {
  DWORD offset = caps->dwLineNameOffset, size = caps->dwLineNameSize;
  DWORD used = caps->dwUsedSize < caps->dwTotalSize ? caps->dwUsedSize : caps->dwTotalSize;
  if (size == 0 || offset < sizeof(LINEDEVCAPS) || offset > used || size > used - offset) return false;
  const BYTE* at = reinterpret_cast<const BYTE*>(caps) + offset;
  size_t units = size / sizeof(WCHAR);
  size_t name_units = WStrLen(name);
  // The stored name may or may not carry its terminator.
  for (size_t i = 0; i < units; ++i) {
    WCHAR c;
    std::memcpy(&c, at + i * sizeof(WCHAR), sizeof c);
    if (c == 0) return i == name_units;
    if (i >= name_units || c != name[i]) return false;
  }
  return units == name_units;
}

// The device number of the line called name, or false.
bool FindLine(HLINEAPP app, DWORD devices, const WCHAR* name, DWORD* device, DWORD* version) {
  for (DWORD d = 0; d < devices; ++d) {
    DWORD v = 0;
    LINEEXTENSIONID extension;
    if (lineNegotiateAPIVersion(app, d, TAPI_VERSION_1_3, TAPI_VERSION_2_0, &v, &extension) != 0) continue;
    LINEDEVCAPS* caps = ReadCaps(app, d, v);
    if (!caps) continue;
    bool match = LineNameIs(caps, name);
    FreeSized(caps);
    if (match) {
      *device = d;
      *version = v;
      return true;
    }
  }
  return false;
}

bool LineHasActiveCall(HLINEAPP app, DWORD device, DWORD version) {
  HLINE line = 0;
  if (lineOpen(app, device, &line, version, 0, 0, LINECALLPRIVILEGE_NONE, 0, nullptr) != 0) return false;
  bool busy = false;
  if (LINEDEVSTATUS* status = NewSized<LINEDEVSTATUS>(kStatusBytes)) {
    busy = lineGetLineDevStatus(line, status) == 0 && status->dwNumActiveCalls != 0;
    FreeSized(status);
  }
  lineClose(line);
  return busy;
}

}  // namespace

bool IsLineBusy(KivEnvironment*, const WCHAR* device_name) {
  if (!device_name || !device_name[0]) return false;
  HLINEAPP app = 0;
  DWORD devices = 0;
  if (lineInitialize(&app, nullptr, IgnoreLineEvent, kApplicationName, &devices) != 0) return false;
  DWORD device = 0, version = 0;
  bool busy = FindLine(app, devices, device_name, &device, &version) && LineHasActiveCall(app, device, version);
  lineShutdown(app);
  return busy;
}
