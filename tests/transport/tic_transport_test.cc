/*
 * Drives the transport layer through its public calls, over a simulated dial-up, line and cradle,
 * and checks the state and docked flag it reports. A test sets up the platform, calls Create,
 * opens or closes the transport and then reads State. The dial-up module has to exist before the
 * transport is created, which notes then whether it is available. Tests for the LAN mode also run
 * the posted work, because a LAN open or close reports itself through one shared state record that
 * can be queued once at a time.
 */
#include "transport/tic_transport.h"

#include <gtest/gtest.h>

#include <functional>

#include "dialup_support.h"
#include "platform/ras_control.h"
#include "platform/standin_script_control.h"
#include "platform/tapi_control.h"
#include "transport/kiv_ras.h"
#include "transport/network.h"

namespace {

class TicTransportTest : public DialupTest {
 protected:
  void TearDown() override {
    // A test that destroys the transport itself sets the pointer to null, so that this call does
    // not free it a second time.
    KivTicTransportDestroy(&env_, transport_);
    // Destroying a transport already ends the dial-up module, and some tests never start it, so
    // this call often finds nothing left to end.
    KivRASDeinitStaticData(&env_);
    DialupTest::TearDown();
  }

  // With the dial-up module (no polling), as the dial-up connection manager makes it.
  void Create(bool with_ras = true) {
    // The module comes first: the transport records in ras_available whether it was there, 1 with
    // it and 0 without. The last two arguments of the create call come back as parameter1 and
    // parameter2.
    if (with_ras) {
      ASSERT_EQ(0, KivRASInitStaticData(&env_, "user", "pw", "", kEntry, true, 0));
    }
    ASSERT_EQ(0, KivTicTransportCreate(&env_, &transport_, state_record_, 1, 2));
    ASSERT_NE(nullptr, transport_);
  }
  uint32_t State(bool* docked = nullptr) {
    bool d = false;
    // The call gets a local flag, so that callers interested in the state alone can leave the
    // argument out.
    uint32_t state = KivTicGetTransportState(&env_, transport_, &d);
    if (docked) *docked = d;
    return state;
  }

  KivTicTransport* transport_ = nullptr;
};

TEST_F(TicTransportTest, CreateStartsClosedAndRoutesTheDialUpMessages) {
  Create();
  EXPECT_EQ(static_cast<uint32_t>(KIV_TIC_TRANSPORT_CLOSED), transport_->state);
  EXPECT_EQ(1u, transport_->ras_available);
  EXPECT_EQ(1u, transport_->parameter1);
  EXPECT_EQ(2u, transport_->parameter2);
  // The module holds the very record given to the transport, which is how dial-up changes reach
  // the owner of that record.
  EXPECT_EQ(state_record_, static_cast<KivRAS*>(KivGetModule(&env_, kKivRasModuleSlot))->state_record);

  KivTicTransportDestroy(&env_, transport_);
  transport_ = nullptr;
  // The module went with the transport, so the Create(false) below really runs without one.
  EXPECT_FALSE(KivRASInitialised(&env_));
  Create(false);
  EXPECT_EQ(0u, transport_->ras_available);
}

// How the dial-up module's own state shows as the transport's state.
TEST_F(TicTransportTest, TransportStateMappingTable) {
  // The setup runs after Create, and the lambdas capture this, not the pointer, so they work on
  // the transport made for their own row.
  struct Row {
    const char* what;
    std::function<void()> setup;
    uint32_t expected;
    bool docked;
  };
  const Row rows[] = {
      {"idle", [] {}, KIV_TIC_TRANSPORT_NOT_CONNECTED, false},
      {"closed",
       [this] {
         ScriptWork(kRasDialConnects);
         ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
         ASSERT_EQ(0, KivTicCloseTransport(&env_, transport_));
       },
       KIV_TIC_TRANSPORT_CLOSED, false},
      {"dial failed",
       [this] {
         ScriptWork(kRasDialFails, ERROR_NO_ANSWER);
         // The failed dial shows twice: as the return value of the open, and afterwards as a state
         // of its own, different from not connected.
         ASSERT_EQ(KIV_TIC_E_NO_RESOURCES, KivTicOpenTransport(&env_, transport_));
       },
       KIV_TIC_TRANSPORT_FAILED, false},
      {"dialling",
       [this] {
         ScriptWork(kRasDialConnects, 0, -1);
         // Open returns 0 although the link is not up. Success here means that dialling has begun;
         // the state tells the rest.
         ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
       },
       KIV_TIC_TRANSPORT_CONNECTING, false},
      {"connected",
       [this] {
         ScriptWork(kRasDialConnects);
         ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
       },
       KIV_TIC_TRANSPORT_OPEN, false},
      {"connected on the cradle",
       [this] {
         ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
         ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
       },
       KIV_TIC_TRANSPORT_OPEN, true},
      {"connected on the cradle, docking disabled",
       [this] {
         ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
         // The cradle is still used for the link, which becomes open, but docked is reported as
         // false.
         KivTicSetTransportNoDocking(&env_, transport_);
         ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
       },
       KIV_TIC_TRANSPORT_OPEN, false},
      {"dropped",
       [this] {
         ScriptWork(kRasDialConnects);
         ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
         // The state is read once while the link is up, so the drop hits a connection the
         // transport has already reported.
         State();
         ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState(kEntry, RASCS_Disconnected, 629));
       },
       KIV_TIC_TRANSPORT_NOT_CONNECTED, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KivTicTransportDestroy(&env_, transport_);
    // The cradle setting belongs to the platform and outlives the transport, so without this a
    // cradle row would change the rows after it.
    PlatformRasSetCradle(false);
    Create();
    row.setup();
    bool docked = !row.docked;
    EXPECT_EQ(row.expected, State(&docked));
    EXPECT_EQ(row.docked, docked);
    // A second look gives the same answer.
    EXPECT_EQ(row.expected, State(&docked));
  }
}

TEST_F(TicTransportTest, ABusyLineFailsTheOpen) {
  ScriptWork(kRasDialConnects);
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine(kDevice, 1));
  Create();
  // The open fails with the same code as an unanswered dial, but the state stays not connected
  // instead of becoming failed.
  EXPECT_EQ(KIV_TIC_E_NO_RESOURCES, KivTicOpenTransport(&env_, transport_));
  EXPECT_EQ(static_cast<uint32_t>(KIV_TIC_TRANSPORT_NOT_CONNECTED), State());
}

// LAN: no dialling; the link counts as gone when the cradle comes or goes
// under it.
TEST_F(TicTransportTest, LanTransportStatesWithAndWithoutDocking) {
  // What matters for the link is whether cradle_now differs from cradle_at_open, in either
  // direction. The docked flag follows cradle_now unless docking is disabled, so a link can be
  // gone and docked at once, as in the second row.
  struct Row {
    bool cradle_at_open;
    bool cradle_now;
    bool no_docking;
    uint32_t expected;
    bool docked;
  };
  const Row rows[] = {
      {false, false, false, KIV_TIC_TRANSPORT_OPEN, false},
      {false, true, false, KIV_TIC_TRANSPORT_NOT_CONNECTED, true},
      {true, true, false, KIV_TIC_TRANSPORT_OPEN, true},
      {true, false, false, KIV_TIC_TRANSPORT_NOT_CONNECTED, false},
      {true, true, true, KIV_TIC_TRANSPORT_OPEN, false},
      {false, true, true, KIV_TIC_TRANSPORT_NOT_CONNECTED, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.cradle_at_open << row.cradle_now << row.no_docking);
    KivTicTransportDestroy(&env_, transport_);
    // Messages pile up in the fixture; emptied here, the count of one below belongs to this row's
    // open.
    messages_.clear();
    Create();
    KivTicSetTransportLan(&env_, transport_);
    if (row.no_docking) KivTicSetTransportNoDocking(&env_, transport_);
    ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(row.cradle_at_open));
    ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
    RunPosted();
    EXPECT_EQ(1u, messages_.size());
    ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(row.cradle_now));
    bool docked = !row.docked;
    EXPECT_EQ(row.expected, State(&docked));
    EXPECT_EQ(row.docked, docked);
    // Once gone, the link stays gone until it is opened again.
    ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(row.cradle_at_open));
    EXPECT_EQ(row.expected, State());
  }
  // Counted over all the rows: no LAN open may have reached the dialler.
  EXPECT_EQ(0, PlatformCallCount("RasDial"));
}

TEST_F(TicTransportTest, LanWithoutDialUpKeepsItsOwnState) {
  Create(false);
  KivTicSetTransportLan(&env_, transport_);
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  EXPECT_TRUE(KivTicTransportExists(&env_, transport_));
  ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
  RunPosted();
  bool docked = true;
  EXPECT_EQ(static_cast<uint32_t>(KIV_TIC_TRANSPORT_OPEN), State(&docked));
  // The cradle is on, yet docked stays false, since there is no dial-up module to report it.
  EXPECT_FALSE(docked);
  ASSERT_EQ(0, KivTicCloseTransport(&env_, transport_));
  EXPECT_EQ(static_cast<uint32_t>(KIV_TIC_TRANSPORT_CLOSED), State());
  RunPosted();
  // The first message had run before the close, so the record was free to be posted again: one for
  // the open, one for the close.
  EXPECT_EQ(2u, messages_.size());
}

TEST_F(TicTransportTest, LanOpenAndClosePostTheStateRecordOnlyWhenIdle) {
  Create();
  KivTicSetTransportLan(&env_, transport_);
  ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
  EXPECT_EQ(static_cast<uint32_t>(KIV_RECORD_QUEUED), state_record_->state);
  // Still waiting to run: neither the close nor a second open links it again.
  ASSERT_EQ(0, KivTicCloseTransport(&env_, transport_));
  // Three calls while the record waits give one message. A record linked into the queue twice
  // would damage the list, so the later calls must leave it alone.
  ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
  RunPosted();
  EXPECT_EQ(1u, messages_.size());
  EXPECT_EQ(std::string::npos, TraceText().find("KivPost: record is already"));
  // The record has run and is idle again, so this close does post.
  ASSERT_EQ(0, KivTicCloseTransport(&env_, transport_));
  RunPosted();
  EXPECT_EQ(2u, messages_.size());
}

TEST_F(TicTransportTest, ExistsAndLocalExistsFollowTheConnections) {
  Create();
  // Starts as true, so the call has to clear it for the check to pass.
  bool docked = true;
  EXPECT_FALSE(KivTicTransportExists(&env_, transport_));
  EXPECT_FALSE(KivTicLocalTransportExists(&env_, transport_, &docked));
  EXPECT_FALSE(docked);
  // A single connection is enough for both answers to become true; docked still depends on the
  // cradle alone.
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("Office", "modem", "m"));
  EXPECT_TRUE(KivTicTransportExists(&env_, transport_));
  EXPECT_TRUE(KivTicLocalTransportExists(&env_, transport_, &docked));
  EXPECT_FALSE(docked);
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  EXPECT_TRUE(KivTicLocalTransportExists(&env_, transport_, &docked));
  EXPECT_TRUE(docked);
  KivTicSetTransportNoDocking(&env_, transport_);
  EXPECT_TRUE(KivTicLocalTransportExists(&env_, transport_, &docked));
  EXPECT_FALSE(docked);

  ASSERT_EQ(ERROR_SUCCESS, PlatformRasRemoveConnection("Office"));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(false));
  KivTicSetTransportLan(&env_, transport_);
  // With the connection removed and the cradle off, the LAN setting by itself makes the transport
  // exist.
  EXPECT_TRUE(KivTicTransportExists(&env_, transport_));
}

TEST_F(TicTransportTest, DestroyHangsUpWhatWasDialledAndEndsTheDialUpModule) {
  ScriptWork(kRasDialConnects);
  Create();
  ASSERT_EQ(0, KivTicOpenTransport(&env_, transport_));
  // Shows that a connection was there, so its absence later is the work of the destroy.
  ASSERT_TRUE(HasConnection(kEntry));
  KivTicTransportDestroy(&env_, transport_);
  transport_ = nullptr;
  EXPECT_FALSE(HasConnection(kEntry));
  EXPECT_FALSE(KivRASInitialised(&env_));
}

}  // namespace
