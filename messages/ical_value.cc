/*
 * Converts calendar dates between their in-memory fields, a six-number binary form, text and
 * SYSTEMTIME, and turns raw bytes into hex digits and back. Set is the range check that SetDate
 * and SystemTimeToICalDateTime pass through, while Deserialize fills the fields directly. Text
 * output ends in ICalWriteTextBytes, which turns a refused write into a status code.
 */
#include "messages/ical_value.h"

#include <cstdio>
#include <cstring>

#include "foundation/hub.h"
#include "foundation/status.h"

namespace {
// In place of the hour of a date-only value.
constexpr int16_t kDateOnlyHour = -2;
}  // namespace

int NuvICalDateTime::Serialize(NuvStream& stream) const {
  int16_t h = dateOnly ? kDateOnlyHour : hour;
  if (!WriteI16(stream, day) || !WriteI16(stream, month) || !WriteI16(stream, year) || !WriteI16(stream, h) ||
      !WriteI16(stream, minute) || !WriteI16(stream, second)) {
    return ReportError(KIV_E_ICAL);
  }
  return 0;
}

int NuvICalDateTime::Deserialize(NuvStream& stream) {
  if (!ReadI16(stream, &day) || !ReadI16(stream, &month) || !ReadI16(stream, &year) || !ReadI16(stream, &hour) ||
      !ReadI16(stream, &minute) || !ReadI16(stream, &second)) {
    return ReportError(KIV_E_ICAL);
  }
  // Restoring hour 0 matches what SetDate stores, so IsEqual holds after a round trip: 5 March
  // 2024 is written as 5, 3, 2024, -2, 0, 0 and read back with hour 0 and dateOnly set.
  dateOnly = hour == kDateOnlyHour;
  if (dateOnly) hour = 0;
  return 0;
}

bool NuvICalDateTime::Set(int d, int mo, int y, int h, int mi, int s) {
  dateOnly = false;
  // All tests come before the first store, so a refused call leaves the six fields as they were.
  // The INT16_MAX bound keeps the year's cast from changing its value.
  if (d < 1 || d > 31 || mo < 1 || mo > 12 || y < 1900 || y > INT16_MAX || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 59) {
    return false;
  }
  day = static_cast<int16_t>(d);
  month = static_cast<int16_t>(mo);
  year = static_cast<int16_t>(y);
  hour = static_cast<int16_t>(h);
  minute = static_cast<int16_t>(mi);
  second = static_cast<int16_t>(s);
  return true;
}

bool NuvICalDateTime::SetDate(int d, int mo, int y) {
  bool ok = Set(d, mo, y, 0, 0, 0);
  // Must follow Set, which clears the flag.
  dateOnly = true;
  return ok;
}

bool NuvICalDateTime::IsEqual(const NuvICalDateTime& o) const {
  return dateOnly == o.dateOnly && day == o.day && month == o.month && year == o.year && hour == o.hour &&
         minute == o.minute && second == o.second;
}

int NuvICalDateTime::WriteText(NuvStream& stream) const {
  char text[64];
  // 5 March 2024 gives "05032024" when date-only, and "05032024T143000Z" at 14:30:00.
  int n = dateOnly ? std::snprintf(text, sizeof text, "%02d%02d%04d", day, month, year)
                   : std::snprintf(text, sizeof text, "%02d%02d%04dT%02d%02d%02dZ", day, month, year, hour, minute,
                                   second);
  return ICalWriteTextBytes(stream, text, n);
}

bool SystemTimeToICalDateTime(const SYSTEMTIME& in, NuvICalDateTime* out) {
  return out->Set(in.wDay, in.wMonth, in.wYear, in.wHour, in.wMinute, in.wSecond);
}

bool ICalDateTimeToSystemTime(const NuvICalDateTime& in, SYSTEMTIME* out) {
  // Clears the members not assigned below, the weekday and milliseconds.
  std::memset(out, 0, sizeof *out);
  out->wYear = static_cast<WORD>(in.year);
  out->wMonth = static_cast<WORD>(in.month);
  out->wDay = static_cast<WORD>(in.day);
  out->wHour = static_cast<WORD>(in.hour);
  out->wMinute = static_cast<WORD>(in.minute);
  out->wSecond = static_cast<WORD>(in.second);
  return true;
}

void EncodeHex(const void* bytes, int n, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  // A negative n skips the loop and still yields an empty string.
  out[n < 0 ? 0 : 2 * n] = '\0';
}

namespace {
int HexDigitValue(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Letters are tested from the highest character code down: 'a' is 97 - 87 = 10, 'A' is 65 - 55 =
  // 10.
  if (u >= 'a') return u - 87;
  if (u >= 'A') return u - 55;
  return u - 48;
}
}  // namespace

int DecodeHex(const char* text, void* out, int max) {
  uint8_t* p = static_cast<uint8_t*>(out);
  int written = 0;
  // Testing text[0] first keeps text[1] from being read past the terminator; "a7f" yields the
  // single byte 0xA7.
  while (written < max && text[0] != '\0' && text[1] != '\0') {
    p[written++] = static_cast<uint8_t>((HexDigitValue(text[0]) << 4) + HexDigitValue(text[1]));
    text += 2;
  }
  return written;
}

int ICalWriteTextBytes(NuvStream& stream, const char* text, int32_t count) {
  // A negative count can come from a failed snprintf in WriteText.
  if (count < 0 || !WriteBytes(stream, text, count)) return ReportError(KIV_E_ICAL);
  return 0;
}

int ICalWriteTextString(NuvStream& stream, const char* text) {
  return ICalWriteTextBytes(stream, text, static_cast<int32_t>(std::strlen(text)));
}
