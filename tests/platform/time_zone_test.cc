/*
 * Checks how a time zone record turns UTC into local time. The record is stored by
 * SetTimeZoneInformation or the device tool and read back through GetTimeZoneInformation and
 * GetLocalTime, while PlatformUtcToLocal takes a zone directly, so the table of rule cases needs
 * no stored record. Tests that call GetLocalTime freeze the clock first, and the fixture releases
 * it afterwards.
 */
#include <string.h>

#include <string>

#include "installed_root.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/last_error.h"
#include "platform/notify.h"
#include "platform/time_zone.h"
#include "platform/wide_text.h"

namespace {

// Builds a yearly rule: with the year left at 0, wDay is the week of the month and 5 means the
// last one. Rule(3, 5, 0, 2) is the last Sunday in March at 02:00.
SYSTEMTIME Rule(WORD month, WORD week, WORD day_of_week, WORD hour) {
  SYSTEMTIME st = {};
  st.wMonth = month;
  st.wDay = week;
  st.wDayOfWeek = day_of_week;
  st.wHour = hour;
  return st;
}

// Biases are minutes to add to local time to reach UTC, so zones east of Greenwich are negative.
// With -60 and a daylight bias of -60, summer time is UTC plus 120 minutes.
TIME_ZONE_INFORMATION Zone(LONG bias, LONG daylight_bias, SYSTEMTIME daylight, SYSTEMTIME standard) {
  TIME_ZONE_INFORMATION z = {};
  z.Bias = bias;
  z.DaylightBias = daylight_bias;
  z.DaylightDate = daylight;
  z.StandardDate = standard;
  return z;
}

// The 0 after the month fills wDayOfWeek, which SystemTimeToFileTime ignores.
FILETIME At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st = {y, mo, 0, d, h, mi, s, 0};
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

std::string Text(const FILETIME& ft) {
  SYSTEMTIME st;
  FileTimeToSystemTime(&ft, &st);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
           st.wSecond);
  return buf;
}

class TimeZone : public InstalledRoot {
 protected:
  void TearDown() override { PlatformFreezeClock(nullptr); }
};

TEST_F(TimeZone, DefaultIsUtcWithoutDaylightTime) {
  TIME_ZONE_INFORMATION z;
  // The fill makes sure that the zeros checked below were written by the call.
  memset(&z, 0x5A, sizeof(z));
  EXPECT_EQ(TIME_ZONE_ID_UNKNOWN, GetTimeZoneInformation(&z));
  EXPECT_EQ(0, z.Bias);
  EXPECT_EQ(0, z.DaylightDate.wMonth);
  EXPECT_EQ(std::u16string(u"UTC"), std::u16string(z.StandardName));
  FILETIME frozen = At(2024, 7, 1, 12, 0, 0);
  PlatformFreezeClock(&frozen);
  SYSTEMTIME local;
  GetLocalTime(&local);
  EXPECT_EQ(12, local.wHour);
}

TEST_F(TimeZone, RecordKeepsAll172BytesForEveryProcess) {
  TIME_ZONE_INFORMATION z;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&z);
  // The step of 7 gives each of the 172 bytes a different value, so a shifted or dropped byte
  // shows. Bias is then set to a known figure for the tool's output.
  for (size_t i = 0; i < sizeof(z); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  z.Bias = -60;
  ASSERT_TRUE(SetTimeZoneInformation(&z));
  TIME_ZONE_INFORMATION back;
  GetTimeZoneInformation(&back);
  EXPECT_EQ(0, memcmp(&z, &back, sizeof(z)));
  std::string out;
  ASSERT_EQ(0, Tool("time zone", &out));
  EXPECT_EQ(0u, out.find("bias -60 ")) << out;
}

TEST_F(TimeZone, LocalTimeFollowsTheZonesRules) {
  // The start of daylight time is given in standard time and its end in daylight time. For CET,
  // 02:00 in spring and 03:00 in autumn are thus both 01:00 UTC.
  const TIME_ZONE_INFORMATION cet = Zone(-60, -60, Rule(3, 5, 0, 2), Rule(10, 5, 0, 3));
  // Here daylight time runs from October over the new year to April, so the start month is later
  // than the end month.
  const TIME_ZONE_INFORMATION sydney = Zone(-600, -60, Rule(10, 1, 0, 2), Rule(4, 1, 0, 3));
  // A rule with a year is a single date and has no effect in other years.
  SYSTEMTIME june = {2024, 6, 0, 1, 0, 0, 0, 0}, september = {2024, 9, 0, 1, 0, 0, 0, 0};
  const TIME_ZONE_INFORMATION dated = Zone(0, -60, june, september);
  const TIME_ZONE_INFORMATION fixed = Zone(300, 0, SYSTEMTIME{}, SYSTEMTIME{});
  struct Case {
    const char* what;
    const TIME_ZONE_INFORMATION* zone;
    FILETIME utc;
    const char* local;
    bool daylight;
  } cases[] = {
      {"CET winter", &cet, At(2024, 1, 15, 12, 0, 0), "2024-01-15 13:00:00", false},
      {"CET summer", &cet, At(2024, 7, 1, 12, 0, 0), "2024-07-01 14:00:00", true},
      {"CET just before spring", &cet, At(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59", false},
      {"CET spring", &cet, At(2024, 3, 31, 1, 0, 0), "2024-03-31 03:00:00", true},
      {"CET last Sunday in a month of four", &cet, At(2023, 3, 26, 1, 0, 0), "2023-03-26 03:00:00", true},
      {"CET just before autumn", &cet, At(2024, 10, 27, 0, 59, 59), "2024-10-27 02:59:59", true},
      {"CET autumn", &cet, At(2024, 10, 27, 1, 0, 0), "2024-10-27 02:00:00", false},
      {"Sydney January", &sydney, At(2024, 1, 15, 0, 0, 0), "2024-01-15 11:00:00", true},
      {"Sydney July", &sydney, At(2024, 7, 1, 0, 0, 0), "2024-07-01 10:00:00", false},
      {"Sydney spring", &sydney, At(2024, 10, 5, 16, 0, 0), "2024-10-06 03:00:00", true},
      {"Sydney just before spring", &sydney, At(2024, 10, 5, 15, 59, 59), "2024-10-06 01:59:59", false},
      {"Sydney autumn", &sydney, At(2024, 4, 6, 16, 0, 0), "2024-04-07 02:00:00", false},
      {"Sydney just before autumn", &sydney, At(2024, 4, 6, 15, 59, 59), "2024-04-07 02:59:59", true},
      {"dated rule in its year", &dated, At(2024, 7, 1, 0, 0, 0), "2024-07-01 01:00:00", true},
      {"dated rule in another year", &dated, At(2025, 7, 1, 0, 0, 0), "2025-07-01 00:00:00", false},
      {"no daylight time", &fixed, At(2024, 7, 1, 12, 0, 0), "2024-07-01 07:00:00", false},
  };
  for (const Case& c : cases) {
    FILETIME local;
    // Starting from the opposite value shows that the call sets the flag itself.
    bool daylight = !c.daylight;
    ASSERT_TRUE(PlatformUtcToLocal(*c.zone, c.utc, &local, &daylight)) << c.what;
    EXPECT_EQ(c.local, Text(local)) << c.what;
    EXPECT_EQ(c.daylight, daylight) << c.what;
  }
}

// Any process may store the record: one that is no zone gives UTC.
TEST_F(TimeZone, RecordWithABiasBeyondTwoDaysGivesUtc) {
  FILETIME noon = At(2024, 7, 1, 12, 0, 0), local;
  bool daylight = true;
  // The limit is 2880 minutes; the first two values lie one minute outside it on either side.
  // INT32_MIN has no positive counterpart in a LONG. The bias is put in StandardBias, so checking
  // Bias alone would miss it.
  for (LONG bias : {48 * 60 + 1, -48 * 60 - 1, INT32_MIN}) {
    TIME_ZONE_INFORMATION z = Zone(0, 0, SYSTEMTIME{}, SYSTEMTIME{});
    z.StandardBias = bias;
    EXPECT_FALSE(PlatformUtcToLocal(z, noon, &local, &daylight)) << bias;
    EXPECT_FALSE(daylight);
  }
  TIME_ZONE_INFORMATION z = Zone(INT32_MAX, 0, SYSTEMTIME{}, SYSTEMTIME{});
  // Storing such a record succeeds; the fall back to UTC happens when local time is worked out.
  ASSERT_TRUE(SetTimeZoneInformation(&z));
  PlatformFreezeClock(&noon);
  SYSTEMTIME st;
  GetLocalTime(&st);
  EXPECT_EQ(12, st.wHour);
  // A time too large to convert fails even in a plain UTC zone.
  EXPECT_FALSE(PlatformUtcToLocal(Zone(0, 0, SYSTEMTIME{}, SYSTEMTIME{}), FileTimeFromU64(~0ULL), &local, &daylight));
}

TEST_F(TimeZone, ToolSetsTheZoneAndMakesATimeChange) {
  // Registered before the zone is set, so that the change has one program to start, as "started 1"
  // reports.
  ASSERT_TRUE(CeRunAppAtEvent(u"\\Windows\\TovTestProg.exe", NOTIFICATION_EVENT_TIME_CHANGE));
  std::string out;
  ASSERT_EQ(0, Tool("time zone -60 CET CEST -60 M3.5.0/2 M10.5.0/3", &out));
  EXPECT_NE(std::string::npos, out.find("started 1")) << out;
  // The program runs on its own, so the test waits for its log line.
  std::vector<std::string> lines = WaitForLines("TestProg.log", 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("AppRunAfterTimeChange", Fields(lines[0])[0]);

  FILETIME summer = At(2024, 7, 1, 12, 0, 0);
  PlatformFreezeClock(&summer);
  TIME_ZONE_INFORMATION z;
  EXPECT_EQ(TIME_ZONE_ID_DAYLIGHT, GetTimeZoneInformation(&z));
  EXPECT_EQ(-60, z.Bias);
  EXPECT_EQ(std::u16string(u"CEST"), std::u16string(z.DaylightName));
  SYSTEMTIME local;
  GetLocalTime(&local);
  EXPECT_EQ(14, local.wHour);

  // Month 13 and a bias beyond two days are both refused with exit code 2.
  EXPECT_EQ(2, Tool("time zone -60 CET CEST -60 M13.5.0/2 M10.5.0/3"));
  EXPECT_EQ(2, Tool("time zone 99999"));
}

}  // namespace
