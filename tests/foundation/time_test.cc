#include "foundation/time_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/timezone.h"
#include "platform/clock.h"
#include "platform/clock_control.h"

namespace {

// FILETIME values worked out by hand (Unix seconds * 10^7 + 116444736000000000).
constexpr uint64_t kTue07Jun2005 = 127626265892500000ULL;  // Tue, 07 Jun 2005 14:03:09.250
constexpr uint64_t kSun02Jan2005 = 127491303030420000ULL;  // Sun, 02 Jan 2005 09:05:03.042
constexpr uint64_t kSun29Feb2004 = 127225727999990000ULL;  // Sun, 29 Feb 2004 23:59:59.999

FILETIME Ft(uint64_t v) { return FileTimeFromU64(v); }
int64_t Signed(FILETIME t) { return static_cast<int64_t>(FileTimeToU64(t)); }

TEST(Ticks, ComparisonsAcrossTheWrap) {
  struct Row {
    uint32_t a, b;
    bool before, after;
  };
  const Row rows[] = {
      {0xFFFFFFF0u, 0x00000010u, true, false},  // 16 ms before the wrap vs 16 ms after it
      {0x00000010u, 0xFFFFFFF0u, false, true},
      {5, 5, false, false},
      {1, 2, true, false},
      {0x7FFFFFFFu, 0, false, true},  // 2^31 - 1 ahead still counts as later
      {0x80000000u, 0, true, false},  // 2^31 ahead reads as behind
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TickBefore(r.a, r.b), r.before) << r.a << " " << r.b;
    EXPECT_EQ(TickAfter(r.a, r.b), r.after) << r.a << " " << r.b;
  }
}

TEST(Ticks, RealTickJustBeforeTheWrap) {
  // About 16 ms to go; a test held up for longer before it reads the tick
  // would see it wrapped already, so it sets the offset again.
  const uint32_t kNear = 0xFFFFFFFFu - 39;  // 40 ms of sleep must wrap it
  uint32_t before = 0;
  for (int tries = 0; tries < 100 && before < kNear; ++tries) {
    PlatformSetTickOffset(0);
    PlatformSetTickOffset(0xFFFFFFFFu - GetTickCount() - 15);
    before = GetTickCount();
  }
  ASSERT_GE(before, kNear);
  Sleep(40);
  uint32_t after = GetTickCount();
  PlatformSetTickOffset(0);
  EXPECT_LT(after, before);  // it did wrap
  EXPECT_TRUE(TickBefore(before, after));
  EXPECT_TRUE(TickAfter(after, before));
}

TEST(FileTimeArithmetic, SecondsCarryBorrowAndCompare) {
  EXPECT_EQ(Signed(TimeFromSeconds(-1)), -10000000);
  EXPECT_EQ(Signed(TimeFromSeconds(86400)), 864000000000LL);
  EXPECT_EQ(Signed(TimeFromSeconds(0)), 0);

  FILETIME low_full{0xFFFFFFFFu, 7};
  FILETIME sum = TimeAdd(low_full, FILETIME{1, 0});
  EXPECT_EQ(sum.dwLowDateTime, 0u);
  EXPECT_EQ(sum.dwHighDateTime, 8u);
  FILETIME diff = TimeSubtract(FILETIME{0, 8}, FILETIME{1, 0});
  EXPECT_EQ(diff.dwLowDateTime, 0xFFFFFFFFu);
  EXPECT_EQ(diff.dwHighDateTime, 7u);
  // Adding a negative span is a subtraction.
  EXPECT_EQ(FileTimeToU64(TimeAdd(Ft(kTue07Jun2005), TimeFromSeconds(-60))), kTue07Jun2005 - 600000000ULL);

  struct Row {
    FILETIME a, b;
    int want;
  };
  const Row rows[] = {
      {{0, 1}, {0xFFFFFFFFu, 0}, 1},
      {{0xFFFFFFFFu, 0}, {0, 1}, -1},
      {{0x80000000u, 3}, {0x7FFFFFFFu, 3}, 1},  // halves compare unsigned
      {{5, 0x80000000u}, {5, 0x7FFFFFFFu}, 1},
      {{9, 9}, {9, 9}, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(TimeCompare(r.a, r.b), r.want);
}

TEST(DateText, NamesFormatAndCuts) {
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(DayName(i), days[i]);
  for (int i = 0; i < 12; ++i) EXPECT_STREQ(MonthName(i), months[i]);
  EXPECT_STREQ(DayName(7), "???");
  EXPECT_STREQ(DayName(-1), "???");
  EXPECT_STREQ(MonthName(12), "???");
  EXPECT_STREQ(MonthName(-1), "???");

  char out[80];
  FormatTimestamp(out, sizeof out, Ft(kTue07Jun2005));
  EXPECT_STREQ(out, "Tue, 07 Jun 2005 14:03:09.250");
  FormatTimestamp(out, sizeof out, Ft(kSun02Jan2005));
  EXPECT_STREQ(out, "Sun, 02 Jan 2005 09:05:03.042");
  FormatTimestamp(out, sizeof out, Ft(0));
  EXPECT_STREQ(out, "Mon, 01 Jan 1601 00:00:00.000");

  char small[12];
  std::memset(small, 'X', sizeof small);
  FormatTimestamp(small, 10, Ft(kTue07Jun2005));
  EXPECT_STREQ(small, "Tue, 07 J");
  EXPECT_EQ(small[10], 'X');

  std::memset(small, 'X', sizeof small);
  FormatTimestamp(small, 0, Ft(kTue07Jun2005));
  EXPECT_EQ(small[0], 'X');
}

TEST(DateText, RegressionTimeWithoutCalendarFormGivesEmptyText) {
  // Beyond what the calendar conversion accepts; the text must not be made
  // from whatever the conversion left unset.
  char out[80];
  std::memset(out, 'X', sizeof out);
  FormatTimestamp(out, sizeof out, Ft(0x8000000000000000ULL));
  EXPECT_STREQ(out, "");
  FormatTimestamp(out, sizeof out, Ft(0xFFFFFFFFFFFFFFFFULL));
  EXPECT_STREQ(out, "");
}

TEST(DateText, Parse) {
  struct Row {
    const char* text;
    uint64_t want;  // 0: no valid date
  };
  const Row rows[] = {
      {"Tue, 07 Jun 2005 14:03:09.250", kTue07Jun2005},
      {"  \t\r\n\x01\xff Tue, 07 Jun 2005 14:03:09.250", kTue07Jun2005},  // leading blanks, controls, high bytes
      {"Xyz,07   Jun  2005   14:03:09.250", kTue07Jun2005},  // day name ignored, runs of blanks
      {"Sun, 29 Feb 2004 23:59:59.999", kSun29Feb2004},
      {"Tue, 07 Jun 2005 14:03:09", kTue07Jun2005 - 2500000},  // no milliseconds
      {"Tue, 07 Jun 2005 14:03:09.250 trailing", kTue07Jun2005},
      {"07 Jun 2005 14:03:09.250", 0},        // no comma
      {"Tue, 07 jun 2005 14:03:09.250", 0},   // month names are case-sensitive
      {"Tue, 07 June 2005 14:03:09.250", 0},  // month name must match exactly
      {"Tue, 32 Jun 2005 14:03:09.250", 0},
      {"Tue, 29 Feb 2005 14:03:09.250", 0},
      {"Tue, 07 Jun 2005 24:00:00.000", 0},
      {"Tue, 07 Jun 2005 14:60:00.000", 0},
      {"Tue, 07 Jun 2005 14:03:09.1000", 0},
      {"Tue, 07 Jun 1600 14:03:09.250", 0},
      {"Tue, -1 Jun 2005 14:03:09.250", 0},
      {"", 0},
      {",", 0},
      {"Tue,", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(FileTimeToU64(ParseTimestamp(r.text)), r.want) << r.text;
  EXPECT_EQ(FileTimeToU64(ParseTimestamp(nullptr)), 0u);
}

TEST(DateText, RegressionOversizedFieldDoesNotWrapIntoAValidDate) {
  // 65543 would wrap to day 7 in a 16-bit field.
  EXPECT_EQ(FileTimeToU64(ParseTimestamp("Tue, 65543 Jun 2005 14:03:09.250")), 0u);
  EXPECT_EQ(FileTimeToU64(ParseTimestamp("Tue, 07 Jun 67541 14:03:09.250")), 0u);
  EXPECT_EQ(FileTimeToU64(ParseTimestamp("Tue, 07 Jun 2005 99999999999999999999:03:09.250")), 0u);
}

TEST(DateText, RoundTrip) {
  const uint64_t times[] = {0, kTue07Jun2005, kSun02Jan2005, kSun29Feb2004,
                            FileTimeToU64(TimeNow()) / 10000 * 10000,  // the text keeps milliseconds
                            2650467743999990000ULL};                   // 31 Dec 9999 23:59:59.999
  for (uint64_t t : times) {
    char text[80];
    FormatTimestamp(text, sizeof text, Ft(t));
    EXPECT_EQ(FileTimeToU64(ParseTimestamp(text)), t) << text;
  }
}

// --- Time zones -------------------------------------------------------------

SYSTEMTIME Rule(WORD month, WORD weekday, WORD week, WORD hour) {
  SYSTEMTIME st{};
  st.wMonth = month;
  st.wDayOfWeek = weekday;
  st.wDay = week;
  st.wHour = hour;
  return st;
}

SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute = 0) {
  SYSTEMTIME st{};
  st.wYear = year;
  st.wMonth = month;
  st.wDay = day;
  st.wHour = hour;
  st.wMinute = minute;
  st.wDayOfWeek = 3;  // deliberately wrong: it must be computed
  return st;
}

// Daylight from the last Sunday of March 01:00 to the last Sunday of
// October 02:00, one hour ahead; standard time is UTC.
TIME_ZONE_INFORMATION London() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = 0;
  tz.StandardBias = 0;
  tz.DaylightBias = -60;
  tz.StandardDate = Rule(10, 0, 5, 2);
  tz.DaylightDate = Rule(3, 0, 5, 1);
  return tz;
}

// Ten hours ahead; daylight from the first Sunday of October 02:00 to the
// last Sunday of March 03:00.
TIME_ZONE_INFORMATION Sydney() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = -600;
  tz.StandardBias = 0;
  tz.DaylightBias = -60;
  tz.StandardDate = Rule(3, 0, 5, 3);
  tz.DaylightDate = Rule(10, 0, 1, 2);
  return tz;
}

bool Same(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string Text(const SYSTEMTIME& st) {
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  return out;
}

TEST(Timezone, RecordIsCopiedInAndOut) {
  TIME_ZONE_INFORMATION in = Sydney();
  in.StandardName[0] = u'S';
  NuvTimezone zone(&in);
  in.Bias = 1;  // the zone keeps its own copy
  TIME_ZONE_INFORMATION out;
  std::memset(&out, 0xAB, sizeof out);
  zone.GetTimeZoneInformation(&out);
  TIME_ZONE_INFORMATION want = Sydney();
  want.StandardName[0] = u'S';
  EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0);
}

TEST(Timezone, LastSundayOfMarchTransition) {
  TIME_ZONE_INFORMATION tz = London();
  NuvTimezone zone(&tz);
  struct Row {
    SYSTEMTIME local;
    int want;
  };
  const Row rows[] = {
      {At(2005, 3, 27, 1, 0), 0},  // 27 March 2005 is the last Sunday
      {At(2005, 3, 27, 0, 59), -1},
      {At(2005, 3, 27, 1, 1), 1},
      {At(2005, 3, 20, 1, 0), -1},
      {At(2004, 3, 28, 1, 0), 0},  // 28 March in 2004
      {At(2004, 3, 27, 23, 0), -1},
      {At(2004, 3, 31, 0, 0), 1},
      {At(2005, 10, 30, 2, 0), 0},  // last Sunday of October 2005 (a 31-day month, week 5)
  };
  for (const Row& r : rows) EXPECT_EQ(zone.CompareWithTransition(&r.local), r.want) << Text(r.local);
}

TEST(Timezone, RegressionTransitionWeekdayIsComputedNotTrusted) {
  TIME_ZONE_INFORMATION tz = London();
  NuvTimezone zone(&tz);
  for (WORD weekday = 0; weekday < 7; ++weekday) {
    SYSTEMTIME local = At(2005, 3, 27, 1, 0);
    local.wDayOfWeek = weekday;
    EXPECT_EQ(zone.CompareWithTransition(&local), 0) << weekday;
  }
}

TEST(Timezone, DaylightTest) {
  TIME_ZONE_INFORMATION london = London(), sydney = Sydney(), none = London();
  none.StandardDate.wMonth = 0;
  NuvTimezone north(&london), south(&sydney), plain(&none);
  struct Row {
    const NuvTimezone* zone;
    SYSTEMTIME local;
    bool want;
  };
  const Row rows[] = {
      {&north, At(2005, 7, 15, 12), true},
      {&north, At(2005, 12, 15, 12), false},
      {&north, At(2005, 3, 27, 0, 30), false},
      {&north, At(2005, 3, 27, 2, 0), true},
      {&north, At(2005, 10, 30, 1, 30), true},
      {&north, At(2005, 10, 30, 2, 30), false},
      {&north, At(2005, 4, 1, 0), true},
      {&north, At(2005, 2, 1, 0), false},
      {&south, At(2005, 1, 15, 12), true},
      {&south, At(2005, 6, 15, 12), false},
      {&south, At(2005, 12, 15, 12), true},
      {&south, At(2005, 10, 2, 2, 30), true},   // first Sunday of October 2005
      {&south, At(2005, 10, 2, 1, 30), false},
      {&south, At(2005, 3, 27, 2, 30), true},   // last Sunday of March 2005
      {&south, At(2005, 3, 27, 3, 30), false},
      {&plain, At(2005, 7, 15, 12), false},
  };
  for (const Row& r : rows) EXPECT_EQ(r.zone->IsDaylightTime(&r.local), r.want) << Text(r.local);
}

TEST(Timezone, ConversionsOnBothSidesOfTransitions) {
  TIME_ZONE_INFORMATION london = London(), sydney = Sydney();
  NuvTimezone north(&london), south(&sydney);
  struct Row {
    const NuvTimezone* zone;
    SYSTEMTIME local, utc;
  };
  const Row rows[] = {
      {&north, At(2005, 1, 15, 12), At(2005, 1, 15, 12)},
      {&north, At(2005, 7, 15, 12), At(2005, 7, 15, 11)},
      {&north, At(2005, 3, 27, 0, 30), At(2005, 3, 27, 0, 30)},  // before the spring change
      {&north, At(2005, 3, 27, 2, 30), At(2005, 3, 27, 1, 30)},  // after it
      {&north, At(2005, 10, 30, 0, 30), At(2005, 10, 29, 23, 30)},
      {&north, At(2005, 10, 30, 2, 30), At(2005, 10, 30, 2, 30)},
      {&south, At(2005, 6, 15, 12), At(2005, 6, 15, 2)},
      {&south, At(2005, 1, 1, 5), At(2004, 12, 31, 18)},  // across the new year, in daylight time
      {&south, At(2005, 10, 2, 1, 30), At(2005, 10, 1, 15, 30)},
      {&south, At(2005, 10, 2, 3, 30), At(2005, 10, 1, 16, 30)},
  };
  for (const Row& r : rows) {
    SYSTEMTIME got;
    EXPECT_TRUE(r.zone->ConvertToUTC(&got, &r.local));
    EXPECT_TRUE(Same(got, r.utc)) << Text(r.local) << " -> " << Text(got);
    EXPECT_TRUE(r.zone->ConvertFromUTC(&got, &r.utc));
    EXPECT_TRUE(Same(got, r.local)) << Text(r.utc) << " -> " << Text(got);
  }
}

TEST(Timezone, RegressionHourBeforeSpringChangeStaysStandardTime) {
  // 00:30 UTC on 27 March 2005 is 00:30 in London; the daylight candidate
  // (01:30) alone is after the 01:00 rule and would give daylight time.
  TIME_ZONE_INFORMATION london = London();
  NuvTimezone zone(&london);
  for (WORD minute : {0, 30, 59}) {
    SYSTEMTIME utc = At(2005, 3, 27, 0, minute), local;
    ASSERT_TRUE(zone.ConvertFromUTC(&local, &utc));
    EXPECT_TRUE(Same(local, utc)) << Text(local);
  }
  SYSTEMTIME utc = At(2005, 3, 27, 1, 1), local;
  ASSERT_TRUE(zone.ConvertFromUTC(&local, &utc));
  EXPECT_TRUE(Same(local, At(2005, 3, 27, 2, 1))) << Text(local);
}

// Five hours behind; daylight from the second Sunday of March 02:00 to the
// first Sunday of November 02:00.
TIME_ZONE_INFORMATION NewYork() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = 300;
  tz.StandardBias = 0;
  tz.DaylightBias = -60;
  tz.StandardDate = Rule(11, 0, 1, 2);
  tz.DaylightDate = Rule(3, 0, 2, 2);
  return tz;
}

SYSTEMTIME PlusMinutes(const SYSTEMTIME& st, int64_t minutes) {
  FILETIME t;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &t));
  t = TimeAdd(t, TimeFromSeconds(minutes * 60));
  SYSTEMTIME out{};
  EXPECT_TRUE(FileTimeToSystemTime(&t, &out));
  return out;
}

// Every 30 minutes from three hours before to three hours after each change
// of 2021, both ways. The instants of the changes are worked out by hand.
struct Change {
  const char* name;
  TIME_ZONE_INFORMATION tz;
  SYSTEMTIME wall;  // the rule's local time on the day of the change
  SYSTEMTIME utc;   // the same instant in UTC
  bool spring;      // into daylight time
};

std::vector<Change> ChangesOf2021() {
  return {
      {"New York spring", NewYork(), At(2021, 3, 14, 2), At(2021, 3, 14, 7), true},
      {"New York autumn", NewYork(), At(2021, 11, 7, 2), At(2021, 11, 7, 6), false},
      {"London spring", London(), At(2021, 3, 28, 1), At(2021, 3, 28, 1), true},
      {"London autumn", London(), At(2021, 10, 31, 2), At(2021, 10, 31, 1), false},
      {"Sydney autumn", Sydney(), At(2021, 3, 28, 3), At(2021, 3, 27, 16), false},
      {"Sydney spring", Sydney(), At(2021, 10, 3, 2), At(2021, 10, 2, 16), true},
  };
}

TEST(Timezone, RegressionFromUtcAroundTheChanges) {
  for (const Change& c : ChangesOf2021()) {
    NuvTimezone zone(&c.tz);
    for (int step = -6; step <= 6; ++step) {
      SYSTEMTIME utc = PlusMinutes(c.utc, step * 30), local;
      // Daylight from the spring instant on, standard from the autumn one on.
      bool daylight = c.spring == (step >= 0);
      int64_t bias = c.tz.Bias + (daylight ? c.tz.DaylightBias : c.tz.StandardBias);
      ASSERT_TRUE(zone.ConvertFromUTC(&local, &utc));
      EXPECT_TRUE(Same(local, PlusMinutes(utc, -bias))) << c.name << ": " << Text(utc) << " -> " << Text(local);
    }
  }
}

TEST(Timezone, RegressionToUtcAroundTheChanges) {
  for (const Change& c : ChangesOf2021()) {
    NuvTimezone zone(&c.tz);
    const int64_t gap = c.tz.StandardBias - c.tz.DaylightBias;  // 60
    for (int step = -6; step <= 6; ++step) {
      SYSTEMTIME local = PlusMinutes(c.wall, step * 30), utc, back;
      const int64_t after_wall = step * 30;
      bool daylight, missing = false;
      if (c.spring) {
        // [wall, wall + gap) does not exist: read in standard time.
        missing = after_wall >= 0 && after_wall < gap;
        daylight = after_wall >= gap;
      } else {
        // [wall - gap, wall) occurs twice: read as the first, daylight time.
        daylight = after_wall < 0;
      }
      int64_t bias = c.tz.Bias + (daylight ? c.tz.DaylightBias : c.tz.StandardBias);
      ASSERT_TRUE(zone.ConvertToUTC(&utc, &local));
      EXPECT_TRUE(Same(utc, PlusMinutes(local, bias))) << c.name << ": " << Text(local) << " -> " << Text(utc);
      ASSERT_TRUE(zone.ConvertFromUTC(&back, &utc));
      EXPECT_TRUE(Same(back, missing ? PlusMinutes(local, gap) : local))
          << c.name << ": " << Text(local) << " -> " << Text(utc) << " -> " << Text(back);
    }
  }
}

TEST(Timezone, MalformedRecordsAndTimesDoNotCrash) {
  TIME_ZONE_INFORMATION tz = London();
  tz.DaylightDate.wDayOfWeek = 9;
  tz.DaylightDate.wDay = 0;
  tz.StandardDate.wHour = 77;
  tz.Bias = INT32_MIN;
  tz.DaylightBias = INT32_MIN;
  NuvTimezone zone(&tz);
  SYSTEMTIME local = At(2005, 3, 27, 1), out;
  EXPECT_EQ(zone.CompareWithTransition(&local), 0);
  zone.IsDaylightTime(&local);
  EXPECT_FALSE(zone.ConvertToUTC(&out, &local));  // far before 1601
  EXPECT_TRUE(Same(out, local));

  TIME_ZONE_INFORMATION good = London();
  NuvTimezone fine(&good);
  SYSTEMTIME bad = At(2005, 13, 40, 25);
  EXPECT_FALSE(fine.ConvertToUTC(&out, &bad));
  EXPECT_TRUE(Same(out, bad));
  EXPECT_FALSE(fine.ConvertFromUTC(&out, &bad));
  EXPECT_EQ(fine.CompareWithTransition(&bad), 0);
}

}  // namespace
