// The device's time-zone record comes from device.db, which any process of
// the device writes: every 172-byte record and time must convert without
// reading out of bounds or overflowing, and a converted time stays within
// four days of the UTC time.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/time_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIME_ZONE_INFORMATION zone;
  uint64_t t;
  if (size < sizeof(zone) + sizeof(t)) return 0;
  memcpy(&zone, data, sizeof(zone));
  memcpy(&t, data + sizeof(zone), sizeof(t));
  FILETIME utc = FileTimeFromU64(t), local;
  bool daylight = false;
  if (PlatformUtcToLocal(zone, utc, &local, &daylight)) {
    int64_t gap = static_cast<int64_t>(FileTimeToU64(local) - t);
    if (gap > 4LL * 86400 * 10000000 || gap < -4LL * 86400 * 10000000) abort();
  }
  return 0;
}
