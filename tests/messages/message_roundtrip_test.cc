// Every message type of every format version, written to the wire form and
// the file form, checked against hand-built bytes and read back through the
// factory; then truncated and corrupted copies of those bytes, which the
// factory must refuse with a status code without reading out of bounds.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/status.h"
#include "message_samples.h"

namespace {

using samples::Kind;

struct Case {
  int type;
  int version;
  bool big_endian;
};

std::vector<Case> AllCases() {
  std::vector<Case> out;
  for (int type : samples::AllTypes())
    for (int v = 1; v <= 6; ++v)
      for (bool big : {true, false}) out.push_back({type, v, big});
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(NuvLUMMessage::TypeToName(info.param.type)) + "_v" + std::to_string(info.param.version) +
         (info.param.big_endian ? "_wire" : "_file");
}

bool IsReaderCode(int error) {
  return error == KIV_E_NOT_FOUND || error == KIV_E_BAD_NAME || error == KIV_E_NO_MEMORY || error == KIV_E_VERSION ||
         error == KIV_E_ICAL || error == KIV_E_PARAMETER;
}

class MessageRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(MessageRoundTrip, WritesTheLayoutAndReadsItBackThroughTheFactory) {
  const Case c = GetParam();
  Kind kind = samples::KindOf(c.type, c.version);
  std::unique_ptr<NuvLUMMessage> m = samples::Make(c.type, c.version);
  ASSERT_TRUE(m);

  int rc = -1;
  std::vector<uint8_t> bytes = c.big_endian ? samples::WireBytes(*m, c.version, &rc) : samples::FileBytes(*m, c.version, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(bytes, samples::Expected(c.type, c.version, c.big_endian));
  EXPECT_EQ(m->GetMessageSize(c.version), bytes.size());

  int error = -1;
  int64_t consumed = -1;
  std::unique_ptr<NuvLUMMessage> back;
  if (c.big_endian) {
    int32_t n = -1;
    back = samples::ReadWire(bytes, &error, &n);
    consumed = n;
  } else {
    long n = -1;
    back = samples::ReadFile(bytes, &error, &n);
    consumed = n;
  }

  if ((kind == Kind::kAppointment || kind == Kind::kMeeting) && c.version < 5) {
    // The header says 6 whatever the body was written with, so a body
    // without the flags or iCalendar parts is read as version 6 and runs
    // short (or, with the meeting's properties behind it, reads them as
    // a recurrence rule and fails there).
    EXPECT_EQ(back, nullptr);
    EXPECT_TRUE(error == KIV_E_NO_MEMORY || error == KIV_E_ICAL) << error;
    return;
  }
  ASSERT_NE(back, nullptr) << "error " << error;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(back->type, c.type);
  EXPECT_EQ(back->version, samples::ForcesVersion6(kind) ? 6 : c.version);
  const NuvLUMMessage& read = *back;
  const NuvLUMMessage& written = *m;
  EXPECT_EQ(typeid(read), typeid(written));
  EXPECT_EQ(consumed, static_cast<int64_t>(bytes.size()) - samples::UnreadTail(c.type, c.version));

  int rc2 = -1;
  std::vector<uint8_t> again =
      c.big_endian ? samples::WireBytes(*back, c.version, &rc2) : samples::FileBytes(*back, c.version, &rc2);
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(again, bytes);
}

INSTANTIATE_TEST_SUITE_P(AllTypesAllVersions, MessageRoundTrip, ::testing::ValuesIn(AllCases()), CaseName);

// ---- malformed input ----------------------------------------------------------

// Every prefix shorter than what the reader needs fails with a code; the
// prefixes that still hold all it reads succeed.
TEST(MessageFactoryMalformed, EveryTruncatedPrefixIsRefused) {
  for (int type : samples::AllTypes()) {
    for (int v : {1, 6}) {
      std::unique_ptr<NuvLUMMessage> m = samples::Make(type, v);
      int rc;
      std::vector<uint8_t> bytes = samples::WireBytes(*m, v, &rc);
      ASSERT_EQ(rc, 0);
      Kind kind = samples::KindOf(type, v);
      if ((kind == Kind::kAppointment || kind == Kind::kMeeting) && v < 5) continue;
      size_t needed = bytes.size() - static_cast<size_t>(samples::UnreadTail(type, v));
      for (size_t len = 0; len < bytes.size(); ++len) {
        // An exact-size copy, so that any read past the end is caught.
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(len));
        int error = -1;
        std::unique_ptr<NuvLUMMessage> back = samples::ReadWire(prefix, &error);
        if (len < needed) {
          EXPECT_EQ(back, nullptr) << NuvLUMMessage::TypeToName(type) << " v" << v << " len " << len;
          EXPECT_TRUE(IsReaderCode(error)) << error;
        } else {
          EXPECT_NE(back, nullptr) << NuvLUMMessage::TypeToName(type) << " v" << v << " len " << len;
        }
      }
    }
  }
}

// Any single corrupted byte gives either a message or a code, never a crash
// or a read out of bounds; the header's own bytes are refused outright.
TEST(MessageFactoryMalformed, EveryFlippedByteGivesAMessageOrACode) {
  const uint8_t kMasks[] = {0xFF, 0x80, 0x01, 0x7F};
  for (int type : samples::AllTypes()) {
    for (bool big : {true, false}) {
      std::unique_ptr<NuvLUMMessage> m = samples::Make(type, 6);
      int rc;
      std::vector<uint8_t> bytes = big ? samples::WireBytes(*m, 6, &rc) : samples::FileBytes(*m, 6, &rc);
      ASSERT_EQ(rc, 0);
      for (size_t i = 0; i < bytes.size(); ++i) {
        for (uint8_t mask : kMasks) {
          std::vector<uint8_t> bad = bytes;
          bad[i] ^= mask;
          int error = -1;
          std::unique_ptr<NuvLUMMessage> back = big ? samples::ReadWire(bad, &error) : samples::ReadFile(bad, &error);
          if (back) {
            EXPECT_EQ(error, 0);
          } else {
            EXPECT_TRUE(IsReaderCode(error)) << error;
          }
          if (i >= 1 && i < 5) {
            EXPECT_EQ(back, nullptr) << "a corrupted mark must be refused";
            EXPECT_EQ(error, KIV_E_NOT_FOUND);
          }
        }
      }
    }
  }
}

// Counts and sizes read from input are checked against what the input holds
// before anything is allocated.
TEST(MessageFactoryMalformed, HugeCountsAndSizesAreRefusedWithoutAllocating) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Row> rows;
  {
    WireWriter w;
    w.Header(ReadDetected, 6).U32(0x7FFFFFFF);  // item count
    rows.push_back({"item count", w.bytes});
  }
  {
    WireWriter w;
    w.Header(ReadDetected, 6).U32(1).U32(0x7FFFFFF0);  // item size
    rows.push_back({"item size", w.bytes});
  }
  {
    WireWriter w;
    w.Header(BeginSync, 6).U32(0x40000000);  // first vector count
    rows.push_back({"integer count", w.bytes});
  }
  {
    WireWriter w;
    w.Header(NewMail, 6).I32(1).U32(0).U32(0x10000000);  // to count
    rows.push_back({"recipient count", w.bytes});
  }
  {
    WireWriter w;
    w.Header(DisplayMessage, 6).U32(0xFFFFFFFF);  // negative size
    rows.push_back({"negative size", w.bytes});
  }
  for (const Row& row : rows) {
    int error = -1;
    EXPECT_EQ(samples::ReadWire(row.bytes, &error), nullptr) << row.what;
    EXPECT_EQ(error, KIV_E_NO_MEMORY) << row.what;
  }
}

}  // namespace
