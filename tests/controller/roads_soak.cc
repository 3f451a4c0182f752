// A soak of the state machine and its roads against the test peer. Its
// own program, for its longer time-out.
#include <iostream>
#include <random>
#include <set>

#include "machine_support.h"
#include "messages/message_classes.h"

namespace {

class RoadsSoakTest : public MachineFixture {};

// The machine against the peer for 2,000 pushed mails and 500 sent ones,
// the peer dropping the link at random moments (a fixed seed, so a failure
// repeats): every pushed mail is applied at least once, every sent one is
// acknowledged exactly once.
TEST_F(RoadsSoakTest, TheLinkDroppedAtRandomMoments) {
  constexpr int kPushed = 2000;
  constexpr int kSent = 500;
  TraceSetLevel(&env_, -1, 1);
  settings_.AlwaysConnect = 1;
  settings_.SendDataRate = 0;
  Apply();
  TestPeerScript script;
  for (int i = 1; i <= kPushed; ++i) script.pushes.push_back(BuildMailMessage(NewMail, i, "soak", "body"));
  TestPeer *peer = AddPeer(script, kWirelessKey);
  for (int i = 0; i < kSent; ++i) store_.outbox.push_back(BuildMailMessage(SendMail, -1 - i, "out", "text"));
  std::set<int32_t> applied;
  store_.on_apply = [&](NuvLUMMessage *m) {
    if (m->type == NewMail) applied.insert(static_cast<NuvLUMEmailMessage *>(m)->mailId);
  };
  std::mt19937 random(21);
  int drops = 0;
  unsigned quiet_slices = 0;
  sm_->PostEvent(TovPaldEvPoll);
  const uint64_t start = PlatformMonotonicMs();
  const uint64_t end = start + 250000;
  while (static_cast<int>(applied.size()) < kPushed || store_.sent < kSent || !peer->done_pushing()) {
    ASSERT_LT(PlatformMonotonicMs(), end) << applied.size() << " applied, " << store_.sent << " sent";
    // A step after every slice that delivered something, and now and then
    // (the controller's timer), so the queue is not listed in a busy loop.
    bool device_ran = false, peer_ran = false;
    KivBlock(&env_, 0, &device_ran);
    KivBlock(&peer_env_, 0, &peer_ran);
    if (device_ran || ++quiet_slices % 64 == 0) sm_->ProcessState();
    if (sm_->GetState() == TovPaldStWaitSendAck || sm_->GetState() == TovPaldStConnected) {
      if (peer->connected() && drops < 60 && random() % 300 == 0) {
        TovComms_ClosePassive(peer->transport());
        ++drops;
      }
    }
    if (sm_->GetState() == TovPaldStClosingIP || sm_->GetState() == TovPaldStIdle) Advance(kTovClosingMs);
  }
  const double seconds = static_cast<double>(PlatformMonotonicMs() - start) / 1000.0;
  EXPECT_EQ(kSent, store_.sent);
  EXPECT_TRUE(store_.outbox.empty());
  EXPECT_GE(peer->received_count(), static_cast<size_t>(kSent));
  EXPECT_GT(drops, 0);
  std::cout << "soak: " << kPushed << " mails in " << seconds << " s (" << kPushed / seconds << " mails/s), " << kSent
            << " sent, " << drops << " drops, " << peer->connections() << " connections, " << store_.applied.size()
            << " applications\n";
}

}  // namespace
