#include "transport/connection_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "dialup_support.h"
#include "platform/connmgr.h"
#include "platform/connmgr_control.h"
#include "platform/os_version.h"
#include "platform/os_version_control.h"
#include "platform/ras_control.h"
#include "platform/standin_script_control.h"
#include "platform/wide_text.h"
#include "transport/kiv_ras.h"

namespace {

// The settings block the params point into.
struct Settings {
  // The same name as kEntry, so a dial with these settings meets the outcome that ScriptWork
  // scripted.
  char entry[80] = "Work";
  char user[80] = "user";
  char password[80] = "pw";
  char domain[80] = "";
  // Handed over by address. With 1 the module looks up the entry's device name, with 0 the name
  // stays empty.
  int32_t monitor_line = 1;
};

// On the heap because Init takes the block over, so no test deletes it. Its members point into s,
// which has to outlive the manager that holds the block.
ConnectionManagerParams* NewParams(const Settings& s) {
  return new (std::nothrow) ConnectionManagerParams{s.entry, s.user, s.password, s.domain, &s.monitor_line};
}

class RasConnectionManagerTest : public DialupTest {
 protected:
  // The manager's destructor hangs up and removes the dial-up module through env_, so it has to
  // run before the base class takes the environment down.
  void TearDown() override {
    manager_.reset();
    DialupTest::TearDown();
  }
  // May be called again within a test. Init runs only after reset has destroyed the previous
  // manager, so the old destructor's clean-up cannot hit the module that the new Init makes.
  void Make() {
    manager_.reset(new RasConnectionManager(&env_));
    ASSERT_TRUE(manager_->Init(NewParams(settings_)));
  }
  // The state starts as CONNECTED, so an IsConnected that fails to write it shows up wherever
  // another state is expected.
  ConnectionManagerState Query(bool* result = nullptr) {
    ConnectionManagerState state = CONNECTION_MANAGER_CONNECTED;
    bool r = manager_->IsConnected(&state);
    if (result) *result = r;
    return state;
  }

  Settings settings_;
  std::unique_ptr<RasConnectionManager> manager_;
};

TEST_F(RasConnectionManagerTest, InitMakesTheDialUpModuleWithTheSettings) {
  ScriptWork(kRasDialConnects);
  Make();
  KivRAS* ras = static_cast<KivRAS*>(KivGetModule(&env_, kKivRasModuleSlot));
  ASSERT_NE(nullptr, ras);
  EXPECT_EQ(1000u, ras->poll_period);
  EXPECT_EQ(0, WStrCmp(ras->device_name, u"Hayes Modem"));  // MonitorLine asks for the line probe
  // Init starts the polling itself: the record is already on its timer before any Connect.
  EXPECT_EQ(static_cast<uint32_t>(KIV_RECORD_SCHEDULED), ras->poll_record->state);

  // A second Init takes the new params over and frees the old ones (the
  // sanitizer build sees a leak or a double free).
  settings_.monitor_line = 0;
  ASSERT_TRUE(manager_->Init(NewParams(settings_)));
  // Read from the slot again, because setting the module up anew frees the old one and leaves the
  // earlier pointer stale.
  ras = static_cast<KivRAS*>(KivGetModule(&env_, kKivRasModuleSlot));
  EXPECT_EQ(0, ras->device_name[0]);
}

TEST_F(RasConnectionManagerTest, TransportStatesMapToLinkStates) {
  struct Row {
    const char* what;
    RasDialOutcome outcome;
    // 0 connects at once; -1 keeps dialling until a test sets the state, which holds the link at
    // connecting.
    int64_t dial_ms;
    bool open;
    bool close;
    ConnectionManagerState expected;
    bool result;
  };
  // The loop body brings each row to its state: the third never opens, the fourth opens and closes
  // again, the fifth's dial fails at once. Only the first row ends connected with a true result.
  const Row rows[] = {
      {"open (111000)", kRasDialConnects, 0, true, false, CONNECTION_MANAGER_CONNECTED, true},
      {"connecting (111001)", kRasDialConnects, -1, true, false, CONNECTION_MANAGER_CONNECTING, false},
      {"not connected (111002)", kRasDialConnects, 0, false, false, CONNECTION_MANAGER_NOT_CONNECTED, false},
      {"closed (111003)", kRasDialConnects, 0, true, true, CONNECTION_MANAGER_NOT_CONNECTED, false},
      {"failed (111004)", kRasDialFails, 0, true, false, CONNECTION_MANAGER_NOT_CONNECTED, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptWork(row.outcome, 0, row.dial_ms);
    Make();
    if (row.open) {
      // Connect returns false only for the dial that fails at once. A dial still under way counts
      // as success, so the connecting row gets true here and CONNECTING from the query below.
      EXPECT_EQ(row.outcome != kRasDialFails, manager_->Connect());
    }
    if (row.close) manager_->Disconnect();
    bool result = !row.result;
    EXPECT_EQ(row.expected, Query(&result));
    EXPECT_EQ(row.result, result);
  }
  // Left by the failed row. The trace is not cleared between rows, so one search after the loop is
  // enough.
  EXPECT_NE(std::string::npos, TraceText().find("Connect: Failed to open transport (60004) - trying again"));
}

TEST_F(RasConnectionManagerTest, IsDockedReportsTheCradleAndLanAndNoDockingAreForwarded) {
  ScriptWork(kRasDialConnects);
  Make();
  // Starts true so that the false expected next has to be written by the call. The return value
  // only says that the question could be answered.
  bool docked = true;
  EXPECT_TRUE(manager_->IsDocked(&docked));
  EXPECT_FALSE(docked);
  EXPECT_FALSE(manager_->TransportExists());
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("Office", "modem", "m"));
  EXPECT_TRUE(manager_->IsDocked(&docked));
  EXPECT_FALSE(docked);  // a connection, but not the cradle's
  EXPECT_TRUE(manager_->TransportExists());
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  EXPECT_TRUE(manager_->IsDocked(&docked));
  EXPECT_TRUE(docked);
  // Overrides a cradle that is still up: the connection stays, but it no longer counts as docked.
  manager_->SetTransportNoDocking();
  EXPECT_TRUE(manager_->IsDocked(&docked));
  EXPECT_FALSE(docked);

  // LAN: no dialling at all.
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasRemoveConnection("Office"));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(false));
  // Neither the modem connection nor the cradle is left, so the link reported below comes from the
  // LAN setting alone.
  manager_->SetTransportLan();
  EXPECT_TRUE(manager_->TransportExists());
  EXPECT_TRUE(manager_->Connect());
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTED, Query());
  EXPECT_EQ(0, PlatformCallCount("RasDial"));
}

TEST_F(RasConnectionManagerTest, TheNotifierOnlyLogs) {
  TraceSetLevel(&env_, TRACE_TBROKER, 9);
  Make();
  manager_->SetTransportLan();
  ASSERT_TRUE(manager_->Connect());
  // The report reaches the notifier as a posted record, so the loop has to run once before the log
  // line can be there.
  RunPosted();
  EXPECT_NE(std::string::npos,
            TraceText().find("ConnectionManager: transport broker callback called - ignoring as polling state"));
}

// The state machine's way: ask for the link, run the loop, poll until it is
// up; the dial-up module's own poll reports to the notifier meanwhile.
TEST_F(RasConnectionManagerTest, ADialledLinkComesUpWhileTheLoopRuns) {
  TraceSetLevel(&env_, TRACE_TBROKER, 9);
  ScriptWork(kRasDialConnects, 0, -1);  // dials until told, however slow the test runs
  Make();
  ASSERT_TRUE(manager_->Connect());
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTING, Query());
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState(kEntry, RASCS_Connected, 0));
  // Nobody evaluates by hand here. The module's poll timer has to notice the new state and post
  // its report, so the loop runs until the notifier's line appears.
  ASSERT_TRUE(RunUntil([&] { return TraceText().find("transport broker callback called") != std::string::npos; }));
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTED, Query());
  // Polling and querying a link that is still dialling start no second dial.
  EXPECT_EQ(1, PlatformCallCount("RasDial"));
}

TEST_F(RasConnectionManagerTest, TheDestructorHangsUpOnlyWhatItDialled) {
  ScriptWork(kRasDialConnects);
  Make();
  ASSERT_TRUE(manager_->Connect());
  ASSERT_TRUE(HasConnection(kEntry));
  // Destroying the manager both hangs up the dialled entry and removes the module from its slot.
  manager_.reset();
  EXPECT_FALSE(HasConnection(kEntry));
  EXPECT_FALSE(KivRASInitialised(&env_));

  // With a connection already up, Connect adopts it instead of dialling, so the second manager has
  // nothing of its own to hang up.
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection("Office", "modem", "m"));
  Make();
  ASSERT_TRUE(manager_->Connect());
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTED, Query());
  manager_.reset();
  EXPECT_TRUE(HasConnection("Office"));
  // Still the one hang-up from the first half.
  EXPECT_EQ(1, PlatformCallCount("RasHangUp"));
}

TEST_F(RasConnectionManagerTest, WithoutInitEveryCallFailsQuietly) {
  manager_.reset(new RasConnectionManager(&env_));
  EXPECT_FALSE(manager_->Connect());
  // Has no result to check; it only has to return without a module to work on.
  manager_->Disconnect();
  bool docked = true;
  // The call fails but still writes false, so a caller that ignores the result does not take the
  // device for docked.
  EXPECT_FALSE(manager_->IsDocked(&docked));
  EXPECT_FALSE(docked);
  EXPECT_EQ(CONNECTION_MANAGER_NOT_CONNECTED, Query());
  EXPECT_FALSE(manager_->TransportExists());
  // A failed Init still takes the params over.
  EXPECT_FALSE(manager_->Init(nullptr));
}

class NuvConnManagerTest : public DialupTest {
 protected:
  // What the manager still holds goes back while the device root is there.
  void TearDown() override {
    manager_.Disconnect();
    DialupTest::TearDown();
  }
  // The result here says whether the status could be read, not whether the link is up. A waiting
  // request gives CONNECTING with true, where RasConnectionManager returns false for the same
  // state.
  ConnectionManagerState Query(bool* result = nullptr) {
    ConnectionManagerState state = CONNECTION_MANAGER_CONNECTED;
    bool r = manager_.IsConnected(&state);
    if (result) *result = r;
    return state;
  }
  // As a member it is destroyed only after TearDown has returned, too late to give back a request
  // itself. That is why TearDown disconnects it.
  NuvConnManager manager_;
};

TEST_F(NuvConnManagerTest, CradleUpConnectsWithoutARequest) {
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  EXPECT_EQ(CONNECTION_MANAGER_NOT_CONNECTED, Query());  // nothing asked for yet
  EXPECT_TRUE(manager_.Connect());
  // Connect finds the cradle up and goes straight to docked. The zero counts below show that it
  // neither mapped an address nor made a request.
  EXPECT_EQ(NuvConnManager::kDocked, manager_.state());
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTED, Query());
  EXPECT_TRUE(manager_.TransportExists());
  EXPECT_EQ(0, PlatformCallCount("ConnMgrMapURL"));
  EXPECT_EQ(0, PlatformCallCount("ConnMgrEstablishConnection"));
}

TEST_F(NuvConnManagerTest, AHeldWirelessRequestIsReleasedWhenTheCradleAppears) {
  ASSERT_EQ(ERROR_SUCCESS, PlatformConnMgrSetStatus(CONNMGR_STATUS_WAITINGCONNECTION));
  EXPECT_TRUE(manager_.Connect());
  EXPECT_EQ(NuvConnManager::kRequested, manager_.state());
  EXPECT_EQ(1, PlatformConnMgrHeldCount());
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTING, Query());
  EXPECT_TRUE(manager_.Connect());  // already asked: no second request
  EXPECT_EQ(1, PlatformCallCount("ConnMgrEstablishConnection"));

  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  bool result = false;
  // The query that first sees the cradle releases the request, falls back to idle and answers
  // NOT_CONNECTED this once. The caller has to call Connect again, which then docks without a new
  // request.
  EXPECT_EQ(CONNECTION_MANAGER_NOT_CONNECTED, Query(&result));
  EXPECT_TRUE(result);
  EXPECT_EQ(NuvConnManager::kIdle, manager_.state());
  EXPECT_EQ(0, PlatformConnMgrHeldCount());
  EXPECT_TRUE(manager_.Connect());
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTED, Query());
  EXPECT_EQ(1, PlatformCallCount("ConnMgrEstablishConnection"));
}

TEST_F(NuvConnManagerTest, ConnectionStatusTable) {
  struct Row {
    DWORD status;
    ConnectionManagerState expected;
    const char* name;
  };
  // Four of the statuses count as connecting: waiting for the connection, the phone or a resource,
  // and UNKNOWN. Waiting for a network or a path counts as not connected. A value without a name,
  // such as 0x99, is logged as "Unknown", which differs from the status UNKNOWN only in case.
  const Row rows[] = {
      {CONNMGR_STATUS_CONNECTED, CONNECTION_MANAGER_CONNECTED, "CONNECTED"},
      {CONNMGR_STATUS_WAITINGCONNECTION, CONNECTION_MANAGER_CONNECTING, "WAITINGCONNECTION"},
      {CONNMGR_STATUS_WAITINGFORPHONE, CONNECTION_MANAGER_CONNECTING, "WAITINGFORPHONE"},
      {CONNMGR_STATUS_WAITINGFORRESOURCE, CONNECTION_MANAGER_CONNECTING, "WAITINGFORRESOURCE"},
      {CONNMGR_STATUS_UNKNOWN, CONNECTION_MANAGER_CONNECTING, "UNKNOWN"},
      {CONNMGR_STATUS_WAITINGFORNETWORK, CONNECTION_MANAGER_NOT_CONNECTED, "WAITINGFORNETWORK"},
      {CONNMGR_STATUS_DISCONNECTED, CONNECTION_MANAGER_NOT_CONNECTED, "DISCONNECTED"},
      {CONNMGR_STATUS_CONNECTIONFAILED, CONNECTION_MANAGER_NOT_CONNECTED, "CONNECTIONFAILED"},
      {CONNMGR_STATUS_CONNECTIONCANCELED, CONNECTION_MANAGER_NOT_CONNECTED, "CONNECTIONCANCELED"},
      {CONNMGR_STATUS_CONNECTIONDISABLED, CONNECTION_MANAGER_NOT_CONNECTED, "CONNECTIONDISABLED"},
      {CONNMGR_STATUS_NOPATHTODESTINATION, CONNECTION_MANAGER_NOT_CONNECTED, "NOPATHTODESTINATION"},
      {CONNMGR_STATUS_WAITINGFORPATH, CONNECTION_MANAGER_NOT_CONNECTED, "WAITINGFORPATH"},
      {CONNMGR_STATUS_WAITINGDISCONNECTION, CONNECTION_MANAGER_NOT_CONNECTED, "WAITINGDISCONNECTION"},
      {CONNMGR_STATUS_WAITINGCONNECTIONABORT, CONNECTION_MANAGER_NOT_CONNECTED, "WAITINGCONNECTIONABORT"},
      {0x99, CONNECTION_MANAGER_NOT_CONNECTED, "Unknown"},
  };
  TraceSetLevel(&env_, TRACE_TBROKER, 7);
  // The status is asked of a held request; an idle manager answers NOT_CONNECTED without one. The
  // rows then change what this same request reports.
  ASSERT_TRUE(manager_.Connect());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ERROR_SUCCESS, PlatformConnMgrSetStatus(row.status));
    bool result = false;
    EXPECT_EQ(row.expected, Query(&result));
    EXPECT_TRUE(result);
    EXPECT_STREQ(row.name, NuvConnManager::ConnectionStatusName(row.status));
    // The closing newline keeps a name from matching a longer one: WAITINGCONNECTION is also the
    // start of WAITINGCONNECTIONABORT.
    EXPECT_NE(std::string::npos, TraceText().find(std::string("IsConnected - Connected ") +
                                                  std::to_string(row.expected) + ", status " + row.name + "\n"));
  }
  // A failed query counts as connecting, and says the query failed.
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("ConnMgrConnectionStatus", E_FAIL));
  // Starts true, so the false below has to come from the failed query.
  bool result = true;
  EXPECT_EQ(CONNECTION_MANAGER_CONNECTING, Query(&result));
  EXPECT_FALSE(result);
  EXPECT_NE(std::string::npos,
            TraceText().find("NuvConnManager::IsConnected - Failed to retrieve connection status - error 80004005"));
}

TEST_F(NuvConnManagerTest, ConnectFailuresAndAnUnmappableUrl) {
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("ConnMgrEstablishConnection", E_FAIL));
  EXPECT_FALSE(manager_.Connect());
  EXPECT_EQ(NuvConnManager::kIdle, manager_.state());
  EXPECT_NE(std::string::npos, TraceText().find("NuvConnManager::Connect - Failed to connect error 80004005"));
  // An error of 0 takes the scripted failure back, so that the next object does not fail for the
  // same reason.
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("ConnMgrEstablishConnection", 0));

  // An address the Connection Manager cannot map changes nothing, and is no failure.
  NuvConnManager unmapped(u"ftp://nowhere/");
  EXPECT_TRUE(unmapped.Connect());
  EXPECT_EQ(NuvConnManager::kIdle, unmapped.state());
  EXPECT_EQ(CONNECTION_MANAGER_NOT_CONNECTED, Query());
  // The one call is manager_'s failed attempt. The unmappable address never got as far as a
  // request.
  EXPECT_EQ(1, PlatformCallCount("ConnMgrEstablishConnection"));

  // Init takes the params over and ignores them.
  Settings settings;
  EXPECT_TRUE(manager_.Init(NewParams(settings)));
  // A second block is taken over just like the first, with no leak and no double free.
  EXPECT_TRUE(manager_.Init(NewParams(settings)));
  manager_.SetTransportLan();
  manager_.SetTransportNoDocking();
}

TEST_F(NuvConnManagerTest, IsDockedAsTheConnectionsSay) {
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> connections;  // entry, device type
    bool docked;
  };
  // Up to three connections can be listed. The cradle in third place is found, but a fourth
  // connection makes the listing fail with error 603, and the cradle goes unseen.
  const Row rows[] = {
      {"none", {}, false},
      {"a modem", {{"Office", "modem"}}, false},
      {"the cradle after two others", {{"A", "modem"}, {"B", "modem"}, {"`USB", "direct"}}, true},
      {"a device type in other case", {{"`USB", "Direct"}}, false},
      {"a fourth connection", {{"A", "modem"}, {"B", "modem"}, {"C", "modem"}, {"`USB", "direct"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // RasConnections returns a copy, so entries can be removed while the loop walks it.
    for (const RasRow& existing : RasConnections()) PlatformRasRemoveConnection(existing.entry.c_str());
    for (const auto& c : row.connections)
      ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection(c.first, c.second, "device"));
    bool docked = !row.docked;
    // Returns true even for the row whose listing fails; the failure shows only in docked being
    // false and in the log.
    EXPECT_TRUE(manager_.IsDocked(&docked));
    EXPECT_EQ(row.docked, docked);
  }
  EXPECT_NE(std::string::npos, TraceText().find("NuvConnManager::IsDocked - failed. Error = 603"));

  // A cradle connection that dropped is no cradle.
  for (const RasRow& existing : RasConnections()) PlatformRasRemoveConnection(existing.entry.c_str());
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState(kRasCradleEntry, RASCS_Disconnected, 0));
  bool docked = true;
  EXPECT_TRUE(manager_.IsDocked(&docked));
  EXPECT_FALSE(docked);
}

TEST_F(NuvConnManagerTest, TheDestructorReleasesOnlyWhatItRequested) {
  {
    // The inner scope ends this manager's life in mid-test, so that the counts after it show what
    // the destructor did.
    NuvConnManager requested;
    ASSERT_TRUE(requested.Connect());
    EXPECT_EQ(1, PlatformConnMgrHeldCount());
  }
  EXPECT_EQ(0, PlatformConnMgrHeldCount());
  EXPECT_EQ(1, PlatformCallCount("ConnMgrReleaseConnection"));

  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  {
    NuvConnManager docked;
    ASSERT_TRUE(docked.Connect());
    EXPECT_EQ(NuvConnManager::kDocked, docked.state());
  }
  // Unchanged from the first half: a docked manager holds no request, and the cradle's connection
  // is not its own to end.
  EXPECT_EQ(1, PlatformCallCount("ConnMgrReleaseConnection"));
  EXPECT_TRUE(HasConnection(kRasCradleEntry));
}

// The state machine's choice of connection object.
TEST_F(DialupTest, TheOsVersionSelectsTheConnectionObject) {
  struct Row {
    int major;
    bool nuv;
  };
  const Row rows[] = {{3, false}, {4, true}, {5, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.major);
    ASSERT_EQ(ERROR_SUCCESS, PlatformSetOsVersion(row.major, -1, -1));
    std::unique_ptr<ConnectionManager> manager(CreateConnectionManager(&env_));
    ASSERT_NE(nullptr, manager);
    // The two checks mirror each other, so each version has to give one type and not the other: 3
    // the RAS object, 4 and 5 the Connection Manager one.
    EXPECT_EQ(row.nuv, dynamic_cast<NuvConnManager*>(manager.get()) != nullptr);
    EXPECT_EQ(!row.nuv, dynamic_cast<RasConnectionManager*>(manager.get()) != nullptr);
  }
}

}  // namespace
