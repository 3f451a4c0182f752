// Every row of the socket error maps, written out by hand: WinSock error
// number -> socket code -> network code; then every row again through a real
// connect, send and recv of the provider, with the WinSock stand-in scripted
// to fail the call with the row's error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/hub.h"
#include "loop_support.h"
#include "platform/standin_script_control.h"
#include "support/loopback.h"
#include "transport/network.h"
#include "transport/tcpip.h"

namespace {

// The name is more than a label: Expected looks up special outcomes by it, so it must be spelt the
// same in the outcome tables.
struct Row {
  const char* name;
  int winsock;
  int socket_code;
  int network_code;
};

// Each row is a chain, for example 10054 to 3008 to 60008. Socket codes are unique to a row, while
// many rows share a network code.
const Row kRows[] = {
    {"WSAEACCES", 10013, 3001, 60012},
    {"WSAEADDRINUSE", 10048, 3002, 60002},
    {"WSAEADDRNOTAVAIL", 10049, 3003, 60012},
    {"WSAEAFNOSUPPORT", 10047, 3004, 60007},
    {"WSAEALREADY", 10037, 3005, 60012},
    {"WSAECONNABORTED", 10053, 3006, 60011},
    {"WSAECONNREFUSED", 10061, 3007, 60011},
    {"WSAECONNRESET", 10054, 3008, 60008},
    {"WSAEDESTADDRREQ", 10039, 3009, 60003},
    {"WSAEFAULT", 10014, 3010, 60012},
    {"WSAEHOSTDOWN", 10064, 3011, 60011},
    {"WSAEHOSTUNREACH", 10065, 3012, 60011},
    {"WSAEINPROGRESS", 10036, 3013, 60012},
    {"WSAEINTR", 10004, 3014, 60012},
    {"WSAEINVAL", 10022, 3015, 60012},
    {"WSAEISCONN", 10056, 3016, 60012},
    {"WSAEMFILE", 10024, 3017, 60004},
    {"WSAEMSGSIZE", 10040, 3018, 60006},
    {"WSAENETDOWN", 10050, 3019, 60004},
    {"WSAENETRESET", 10052, 3020, 60011},
    {"WSAENETUNREACH", 10051, 3021, 60011},
    {"WSAENOBUFS", 10055, 3022, 60004},
    {"WSAENOPROTOOPT", 10042, 3023, 60007},
    {"WSAENOTCONN", 10057, 3024, 60010},
    {"WSAENOTSOCK", 10038, 3025, 60012},
    {"WSAEOPNOTSUPP", 10045, 3026, 60007},
    {"WSAEPROCLIM", 10067, 3028, 60004},
    {"WSAEPROTONOSUPPORT", 10043, 3029, 60007},
    {"WSAEPROTOTYPE", 10041, 3030, 60007},
    {"WSAESHUTDOWN", 10058, 3031, 60004},
    {"WSAESOCKTNOSUPPORT", 10044, 3032, 60007},
    {"WSAETIMEDOUT", 10060, 3033, 60010},
    {"WSAEWOULDBLOCK", 10035, 3035, 60012},
    {"WSAHOST_NOT_FOUND", 11001, 3036, 60011},
    {"WSANOTINITIALISED", 10093, 3044, 60004},
    {"WSANO_DATA", 11004, 3045, 60011},
    {"WSANO_RECOVERY", 11003, 3046, 60003},
    {"WSASYSNOTREADY", 10091, 3049, 60004},
    {"WSATRY_AGAIN", 11002, 3050, 60011},
    {"WSAVERNOTSUPPORTED", 10092, 3051, 60007},
    {"WSAEDISCON", 10101, 3052, 60010},
};

TEST(SocketErrorMap, EveryRow) {
  for (const Row& row : kRows) {
    EXPECT_EQ(row.socket_code, MapSocketError(row.winsock)) << row.name;
    // Starts from the table's socket code, not from the result above, so a mistake in one map does
    // not hide or cause a failure in the other.
    EXPECT_EQ(row.network_code, KivTicIpMapSocketError(row.socket_code)) << row.name;
  }
}

TEST(SocketErrorMap, AnyOtherWinSockErrorIs3054) {
  // Includes 0, so the map must not be called for a success. 11005 lies just past the highest row,
  // 11004.
  for (int other : {0, 1, 10046 /* WSAEPFNOSUPPORT */, 10059 /* WSAETOOMANYREFS */, 10000, 11005, -1})
    EXPECT_EQ(3054, MapSocketError(other)) << other;
  EXPECT_EQ(60012, KivTicIpMapSocketError(3054));
}

TEST(SocketErrorMap, CodesNeverProducedMapToOther) {
  // These are the gaps in the table's socket codes; 3037 and 3043 are the two ends of one longer
  // gap.
  for (int code : {3027, 3034, 3037, 3043, 3047, 3048, 3053}) EXPECT_EQ(60012, KivTicIpMapSocketError(code)) << code;
}

TEST(SocketErrorMap, ValuesOutsideTheSocketRangePassThrough) {
  // 3000 and 3055 lie just outside the mapped range of 3001 to 3054. Network codes such as 60008
  // come back unchanged, so mapping a result twice does no harm.
  for (int code : {0, 60005, 60008, 2006, 3000, 3055}) EXPECT_EQ(code, KivTicIpMapSocketError(code)) << code;
}

TEST(SocketErrorMap, MappedFailuresAreReported) {
  // Compared as a difference, because earlier tests may already have raised the count.
  uint64_t before = ErrorHookCount();
  KivTicIpMapSocketError(3008);
  EXPECT_EQ(before + 1, ErrorHookCount());
  KivTicIpMapSocketError(0);
  EXPECT_EQ(before + 1, ErrorHookCount());
}

// Where the provider's calls part from the plain map: the result and the
// state a connection is left in (written from the connect and error-state
// rules, not from the code).
struct Outcome {
  const char* name;
  int network_code;
  // Not looked at for a failed connect, where there is no connection to have a state.
  uint32_t state;
  uint32_t notification;  // 0: none
};

// KivTicCreateConnection with connect scripted: the connection is made only
// where the result is 0.
const Outcome kConnectOutcomes[] = {
    {"WSAEWOULDBLOCK", 0, KIV_TIC_NO_CONNECT, 0},  // under way
    {"WSAECONNREFUSED", 0, KIV_TIC_REFUSED, KIV_TIC_N_CONN_REFUSED},
    {"WSAENETUNREACH", 0, KIV_TIC_DROPPED, KIV_TIC_N_CONN_DROPPED},
    {"WSAEADDRNOTAVAIL", 60003, 0, 0},
};

// KivTicRecv (and a queued send) on a connected connection.
const Outcome kConnectedOutcomes[] = {
    {"WSAETIMEDOUT", 60010, KIV_TIC_DROPPED, KIV_TIC_N_CONN_DROPPED},
    {"WSAENOTCONN", 60010, KIV_TIC_DROPPED, KIV_TIC_N_CONN_DROPPED},
    {"WSAECONNABORTED", 60010, KIV_TIC_DROPPED, KIV_TIC_N_CONN_DROPPED},
    {"WSAECONNRESET", 60008, KIV_TIC_CLOSED, KIV_TIC_N_CONN_CLOSED},
};

// A row named in the special table takes that outcome whole. Any other row gets its plain network
// code, the usual state and no notification: on a connected link WSAEACCES gives 60012 and stays
// connected, while WSAECONNABORTED gives 60010 instead of its mapped 60011.
Outcome Expected(const Outcome* special, size_t count, const Row& row, uint32_t usual_state) {
  for (size_t i = 0; i < count; ++i)
    if (std::strcmp(special[i].name, row.name) == 0) return special[i];
  return {row.name, row.network_code, usual_state, 0};
}

// The rows, plus WinSock errors the map does not know (socket code 3054).
std::vector<Row> AllRows() {
  std::vector<Row> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({"WSAEPFNOSUPPORT", 10046, 3054, 60012});
  rows.push_back({"WSAETOOMANYREFS", 10059, 3054, 60012});
  return rows;
}

// The context is the vector to append to, so one function serves both notifiers and keeps their
// codes apart.
void Note(KivEnvironment*, void* context, uint32_t code) { static_cast<std::vector<uint32_t>*>(context)->push_back(code); }

int SentBack(KivEnvironment* env, KivRecord* record) {
  *static_cast<uint32_t*>(record->owner) = record->status;
  // The status is written through the owner pointer first, as the record is gone after this. The 0
  // returned below keeps the record's failure from becoming a failure of the callback.
  KivRecordFree(env, record);
  return 0;
}

// Holds a real loopback listener and both ends of one connection at a time. A scripted failure
// takes hold only on sockets made after it is set, so tests set the script before they connect.
class ScriptedSocketTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(0, KivTicInit(&env_));
    ASSERT_EQ(0, KivTicCreateNotifier(&env_, &listener_notifier_, Note, &listener_codes_));
    ASSERT_EQ(0, KivTicCreateNotifier(&env_, &notifier_, Note, &codes_));
    port_ = FreeLoopbackPort();
    // This address serves both as the listener's own and as the target of each connect; any_, with
    // no host and port 0, is the client's local side.
    ASSERT_EQ(0, KivTicIpCreateAddress(&env_, &here_, "127.0.0.1", port_));
    ASSERT_EQ(0, KivTicIpCreateAddress(&env_, &any_, nullptr, 0));
    ASSERT_EQ(0, KivTicCreateListener(&env_, &listener_, here_, listener_notifier_));
  }
  void TearDown() override {
    // The script belongs to no environment, so it is cleared here to keep it from reaching later
    // tests. Connections then go before the listener, addresses and notifiers they were made with,
    // and the environment goes last.
    for (const char* call : {"connect", "send", "recv"}) PlatformScriptFailure(call, 0);
    Drop();
    KivTicDestroyListener(&env_, &listener_);
    KivTicDestroyAddress(&env_, &here_);
    KivTicDestroyAddress(&env_, &any_);
    KivTicDestroyNotifier(&env_, &listener_notifier_);
    KivTicDestroyNotifier(&env_, &notifier_);
    KivTicDeinit(&env_);
    LoopTest::TearDown();
  }

  // Connects a client whose socket takes the scripted results, and accepts it.
  void Establish() {
    // Codes from an earlier connection would end the wait below before this one has arrived.
    listener_codes_.clear();
    ASSERT_EQ(0, KivTicCreateConnection(&env_, &client_, any_, here_, notifier_));
    ASSERT_TRUE(RunUntil([this] { return !listener_codes_.empty(); }));
    ASSERT_EQ(0, KivTicAcceptConnection(&env_, listener_, &server_, nullptr));
    ASSERT_TRUE(RunUntil([this] { return client_->state == KIV_TIC_CONNECTED; }));
    // Drops the notifications of connecting, so that ExpectState sees only what the tested call
    // causes.
    codes_.clear();
  }
  void Drop() {
    // Either pointer may be null here, as after a failed connect. The dispatch loop then delivers
    // whatever the teardown queued, so nothing from this row shows up in the next one.
    KivTicDestroyConnection(&env_, &client_);
    KivTicDestroyConnection(&env_, &server_);
    bool did = true;
    while (did) KivDispatchOne(&env_, &did);
    codes_.clear();
  }
  void ExpectState(const Outcome& want) {
    ASSERT_NE(nullptr, client_);
    // The state is checked before dispatching, so it must be set by the time the tested call has
    // taken effect. Notifications arrive through dispatched records, hence the drain before they
    // are compared; an extra or repeated one fails as well.
    EXPECT_EQ(want.state, client_->state);
    bool did = true;
    while (did) KivDispatchOne(&env_, &did);
    std::vector<uint32_t> notified;
    if (want.notification) notified.push_back(want.notification);
    EXPECT_EQ(notified, codes_);
  }

  uint16_t port_ = 0;
  std::vector<uint32_t> listener_codes_, codes_;
  KivTicNotifier* listener_notifier_ = nullptr;
  KivTicNotifier* notifier_ = nullptr;
  KivTicAddress* here_ = nullptr;
  KivTicAddress* any_ = nullptr;
  KivTicListener* listener_ = nullptr;
  KivTicConnection* client_ = nullptr;
  KivTicConnection* server_ = nullptr;
};

TEST_F(ScriptedSocketTest, EveryRowThroughConnect) {
  for (const Row& row : AllRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("connect", row.winsock));
    Outcome want = Expected(kConnectOutcomes, std::size(kConnectOutcomes), row, 0);
    EXPECT_EQ(want.network_code, KivTicCreateConnection(&env_, &client_, any_, here_, notifier_));
    // A result of 0 does not mean connected. WSAECONNREFUSED also returns 0, with the failure
    // shown by the state and one notification, whereas WSAEADDRNOTAVAIL returns 60003 and leaves
    // no connection.
    if (want.network_code == 0) {
      ExpectState(want);
    } else {
      EXPECT_EQ(nullptr, client_);
    }
    Drop();
  }
}

TEST_F(ScriptedSocketTest, EveryRowThroughRecv) {
  for (const Row& row : AllRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("recv", row.winsock));
    Establish();
    Outcome want = Expected(kConnectedOutcomes, std::size(kConnectedOutcomes), row, KIV_TIC_CONNECTED);
    uint8_t* buffer = nullptr;
    // On entry this is the most to read and on return the number of bytes read, so a failure must
    // bring it to 0.
    int32_t length = 64;
    EXPECT_EQ(want.network_code, KivTicRecv(&env_, client_, &buffer, &length));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(0, length);
    ExpectState(want);
    Drop();
  }
}

TEST_F(ScriptedSocketTest, EveryRowThroughAQueuedSend) {
  for (const Row& row : AllRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("send", row.winsock));
    Establish();
    Outcome want = Expected(kConnectedOutcomes, std::size(kConnectedOutcomes), row, KIV_TIC_CONNECTED);
    // Stands for "not sent back yet"; SentBack overwrites it through the record's owner pointer.
    uint32_t status = ~0u;
    KivRecord* record = KivRecordNew(&env_);
    ASSERT_EQ(0, KivRecordReserve(&env_, record, 4));
    std::memcpy(record->data, "ping", 4);
    record->end_offset = 4;
    record->callback = SentBack;
    record->owner = &status;
    // Returns 0 even though the socket's send will fail: the outcome comes later, in the record's
    // status.
    ASSERT_EQ(0, KivTicSend(&env_, client_, record));
    // WSAEWOULDBLOCK is not a failure for a queued send, so its mapped 60012 must not reach the
    // record. About three 10 ms slices pass and the status must still be untouched.
    if (row.winsock == 10035) {
      // A full socket: the record waits for the next turn.
      RunFor(30);
      EXPECT_EQ(~0u, status);
    } else {
      ASSERT_TRUE(RunUntil([&] { return status != ~0u; }));
      EXPECT_EQ(static_cast<uint32_t>(want.network_code), status);
    }
    ExpectState(want);
    // Has to run while status is in scope, because a record still queued is sent back during the
    // drop and writes to it.
    Drop();
    // A record still queued comes back as the connection goes.
    if (row.winsock == 10035) {
      EXPECT_EQ(60008u, status);
    }
  }
}

TEST_F(ScriptedSocketTest, ASocketMadeBeforeTheScriptIsUntouchedAndClearingEndsIt) {
  Establish();
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("recv", 10054 /* WSAECONNRESET */));
  uint8_t* buffer = nullptr;
  int32_t length = 64;
  // Nothing waits: the real call would block, which the device reports as such.
  EXPECT_EQ(60012, KivTicRecv(&env_, client_, &buffer, &length));
  EXPECT_EQ(KIV_TIC_CONNECTED, client_->state);
  std::free(buffer);
  Drop();
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("recv", 0));
  Establish();
  // Reset because the pointer was just freed and the first call may have changed the length.
  buffer = nullptr;
  length = 64;
  EXPECT_EQ(60012, KivTicRecv(&env_, client_, &buffer, &length));
  EXPECT_EQ(KIV_TIC_CONNECTED, client_->state);
  std::free(buffer);
}

}  // namespace
