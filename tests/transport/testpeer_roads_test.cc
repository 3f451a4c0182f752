// The test peer as the server of the mail roads: scripted NewMail, DeleteMail,
// MarkReadMail, UserSetting and SetEncryptionKey pushes, closes between
// pushes, the event lines that name what each message carries, and a new
// key taken up from the next connection on.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "messages/message.h"
#include "messages/message_classes.h"
#include "peer_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The peer starts with this key in StartPeer. kNewKey differs from it in every byte, so data
// sealed with one cannot pass by chance as data sealed with the other.
const uint8_t kOldKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
// The same sixteen bytes as kNewKey, written as a script needs them. Change both together. The
// tests that look for "a0a1" in the peer's output rely on how this text begins.
const char kNewKeyHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const uint8_t kNewKey[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// The whole message of a payload, read by the factory (or null).
std::unique_ptr<NuvLUMMessage> Read(const Bytes& payload) {
  // The stream reads straight from the payload's bytes, so the payload has to outlive this call.
  NuvBufferStream stream(static_cast<const void*>(payload.data()), static_cast<int32_t>(payload.size()));
  int error = 0;
  std::unique_ptr<NuvLUMMessage> m(NuvLUMMessage::Deserialize(stream, &error));
  // Bytes left over count as a failure just as an error code does: a good message with stray data
  // behind it gives null, not its readable first part.
  if (error != 0 || stream.BytesLeft() != 0) m.reset();
  return m;
}

// Building a std::string from a null pointer is undefined, so a vector without data reads as an
// empty text. Otherwise the text ends at the first zero byte.
std::string Text(const NuvCharVector& v) { return v.data() ? std::string(v.data()) : std::string(); }

// For scripts that have to be good. A refusal marks the calling test as failed and shows the
// parser's message, but the test goes on with whatever was parsed. Scripts that have to be refused
// go to ParseTestPeerScript directly.
TestPeerScript Parse(const std::string& text) {
  TestPeerScript s;
  std::string error;
  EXPECT_TRUE(ParseTestPeerScript(text, "", &s, &error)) << error;
  return s;
}

TEST(TestPeerRoadScriptTest, EachPushIsTheWireMessageItNames) {
  TestPeerScript s = Parse(std::string("push mail --size 2048 42 Hello there\n"
                                       "push mail 7 Short\n"
                                       "push delete 42\n"
                                       "push read -3\n"
                                       "push setting MaximumAge 3\n"
                                       "close\n"
                                       "push key ") +
                           kNewKeyHex + " 9\n" + "push mail 12 monkeys\n");
  // Eight directives give seven pushes, because the close is no push. The indexes below follow
  // from that: 0 and 1 are mails, 2 the delete, 3 the read mark, 4 the setting, 5 the key and 6
  // the last mail.
  ASSERT_EQ(7u, s.pushes.size());

  auto mail = Read(s.pushes[0]);
  ASSERT_TRUE(mail);
  // The type is asserted before the static_cast, which checks nothing itself: on a message of
  // another class the fields read below would be undefined.
  ASSERT_EQ(NewMail, mail->type);
  auto* e = static_cast<NuvLUMEmailMessage*>(mail.get());
  EXPECT_EQ(42, e->mailId);
  EXPECT_EQ("Hello there", Text(e->email.subject));
  // Text stops at a zero byte, so this also shows that the 2048 bytes of filler contain none.
  EXPECT_EQ(2048u, Text(e->email.body).size());
  EXPECT_EQ(7, static_cast<NuvLUMEmailMessage*>(Read(s.pushes[1]).get())->mailId);

  struct Modify {
    size_t push;
    int type;
    int32_t id;
  };
  // The two directives share one message class and differ in type. The id of -3 shows that the
  // sign survives the trip through the payload.
  for (const Modify& m : {Modify{2, DeleteMail, 42}, Modify{3, MarkReadMail, -3}}) {
    auto message = Read(s.pushes[m.push]);
    ASSERT_TRUE(message);
    EXPECT_EQ(m.type, message->type);
    EXPECT_EQ(m.id, static_cast<NuvLUMModifyMessage*>(message.get())->id);
  }

  auto setting = Read(s.pushes[4]);
  ASSERT_TRUE(setting);
  ASSERT_EQ(UserSetting, setting->type);
  auto* p = static_cast<NuvLUMPropertiesMessage*>(setting.get());
  ASSERT_EQ(1, p->properties.Count());
  EXPECT_EQ("MaximumAge", Text(p->properties[0].name));
  EXPECT_EQ("3", Text(p->properties[0].value));

  // The close comes after the five pushes before it.
  EXPECT_EQ(std::vector<size_t>{5}, s.close_before);

  auto key = Read(s.pushes[5]);
  ASSERT_TRUE(key);
  ASSERT_EQ(SetEncryptionKey, key->type);
  auto* k = static_cast<NuvLUMEncryptionMessage*>(key.get());
  ASSERT_EQ(16u, k->key.size());
  EXPECT_EQ(0, std::memcmp(kNewKey, k->key.data(), 16));
  EXPECT_EQ(9, k->sequence);
  ASSERT_EQ(1u, s.key_changes.size());
  // A key change names its push by index in s.pushes. It is 5 here, the same number as in
  // close_before, since the close stands directly before the key.
  EXPECT_EQ(5u, s.key_changes[0].push);
  EXPECT_EQ(9u, s.key_changes[0].sequence);

  // A subject that starts with a number keeps the id form.
  auto last = Read(s.pushes[6]);
  EXPECT_EQ(12, static_cast<NuvLUMEmailMessage*>(last.get())->mailId);
  EXPECT_EQ("monkeys", Text(static_cast<NuvLUMEmailMessage*>(last.get())->email.subject));
}

TEST(TestPeerRoadScriptTest, MalformedRoadDirectivesAreRefusedWithTheirLine) {
  // One broken rule a row, among them a missing id, a letter after the digits, a number too large
  // for 32 bits, a setting without a value, a short key, a key without its sequence, and a word
  // after close.
  for (const char* bad : {"push delete", "push delete 4x", "push read 99999999999", "push setting OnlyAName",
                          "push key 0011 1", "push key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "push key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf -1",
                          "push mail --size -1 1 s", "push mail --size 10 Subject only", "close now"}) {
    SCOPED_TRACE(bad);
    TestPeerScript s;
    std::string error;
    EXPECT_FALSE(ParseTestPeerScript(std::string("# a comment\n") + bad + "\n", "", &s, &error));
    EXPECT_EQ(0u, error.find("line 2:")) << error;
  }
}

// atoi took "5x" as 5, "abc" as 0 and wrapped numbers past int's range;
// strtoul took "-0" and "+5"; a mistyped line was echoed whole, key and all.
TEST(TestPeerRoadScriptTest, RegressionNumbersAreWholeAndInRange) {
  // Some values sit just past a limit: 2147483648 is one more than a signed 32-bit number can
  // take, and 4294967297 would wrap to 1 and look valid if it were cut to 32 bits.
  for (const char* bad : {"ack withhold 5x", "ack withhold 99999999999", "ack close-after +2", "ack withhold",
                          "keepalive abc", "keepalive", "keepalive 99999999999", "keepalive 10ms",
                          "sendack withhold 2x", "sendack withhold 4294967297", "push delete +4", "push read 0x10",
                          "push key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf +1", "push key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 2147483648",
                          "push mail --size 16777217 1 s", "push mail --size 1e3 1 s", "push file /dev/zero"}) {
    SCOPED_TRACE(bad);
    TestPeerScript s;
    std::string error;
    EXPECT_FALSE(ParseTestPeerScript(bad, "", &s, &error));
    EXPECT_EQ(0u, error.find("line 1:")) << error;
  }
  TestPeerScript s;
  std::string error;
  // The accepted side of the same limits: 2147483647 is taken where 2147483648 was refused, and a
  // keepalive of 0 is a valid value although a missing one is an error.
  ASSERT_TRUE(ParseTestPeerScript("ack withhold 2147483647\nkeepalive 0\nsendack withhold 1\n"
                                  "push key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 2147483647\n",
                                  "", &s, &error))
      << error;
  EXPECT_EQ(2147483647, s.ack_n);
  EXPECT_EQ(0, s.keepalive_ms);
  EXPECT_EQ(2147483647u, s.key_changes[0].sequence);

  // The whole error text is compared, so nothing after the two directive words may appear in it.
  // That keeps a key out of the message when its directive is mistyped.
  EXPECT_FALSE(ParseTestPeerScript("push keys a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 1", "", &s, &error));
  EXPECT_EQ("line 1: unknown directive 'push keys'", error);
}

TEST(TestPeerEventLineTest, NamesWhatEachMessageCarriesAndNeverTheKey) {
  struct Case {
    Bytes payload;
    std::string expected;
  };
  const Case cases[] = {
      {BuildMailMessage(SendMail, -5, "To \"the\" team", "b"),
       ",\"type\":3,\"message\":\"SendMail\",\"bytes\":" },
      {BuildModifyMessage(DeleteMail, 42), ",\"message\":\"DeleteMail\",\"bytes\":"},
      {BuildSettingMessage("FilterThreshold", "2"), ",\"message\":\"UserSetting\",\"bytes\":"},
      {BuildKeyMessage(kNewKey, 9), ",\"message\":\"SetEncryptionKey\",\"bytes\":"},
  };
  // Row i of this table belongs to row i of cases; a case added to one needs its partner in the
  // other.
  const char* details[] = {",\"mail_id\":-5,\"subject\":\"To \\\"the\\\" team\"", ",\"id\":42",
                           ",\"names\":[\"FilterThreshold\"]", ",\"sequence\":9"};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].expected);
    ASSERT_FALSE(cases[i].payload.empty());
    const std::string fields = PayloadFields(cases[i].payload.data(), cases[i].payload.size());
    EXPECT_NE(std::string::npos, fields.find(cases[i].expected)) << fields;
    // The detail has to be the very end of the fields. With 60 characters of fields and a detail
    // of 9, the last match must start at 51.
    EXPECT_EQ(fields.size() - std::strlen(details[i]), fields.rfind(details[i])) << fields;
    EXPECT_EQ(std::string::npos, fields.find("a0a1")) << fields;
    EXPECT_EQ(std::string::npos, fields.find("\"2\"")) << "a setting's value stays out: " << fields;
  }
  const Bytes junk = {'x', 'L', 'U', 'M', 'm', 0, 0};
  // The letter 'x' is 120, so the type is still given for bytes that are no message, while the
  // name becomes null and 7 is the plain payload size.
  EXPECT_EQ(",\"type\":120,\"message\":null,\"bytes\":7", PayloadFields(junk.data(), junk.size()));
}

// Plays a script from a running peer to a device and compares what arrived with what the peer
// counted and logged. The order is StartPeer, NewDevice, ConnectAndRegister. A second NewDevice
// starts with an empty history, while the peer carries on where its script stood.
class PeerRoadsTest : public PeerFixture {
 protected:
  void StartPeer(const TestPeerScript& script) {
    peer_ = std::make_unique<TestPeer>(&env_, PeerOptions(kOldKey, true), script);
    ASSERT_EQ(0, peer_->Start());
  }

  // A device side with its own key and sequence, keeping its history.
  void NewDevice(const uint8_t key[16], uint32_t sequence, bool auto_ack = true) {
    // The qualified name is needed, because this method hides the fixture's method of the same
    // name.
    PeerFixture::NewDevice(key, sequence, auto_ack, true);
  }

  std::vector<int> ReceivedTypes() const {
    std::vector<int> types;
    for (const Bytes& p : device_->received()) types.push_back(PayloadMessageType(p.data(), p.size()));
    return types;
  }

  int PeerEvents(const std::string& event) const {
    int n = 0;
    // The closing quote is part of the search, so an event whose name merely begins with the
    // wanted one is not counted. Each matching line adds one.
    for (const std::string& line : peer_->lines()) n += line.find("\"event\":\"" + event + "\"") != std::string::npos;
    return n;
  }
};

TEST_F(PeerRoadsTest, ScriptedCloseSplitsThePushesOverTwoConnections) {
  StartPeer(Parse("push mail 1 First\npush read 1\nclose\npush delete 1\n"));
  NewDevice(kOldKey, 1);
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return device_->Count(TRANSPORT_DISCONNECTED) == 1; }));
  EXPECT_EQ((std::vector<int>{NewMail, MarkReadMail}), ReceivedTypes());
  EXPECT_EQ(1, PeerEvents("closed"));

  ConnectAndRegister();
  // Both ends are waited for: the peer has no pushes left and the device has seen the end of the
  // data. Device and history are the same as before, so the new type is appended to the first two.
  ASSERT_TRUE(RunUntil([&] { return peer_->done_pushing() && device_->Count(TRANSPORT_NO_MORE_DATA) == 1; }));
  EXPECT_EQ((std::vector<int>{NewMail, MarkReadMail, DeleteMail}), ReceivedTypes());
  EXPECT_EQ(3, peer_->pushes_acked());
  EXPECT_EQ(1, PeerEvents("closed")) << "each close happens once";
}

TEST_F(PeerRoadsTest, AcknowledgedKeyIsTakenUpOnTheNextConnection) {
  StartPeer(Parse(std::string("push key ") + kNewKeyHex + " 9\npush mail 2 Same link\nclose\npush mail 3 New key\n"));
  NewDevice(kOldKey, 1);
  ConnectAndRegister();
  // The running link keeps its key: the mail after the key still reads.
  ASSERT_TRUE(RunUntil([&] { return device_->Count(TRANSPORT_DISCONNECTED) == 1; }));
  EXPECT_EQ((std::vector<int>{SetEncryptionKey, NewMail}), ReceivedTypes());
  // The key has been acknowledged by now but does not count as taken up, because no connection has
  // followed yet.
  EXPECT_EQ(0, peer_->keys_taken_up());

  // The device switches to the pushed key and sequence number, as its owner would after reading
  // the message. Its history is new, so the single mail below is the one sent under the new key.
  NewDevice(kNewKey, 9);
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return device_->received().size() == 1 && peer_->done_pushing(); }));
  EXPECT_EQ(1, peer_->keys_taken_up());
  EXPECT_TRUE(device_->recv_errors().empty());
  EXPECT_EQ((std::vector<int>{NewMail}), ReceivedTypes());
  ASSERT_EQ(2u, peer_->registrations().size());
  EXPECT_EQ(9u, peer_->registrations()[1].sequence);
  for (const std::string& line : peer_->lines()) EXPECT_EQ(std::string::npos, line.find("a0a1")) << line;
}

TEST_F(PeerRoadsTest, KeyLeftUnacknowledgedIsNotTakenUp) {
  StartPeer(Parse(std::string("push key ") + kNewKeyHex + " 9\npush mail 2 Old key still\n"));
  // Without acknowledgements the peer stays at its first push, so one message arrives and the mail
  // behind it does not.
  NewDevice(kOldKey, 1, /*auto_ack=*/false);
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return device_->received().size() == 1; }));
  // Refused (not docked): closed without an ack, registered again no-resend.
  device_->Disconnect();
  NewDevice(kOldKey, 1);
  ConnectAndRegister(true);
  ASSERT_TRUE(RunUntil([&] { return peer_->done_pushing(); }));
  EXPECT_EQ(0, peer_->keys_taken_up());
  // The no-resend registration makes the peer drop the key push instead of repeating it. The mail
  // is therefore the first thing the second device receives, and it reads under the old key.
  EXPECT_EQ(1, peer_->pushes_dropped());
  EXPECT_EQ(6u, peer_->registrations()[1].opcode);
  EXPECT_EQ((std::vector<int>{NewMail}), ReceivedTypes());
  EXPECT_TRUE(device_->recv_errors().empty());
}

}  // namespace
