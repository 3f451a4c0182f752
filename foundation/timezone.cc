#include "foundation/timezone.h"

#include <cstring>

#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "platform/clock.h"

namespace {

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// 0 = Sunday, for a Gregorian date (year >= 1, month 1..12).
int WeekdayOf(int year, int month, int day) {
  static const int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) --year;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

// Calendar time shifted by minutes; false when either end has no calendar form.
bool ShiftMinutes(const SYSTEMTIME& in, int64_t minutes, SYSTEMTIME* out) {
  FILETIME t;
  if (!SystemTimeToFileTime(&in, &t)) return false;
  t = TimeAdd(t, TimeFromSeconds(minutes * 60));
  return FileTimeToSystemTime(&t, out) != FALSE;
}

}  // namespace

NuvTimezone::NuvTimezone(const TIME_ZONE_INFORMATION* info) {
  if (info)
    std::memcpy(&info_, info, sizeof info_);
  else
    std::memset(&info_, 0, sizeof info_);
}

void NuvTimezone::GetTimeZoneInformation(TIME_ZONE_INFORMATION* out) const {
  if (out) std::memcpy(out, &info_, sizeof info_);
}

int NuvTimezone::CompareWithTransition(const SYSTEMTIME* local) const {
  const SYSTEMTIME& rule = local->wMonth == info_.StandardDate.wMonth ? info_.StandardDate : info_.DaylightDate;
  if (local->wYear < 1601 || local->wMonth < 1 || local->wMonth > 12 || rule.wMonth < 1 || rule.wMonth > 12 ||
      rule.wDayOfWeek > 6 || rule.wDay < 1 || rule.wDay > 5)
    return 0;
  // First day of the rule's month with the rule's weekday, then its week;
  // week 5 means the last one.
  int first_weekday = WeekdayOf(local->wYear, rule.wMonth, 1);
  int d = 1 + (rule.wDayOfWeek + 7 - first_weekday) % 7;
  d += (rule.wDay - 1) * 7;
  if (d > DaysInMonth(local->wYear, rule.wMonth)) d -= 7;

  SYSTEMTIME at = rule;
  at.wYear = local->wYear;
  at.wDay = static_cast<WORD>(d);
  FILETIME local_time, transition;
  if (!SystemTimeToFileTime(local, &local_time) || !SystemTimeToFileTime(&at, &transition)) return 0;
  return TimeCompare(local_time, transition);
}

bool NuvTimezone::IsDaylightTime(const SYSTEMTIME* local) const {
  const int s = info_.StandardDate.wMonth;
  const int d = info_.DaylightDate.wMonth;
  const int m = local->wMonth;
  if (s == 0 || d == s) return false;
  if (m == s) return CompareWithTransition(local) <= 0;
  if (m == d) return CompareWithTransition(local) >= 1;
  if (d < s) return m > d && m < s;  // daylight inside the year
  return m < s || m > d;             // daylight across the new year
}

bool NuvTimezone::ConvertToUTC(SYSTEMTIME* out, const SYSTEMTIME* local) const {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertToUTC() -> Enter\n");
  const SYSTEMTIME in = *local;
  int64_t bias = static_cast<int64_t>(info_.Bias) + (IsDaylightTime(&in) ? info_.DaylightBias : info_.StandardBias);
  bool ok = ShiftMinutes(in, bias, out);
  if (!ok) *out = in;
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertToUTC() <- Exit\n");
  return ok;
}

bool NuvTimezone::ConvertFromUTC(SYSTEMTIME* out, const SYSTEMTIME* utc) const {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertFromUTC() -> Enter\n");
  const SYSTEMTIME in = *utc;
  SYSTEMTIME standard, daylight;
  bool standard_ok = ShiftMinutes(in, -(static_cast<int64_t>(info_.Bias) + info_.StandardBias), &standard);
  bool daylight_ok = ShiftMinutes(in, -(static_cast<int64_t>(info_.Bias) + info_.DaylightBias), &daylight);
  // A daylight rule's time is standard wall time and a standard rule's is
  // daylight wall time, so the instant is in daylight time only when both
  // candidates say so; the daylight candidate alone would put the hour
  // before the spring change into daylight time.
  bool ok = true;
  if (daylight_ok && standard_ok && IsDaylightTime(&daylight) && IsDaylightTime(&standard)) {
    *out = daylight;
  } else if (standard_ok) {
    *out = standard;
  } else {
    ok = false;
    *out = in;
  }
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertFromUTC() <- Exit\n");
  return ok;
}
