// Time-zone records and calendar times of any bytes (records travel from
// the server): every call returns without reading out of bounds, and a
// failed conversion hands back its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/timezone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIME_ZONE_INFORMATION info;
  SYSTEMTIME when;
  if (size < sizeof info + sizeof when) return 0;
  std::memcpy(&info, data, sizeof info);
  std::memcpy(&when, data + sizeof info, sizeof when);

  NuvTimezone zone(&info);
  zone.IsDaylightTime(&when);
  int c = zone.CompareWithTransition(&when);
  if (c < -1 || c > 1) abort();
  SYSTEMTIME out;
  if (!zone.ConvertToUTC(&out, &when) && std::memcmp(&out, &when, sizeof out) != 0) abort();
  if (!zone.ConvertFromUTC(&out, &when) && std::memcmp(&out, &when, sizeof out) != 0) abort();
  return 0;
}
