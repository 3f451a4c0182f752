/*
 * Converts FILETIME values to the date text and back, and compares ticks and times. Formatting
 * goes through SYSTEMTIME into a work buffer and from there to the caller's. Parsing walks one
 * pointer through the caller's text, cuts it into spans without copying, reads them as numbers and
 * leaves the verdict on the calendar date to SystemTimeToFileTime. The name tables serve both
 * directions.
 */
#include "foundation/time_util.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/format.h"

namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Longest date text the parser looks at.
constexpr size_t kParseLimit = 79;

struct Span {
  const char* begin;
  const char* end;
};

// The field from p up to (not including) stop or the end; p moves past stop.
Span TakeUntil(const char** p, const char* end, char stop) {
  // If stop is missing, the field runs to end and p stops there, so the fields taken after it come
  // out empty.
  Span s{*p, *p};
  while (s.end < end && *s.end != stop) ++s.end;
  *p = s.end < end ? s.end + 1 : end;
  return s;
}

void SkipBlanks(const char** p, const char* end) {
  while (*p < end && **p == ' ') ++*p;
}

// As atoi reads a field: leading white space, a sign, digits; 0 when there
// are none. Saturates instead of overflowing.
long ReadNumber(Span s) {
  const char* p = s.begin;
  while (p < s.end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < s.end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  long v = 0;
  // Digits past the cap are consumed but not added: "12345678" gives 1234567, which fits a 32-bit
  // long and which ToWord then refuses.
  for (; p < s.end && *p >= '0' && *p <= '9'; ++p)
    if (v < 1000000) v = v * 10 + (*p - '0');
  return negative ? -v : v;
}

int MonthIndex(Span s) {
  // The length test comes first so that memcmp cannot read past a short field.
  size_t n = static_cast<size_t>(s.end - s.begin);
  for (int i = 0; i < 12; ++i)
    if (n == 3 && std::memcmp(s.begin, kMonthNames[i], 3) == 0) return i;
  return -1;
}

bool ToWord(long v, WORD* out) {
  if (v < 0 || v > 0xFFFF) return false;
  *out = static_cast<WORD>(v);
  return true;
}

}  // namespace

// The unsigned difference wraps before the cast: with a = 5 and b = 0xFFFFFFFB it is 10, so a
// counts as later although its value is smaller.
bool TickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool TickAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

FILETIME TimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return now;
}

FILETIME TimeAdd(FILETIME a, FILETIME b) { return FileTimeFromU64(FileTimeToU64(a) + FileTimeToU64(b)); }
FILETIME TimeSubtract(FILETIME a, FILETIME b) { return FileTimeFromU64(FileTimeToU64(a) - FileTimeToU64(b)); }

// A negative count wraps: -1 becomes 2^64 - 10000000, and TimeAdd with it moves a time back by one
// second.
FILETIME TimeFromSeconds(int64_t seconds) {
  return FileTimeFromU64(static_cast<uint64_t>(seconds) * 10000000ULL);
}

int TimeCompare(FILETIME a, FILETIME b) {
  if (a.dwHighDateTime != b.dwHighDateTime) return a.dwHighDateTime > b.dwHighDateTime ? 1 : -1;
  if (a.dwLowDateTime != b.dwLowDateTime) return a.dwLowDateTime > b.dwLowDateTime ? 1 : -1;
  return 0;
}

const char* DayName(int day_of_week) {
  return day_of_week >= 0 && day_of_week < 7 ? kDayNames[day_of_week] : "???";
}

const char* MonthName(int month_index) {
  return month_index >= 0 && month_index < 12 ? kMonthNames[month_index] : "???";
}

void FormatTimestamp(char* out, size_t out_size, FILETIME time) {
  if (!out || out_size == 0) return;
  char work[80] = "";
  SYSTEMTIME st;
  // A time without a calendar form leaves the text empty rather than
  // printing whatever the conversion did not fill in.
  if (FileTimeToSystemTime(&time, &st))
    DeviceSnprintf(work, sizeof work, "%s, %02d %s %04d %02d:%02d:%02d.%03d", DayName(st.wDayOfWeek), st.wDay,
                   MonthName(st.wMonth - 1), st.wYear, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  std::strncpy(out, work, out_size);
  out[out_size - 1] = '\0';
}

FILETIME ParseTimestamp(const char* text) {
  const FILETIME invalid{0, 0};
  if (!text) return invalid;
  const char* p = text;
  const char* end = text + strnlen(text, kParseLimit);
  while (p < end && static_cast<signed char>(*p) <= ' ') ++p;
  // The day name before the comma is not checked; without a comma every
  // field is empty.
  const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
  p = comma ? comma + 1 : end;

  SkipBlanks(&p, end);
  Span day = TakeUntil(&p, end, ' ');
  SkipBlanks(&p, end);
  Span month = TakeUntil(&p, end, ' ');
  SkipBlanks(&p, end);
  Span year = TakeUntil(&p, end, ' ');
  SkipBlanks(&p, end);
  // Missing time fields read as 0, so "Tue, 07 Jun 2005" alone means midnight.
  Span hour = TakeUntil(&p, end, ':');
  Span minute = TakeUntil(&p, end, ':');
  Span second = TakeUntil(&p, end, '.');
  // Read as a whole number, not as a fraction: ".5" is 5 ms.
  Span millis{p, end};

  SYSTEMTIME st{};
  // An unknown month gives -1 + 1 = 0, which SystemTimeToFileTime rejects; a text without a comma
  // fails the same way.
  st.wMonth = static_cast<WORD>(MonthIndex(month) + 1);
  // ToWord refuses what a plain cast would wrap into range, such as hour 65538 turning into 2.
  if (!ToWord(ReadNumber(year), &st.wYear) || !ToWord(ReadNumber(day), &st.wDay) ||
      !ToWord(ReadNumber(hour), &st.wHour) || !ToWord(ReadNumber(minute), &st.wMinute) ||
      !ToWord(ReadNumber(second), &st.wSecond) || !ToWord(ReadNumber(millis), &st.wMilliseconds))
    return invalid;
  FILETIME t;
  if (!SystemTimeToFileTime(&st, &t)) return invalid;
  return t;
}
