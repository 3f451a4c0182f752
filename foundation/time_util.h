// Ticks, FILETIME arithmetic and the date text.
//
// Ticks are 32-bit milliseconds that wrap every 49.7 days; they are compared
// by signed difference, so a tick up to 2^31 - 1 ms ahead of another counts
// as later. Times are FILETIME values (100 ns since 1601-01-01, UTC) passed by
// value in two halves; the uint64 helpers are for code that does arithmetic.
//
// Date text, the one textual form of a time on the wire and in the trace log,
// always UTC: "Tue, 07 Jun 2005 14:03:09.250".
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

bool TickBefore(uint32_t a, uint32_t b);
bool TickAfter(uint32_t a, uint32_t b);

// Current system time (UTC).
FILETIME TimeNow();
// 64-bit sum and difference (a - b), wrapping.
FILETIME TimeAdd(FILETIME a, FILETIME b);
FILETIME TimeSubtract(FILETIME a, FILETIME b);
// Signed seconds as a signed 64-bit count of 100 ns, in FILETIME halves.
FILETIME TimeFromSeconds(int64_t seconds);
// 1 when a > b, -1 when a < b, 0 when equal (unsigned).
int TimeCompare(FILETIME a, FILETIME b);

// "Sun".."Sat" for 0..6 and "Jan".."Dec" for 0..11; "???" for anything else.
const char* DayName(int day_of_week);
const char* MonthName(int month_index);

// Date text of the time into out (at most out_size bytes, always ending in a
// NUL when out_size > 0). A time that has no calendar form gives "".
void FormatTimestamp(char* out, size_t out_size, FILETIME time);
// The time that a date text names; {0, 0} when the text names no valid date
// (no comma, a month name not in the table, fields out of range).
FILETIME ParseTimestamp(const char* text);
