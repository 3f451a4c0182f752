// The packet seeds of the fuzz targets are the reference writer's bytes, so
// that they follow the layouts the transport tests pin; a change of layout
// shows here as seeds to write again with the reference writer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/packet_writer.h"

namespace {

using packet_ref::Bytes;

Bytes Seed(const std::string& target, const std::string& name) {
  std::ifstream in(std::string(TOV_FUZZ_CORPUS) + "/" + target + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << target << "/" << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(FuzzSeedTest, HeaderSeedsAreReferenceHeaders) {
  struct {
    const char* name;
    packet_ref::HeaderFields h;
  } cases[] = {
      {"ack", {5, 3, 0, 9, "", "", ""}},
      {"register", {5, 1, 0, 0x01020304, "srv@x", "dev@x", "u"}},
      {"data_v3", {3, 0, 0x20, 0, "a", "b", ""}},
      {"data_v4", {4, 0, 0x30, 0, "dev@x", "srv@x", "user"}},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_ref::Header(c.h), Seed("transport_header_fuzz", c.name)) << c.name;
}

TEST(FuzzSeedTest, PayloadSeedsAreReferenceContainersAndCipherTexts) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += "Subject: hello\r\n\r\nThe meeting moves to Thursday. ";
  // The first byte picks the target's mode.
  EXPECT_EQ(packet_ref::Cat({1}, packet_ref::Container(B(text), true)), Seed("payload_fuzz", "container"));
  EXPECT_EQ(packet_ref::Cat({2}, packet_ref::Container(B(text), true)), Seed("payload_fuzz", "container_only"));
  EXPECT_EQ(packet_ref::Cat({1}, packet_ref::Container(B("short text"), false)), Seed("payload_fuzz", "stored"));

  // A sealed container under the target's key (IV 10 11 .. 1f, L's high
  // nibble 3), which reaches the whole opening path.
  const uint8_t kKey[16] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0x10 + i);
  EXPECT_EQ(packet_ref::Cat({0}, packet_ref::Seal(packet_ref::Container(B(text), true), kKey, iv, 0x30)),
            Seed("payload_fuzz", "sealed_container"));
}

}  // namespace
