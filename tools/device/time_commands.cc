// tovdevice time: show or set the device's time zone (which is a change of
// the time: programs registered for it start), or announce a time change.
//   time zone                                     show the zone
//   time zone utc
//   time zone <bias> [<name>]                     no daylight time
//   time zone <bias> <name> <daylight name> <daylight bias> <daylight rule> <standard rule>
// Biases are minutes the platform's way (UTC = local + bias); a rule is
// M<month>.<week 1-5, 5 the last>.<day 0-6, 0 Sunday>/<hour>.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/last_error.h"
#include "platform/notify_control.h"
#include "platform/time_zone.h"
#include "platform/wide_text.h"
#include "tools/device/commands.h"

namespace {

const char kUsage[] =
    "time zone [utc | <bias> [<name> [<daylight name> <daylight bias> M<m>.<w>.<d>/<h> M<m>.<w>.<d>/<h>]]]\n"
    "time change   start the programs registered for a change of the time";

bool ParseInt(const char* text, long lo, long hi, LONG* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  *out = static_cast<LONG>(v);
  return true;
}

bool ParseRule(const char* text, SYSTEMTIME* rule) {
  unsigned m, w, d, h;
  char tail;
  if (sscanf(text, "M%u.%u.%u/%u%c", &m, &w, &d, &h, &tail) != 4) return false;
  if (m < 1 || m > 12 || w < 1 || w > 5 || d > 6 || h > 23) return false;
  memset(rule, 0, sizeof(*rule));
  rule->wMonth = static_cast<WORD>(m);
  rule->wDay = static_cast<WORD>(w);
  rule->wDayOfWeek = static_cast<WORD>(d);
  rule->wHour = static_cast<WORD>(h);
  return true;
}

void SetName(WCHAR* out, const char* name) {
  std::u16string wide = WideFromUtf8(name);
  WStrCopyN(out, wide.c_str(), 32);
}

// A stored name need not be terminated within its 32 units.
std::string Name(const WCHAR (&name)[32]) {
  size_t n = 0;
  while (n < 32 && name[n]) ++n;
  return Utf8FromWide(name, n);
}

int PrintZone() {
  TIME_ZONE_INFORMATION zone;
  DWORD id = GetTimeZoneInformation(&zone);
  if (id == TIME_ZONE_ID_INVALID) return DeviceError("reading the time zone", static_cast<long>(GetLastError()));
  printf("bias %d standard \"%s\" %d", static_cast<int>(zone.Bias),
         Name(zone.StandardName).c_str(), static_cast<int>(zone.StandardBias));
  if (zone.DaylightDate.wMonth) {
    printf(" daylight \"%s\" %d M%u.%u.%u/%u M%u.%u.%u/%u", Name(zone.DaylightName).c_str(),
           static_cast<int>(zone.DaylightBias), zone.DaylightDate.wMonth, zone.DaylightDate.wDay,
           zone.DaylightDate.wDayOfWeek, zone.DaylightDate.wHour, zone.StandardDate.wMonth, zone.StandardDate.wDay,
           zone.StandardDate.wDayOfWeek, zone.StandardDate.wHour);
  }
  printf(" now %s\n", id == TIME_ZONE_ID_DAYLIGHT ? "daylight" : "standard");
  return 0;
}

int AnnounceChange() {
  int started = PlatformTimeChange();
  if (started < 0) return DeviceError("reading the registrations", 0);
  printf("time changed: started %d\n", started);
  return 0;
}

int RunTime(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "change") == 0) return AnnounceChange();
  if (argc < 2 || strcmp(argv[1], "zone") != 0) return UsageError(kUsage);
  if (argc == 2) return PrintZone();
  TIME_ZONE_INFORMATION zone = {};
  if (argc == 3 && strcmp(argv[2], "utc") == 0) {
    SetName(zone.StandardName, "UTC");
    SetName(zone.DaylightName, "UTC");
  } else if (argc == 3 || argc == 4 || argc == 8) {
    if (!ParseInt(argv[2], -24 * 60, 24 * 60, &zone.Bias)) return UsageError("the bias is minutes, -1440 to 1440");
    SetName(zone.StandardName, argc > 3 ? argv[3] : "");
    SetName(zone.DaylightName, argc > 3 ? argv[3] : "");
    if (argc == 8) {
      SetName(zone.DaylightName, argv[4]);
      if (!ParseInt(argv[5], -24 * 60, 24 * 60, &zone.DaylightBias) || !ParseRule(argv[6], &zone.DaylightDate) ||
          !ParseRule(argv[7], &zone.StandardDate))
        return UsageError(kUsage);
    }
  } else {
    return UsageError(kUsage);
  }
  if (!SetTimeZoneInformation(&zone)) return DeviceError("setting the time zone", static_cast<long>(GetLastError()));
  int rc = PrintZone();
  return rc ? rc : AnnounceChange();
}

DeviceCommandGroup time_group("time", kUsage, RunTime);

}  // namespace
