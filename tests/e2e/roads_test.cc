// The controller program end to end against the test peer, as processes in
// real time: registration, the received and the sent road of a mail, a
// pushed setting, the user's read and delete, provisioning on the first
// start, a new key outside the cradle, and the orderly stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_device.h"

namespace {

constexpr int kWaitMs = 15000;
// A link closed outside the cradle is given 30 s before the next connection.
constexpr int kClosingWaitMs = 45000;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(device_.Prepare()); }

  // Peer with the script, provisioned registry, controller started.
  void Start(const std::string& script, const E2eProvision& p = E2eProvision()) {
    ASSERT_TRUE(device_.StartPeer(script));
    ASSERT_TRUE(device_.Provision(p));
    ASSERT_TRUE(device_.StartController());
  }

  void WaitRegistered(int count = 1) {
    ASSERT_TRUE(device_.WaitFor([&] { return device_.PeerCount({"\"event\":\"registered\""}) >= count; }, kWaitMs))
        << device_.PeerLog();
  }

  // The orderly stop, checked by every test.
  void TearDown() override {
    if (!device_.controller_running()) return;
    ChildExit exit;
    EXPECT_TRUE(device_.StopController(&exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(0, exit.code);
  }

  TempDeviceRoot root_;
  E2eDevice device_{root_};
};

TEST_F(EndToEnd, RegistersWithItsAddressUserAndSequence) {
  Start("");
  WaitRegistered();
  EXPECT_EQ(1, device_.PeerCount({"\"event\":\"registered\"", "\"opcode\":1", "\"sequence\":7",
                                  std::string("\"from\":\"") + kE2eDeviceAddress + "\""}))
      << device_.PeerLog();
  // Nothing to push: the peer ends with no-more-data and the link stays usable.
  EXPECT_TRUE(device_.WaitFor([&] { return device_.PeerCount({"\"event\":\"no_more_data_sent\""}) >= 1; }, kWaitMs));
}

TEST_F(EndToEnd, PushedNewMailLandsInTheInboxOnceAndIsAcknowledged) {
  Start("push mail 101 Quarterly figures\npush mail --size 2048 102 A longer one\n");
  ASSERT_TRUE(device_.WaitFor([&] { return device_.PeerCount({"\"event\":\"ack_received\""}) == 2; }, kWaitMs))
      << device_.PeerLog();
  EXPECT_EQ((std::vector<std::string>{"A longer one", "Quarterly figures"}), device_.Subjects("Inbox"));
  // Applied before acknowledged: the mail is there when the peer has the ack.
  EXPECT_EQ(0, device_.Tool("map check 'Kavro Mail\\TovMap.bin'"));
}

TEST_F(EndToEnd, PushedUserSettingChangesTheRegistryAndIsAcknowledged) {
  Start("push setting MaximumAge 3\n");
  ASSERT_TRUE(device_.WaitFor([&] { return device_.PeerCount({"\"event\":\"ack_received\""}) == 1; }, kWaitMs))
      << device_.PeerLog();
  EXPECT_EQ("3", device_.Setting("MaximumAge"));
}

class OutboxEndToEnd : public EndToEnd, public ::testing::WithParamInterface<int> {};

// With AlwaysConnect 1 the link is up anyway; with 0 the Outbox mail opens it.
TEST_P(OutboxEndToEnd, OutboxMailBecomesSendMailAndAfterSendAckSitsInSentItems) {
  std::string id;
  ASSERT_EQ(0, device_.Tool("mail compose Outbox --to bob@example.org --subject 'To the team' --body 'Figures attached.'", &id));
  E2eProvision p;
  p.always_connect = GetParam();
  Start("", p);
  ASSERT_TRUE(device_.WaitFor([&] { return device_.PeerReceived("SendMail", "\"subject\":\"To the team\"") >= 1; },
                              kWaitMs))
      << device_.PeerLog();
  ASSERT_TRUE(device_.WaitFor([&] { return device_.Subjects("Sent Items").size() == 1; }, kWaitMs))
      << device_.PeerLog();
  EXPECT_EQ(std::vector<std::string>{"To the team"}, device_.Subjects("Sent Items"));
  EXPECT_TRUE(device_.List("Outbox").empty());
  // A negative send id, answered by the peer's SendAck carrying it.
  EXPECT_EQ(1, device_.PeerCount({"\"event\":\"data_received\"", "\"message\":\"SendMail\"", "\"mail_id\":-"}));
}

INSTANTIATE_TEST_SUITE_P(AlwaysConnect, OutboxEndToEnd, ::testing::Values(1, 0));

TEST_F(EndToEnd, ReadAndDeleteMadeOnTheDeviceReachThePeer) {
  Start("push mail 201 Read me\npush mail 202 Delete me\n");
  ASSERT_TRUE(device_.WaitFor([&] { return device_.Subjects("Inbox").size() == 2; }, kWaitMs)) << device_.PeerLog();
  const std::string read = device_.EntryOf("Inbox", "Read me");
  const std::string gone = device_.EntryOf("Inbox", "Delete me");
  ASSERT_FALSE(read.empty());
  ASSERT_FALSE(gone.empty());
  // The person's acts in the store, then the Inbox transport's control messages.
  ASSERT_EQ(0, device_.Tool("mail read " + read));
  ASSERT_EQ(0, device_.Tool("queue read " + read));
  ASSERT_EQ(0, device_.Tool("mail delete " + gone));
  ASSERT_EQ(0, device_.Tool("queue delete " + gone));
  ASSERT_TRUE(device_.WaitFor(
      [&] {
        return device_.PeerReceived("MarkReadMail", "\"id\":201") == 1 && device_.PeerReceived("DeleteMail", "\"id\":202") == 1;
      },
      kWaitMs))
      << device_.PeerLog();
}

TEST_F(EndToEnd, FirstStartWithoutAnAddressShowsTheProvisioningCodeAndJournalsAMaskedLaunch) {
  // A fresh device: neither its own nor the server's address.
  E2eProvision p;
  p.local_address = "";
  p.enterprise_address = "";
  Start("", p);
  ASSERT_TRUE(device_.WaitFor([&] { return !device_.Setting("LocalAddress").empty(); }, kWaitMs));
  std::string journal;
  ASSERT_TRUE(device_.WaitFor(
      [&] {
        device_.Tool("ui journal", &journal);
        return journal.find("launch") != std::string::npos;
      },
      kWaitMs))
      << journal;
  // The code: two halves of 23 characters around a dash, shown in the
  // status window's two code lines; the device keeps both out of the journal
  // and of the dialog model it writes.
  const std::string code = device_.Setting("ProvisioningCode");
  ASSERT_EQ(47u, code.size()) << code;
  EXPECT_NE(std::string::npos, journal.find("\"kind\":\"launch\""));
  EXPECT_NE(std::string::npos, journal.find("startPage.do?ac=" + std::string(47, '*'))) << journal;
  std::string dialogs;
  ASSERT_EQ(0, device_.Tool("ui dialogs", &dialogs));
  for (const char* line : {"\"id\":1021,", "\"id\":1022,"}) {
    const size_t at = dialogs.find(line);
    ASSERT_NE(std::string::npos, at) << dialogs;
    const std::string row = dialogs.substr(at, dialogs.find('\n', at) - at);
    EXPECT_NE(std::string::npos, row.find("\"text\":\"*****-*****-*****-*****\"")) << row;
  }
  for (const std::string& half : {code.substr(0, 23), code.substr(24)}) {
    EXPECT_EQ(std::string::npos, journal.find(half));
    EXPECT_EQ(std::string::npos, dialogs.find(half));
  }
}

TEST_F(EndToEnd, UndockedSetEncryptionKeyIsRefusedAndTheNextRegistrationAsksForNoResend) {
  Start("push key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 9\npush mail 301 After the key\n");
  // The link closes, and the machine waits out its closing time (30 s) before it connects again.
  // The peer drops the refused push: its line follows the registration's.
  ASSERT_TRUE(device_.WaitFor(
      [&] {
        return device_.PeerCount({"\"event\":\"registered\"", "\"opcode\":6"}) == 1 &&
               device_.PeerCount({"\"event\":\"dropped\"", "\"push\":0"}) == 1;
      },
      kClosingWaitMs))
      << device_.PeerLog();
  // The key stays; the mail after it arrives on the new link.
  ASSERT_TRUE(device_.WaitFor([&] { return device_.Subjects("Inbox").size() == 1; }, kWaitMs)) << device_.PeerLog();
  EXPECT_EQ(kE2eKeyHex, device_.Setting("EncryptionKey"));
  EXPECT_EQ("7", device_.Setting("SequenceNumber"));
  EXPECT_EQ(0, device_.PeerCount({"\"event\":\"key_taken_up\""}));
}

TEST_F(EndToEnd, DockedSetEncryptionKeyIsStoredAcknowledgedAndAnsweredWithOutboxSyncDone) {
  ASSERT_EQ(0, device_.Tool("ras cradle on"));
  Start("push key a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 9\n");
  ASSERT_TRUE(device_.WaitFor([&] { return device_.Setting("SequenceNumber") == "9"; }, kWaitMs)) << device_.PeerLog();
  EXPECT_EQ("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", device_.Setting("EncryptionKey"));
  EXPECT_EQ(kE2eKeyHex, device_.Setting("DockedEncryptionKey"));
  // The Outbox is empty: the device says so once the key is in.
  ASSERT_TRUE(device_.WaitFor([&] { return device_.PeerReceived("OutboxSyncDone") == 1; }, kWaitMs)) << device_.PeerLog();
  EXPECT_EQ(0, device_.PeerCount({"\"event\":\"registered\"", "\"opcode\":6"}));
  EXPECT_EQ(1, device_.PeerCount({"\"event\":\"ack_received\""}));
}

TEST_F(EndToEnd, SecondStartOnTheSameRootGoesOnFromWhatTheFirstLeft) {
  const std::string mails = "push mail 501 Kept\npush mail 502 Also kept\n";
  Start(mails);
  ASSERT_TRUE(device_.WaitFor([&] { return device_.PeerCount({"\"event\":\"no_more_data_sent\""}) == 1; }, kWaitMs))
      << device_.PeerLog();
  ASSERT_EQ(2u, device_.Subjects("Inbox").size());
  ChildExit exit;
  ASSERT_TRUE(device_.StopController(&exit));
  ASSERT_EQ(0, exit.code);
  device_.StopPeer();
  // The server sends both again (it never saw the first run end) and one more.
  Start(mails + "push mail 503 New\n");
  ASSERT_TRUE(device_.WaitFor([&] { return device_.PeerCount({"\"event\":\"no_more_data_sent\""}) == 2; }, kWaitMs))
      << device_.PeerLog();
  EXPECT_EQ((std::vector<std::string>{"Also kept", "Kept", "New"}), device_.Subjects("Inbox"));
}

TEST_F(EndToEnd, CloseMessageEndsTheControllerInOrder) {
  Start("");
  WaitRegistered();
  ChildExit exit;
  ASSERT_TRUE(device_.StopController(&exit));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(0, exit.code);
  EXPECT_NE(std::string::npos, device_.ControllerLog().find("Tov - quitting"));
  std::string windows;
  ASSERT_EQ(0, device_.Tool("windows", &windows));
  EXPECT_EQ(std::string::npos, windows.find("TOVARINAPP")) << windows;
  // The peer saw the link go.
  EXPECT_TRUE(device_.WaitFor([&] { return device_.PeerCount({"\"event\":\"closed\"", "\"by\":\"device\""}) >= 1; },
                              kWaitMs));
}

}  // namespace
