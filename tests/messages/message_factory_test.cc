// The header, the factory's checks and the body layouts' own byte vectors,
// with literal bytes where the layout is short enough to spell out.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/status.h"
#include "message_samples.h"

namespace {

using Bytes = std::vector<uint8_t>;

// EXPECT is used because ASSERT cannot return a value from here, so after a failed write the
// caller still compares whatever bytes came out.
Bytes Wire(NuvLUMMessage& m, int v) {
  int rc = -1;
  Bytes b = samples::WireBytes(m, v, &rc);
  EXPECT_EQ(rc, 0);
  return b;
}

Bytes File(NuvLUMMessage& m, int v) {
  int rc = -1;
  Bytes b = samples::FileBytes(m, v, &rc);
  EXPECT_EQ(rc, 0);
  return b;
}

// ---- header -----------------------------------------------------------------

TEST(MessageHeader, HeaderOnlyMessageIsNineBytesInVersion6AndPaddedTo22InVersion1) {
  NuvLUMMessage m(RequestSync, 6);
  // Type 8, the four mark bytes, then the version as 32 bits, high byte first: 1 + 4 + 4 = 9.
  // Version 1 adds 13 zeros to reach 22.
  EXPECT_EQ(Wire(m, 6), (Bytes{0x08, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06}));
  Bytes v1 = {0x08, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x01};
  v1.resize(22, 0);
  EXPECT_EQ(Wire(m, 1), v1);
}

TEST(MessageHeader, OnlyTheListedTypesCarryVersion1Padding) {
  for (int type = -1; type <= 50; ++type) {
    bool padded = type == 5 || type == 8 || type == 16 || type == 19 || type == 21 || type == 23 || type == 43;
    EXPECT_EQ(NuvLUMMessage::HasVersion1Padding(type), padded) << type;
  }
  // 9 is a sync message: ten zero bytes of its own, but no header padding.
  NuvLUMSyncMessage sync(BeginSync, 1);
  Bytes b = Wire(sync, 1);
  ASSERT_GE(b.size(), 9u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 9), (Bytes{0x09, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(b.size(), 22u);  // header, 10 zero bytes, two absent vectors, one zero byte
}

TEST(MessageHeader, MarkIsLUMmOnTheWireAndReversedInFiles) {
  NuvLUMMessage m(InboxSyncDone, 6);
  Bytes wire = Wire(m, 6);
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 5), (Bytes{0x4C, 0x55, 0x4D, 0x6D}));
  // The mark is written like a 32-bit number, so little-endian order turns 4C 55 4D 6D into 6D 4D
  // 55 4C, and version 6 starts with its low byte.
  EXPECT_EQ(File(m, 6), (Bytes{0x15, 0x6D, 0x4D, 0x55, 0x4C, 0x06, 0x00, 0x00, 0x00}));
}

TEST(MessageHeader, TypeNames) {
  EXPECT_STREQ(NuvLUMMessage::TypeToName(1), "NewMail");
  EXPECT_STREQ(NuvLUMMessage::TypeToName(12), "SendAck");
  EXPECT_STREQ(NuvLUMMessage::TypeToName(21), "InboxSyncDone");
  EXPECT_STREQ(NuvLUMMessage::TypeToName(38), "ApptChangeDetected");
  EXPECT_STREQ(NuvLUMMessage::TypeToName(49), "InstallationRequestWithProps");
  for (int code : {-128, -1, 0, 5, 13, 14, 17, 18, 50, 255}) EXPECT_STREQ(NuvLUMMessage::TypeToName(code), "UnknownType");
  // Until a real type is assigned the message holds 5, a code that has no name and that the
  // factory refuses when it reads one.
  NuvLUMAppointmentMessage unassigned;
  EXPECT_EQ(unassigned.type, 5);
  EXPECT_EQ(unassigned.version, 6);
  EXPECT_STREQ(unassigned.GetTypeName(), "UnknownType");
}

// ---- factory ----------------------------------------------------------------

struct FactoryRow {
  const char* what;
  Bytes bytes;
  int error;
};

TEST(MessageFactory, RefusesBrokenHeadersWithTheirCodes) {
  // The rows follow the checks: mark, version, type, body. The row with type 5 and version 7 fixes
  // part of that order, as both are wrong and the version error wins. A short mark and a short
  // version give different codes. Byte 0x80 is taken as a signed number, -128.
  const FactoryRow rows[] = {
      {"empty input", {}, KIV_E_NOT_FOUND},
      {"type byte only", {0x08}, KIV_E_NOT_FOUND},
      {"mark cut short", {0x08, 0x4C, 0x55, 0x4D}, KIV_E_NOT_FOUND},
      {"file-form mark on the wire", {0x08, 0x6D, 0x4D, 0x55, 0x4C, 0x00, 0x00, 0x00, 0x06}, KIV_E_NOT_FOUND},
      {"version cut short", {0x08, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00}, KIV_E_NO_MEMORY},
      {"version 7", {0x08, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x07}, KIV_E_VERSION},
      {"version 7 before the type is looked at", {0x05, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x07}, KIV_E_VERSION},
      {"type 5", {0x05, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06}, KIV_E_BAD_NAME},
      {"type 0", {0x00, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06}, KIV_E_BAD_NAME},
      {"type 13", {0x0D, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06}, KIV_E_BAD_NAME},
      {"type 50", {0x32, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06}, KIV_E_BAD_NAME},
      {"type byte 0x80 reads as negative", {0x80, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06}, KIV_E_BAD_NAME},
      {"body ends early", {0x02, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00}, KIV_E_NO_MEMORY},
  };
  for (const FactoryRow& row : rows) {
    int error = -1;
    EXPECT_EQ(samples::ReadWire(row.bytes, &error), nullptr) << row.what;
    EXPECT_EQ(error, row.error) << row.what;
  }
}

TEST(MessageFactory, Version0AndNegativeVersionsAreReadWithoutVersionGatedParts) {
  for (int version : {0, -3}) {
    // A sync message without the version-1 zeros, the third or the fourth vector.
    WireWriter w;
    // The version limit works only upwards: 7 is refused, while 0 and -3 are read. The layout is
    // then two vectors directly after the header, and consumed shows that the reader looks for
    // nothing more.
    w.Header(BeginSync, version).IntVector(version, {4, 5}).IntVector(version, {6});
    int error = -1;
    int32_t consumed = 0;
    std::unique_ptr<NuvLUMMessage> m = samples::ReadWire(w.bytes, &error, &consumed);
    ASSERT_NE(m, nullptr) << version;
    EXPECT_EQ(consumed, static_cast<int32_t>(w.bytes.size()));
    EXPECT_EQ(m->version, version);
    auto* sync = dynamic_cast<NuvLUMSyncMessage*>(m.get());
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->first.Count(), 2);
    EXPECT_EQ(sync->second.Count(), 1);
    EXPECT_EQ(sync->third.Count(), 0);
  }
}

TEST(MessageFactory, BeginCalendarSyncIsASyncMessageBelowVersion5) {
  WireWriter w;
  // Version 4 has three vectors that are kept and a fourth, here just a zero count. The fourth
  // must be read even though it is dropped, or consumed would stop short of the message's end.
  w.Header(BeginCalendarSync, 4).IntVector(4, {1}).IntVector(4, {}).IntVector(4, {2, 3}).U32(0);
  int error = -1;
  int32_t consumed = 0;
  std::unique_ptr<NuvLUMMessage> m = samples::ReadWire(w.bytes, &error, &consumed);
  auto* sync = dynamic_cast<NuvLUMSyncMessage*>(m.get());
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(consumed, static_cast<int32_t>(w.bytes.size()));  // the dropped fourth vector too
  EXPECT_EQ(sync->third.Count(), 2);

  WireWriter header_only;
  header_only.Header(BeginCalendarSync, 5);
  m = samples::ReadWire(header_only.bytes, &error);
  ASSERT_NE(m, nullptr);
  const NuvLUMMessage& header = *m;
  // At version 5 the same type is just a header. The exact type is compared because a sync message
  // is also a NuvLUMMessage, so a cast to the base would prove nothing.
  EXPECT_EQ(typeid(header), typeid(NuvLUMMessage));
}

TEST(MessageFactory, Version1PaddingOfAHeaderOnlyMessageStaysUnread) {
  Bytes b = {0x08, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x01};
  b.resize(22, 0);
  int error = -1;
  int32_t consumed = 0;
  std::unique_ptr<NuvLUMMessage> m = samples::ReadWire(b, &error, &consumed);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, RequestSync);
  EXPECT_EQ(m->version, 1);
  // The writer produces 22 bytes but the reader takes 9, so consumed is not the length of the
  // message as sent.
  EXPECT_EQ(consumed, 9);
}

// ---- body layouts -----------------------------------------------------------

TEST(MessageBodies, ReadDetectedControlMessageInBothForms) {
  NuvLUMMultiArrayMessage m(ReadDetected, 6);
  m.items.SetSize(1);
  const uint8_t id[] = {0x01, 0x02, 0x03};
  m.items[0].Assign(id, 3);
  // After the header come the item count 1, the item's length 3 and its bytes: 9 + 4 + 4 + 3 = 20.
  // The numbers change byte order between the two forms, the item's bytes do not.
  const Bytes file = {0x1E, 0x6D, 0x4D, 0x55, 0x4C, 0x06, 0x00, 0x00, 0x00, 0x01,
                      0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
  const Bytes wire = {0x1E, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06, 0x00,
                      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};
  EXPECT_EQ(File(m, 6), file);
  EXPECT_EQ(Wire(m, 6), wire);
  int error = -1;
  std::unique_ptr<NuvLUMMessage> back = samples::ReadFile(file, &error);
  auto* items = dynamic_cast<NuvLUMMultiArrayMessage*>(back.get());
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->items.Count(), 1);
  EXPECT_TRUE(items->items[0].Equals(m.items[0]));
}

TEST(MessageBodies, Version1BeginSyncWithEmptyVectorsIs22BytesAndReads21) {
  NuvLUMSyncMessage m(BeginSync, 1);
  Bytes b = Wire(m, 1);
  Bytes expected = {0x09, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x01};
  expected.resize(22, 0);
  EXPECT_EQ(b, expected);
  int error = -1;
  int32_t consumed = 0;
  EXPECT_NE(samples::ReadWire(b, &error, &consumed), nullptr);
  // The reader uses the 9 header bytes, 10 zeros and one presence byte for each of two vectors:
  // 21. The last zero that the writer adds is left unread.
  EXPECT_EQ(consumed, 21);
}

TEST(MessageBodies, Version1EncryptionKeyCutShortFailsThere) {
  WireWriter w;
  // After the header come 9 zeros, presence byte 1 and key length 16. The 5 key bytes that are
  // there do not count as consumed, which leaves 23.
  w.Header(SetEncryptionKey, 1).Zeros(9).U8(1).U32(16).Zeros(5);  // 5 of 16 key bytes
  int error = -1;
  int32_t consumed = 0;
  EXPECT_EQ(samples::ReadWire(w.bytes, &error, &consumed), nullptr);
  EXPECT_EQ(error, KIV_E_NO_MEMORY);
  EXPECT_EQ(consumed, 9 + 9 + 1 + 4);  // stopped at the key, nothing read after it
}

TEST(MessageBodies, FolderMessageWrittenAsVersion1StillSays6AndHasNoPresenceByte) {
  NuvLUMFolderMessage m(NewFolder, 1);
  m.name.Assign("A", 2);
  // The length 2 of the name, "A" plus its NUL, follows the version directly. A version 1 vector
  // elsewhere, as in the sync messages, has a presence byte in that place.
  EXPECT_EQ(Wire(m, 1), (Bytes{0x18, 0x4C, 0x55, 0x4D, 0x6D, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 'A',
                               0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(MessageBodies, ForcedVersion6HeaderOfMeetingAndAppointmentMessages) {
  // Kept as peers know it: the header says 6, the body follows the version
  // asked for, so below 5 the flags and iCalendar parts are missing.
  for (int type : {NewMeetingRequest, NewAppointment}) {
    std::unique_ptr<NuvLUMMessage> m = samples::Make(type, 1);
    Bytes b = Wire(*m, 1);
    EXPECT_EQ(b, samples::Expected(type, 1, true));
    EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 9), (Bytes{0x00, 0x00, 0x00, 0x06}));
    // Version 1 form without presence bytes: same length as version 2.
    std::unique_ptr<NuvLUMMessage> m2 = samples::Make(type, 2);
    EXPECT_EQ(Wire(*m2, 2), b);
    // The flags come in with version 3, the iCalendar parts with version 5.
    std::unique_ptr<NuvLUMMessage> m3 = samples::Make(type, 3);
    std::unique_ptr<NuvLUMMessage> m5 = samples::Make(type, 5);
    // The flags take 8 bytes. The version 5 parts come on top of them, and here it is enough that
    // they add something, so just a lower bound is checked.
    EXPECT_EQ(Wire(*m3, 3).size(), b.size() + 8);
    EXPECT_GT(Wire(*m5, 5).size(), b.size() + 8);
  }
}

TEST(MessageBodies, AppointmentOfVersion4EndsAfterTheExceptionFlag) {
  NuvLUMAppointment a;
  samples::FillAppointment(&a);
  WireWriter w;
  samples::ExpectAppointment(w, 4);
  int rc = -1;
  Bytes b = ical_test::WriteBytesOf(ical_test::Order::kBig, [&](NuvStream& s) { return a.Serialize(s, 4); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(b, w.bytes);
  // Spelled out as literal bytes, so this check does not depend on the sample helper: two 32-bit
  // fields, both 1, with nothing of the version 5 parts after them.
  EXPECT_EQ(Bytes(b.end() - 8, b.end()), (Bytes{0, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
