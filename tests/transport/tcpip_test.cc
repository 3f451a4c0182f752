// The TCP/IP provider over loopback, both ends in this one thread.
#include "transport/tcpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "loop_support.h"
#include "platform/winsock.h"
#include "support/loopback.h"
#include "transport/network.h"

namespace {

// One end's notifier: notes every notification and, when asked, reads on
// each data notification as the transport does.
struct End {
  // Kept in order of arrival, so a test can compare the whole vector and so rule out repeats and
  // stray codes as well.
  std::vector<uint32_t> codes;
  // Points at the owner's pointer, not at the connection: it is set before the connection exists
  // and reads null again once the connection is destroyed.
  KivTicConnection** connection = nullptr;
  bool auto_read = true;
  int32_t read_size = 65536;
  std::string received;

  int Count(uint32_t code) const {
    int n = 0;
    for (uint32_t c : codes) n += c == code;
    return n;
  }
};

// Runs from the dispatch loop. The code is noted before any early return, so Count also sees the
// notifications that are not read.
void OnNotify(KivEnvironment* env, void* context, uint32_t code) {
  End* end = static_cast<End*>(context);
  end->codes.push_back(code);
  // The listener's end has no connection set and stops here. With auto_read off the bytes stay in
  // the socket and the connection stays flagged as notified, which holds back further data
  // notifications until a test reads for itself.
  if (code != KIV_TIC_N_DATA_RECEIVED || !end->auto_read || !end->connection || !*end->connection) return;
  uint8_t* buffer = nullptr;
  // In and out: the most to read on the way in, the bytes read on the way out. The local copy
  // keeps read_size unchanged.
  int32_t length = end->read_size;
  if (KivTicRecv(env, *end->connection, &buffer, &length) == 0)
    end->received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
  // Runs after a failed read too; the null initial value then makes it a no-op.
  std::free(buffer);
}

// Send records come back here: (id, status) in the order they returned.
std::vector<std::pair<int, uint32_t>> g_sent;

// The callback of the records made by TcpTest::Send. It frees the record, so nobody may touch a
// record once it has been dispatched.
int SentBack(KivEnvironment* env, KivRecord* record) {
  // The status is 0 for a record that was written and 60008 for one still pending when its
  // connection was destroyed.
  g_sent.emplace_back(static_cast<int>(record->extra), record->status);
  KivRecordFree(env, record);
  return 0;
}

// Repeatable pseudo-random bytes: the same size and seed give the same string, while different
// seeds make swapped or crossed records visible in a comparison.
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  // The xorshift steps below would keep a zero state at zero for ever. The small seeds used here
  // cannot bring this sum to zero.
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Holds a listener and both ends of one connection in a single environment. Nothing moves by
// itself: a test queues work, then turns the loop with RunUntil or RunFor, which is where
// notifications reach the End objects and sent records reach g_sent.
class TcpTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    // The list is global and outlives each fixture, so entries of an earlier test would otherwise
    // be counted here.
    g_sent.clear();
    ASSERT_EQ(0, KivTicInit(&env_));
    ASSERT_EQ(0, KivTicCreateNotifier(&env_, &listener_notifier_, OnNotify, &listener_end_));
    ASSERT_EQ(0, KivTicCreateNotifier(&env_, &client_notifier_, OnNotify, &client_end_));
    ASSERT_EQ(0, KivTicCreateNotifier(&env_, &server_notifier_, OnNotify, &server_end_));
    // The addresses of the members are stored while both are still null; OnNotify looks through
    // them at the time of each notification.
    client_end_.connection = &client_;
    server_end_.connection = &server_;
  }
  void TearDown() override {
    // Tests that never connected or listened arrive here with null pointers, so these calls have
    // to accept a pointer to null.
    KivTicDestroyConnection(&env_, &client_);
    KivTicDestroyConnection(&env_, &server_);
    KivTicDestroyListener(&env_, &listener_);
    KivTicDestroyAddress(&env_, &any_);
    // Records posted back by the destruction run (and free themselves).
    bool did = true;
    while (did) KivDispatchOne(&env_, &did);
    // The notifiers go only after the connections and listener that were given them, and after the
    // drain above, which may still dispatch on their behalf.
    KivTicDestroyNotifier(&env_, &listener_notifier_);
    KivTicDestroyNotifier(&env_, &client_notifier_);
    KivTicDestroyNotifier(&env_, &server_notifier_);
    KivTicDeinit(&env_);
    LoopTest::TearDown();
  }

  KivTicAddress* Address(const char* text, uint16_t port) {
    KivTicAddress* address = nullptr;
    EXPECT_EQ(0, KivTicIpCreateAddress(&env_, &address, text, port));
    return address;
  }
  // Sets port_, which Connect reads, so it has to run first unless a test sets port_ itself.
  void Listen() {
    port_ = FreeLoopbackPort();
    KivTicAddress* here = Address("127.0.0.1", port_);
    ASSERT_EQ(0, KivTicCreateListener(&env_, &listener_, here, listener_notifier_));
    // The listener goes on working without this address, so it is released at once.
    KivTicDestroyAddress(&env_, &here);
  }
  // A result of 0 means only that the attempt has begun. Whether it was established, refused or
  // dropped comes later as a notification, as the closed-port test shows.
  int Connect(KivTicConnection** out, KivTicNotifier* notifier) {
    if (!any_) any_ = Address(nullptr, 0);
    KivTicAddress* there = Address("127.0.0.1", port_);
    int rc = KivTicCreateConnection(&env_, out, any_, there, notifier);
    KivTicDestroyAddress(&env_, &there);
    return rc;
  }
  // Leaves both ends connected, with one ESTABLISHED code at the client and none at the server.
  // Tests that compare server_end_.codes as a whole rely on that empty start.
  void Establish() {
    Listen();
    ASSERT_EQ(0, Connect(&client_, client_notifier_));
    // The accept has to wait for this: until the loop has seen the incoming connection there is
    // nothing to announce or to take.
    ASSERT_TRUE(RunUntil([this] { return listener_end_.Count(KIV_TIC_N_CONN_RECEIVED) == 1; }));
    ASSERT_EQ(0, KivTicAcceptConnection(&env_, listener_, &server_, server_notifier_));
    ASSERT_TRUE(RunUntil([this] { return client_end_.Count(KIV_TIC_N_CONN_ESTABLISHED) == 1; }));
    ASSERT_EQ(KIV_TIC_CONNECTED, client_->state);
    ASSERT_EQ(KIV_TIC_CONNECTED, server_->state);
  }
  // Queues bytes on a connection in a record that comes back to SentBack.
  KivRecord* Send(KivTicConnection* connection, const std::string& bytes, int id) {
    KivRecord* record = KivRecordNew(&env_);
    // The room must be reserved before the copy, as a new record is not given a size here.
    EXPECT_EQ(0, KivRecordReserve(&env_, record, static_cast<int32_t>(bytes.size())));
    std::memcpy(record->data, bytes.data(), bytes.size());
    // Marks where the data ends; the reserved room alone does not say how much of it is to be
    // sent.
    record->end_offset = static_cast<int32_t>(bytes.size());
    record->callback = SentBack;
    // Carries the test's id through the transport, so that SentBack can report which record
    // returned.
    record->extra = static_cast<uintptr_t>(id);
    record->owner = this;
    // From here the record belongs to the connection and then to SentBack, which frees it. The
    // returned pointer is good only until that dispatch.
    EXPECT_EQ(0, KivTicSend(&env_, connection, record));
    return record;
  }
  // Counts sent records that are queued but not yet dispatched. Nothing is removed, so the number
  // grows from one wait to the next.
  int QueuedSentBack() const {
    int n = 0;
    // The posted records form a ring: null means empty, and otherwise the walk ends on reaching
    // the first one again. Hence the do-while, which counts the first record before testing for
    // it.
    if (const KivRecord* first = env_.posted) {
      const KivRecord* r = first;
      do {
        // Notifications are posted to the same queue, so the callback tells the sent records
        // apart.
        n += r->callback == SentBack;
        r = r->next;
      } while (r != first);
    }
    return n;
  }

  uint16_t port_ = 0;
  End listener_end_, client_end_, server_end_;
  KivTicNotifier* listener_notifier_ = nullptr;
  KivTicNotifier* client_notifier_ = nullptr;
  KivTicNotifier* server_notifier_ = nullptr;
  KivTicAddress* any_ = nullptr;
  KivTicListener* listener_ = nullptr;
  KivTicConnection* client_ = nullptr;
  KivTicConnection* server_ = nullptr;
};

TEST_F(TcpTest, ModuleInstallsTheWaitOnceAndDeinitRemovesIt) {
  void* module = KivGetModule(&env_, 6);
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(KivTicIpProcessNetwork, env_.wait_function);
  // A second init succeeds and leaves the module in place, as the unchanged pointer below shows.
  EXPECT_EQ(0, KivTicInit(&env_));
  EXPECT_EQ(module, KivGetModule(&env_, 6));
  // One deinit undoes both inits: the calls are not counted.
  KivTicDeinit(&env_);
  EXPECT_EQ(nullptr, KivGetModule(&env_, 6));
  EXPECT_EQ(nullptr, env_.wait_function);
  EXPECT_EQ(nullptr, env_.network);
  // TearDown still destroys the notifiers and deinitialises, so the module has to be there again.
  ASSERT_EQ(0, KivTicInit(&env_));
}

TEST_F(TcpTest, ListenerNotifiesOnceUntilAcceptedAndConnectCompletes) {
  Listen();
  KivTicConnection* second = nullptr;
  ASSERT_EQ(0, Connect(&client_, client_notifier_));
  // Made without a notifier: its own progress is of no interest, it only has to be waiting behind
  // the first.
  ASSERT_EQ(0, Connect(&second, nullptr));
  ASSERT_TRUE(RunUntil([this] { return listener_end_.Count(KIV_TIC_N_CONN_RECEIVED) == 1; }));
  // Gives a wrong second notification time to arrive; the wait above ends at the first and would
  // not see it.
  RunFor(50);
  EXPECT_EQ(1, listener_end_.Count(KIV_TIC_N_CONN_RECEIVED));

  ASSERT_EQ(0, KivTicAcceptConnection(&env_, listener_, &server_, server_notifier_));
  // Room for the longest dotted address, 15 characters, and the terminator.
  char peer[16] = {};
  GetLastAcceptedPeer(&env_, peer, sizeof peer);
  EXPECT_STREQ("127.0.0.1", peer);
  // The second connection still waits: one more 61001.
  ASSERT_TRUE(RunUntil([this] { return listener_end_.Count(KIV_TIC_N_CONN_RECEIVED) == 2; }));
  EXPECT_EQ(std::vector<uint32_t>{KIV_TIC_N_CONN_ESTABLISHED}, client_end_.codes);
  EXPECT_EQ(KIV_TIC_CONNECTED, client_->state);
  // A local the fixture does not know of, so TearDown would not release it.
  KivTicDestroyConnection(&env_, &second);
  EXPECT_EQ(nullptr, second);
}

// A packet's tail must not wait for the acknowledgement of what went before.
TEST_F(TcpTest, RegressionConnectedAndAcceptedSocketsSendWithoutCoalescing) {
  // Both ends are looked at because one socket comes from connecting and the other from accepting,
  // so the option has to hold on each path.
  Establish();
  for (KivTicConnection* c : {client_, server_}) {
    // Starts as 0, so the 1 expected below can only come from the call.
    int on = 0;
    int length = sizeof on;
    ASSERT_EQ(0, winsock::getsockopt(c->socket, winsock::kIpProtoTcp, winsock::kTcpNoDelay,
                                     reinterpret_cast<char*>(&on), &length));
    EXPECT_EQ(1, on) << (c == client_ ? "connected" : "accepted");
  }
}

TEST_F(TcpTest, DataIsNotifiedOnceUntilTheOwnerReads) {
  Establish();
  server_end_.auto_read = false;
  Send(client_, "first", 1);
  ASSERT_TRUE(RunUntil([this] { return server_end_.Count(KIV_TIC_N_DATA_RECEIVED) == 1; }));
  Send(client_, "second", 2);
  // Both records are back, so the second text has been written to the socket before the check that
  // it brought no new notification.
  ASSERT_TRUE(RunUntil([] { return g_sent.size() == 2; }));
  RunFor(50);
  EXPECT_EQ(1, server_end_.Count(KIV_TIC_N_DATA_RECEIVED));

  uint8_t* buffer = nullptr;
  // One byte less than "first", so that a byte stays behind. The next read then returns "tsecond":
  // the stream keeps no border between records.
  int32_t length = 4;
  ASSERT_EQ(0, KivTicRecv(&env_, server_, &buffer, &length));
  EXPECT_EQ("firs", std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)));
  std::free(buffer);
  // Bytes still wait: reading cleared the flag, so a new notification comes.
  ASSERT_TRUE(RunUntil([this] { return server_end_.Count(KIV_TIC_N_DATA_RECEIVED) == 2; }));
  length = 0;  // below 1: up to 1,024
  ASSERT_EQ(0, KivTicRecv(&env_, server_, &buffer, &length));
  EXPECT_EQ("tsecond", std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)));
  std::free(buffer);
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{1, 0}, {2, 0}}), g_sent);
}

// Stands in for the receive allocator when memory has run out.
void* FailAllocation(size_t) { return nullptr; }

TEST_F(TcpTest, RegressionFailedReceiveBufferStillNotifiesTheWaitingBytes) {
  Establish();
  server_end_.auto_read = false;
  Send(client_, "waiting", 1);
  ASSERT_TRUE(RunUntil([this] { return server_end_.Count(KIV_TIC_N_DATA_RECEIVED) == 1; }));

  KivTicIpSetRecvAllocatorForTest(FailAllocation);
  uint8_t* buffer = nullptr;
  int32_t length = 16;
  EXPECT_EQ(KIV_E_NO_MEMORY, KivTicRecv(&env_, server_, &buffer, &length));
  // The replacement is shared by later reads, so it is taken out before anything else can read;
  // null brings back the normal allocator.
  KivTicIpSetRecvAllocatorForTest(nullptr);
  EXPECT_EQ(nullptr, buffer);
  // A failed read reports zero bytes through the same variable, which is why it is set to 16 again
  // before the retry.
  EXPECT_EQ(0, length);

  // The bytes were not read: the owner hears of them again and reads them.
  ASSERT_TRUE(RunUntil([this] { return server_end_.Count(KIV_TIC_N_DATA_RECEIVED) == 2; }));
  length = 16;
  ASSERT_EQ(0, KivTicRecv(&env_, server_, &buffer, &length));
  EXPECT_EQ("waiting", std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length)));
  std::free(buffer);
}

TEST_F(TcpTest, PeerCloseIsNotifiedOnce) {
  Establish();
  // Nothing was sent first, so the server's socket turns readable with no data in it. That must be
  // told as a close, not as a data notification.
  KivTicDestroyConnection(&env_, &client_);
  ASSERT_TRUE(RunUntil([this] { return server_end_.Count(KIV_TIC_N_CONN_CLOSED) == 1; }));
  RunFor(50);
  EXPECT_EQ(std::vector<uint32_t>{KIV_TIC_N_CONN_CLOSED}, server_end_.codes);
  EXPECT_EQ(KIV_TIC_CLOSED, server_->state);
}

TEST_F(TcpTest, PeerResetCountsAsReadableAndCloses) {
  Listen();
  // A plain socket, because the linger option below has to be set on the peer's own descriptor.
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This blocking call returns although nobody has accepted yet: the system completes the
  // handshake for a listening socket.
  ASSERT_EQ(0, ::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to));
  ASSERT_TRUE(RunUntil([this] { return listener_end_.Count(KIV_TIC_N_CONN_RECEIVED) == 1; }));
  ASSERT_EQ(0, KivTicAcceptConnection(&env_, listener_, &server_, server_notifier_));
  // Lingering switched on with a time of zero makes close discard the connection with a reset.
  linger hard{1, 0};
  ASSERT_EQ(0, setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
  ::close(raw);  // a reset, not a close
  // Waits for any code at all, so a wrong first notification ends the wait and shows up in the
  // exact comparison below.
  ASSERT_TRUE(RunUntil([this] { return !server_end_.codes.empty(); }));
  RunFor(50);
  EXPECT_EQ(std::vector<uint32_t>{KIV_TIC_N_CONN_CLOSED}, server_end_.codes);
}

TEST_F(TcpTest, ConnectToAClosedPortFails) {
  // The port is picked but never listened on.
  port_ = FreeLoopbackPort();
  ASSERT_EQ(0, Connect(&client_, client_notifier_));
  ASSERT_TRUE(RunUntil([this] { return !client_end_.codes.empty(); }));
  RunFor(30);
  // Refused at once (61006), or later through the error set (61008).
  uint32_t first = client_end_.codes[0];
  EXPECT_TRUE(first == KIV_TIC_N_CONN_REFUSED || first == KIV_TIC_N_CONN_DROPPED) << first;
  EXPECT_TRUE(client_->state == KIV_TIC_REFUSED || client_->state == KIV_TIC_DROPPED);
  EXPECT_EQ(0, client_end_.Count(KIV_TIC_N_CONN_ESTABLISHED));
}

TEST_F(TcpTest, ARingOfManyRecordsArrivesWholeAndInOrder) {
  Establish();
  std::string all;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 1 byte (i = 0) to 4,996 (i = 135) and start again at 33 (i = 136), so no
    // record is empty and neighbours differ in size.
    std::string piece = Pattern(static_cast<size_t>(i * 37 % 5000 + 1), i);
    all += piece;
    Send(client_, piece, i);
  }
  // At least, not exactly: surplus bytes also end the wait, and the comparison then fails instead
  // of the wait running out.
  ASSERT_TRUE(RunUntil([&] { return server_end_.received.size() >= all.size(); }));
  EXPECT_TRUE(server_end_.received == all);
  ASSERT_TRUE(RunUntil([] { return g_sent.size() == 200; }));
  // Records come back in the order they were queued, each with status 0.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(std::make_pair(i, 0u), g_sent[static_cast<size_t>(i)]);
}

// Calls the wait directly instead of turning the loop, so written records stay in the posted queue
// and can be counted there.
TEST_F(TcpTest, AWaitWritesAtMost27Records) {
  Establish();
  for (int i = 0; i < 30; ++i) Send(client_, "0123456789", i);
  EXPECT_EQ(0, KivTicIpProcessNetwork(&env_, 0));
  // Of the 30 records the first call writes 27. The second writes the remaining 3, which makes 30
  // in the queue, as none has been dispatched.
  EXPECT_EQ(27, QueuedSentBack());
  EXPECT_EQ(0, KivTicIpProcessNetwork(&env_, 0));
  EXPECT_EQ(30, QueuedSentBack());
  ASSERT_TRUE(RunUntil([this] { return server_end_.received.size() == 300; }));
}

// Both directions at once, the accepted end included: a blocking socket
// would stall the one thread as soon as the other end's buffer filled.
TEST_F(TcpTest, FourMiBRecordsEachWayBetweenSocketsOfOneThread) {
  Establish();
  // 4 << 20 is 4,194,304 bytes. The two seeds differ, so an end that received its own data back
  // would be noticed.
  const std::string up = Pattern(4 << 20, 1);
  const std::string down = Pattern(4 << 20, 2);
  Send(client_, up, 1);
  Send(server_, down, 2);
  ASSERT_TRUE(RunUntil([&] {
    return server_end_.received.size() >= up.size() && client_end_.received.size() >= down.size();
  }));
  EXPECT_TRUE(server_end_.received == up);
  EXPECT_TRUE(client_end_.received == down);
  ASSERT_TRUE(RunUntil([] { return g_sent.size() == 2; }));
  // Either direction may finish first, so only the statuses are checked and not the ids.
  EXPECT_EQ(0u, g_sent[0].second);
  EXPECT_EQ(0u, g_sent[1].second);
}

TEST_F(TcpTest, DestroyingAConnectionPostsPendingSendsBackAndDropsItsNotifications) {
  Establish();
  // Should a data notification get through after all, it is only noted and shows in the final
  // check on codes.
  server_end_.auto_read = false;
  Send(client_, "data", 0);
  // Poll without dispatching until the server's 61009 is queued.
  const uint64_t end = PlatformMonotonicMs() + kLoopHardTimeoutMs;
  while (!server_->notified && PlatformMonotonicMs() < end) KivTicIpProcessNetwork(&env_, 1);
  ASSERT_TRUE(server_->notified);
  // Has to take the queued notification with it; dispatched later, it would concern a connection
  // that is gone.
  KivTicDestroyConnection(&env_, &server_);

  // The loop is not turned between these sends and the destruction, so both records are still
  // pending when the client goes.
  Send(client_, "one", 1);
  Send(client_, "two", 2);
  KivTicDestroyConnection(&env_, &client_);
  EXPECT_EQ(nullptr, client_);
  ASSERT_TRUE(RunUntil([] { return g_sent.size() == 3; }));
  // Record 0 had been written before and keeps its status 0. The two pending ones follow in the
  // order they were sent.
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{0, 0}, {1, 60008}, {2, 60008}}), g_sent);
  EXPECT_TRUE(server_end_.codes.empty());
}

// Accepts on every 61001, as the transport does, and counts the tries.
struct Acceptor {
  KivTicListener* listener = nullptr;
  KivTicConnection* accepted = nullptr;
  // Counts failed accepts too, which makes a listener that retries on every turn visible.
  int tries = 0;
};

void AcceptOnNotify(KivEnvironment* env, void* context, uint32_t code) {
  Acceptor* a = static_cast<Acceptor*>(context);
  // The listener is still null while it is being created, so a notification that early would have
  // nothing to accept from.
  if (code != KIV_TIC_N_CONN_RECEIVED || !a->listener) return;
  ++a->tries;
  // The result is dropped on purpose: a failure shows as accepted staying null while tries has
  // grown.
  KivTicAcceptConnection(env, a->listener, &a->accepted, nullptr);
}

// The child's checks, written to fd; an empty text means all held.
void CheckAcceptBackOffWithoutDescriptors(KivEnvironment* env, const std::function<std::string()>& trace,
                                          const std::function<void(int)>& run_for, int out) {
  std::string failures;
  // Collects texts instead of using the test macros, whose failures would stay in the child's copy
  // of the test state.
  auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  TraceSetOptions(env, "b");  // the trace file could not be opened without descriptors
  Acceptor acceptor;
  KivTicNotifier* notifier = nullptr;
  KivTicAddress* here = nullptr;
  uint16_t port = FreeLoopbackPort();
  check(KivTicCreateNotifier(env, &notifier, AcceptOnNotify, &acceptor) == 0, "notifier");
  check(KivTicIpCreateAddress(env, &here, "127.0.0.1", port) == 0, "address");
  check(KivTicCreateListener(env, &acceptor.listener, here, notifier) == 0, "listener");
  // Created and connected while descriptors are still to be had. The loop has not run since the
  // listener was made, so the connection is left waiting for the starved accept.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");

  // No descriptor left for the accepted socket.
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // Only the soft limit is lowered, so the saved value can be set again later. It also keeps the
  // filling below short.
  low.rlim_cur = 64;
  check(setrlimit(RLIMIT_NOFILE, &low) == 0, "setrlimit");
  std::vector<int> fillers;
  const int base = ::open("/dev/null", O_RDONLY);
  check(base >= 0, "open /dev/null");
  // Duplicates until the call fails, which is the moment no descriptor is left.
  for (int fd; (fd = ::dup(base)) >= 0;) fillers.push_back(fd);
  fillers.push_back(base);

  const uint64_t start = PlatformMonotonicMs();
  run_for(600);
  const uint64_t starved_ms = PlatformMonotonicMs() - start;
  check(acceptor.accepted == nullptr, "accepted without a descriptor");
  // Every turn would try again (thousands in 600 ms): one try, one more
  // after the rest at most.
  check(acceptor.tries >= 1 && acceptor.tries <= 2, "tries while starved: " + std::to_string(acceptor.tries) +
                                                        " in " + std::to_string(starved_ms) + " ms");

  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  const uint64_t freed = PlatformMonotonicMs();
  run_for(0);
  // Ends as soon as the accept succeeds, and gives up after 300 rounds of 10 ms.
  for (int i = 0; i < 300 && !acceptor.accepted; ++i) run_for(10);
  check(acceptor.accepted != nullptr, "not accepted once descriptors were back");
  // The listener may be resting when descriptors return, so one whole back-off is allowed, plus a
  // second of slack.
  check(PlatformMonotonicMs() - freed <= kKivTicIpAcceptBackoffMs + 1000, "accepted too late");
  check(acceptor.listener->accept_failures == 0, "failure count not reset");

  // Trace lines are held in a buffer and would be missing from the text read next.
  TraceFlushBuffer(env);
  std::string text = trace();
  auto count = [&text](const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // One line for the whole run of failures, however many tries it took, and below one line that
  // ends it.
  check(count("Error accepting TCP connection") == 1,
        "accept errors logged " + std::to_string(count("Error accepting TCP connection")) + " times");
  check(count("TCP connections accepted again after") == 1, "no line for the end of the run");

  // Released here because the child leaves through _exit, which runs neither destructors nor
  // TearDown.
  KivTicDestroyConnection(env, &acceptor.accepted);
  KivTicDestroyListener(env, &acceptor.listener);
  KivTicDestroyAddress(env, &here);
  KivTicDestroyNotifier(env, &notifier);
  ::close(client);
  // With no failures this writes nothing and the parent reads an empty text. A failed write
  // becomes exit status 3, so it cannot pass for success.
  if (::write(out, failures.data(), failures.size()) < 0) _exit(3);
}

TEST_F(TcpTest, RegressionAcceptWithoutDescriptorsBacksOffAndLogsOnce) {
  // Set before the fork, so the child's copy of the environment has it too.
  TraceSetLevel(&env_, -1, 3);
  int pipe_fds[2];
  ASSERT_EQ(0, ::pipe(pipe_fds));
  // The child works on copies of the environment and the fixture; its lowered limit and open
  // descriptors never touch the parent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    CheckAcceptBackOffWithoutDescriptors(
        &env_, [this] { return TraceText(); }, [this](int ms) { RunFor(ms); }, pipe_fds[1]);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string failures;
  char buf[256];
  // Reads until the end of the pipe, which comes once both copies of the write end are closed.
  // Reading before waitpid keeps a child with much to say from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // Also catches a child that crashed, which might have written nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("", failures);
}

TEST_F(TcpTest, ASecondListenerOnAPortInUseFails) {
  Listen();
  KivTicAddress* here = Address("127.0.0.1", port_);
  // A value that is not null, so the check below proves that a failed call clears the pointer.
  KivTicListener* second = reinterpret_cast<KivTicListener*>(1);
  EXPECT_EQ(KIV_TIC_E_ADDR_IN_USE, KivTicCreateListener(&env_, &second, here, listener_notifier_));
  EXPECT_EQ(nullptr, second);
  KivTicDestroyAddress(&env_, &here);
  EXPECT_EQ(1, Count(TraceText(), "Error creating TCP listener, nErrSoc=3002, nErrTic=60002\n"));
}

TEST_F(TcpTest, SiblingEnvironmentsShareOneWait) {
  KivEnvironment peer_env;
  // Joined to env_, with its own init of the transport on top.
  ASSERT_EQ(0, KivEnvironmentInit(&peer_env, &env_, 1));
  ASSERT_EQ(0, KivTicInit(&peer_env));
  port_ = FreeLoopbackPort();
  KivTicAddress* here = Address("127.0.0.1", port_);
  KivTicListener* peer_listener = nullptr;
  // The listener belongs to the sibling but reports to a notifier of the fixture's environment.
  ASSERT_EQ(0, KivTicCreateListener(&peer_env, &peer_listener, here, listener_notifier_));
  KivTicDestroyAddress(&env_, &here);
  ASSERT_EQ(0, Connect(&client_, client_notifier_));
  // No wait is called for peer_env: the fixture's loop alone has to serve the sibling's listener
  // and connection.
  ASSERT_TRUE(RunUntil([this] { return listener_end_.Count(KIV_TIC_N_CONN_RECEIVED) == 1; }));
  KivTicConnection* peer_connection = nullptr;
  ASSERT_EQ(0, KivTicAcceptConnection(&peer_env, peer_listener, &peer_connection, server_notifier_));
  // Without this OnNotify would look at server_, which is null in this test, and would read
  // nothing.
  server_end_.connection = &peer_connection;
  Send(client_, "across", 1);
  ASSERT_TRUE(RunUntil([this] { return server_end_.received == "across"; }));

  // The sibling's objects go first, while the environment they were made in still exists.
  KivTicDestroyConnection(&peer_env, &peer_connection);
  KivTicDestroyListener(&peer_env, &peer_listener);
  KivTicDeinit(&peer_env);
  KivEnvironmentDeinit(&peer_env);
}

// The error-state rule, one row per socket code.
TEST_F(TcpTest, ErrorStateRule) {
  // What a socket code becomes: the network code returned, the state the connection is left in and
  // the notification posted.
  struct Row {
    int socket_code;
    int network_code;
    uint32_t state;
    uint32_t notification;  // 0: none
  };
  const Row rows[] = {
      {0, 0, KIV_TIC_CONNECTED, 0},
      {3033, 60010, KIV_TIC_DROPPED, 61008},
      {3024, 60010, KIV_TIC_DROPPED, 61008},
      {3006, 60010, KIV_TIC_DROPPED, 61008},
      {3008, 60008, KIV_TIC_CLOSED, 61007},
      {3035, 60012, KIV_TIC_CONNECTED, 0},
      {3023, 60007, KIV_TIC_CONNECTED, 0},
      {3007, 60011, KIV_TIC_CONNECTED, 0},
      {3054, 60012, KIV_TIC_CONNECTED, 0},
  };
  for (const Row& row : rows) {
    // Each code is tried with and without a notification already outstanding; the outcome has to
    // be the same.
    for (uint32_t notified : {0u, 1u}) {
      // Never opened: the rule works on state, notified and notifier alone.
      KivTicConnection c{};
      c.state = KIV_TIC_CONNECTED;
      c.notified = notified;
      c.notifier = server_notifier_;
      EXPECT_EQ(row.network_code, KivTicIpChangeStateOnError(&env_, &c, row.socket_code)) << row.socket_code;
      EXPECT_EQ(row.state, c.state) << row.socket_code;
      // A final state is notified even when a data notification was out.
      if (row.notification) {
        ASSERT_NE(nullptr, env_.posted) << row.socket_code;
        EXPECT_EQ(row.notification, env_.posted->code);
        EXPECT_EQ(&c, env_.posted->owner);
        EXPECT_EQ(1u, c.notified);
        // Freeing also takes the record off the queue, as the check below expects it empty. It
        // must happen before c, which the record points to, leaves scope.
        KivRecordFree(&env_, env_.posted);
      }
      EXPECT_EQ(nullptr, env_.posted) << row.socket_code;
    }
  }
  std::string log = TraceText();
  EXPECT_EQ(0, Count(log, "TCP connection failed (0)"));
  EXPECT_EQ(0, Count(log, "TCP connection failed (3023)"));
  // One line for each of the two values of notified.
  EXPECT_EQ(2, Count(log, "TCP connection failed (3033)\n"));
}

TEST_F(TcpTest, NotificationNames) {
  EXPECT_STREQ("KIV_TIC_N_CONN_RECEIVED", KivTicNotificationName(61001));
  EXPECT_STREQ("KIV_TIC_N_DATA_RECEIVED", KivTicNotificationName(61009));
  EXPECT_STREQ("KIV_TIC_N_TIMEOUT", KivTicNotificationName(61014));
  // 61000 and 61015 lie just outside the known range and get the fallback text, not a null
  // pointer.
  EXPECT_STREQ("not a known Tic notification type", KivTicNotificationName(61000));
  EXPECT_STREQ("not a known Tic notification type", KivTicNotificationName(61015));
}

// Connections made or accepted with a null notifier, as in tests above, depend on this being a
// harmless success.
TEST_F(TcpTest, NotifyWithoutNotifierDoesNothing) {
  EXPECT_EQ(0, KivTicNotify(&env_, nullptr, KIV_TIC_N_CONN_CLOSED, this));
  EXPECT_EQ(nullptr, env_.posted);
}

// Addresses: dotted IPv4 only; the socket address bytes pinned by hand.
TEST_F(TcpTest, Addresses) {
  struct Row {
    const char* text;
    int rc;
    // In the order the bytes have in the socket address. Left empty where the parse fails, as it
    // is not compared then.
    uint8_t address[4];
  };
  const Row rows[] = {
      {"127.0.0.1", 0, {0x7f, 0, 0, 1}},
      {nullptr, 0, {0, 0, 0, 0}},
      {"255.255.255.255", 0, {0xff, 0xff, 0xff, 0xff}},
      {"10.1.2.3:80", 0, {10, 1, 2, 3}},  // trailing text is ignored
      {" 10. 1.2.3", 0, {10, 1, 2, 3}},   // blanks before a number, as sscanf
      {"10.0.0.300", 60003, {}},
      {"-1.0.0.1", 60003, {}},
      {"server.example.com", 60003, {}},
      {"1.2.3", 60003, {}},
      {"", 60003, {}},
      {"99999999999.1.1.1", 60003, {}},
      {"1..2.3", 60003, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(null)");
    KivTicAddress* address = reinterpret_cast<KivTicAddress*>(1);
    // The port is 8080, 0x1f90. Its two bytes differ, so a swapped order would fail the comparison
    // below.
    ASSERT_EQ(row.rc, KivTicIpCreateAddress(&env_, &address, row.text, 0x1f90));
    if (row.rc != 0) {
      EXPECT_EQ(nullptr, address);
      continue;
    }
    // The 16 bytes are the family 2 with its low byte first, the port with its high byte first,
    // the four address bytes and eight zeros.
    const uint8_t expected[16] = {0x02, 0x00, 0x1f, 0x90, row.address[0], row.address[1], row.address[2],
                                  row.address[3], 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, address->socket_address, 16));
    EXPECT_EQ(4u, address->kind);
    KivTicDestroyAddress(&env_, &address);
    EXPECT_EQ(nullptr, address);
  }
  uint32_t value = 0;
  EXPECT_EQ(0, ParseDottedIPv4("192.168.1.20", &value));
  // The first number lands in the highest byte: 192, 168, 1, 20 are C0, A8, 01, 14.
  EXPECT_EQ(0xC0A80114u, value);
  // The parser has an error code of its own; creating an address from such text reports 60003
  // instead.
  EXPECT_EQ(2001, ParseDottedIPv4("192.168.1.256", &value));
}

TEST_F(TcpTest, AddressCopyAndCompare) {
  KivTicAddress* a = Address("127.0.0.1", 80);
  KivTicAddress* b = Address("127.0.0.1", 81);
  // The two differ only in the port, so the comparison has to include it.
  EXPECT_FALSE(a->ops->compare(a, b));
  // The destination comes first: b takes over a's port 80, after which the two are equal.
  b->ops->copy(b, a);
  EXPECT_TRUE(a->ops->compare(a, b));
  KivTicDestroyAddress(&env_, &a);
  KivTicDestroyAddress(&env_, &b);
}

}  // namespace
