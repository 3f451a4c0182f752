#include "platform/time_zone.h"

#include <string.h>

#include "platform/clock.h"
#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

const DeviceDbSchema kSchema = {
    "time_zone", "CREATE TABLE IF NOT EXISTS tz_zone(id INTEGER PRIMARY KEY CHECK(id = 1), record BLOB NOT NULL);"};

constexpr int64_t kMinute = 600000000LL;  // in 100-ns units

void DefaultZone(TIME_ZONE_INFORMATION* info) {
  memset(info, 0, sizeof(*info));
  WStrCopyN(info->StandardName, u"UTC", 32);
  WStrCopyN(info->DaylightName, u"UTC", 32);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

// The moment (as a FILETIME value of wall time) a transition happens in year.
bool TransitionIn(const SYSTEMTIME& rule, int year, int64_t* at) {
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = rule.wMonth;
  st.wHour = rule.wHour;
  st.wMinute = rule.wMinute;
  st.wSecond = rule.wSecond;
  st.wMilliseconds = rule.wMilliseconds;
  if (rule.wMonth < 1 || rule.wMonth > 12) return false;
  if (rule.wYear != 0) {
    if (rule.wYear != year) return false;
    st.wDay = rule.wDay;
  } else {
    if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
    st.wDay = 1;
    FILETIME first;
    if (!SystemTimeToFileTime(&st, &first)) return false;
    SYSTEMTIME check;
    FileTimeToSystemTime(&first, &check);
    int day = 1 + (rule.wDayOfWeek - check.wDayOfWeek + 7) % 7 + 7 * (rule.wDay - 1);
    while (day > DaysIn(year, rule.wMonth)) day -= 7;
    st.wDay = static_cast<WORD>(day);
  }
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  *at = static_cast<int64_t>(FileTimeToU64(ft));
  return true;
}

bool ReadZone(TIME_ZONE_INFORMATION* info) {
  DeviceDbTransaction txn(kSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) {
    SetLastError(txn.error());
    return false;
  }
  DeviceDbStatement st(txn, "SELECT record FROM tz_zone WHERE id = 1");
  if (st.Step() && st.ColumnBytes(0) == sizeof(*info)) {
    memcpy(info, st.ColumnBlob(0), sizeof(*info));
  } else if (st.error() != ERROR_SUCCESS) {
    SetLastError(st.error());
    return false;
  } else {
    DefaultZone(info);
  }
  return true;
}

}  // namespace

bool PlatformUtcToLocal(const TIME_ZONE_INFORMATION& zone, const FILETIME& utc, FILETIME* local, bool* daylight) {
  *daylight = false;
  // Any process may store the record: biases beyond two days are no zone,
  // and times beyond the FILETIME range are no times.
  constexpr LONG kMaxBias = 48 * 60;
  const LONG biases[] = {zone.Bias, zone.StandardBias, zone.DaylightBias};
  for (LONG b : biases)
    if (b > kMaxBias || b < -kMaxBias) return false;
  if (FileTimeToU64(utc) >= 0x7000000000000000ULL) return false;
  int64_t t = static_cast<int64_t>(FileTimeToU64(utc));
  int64_t standard = t - (static_cast<int64_t>(zone.Bias) + zone.StandardBias) * kMinute;
  if (zone.DaylightDate.wMonth != 0 && zone.StandardDate.wMonth != 0) {
    FILETIME ft = FileTimeFromU64(static_cast<uint64_t>(standard));
    SYSTEMTIME st;
    if (standard >= 0 && FileTimeToSystemTime(&ft, &st)) {
      int64_t to_daylight, to_standard;
      // Daylight begins at its date in standard time and ends at the
      // standard date in daylight time; both are compared in standard time.
      if (TransitionIn(zone.DaylightDate, st.wYear, &to_daylight) &&
          TransitionIn(zone.StandardDate, st.wYear, &to_standard)) {
        to_standard -= (static_cast<int64_t>(zone.StandardBias) - zone.DaylightBias) * kMinute;
        *daylight = to_daylight < to_standard ? (standard >= to_daylight && standard < to_standard)
                                              : (standard >= to_daylight || standard < to_standard);
      }
    }
  }
  int64_t l = t - (static_cast<int64_t>(zone.Bias) + (*daylight ? zone.DaylightBias : zone.StandardBias)) * kMinute;
  if (l < 0) return false;
  *local = FileTimeFromU64(static_cast<uint64_t>(l));
  return true;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  if (!ReadZone(info)) return TIME_ZONE_ID_INVALID;
  if (info->DaylightDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  bool daylight = false;
  PlatformUtcToLocal(*info, now, &local, &daylight);
  return daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SetTimeZoneInformation(const TIME_ZONE_INFORMATION* info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DeviceDbTransaction txn(kSchema, DeviceDbTransaction::kWrite);
  DeviceDbStatement st(txn, "INSERT OR REPLACE INTO tz_zone(id, record) VALUES(1, ?1)");
  st.BindBlob(1, info, sizeof(*info));
  if (!txn.ok() || !st.Run()) {
    SetLastError(txn.ok() ? st.error() : txn.error());
    return FALSE;
  }
  DWORD rc = txn.Commit();
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}

void GetLocalTime(SYSTEMTIME* st) {
  if (!st) return;
  TIME_ZONE_INFORMATION zone;
  if (!ReadZone(&zone)) DefaultZone(&zone);
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  bool daylight = false;
  if (!PlatformUtcToLocal(zone, now, &local, &daylight)) local = now;
  FileTimeToSystemTime(&local, st);
}
