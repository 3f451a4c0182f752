/*
 * Checks the conversion between one-byte text and UTF-16 in both directions, first for single
 * characters and then for whole strings. A table written by hand serves as the independent
 * reference for single characters, and a sweep over the non-zero bytes adds the round trip and the
 * count. The string tests pin the returned length, the terminating NUL and errno where the output
 * is missing, short or just full.
 */
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The string conversions report failure with the largest size_t, so it cannot be mistaken for a
// length, not even the 0 of an empty string.
constexpr size_t kFailed = static_cast<size_t>(-1);

struct Mapping {
  unsigned char byte;
  char16_t ch;
};

// Windows-1252, written out by hand from the code page chart.
const Mapping kMappings[] = {
    {0x41, u'A'},    {0x7F, 0x007F},  {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E},
    {0x85, 0x2026},  {0x86, 0x2020},  {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160},
    {0x8B, 0x2039},  {0x8C, 0x0152},  {0x8E, 0x017D}, {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C},
    {0x94, 0x201D},  {0x95, 0x2022},  {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC}, {0x99, 0x2122},
    {0x9A, 0x0161},  {0x9B, 0x203A},  {0x9C, 0x0153}, {0x9E, 0x017E}, {0x9F, 0x0178}, {0xA0, 0x00A0},
    {0xC4, 0x00C4},  {0xE9, 0x00E9},  {0xFF, 0x00FF},
};

TEST(CodePage, EveryMappedByteRoundTrips) {
  for (const Mapping& m : kMappings) {
    SCOPED_TRACE(m.byte);
    WCHAR c = 0;
    ASSERT_TRUE(DeviceByteToChar(m.byte, &c));
    EXPECT_EQ(c, m.ch);
    unsigned char b = 0;
    ASSERT_TRUE(DeviceCharToByte(m.ch, &b));
    EXPECT_EQ(b, m.byte);
  }
  // Every byte but the holes maps, and back to itself.
  int mapped = 0;
  for (int b = 1; b < 256; ++b) {
    WCHAR c;
    if (!DeviceByteToChar(static_cast<unsigned char>(b), &c)) continue;
    ++mapped;
    unsigned char back;
    ASSERT_TRUE(DeviceCharToByte(c, &back));
    EXPECT_EQ(back, b);
  }
  // The loop tries 255 values, 1 to 255; less the five holes listed in the next test, 250 remain.
  EXPECT_EQ(mapped, 250);
}

TEST(CodePage, HolesAndForeignCharactersHaveNoMapping) {
  WCHAR c;
  unsigned char b;
  for (unsigned char hole : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
    EXPECT_FALSE(DeviceByteToChar(hole, &c)) << int(hole);
    // Here the same number is used as a character, such as U+0081, so a hole must not pass through
    // unchanged in this direction either.
    EXPECT_FALSE(DeviceCharToByte(hole, &b)) << int(hole);
  }
  // U+0080 is foreign although byte 0x80 is mapped, because that byte stands for the euro sign
  // U+20AC. 0xD83D is half of a surrogate pair.
  for (char16_t foreign : {u'\u0100', u'\u4E2D', u'\uFFFD', char16_t(0xD83D), char16_t(0x0080)})
    EXPECT_FALSE(DeviceCharToByte(foreign, &b)) << int(foreign);
}

TEST(CodePage, WcsToMbsBehavesLikeTheRuntimeLibrary) {
  const WCHAR text[] = u"a\u20AC\u00E9";
  // With no output buffer the size of 0 is ignored and the needed length comes back, without the
  // NUL.
  EXPECT_EQ(DeviceWcsToMbs(nullptr, text, 0), 3u);

  char out[8];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(DeviceWcsToMbs(out, text, sizeof out), 3u);
  EXPECT_EQ(std::string(out), "a\x80\xE9");

  // Room for two bytes: two written, no NUL.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(DeviceWcsToMbs(out, text, 2), 2u);
  EXPECT_EQ(out[1], '\x80');
  EXPECT_EQ(out[2], 'x');

  // Exactly the bytes, the NUL does not fit.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(DeviceWcsToMbs(out, text, 3), 3u);
  EXPECT_EQ(out[3], 'x');

  errno = 0;
  EXPECT_EQ(DeviceWcsToMbs(nullptr, u"ok\u4E2D", 0), kFailed);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(DeviceWcsToMbs(out, u"ok\u4E2D", sizeof out), kFailed);
  EXPECT_EQ(DeviceWcsToMbs(nullptr, u"", 0), 0u);
}

TEST(CodePage, MbsToWcsBehavesLikeTheRuntimeLibrary) {
  EXPECT_EQ(DeviceMbsToWcs(nullptr, "a\x80\xE9", 0), 3u);
  WCHAR out[8];
  EXPECT_EQ(DeviceMbsToWcs(out, "a\x80\xE9", 8), 3u);
  EXPECT_EQ(std::u16string(out), u"a\u20AC\u00E9");

  out[2] = u'x';
  // The limit counts wide characters, not bytes: two are written and the third keeps its marker,
  // so no NUL was added.
  EXPECT_EQ(DeviceMbsToWcs(out, "abc", 2), 2u);
  EXPECT_EQ(out[2], u'x');

  errno = 0;
  EXPECT_EQ(DeviceMbsToWcs(nullptr, "ab\x81", 0), kFailed);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(DeviceMbsToWcs(out, "\x9D", 8), kFailed);
}

}  // namespace
