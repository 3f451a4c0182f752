/*
 * Exercises the dial-up module against scripted RAS connections and telephony lines. A test
 * scripts the entry, initialises the module, opens a connection and evaluates its state; an
 * evaluation may change the module's state and post a message to the state record, which collects
 * it in messages_. The module sits in a slot of the environment, and initialising it again
 * replaces it. Much depends on whether it dialled a connection or adopted one that was already up,
 * because only a dialled one may be hung up.
 */
#include "transport/kiv_ras.h"

#include <gtest/gtest.h>

#include "dialup_support.h"
#include "platform/ras_control.h"
#include "platform/standin_script_control.h"
#include "platform/tapi_control.h"
#include "platform/wide_text.h"
#include "platform/window.h"

namespace {

class KivRasTest : public DialupTest {
 protected:
  void TearDown() override {
    // The module goes first, because it may still refer to the state record that the base class
    // frees.
    KivRASDeinitStaticData(&env_);
    DialupTest::TearDown();
  }

  // The module with no polling (tests evaluate by hand) unless asked for.
  void Init(bool use_device_name = true, uint32_t poll_period = 0) {
    ASSERT_EQ(0, KivRASInitStaticData(&env_, "user", "s3cret-pass", "DOMAIN", kEntry, use_device_name, poll_period));
    ASSERT_TRUE(KivRASInitialised(&env_));
    // A new module knows nothing of the record given to the one before, so this has to follow each
    // initialisation.
    KivRASSetStateNotification(&env_, state_record_);
  }
  // Looked up on each call, since a second Init frees the module that an earlier pointer refers
  // to.
  KivRAS* Ras() { return static_cast<KivRAS*>(KivGetModule(&env_, kKivRasModuleSlot)); }
  // An evaluation only posts its message; running the loop here means messages_ is up to date when
  // this returns.
  uint32_t Evaluate(bool* docked = nullptr) {
    bool d = false;
    uint32_t state = KivRASConnectionState(&env_, &d);
    if (docked) *docked = d;
    RunPosted();
    return state;
  }
};

TEST_F(KivRasTest, InitKeepsTheDialParametersWithinTheirLimitsAndReadsTheDevice) {
  ScriptWork(kRasDialConnects);
  // Longer than UNLEN, so the name has to be cut to that length. The domain is likewise cut to 15
  // characters, "A-DOMAIN-LONGER".
  const std::string long_user(300, 'u');
  ASSERT_EQ(0, KivRASInitStaticData(&env_, long_user.c_str(), "pw", "A-DOMAIN-LONGER-THAN-15", kEntry, true, 0));
  KivRAS* ras = Ras();
  EXPECT_EQ(KIV_RAS_IDLE, ras->own_state);
  // RAS identifies the version of the structure by this size, so it has to be set before a dial.
  EXPECT_EQ(sizeof(RASDIALPARAMSW), ras->dial_params.dwSize);
  EXPECT_EQ(static_cast<size_t>(UNLEN), WStrLen(ras->dial_params.szUserName));
  EXPECT_EQ(0, WStrCmp(ras->dial_params.szDomain, u"A-DOMAIN-LONGER"));
  EXPECT_EQ(0, WStrCmp(ras->dial_params.szEntryName, u"Work"));
  EXPECT_EQ(0, WStrCmp(ras->device_name, u"Hayes Modem"));
  EXPECT_TRUE(IsWindow(ras->window));
  EXPECT_EQ(RASPollMesg, ras->poll_record->callback);

  // Without the line probe asked for, the device stays unknown; a missing
  // entry costs nothing either.
  ASSERT_EQ(0, KivRASInitStaticData(&env_, "u", "p", "d", "Elsewhere", true, 0));
  EXPECT_EQ(0, Ras()->device_name[0]);
  ASSERT_EQ(0, KivRASInitStaticData(&env_, "u", "p", "d", kEntry, false, 0));
  EXPECT_EQ(0, Ras()->device_name[0]);
}

TEST_F(KivRasTest, ReinitialisingFreesTheOldModuleAndHangsUpWhatItDialled) {
  ScriptWork(kRasDialConnects);
  Init();
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  // Kept because the second Init frees the module that holds it, with no close in between.
  HWND old_window = Ras()->window;
  ASSERT_TRUE(HasConnection(kEntry));
  Init();
  EXPECT_FALSE(IsWindow(old_window));
  EXPECT_FALSE(HasConnection(kEntry));
  EXPECT_EQ(1, PlatformCallCount("RasHangUp"));
}

TEST_F(KivRasTest, AnExistingConnectedEntryIsAdoptedWithoutDiallingAndLeftUpOnClose) {
  ScriptWork(kRasDialConnects);
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("Office", "modem", "Other Modem"));
  Init();
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  EXPECT_EQ(0, PlatformCallCount("RasDial"));
  // The mark that decides what a close does: 0 means adopted, so closing drops the handle and
  // leaves the connection up.
  EXPECT_EQ(0u, Ras()->dialled);
  bool docked = true;
  EXPECT_EQ(KIV_RAS_CONNECTED, Evaluate(&docked));
  EXPECT_FALSE(docked);
  KivRASCloseConnection(&env_);
  EXPECT_EQ(nullptr, Ras()->connection);
  EXPECT_TRUE(HasConnection("Office"));
  EXPECT_EQ(0, PlatformCallCount("RasHangUp"));
}

TEST_F(KivRasTest, TheCradleIsAdoptedAndReportedDocked) {
  ScriptWork(kRasDialConnects);
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("Office", "modem", "Other Modem"));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  bool docked = false;
  // The cradle wins over a connection listed before it.
  EXPECT_NE(nullptr, KivRASFindConnection(&env_, &docked));
  EXPECT_TRUE(docked);
  Init();
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  EXPECT_EQ(KIV_RAS_CONNECTED, Evaluate(&docked));
  EXPECT_TRUE(docked);
  EXPECT_EQ(0, PlatformCallCount("RasDial"));
}

TEST_F(KivRasTest, FindConnectionSkipsDisconnectedOnesAndFailsOnAFourth) {
  bool docked = true;
  EXPECT_EQ(nullptr, KivRASFindConnection(&env_, &docked));
  EXPECT_FALSE(docked);
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("A", "modem", "m"));
  // A disconnected entry is skipped as a result but still takes one of the three places in the
  // listing.
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState("A", RASCS_Disconnected, 629));
  EXPECT_EQ(nullptr, KivRASFindConnection(&env_, &docked));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("B", "modem", "m"));
  EXPECT_NE(nullptr, KivRASFindConnection(&env_, &docked));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("C", "modem", "m"));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  // A, B, C and the cradle make four, so the listing fails with error 603 and not even the cradle
  // is found.
  EXPECT_EQ(nullptr, KivRASFindConnection(&env_, &docked));
  EXPECT_FALSE(docked);
  EXPECT_NE(std::string::npos, TraceText().find("RasEnumConnections() failed. Error = 603"));
}

TEST_F(KivRasTest, AnImmediateDialFailureGivesDialFailed) {
  ScriptWork(kRasDialFails, ERROR_NO_ANSWER);
  Init();
  // The call's result and the module's state are separate values with similar names; the state
  // below is what later evaluations work from.
  EXPECT_EQ(KIV_RAS_E_DIAL_FAILED, KivRASOpenConnection(&env_));
  EXPECT_EQ(KIV_RAS_DIAL_FAILED, Ras()->own_state);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_NO_ANSWER), Ras()->last_error);
  EXPECT_NE(std::string::npos, TraceText().find("Could not connect using RAS, Error 678"));
}

// The error a failed dial's connection reports decides whether the module
// stays failed or goes idle.
TEST_F(KivRasTest, ErrorPollTableKeepsListedErrorsFailed) {
  struct Row {
    int64_t error;
    uint32_t expected;
  };
  // 601, 630 and 737 each lie next to a code that keeps the failure, so a range in place of the
  // list would be noticed.
  const Row rows[] = {
      {600, KIV_RAS_DIAL_FAILED}, {629, KIV_RAS_DIAL_FAILED}, {676, KIV_RAS_DIAL_FAILED},
      {678, KIV_RAS_DIAL_FAILED}, {738, KIV_RAS_DIAL_FAILED}, {691, KIV_RAS_IDLE},
      {601, KIV_RAS_IDLE},        {630, KIV_RAS_IDLE},        {737, KIV_RAS_IDLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    ScriptWork(kRasDialFails, row.error);
    Init();
    ASSERT_EQ(KIV_RAS_E_DIAL_FAILED, KivRASOpenConnection(&env_));
    EXPECT_EQ(row.expected, Evaluate());
    EXPECT_EQ(static_cast<uint32_t>(row.error), Ras()->last_error);
    // The caller already learned of the failure from the open, so no dropped message follows.
    EXPECT_TRUE(messages_.empty());
    // Later polls, without a connection, change nothing.
    EXPECT_EQ(row.expected, Evaluate());
  }
  // An error of 0 keeps the failed state as well.
  EXPECT_TRUE(KivRASKeepsDialFailed(0));
}

TEST_F(KivRasTest, RegressionFailedDialConnectionIsHungUp) {
  ScriptWork(kRasDialFails, ERROR_NO_ANSWER);
  Init();
  ASSERT_EQ(KIV_RAS_E_DIAL_FAILED, KivRASOpenConnection(&env_));
  // A dial that fails at once still leaves its connection behind in RAS; the evaluation below is
  // what hangs it up.
  ASSERT_TRUE(HasConnection(kEntry));
  Evaluate();
  EXPECT_FALSE(HasConnection(kEntry));
  EXPECT_EQ(nullptr, Ras()->connection);
}

// Opening again without a close in between must not lose a connection this
// program dialled: found again it stays ours, and one that has ended, or
// that another connection replaces, is hung up first.
TEST_F(KivRasTest, RegressionOpeningAgainLosesNoDialledConnection) {
  ScriptWork(kRasDialConnects, 0, -1);  // dials until told
  Init();
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  ASSERT_EQ(0, KivRASOpenConnection(&env_));  // finds its own dial
  EXPECT_EQ(1, PlatformCallCount("RasDial"));
  // Finding its own dial again has kept the connection marked as dialled, so this close hangs it
  // up.
  KivRASCloseConnection(&env_);
  EXPECT_FALSE(HasConnection(kEntry));

  ScriptWork(kRasDialFails, ERROR_NO_ANSWER);
  ASSERT_EQ(KIV_RAS_E_DIAL_FAILED, KivRASOpenConnection(&env_));
  ScriptWork(kRasDialConnects, 0, -1);
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  EXPECT_EQ(1u, RasConnections().size());  // the failed dial's connection went first

  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  ASSERT_EQ(0, KivRASOpenConnection(&env_));  // the cradle's is adopted
  EXPECT_FALSE(HasConnection(kEntry));
  KivRASCloseConnection(&env_);
  EXPECT_TRUE(HasConnection(kRasCradleEntry));
  // One for the first close, one for the failed dial's connection and one for the dial that the
  // cradle replaced. Closing the adopted cradle connection adds none.
  EXPECT_EQ(3, PlatformCallCount("RasHangUp"));
}

TEST_F(KivRasTest, TheBusyLineRefusesTheDial) {
  ScriptWork(kRasDialConnects);
  // A free line listed before the entry's own, so the probe has to choose by device name and not
  // take the first.
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine("Some Other Line", 0));
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine(kDevice, 1));
  Init();
  EXPECT_EQ(KIV_RAS_E_DIAL_FAILED, KivRASOpenConnection(&env_));
  // Same result as a failed dial, but the state stays idle because the refusal comes before any
  // dial.
  EXPECT_EQ(KIV_RAS_IDLE, Ras()->own_state);
  EXPECT_EQ(0, PlatformCallCount("RasDial"));
  EXPECT_NE(std::string::npos, TraceText().find("Attempting to dial while line busy - failing.\r\n"));
  // What the probe opened it also closes, even when it ends in a refusal.
  EXPECT_EQ(PlatformCallCount("lineInitialize"), PlatformCallCount("lineShutdown"));
  EXPECT_EQ(PlatformCallCount("lineOpen"), PlatformCallCount("lineClose"));

  // Without the probe asked for, the same line does not stop the dial.
  Init(false);
  EXPECT_EQ(0, KivRASOpenConnection(&env_));
  EXPECT_EQ(1, PlatformCallCount("RasDial"));
}

// Whatever step of the probe fails, the line counts as free and the dial
// goes ahead.
TEST_F(KivRasTest, AFailedProbeCountsAsNotBusy) {
  const char* const steps[] = {"lineInitialize", "lineNegotiateAPIVersion", "lineGetDevCaps", "lineOpen",
                               "lineGetLineDevStatus"};
  ScriptWork(kRasDialConnects);
  // The entry's line is in use, so the dials below go ahead only because the probe could not find
  // that out.
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine(kDevice, 2));
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure(step, LINEERR_OPERATIONFAILED));
    Init();
    EXPECT_EQ(0, KivRASOpenConnection(&env_));
    EXPECT_EQ(KIV_RAS_DIALLING, Ras()->own_state);
    KivRASCloseConnection(&env_);
    // Withdrawn before the next round, or the probe would stop at this step again and not reach
    // the later one under test.
    ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure(step, 0));
  }
  EXPECT_EQ(5, PlatformCallCount("RasDial"));
}

TEST_F(KivRasTest, TheProbeFindsItsLineByExactNameAndVersion) {
  ScriptWork(kRasDialConnects);
  // A line whose name does not fit the first capabilities buffer and one
  // whose name differs only in case are not the entry's.
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine(std::string(300, 'L').c_str(), 1));
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine("HAYES MODEM", 1));
  Init();
  EXPECT_EQ(0, KivRASOpenConnection(&env_));
  // Closed so that the next open probes and dials afresh instead of finding this connection.
  KivRASCloseConnection(&env_);

  // The entry's line, busy, but too old to negotiate with.
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine(kDevice, 1));
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLineVersion(kDevice, 0x00010002));
  EXPECT_EQ(0, KivRASOpenConnection(&env_));
  KivRASCloseConnection(&env_);

  // The same busy line with a version that can be negotiated now stops the dial, so it was the
  // version alone that let the previous one through.
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLineVersion(kDevice, 0x00030000));
  EXPECT_EQ(KIV_RAS_E_DIAL_FAILED, KivRASOpenConnection(&env_));
}

TEST_F(KivRasTest, ADialledConnectionThatComesUpReportsConnected) {
  ScriptWork(kRasDialConnects, 0, -1);  // dials until told
  Init();
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  EXPECT_EQ(KIV_RAS_DIALLING, Ras()->own_state);
  EXPECT_EQ(1u, Ras()->dialled);
  EXPECT_EQ(KIV_RAS_DIALLING, Evaluate());
  // A link that is still dialling is no news; messages mark a change to connected or dropped.
  EXPECT_TRUE(messages_.empty());
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState(kEntry, RASCS_Connected, 0));
  EXPECT_EQ(KIV_RAS_CONNECTED, Evaluate());
  EXPECT_EQ(std::vector<uint32_t>{KIV_RAS_MSG_CONNECTED}, messages_);
  EXPECT_EQ(KIV_RAS_CONNECTED, Evaluate());
  // Evaluating an unchanged connection again posts nothing more.
  EXPECT_EQ(1u, messages_.size());
  // Closing hangs up what this program dialled.
  KivRASCloseConnection(&env_);
  EXPECT_FALSE(HasConnection(kEntry));
}

TEST_F(KivRasTest, AConnectionThatDropsIsHungUpAndReported) {
  struct Row {
    const char* what;
    RasDialOutcome outcome;
    int64_t drop_after_ms;
    int64_t error;
    std::vector<uint32_t> expected;
  };
  const Row rows[] = {
      {"drops after connecting", kRasDialConnects, 0, 629, {KIV_RAS_MSG_CONNECTED, KIV_RAS_MSG_DROPPED}},
      {"drops while dialling", kRasDialDrops, 0, 0, {KIV_RAS_MSG_DROPPED}},
      {"line busy at the far end", kRasDialBusy, 0, 0, {KIV_RAS_MSG_DROPPED}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one fixture, so the previous row's messages have to go first.
    messages_.clear();
    ScriptWork(row.outcome, row.error);
    Init();
    ASSERT_EQ(0, KivRASOpenConnection(&env_));
    uint32_t state = Evaluate();
    // Only this row comes up and has to be dropped by hand. The others have already dropped by
    // their first evaluation.
    if (row.outcome == kRasDialConnects) {
      EXPECT_EQ(KIV_RAS_CONNECTED, state);
      ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState(kEntry, RASCS_Disconnected, 629));
      state = Evaluate();
    }
    EXPECT_EQ(KIV_RAS_IDLE, state);
    EXPECT_EQ(row.expected, messages_);
    EXPECT_FALSE(HasConnection(kEntry));
    EXPECT_EQ(nullptr, Ras()->connection);
  }
  // Set by the last row. Error 676 keeps a dial that fails at once in the failed state, but here
  // the dial had started, so the module went idle and reported a drop.
  EXPECT_EQ(static_cast<uint32_t>(ERROR_LINE_BUSY), Ras()->last_error);
}

TEST_F(KivRasTest, TheCradleTakesOverFromADialledConnection) {
  ScriptWork(kRasDialConnects);
  Init();
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  ASSERT_EQ(KIV_RAS_CONNECTED, Evaluate());
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  bool docked = true;
  // The evaluation that notices the cradle hangs up the dialled link and answers idle, not docked.
  // The cradle's connection is adopted only by the next open.
  EXPECT_EQ(KIV_RAS_IDLE, Evaluate(&docked));
  EXPECT_FALSE(docked);
  EXPECT_EQ((std::vector<uint32_t>{KIV_RAS_MSG_CONNECTED, KIV_RAS_MSG_DROPPED}), messages_);
  EXPECT_FALSE(HasConnection(kEntry));
  EXPECT_TRUE(HasConnection(kRasCradleEntry));
  EXPECT_EQ(0u, Ras()->last_error);
}

TEST_F(KivRasTest, AConnectionThatVanishesIsClosed) {
  TraceSetLevel(&env_, -1, 3);
  ScriptWork(kRasDialConnects);
  Init();
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  ASSERT_EQ(KIV_RAS_CONNECTED, Evaluate());
  // Removed behind the module's back, so its status query fails. The module treats that as a drop:
  // it forgets the handle and reports it.
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasRemoveConnection(kEntry));
  EXPECT_EQ(KIV_RAS_IDLE, Evaluate());
  EXPECT_EQ((std::vector<uint32_t>{KIV_RAS_MSG_CONNECTED, KIV_RAS_MSG_DROPPED}), messages_);
  EXPECT_EQ(nullptr, Ras()->connection);
  EXPECT_NE(std::string::npos, TraceText().find("RasGetConnectStatus returned error - closing connection"));
}

// The poll timer evaluates on its own, drains the notifier window and stops
// with the state record.
TEST_F(KivRasTest, ThePollTimerReportsTheConnectionInTheLoop) {
  // Connects after 30 ms while the poll period is 10, so polls find it still dialling before one
  // sees it up.
  ScriptWork(kRasDialConnects, 0, 30);
  Init(true, 10);
  ASSERT_EQ(0, KivRASOpenConnection(&env_));
  ASSERT_TRUE(RunUntil([&] { return !messages_.empty(); }));
  EXPECT_EQ(std::vector<uint32_t>{KIV_RAS_MSG_CONNECTED}, messages_);
  // The poll puts itself back on the timer after it has reported.
  EXPECT_EQ(static_cast<uint32_t>(KIV_RECORD_SCHEDULED), Ras()->poll_record->state);
  // PM_NOREMOVE only looks, so it has to be the module's own poll that empties the window.
  ASSERT_TRUE(RunUntil([&] { return !PeekMessageW(nullptr, Ras()->window, 0, 0, PM_NOREMOVE); }));
  KivRASSetStateNotification(&env_, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(KIV_RECORD_IDLE), Ras()->poll_record->state);
}

TEST_F(KivRasTest, ThePasswordNeverReachesTheLog) {
  TraceSetLevel(&env_, -1, 9);
  for (int i = 0; i < kTraceCategoryCount; ++i) TraceSetLevel(&env_, i, 9);
  // RAS error 691 is a rejected user name or password, a likely moment for the dial parameters to
  // be logged.
  ScriptWork(kRasDialFails, 691);
  Init(true, 10);
  KivRASOpenConnection(&env_);
  // Long enough for the poll timer to run as well, so that its log lines are searched too.
  RunFor(50);
  ScriptWork(kRasDialConnects);
  KivRASOpenConnection(&env_);
  RunFor(50);
  KivRASCloseConnection(&env_);
  const std::string trace = TraceText();
  // Shows that the dial was logged at all; without it, finding no password would prove nothing.
  EXPECT_NE(std::string::npos, trace.find("Dialling RAS connection"));
  EXPECT_EQ(std::string::npos, trace.find("s3cret-pass"));
}

}  // namespace
