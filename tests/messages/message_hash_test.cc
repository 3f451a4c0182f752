// Size, hash, dump and log of the wire messages. The hash is a contract with
// the server: a CRC-32 of the version-6 wire form with type byte 29.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "foundation/trace.h"
#include "message_samples.h"
#include "messages/crc_stream.h"
#include "support/device_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A second reference beside ReferenceCrc32, so the expected hash does not rest on one
// implementation. An empty vector gives 0.
uint32_t ZlibCrc(const Bytes& b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

// Reads in binary mode, so the bytes come back as stored. A missing file gives an empty string,
// not an error, so a test that looks for absent text must first prove that something was read.
std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the checksum stream ----------------------------------------------------

TEST(CrcStream, IsTheStandardCrc32OfTheWireOrderBytes) {
  NuvCrcStream s;
  EXPECT_EQ(s.Value(), 0u);
  ASSERT_TRUE(s.Write("123456789", 9));
  EXPECT_EQ(s.Value(), 0xCBF43926u);

  // Integers must enter the checksum high byte first: 0x01020304 counts as 1, 2, 3, 4 and 0x0506
  // as 5, 6. The char adds 7 and true adds a single 1, which gives the eight bytes compared below.
  NuvCrcStream ints;
  EXPECT_TRUE(ints.Write(static_cast<int32_t>(0x01020304)));
  EXPECT_TRUE(ints.Write(static_cast<int16_t>(0x0506)));
  EXPECT_TRUE(ints.Write('\x07'));
  EXPECT_TRUE(ints.Write(true));
  EXPECT_TRUE(ints.Write(static_cast<const void*>(nullptr), 1000));  // adds nothing
  EXPECT_EQ(ints.Value(), ReferenceCrc32({1, 2, 3, 4, 5, 6, 7, 1}));

  char c;
  int32_t i;
  EXPECT_FALSE(ints.Read(&c));
  EXPECT_FALSE(ints.Read(&i));
}

// ---- hash -------------------------------------------------------------------

TEST(MessageHash, IsTheCrcOfTheVersion6WireFormWithTypeByte29) {
  for (int type : samples::AllTypes()) {
    std::unique_ptr<NuvLUMMessage> m = samples::Make(type, 6);
    Bytes wire = samples::Expected(type, 6, true);
    // Byte 0 of the header is the type. Expected puts the real type there, so it is replaced by 29
    // before the reference CRC is taken.
    wire[0] = 29;
    uint32_t hash = m->GetHash();
    EXPECT_EQ(hash, ReferenceCrc32(wire)) << NuvLUMMessage::TypeToName(type);
    EXPECT_EQ(hash, ZlibCrc(wire)) << NuvLUMMessage::TypeToName(type);
    // Computing the hash must leave the message's own type as it was, or a later send would carry
    // the wrong type byte.
    EXPECT_EQ(m->type, type);
  }
}

TEST(MessageHash, NewAndUpdateAppointmentHashAlike) {
  std::unique_ptr<NuvLUMMessage> created = samples::Make(NewAppointment, 6);
  std::unique_ptr<NuvLUMMessage> updated = samples::Make(UpdateAppointment, 6);
  EXPECT_EQ(created->GetHash(), updated->GetHash());
  EXPECT_EQ(created->type, NewAppointment);
  // Any change of content is a new hash.
  static_cast<NuvLUMAppointmentMessage*>(updated.get())->appointment.reminderMinutes = 16;
  // The samples are filled with 15 minutes. Going to 16 alters bits inside one 32-bit field, and a
  // CRC-32 always changes for that, so inequality is certain, not merely likely.
  EXPECT_NE(created->GetHash(), updated->GetHash());
}

TEST(MessageHash, HeaderVersionDoesNotChangeTheHash) {
  // Version 1 would not do for every sample: Make leaves some fields out there, such as the third
  // vector of a sync message, and the content itself would differ.
  for (int type : {NewMail, BeginSync, UserSetting, ReadDetected, SendCalendarUpdates}) {
    EXPECT_EQ(samples::Make(type, 2)->GetHash(), samples::Make(type, 6)->GetHash()) << type;
  }
  NuvLUMMessage v1(RequestSync, 1), v6(RequestSync, 6);
  EXPECT_EQ(v1.GetHash(), v6.GetHash());
}

// ---- size -------------------------------------------------------------------

TEST(MessageSize, HeaderOnlyMessages) {
  EXPECT_EQ(NuvLUMMessage(InboxSyncDone, 6).GetMessageSize(6), 9u);
  // The version passed in decides the size, not the one the message was built with. RequestSync is
  // padded in version 1: 9 header bytes plus 13 of padding make 22.
  EXPECT_EQ(NuvLUMMessage(RequestSync, 6).GetMessageSize(1), 22u);
  EXPECT_EQ(NuvLUMMessage(CalendarSyncDone, 6).GetMessageSize(1), 9u);
}

TEST(MessageSize, AMessageAboveTheLimitHasSize0) {
  // 99 items of 1 MiB and one that makes the message exactly the limit.
  const uint32_t kMiB = 1u << 20;
  std::vector<char> chunk(kMiB, 'x');
  NuvLUMMultiArrayMessage m(ReadDetected, 6);
  ASSERT_TRUE(m.items.SetSize(100));
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(m.items[i].Assign(chunk.data(), kMiB));
  // Header 9, item count 4, a 4-byte length for each of the 100 items, then 99 MiB of data:
  // 103809437 bytes. The limit must lie above this by less than 1 MiB, since last + 1 bytes are
  // taken from chunk.
  const uint32_t fixed = 9 + 4 + 100 * 4 + 99 * kMiB;
  const uint32_t last = static_cast<uint32_t>(kNuvLUMSizeLimit) - fixed;
  ASSERT_TRUE(m.items[99].Assign(chunk.data(), last));
  EXPECT_EQ(m.GetMessageSize(6), static_cast<uint32_t>(kNuvLUMSizeLimit));
  ASSERT_TRUE(m.items[99].Assign(chunk.data(), last + 1));
  EXPECT_EQ(m.GetMessageSize(6), 0u);
}

// ---- dump -------------------------------------------------------------------

class MessageDump : public ::testing::Test {
 protected:
  TempDeviceRoot root_;
};

TEST_F(MessageDump, WritesTheVersion6FileForm) {
  // Built as version 2 to show that the dump ignores it: a version 2 body would lack the flags and
  // the recurrence data that the expected bytes hold.
  std::unique_ptr<NuvLUMMessage> m = samples::Make(UpdateAppointment, 2);
  ASSERT_EQ(m->DumpToFile("Kavro dump.bin"), 0);
  Bytes expected = samples::Expected(UpdateAppointment, 6, false);
  std::string got = ReadHostFile(root_.HostPath("Kavro dump.bin"));
  EXPECT_EQ(Bytes(got.begin(), got.end()), expected);
}

TEST_F(MessageDump, PathThatCannotBeCreatedWritesNothing) {
  NuvLUMMessage m(RequestSync, 6);
  EXPECT_NE(m.DumpToFile("no such folder\\dump.bin"), 0);
  EXPECT_NE(m.DumpToFile("..\\outside.bin"), 0);
  EXPECT_NE(m.DumpToFile(nullptr), 0);
  EXPECT_FALSE(std::ifstream(root_.HostPath("no such folder/dump.bin")).good());
}

TEST_F(MessageDump, EncryptionKeyIsNotDumpedInTheClear) {
  std::unique_ptr<NuvLUMMessage> m = samples::Make(SetEncryptionKey, 6);
  ASSERT_EQ(m->DumpToFile("key.bin"), 0);
  std::string got = ReadHostFile(root_.HostPath("key.bin"));
  // The layout stays (so the dump still reads back), the key bytes are zero.
  WireWriter w(false);
  w.Header(SetEncryptionKey, 6).U32(sizeof(samples::kKey)).Zeros(sizeof(samples::kKey)).I32(42);
  EXPECT_EQ(Bytes(got.begin(), got.end()), w.bytes);
  const std::string key(reinterpret_cast<const char*>(samples::kKey), sizeof(samples::kKey));
  EXPECT_EQ(got.find(key), std::string::npos);
  // The message itself still carries and sends its key.
  int rc;
  Bytes wire = samples::WireBytes(*m, 6, &rc);
  EXPECT_EQ(wire, samples::Expected(SetEncryptionKey, 6, true));
}

// ---- log --------------------------------------------------------------------

class MessageLog : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceSetDefaults(nullptr);
    TraceSetLevel(nullptr, -1, 9);
    TraceOpenFile(nullptr, "TovController.txt", -1, -1);
  }
  // A test that stops at a failed ASSERT may never reach Log(), so the trace is closed here too,
  // while root_ still exists.
  void TearDown() override {
    TraceClose(nullptr);
    TraceSetDefaults(nullptr);
  }
  // Call it once, after the last traced action: it flushes and closes the trace so that the file
  // is complete before it is read, and nothing here reopens it.
  std::string Log() {
    TraceFlushBuffer(nullptr);
    TraceClose(nullptr);
    return ReadHostFile(root_.HostPath("TovController.txt"));
  }
  TempDeviceRoot root_;
};

TEST_F(MessageLog, LinesNameTheTypeAndTheAppointmentFields) {
  NuvLUMModifyMessage ack(SendAck, 6);
  ack.Log(4);
  std::unique_ptr<NuvLUMMessage> appt = samples::Make(UpdateAppointment, 6);
  appt->Log(4);
  // Unset fields must be logged as null or 0. The filled sample has body size 4711 and class 2, so
  // the last line checked below can only come from this message.
  NuvLUMAppointmentMessage empty;
  empty.Log(4);
  std::string log = Log();
  EXPECT_NE(log.find("LUMMessage type: SendAck"), std::string::npos);
  EXPECT_NE(log.find("NuvLUM: NuvLUMAppointmentMessage (UpdateAppointment 6) appointment id 900"), std::string::npos);
  EXPECT_NE(log.find("NuvLUM: Appointment data - location Room 4, startDate Mon, 02 Jun 2025 09:00:00.000"),
            std::string::npos);
  EXPECT_NE(log.find("NuvLUM: Appointment data - categories Work, globalID 8, nMeetingContextId 7"),
            std::string::npos);
  EXPECT_NE(log.find("NuvLUM: Email Data - subject null, dateTime null, bodySize 0, class 0"), std::string::npos);
}

TEST_F(MessageLog, EncryptionKeyNeverReachesTheLog) {
  std::unique_ptr<NuvLUMMessage> m = samples::Make(SetEncryptionKey, 6);
  int rc;
  Bytes wire = samples::WireBytes(*m, 6, &rc);
  int error;
  std::unique_ptr<NuvLUMMessage> back = samples::ReadWire(wire, &error);
  ASSERT_NE(back, nullptr);
  back->Log(1);
  back->GetHash();
  back->GetMessageSize(6);
  back->DumpToFile("key.bin");
  std::string log = Log();
  // An empty log would pass every search below, so the test stops here unless the message was
  // really logged.
  ASSERT_NE(log.find("LUMMessage type: SetEncryptionKey"), std::string::npos);

  const std::string raw(reinterpret_cast<const char*>(samples::kKey), sizeof(samples::kKey));
  EXPECT_EQ(log.find(raw), std::string::npos);
  for (bool upper : {false, true}) {
    std::string hex;
    char digits[3];
    for (uint8_t b : samples::kKey) {
      std::snprintf(digits, sizeof(digits), upper ? "%02X" : "%02x", b);
      hex += digits;
    }
    // Eight digits stand for the first four key bytes, so a shortened dump of the key is caught as
    // well as a full one.
    EXPECT_EQ(log.find(hex.substr(0, 8)), std::string::npos) << hex;
  }
}

}  // namespace
