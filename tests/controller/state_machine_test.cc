// The connection state machine under the test clock: when the link opens,
// the retries and their limits, the last errors, the server-address
// fallback, power-on delay, suspend, the power decisions and closing.
#include "machine_support.h"

namespace {

// Every test drives sm_ by hand: PostEvent, Event or Advance sets up a condition and Step lets the
// machine act on it, so no real time passes. The helpers use ASSERT, which on failure returns from
// the helper alone; the calling test carries on and usually reports follow-up errors too.
class StateMachineTest : public MachineFixture {
 public:
  void SetUp() override {
    MachineFixture::SetUp();
    ASSERT_GT(server_.port(), 0);
    // Both ports point at the same local server, so a docked and an undocked connection reach the
    // same listener.
    settings_.ServerPort = server_.port();
    settings_.DockingPort = server_.port();
  }
  // Poll, then steps until the registration is awaited.
  void DriveToConnecting() {
    // The poll is the trigger that opens the link; the step limit of 10 turns a stuck machine into
    // a failure instead of an endless loop.
    sm_->PostEvent(TovPaldEvPoll);
    ASSERT_TRUE(StepUntil(TovPaldStConnecting, 10)) << TovPaldState::StateName(sm_->GetState());
  }
  // Four registration time-outs in a row: three retries, then the close.
  void FailFourTimes() {
    // Each round moves the clock exactly to the registration deadline and then lets one step
    // notice it. The caller must already be in Connecting with no retry used up, otherwise the
    // close comes earlier than the fourth round.
    for (int i = 0; i < 4; ++i) {
      Advance(kTovConnectMs);
      Step();
    }
    ASSERT_EQ(TovPaldStClosingIP, sm_->GetState());
  }
  // From ClosingIP back to Connecting.
  void Reopen() {
    // The closing time must pass first, since ClosingIP is not left before it. The poll is posted
    // while still closing and has to survive into Idle, where it opens the link again.
    Advance(kTovClosingMs);
    sm_->PostEvent(TovPaldEvPoll);
    ASSERT_TRUE(StepUntil(TovPaldStIdle, 3));
    ASSERT_TRUE(StepUntil(TovPaldStConnecting, 5));
  }

  // Built with the fixture object and not in SetUp, so tests that call TearDown and SetUp in a
  // loop keep the same server and port.
  SilentServer server_;
};

TEST_F(StateMachineTest, WithoutATriggerTheLinkNeverOpensNotEvenForAQueuedFile) {
  FILE *f = _wfopen(u"\\Kavro Mail\\Messages\\tov00001.tmp", u"wb");
  ASSERT_NE(nullptr, f);
  fputs("queued", f);
  fclose(f);
  sm_->PostEvent(TovPaldEvSendMessage);
  // 25 steps of 10 s give the machine 250 s of simulated time to open the link wrongly.
  for (int i = 0; i < 25; ++i) {
    Advance(10000);
    Step();
  }
  EXPECT_EQ(0, conn_->connects);
  EXPECT_EQ(TovPaldStIdle, sm_->GetState());
  // An Outbox mail is a trigger.
  store_.outbox.push_back(BuildMailMessage(SendMail, -1, "s", "b"));
  sm_->PostEvent(TovPaldEvSendMessage);
  Step();
  EXPECT_EQ(1, conn_->connects);
}

TEST_F(StateMachineTest, AnUnreachableLinkIsTriedFor300SecondsThenOnlyAfterAPollEnableOrPowerOn) {
  const TovPaldEventId reopeners[] = {TovPaldEvPoll, TovPaldEvEnable, TovPaldEvPowerOn};
  settings_.AlwaysConnect = 1;
  Apply();
  // Each connection request now fails at once, so the count of connects is the count of attempts.
  conn_->connect_result = false;
  for (TovPaldEventId reopen : reopeners) {
    SCOPED_TRACE(TovPaldState::EventName(reopen));
    int connects_before = conn_->connects;
    uint32_t elapsed = 0, last_connect_at = 0;
    // The step comes before the advance, so elapsed is the time at which that step ran. In the
    // second and third rounds the window was opened by the event of the round before, slightly
    // earlier than elapsed 0.
    for (; elapsed < 500000; elapsed += 1000) {
      int before = conn_->connects;
      Step();
      if (conn_->connects > before) last_connect_at = elapsed;
      Advance(1000);
    }
    EXPECT_GT(conn_->connects - connects_before, 5);
    EXPECT_LT(last_connect_at, kTovAttemptWindowMs);
    // With a window of 300000 ms the last attempt must fall from 269000 to 299000: attempts go on
    // until near the end, but none starts at or after it.
    EXPECT_GE(last_connect_at, kTovAttemptWindowMs - 31000);
    // Quiet now, until the event opens a new window.
    int quiet = conn_->connects;
    // 40 s is longer than the 31 s gap allowed above, so an attempt that was merely late would
    // still show up here.
    for (int i = 0; i < 40; ++i) {
      Advance(1000);
      Step();
    }
    EXPECT_EQ(quiet, conn_->connects);
    sm_->PostEvent(reopen);
    // Stops at the first new attempt, which is why the count can be checked as exactly one more.
    for (int i = 0; i < 40 && conn_->connects == quiet; ++i) {
      Advance(1000);
      Step();
    }
    EXPECT_EQ(quiet + 1, conn_->connects);
  }
}

TEST_F(StateMachineTest, RegressionAttemptWindowEndingOnTickZeroStillCloses) {
  // The window's end falls exactly on tick 0 after the wrap.
  const DWORD start = 0u - kTovAttemptWindowMs;
  // Unsigned subtraction puts the start 300 s before the wrap, at 4294667296 for a window of
  // 300000 ms. An end time of 0 must still count as a time; if it were read as "no window set",
  // the attempts would never stop.
  PlatformFreezeTick(&start);
  Pump();
  settings_.AlwaysConnect = 1;
  Apply();
  conn_->connect_result = false;
  // 400 s runs well past the window's end, so the count taken afterwards is final and the next 100
  // s must not add to it.
  for (int i = 0; i < 400; ++i) {
    Step();
    Advance(1000);
  }
  const int after_window = conn_->connects;
  for (int i = 0; i < 100; ++i) {
    Advance(1000);
    Step();
  }
  EXPECT_EQ(after_window, conn_->connects);
}

TEST_F(StateMachineTest, RegistrationThatNeverComesIsRetriedAt20_40_60SecondsThenClosed) {
  DriveToConnecting();
  // Each row is one advance and one step; result is what Step returns, and the other fields are
  // read after it. Time adds up over the rows.
  struct Row {
    uint32_t advance;
    int result;
    TovPaldStateId state;
    int reconnects;
    TovPaldLastError error;
  };
  // A deadline counts as reached at exactly 20000 ms: 19999 does nothing, one more millisecond
  // gives the first retry. Step returns the error only in a step that retries, while the last
  // error stays readable in between. The fourth expiry returns 0 and resets the retry count, but
  // keeps the error.
  const Row rows[] = {
      {19999, 0, TovPaldStConnecting, 0, TovPaldErrNone},
      {1, TovPaldErrNoRegistration, TovPaldStConnecting, 1, TovPaldErrNoRegistration},      // 20 s
      {20000, TovPaldErrNoRegistration, TovPaldStConnecting, 2, TovPaldErrNoRegistration},  // 40 s
      {19999, 0, TovPaldStConnecting, 2, TovPaldErrNoRegistration},
      {1, TovPaldErrNoRegistration, TovPaldStConnecting, 3, TovPaldErrNoRegistration},  // 60 s
      {20000, 0, TovPaldStClosingIP, 0, TovPaldErrNoRegistration},                      // 80 s: fourth expiry
  };
  for (const Row &r : rows) {
    Advance(r.advance);
    EXPECT_EQ(r.result, Step());
    EXPECT_EQ(r.state, sm_->GetState());
    EXPECT_EQ(r.reconnects, sm_->reconnect_count());
    EXPECT_EQ(r.error, sm_->GetLastErrorCode());
  }
  EXPECT_EQ(nullptr, sm_->transport());
  // The retries repeat the registration over the link that is already open; they do not ask for a
  // new connection.
  EXPECT_EQ(1, conn_->connects);
}

TEST_F(StateMachineTest, LastErrorsOfEachFailure) {
  // The setups are lambdas without captures, so that they fit a plain function pointer; the
  // fixture is passed in as the argument.
  struct Case {
    const char *name;
    void (*setup)(StateMachineTest *);
    TovPaldLastError error;
    TovPaldStateId state;
  };
  const Case cases[] = {
      {"link reports 0 before the deadline",
       [](StateMachineTest *t) { t->conn_->up_state = CONNECTION_MANAGER_NOT_CONNECTED; }, TovPaldErrNoLink,
       TovPaldStClosingIP},
      {"link still connecting at the get-IP deadline",
       [](StateMachineTest *t) {
         // So large a count keeps the link in its connecting state for the whole case, leaving the
         // deadline as the only way out.
         t->conn_->comes_up_after = 1 << 30;
         t->sm_->PostEvent(TovPaldEvPoll);
         t->Step();
         t->Advance(kTovGetIpMs - 1);
         t->Step();
         EXPECT_EQ(TovPaldStGettingIP, t->sm_->GetState());
         // Brings the clock exactly to the deadline without a step; the shared loop below makes
         // the step that reports the error.
         t->Advance(1);
       },
       TovPaldErrLinkTimeout, TovPaldStClosingIP},
      {"server gone while connecting",
       [](StateMachineTest *t) {
         t->DriveToConnecting();
         t->Event(TRANSPORT_DISCONNECTED);
       },
       TovPaldErrServerLost, TovPaldStConnecting},
      {"no registration in 20 s",
       [](StateMachineTest *t) {
         t->DriveToConnecting();
         t->Advance(kTovConnectMs);
       },
       TovPaldErrNoRegistration, TovPaldStConnecting},
      {"transport object cannot be set up",
       [](StateMachineTest *t) { std::strcpy(t->settings_.ServerIpAddress, "not an address"); },
       TovPaldErrTransportFailed, TovPaldStClosingIP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each case tears down first. The last SetUp is
    // then matched by the framework's own TearDown.
    TearDown();
    SetUp();
    c.setup(this);
    sm_->PostEvent(TovPaldEvPoll);
    // Stops at the first error, so that the state is checked right after the failure and not after
    // the machine has moved on.
    for (int i = 0; i < 3 && sm_->GetLastErrorCode() == TovPaldErrNone; ++i) Step();
    EXPECT_EQ(c.error, sm_->GetLastErrorCode());
    EXPECT_EQ(c.state, sm_->GetState());
  }
}

TEST_F(StateMachineTest, ServerAddressFallsBackToTheResolvedNameAndBack) {
  // The configured address and the one that localhost resolves to differ, so the address in the
  // settings shows which of them is in use.
  std::strcpy(settings_.ServerIpAddress, "127.0.0.2");
  std::strcpy(settings_.ServerName, "localhost");
  DriveToConnecting();
  FailFourTimes();
  EXPECT_STREQ("127.0.0.1", settings_.ServerIpAddress);
  EXPECT_EQ(1, settings_.RelayAddressInUse);
  Reopen();
  ASSERT_NE(nullptr, sm_->transport());
  EXPECT_STREQ("127.0.0.1", sm_->transport()->host);

  // Four more failures bring the configured address back.
  size_t mark = host_.calls.size();
  FailFourTimes();
  EXPECT_TRUE(Called("RestoreServerAddress", mark));
  EXPECT_EQ(0, settings_.RelayAddressInUse);
  std::strcpy(settings_.ServerIpAddress,
              "127.0.0.2");  // what the registry read gives back

  // A registration over the resolved address makes it the configured one.
  Reopen();
  // A further failed round is needed to get back onto the resolved address before the registration
  // can succeed over it.
  FailFourTimes();
  EXPECT_EQ(1, settings_.RelayAddressInUse);
  Reopen();
  mark = host_.calls.size();
  // The transport event is only taken in by the next step. The flag must then clear through a
  // store and not a restore, as the resolved address is now the one to keep.
  Event(TRANSPORT_CONNECTED);
  Step();
  EXPECT_EQ(TovPaldStConnected, sm_->GetState());
  EXPECT_TRUE(Called("StoreServerAddress", mark));
  EXPECT_EQ(0, settings_.RelayAddressInUse);
  EXPECT_FALSE(Called("RestoreServerAddress", mark));
}

TEST_F(StateMachineTest, AnEmptyOrUnresolvableServerNameLeavesTheAddress) {
  // The .invalid ending is reserved and never resolves, so the lookup fails on any network.
  for (const char *name : {"", "no-such-host.invalid"}) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    std::strcpy(settings_.ServerIpAddress, "127.0.0.2");
    std::strcpy(settings_.ServerName, name);
    DriveToConnecting();
    FailFourTimes();
    EXPECT_STREQ("127.0.0.2", settings_.ServerIpAddress);
    EXPECT_EQ(0, settings_.RelayAddressInUse);
  }
}

TEST_F(StateMachineTest, PowerOnDelayLastsPowerOnDelayPlusOneSteps) {
  for (int delay : {0, 2, 10}) {
    SCOPED_TRACE(delay);
    settings_.PowerOnDelay = delay;
    sm_->PostEvent(TovPaldEvPowerOn);
    ASSERT_EQ(TovPaldStPowerOnDelay, sm_->GetState());
    // The delay is counted in steps and the clock is not advanced: a delay of 0 takes 1 step, 2
    // takes 3 and 10 takes 11. The state itself is entered inside PostEvent, before any step.
    int steps = 0;
    while (sm_->GetState() == TovPaldStPowerOnDelay && steps < 100) {
      Step();
      ++steps;
    }
    EXPECT_EQ(delay + 1, steps);
    EXPECT_EQ(TovPaldStIdle, sm_->GetState());
  }
  // A power-on the host reports in a step while connecting: the link is
  // given back after the delay.
  settings_.PowerOnDelay = 1;
  DriveToConnecting();
  host_.just_powered_on = true;
  // This step both notices the power-on and counts towards the delay, so with a delay of 1 the
  // second step ends it. It ends in ClosingIP and not in Idle because a link was open.
  Step();
  EXPECT_EQ(TovPaldStPowerOnDelay, sm_->GetState());
  EXPECT_FALSE(sm_->IsDocked());
  Step();
  EXPECT_EQ(TovPaldStClosingIP, sm_->GetState());
  EXPECT_EQ(nullptr, sm_->transport());
}

TEST_F(StateMachineTest, SuspendDeletesTheTransportAtOnceAndAnnouncesOnlyTheFirstTime) {
  DriveToConnecting();
  Event(TRANSPORT_CONNECTED);
  Step();
  ASSERT_EQ(TovPaldStConnected, sm_->GetState());
  ASSERT_NE(nullptr, sm_->transport());
  size_t mark = host_.calls.size();
  // Suspend takes effect inside PostEvent; the transport must be gone before the call returns,
  // without waiting for a step.
  sm_->PostEvent(TovPaldEvSuspend);
  EXPECT_EQ(nullptr, sm_->transport());
  EXPECT_EQ(TovPaldStSuspended, sm_->GetState());
  sm_->PostEvent(TovPaldEvSuspend);
  EXPECT_EQ(1u, Calls("LoadResourceString 30112", mark).size());
  // A power-on while suspended changes nothing but the attempt window.
  sm_->PostEvent(TovPaldEvPowerOn);
  EXPECT_EQ(TovPaldStSuspended, sm_->GetState());
  for (int i = 0; i < 5; ++i) Step();
  EXPECT_EQ(TovPaldStSuspended, sm_->GetState());
  EXPECT_TRUE(sm_->CanPowerOff());
  // Enable only marks the wish to resume; the state changes in the step after it.
  sm_->PostEvent(TovPaldEvEnable);
  EXPECT_EQ(TovPaldStSuspended, sm_->GetState());
  Step();
  EXPECT_EQ(TovPaldStIdle, sm_->GetState());
}

TEST_F(StateMachineTest, CanPowerOffAndCanSleepOverStateAndFlags) {
  struct Case {
    const char *name;
    void (*setup)(StateMachineTest *);
    bool power_off;
    bool sleep;
  };
  // The two decisions differ: a pending poll, a stop request or a calendar sync blocks power-off
  // but allows sleep, while a pending send blocks both.
  const Case cases[] = {
      {"idle, nothing pending", [](StateMachineTest *) {}, true, true},
      {"poll pending", [](StateMachineTest *t) { t->sm_->PostEvent(TovPaldEvPoll); }, false, true},
      {"send pending",
       [](StateMachineTest *t) {
         t->store_.outbox.push_back(BuildMailMessage(SendMail, -1, "s", "b"));
         t->sm_->PostEvent(TovPaldEvSendMessage);
       },
       false, false},
      {"stop power-off", [](StateMachineTest *t) { t->sm_->PostEvent(TovPaldEvStopPowerOff); }, false, true},
      {"stop then allow",
       [](StateMachineTest *t) {
         t->sm_->PostEvent(TovPaldEvStopPowerOff);
         t->sm_->PostEvent(TovPaldEvAllowPowerOff);
       },
       true, true},
      {"calendar sync expected", [](StateMachineTest *t) { t->store_.calendar_expected = true; }, false, true},
      {"calendar sync running", [](StateMachineTest *t) { t->store_.calendar_running = true; }, false, true},
      {"connected with every flag clear",
       [](StateMachineTest *t) {
         // AlwaysConnect keeps the link open once nothing is left to do. With the server finished,
         // power-off allowed and the hold time over, the connected state is the one reason left to
         // refuse power-off.
         t->settings_.AlwaysConnect = 1;
         t->Apply();
         t->DriveToConnecting();
         t->Event(TRANSPORT_CONNECTED);
         t->Event(TRANSPORT_NO_MORE_DATA);
         t->Step();
         t->sm_->PostEvent(TovPaldEvAllowPowerOff);
         t->Step();
         t->Advance(kTovPowerOffHoldMs);
         ASSERT_EQ(TovPaldStConnected, t->sm_->GetState());
         ASSERT_FALSE(t->sm_->receive_pending());
       },
       false, true},
      {"just closed: power-off held for 10 s",
       [](StateMachineTest *t) {
         t->conn_->up_state = CONNECTION_MANAGER_NOT_CONNECTED;
         t->sm_->PostEvent(TovPaldEvPoll);
         t->Step();
         t->Step();
         // One millisecond before the hold ends. The last error is cleared as well, because an
         // error would allow power-off, as the next case shows.
         t->Advance(kTovPowerOffHoldMs - 1);
         t->sm_->ClearLastErrorCode();
       },
       false, true},
      {"a last error overrides pending flags",
       [](StateMachineTest *t) {
         t->conn_->up_state = CONNECTION_MANAGER_NOT_CONNECTED;
         t->sm_->PostEvent(TovPaldEvPoll);
         t->Step();
         t->Step();
         t->Advance(kTovPowerOffHoldMs);
       },
       true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(this);
    EXPECT_EQ(c.power_off, sm_->CanPowerOff());
    EXPECT_EQ(c.sleep, sm_->CanSleep());
  }
}

TEST_F(StateMachineTest, PowerOffSoonWaitsUntilAllowed) {
  sm_->PostEvent(TovPaldEvStopPowerOff);
  // Returns 0 because power-off is blocked; the request is remembered and carried out by a later
  // step.
  EXPECT_EQ(0, sm_->PowerOffSoon());
  Step();
  EXPECT_FALSE(Called("PowerOffNow"));
  sm_->PostEvent(TovPaldEvAllowPowerOff);
  Step();
  EXPECT_EQ(1u, Calls("PowerOffNow").size());
  // The remembered request is used up, so a further step must not power off again.
  Step();
  EXPECT_EQ(1u, Calls("PowerOffNow").size());
  EXPECT_EQ(1, sm_->PowerOffSoon());
  sm_->PostEvent(TovPaldEvStopPowerOff);
  sm_->PowerOffSoon();
  sm_->CancelPowerOffSoon();
  sm_->PostEvent(TovPaldEvAllowPowerOff);
  Step();
  // The two calls are the delayed request and the one answered with 1. The cancelled request adds
  // none, although power-off is allowed again.
  EXPECT_EQ(2u, Calls("PowerOffNow").size());
}

TEST_F(StateMachineTest, ClosingWaitsForLinkStateZeroAnd30Seconds) {
  struct Row {
    ConnectionManagerState link;
    uint32_t advance;
    TovPaldStateId state;
  };
  // Both conditions must hold. At 29999 ms the link is down but the time is short; from 30000 ms
  // on the time is enough but the link is not down, and no amount of waiting, here over 130 s,
  // forces the close. The last row needs no further time, only the link state.
  const Row rows[] = {
      {CONNECTION_MANAGER_NOT_CONNECTED, 29999, TovPaldStClosingIP},
      {CONNECTION_MANAGER_CONNECTING, 1, TovPaldStClosingIP},
      {CONNECTION_MANAGER_CONNECTING, 100000, TovPaldStClosingIP},
      {CONNECTION_MANAGER_CONNECTED, 1000, TovPaldStClosingIP},
      {CONNECTION_MANAGER_NOT_CONNECTED, 0, TovPaldStIdle},
  };
  conn_->up_state = CONNECTION_MANAGER_NOT_CONNECTED;
  sm_->PostEvent(TovPaldEvPoll);
  Step();
  Step();
  ASSERT_EQ(TovPaldStClosingIP, sm_->GetState());
  for (const Row &r : rows) {
    // down_state is the state reported while the link is being closed; up_state above served the
    // opening.
    conn_->down_state = r.link;
    Advance(r.advance);
    Step();
    EXPECT_EQ(r.state, sm_->GetState()) << TovPaldState::LinkStateName(r.link) << " +" << r.advance;
  }
}

TEST_F(StateMachineTest, DockedButUnprovisionedShowsTheProvisioningStateAndNeverConnects) {
  conn_->docked = true;
  // Clearing the address is what makes the device count as unprovisioned; being docked would
  // otherwise be expected to lead to a connection.
  settings_.EnterpriseAddress[0] = 0;
  for (int i = 0; i < 20; ++i) {
    Advance(1000);
    Step();
  }
  EXPECT_EQ(0, conn_->connects);
  EXPECT_TRUE(Called("ShowProvisioningState code docked-not-provisioned"));
}

TEST_F(StateMachineTest, ConnectedClosesWhenNothingIsLeftAndStaysWithAlwaysConnect) {
  for (int always : {0, 1}) {
    SCOPED_TRACE(always);
    TearDown();
    SetUp();
    settings_.AlwaysConnect = always;
    Apply();
    DriveToConnecting();
    Event(TRANSPORT_CONNECTED);
    Step();
    ASSERT_EQ(TovPaldStConnected, sm_->GetState());
    // A step with no event in between: even without AlwaysConnect the link must stay until the
    // server says it has no more data.
    Step();
    EXPECT_EQ(TovPaldStConnected, sm_->GetState()) << "the server may still send";
    Event(TRANSPORT_NO_MORE_DATA);
    Step();
    EXPECT_EQ(always ? TovPaldStConnected : TovPaldStClosingIP, sm_->GetState());
  }
}

TEST_F(StateMachineTest, SyncCompleteOnceEveryDoneFlagIsSet) {
  // With calendar sync on, the calendar's done flag is required as well, so inbox and outbox alone
  // leave the sync incomplete. The flags are weighed inside PostEvent; no step is needed.
  host_.calendar_sync_enabled = true;
  sm_->PostEvent(TovPaldEvInboxSyncDone);
  sm_->PostEvent(TovPaldEvOutboxSyncDone);
  EXPECT_FALSE(Called("AddLogLineById 30110"));
  EXPECT_TRUE(sm_->IsSyncIncomplete());
  sm_->PostEvent(TovPaldEvCalendarSyncDone);
  EXPECT_TRUE(Called("AddLogLineById 30110"));
  EXPECT_FALSE(sm_->IsSyncIncomplete());
}

TEST_F(StateMachineTest, NoKeyPasswordOrCodeReachesTheLogAtLevel9) {
  conn_->docked = true;
  DriveToConnecting();
  Event(TRANSPORT_CONNECTED);
  Step();
  sm_->PostEvent(TovPaldEvSuspend);
  // After the docked session, this sends the resumed machine down the unprovisioned path too, so
  // its trace output is also searched.
  settings_.EnterpriseAddress[0] = 0;
  sm_->PostEvent(TovPaldEvEnable);
  for (int i = 0; i < 3; ++i) Step();
  // The machine is destroyed before the trace is read, so that anything written while it shuts
  // down is included.
  sm_.reset();
  const std::string trace = TraceText();
  // Proves that the trace was captured and that the key path ran; without it, an empty trace would
  // pass the search for secrets.
  EXPECT_NE(std::string::npos, trace.find("Using docked encryption key"));
  for (const char *secret : {"WIRELESSKEY", "DOCKEDKEY", "RASPASSWORD", "PROVCODE", "574952454c455353", "444f434b4544"})
    EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
}

TEST_F(StateMachineTest, TheCradleLinkEndingBeforeTheSyncFinishedIsShown) {
  for (bool synced : {false, true}) {
    SCOPED_TRACE(synced);
    TearDown();
    SetUp();
    conn_->docked = true;
    DriveToConnecting();
    Event(TRANSPORT_CONNECTED);
    Step();
    ASSERT_EQ(TovPaldStConnected, sm_->GetState());
    // Inbox and outbox are enough here, as this test does not turn calendar sync on.
    if (synced) {
      sm_->PostEvent(TovPaldEvInboxSyncDone);
      sm_->PostEvent(TovPaldEvOutboxSyncDone);
    }
    // The cradle state is cleared before the link drops, so the next step sees both at once, as
    // when the device is lifted out.
    conn_->docked = false;
    conn_->Drop();
    Step();
    EXPECT_EQ(TovPaldStClosingIP, sm_->GetState());
    // The message must appear in the unsynced round and must stay away in the synced one; the link
    // closes in both.
    EXPECT_EQ(!synced, Called("ShowMessageBox #30318 64"));
  }
}

}  // namespace
