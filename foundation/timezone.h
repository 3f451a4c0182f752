// A time-zone rule that converts calendar times between local time and UTC,
// independently of the device's own time-zone setting.
//
// The record is the platform's 172-byte TIME_ZONE_INFORMATION:
// UTC = local + Bias + (StandardBias or DaylightBias), in minutes. A
// transition date with year 0 is a rule: its month, its weekday, its day as
// the week number 1..5 (5 = the last such weekday of the month) and its time
// of day. A standard month of 0 means the zone has no daylight time.
// Records may come from the server, so no field is trusted to be in range.
#pragma once

#include "platform/types.h"

class NuvTimezone {
 public:
  explicit NuvTimezone(const TIME_ZONE_INFORMATION* info);

  void GetTimeZoneInformation(TIME_ZONE_INFORMATION* out) const;

  // Both work on the two changes of the year as UTC instants: daylight time
  // holds from the start instant (included) to the end instant (excluded).
  // A local time in the hour that occurs twice is read as its first
  // occurrence (daylight time); one in the hour that does not exist is read
  // in the offset in force before the change (standard time in spring), so
  // it converts back an hour later. False, with out a copy of the input,
  // when the input or the result has no calendar form.
  bool ConvertToUTC(SYSTEMTIME* out, const SYSTEMTIME* local) const;
  bool ConvertFromUTC(SYSTEMTIME* out, const SYSTEMTIME* utc) const;

  bool IsDaylightTime(const SYSTEMTIME* local) const;
  // Local time against the transition of its month (the standard date's rule
  // in the standard month, else the daylight date's): 1 after, -1 before,
  // 0 at. The weekday of local is computed from its date, not read. A time or
  // rule without a calendar form compares as 0.
  int CompareWithTransition(const SYSTEMTIME* local) const;

 private:
  TIME_ZONE_INFORMATION info_;
};
