/*
 * Checks how vectors are written to and read from a byte stream, for integers, byte strings and a
 * local element type. Expected bytes are spelled out by hand, so a change that bends writing and
 * reading alike still shows. Other cases settle when a read keeps the old contents or the old
 * array, and which counts are refused. The last one makes sure that a count is held against the
 * remaining input before any element is built.
 */
#include "foundation/vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/char_vector.h"

namespace {

// The 64 bytes are ample for these tests: three integers in version 1 take 1 + 4 + 12 = 17. Only
// the part up to the stream position is returned.
std::vector<uint8_t> Serialized(const NuvIntVector& v, int version) {
  uint8_t buf[64] = {};
  NuvBufferStream s(buf, sizeof(buf));
  EXPECT_EQ(v.Serialize(s, version), 0);
  return std::vector<uint8_t>(buf, buf + s.position());
}

void Fill(NuvIntVector& v, std::initializer_list<int32_t> values) {
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(v.SetSize(static_cast<int32_t>(values.size())));
  int32_t i = 0;
  for (int32_t x : values) v[i++] = x;
}

// Wire form (big-endian) of integer vectors, from the layout: version 1 has a
// presence byte, the others do not.
TEST(NuvVectorGolden, IntegerVectorsInEachVersion) {
  NuvIntVector empty;
  // An empty vector in version 1 is the presence byte alone, with no count behind it. Version 6
  // has no such byte and writes a count of 0.
  EXPECT_EQ(Serialized(empty, 1), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(Serialized(empty, 6), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}));

  NuvIntVector two;
  Fill(two, {7, -2});
  EXPECT_EQ(Serialized(two, 1), (std::vector<uint8_t>{0x01,                     // present
                                                      0x00, 0x00, 0x00, 0x02,   // count 2
                                                      0x00, 0x00, 0x00, 0x07,   // 7
                                                      0xFF, 0xFF, 0xFF, 0xFE}));  // -2
  EXPECT_EQ(Serialized(two, 6), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02,   // count 2
                                                      0x00, 0x00, 0x00, 0x07,   // 7
                                                      0xFF, 0xFF, 0xFF, 0xFE}));  // -2
}

TEST(NuvVectorRead, ReadsBackWhatItWrote) {
  NuvIntVector v;
  Fill(v, {1, 2, 3});
  for (int version : {1, 6}) {
    std::vector<uint8_t> bytes = Serialized(v, version);
    // The bytes do not say which version they are in, so the reader must be given the one used for
    // writing.
    NuvBufferStream in(bytes.data(), static_cast<int32_t>(bytes.size()));
    NuvIntVector back;
    ASSERT_EQ(back.Deserialize(in, version), 0);
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[2], 3);
    EXPECT_EQ(in.BytesLeft(), 0);
  }
}

// Inputs that leave the vector as it was, and inputs that are refused.
TEST(NuvVectorRead, EmptyInputsKeepTheVectorAndBadCountsAreRefused) {
  struct Case {
    const char* name;
    int version;
    std::vector<uint8_t> bytes;
    int want_err;
  } cases[] = {
      {"presence 0", 1, {0x00}, 0},
      {"count 0", 6, {0x00, 0x00, 0x00, 0x00}, 0},
      {"negative count", 6, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"count larger than the input", 6, {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}, 2006},
      {"element cut off", 6, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, 2006},
      {"missing count", 1, {0x01, 0x00}, 2006},
  };
  for (const Case& c : cases) {
    NuvIntVector v;
    // Known contents, to show that an absent, zero or negative count (0xFFFFFFFF reads as -1)
    // succeeds and changes nothing. After a refusal the contents are not checked, so callers
    // should not count on them.
    Fill(v, {10, 20});
    NuvBufferStream in(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(v.Deserialize(in, c.version), c.want_err) << c.name;
    if (c.want_err == 0) {
      ASSERT_EQ(v.Count(), 2) << c.name;
      EXPECT_EQ(v[0], 10) << c.name;
      EXPECT_EQ(v[1], 20) << c.name;
    }
  }
}

TEST(NuvVectorRead, SmallerCountReusesTheArray) {
  NuvIntVector v;
  Fill(v, {10, 20, 30});
  const int32_t* before = v.Data();
  const uint8_t bytes[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05};
  NuvBufferStream in(bytes, sizeof(bytes));
  ASSERT_EQ(v.Deserialize(in, 6), 0);
  EXPECT_EQ(v.Count(), 1);
  // Shrinking from three to one keeps the allocation and lowers the count.
  EXPECT_EQ(v.Data(), before);
  EXPECT_EQ(v[0], 5);
}

TEST(NuvVector, SetSizeOfZeroOrLessLeavesTheVectorEmpty) {
  for (int32_t n : {0, -1, -1000}) {
    NuvIntVector v;
    Fill(v, {1, 2});
    // Zero or less is a success that leaves no array at all, unlike a read with count 0, which
    // keeps the old elements.
    EXPECT_TRUE(v.SetSize(n));
    EXPECT_EQ(v.Count(), 0);
    EXPECT_EQ(v.Data(), nullptr);
  }
}

// Vectors of byte strings, as multi-array messages carry them.
TEST(NuvVectorGolden, ByteStringElementsUseTheirOwnForm) {
  NuvVector<NuvCharVector> v;
  ASSERT_TRUE(v.SetSize(2));
  ASSERT_TRUE(v[0].Assign("ab", 2));
  uint8_t buf[32] = {};
  NuvBufferStream s(buf, sizeof(buf));
  // The version is handed on to the elements, so each string carries a presence byte of its own
  // besides the vector's.
  ASSERT_EQ(v.Serialize(s, 1), 0);
  const uint8_t want[] = {0x01,                    // present
                          0x00, 0x00, 0x00, 0x02,  // count 2
                          0x01, 0x00, 0x00, 0x00, 0x02, 'a', 'b',  // "ab", version 1
                          0x00};                                    // empty string, version 1
  ASSERT_EQ(s.position(), static_cast<int32_t>(sizeof(want)));
  EXPECT_EQ(0, std::memcmp(buf, want, sizeof(want)));

  NuvBufferStream in(buf, s.position());
  NuvVector<NuvCharVector> back;
  ASSERT_EQ(back.Deserialize(in, 1), 0);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back[0].size(), 2u);
  EXPECT_EQ(0, std::memcmp(back[0].data(), "ab", 2));
  EXPECT_TRUE(back[1].empty());
}

}  // namespace

namespace {

// An element whose serialised form takes at least eight bytes.
struct WideElement {
  static int constructed;
  WideElement() { ++constructed; }
  static int32_t MinWireBytes(int) { return 8; }
  int Serialize(NuvStream& s, int) const { return WriteI32(s, a) && WriteI32(s, b) ? 0 : KIV_E_NO_MEMORY; }
  int Deserialize(NuvStream& s, int) { return ReadI32(s, &a) && ReadI32(s, &b) ? 0 : KIV_E_NO_MEMORY; }
  int32_t a = 0, b = 0;
};
int WideElement::constructed = 0;

TEST(NuvVectorRead, RegressionCountIsCheckedAgainstTheElementsLeastSize) {
  // Count 10 with 40 bytes behind it: room for 40 one-byte elements, but only
  // 5 of these. Refused before anything is allocated.
  uint8_t in[4 + 40] = {0x00, 0x00, 0x00, 0x0A};
  NuvVector<WideElement> v;
  WideElement::constructed = 0;
  NuvBufferStream s(in, sizeof in);
  // 40 bytes divided by 8 leaves room for 5 elements, so 10 must be refused.
  EXPECT_EQ(KIV_E_NO_MEMORY, v.Deserialize(s, 6));
  EXPECT_EQ(0, WideElement::constructed);

  // Count 5 fits exactly and reads.
  in[3] = 0x05;
  NuvBufferStream t(in, sizeof in);
  EXPECT_EQ(KIV_OK, v.Deserialize(t, 6));
  EXPECT_EQ(5, v.Count());
}

}  // namespace
