// The receive and send roads: received messages applied, acknowledged or
// refused, the keys and targets they change, the message being sent and
// its deadline, and the transport's receive errors. Cases about the machine
// alone hand events to its callback; the rest run the real transport
// against the test peer on a sibling platform context.
#include "machine_support.h"
#include "messages/message_classes.h"

namespace {

// Feeds messages, acknowledgements and errors to the state machine and checks what it leaves
// behind. ConnectSilently brings the machine to its connected state without a real answer, after
// which Event and DataEvent play the transport. The peer cases queue pushes in a script and pump
// both ends with RunUntil. Outcomes are read from shared records: the ordered call list in host_,
// the applied types and sent count in store_, and the machine's own state. Waits pass through
// Advance, so a deadline is reached only when a case moves the clock.
const uint8_t kNewKey[16] = {'N', 'E', 'W', 'K', 'E', 'Y', '-', '-', '-', '-', '-', '-', '0', '0', '0', '3'};

// The buffer is sized from GetMessageSize before anything is written, so the result has exactly
// the length the message announces. A failed Serialize is reported, but the bytes are still
// returned.
std::vector<uint8_t> Wire(NuvLUMMessage &m) {
  std::vector<uint8_t> out(m.GetMessageSize(kNuvLUMCurrentVersion));
  NuvBufferStream stream(static_cast<void *>(out.data()), static_cast<int32_t>(out.size()));
  EXPECT_EQ(0, m.Serialize(stream, kNuvLUMCurrentVersion));
  return out;
}

// The size is a parameter so that a key of 15 bytes can be built as well as a proper one of 16.
std::vector<uint8_t> KeyMessage(const uint8_t *key, uint32_t size, int32_t sequence) {
  NuvLUMEncryptionMessage m(SetEncryptionKey, kNuvLUMCurrentVersion);
  m.key.Assign(key, size);
  m.sequence = sequence;
  return Wire(m);
}

std::vector<uint8_t> Mail(int32_t id) { return BuildMailMessage(NewMail, id, "subject", "body"); }

// A SendMail of exactly size bytes on the wire.
std::vector<uint8_t> SendMailOfSize(size_t size) {
  // The message with an empty body measures everything but the body, and size - base characters
  // fill the rest. The size must not be below base, or the unsigned subtraction wraps to a huge
  // length.
  const size_t base = BuildMailMessage(SendMail, -1, "s", "").size();
  std::vector<uint8_t> m = BuildMailMessage(SendMail, -1, "s", std::string(size - base, 'x'));
  EXPECT_EQ(size, m.size());
  return m;
}

// Adds to the machine fixture a server that stays silent and an ordered search in the host's
// calls.
class RoadsTest : public MachineFixture {
 public:
  // A registered connection to a server that never answers.
  void ConnectSilently() {
    // Both ports lead to the silent server, so it is reached whichever of the two targets the
    // machine picks.
    settings_.ServerPort = silent_.port();
    settings_.DockingPort = silent_.port();
    sm_->PostEvent(TovPaldEvPoll);
    ASSERT_TRUE(StepUntil(TovPaldStConnecting, 10));
    // The silent server sends no acknowledgement, so the test hands the machine the event that a
    // real one would cause.
    Event(TRANSPORT_CONNECTED);
    Step();
    ASSERT_EQ(TovPaldStConnected, sm_->GetState());
  }
  // Gives the position of the first exact match at or after from, or npos. Two positions can be
  // compared to prove an order, but npos is the largest size_t, so the later one must be checked
  // for npos first.
  size_t Index(const std::string &call, size_t from = 0) const {
    for (size_t i = from; i < host_.calls.size(); ++i)
      if (host_.calls[i] == call) return i;
    return std::string::npos;
  }

  SilentServer silent_;
};

TEST_F(RoadsTest, TransportReceiveErrors) {
  struct Case {
    uint32_t status;
    uint32_t size;
    const char *box;  // null: none
    bool closes;
    bool no_resend;
  };
  // The two 2006 cases sit on either side of a limit: 20480 bytes (20 x 1024) gives a box and
  // keeps the connection, while one byte more closes it and asks for no resend. A read error
  // closes without a box and leaves resending allowed.
  const Case cases[] = {
      {2006, 20480, "ShowMessageBox #30314 16", false, false},
      {2006, 20481, "ShowMessageBox #30313 16", true, true},
      {UT_E_READ, 100, nullptr, true, false},
      {2009, 0, "ShowMessageBox #30315 64", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.size));
    // Each case needs a fresh machine, because the one before may have closed its transport and
    // set no_resend.
    TearDown();
    SetUp();
    ConnectSilently();
    // Calls made while connecting come before the mark, so only those caused by the error are
    // searched.
    const size_t mark = host_.calls.size();
    Event(TRANSPORT_RECV_ERROR, c.status, c.size);
    if (c.box) {
      EXPECT_NE(std::string::npos, Index(c.box, mark));
    } else {
      EXPECT_TRUE(Calls("ShowMessageBox", mark).empty());
    }
    // Compared as equalities, so a case that must stay open fails if it closes, and the reverse.
    EXPECT_EQ(c.closes, sm_->GetState() == TovPaldStClosingIP);
    EXPECT_EQ(c.closes, sm_->transport() == nullptr);
    EXPECT_EQ(c.no_resend, sm_->no_resend());
  }
}

// The first packet saves Connected as the state to return to. The second arrives in
// WaitSendComplete and must not save that state, or the machine would return to waiting for good.
// Two packets need two ACK_SENT events: after the first one acknowledgement is still being
// written, and only the second restores Connected.
TEST_F(RoadsTest, RegressionTwoDataPacketsBackToBackReturnToTheEarlierState) {
  ConnectSilently();
  DataEvent(TRANSPORT_DATA_RECEIVED, Mail(1));
  DataEvent(TRANSPORT_DATA_RECEIVED, Mail(2));
  EXPECT_EQ(TovPaldStWaitSendComplete, sm_->GetState());
  EXPECT_EQ(TovPaldStConnected, sm_->saved_state());
  Event(TRANSPORT_ACK_SENT);
  EXPECT_EQ(TovPaldStWaitSendComplete, sm_->GetState());
  Event(TRANSPORT_ACK_SENT);
  EXPECT_EQ(TovPaldStConnected, sm_->GetState());
  EXPECT_EQ((std::vector<int>{NewMail, NewMail}), store_.applied);
}

// Two acknowledgements cross here. The machine waits for the server's when a mail arrives, so
// WaitSendAck is saved while its own is written. The server's then releases the message and must
// change the saved state to Connected, or ACK_SENT would return the machine to waiting for
// something that has already come.
TEST_F(RoadsTest, AServerAckWhileOurAckIsWrittenChangesTheStateToReturnTo) {
  ConnectSilently();
  store_.outbox.push_back(SendMailOfSize(300));
  Step();
  ASSERT_EQ(TovPaldStWaitSendAck, sm_->GetState());
  ASSERT_NE(nullptr, sm_->message_being_sent());
  DataEvent(TRANSPORT_DATA_RECEIVED, Mail(1));
  EXPECT_EQ(TovPaldStWaitSendAck, sm_->saved_state());
  Event(TRANSPORT_ACK_RECEIVED);
  EXPECT_EQ(TovPaldStConnected, sm_->saved_state());
  EXPECT_EQ(nullptr, sm_->message_being_sent());
  EXPECT_EQ(1, store_.sent);
  Event(TRANSPORT_ACK_SENT);
  EXPECT_EQ(TovPaldStConnected, sm_->GetState());
}

TEST_F(RoadsTest, RegressionAnAcknowledgementWithNothingBeingSentReleasesNothing) {
  ConnectSilently();
  store_.outbox.push_back(SendMailOfSize(300));
  // The message is only queued; no step has picked it up yet. An acknowledgement now must not
  // count for it, or it would be lost unsent.
  Event(TRANSPORT_ACK_RECEIVED);
  EXPECT_EQ(0, store_.sent);
  EXPECT_EQ(1u, store_.outbox.size());
  Step();
  ASSERT_EQ(TovPaldStWaitSendAck, sm_->GetState());
  Event(TRANSPORT_ACK_RECEIVED);
  // The second acknowledgement finds nothing being sent, so the count stays at 1.
  Event(TRANSPORT_ACK_RECEIVED);
  EXPECT_EQ(1, store_.sent);
  EXPECT_EQ(TovPaldStConnected, sm_->GetState());
}

TEST_F(RoadsTest, AckDeadlineFromLengthAndHeadersAndRegressionClampedTo31Bits) {
  struct Case {
    int32_t rate;
    uint32_t header;
    int64_t expect_after_send;
    int64_t expect_after_header;
  };
  // In the first case 5000 bytes x 20 ms give 100000, and a further 60000 makes 160000. The
  // announced reply of 1000 bytes adds 1000 x 20 = 20000, giving 180000. In the last case only the
  // header's product is too large, so the clamp appears at the second step.
  const Case cases[] = {
      {20, 1000, 160000, 180000},
      // 5000 x 1,000,000 ms overflows 32 bits: the longest wait instead.
      {1000000, 1000, INT32_MAX, INT32_MAX},
      {20, 0xFFFFFFFFu, 160000, INT32_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    TearDown();
    SetUp();
    settings_.SendDataRate = c.rate;
    ConnectSilently();
    store_.outbox.push_back(SendMailOfSize(5000));
    Step();
    ASSERT_EQ(TovPaldStWaitSendAck, sm_->GetState());
    const uint32_t now = KivNow(&env_);
    ASSERT_TRUE(sm_->ack_deadline().set);
    // The sum is cut to 32 bits as the tick is, so the comparison also holds when the deadline
    // lies past the clock's wrap.
    EXPECT_EQ(static_cast<uint32_t>(now + c.expect_after_send), sm_->ack_deadline().tick);
    Event(TRANSPORT_HEADER_RECEIVED, 0, c.header);
    EXPECT_EQ(static_cast<uint32_t>(now + c.expect_after_header), sm_->ack_deadline().tick);
    // Not a moment early.
    Advance(static_cast<uint32_t>(std::min<int64_t>(c.expect_after_header - 1, 3600000)));
    // For 180000 the clock has moved 179999 ms. The clamped cases move one hour, far short of
    // their deadline.
    Step();
    EXPECT_EQ(TovPaldStWaitSendAck, sm_->GetState());
  }
  // The deadline passes: no-ack line and close.
  Advance(INT32_MAX);
  // This is still the machine of the last case, one hour into its INT32_MAX wait, so the deadline
  // is now an hour behind.
  Step();
  EXPECT_EQ(TovPaldStClosingIP, sm_->GetState());
  EXPECT_TRUE(Called("AddLogLineById 30109"));
  // The message survives the close, for the next connection.
  EXPECT_NE(nullptr, sm_->message_being_sent());
}

TEST_F(RoadsTest, SendBufferGrowsToTheLargestMessageAndNeverShrinks) {
  ConnectSilently();
  EXPECT_EQ(kTovSendBufferStart, sm_->send_buffer_capacity());
  // The large message comes first: it raises the capacity to 5000, and the 300 bytes after it must
  // leave it there.
  for (size_t size : {5000u, 300u}) {
    store_.outbox.push_back(SendMailOfSize(size));
    Step();
    ASSERT_EQ(TovPaldStWaitSendAck, sm_->GetState());
    // Without this the machine would still be waiting and would not take the next message.
    Event(TRANSPORT_ACK_RECEIVED);
    EXPECT_EQ(5000, sm_->send_buffer_capacity());
  }
  EXPECT_TRUE(Called("AddLogLineById 30123"));
  EXPECT_TRUE(Called("AddLogLineById 30120"));
}

TEST_F(RoadsTest, AQueuePickThatYieldsNothingLeavesTheStateConnected) {
  ConnectSilently();
  // The tov name makes the file look like a queued message, but its text cannot be read as one.
  // The step must still succeed and must not wait for an acknowledgement of nothing.
  FILE *f = _wfopen(u"\\Kavro Mail\\Messages\\tov00001.tmp", u"wb");
  ASSERT_NE(nullptr, f);
  fputs("not a message", f);
  fclose(f);
  EXPECT_EQ(0, Step());
  EXPECT_EQ(TovPaldStConnected, sm_->GetState());
  EXPECT_EQ(nullptr, sm_->message_being_sent());
}

TEST_F(RoadsTest, RegressionNoResendStaysUntilARegistrationUnderItIsAcknowledged) {
  ConnectSilently();
  // A handler that fails is the way in: the mail is refused, the link closes and no_resend is set.
  store_.apply_result = false;
  DataEvent(TRANSPORT_DATA_RECEIVED, Mail(1));
  ASSERT_TRUE(sm_->no_resend());
  ASSERT_EQ(TovPaldStClosingIP, sm_->GetState());
  store_.apply_result = true;
  Advance(kTovClosingMs);
  sm_->PostEvent(TovPaldEvPoll);
  ASSERT_TRUE(StepUntil(TovPaldStConnecting, 10));
  ASSERT_NE(nullptr, sm_->transport());
  EXPECT_EQ(1, sm_->transport()->no_resend);
  // Never acknowledged: the retry still asks for no resend.
  Advance(kTovConnectMs);
  // The connect time has run out without an acknowledgement, so the request must be repeated.
  Step();
  EXPECT_TRUE(sm_->no_resend());
  EXPECT_EQ(1, sm_->transport()->no_resend);
  // A new transport object after a close asks again.
  sm_->PostEvent(TovPaldEvSuspend);
  // Suspending and enabling gives up the transport object. The flag is kept by the machine and
  // handed to the new transport, so it is not lost with the old one.
  sm_->PostEvent(TovPaldEvEnable);
  Step();
  ASSERT_TRUE(StepUntil(TovPaldStConnecting, 10));
  EXPECT_EQ(1, sm_->transport()->no_resend);
  // Only this event, the acknowledged registration, clears the flag.
  Event(TRANSPORT_CONNECTED);
  EXPECT_FALSE(sm_->no_resend());
}

class RoadsPeerTest : public RoadsTest {};

TEST_F(RoadsPeerTest, NewMailIsAppliedNoticedAndThenAcknowledged) {
  TestPeerScript script;
  script.pushes = {Mail(5)};
  TestPeer *peer = AddPeer(script, kWirelessKey);
  // Starts with a state that the check below does not accept, so a notice that never came would
  // fail it.
  TovPaldStateId state_at_notice = TovPaldStSuspended;
  host_.on_notify = [&] { state_at_notice = sm_->GetState(); };
  sm_->PostEvent(TovPaldEvPoll);
  // The second condition waits until the machine has also finished writing its acknowledgement.
  ASSERT_TRUE(RunUntil([&] { return peer->pushes_acked() == 1 && sm_->GetState() != TovPaldStWaitSendComplete; }));
  EXPECT_EQ((std::vector<int>{NewMail}), store_.applied);
  const size_t applied = Index("store ProcessLUMMessage 1");
  const size_t line = Index("AddLogLineById 30116");
  const size_t notice = Index("NotifyNewMail");
  ASSERT_NE(std::string::npos, notice);
  // Since notice is known to be found, a missing earlier call (npos) fails these comparisons too.
  EXPECT_LT(applied, line);
  EXPECT_LT(line, notice);
  // The acknowledgement went after the notice (it moves the state).
  EXPECT_EQ(TovPaldStConnected, state_at_notice);
  EXPECT_EQ(TovPaldStConnected, sm_->GetState());
  ASSERT_EQ(1u, peer->registrations().size());
  EXPECT_EQ(1u, peer->registrations()[0].opcode);
  EXPECT_EQ(7u, peer->registrations()[0].sequence);
}

TEST_F(RoadsPeerTest, RefusedMessagesAreNotAcknowledgedAndTheNextRegistrationAsksForNoResend) {
  struct Case {
    const char *name;
    std::vector<uint8_t> push;
    bool handler_fails;
  };
  // Carries version 6, not the 5 that is dropped as another version, so it goes on to be read and
  // fails there.
  const std::vector<uint8_t> corrupt = {1, 'L', 'U', 'M', 'm', 0, 0, 0, 6, 0xFF, 0xFF};
  const Case cases[] = {
      {"SetEncryptionKey while not docked", KeyMessage(kNewKey, 16, 99), false},
      {"SetEncryptionKey of 15 bytes", KeyMessage(kNewKey, 15, 99), false},
      {"a handler that fails", Mail(8), true},
      {"a message that cannot be read", corrupt, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    TestPeerScript script;
    script.pushes = {c.push, Mail(9)};
    TestPeer *peer = AddPeer(script, kWirelessKey);
    store_.apply_result = !c.handler_fails;
    store_.on_apply = [&](NuvLUMMessage *m) {
      if (m->type == NewMail && static_cast<NuvLUMEmailMessage *>(m)->mailId == 9) store_.apply_result = true;
    };
    if (c.handler_fails) store_.on_apply = nullptr;
    sm_->PostEvent(TovPaldEvPoll);
    ASSERT_TRUE(RunUntil([&] { return sm_->GetState() == TovPaldStClosingIP; }));
    EXPECT_TRUE(Called("ShowMessageBox #30316 64"));
    EXPECT_TRUE(sm_->no_resend());
    EXPECT_EQ(0, peer->pushes_acked());
    EXPECT_FALSE(Called("StoreKeyAndSequence"));
    // A refused key must leave the live one untouched, or the next connection could not be read by
    // the peer.
    EXPECT_EQ(0, std::memcmp(settings_.EncryptionKey, kWirelessKey, 16));
    // The next connection registers with no-resend; the peer drops the
    // refused push and sends the next.
    store_.apply_result = true;
    Advance(kTovClosingMs);
    // One acknowledgement in all: it is for mail 9, as the refused push is never acknowledged.
    ASSERT_TRUE(RunUntil([&] { return peer->pushes_acked() == 1; }));
    ASSERT_EQ(2u, peer->registrations().size());
    // Opcode 6 is the registration that asks for no resend; an ordinary one has opcode 1.
    EXPECT_EQ(6u, peer->registrations()[1].opcode);
    EXPECT_FALSE(sm_->no_resend());
  }
}

TEST_F(RoadsPeerTest, SetEncryptionKeyWhileDockedIsStoredAndUsedByTheNextConnection) {
  conn_->docked = true;
  TestPeerScript script;
  script.pushes = {KeyMessage(kNewKey, 16, 99)};
  // On the cradle the link uses the docked key, while the pushed key replaces the wireless one.
  TestPeer *docked_peer = AddPeer(script, kDockedKey);
  sm_->PostEvent(TovPaldEvPoll);
  ASSERT_TRUE(RunUntil([&] { return docked_peer->pushes_acked() == 1; }));
  EXPECT_TRUE(Called("store ProcessLUMMessage 15 docked"));
  EXPECT_TRUE(Called("StoreKeyAndSequence"));
  EXPECT_TRUE(Called("AddLogLineById 30119"));
  EXPECT_EQ(0, std::memcmp(settings_.EncryptionKey, kNewKey, 16));
  EXPECT_EQ(99u, settings_.SequenceNumber);
  EXPECT_LT(Index("StoreKeyAndSequence"), host_.calls.size());

  // Off the cradle, the next connection speaks with the new key.
  TestPeerScript next;
  next.pushes = {Mail(11)};
  TestPeer *wireless_peer = AddPeer(next, kNewKey);
  conn_->docked = false;
  // Drops the docked connection, so that the poll has to open a new one with the stored key.
  sm_->PostEvent(TovPaldEvSuspend);
  sm_->PostEvent(TovPaldEvEnable);
  sm_->PostEvent(TovPaldEvPoll);
  ASSERT_TRUE(RunUntil([&] { return wireless_peer->pushes_acked() == 1; }));
  ASSERT_EQ(1u, wireless_peer->registrations().size());
  // The number came with the key message and replaced the earlier one along with the key.
  EXPECT_EQ(99u, wireless_peer->registrations()[0].sequence);
  EXPECT_EQ(NewMail, store_.applied.back());
  // Nothing about the keys reached the trace.
  sm_.reset();
  const std::string trace = TraceText();
  // The test keys are readable text, so a plain search would find them in the trace.
  for (const char *secret : {"NEWKEY", "DOCKEDKEY", "WIRELESSKEY"}) EXPECT_EQ(std::string::npos, trace.find(secret));
}

TEST_F(RoadsPeerTest, AnotherVersionIsAcknowledgedAndDropped) {
  TestPeerScript script;
  // Version 5 and no body. It is acknowledged, so the peer goes on to the mail, but it never
  // reaches the store.
  script.pushes = {{RequestSync, 'L', 'U', 'M', 'm', 0, 0, 0, 5}, Mail(3)};
  TestPeer *peer = AddPeer(script, kWirelessKey);
  sm_->PostEvent(TovPaldEvPoll);
  ASSERT_TRUE(RunUntil([&] { return peer->pushes_acked() == 2; }));
  EXPECT_EQ((std::vector<int>{NewMail}), store_.applied);
  EXPECT_TRUE(Calls("ShowMessageBox").empty());
}

TEST_F(RoadsPeerTest, AfterProvisioningPacketsUnderTheNewAddressesAreAccepted) {
  TestPeerScript script;
  NuvLUMPropertiesMessage provisioning(Provisioning, kNuvLUMCurrentVersion);
  script.pushes = {Wire(provisioning), Mail(4)};
  TestPeer *peer = AddPeer(script, kWirelessKey);
  // The store keeps the provisioned addresses; the server speaks under its
  // new address from then on.
  store_.on_apply = [&](NuvLUMMessage *m) {
    if (m->type != Provisioning) return;
    // Both ends change inside the handler, before the acknowledgement is written. The machine has
    // to take the new peer address from the settings at once, or the packets that follow would not
    // match.
    std::strcpy(settings_.EnterpriseAddress, "server2@peer");
    std::strcpy(peer->transport()->own_address, "server2@peer");
  };
  sm_->PostEvent(TovPaldEvPoll);
  ASSERT_TRUE(RunUntil([&] { return peer->pushes_acked() == 2; }));
  EXPECT_EQ((std::vector<int>{Provisioning, NewMail}), store_.applied);
  EXPECT_STREQ("server2@peer", sm_->transport()->peer_address);
  EXPECT_TRUE(peer->recv_errors().empty());
}

TEST_F(RoadsPeerTest, KeepalivesFollowTheIntervalButNotOnTheCradle) {
  for (bool docked : {false, true}) {
    SCOPED_TRACE(docked);
    TearDown();
    SetUp();
    settings_.AlwaysConnect = 1;
    settings_.KeepaliveInterval = 60;
    Apply();
    conn_->docked = docked;
    TestPeer *peer = AddPeer(TestPeerScript(), docked ? kDockedKey : kWirelessKey);
    sm_->PostEvent(TovPaldEvPoll);
    // Any receive still open would count as traffic, so the interval is measured from a quiet
    // connection.
    ASSERT_TRUE(RunUntil([&] { return sm_->GetState() == TovPaldStConnected && !sm_->receive_pending(); }));
    Advance(59999);
    // The condition is never true, so both ends run for the whole allotted time and a keepalive
    // sent too early would be seen.
    RunUntil([&] { return false; }, 100);
    EXPECT_EQ(0, peer->keepalives_received());
    Advance(1);
    // 59999 + 1 reaches the 60 seconds. Docked, RunUntil must give up and return false; otherwise
    // it returns true as soon as the keepalive arrives.
    EXPECT_EQ(!docked, RunUntil([&] { return peer->keepalives_received() == 1; }, docked ? 300 : 10000));
  }
}

}  // namespace
