// The device's time zone: one 172-byte TIME_ZONE_INFORMATION record in
// device.db, shared by every process of the device; UTC without daylight
// time until one is set. Local time comes from it through the platform's own
// rule code: a transition date with wYear 0 is a rule (month, week 1-5 with
// 5 the last, day of the week, time of day), one with a year is that one
// date; with no daylight date (wMonth 0) the zone has no daylight time.
//
// Threads: any thread; each call is one device.db transaction.
#pragma once

#include "platform/types.h"

#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u

// TIME_ZONE_ID_UNKNOWN for a zone without daylight time, else whether
// daylight time is in effect now; TIME_ZONE_ID_INVALID with the last error
// set when the store cannot be read.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);
BOOL SetTimeZoneInformation(const TIME_ZONE_INFORMATION* info);
// The current time in the device's zone.
void GetLocalTime(SYSTEMTIME* st);

// The local time of a UTC time in zone, and whether daylight time is in
// effect then. False for a time out of range or a zone with a bias beyond
// two days (GetLocalTime then gives UTC).
bool PlatformUtcToLocal(const TIME_ZONE_INFORMATION& zone, const FILETIME& utc, FILETIME* local, bool* daylight);
