/*
 * Checks the two stream types that values are written through: one over a caller's memory block,
 * big-endian and bounded by a capacity, and one over a FILE, little-endian. The tests fix the
 * rules that code above the streams relies on: a value is written whole or refused, a refused
 * buffer access leaves the position alone, and BytesLeft tells how much input remains. That last
 * figure is what allows a length to be checked before it is used.
 */
#include "foundation/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// Reads the whole file from the start and leaves it positioned at its end. The rewind also flushes
// what was written, which C requires between writing and reading the same FILE.
std::vector<uint8_t> FileBytes(FILE* f) {
  std::vector<uint8_t> out;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  return out;
}

TEST(BufferStream, CapacityThreeFitsShortAndCharButNotIntOrBool) {
  uint8_t buf[3] = {};
  NuvBufferStream s(buf, 3);
  // Four bytes do not fit into three, and the refusal uses up none of them, so the smaller values
  // still go in from position 0.
  EXPECT_FALSE(s.Write(int32_t{1}));
  EXPECT_EQ(s.position(), 0);
  EXPECT_TRUE(s.Write(int16_t{0x0102}));
  EXPECT_EQ(s.position(), 2);
  EXPECT_TRUE(s.Write('x'));
  EXPECT_EQ(s.position(), 3);
  EXPECT_FALSE(s.Write(true));
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x02);
  EXPECT_EQ(buf[2], 'x');
}

TEST(ByteOrder, BufferIsBigEndianFileIsLittleEndian) {
  uint8_t buf[6] = {};
  NuvBufferStream b(buf, 6);
  ASSERT_TRUE(b.Write(int32_t{0x01020304}));
  ASSERT_TRUE(b.Write(int16_t{0x0506}));
  const uint8_t want_big[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(0, memcmp(buf, want_big, 6));

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  NuvFileStream fs(f);
  ASSERT_TRUE(fs.Write(int32_t{0x01020304}));
  ASSERT_TRUE(fs.Write(int16_t{0x0506}));
  EXPECT_EQ(FileBytes(f), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x06, 0x05}));
  std::fclose(f);
}

TEST(BufferStream, NullPointersAreNoOps) {
  uint8_t buf[10];
  NuvBufferStream s(buf, 10);
  // The null check comes before the size check: 1000 exceeds the capacity of 10, yet both calls
  // succeed and move nothing.
  EXPECT_TRUE(s.Write(nullptr, 1000));
  EXPECT_EQ(s.position(), 0);
  EXPECT_TRUE(s.Read(nullptr, 1000));
  EXPECT_EQ(s.position(), 0);
}

TEST(BufferStream, CountingModeMeasures) {
  // With no buffer and this capacity the stream stores nothing and just advances, 4 + 2 + 1 = 7
  // and then 4 more, so a caller can learn the size before allocating.
  NuvBufferStream s(static_cast<void*>(nullptr), NuvBufferStream::kMeasureCapacity);
  EXPECT_TRUE(s.Write(int32_t{7}));
  EXPECT_TRUE(s.Write(int16_t{7}));
  EXPECT_TRUE(s.Write('7'));
  EXPECT_EQ(s.position(), 7);
  uint8_t junk[4] = {1, 2, 3, 4};
  EXPECT_TRUE(s.Write(junk, 4));
  EXPECT_EQ(s.position(), 11);
}

TEST(BufferStream, NegativeRoomFailsEverything) {
  uint8_t buf[4] = {};
  NuvBufferStream s(buf, 4);
  // set_position accepts a place beyond the capacity, which leaves a room of -2. Each access has
  // to treat that as too little, and not as a large unsigned number; BytesLeft reports it as 0.
  s.set_position(6);
  bool b;
  char c;
  int16_t h;
  int32_t i;
  uint8_t bytes[1];
  EXPECT_FALSE(s.Write(true));
  EXPECT_FALSE(s.Write('c'));
  EXPECT_FALSE(s.Write(int16_t{1}));
  EXPECT_FALSE(s.Write(int32_t{1}));
  EXPECT_FALSE(s.Write(bytes, 1));
  EXPECT_FALSE(s.Read(&b));
  EXPECT_FALSE(s.Read(&c));
  EXPECT_FALSE(s.Read(&h));
  EXPECT_FALSE(s.Read(&i));
  EXPECT_FALSE(s.Read(bytes, 1));
  EXPECT_EQ(s.BytesLeft(), 0);
}

TEST(BufferStream, ReadsBigEndianAndBoolIsNonZero) {
  // One byte for the bool, two for the short (0xFFFE is -2) and four for the int, which uses up
  // the seven bytes exactly. The bool is stored as 2, so reading accepts other values than 1 as
  // true.
  const uint8_t in[] = {0x02, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01};
  NuvBufferStream s(in, sizeof in);
  bool b = false;
  int16_t h = 0;
  int32_t i = 0;
  ASSERT_TRUE(s.Read(&b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(s.Read(&h));
  EXPECT_EQ(h, -2);
  ASSERT_TRUE(s.Read(&i));
  EXPECT_EQ(static_cast<uint32_t>(i), 0x80000001u);
  EXPECT_EQ(s.BytesLeft(), 0);
  EXPECT_FALSE(s.Read(&b));
}

TEST(BufferStream, NegativeOrOversizedByteCountFails) {
  uint8_t buf[8] = {};
  NuvBufferStream s(buf, 8);
  uint8_t out[16];
  EXPECT_FALSE(s.Read(out, -1));
  EXPECT_FALSE(s.Read(out, 9));
  EXPECT_FALSE(s.Write(out, -5));
  EXPECT_EQ(s.position(), 0);
  // The limit is inclusive: 8 bytes fit into 8, 9 do not, and a negative count is refused.
  EXPECT_TRUE(CountFits(s, 8));
  EXPECT_FALSE(CountFits(s, 9));
  EXPECT_FALSE(CountFits(s, -1));
}

TEST(FileStream, ShortReadFailsAndBoolStoresNonZero) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const uint8_t bytes[] = {0x05, 0x01, 0x02, 0x03};
  ASSERT_EQ(std::fwrite(bytes, 1, 4, f), 4u);
  std::rewind(f);
  NuvFileStream s(f);
  EXPECT_EQ(s.BytesLeft(), 4);
  bool b = false;
  ASSERT_TRUE(s.Read(&b));
  EXPECT_TRUE(b);
  EXPECT_EQ(s.BytesLeft(), 3);
  int32_t i = 77;
  EXPECT_FALSE(s.Read(&i));  // only three bytes are left
  std::fclose(f);
}

TEST(FileStream, TypedHelpersRoundTrip) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  NuvFileStream s(f);
  ASSERT_TRUE(WriteU32(s, 0xDEADBEEFu));
  ASSERT_TRUE(WriteU16(s, 0xBEEF));
  ASSERT_TRUE(WriteU8(s, 0xEE));
  // The rewind is needed in both respects: it goes back to the first value and lets the FILE
  // change from writing to reading.
  std::rewind(f);
  uint32_t a = 0;
  uint16_t b = 0;
  uint8_t c = 0;
  ASSERT_TRUE(ReadU32(s, &a));
  ASSERT_TRUE(ReadU16(s, &b));
  ASSERT_TRUE(ReadU8(s, &c));
  EXPECT_EQ(a, 0xDEADBEEFu);
  EXPECT_EQ(b, 0xBEEF);
  EXPECT_EQ(c, 0xEE);
  std::fclose(f);
}

}  // namespace

namespace {

TEST(FileStream, BytesLeftFollowsReadsAndIsAskedAgainAfterAWrite) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  NuvFileStream s(f);
  ASSERT_TRUE(WriteU32(s, 7));
  ASSERT_TRUE(WriteU32(s, 8));
  std::rewind(f);
  EXPECT_EQ(s.BytesLeft(), 8);
  uint32_t v = 0;
  ASSERT_TRUE(ReadU32(s, &v));
  EXPECT_EQ(s.BytesLeft(), 4);
  uint8_t big[16];
  EXPECT_FALSE(s.Read(big, 16));  // short: the rest counts as used up
  EXPECT_EQ(s.BytesLeft(), 0);

  // This moves the FILE directly, without the stream knowing. The write that follows drops the
  // remembered count, so BytesLeft measures again: 12 bytes in all, less the 4 skipped, gives 8.
  ASSERT_EQ(0, std::fseek(f, 0, SEEK_END));
  ASSERT_TRUE(WriteU32(s, 9));  // a write forgets the count
  ASSERT_EQ(0, std::fseek(f, 4, SEEK_SET));
  EXPECT_EQ(s.BytesLeft(), 8);
  std::fclose(f);
}

}  // namespace
