/*
 * Pins down the text conversions by feeding tables of inputs to the encoder, decoder, code page
 * converter, mail address splitter and cut-tail trimmer. Encoder and decoder are deliberately
 * uneven: the encoder turns each 16-bit unit into bytes by itself, while the decoder takes both
 * that form and four-byte sequences but refuses malformed text as a whole. Both report sizes that
 * include the terminating NUL, whereas their Length variants leave it out, and a count of -1 means
 * the text runs to its NUL. Text that may have been cut mid-character goes through
 * Utf8CompleteLength first, since the strict decoder would otherwise yield nothing.
 */
#include "foundation/text_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Calls the encoder twice, first with no output to learn the size, then into a real buffer, and
// expects the same count both times. The count includes the NUL, so "Az" gives 3 and two bytes are
// returned. It must be at least 1 for the indexing below; that holds because c_str() is never null
// and even empty text yields its NUL.
Bytes Encoded(const std::u16string& w, int n = -1) {
  int count = WideToUtf8(w.c_str(), n, nullptr);
  std::vector<char> out(static_cast<size_t>(count) + 4, 'x');
  EXPECT_EQ(WideToUtf8(w.c_str(), n, out.data()), count);
  EXPECT_EQ(out[static_cast<size_t>(count) - 1], 0) << "terminating NUL";
  return Bytes(out.begin(), out.begin() + count - 1);
}

// ---- encoder ----------------------------------------------------------------

struct EncodeCase {
  const char* name;
  std::u16string wide;
  Bytes utf8;
};

// The inputs sit on the edges where the sequence length changes: U+0080 and U+07FF bound the
// two-byte range, U+0800 opens the three-byte one. A surrogate gets the ordinary three-byte
// treatment: 0xD83D splits into the bits 1101, 100000 and 111101, giving ED A0 BD.
TEST(WideToUtf8, EncodesEachUnitOnItsOwn) {
  const EncodeCase cases[] = {
      {"empty", u"", {}},
      {"ascii", u"Az", {0x41, 0x7A}},
      {"two bytes low", u"\u0080", {0xC2, 0x80}},
      {"A umlaut", u"\u00C4", {0xC3, 0x84}},
      {"two bytes high", u"\u07FF", {0xDF, 0xBF}},
      {"three bytes low", u"\u0800", {0xE0, 0xA0, 0x80}},
      {"euro", u"\u20AC", {0xE2, 0x82, 0xAC}},
      {"U+FFFF is not rejected", u"\uFFFF", {0xEF, 0xBF, 0xBF}},
      // A pair becomes two three-byte sequences, as peers have always had it.
      {"surrogate pair", std::u16string{0xD83D, 0xDE00}, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
      {"lone surrogate is not rejected", std::u16string{0xDC00}, {0xED, 0xB0, 0x80}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encoded(c.wide), c.utf8);
    // The Length variant excludes the NUL, so it equals the byte count itself and not the value
    // WideToUtf8 returns.
    EXPECT_EQ(WideToUtf8Length(c.wide.c_str(), -1), static_cast<int>(c.utf8.size()));
  }
}

TEST(WideToUtf8, StopsAtCountOrNul) {
  EXPECT_EQ(AsText(Encoded(u"abc", 2)), "ab");
  EXPECT_EQ(AsText(Encoded(u"abc", 0)), "");
  // The string is built with an explicit length of 5, as otherwise its constructor would already
  // stop at the inner NUL and the encoder's own stop would go untested.
  EXPECT_EQ(AsText(Encoded(std::u16string(u"ab\0cd", 5), 5)), "ab");
}

// Null text returns 0 and leaves the output untouched, which sets it apart from empty text, where
// the result is 1 and a NUL is written.
TEST(WideToUtf8, NullText) {
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(WideToUtf8(nullptr, -1, out), 0);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(WideToUtf8Length(nullptr, -1), 0);
  EXPECT_EQ(WideToUtf8Alloc(nullptr, -1), nullptr);
}

TEST(WideToUtf8, AllocHoldsTheTextAndItsNul) {
  // The caller owns the returned array and releases it with delete[], hence the array form of
  // unique_ptr.
  std::unique_ptr<char[]> s(WideToUtf8Alloc(u"\u00C4x", -1));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s.get(), "\xC3\x84x");
}

// ---- decoder ----------------------------------------------------------------

struct DecodeCase {
  const char* name;
  Bytes utf8;
  std::u16string wide;
};

// A four-byte sequence comes out as two units: F0 9F 98 80 is U+1F600, less 0x10000 leaves 0xF600,
// whose upper ten bits 0x3D make 0xD83D and lower ten bits 0x200 make 0xDE00. In the loose case,
// 0xC4 has the same low six bits as 0x84, so the result is the same character.
TEST(Utf8ToWide, AcceptsValidForms) {
  const DecodeCase cases[] = {
      {"empty", {}, u""},
      {"ascii", {0x41, 0x7A}, u"Az"},
      {"A umlaut", {0xC3, 0x84}, u"\u00C4"},
      {"smallest two-byte", {0xC2, 0x80}, u"\u0080"},
      {"smallest three-byte", {0xE0, 0xA0, 0x80}, u"\u0800"},
      {"U+FFFD", {0xEF, 0xBF, 0xBD}, u"\uFFFD"},
      // The top bits of a continuation byte are not checked.
      {"loose continuation", {0xC3, 0xC4}, u"\u00C4"},
      {"four-byte emoji", {0xF0, 0x9F, 0x98, 0x80}, std::u16string{0xD83D, 0xDE00}},
      {"largest four-byte", {0xF4, 0x8F, 0xBF, 0xBF}, std::u16string{0xDBFF, 0xDFFF}},
      {"pair as two three-byte sequences", {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, std::u16string{0xD83D, 0xDE00}},
      {"emoji amid text", {0x61, 0xF0, 0x9F, 0x98, 0x80, 0x62}, std::u16string{u'a', 0xD83D, 0xDE00, u'b'}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = AsText(c.utf8);
    int units = Utf8ToWide(in.c_str(), -1, nullptr);
    // Must hold before going on, because the output buffers below are sized from this count, with
    // one unit for the NUL.
    ASSERT_EQ(units, static_cast<int>(c.wide.size()) + 1);
    EXPECT_EQ(Utf8ToWideLength(in.c_str(), -1), units - 1);
    std::vector<WCHAR> out(static_cast<size_t>(units));
    EXPECT_EQ(Utf8ToWide(in.c_str(), -1, out.data()), units);
    EXPECT_EQ(std::u16string(out.data()), c.wide);
    // Counted instead of terminated: the same result.
    std::vector<WCHAR> counted(static_cast<size_t>(units));
    EXPECT_TRUE(Utf8ToWideBuffer(in.data(), static_cast<int>(in.size()), counted.data()));
    EXPECT_EQ(std::u16string(counted.data()), c.wide);
  }
}

// U+FFFF and lone surrogates are refused here although the encoder produces them, so text
// containing them does not survive a round trip. Overlong forms are refused even when the value
// itself would be legal.
TEST(Utf8ToWide, RefusesMalformedInputWholly) {
  const struct {
    const char* name;
    Bytes utf8;
  } cases[] = {
      {"overlong NUL", {0xC0, 0x80}},
      {"overlong two-byte", {0xC1, 0xBF}},
      {"overlong three-byte", {0xE0, 0x80, 0x80}},
      {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}},
      {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}},
      {"five-byte lead", {0xF8, 0x88, 0x80, 0x80, 0x80}},
      {"byte FF", {0xFF}},
      {"lone continuation", {0x41, 0x80}},
      {"lone high surrogate", {0xED, 0xA0, 0x80}},
      {"lone low surrogate", {0xED, 0xB0, 0x80}},
      {"high surrogate then ascii", {0xED, 0xA0, 0xBD, 0x41}},
      {"two high surrogates", {0xED, 0xA0, 0xBD, 0xED, 0xA0, 0xBD}},
      {"low before high", {0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}},
      {"U+FFFF", {0xEF, 0xBF, 0xBF}},
      {"U+FFFE", {0xEF, 0xBF, 0xBE}},
      {"cut off by NUL", {0xC3}},
      {"four-byte cut off by NUL", {0xF0, 0x9F, 0x98}},
      {"ascii where continuation due", {0xC3, 0x41}},
      {"valid text then bad byte", {0x61, 0x62, 0xC3, 0x84, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = AsText(c.utf8);
    EXPECT_EQ(Utf8ToWide(in.c_str(), -1, nullptr), 0);
    EXPECT_EQ(Utf8ToWideLength(in.c_str(), -1), 0);
    // No part of the text is output: only the empty text's NUL.
    std::vector<WCHAR> out(16, u'#');
    EXPECT_EQ(Utf8ToWide(in.c_str(), -1, out.data()), 0);
    EXPECT_EQ(out[0], 0);
    // The text with the bad byte at its end is the telling case: a decoder that wrote as it went
    // would have left 'b' at index 1 before meeting 0xFF.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], u'#') << i;
    EXPECT_FALSE(Utf8ToWideBuffer(in.c_str(), -1, out.data()));
    // Malformed text gives an allocated empty string, while null text gives nullptr. A caller of
    // the Alloc variant therefore cannot tell malformed input from empty input by the result.
    std::unique_ptr<WCHAR[]> empty(Utf8ToWideAlloc(in.c_str(), -1));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
  }
}

TEST(Utf8ToWide, CountEndsTheText) {
  WCHAR out[8];
  EXPECT_EQ(Utf8ToWide("abc", 2, out), 3);
  EXPECT_EQ(std::u16string(out), u"ab");
  // A sequence cut off by the count is malformed, whatever follows it.
  EXPECT_EQ(Utf8ToWide("a\xC3\x84", 2, out), 0);
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80", 3, out), 0);
  // Three bytes cover just the high surrogate, and its low half beyond the count must not be used
  // to complete the pair.
  EXPECT_EQ(Utf8ToWide("\xED\xA0\xBD\xED\xB8\x80", 3, out), 0);
  // The count reaches past the NUL: the NUL still ends the text.
  EXPECT_EQ(Utf8ToWide("ab\0cd", 5, out), 3);
}

// Unlike the encoder, the decoder ends the output with a NUL even when the text is null. A null
// output is a request for the size in Utf8ToWide but a failure in Utf8ToWideBuffer.
TEST(Utf8ToWide, NullArguments) {
  WCHAR out[2] = {u'#', u'#'};
  EXPECT_EQ(Utf8ToWide(nullptr, -1, out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(Utf8ToWideLength(nullptr, -1), 0);
  EXPECT_EQ(Utf8ToWideAlloc(nullptr, -1), nullptr);
  EXPECT_FALSE(Utf8ToWideBuffer(nullptr, -1, out));
  EXPECT_FALSE(Utf8ToWideBuffer("a", -1, nullptr));
}

// Regression: a single four-byte character used to empty the whole text.
TEST(Utf8ToWide, OneEmojiNoLongerEmptiesTheText) {
  std::unique_ptr<WCHAR[]> w(Utf8ToWideAlloc("Hi \xF0\x9F\x98\x80!", -1));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w.get()), (std::u16string{u'H', u'i', u' ', 0xD83D, 0xDE00, u'!'}));
}

// Starts at 1 because a zero unit would end the text, and stops at U+FFFD because the decoder
// refuses the two values after it. Surrogates are left out of the run and added as pairs, from
// D800 DC00 (U+10000) to DBFF DFFF (U+10FFFF).
TEST(Utf8RoundTrip, EveryBmpCharacterAndSomePairs) {
  std::u16string all;
  for (unsigned c = 1; c <= 0xFFFD; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(static_cast<char16_t>(c));
  for (char16_t hi : {0xD800, 0xD83D, 0xDBFF})
    for (char16_t lo : {0xDC00, 0xDE00, 0xDFFF}) all += std::u16string{hi, lo};

  std::unique_ptr<char[]> utf8(WideToUtf8Alloc(all.c_str(), -1));
  ASSERT_NE(utf8, nullptr);
  std::unique_ptr<WCHAR[]> back(Utf8ToWideAlloc(utf8.get(), -1));
  ASSERT_NE(back, nullptr);
  // Compared as a bool so that a failure does not print two texts of over 60,000 units.
  EXPECT_EQ(std::u16string(back.get()) == all, true);
}

// ---- code page --------------------------------------------------------------

TEST(WideToCodePage, ReplacesCharactersWithoutMapping) {
  const struct {
    const char* name;
    std::u16string wide;
    size_t out_size;
    // Replacement works per 16-bit unit, so an emoji costs two marks: one for the CJK character
    // plus two for the pair gives "a###b".
    std::string want;
  } cases[] = {
      {"plain", u"abc", 8, "abc"},
      {"euro and e acute", u"\u20AC\u00E9", 8, "\x80\xE9"},
      {"CJK and emoji", std::u16string{u'a', 0x4E2D, 0xD83D, 0xDE00, u'b'}, 8, "a###b"},
      {"hole of the code page", u"x\u0081", 8, "x#"},
      {"output size used up", u"abcdef", 3, "abc"},
      {"empty", u"", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size passed is the number of characters that may be written, with no place held back for
    // a NUL: size 3 takes all of "abc". The extra zeroed byte keeps the result a string. Running
    // out of room still counts as success.
    std::vector<char> out(c.out_size + 1, 0);
    EXPECT_TRUE(WideToCodePage(out.data(), c.wide.c_str(), c.out_size, '#'));
    EXPECT_EQ(std::string(out.data()), c.want);
  }
  char out[2];
  EXPECT_FALSE(WideToCodePage(nullptr, u"a", 2, '?'));
  EXPECT_FALSE(WideToCodePage(out, nullptr, 2, '?'));
}

// ---- mail address -----------------------------------------------------------

struct SplitCase {
  const char* input;
  const char* name;
  const char* address;
};

// Without angle brackets the whole input is the address. Brackets inside quotes or comments do not
// open one, and an unclosed quote makes everything the address. Backslashes are dropped from the
// name but kept in the address. Blanks and controls are trimmed at the end only, and a high byte
// such as 0xE9 must not be taken for a control where char is signed.
TEST(SplitMailAddress, Table) {
  const SplitCase cases[] = {
      {"\"Doe, John\" (work) <jd.box>", "Doe, John", "jd.box"},
      {"jd.box", "", "jd.box"},
      {"<jd.box>", "", "jd.box"},
      {"", "", ""},
      {"John \\\"J\\\" Doe <jd@x>", "John \"J\" Doe", "jd@x"},
      {"Ann (the <boss>) <a@b>", "Ann", "a@b"},
      {"Ann (x (y) z) Lee <a@b>", "Ann  Lee", "a@b"},
      {"\"Smith <Jr>\" <s@x>", "Smith <Jr>", "s@x"},
      {"\"Ann (home)\" <a@b>", "Ann (home)", "a@b"},
      {"Ann\\<x <a@b>", "Ann<x", "a@b"},
      {"<\"odd>name\"@x>", "", "\"odd>name\"@x"},
      {"<a(comment)@b>", "", "a@b"},
      {"<a\\>b@c>", "", "a\\>b@c"},
      {"<a@b> trailing", "", "a@b"},
      {"  Ann \t<  a@b >  ", "  Ann", "  a@b"},
      {"a@b\x01\x1F", "", "a@b"},
      {"Andr\xE9 <a@b>", "Andr\xE9", "a@b"},
      {"\"Ann <a@b>", "", "\"Ann <a@b>"},
      {"Ann) <a@b>", "Ann)", "a@b"},
      {"abc\\", "", "abc\\"},
      {"<abc\\", "", "abc\\"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Neither output outgrows the input, so the input's size with its NUL is enough for each. The
    // '#' fill means the terminators have to come from the call.
    size_t n = std::strlen(c.input) + 1;
    std::vector<char> name(n, '#'), address(n, '#');
    SplitMailAddress(c.input, name.data(), address.data());
    EXPECT_STREQ(name.data(), c.name);
    EXPECT_STREQ(address.data(), c.address);
  }
}

// Regression: a backslash just before the NUL made the scan step over the
// NUL and read whatever followed it.
TEST(SplitMailAddress, TrailingBackslashStopsAtNul) {
  for (const char* text : {"x\\", "\"x\\", "a <x\\", "\\"}) {
    SCOPED_TRACE(text);
    size_t n = std::strlen(text) + 1;
    // Exactly sized heap copy, so that a read past the NUL is caught.
    std::unique_ptr<char[]> input(new char[n]);
    std::memcpy(input.get(), text, n);
    std::unique_ptr<char[]> name(new char[n]), address(new char[n]);
    SplitMailAddress(input.get(), name.get(), address.get());
    EXPECT_LT(std::strlen(address.get()), n);
  }
  char name[16], address[16];
  // The bytes after the inner NUL form a bracketed address on purpose: a scan that stepped over
  // the NUL would find "zz" there.
  const char junk[] = "ab\\\0<zz>";
  SplitMailAddress(junk, name, address);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(address, "ab\\");
}

TEST(SplitMailAddress, NullArguments) {
  char name[4] = "xx", address[4] = "yy";
  SplitMailAddress(nullptr, name, address);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(address, "");
  // With no name buffer nothing is split, so the address stays empty instead of becoming "a".
  SplitMailAddress("a", nullptr, address);
  EXPECT_STREQ(address, "");
}

}  // namespace

// Only the tail matters: the result is the length up to the last complete character. For a pair
// cut in its low half, keeping the first four bytes would leave a lone high surrogate, for which
// the decoder would refuse the entire text.
TEST(Utf8CompleteLength, DropsOnlyATrailingCutSequence) {
  struct Case {
    const char* text;
    int n;
    int want;
  } cases[] = {
      {"", -1, 0},
      {"abc", -1, 3},
      {"abc", 2, 2},
      {"Zo\xC3\xAB", -1, 4},                  // complete two-byte character
      {"Zo\xC3\xAB", 3, 2},                   // cut after its lead byte
      {"a\xE2\x82\xAC", 3, 1},                // a three-byte character cut after two
      {"a\xF0\x9F\x98\x80", 4, 1},            // a four-byte character cut after three
      {"a\xF0\x9F\x98\x80", -1, 5},
      {"a\xED\xA0\xBD\xED\xB8\x80", -1, 7},   // a pair in its three-byte form
      {"a\xED\xA0\xBD\xED\xB8", -1, 1},       // cut inside its low half: the high half goes too
      {"a\xED\xA0\xBD", -1, 1},               // the high half alone
      {"\xC3", -1, 0},
      {"a\x80\x80\x80\x80", -1, 5},           // stray continuation bytes are the decoder's to refuse
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, Utf8CompleteLength(c.text, c.n)) << c.text << " / " << c.n;
  EXPECT_EQ(0, Utf8CompleteLength(nullptr, 4));
}

TEST(Utf8CompleteLength, ACutTextDecodesToEverythingBeforeTheCut) {
  const char cut[] = "Caf\xC3\xA9 cr\xC3";  // "Café cr" and the lead byte of another character
  int n = Utf8CompleteLength(cut, -1);
  WCHAR out[16];
  // The 8 counts seven characters and the NUL. That n is also 8 is chance: it counts bytes, of
  // which the accented letter takes two.
  ASSERT_EQ(8, Utf8ToWide(cut, n, out));
  EXPECT_EQ(std::u16string(u"Caf\u00E9 cr"), std::u16string(out));
  EXPECT_EQ(0, Utf8ToWide(cut, -1, out)) << "the strict decoder refuses the cut text as it is";
}
