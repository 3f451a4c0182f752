// The device-side transport against the test peer over loopback.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "messages/appointment_message.h"
#include "messages/message_classes.h"
#include "peer_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Handed to the peer and to the device alike, so both ends hold the same key.
const uint8_t kKey[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class LoopbackTest : public PeerFixture {
 protected:
  // Starts the peer and creates the device but does not connect them. Tests use the gap to queue
  // mails or change the clock before ConnectAndRegister.
  void Start(const TestPeerScript& script, bool auto_ack = true, bool keep_history = true) {
    TestPeerOptions po = PeerOptions(kKey, keep_history);
    po.sequence = 3;
    peer_ = std::make_unique<TestPeer>(&env_, po, script);
    // The port is read only after this call, and a port of 0 would mean the peer is not listening.
    ASSERT_EQ(0, peer_->Start());
    ASSERT_GT(peer_->port(), 0);
    NewDevice(kKey, 0x2A, auto_ack, keep_history);
  }

  // Reconnects after the link went.
  void Reconnect(bool no_resend = false) {
    // Both have to be over, the link marked down and the old connection handle gone, before a new
    // connection is begun.
    ASSERT_TRUE(RunUntil([&] { return !device_->link_up() && !device_->transport()->m_hTC; }));
    ConnectAndRegister(no_resend);
  }
};

TEST_F(LoopbackTest, RegistrationCarriesTheDevicesAddressUserAndSequence) {
  Start(TestPeerScript());
  ConnectAndRegister();
  ASSERT_EQ(1u, peer_->registrations().size());
  const TestPeer::Registration& r = peer_->registrations()[0];
  EXPECT_EQ(1u, r.opcode);
  // The number Start gave the device, not the 3 it gave the peer.
  EXPECT_EQ(0x2Au, r.sequence);
  EXPECT_EQ("device@hand", r.from);
  EXPECT_EQ("alice", r.user);
  // Nothing to push: no-more-data follows the register ack.
  ASSERT_TRUE(RunUntil([&] { return device_->Count(TRANSPORT_NO_MORE_DATA) == 1; }));
  EXPECT_EQ(1, peer_->no_more_data_sent());
}

TEST_F(LoopbackTest, StopAndWaitDataBothWaysWithAcks) {
  TestPeerScript script;
  // Payloads of 6, 106 and 206 bytes; the mails below have 6, 5,006 and 10,006.
  for (int i = 0; i < 3; ++i) script.pushes.push_back(B("push " + std::to_string(i) + std::string(100 * i, 'p')));
  Start(script);
  std::vector<Bytes> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(B("mail " + std::to_string(i) + std::string(5000 * i, 'm')));
    // Queued with no link yet: the device keeps its mails until it has registered.
    device_->Send(sent.back());
  }
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return device_->sends_acked() == 3 && peer_->done_pushing(); }));
  EXPECT_EQ(sent, peer_->received());
  EXPECT_EQ(script.pushes, device_->received());
  EXPECT_EQ(3, peer_->pushes_acked());
  EXPECT_EQ(3, device_->Count(TRANSPORT_ACK_RECEIVED));
  // Needs a wait of its own, since the condition above does not cover the device's own acks.
  ASSERT_TRUE(RunUntil([&] { return device_->Count(TRANSPORT_ACK_SENT) == 3; }));

  // Stop and wait: on each side a data packet leaves only after the ack of
  // the one before, and no-more-data only after the last push's ack.
  for (const std::vector<std::string>* lines : {&device_->lines(), &peer_->lines()}) {
    // Replays each side's log: a data packet sent adds one and an ack received takes one off, so a
    // value of 2 would mean a packet left too early.
    int outstanding = 0;
    for (const std::string& l : *lines) {
      if (l.find("\"data_sent\"") != std::string::npos) ++outstanding;
      if (l.find("\"ack_received\"") != std::string::npos) --outstanding;
      EXPECT_LE(outstanding, 1) << l;
    }
  }
  ASSERT_TRUE(RunUntil([&] { return device_->Count(TRANSPORT_NO_MORE_DATA) == 1; }));
  EXPECT_EQ(1, peer_->no_more_data_sent());
}

TEST_F(LoopbackTest, RegressionLongRunsKeepCountsNotPayloadsOrLines) {
  TestPeerScript script;
  const Bytes big(65536, 'p');
  for (int i = 0; i < 20; ++i) script.pushes.push_back(big);
  Start(script, true, /*keep_history=*/false);
  // The sinks are set before connecting, so the counts cover the whole run.
  int peer_lines = 0, device_lines = 0;
  peer_->SetSink([&](const std::string&) { ++peer_lines; });
  device_->SetSink([&](const std::string&) { ++device_lines; });
  for (int i = 0; i < 20; ++i) device_->Send(big);
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return device_->sends_acked() == 20 && peer_->done_pushing(); }));
  // Waited for separately, as the first condition looks at the device's sends and the peer's
  // progress only.
  ASSERT_TRUE(RunUntil([&] { return device_->received_count() == 20; }));
  EXPECT_EQ(20u, peer_->received_count());
  EXPECT_EQ(20u * 65536u, peer_->received_bytes());
  EXPECT_EQ(20, peer_->pushes_acked());
  // Nothing of the run is held; every line still reached the sinks.
  EXPECT_TRUE(peer_->received().empty());
  EXPECT_TRUE(peer_->lines().empty());
  EXPECT_TRUE(device_->received().empty());
  EXPECT_TRUE(device_->lines().empty());
  // 20 pushes and 20 mails with two lines each make 80. Lines about anything else come on top,
  // hence at least.
  EXPECT_GE(peer_lines, 80);  // per push: data_sent, ack_received; per mail: data_received, ack_sent
  EXPECT_GE(device_lines, 80);
}

TEST_F(LoopbackTest, KeepalivesBothWays) {
  TestPeerScript script;
  script.keepalive_ms = 30;
  Start(script);
  // Installed before connecting, so that the times noted for this link come from the test clock.
  TovComms_SetClockForTest(&ReadTestClock);
  ConnectAndRegister();
  ASSERT_EQ(0, device_->SendKeepalive());
  ASSERT_TRUE(RunUntil([&] { return peer_->keepalives_received() == 1; }));
  // The peer's keepalives are only logged by the device, but they keep its
  // silence deadline moving.
  TestClockMs() += kTovCommsSilenceMs + 5000;
  // The jump goes 5,000 ms past the limit, so the link counts as silent until the peer's next
  // keepalive arrives.
  EXPECT_TRUE(TovComms_HasTimedOut(&env_, device_->transport()));
  ASSERT_TRUE(RunUntil([&] { return !TovComms_HasTimedOut(&env_, device_->transport()); }));
  EXPECT_EQ(0, device_->Count(TRANSPORT_RECV_ERROR));
}

TEST_F(LoopbackTest, WithheldAckAndCloseLeadToAResendOnReconnect) {
  TestPeerScript script;
  script.ack = TestPeerAckPolicy::kCloseAfter;
  // The peer takes the first mail and closes without acknowledging it, so the device cannot tell
  // that it arrived.
  script.ack_n = 1;
  Start(script);
  device_->Send(B("the first mail"));
  device_->Send(B("the second mail"));
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return device_->Count(TRANSPORT_DISCONNECTED) == 1; }));
  EXPECT_EQ(0, device_->sends_acked());
  Reconnect();
  ASSERT_TRUE(RunUntil([&] { return device_->sends_acked() == 2; }));
  // The unacknowledged mail leaves again ahead of the second one, so the peer sees it twice. The
  // second went out only once, as it had still been waiting behind the first.
  EXPECT_EQ((std::vector<Bytes>{B("the first mail"), B("the first mail"), B("the second mail")}), peer_->received());
  EXPECT_EQ(2u, peer_->registrations().size());
}

TEST_F(LoopbackTest, WithheldAckOnAnOpenLinkWaitsForTheOwner) {
  TestPeerScript script;
  script.ack = TestPeerAckPolicy::kWithhold;
  script.ack_n = 1;
  Start(script);
  device_->Send(B("unlucky"));
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return peer_->received().size() == 1; }));
  // Time for an unwanted retry or close: with the link open the device does neither by itself.
  RunFor(100);
  EXPECT_EQ(0, device_->sends_acked());
  EXPECT_TRUE(device_->link_up());
  // The owner's send deadline ends the link; the mail leaves again.
  device_->Disconnect();
  ConnectAndRegister();
  ASSERT_TRUE(RunUntil([&] { return device_->sends_acked() == 1; }));
  // The same mail counted twice, once for each link.
  EXPECT_EQ(2u, peer_->received().size());
}

TEST_F(LoopbackTest, RefusedMessageLeadsToRegisterNoResendAndThePeerDropsIt) {
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "honour" : "ignore");
    TestPeerScript script;
    script.pushes = {B("poison"), B("fine")};
    script.honour_no_resend = honour;
    // Without automatic acks the first push stays unacknowledged, as if its handler had failed.
    Start(script, /*auto_ack=*/false);
    ConnectAndRegister();
    ASSERT_TRUE(RunUntil([&] { return device_->received().size() == 1; }));
    // A handler failed: close without acknowledging, then register no-resend.
    device_->Disconnect();
    ConnectAndRegister(true);
    ASSERT_EQ(2u, peer_->registrations().size());
    // A registration that asks for no resend has opcode 6; a plain one has 1.
    EXPECT_EQ(6u, peer_->registrations()[1].opcode);
    ASSERT_TRUE(RunUntil([&] { return device_->received().size() == 2; }));
    // A peer that honours the request drops the unacknowledged push and goes on to the next. One
    // that ignores it sends the same push again.
    EXPECT_EQ(honour ? B("fine") : B("poison"), device_->received()[1]);
    EXPECT_EQ(honour ? 1 : 0, peer_->pushes_dropped());
    // Both ends go before the next pass, which starts a fresh pair with the other setting.
    device_.reset();
    peer_.reset();
  }
}

TEST_F(LoopbackTest, SilenceLimitWithTheClockMoved) {
  Start(TestPeerScript());
  TovComms_SetClockForTest(&ReadTestClock);
  ConnectAndRegister();
  TovComms* t = device_->transport();
  // Moves the platform clock, forwards here and backwards below. The silence check reads the
  // injected clock, so neither may end the link.
  PlatformSetClockOffsetMs(2 * kTovCommsSilenceMs);
  EXPECT_FALSE(TovComms_HasTimedOut(&env_, t));
  // Turned into a signed value before the minus, so the offset really is negative.
  PlatformSetClockOffsetMs(-static_cast<int64_t>(2 * kTovCommsSilenceMs));
  EXPECT_FALSE(TovComms_HasTimedOut(&env_, t));
  // One millisecond short of the limit is still in time. Two more make the limit plus one, which
  // is too long.
  TestClockMs() += kTovCommsSilenceMs - 1;
  EXPECT_FALSE(TovComms_HasTimedOut(&env_, t));
  TestClockMs() += 2;
  EXPECT_TRUE(TovComms_HasTimedOut(&env_, t));
}

// A meeting message of that type and send id in the wire form.
Bytes MeetingWire(int type, int32_t send_id) {
  NuvLUMMeetingMessage m(type, kNuvLUMCurrentVersion);
  m.mailId = send_id;
  // Sized for the same version that is serialised below, so the stream fills the buffer it is
  // given.
  Bytes wire(m.GetMessageSize(kNuvLUMCurrentVersion));
  NuvBufferStream stream(static_cast<void*>(wire.data()), static_cast<int32_t>(wire.size()));
  EXPECT_EQ(0, m.Serialize(stream, kNuvLUMCurrentVersion));
  return wire;
}

TEST_F(LoopbackTest, SentMailIsAnsweredWithASendAckUnlessWithheld) {
  TestPeerScript script;
  // Counted over sent mails only: -5 is answered, -6 is the second and withheld, the new mail 7
  // does not count, and -8 is answered again.
  script.sendack_withhold = 2;
  Start(script);
  device_->Send(BuildMailMessage(SendMail, -5, "s", "b"));
  device_->Send(MeetingWire(MeetingCancel, -6));  // the second sent mail: withheld
  device_->Send(BuildMailMessage(NewMail, 7, "s", "b"));  // not a sent mail
  device_->Send(MeetingWire(NewMeetingRequest, -8));
  ConnectAndRegister();
  // All four are acknowledged by the transport, the withheld one included; the send ack is a
  // separate message pushed by the peer.
  ASSERT_TRUE(RunUntil([&] { return device_->sends_acked() == 4 && peer_->done_pushing(); }));
  const std::vector<Bytes> answers = {BuildSendAck(-5), BuildSendAck(-8)};
  EXPECT_EQ(answers, device_->received());
  EXPECT_EQ(2, peer_->sendacks_queued());
  EXPECT_EQ(1, peer_->sendacks_withheld());
  // Hand-written: type 12, the mark, version 6, the id (big-endian on the wire).
  EXPECT_EQ((Bytes{12, 'L', 'U', 'M', 'm', 0, 0, 0, 6, 0xFF, 0xFF, 0xFF, 0xFB}), answers[0]);
  int32_t id = 0;
  // A send ack is not itself a sent mail, so no send id is found in it.
  EXPECT_FALSE(PayloadSendId(answers[0].data(), answers[0].size(), &id));
}

TEST(TestPeerScriptTest, Directives) {
  std::string dir = ::testing::TempDir();
  {
    // The inner scope closes the file, so its bytes are on disk before the parser reads them.
    std::ofstream f(dir + "/message.bin", std::ios::binary);
    f << "LUMm-bytes";
  }
  TestPeerScript s;
  std::string error;
  ASSERT_TRUE(ParseTestPeerScript("# comment\n"
                                  "push text hello world\n"
                                  "push hex 01 4c554d6d 00\n"
                                  "push file message.bin\n"
                                  "push mail Quarterly figures\n"
                                  "ack close-after 3\n"
                                  "keepalive 250\n"
                                  "noresend ignore\n"
                                  "sendack withhold 2\n",
                                  dir, &s, &error))
      << error;
  ASSERT_EQ(4u, s.pushes.size());
  EXPECT_EQ(B("hello world"), s.pushes[0]);
  // Blanks between hex digits only separate: 01, 4c554d6d and 00 give six bytes.
  EXPECT_EQ((Bytes{1, 'L', 'U', 'M', 'm', 0}), s.pushes[1]);
  EXPECT_EQ(1, PayloadMessageType(s.pushes[1].data(), s.pushes[1].size()));
  EXPECT_EQ(B("LUMm-bytes"), s.pushes[2]);
  EXPECT_EQ("NewMail", PayloadMessageName(s.pushes[3].data(), s.pushes[3].size()));
  EXPECT_EQ("", PayloadMessageName(s.pushes[1].data(), s.pushes[1].size()));  // the mark alone is no message
  EXPECT_EQ(TestPeerAckPolicy::kCloseAfter, s.ack);
  EXPECT_EQ(3, s.ack_n);
  EXPECT_EQ(250, s.keepalive_ms);
  EXPECT_FALSE(s.honour_no_resend);
  EXPECT_EQ(2, s.sendack_withhold);

  for (const char* bad : {"push hex 0", "push hex zz", "ack withhold 0", "ack sometimes", "keepalive -1",
                          "noresend maybe", "push file does-not-exist.bin", "frobnicate", "sendack withhold 0",
                          "sendack sometimes"}) {
    EXPECT_FALSE(ParseTestPeerScript(bad, dir, &s, &error)) << bad;
    EXPECT_NE(std::string::npos, error.find("line 1")) << bad;
  }
  uint8_t key[16];
  // Exactly 32 hex digits make the 16 bytes; the 4 digits below are refused.
  EXPECT_TRUE(ParseHexKey("000102030405060708090a0b0c0d0e0f", key));
  EXPECT_EQ(15, key[15]);
  EXPECT_FALSE(ParseHexKey("0001", key));
  EXPECT_EQ("\"a\\\"b\\\\c\\u000a\"", JsonText("a\"b\\c\n"));
}

}  // namespace
