/*
 * Checks the date-time value behind the properties, its conversion to and from SYSTEMTIME, and the
 * helpers that turn bytes into hex text and back. A date without a time is a flag in memory but
 * has no field of its own in the bytes: it travels as hour -2, and reading turns that back into
 * the flag and hour 0. Several tests fill the target with known values first, so that they can
 * tell what a refused or short operation left untouched.
 */
#include "messages/ical_value.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/status.h"
#include "ical_golden.h"

using namespace ical_test;

namespace {

class DateTimeBytes : public BothOrders {};

TEST_P(DateTimeBytes, DateOnlyWritesMinusTwoHourAndReadsBackDateOnly) {
  NuvICalDateTime v;
  ASSERT_TRUE(v.SetDate(14, 2, 2025));
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return v.Serialize(s); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(Golden(GetParam()).DateTime(14, 2, 2025, -2, 0, 0).bytes()), Hex(bytes));

  NuvICalDateTime back;
  // A leftover hour shows that reading replaces the field with 0 and does not store the -2 from
  // the bytes.
  back.hour = 7;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s); }));
  EXPECT_TRUE(back.dateOnly);
  EXPECT_EQ(0, back.hour);
  EXPECT_TRUE(back.IsEqual(v));
}

TEST_P(DateTimeBytes, DateTimeAndUnsetValuesRoundTrip) {
  NuvICalDateTime t;
  ASSERT_TRUE(t.Set(31, 12, 2025, 23, 59, 58));
  NuvICalDateTime unset;
  for (const NuvICalDateTime* v : {&t, &unset}) {
    int rc = -1;
    auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return v->Serialize(s); }, &rc);
    ASSERT_EQ(0, rc);
    Golden want(GetParam());
    want.DateTime(v->day, v->month, v->year, v->hour, v->minute, v->second);
    EXPECT_EQ(Hex(want.bytes()), Hex(bytes));
    NuvICalDateTime back;
    back.dateOnly = true;  // any hour but -2 clears it
    ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s); }));
    EXPECT_TRUE(back.IsEqual(*v));
  }
}

TEST_P(DateTimeBytes, TruncatedValueFailsWith2011) {
  auto bytes = Golden(GetParam()).DateTime(1, 2, 2003, 4, 5, 6).bytes();
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    NuvICalDateTime v;
    EXPECT_EQ(KIV_E_ICAL, ReadBytesWith(GetParam(), cut, [&](NuvStream& s) { return v.Deserialize(s); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, DateTimeBytes, ::testing::Values(Order::kBig, Order::kLittle));

TEST(DateTimeSet, ChecksEachFieldRangeOnly) {
  struct Case {
    int d, mo, y, h, mi, s;
    bool ok;
  } cases[] = {
      {31, 2, 2025, 10, 0, 0, true},  // only 1-31 is checked, not the month's length
      {1, 1, 1900, 0, 0, 0, true},    {31, 12, 9999, 23, 59, 59, true}, {0, 1, 2025, 0, 0, 0, false},
      {32, 1, 2025, 0, 0, 0, false},  {1, 0, 2025, 0, 0, 0, false},     {1, 13, 2025, 0, 0, 0, false},
      {1, 1, 1899, 0, 0, 0, false},   {1, 1, 2025, 24, 0, 0, false},    {1, 1, 2025, -1, 0, 0, false},
      {1, 1, 2025, 0, 60, 0, false},  {1, 1, 2025, 0, 0, 60, false},    {1, 1, 40000, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    NuvICalDateTime v;
    // Known values go in first, so that a refused Set which had already stored some fields would
    // be caught. The flag is the exception: Set clears dateOnly even when it returns false.
    ASSERT_TRUE(v.Set(5, 6, 2007, 8, 9, 10));
    v.dateOnly = true;
    EXPECT_EQ(c.ok, v.Set(c.d, c.mo, c.y, c.h, c.mi, c.s)) << c.d << "." << c.mo << "." << c.y << " " << c.h;
    EXPECT_FALSE(v.dateOnly);
    if (!c.ok) {
      EXPECT_EQ(5, v.day);
      EXPECT_EQ(6, v.month);
      EXPECT_EQ(2007, v.year);
      EXPECT_EQ(8, v.hour);
      EXPECT_EQ(9, v.minute);
      EXPECT_EQ(10, v.second);
    }
  }
}

TEST(DateTimeSet, SetDateMarksDateOnlyEvenWhenRefused) {
  NuvICalDateTime v;
  EXPECT_FALSE(v.SetDate(1, 13, 2025));
  // The refused call still raises the flag, so dateOnly is true here while the day is at its unset
  // -1.
  EXPECT_TRUE(v.dateOnly);
  EXPECT_EQ(-1, v.day);
  EXPECT_TRUE(v.SetDate(29, 2, 2024));
  EXPECT_TRUE(v.dateOnly);
  EXPECT_EQ(0, v.hour);
}

TEST(DateTimeSet, IsEqualComparesDateOnlyFlag) {
  NuvICalDateTime a, b;
  a.SetDate(1, 2, 2003);
  // Midnight gives the same six numbers as the date-only value, so just the flag tells the two
  // apart.
  b.Set(1, 2, 2003, 0, 0, 0);
  EXPECT_FALSE(a.IsEqual(b));
  b.dateOnly = true;
  EXPECT_TRUE(a.IsEqual(b));
}

TEST(DateTimeText, DateOnlyAndDateTimeForms) {
  NuvICalDateTime d, t;
  d.SetDate(4, 7, 2025);
  t.Set(4, 7, 2025, 9, 5, 3);
  int rc = -1;
  EXPECT_EQ("04072025", TextOf([&](NuvStream& s) { return d.WriteText(s); }, &rc));
  EXPECT_EQ(0, rc);
  EXPECT_EQ("04072025T090503Z", TextOf([&](NuvStream& s) { return t.WriteText(s); }, &rc));
  EXPECT_EQ(0, rc);
}

TEST(DateTimeText, FullStreamGives2011) {
  NuvICalDateTime t;
  t.Set(4, 7, 2025, 9, 5, 3);
  // The full text needs 8 + 1 + 6 + 1 = 16 characters. This buffer has room for the date alone, so
  // a check on the date part only would miss the failure.
  char buf[8];
  NuvBufferStream s(buf, sizeof buf);
  EXPECT_EQ(KIV_E_ICAL, t.WriteText(s));
}

TEST(SystemTimeConversion, BothDirections) {
  // The fields are year, month, weekday, day, hour, minute, second, milliseconds. The weekday 4
  // and the 999 milliseconds have no place in the value and are lost, so the way back gives 0 for
  // both.
  SYSTEMTIME st = {2025, 3, 4, 30, 13, 14, 15, 999};
  NuvICalDateTime v;
  EXPECT_TRUE(SystemTimeToICalDateTime(st, &v));
  EXPECT_EQ(30, v.day);
  EXPECT_EQ(3, v.month);
  EXPECT_EQ(2025, v.year);
  EXPECT_EQ(13, v.hour);
  EXPECT_EQ(14, v.minute);
  EXPECT_EQ(15, v.second);

  SYSTEMTIME out;
  // The pattern exposes a field that the conversion leaves unwritten, as memcmp looks at the whole
  // struct.
  std::memset(&out, 0x5a, sizeof out);
  EXPECT_TRUE(ICalDateTimeToSystemTime(v, &out));
  SYSTEMTIME want = {2025, 3, 0, 30, 13, 14, 15, 0};
  EXPECT_EQ(0, std::memcmp(&want, &out, sizeof want));
}

TEST(SystemTimeConversion, ReportsWhatSetReturned) {
  SYSTEMTIME bad = {2025, 13, 0, 1, 0, 0, 0, 0};
  NuvICalDateTime v;
  EXPECT_FALSE(SystemTimeToICalDateTime(bad, &v));
  EXPECT_EQ(-1, v.month);
}

TEST(Hex, EncodeIsLowercaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x10};
  char out[7];
  std::memset(out, 'x', sizeof out);
  EncodeHex(bytes, 3, out);
  EXPECT_STREQ("00ab10", out);
}

TEST(Hex, DecodeIgnoresLoneLastDigitAndAcceptsEitherCase) {
  uint8_t out[48];
  std::memset(out, 0xee, sizeof out);
  // Five digits make two bytes; the lone 1 is dropped, and out[2] keeps its fill.
  EXPECT_EQ(2, DecodeHex("00AB1", out, 48));
  EXPECT_EQ(0x00, out[0]);
  EXPECT_EQ(0xAB, out[1]);
  EXPECT_EQ(0xee, out[2]);
  EXPECT_EQ(1, DecodeHex("aB", out, 48));
  EXPECT_EQ(0xAB, out[0]);
}

TEST(Hex, DecodeStopsAtMax) {
  uint8_t out[4];
  std::memset(out, 0xee, sizeof out);
  // The limit counts bytes, not digits: 2 uses four of the ten digits.
  EXPECT_EQ(2, DecodeHex("0102030405", out, 2));
  EXPECT_EQ(0x01, out[0]);
  EXPECT_EQ(0x02, out[1]);
  EXPECT_EQ(0xee, out[2]);
  EXPECT_EQ(0, DecodeHex("", out, 2));
}

TEST(Hex, DecodeDoesNotCheckCharacters) {
  uint8_t out[1];
  // 'g' counts as 'g' - 87 = 16, '!' as '!' - 48 = -15.
  EXPECT_EQ(1, DecodeHex("g!", out, 1));
  // 256 - 15 = 241. The return value is still 1, so it does not tell good digits from bad ones.
  EXPECT_EQ(static_cast<uint8_t>((16 << 4) - 15), out[0]);
}

TEST(Hex, TimeZoneRecordRoundTrips) {
  uint8_t tz[48];
  // 37 is odd, so the 48 values all differ modulo 256, and a swapped or repeated byte would show.
  for (int i = 0; i < 48; ++i) tz[i] = static_cast<uint8_t>(i * 37 + 11);
  char text[97];
  EncodeHex(tz, 48, text);
  EXPECT_EQ(96u, std::strlen(text));
  for (char c : std::string(text)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  uint8_t back[48] = {};
  EXPECT_EQ(48, DecodeHex(text, back, 48));
  EXPECT_EQ(0, std::memcmp(tz, back, 48));
}

}  // namespace
