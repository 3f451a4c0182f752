// Outbox mail end to end: the real mail store over the message-store
// stand-in and the state machine's own queue, against the test peer over
// the real transport. A mail the device's mail program composed reaches the
// peer as a SendMail (a meeting request as NewMeetingRequest); the peer's
// SendAck moves it to Sent Items; a send the link lost, or a SendAck that
// never came before the controller restarted, sends the mail again under
// its id, and it is moved once.
#include <memory>
#include <string>
#include <vector>

#include "machine_support.h"
#include "mail/mail_store.h"
#include "mail/store_fixture.h"
#include "messages/message_classes.h"
#include "messages/queue_file.h"
#include "platform/registry.h"

namespace {

using mail_test::Bytes;
using mail_test::MessageCount;

class OutboxSendTest : public MachineFixture {
 public:
  void SetUp() override {
    MachineFixture::SetUp();
    NuvMapiSession::Instance();
    ASSERT_EQ(S_OK, PlatformMapiCreateStore(kNuvMapiServiceName));
    ASSERT_EQ(S_OK, NuvMapi_InitialiseSession(nullptr, &session_, &store_));
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_OUTBOX_ENTRYID, &outbox_));
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_SENTMAIL_ENTRYID, &sent_));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const DWORD on = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"SaveSent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), 4));
    RegCloseKey(key);
    ASSERT_NO_FATAL_FAILURE(Restart());
  }
  void TearDown() override {
    if (HasFailure()) {
      TraceFlushBuffer(&env_);
      std::cerr << TraceText();
    }
    sm_.reset();
    mail_.reset();
    for (IMAPIFolder* f : {outbox_, sent_})
      if (f) f->Release();
    if (session_) NuvMapi_CloseSession(nullptr, session_, store_);
    MachineFixture::TearDown();
  }

  // A new mail store, opened, handed to the state machine: the controller
  // restarted (the state machine's own memory aside).
  void Restart() {
    std::unique_ptr<TovMailStore> next(new TovMailStore(&env_, &host_, &owner_, &ids_, nullptr, 300));
    ASSERT_TRUE(next->OpenMailStore());
    sm_->SetMailStore(next.get());
    mail_ = std::move(next);
  }
  // The send ids of the mails the peer received, in order.
  static std::vector<int32_t> SentIds(const TestPeer& peer) {
    std::vector<int32_t> ids;
    for (const std::vector<uint8_t>& p : peer.received()) {
      int32_t id = 0;
      if (PayloadSendId(p.data(), p.size(), &id)) ids.push_back(id);
    }
    return ids;
  }
  // The mail is in Sent Items and nothing waits: no Outbox mail, no sent-map
  // entry, the state machine holds no message.
  bool Settled(int sent = 1) {
    return MessageCount(sent_) == sent && MessageCount(outbox_) == 0 && mail_->sent_map()->IsEmpty() &&
           !sm_->message_being_sent() && sm_->GetState() != TovPaldStWaitSendComplete;
  }

  std::string Where(const TestPeer& peer) {
    return "sendacks " + std::to_string(peer.sendacks_queued()) + " sent " + std::to_string(MessageCount(sent_)) +
           " outbox " + std::to_string(MessageCount(outbox_)) + " map " + std::to_string(mail_->sent_map()->Count()) +
           " state " + std::to_string(sm_->GetState()) + " sending " +
           std::to_string(sm_->message_being_sent() != nullptr);
  }

  mail_test::FakeOwner owner_;
  mail_test::CountingIds ids_;
  std::unique_ptr<TovMailStore> mail_;
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;
  IMAPIFolder* outbox_ = nullptr;
  IMAPIFolder* sent_ = nullptr;
};

TEST_F(OutboxSendTest, AnOutboxMailReachesThePeerAsSendMailAndItsSendAckMovesItToSentItems) {
  ASSERT_FALSE(mail_test::ComposeInOutbox("--to ann@example.org --subject Lunch --body 'At noon'").empty());
  ASSERT_FALSE(mail_test::ComposeInOutbox("--to ann@example.org --subject Review --body Agenda "
                                          "--class IPM.Schedule.Meeting.Request")
                   .empty());
  TestPeer* peer = AddPeer(TestPeerScript(), kWirelessKey);
  sm_->PostEvent(TovPaldEvSendMessage);
  ASSERT_TRUE(RunUntil([&] { return peer->sendacks_queued() == 2 && Settled(2); })) << Where(*peer);
  ASSERT_EQ(2u, peer->received().size());
  EXPECT_EQ("NewMeetingRequest", PayloadMessageName(peer->received()[1].data(), peer->received()[1].size()));
  EXPECT_EQ((std::vector<int32_t>{-1, -2}), SentIds(*peer));
  const std::vector<uint8_t>& wire = peer->received()[0];
  NuvBufferStream stream(static_cast<const void*>(wire.data()), static_cast<int32_t>(wire.size()));
  int error = 0;
  std::unique_ptr<NuvLUMMessage> m(NuvLUMMessage::Deserialize(stream, &error));
  ASSERT_TRUE(m && error == 0);
  ASSERT_EQ(SendMail, m->type);
  const auto& mail = static_cast<const NuvLUMEmailMessage&>(*m);
  EXPECT_EQ(-1, mail.mailId);
  EXPECT_STREQ("Lunch", mail.email.subject.data());
  EXPECT_STREQ("At noon", mail.email.body.data());
  ASSERT_EQ(1, mail.email.to.Count());
  EXPECT_STREQ("ann@example.org", mail.email.to[0].emailAddress.data());
}

TEST_F(OutboxSendTest, ASendTheLinkLostGoesAgainOnTheNextConnectionAndIsMovedOnce) {
  ASSERT_FALSE(mail_test::ComposeInOutbox("--to ann@example.org --subject Again --body b").empty());
  TestPeerScript script;
  script.ack = TestPeerAckPolicy::kCloseAfter;  // the first data packet: no ack, link closed
  script.ack_n = 1;
  TestPeer* peer = AddPeer(script, kWirelessKey);
  sm_->PostEvent(TovPaldEvSendMessage);
  ASSERT_TRUE(RunUntil([&] { return peer->closes() >= 1; }));
  ASSERT_TRUE(RunUntil([&] { return peer->sendacks_queued() == 1 && Settled(); })) << Where(*peer);
  const std::vector<int32_t> ids = SentIds(*peer);
  ASSERT_EQ(2u, ids.size());
  EXPECT_EQ(ids[0], ids[1]) << "under the same send id";
  EXPECT_GE(peer->connections(), 2);
  EXPECT_EQ(1, MessageCount(sent_));
}

TEST_F(OutboxSendTest, AfterARestartWithoutTheSendAckTheMailGoesAgainUnderItsIdAndIsMovedOnce) {
  ASSERT_FALSE(mail_test::ComposeInOutbox("--to ann@example.org --subject Restart --body b").empty());
  TestPeerScript script;
  script.sendack_withhold = 1;
  TestPeer* peer = AddPeer(script, kWirelessKey);
  sm_->PostEvent(TovPaldEvSendMessage);
  ASSERT_TRUE(RunUntil([&] { return peer->sendacks_withheld() == 1 && mail_->CountSendMail() == 0; }));
  EXPECT_EQ(1, MessageCount(outbox_)) << "sent, not acknowledged";
  ASSERT_TRUE(RunUntil([&] { return sm_->GetState() == TovPaldStClosingIP; }));
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(1, mail_->CountSendMail());
  Advance(kTovClosingMs);
  sm_->PostEvent(TovPaldEvSendMessage);
  ASSERT_TRUE(RunUntil([&] { return peer->sendacks_queued() == 1 && Settled(); })) << Where(*peer);
  const std::vector<int32_t> ids = SentIds(*peer);
  ASSERT_EQ(2u, ids.size());
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(1, MessageCount(sent_));
}

TEST_F(OutboxSendTest, RegressionAnOutboxMailThatCannotBeSentLetsQueuedFilesGoAndTheLinkClose) {
  ASSERT_FALSE(mail_test::ComposeInOutbox("--to ann@example.org --subject Stuck --body b").empty());
  NuvLUMPropertiesMessage settings(UserSetting, kNuvLUMCurrentVersion);
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, &settings, false));
  // The mail never opens: before the fix it was picked on every step ahead
  // of the file, and the link never went idle.
  mail_test::FailNext("OpenEntry", MAPI_E_NOT_FOUND, 1000000);
  TestPeer* peer = AddPeer(TestPeerScript(), kWirelessKey);
  sm_->PostEvent(TovPaldEvSendMessage);
  const bool closed = RunUntil([&] { return sm_->GetState() == TovPaldStClosingIP; });
  mail_test::FailNext("OpenEntry", 0, 0);
  ASSERT_TRUE(closed) << Where(*peer);
  ASSERT_EQ(1u, peer->received().size());
  EXPECT_EQ("UserSetting", PayloadMessageName(peer->received()[0].data(), peer->received()[0].size()));
  EXPECT_EQ(1, MessageCount(outbox_)) << "the mail stays for the next start";
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(1, mail_->CountSendMail());
}

}  // namespace
