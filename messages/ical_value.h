// Values of the iCalendar object model: a calendar date or date-time, a
// duration, the value-type numbers, and the helpers that move a time-zone
// record in and out of a text parameter.
//
// Binary form of a NuvICalDateTime: six i16 through the stream, in the order
// day, month, year, hour, minute, second; a date-only value writes -2 in
// place of the hour. Times carry no zone of their own: the calendar code
// decides whose wall time they hold.
//
// Failures are KivError codes (0 success); a failed stream step is 2011.
// Objects belong to one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/stream.h"
#include "platform/types.h"

// Numbered in the RFC 2445 order of value types (BINARY is 0).
enum NuvICalValueType {
  ICAL_VALUE_BINARY = 0,
  ICAL_VALUE_BOOLEAN = 1,
  ICAL_VALUE_CAL_ADDRESS = 2,
  ICAL_VALUE_DATE = 3,
  ICAL_VALUE_DATE_TIME = 4,
  ICAL_VALUE_DURATION = 5,
  ICAL_VALUE_FLOAT = 6,
  ICAL_VALUE_INTEGER = 7,
  ICAL_VALUE_PERIOD = 8,
  ICAL_VALUE_RECUR = 9,
  ICAL_VALUE_TEXT = 10,
  ICAL_VALUE_TIME = 11,
  ICAL_VALUE_URI = 12,
  ICAL_VALUE_UTC_OFFSET = 13,
};

class NuvICalDateTime {
 public:
  NuvICalDateTime() = default;
  virtual ~NuvICalDateTime() = default;
  virtual int Serialize(NuvStream& stream) const;
  // Checks no ranges: what was written is what is read.
  virtual int Deserialize(NuvStream& stream);

  // Clears dateOnly, then stores the six fields only when each is in range
  // (day 1-31, month 1-12, year >= 1900, hour 0-23, minute and second 0-59).
  bool Set(int day, int month, int year, int hour, int minute, int second);
  // Set(day, month, year, 0, 0, 0), then marks the value date-only even
  // when Set refused it.
  bool SetDate(int day, int month, int year);
  bool IsEqual(const NuvICalDateTime& other) const;
  // "DDMMYYYY" or "DDMMYYYYTHHMMSSZ", without a line end.
  int WriteText(NuvStream& stream) const;

  bool dateOnly = false;
  int16_t day = -1;
  int16_t month = -1;
  int16_t year = -1;
  int16_t hour = -1;
  int16_t minute = -1;
  int16_t second = -1;
};

class NuvICalDuration {
 public:
  NuvICalDuration() = default;
  virtual ~NuvICalDuration() = default;

  bool negative = false;
  int16_t hours = -1;
  int16_t minutes = -1;
  int16_t seconds = -1;
};

// Set with the SYSTEMTIME's fields; returns what Set returned.
bool SystemTimeToICalDateTime(const SYSTEMTIME& in, NuvICalDateTime* out);
// Zeroes out, then copies year, month, day, hour, minute, second.
bool ICalDateTimeToSystemTime(const NuvICalDateTime& in, SYSTEMTIME* out);

// Two lowercase digits per byte, high nibble first, then a NUL; out holds
// 2n + 1 characters.
void EncodeHex(const void* bytes, int n, char* out);
// One byte per pair of digits until the text ends, a pair is incomplete or
// max bytes are written; returns the number of bytes written. Digits of
// either case; other characters are not checked.
int DecodeHex(const char* text, void* out, int max);

// Writes a byte run of text output: 0, or 2011 when the stream refuses it.
int ICalWriteTextBytes(NuvStream& stream, const char* text, int32_t count);
int ICalWriteTextString(NuvStream& stream, const char* text);
