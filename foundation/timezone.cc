#include "foundation/timezone.h"

#include <algorithm>
#include <cstring>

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

// (bias + extra) minutes in 100 ns; no overflow for any pair of 32-bit values.
int64_t MinutesToTicks(int32_t bias, int32_t extra) {
  return (static_cast<int64_t>(bias) + extra) * 600000000LL;
}

bool AddTicks(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

// Signed 100 ns count of a calendar time; false when it has no calendar form.
bool Instant(const SYSTEMTIME& st, int64_t* out) {
  FILETIME t;
  if (!SystemTimeToFileTime(&st, &t)) return false;
  *out = static_cast<int64_t>(FileTimeToU64(t));
  return true;
}

// Calendar time of a signed 100 ns count; false outside the calendar.
bool CalendarOf(int64_t instant, SYSTEMTIME* out) {
  if (instant < 0) return false;
  FILETIME t = FileTimeFromU64(static_cast<uint64_t>(instant));
  return FileTimeToSystemTime(&t, out) != FALSE;
}

// Local wall time of a rule's transition in a year; false when the rule or
// the year has no calendar form.
bool TransitionInYear(const SYSTEMTIME& rule, int year, int64_t* at) {
  if (year < 1601 || year > 30827 || rule.wMonth < 1 || rule.wMonth > 12 || rule.wDayOfWeek > 6 || rule.wDay < 1 ||
      rule.wDay > 5)
    return false;
  // First day of the rule's month with the rule's weekday, then its week;
  // week 5 means the last one.
  int first_weekday = WeekdayOf(year, rule.wMonth, 1);
  int d = 1 + (rule.wDayOfWeek + 7 - first_weekday) % 7;
  d += (rule.wDay - 1) * 7;
  if (d > DaysInMonth(year, rule.wMonth)) d -= 7;
  SYSTEMTIME when = rule;
  when.wYear = static_cast<WORD>(year);
  when.wDay = static_cast<WORD>(d);
  return Instant(when, at);
}

// Whether a UTC instant lies in daylight time. The daylight rule's time is
// standard wall time and the standard rule's is daylight wall time, so each
// change becomes a UTC instant by its own bias; daylight time holds from the
// start instant (included) to the end instant (excluded). Periods that begin
// in the year before or after the instant's own are looked at too, which
// covers local years that differ from the UTC year and periods across the
// new year.
bool DaylightAtUtc(const TIME_ZONE_INFORMATION& tz, int64_t utc) {
  const int s = tz.StandardDate.wMonth, d = tz.DaylightDate.wMonth;
  if (s == 0 || d == 0 || s == d) return false;
  SYSTEMTIME st;
  if (!CalendarOf(utc, &st)) return false;
  const int64_t start_bias = MinutesToTicks(tz.Bias, tz.StandardBias);
  const int64_t end_bias = MinutesToTicks(tz.Bias, tz.DaylightBias);
  const int end_year_step = d < s ? 0 : 1;  // a period across the new year ends in the next year
  for (int year = st.wYear - 1 - end_year_step; year <= st.wYear + 1; ++year) {
    int64_t start, end;
    if (!TransitionInYear(tz.DaylightDate, year, &start) ||
        !TransitionInYear(tz.StandardDate, year + end_year_step, &end) || !AddTicks(start, start_bias, &start) ||
        !AddTicks(end, end_bias, &end))
      continue;
    if (utc >= start && utc < end) return true;
  }
  return false;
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
  int64_t local_time, transition;
  if (!Instant(*local, &local_time) || !TransitionInYear(rule, local->wYear, &transition)) return 0;
  return local_time < transition ? -1 : local_time > transition ? 1 : 0;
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

// The local time is read in whichever offset gives a UTC instant that
// converts back to it. In the hour that occurs twice both do, and the first
// occurrence (daylight time) is taken; in the hour that does not exist
// neither does, and the offset in force before the change is taken (with a
// gap from 02:00 to 03:00, 02:30 converts back as 03:30).
bool NuvTimezone::ConvertToUTC(SYSTEMTIME* out, const SYSTEMTIME* local) const {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertToUTC() -> Enter\n");
  const SYSTEMTIME in = *local;
  int64_t l, as_standard, as_daylight;
  bool ok = Instant(in, &l) && AddTicks(l, MinutesToTicks(info_.Bias, info_.StandardBias), &as_standard) &&
            AddTicks(l, MinutesToTicks(info_.Bias, info_.DaylightBias), &as_daylight);
  if (ok) {
    const bool standard_fits = !DaylightAtUtc(info_, as_standard);
    const bool daylight_fits = DaylightAtUtc(info_, as_daylight);
    const int64_t earlier = std::min(as_standard, as_daylight);
    int64_t utc;
    if (standard_fits && daylight_fits)
      utc = earlier;
    else if (standard_fits || daylight_fits)
      utc = standard_fits ? as_standard : as_daylight;
    else
      utc = DaylightAtUtc(info_, earlier) ? as_daylight : as_standard;
    ok = CalendarOf(utc, out);
  }
  if (!ok) *out = in;
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertToUTC() <- Exit\n");
  return ok;
}

bool NuvTimezone::ConvertFromUTC(SYSTEMTIME* out, const SYSTEMTIME* utc) const {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertFromUTC() -> Enter\n");
  const SYSTEMTIME in = *utc;
  int64_t u, local;
  bool ok = Instant(in, &u);
  if (ok) {
    const int32_t extra = DaylightAtUtc(info_, u) ? info_.DaylightBias : info_.StandardBias;
    ok = AddTicks(u, -MinutesToTicks(info_.Bias, extra), &local) && CalendarOf(local, out);
  }
  if (!ok) *out = in;
  TraceLog(nullptr, 9, TRACE_NONE, "NuvTimezone::ConvertFromUTC() <- Exit\n");
  return ok;
}
