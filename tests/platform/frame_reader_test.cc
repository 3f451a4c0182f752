// The frame reader of the process link: golden bytes written from the
// layout (kind u8, length u32 little-endian, body), any split of them, and
// malformed headers refused for good.
#include "platform/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One delivered frame; the equality operator lets whole vectors of frames be compared at once.
struct Seen {
  int kind;
  std::string body;
  bool operator==(const Seen& o) const { return kind == o.kind && body == o.body; }
};

// The callback given to Feed, whose last argument arrives here as context. The body is copied with
// its explicit size, so the record does not depend on the reader's memory and zero bytes would be
// kept.
void Note(void* context, PlatformFrameKind kind, const uint8_t* body, size_t size) {
  static_cast<std::vector<Seen>*>(context)->push_back({kind, std::string(reinterpret_cast<const char*>(body), size)});
}

// A post frame with body "abc", then a reply frame with an empty body.
const std::vector<uint8_t> kTwoFrames = {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c',
                                         0x03, 0x00, 0x00, 0x00, 0x00};
const std::vector<Seen> kTwoSeen = {{1, "abc"}, {3, ""}};

// Chunk 1 spreads each header over five calls, and chunk 13 hands over both frames in one. The
// last piece may be shorter: with chunk 5 the pieces are 5, 5 and 3 bytes.
TEST(FrameReader, GoldenFramesArriveWholeHoweverTheBytesAreSplit) {
  for (size_t chunk = 1; chunk <= kTwoFrames.size(); ++chunk) {
    PlatformFrameReader* reader = new PlatformFrameReader;
    std::vector<Seen> seen;
    for (size_t at = 0; at < kTwoFrames.size(); at += chunk) {
      size_t n = std::min(chunk, kTwoFrames.size() - at);
      ASSERT_TRUE(reader->Feed(kTwoFrames.data() + at, n, Note, &seen));
    }
    EXPECT_EQ(kTwoSeen, seen) << "chunk " << chunk;
    EXPECT_TRUE(reader->idle());
    delete reader;
  }
}

TEST(FrameReader, HeaderIsWrittenAsTheLayoutSays) {
  uint8_t header[kFrameHeaderSize];
  // The three low length bytes differ from each other, so a wrong byte order cannot pass
  // unnoticed.
  PlatformFrameHeader(kFrameWindowSend, 0x010203, header);
  const uint8_t expected[] = {0x02, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(0, memcmp(expected, header, sizeof expected));
}

TEST(FrameReader, MalformedHeadersFailTheReaderForGood) {
  // Each row is one complete five-byte header. In the row over the limit the length bytes 01 00 01
  // 00 read as 0x00010001, or 65537.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"kind 0", {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"kind past the last", {0x10, 0x00, 0x00, 0x00, 0x00}},
      {"kind 255", {0xFF, 0x00, 0x00, 0x00, 0x00}},
      {"length over the limit", {0x01, 0x01, 0x00, 0x01, 0x00}},
      {"length of 4 GiB - 1", {0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : kCases) {
    PlatformFrameReader* reader = new PlatformFrameReader;
    std::vector<Seen> seen;
    std::vector<uint8_t> bytes = c.bytes;
    bytes.insert(bytes.end(), kTwoFrames.begin(), kTwoFrames.end());  // nothing after it counts
    EXPECT_FALSE(reader->Feed(bytes.data(), bytes.size(), Note, &seen)) << c.what;
    EXPECT_TRUE(reader->failed()) << c.what;
    // These frames are well formed and would be accepted by a new reader; the refusal shows that
    // the failure sticks to this one.
    EXPECT_FALSE(reader->Feed(kTwoFrames.data(), kTwoFrames.size(), Note, &seen)) << c.what;
    EXPECT_TRUE(seen.empty()) << c.what;
    delete reader;
  }
}

TEST(FrameReader, ABodyOfTheLimitIsTakenAndAPartialFrameWaits) {
  // The header overwrites the first kFrameHeaderSize filler bytes, which leaves a body of exactly
  // kFrameMaxBody bytes.
  std::vector<uint8_t> bytes(kFrameHeaderSize + kFrameMaxBody, 'x');
  PlatformFrameHeader(kFrameUiModel, kFrameMaxBody, bytes.data());
  PlatformFrameReader* reader = new PlatformFrameReader;
  std::vector<Seen> seen;
  // With one byte held back nothing may be delivered, and idle() must report the unfinished frame;
  // the single byte fed next completes it.
  ASSERT_TRUE(reader->Feed(bytes.data(), bytes.size() - 1, Note, &seen));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(reader->idle());
  ASSERT_TRUE(reader->Feed(bytes.data() + bytes.size() - 1, 1, Note, &seen));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(kFrameUiModel, seen[0].kind);
  EXPECT_EQ(kFrameMaxBody, seen[0].body.size());
  delete reader;
}

}  // namespace
