/*
 * Checks the device's printf routines, DeviceVsnprintf and the variadic DeviceSnprintf, against
 * literal results. Conversions go through the Format helper, which returns the text as a
 * std::string, and the bulk of them are rows of one table. The tests for cutting and counting call
 * DeviceSnprintf directly, because they look at the raw buffer and the returned length. Expected
 * strings are device bytes, so characters outside ASCII appear as Windows-1252 escapes.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Checks the returned length against the text as well, so a result must stay under 256 characters
// and contain no NUL; a cut text would fail here before the caller compares it.
std::string Format(const char* format, ...) {
  char out[256];
  va_list args;
  va_start(args, format);
  int n = DeviceVsnprintf(out, sizeof out, format, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(n), std::string(out).size()) << format;
  return out;
}

// got is filled while the table is built, so Format's length check runs for the rows before the
// first comparison.
struct Case {
  std::string got;
  const char* want;
};

TEST(DeviceFormat, Conversions) {
  const char16_t wide[] = u"Gr\u00fc\u00dfe \u20ac";
  const char16_t unmappable[] = u"a\u4e2db\U0001F600c";
  int value = 42;
  // Some rows worked out: %hd keeps the low 16 bits, 70000 - 65536 = 4464; a precision switches
  // the 0 flag off, so %08.3d of 7 is 007 after five blanks; a * width of -4 means left-justified
  // in 4; a * precision of -1 counts as none.
  const Case cases[] = {
      {Format("plain text"), "plain text"},
      {Format("%d|%i|%u", -17, 23, 4000000000u), "-17|23|4000000000"},
      {Format("%x|%X", 0xbeefu, 0xbeefu), "beef|BEEF"},
      // "l" is 32 bits, as on the device.
      {Format("%ld|%lu|%lx", int32_t{-5}, uint32_t{0xFFFFFFFFu}, uint32_t{0xABCu}), "-5|4294967295|abc"},
      {Format("%lld|%I64d", int64_t{-9000000000LL}, int64_t{9000000000LL}), "-9000000000|9000000000"},
      {Format("%llu|%I64x", uint64_t{18446744073709551615ULL}, uint64_t{0x123456789ULL}),
       "18446744073709551615|123456789"},
      {Format("%lld", INT64_MIN), "-9223372036854775808"},
      {Format("%d", INT32_MIN), "-2147483648"},
      {Format("%hd|%hu", 70000, 70000), "4464|4464"},
      {Format("[%5d][%-5d][%05d]", 42, 42, 42), "[   42][42   ][00042]"},
      {Format("[%+d][%+d][% d][% d]", 5, -5, 5, -5), "[+5][-5][ 5][-5]"},
      {Format("[%+u][% x]", 5u, 5u), "[5][5]"},
      {Format("[%.3d][%8.3d][%-8.3d][%08.3d]", 7, 7, -7, 7), "[007][     007][-007    ][     007]"},
      {Format("[%.0d][%.0x][%3.0d]", 0, 0u, 0), "[][][   ]"},
      {Format("[%05d][%-05d]", -42, -42), "[-0042][-42  ]"},
      {Format("[%*d][%-*d][%*d]", 4, 1, 4, 2, -4, 3), "[   1][2   ][3   ]"},
      {Format("[%.*d][%.*d]", 3, 4, -1, 5), "[004][5]"},
      {Format("[%s][%6s][%-6s][%.2s][%6.2s]", "abc", "abc", "abc", "abc", "abc"),
       "[abc][   abc][abc   ][ab][    ab]"},
      {Format("[%.*s]", 1, "xyz"), "[x]"},
      {Format("[%hs]", "narrow"), "[narrow]"},
      {Format("[%s][%ls]", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
       "[(null)][(null)]"},
      {Format("[%c][%3c][%-3c]", 'x', 'y', 'z'), "[x][  y][z  ]"},
      {Format("[%lc][%lc]", u'\u00e9', u'\u4e2d'), "[\xe9][?]"},
      {Format("%%|%5%|100%%"), "%|%|100%"},
      // Conversions outside the subset are copied and take no argument.
      {Format("[%f][%n][%q]%d", 9), "[%f][%n][%q]9"},
      {Format("[%I32d]%d", 8), "[%I32d]8"},
      {Format("trailing %"), "trailing %"},
      {Format("trailing %-5"), "trailing %-5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // 16-bit text goes through the device code page (Windows-1252).
  EXPECT_EQ(Format("%ls", wide), "Gr\xfc\xdf" "e \x80");
  EXPECT_EQ(Format("%S", wide), "Gr\xfc\xdf" "e \x80");
  // Precision cuts first, then width pads: 3 characters stay and 8 - 3 = 5 blanks go in front.
  EXPECT_EQ(Format("[%8.3ls]", wide), "[     Gr\xfc]");
  EXPECT_EQ(Format("[%-5S]", u"ab"), "[ab   ]");
  // No mapping: one "?" per character, a surrogate pair is one character.
  EXPECT_EQ(Format("%ls", unmappable), "a?b?c");

  // %p is expected as upper-case hex without a prefix, zero-filled to two digits per pointer byte,
  // so 16 digits for an 8-byte pointer.
  char expect[40];
  std::snprintf(expect, sizeof expect, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&value)));
  EXPECT_EQ(Format("%p", static_cast<void*>(&value)), expect);
}

TEST(DeviceFormat, CutsToTheBufferAndReportsTheFullLength) {
  char out[8];
  memset(out, 'X', sizeof out);
  // The full text is 6 + 1 + 5 = 12 characters; 8 bytes hold the first 7 and the NUL.
  EXPECT_EQ(DeviceSnprintf(out, sizeof out, "%s-%d", "abcdef", 12345), 12);
  EXPECT_STREQ(out, "abcdef-");

  memset(out, 'X', sizeof out);
  EXPECT_EQ(DeviceSnprintf(out, 1, "abc"), 3);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'X');

  // Size 0 and a null output only count.
  EXPECT_EQ(DeviceSnprintf(out, 0, "abc"), 3);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(DeviceSnprintf(nullptr, 0, "%d", 123456), 6);
}

TEST(DeviceFormat, HugeWidthIsCountedNotWrittenPastTheBuffer) {
  char out[16];
  // The count is 99998 blanks plus the digit; only the first 15 blanks and the NUL fit, so the
  // digit is not in the buffer.
  int n = DeviceSnprintf(out, sizeof out, "%99999d", 1);
  EXPECT_EQ(n, 99999);
  EXPECT_EQ(std::string(out), std::string(15, ' '));
}

}  // namespace
