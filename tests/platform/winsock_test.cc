// The WinSock stand-in: what the device does that Linux does differently.
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/standin_script_control.h"
#include "support/device_root.h"
#include "support/loopback.h"

namespace ws = winsock;

namespace {

// port comes in host order and is stored in network order, as the WinSock calls expect it: 80 goes
// in as the bytes 00 50. Port 0 leaves the choice to bind.
ws::sockaddr_in Loopback(uint16_t port) {
  ws::sockaddr_in a{};
  a.sin_family = ws::kAfInet;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The result points into a, so a must outlive the call it is passed to.
const ws::sockaddr* As(const ws::sockaddr_in& a) { return reinterpret_cast<const ws::sockaddr*>(&a); }

// Each test runs between one WSAStartup and one WSACleanup. A socket kept in listener_, client_ or
// server_ is closed by TearDown, also after a failed assertion; one kept in a local is the test's
// own to close.
class WinSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::WSADATA data;
    ASSERT_EQ(0, ws::WSAStartup(ws::MakeWord(2, 0), &data));
    EXPECT_EQ(ws::MakeWord(2, 0), data.wVersion);
  }
  void TearDown() override {
    // A test that closes one of these itself must put INVALID_SOCKET back or store a new socket
    // there, or the same handle is closed twice.
    for (ws::SOCKET s : {listener_, client_, server_})
      if (s != ws::INVALID_SOCKET) ws::closesocket(s);
    EXPECT_EQ(0, ws::WSACleanup());
  }

  // Sockets read their scripted results from this root's device.db.
  TempDeviceRoot root_;

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failure
  // the bad handle still goes back to the caller.
  ws::SOCKET NonBlockingSocket() {
    ws::SOCKET s = ws::socket(ws::kAfInet, ws::kSockStream, ws::kIpProtoTcp);
    EXPECT_NE(ws::INVALID_SOCKET, s);
    // Any nonzero value turns the non-blocking mode on.
    uint32_t on = 1;
    EXPECT_EQ(0, ws::ioctlsocket(s, ws::kFionbio, &on));
    return s;
  }
  void Listen() {
    // Kept in port_, in host order, so that clients can be pointed at the listener later.
    port_ = FreeLoopbackPort();
    listener_ = NonBlockingSocket();
    ws::sockaddr_in here = Loopback(port_);
    ASSERT_EQ(0, ws::bind(listener_, As(here), sizeof here));
    ASSERT_EQ(0, ws::listen(listener_, 5));
  }
  // A listener, a client connected to it and the accepted server end.
  void ConnectPair() {
    Listen();
    client_ = NonBlockingSocket();
    ws::sockaddr_in there = Loopback(port_);
    // The result is left unchecked: a non-blocking connect may report would-block here, and the
    // wait on the listener shows whether the connection arrived.
    ws::connect(client_, As(there), sizeof there);
    // A listener turns readable when a connection is waiting, so the non-blocking accept after
    // this has one to take.
    ASSERT_TRUE(WaitFor(listener_, 0));
    server_ = ws::accept(listener_, nullptr, nullptr);
    ASSERT_NE(ws::INVALID_SOCKET, server_);
  }
  // Waits up to 5 s for one socket in one kind of set; true when it is ready.
  static bool WaitFor(ws::SOCKET s, int kind) {
    // 500 rounds of at most 10 ms make the 5 s. select overwrites the sets it is given, so they
    // are built anew in each round.
    for (int i = 0; i < 500; ++i) {
      ws::fd_set sets[3] = {};
      sets[kind].fd_count = 1;
      sets[kind].fd_array[0] = s;
      ws::timeval ten_ms{0, 10000};
      // kind picks the set that is passed: 0 read, 1 write, 2 error. The other two go in as null.
      int n = ws::select(0, kind == 0 ? &sets[0] : nullptr, kind == 1 ? &sets[1] : nullptr,
                         kind == 2 ? &sets[2] : nullptr, &ten_ms);
      EXPECT_NE(ws::SOCKET_ERROR, n);
      if (n > 0) return sets[kind].fd_count == 1;
    }
    return false;
  }
  // Which sets a connecting socket lands in after one select of up to 5 s.
  static void SelectConnecting(ws::SOCKET s, bool* writable, bool* in_error) {
    // select cuts each set down to its ready sockets, so a count of 1 afterwards means s is in
    // that state and 0 that it is not.
    ws::fd_set write{1, {s}}, error{1, {s}};
    ws::timeval five{5, 0};
    // A failure here returns with both outputs untouched, so callers start them at the opposite of
    // what they expect.
    ASSERT_GT(ws::select(0, nullptr, &write, &error, &five), 0);
    *writable = write.fd_count == 1;
    *in_error = error.fd_count == 1;
  }

  uint16_t port_ = 0;
  ws::SOCKET listener_ = ws::INVALID_SOCKET;
  ws::SOCKET client_ = ws::INVALID_SOCKET;
  ws::SOCKET server_ = ws::INVALID_SOCKET;
};

// A plain TEST, because the fixture would already have called WSAStartup. It needs earlier tests
// in the process to have balanced their startups.
TEST(WinSockStartup, CallsBeforeStartupFailWithNotInitialised) {
  EXPECT_EQ(ws::INVALID_SOCKET, ws::socket(ws::kAfInet, ws::kSockStream, ws::kIpProtoTcp));
  EXPECT_EQ(WSANOTINITIALISED, ws::WSAGetLastError());
  EXPECT_EQ(ws::SOCKET_ERROR, ws::WSACleanup());
  EXPECT_EQ(WSANOTINITIALISED, ws::WSAGetLastError());
  ws::WSADATA data;
  // WSAStartup returns its error directly, since WSAGetLastError is not to be relied on before a
  // startup has succeeded.
  EXPECT_EQ(WSAVERNOTSUPPORTED, ws::WSAStartup(ws::MakeWord(0, 0), &data));
}

TEST_F(WinSockTest, APendingConnectWouldBlockThenTurnsWritable) {
  Listen();
  client_ = NonBlockingSocket();
  ws::sockaddr_in there = Loopback(port_);
  int rc = ws::connect(client_, As(there), sizeof there);
  // A connect over loopback may also finish at once, so success is accepted too; only the error
  // code of a failure is checked.
  if (rc == ws::SOCKET_ERROR) {
    EXPECT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
  }
  bool writable = false, in_error = true;
  SelectConnecting(client_, &writable, &in_error);
  EXPECT_TRUE(writable);
  EXPECT_FALSE(in_error);

  ASSERT_TRUE(WaitFor(listener_, 0));
  ws::sockaddr_in peer{};
  // Goes in as the room in peer and comes back as the length of the address written.
  int length = sizeof peer;
  server_ = ws::accept(listener_, reinterpret_cast<ws::sockaddr*>(&peer), &length);
  ASSERT_NE(ws::INVALID_SOCKET, server_);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);
  EXPECT_EQ(ws::kAfInet, peer.sin_family);
}

TEST_F(WinSockTest, TcpNoDelayIsSetAndReadBackAndOtherOptionsAreRefused) {
  client_ = NonBlockingSocket();
  // on starts at -1, which is neither expected answer, so a getsockopt that writes nothing is
  // noticed.
  auto read = [this] {
    int on = -1;
    int length = sizeof on;
    EXPECT_EQ(0, ws::getsockopt(client_, ws::kIpProtoTcp, ws::kTcpNoDelay, reinterpret_cast<char*>(&on), &length));
    return on;
  };
  EXPECT_EQ(0, read());
  // 7 must read back as 1, as the option is only on or off. The 0 after it shows that the option
  // can be cleared, and the 1 that it can be set again.
  for (int value : {7, 0, 1}) {
    ASSERT_EQ(0, ws::setsockopt(client_, ws::kIpProtoTcp, ws::kTcpNoDelay, reinterpret_cast<const char*>(&value),
                                sizeof value));
    EXPECT_EQ(value != 0, read()) << value;
  }
  int on = 1;
  // From here each call spoils one argument of a good one: first the option, then the level, the
  // length and the socket. Each has an error code of its own.
  EXPECT_EQ(ws::SOCKET_ERROR, ws::setsockopt(client_, ws::kIpProtoTcp, 2, reinterpret_cast<const char*>(&on), 4));
  EXPECT_EQ(WSAENOPROTOOPT, ws::WSAGetLastError());
  EXPECT_EQ(ws::SOCKET_ERROR,
            ws::setsockopt(client_, ws::kSolSocket, ws::kTcpNoDelay, reinterpret_cast<const char*>(&on), 4));
  EXPECT_EQ(WSAEINVAL, ws::WSAGetLastError());
  // 2 bytes are too few for the int that the option takes.
  EXPECT_EQ(ws::SOCKET_ERROR,
            ws::setsockopt(client_, ws::kIpProtoTcp, ws::kTcpNoDelay, reinterpret_cast<const char*>(&on), 2));
  EXPECT_EQ(WSAEFAULT, ws::WSAGetLastError());
  EXPECT_EQ(ws::SOCKET_ERROR,
            ws::setsockopt(ws::INVALID_SOCKET, ws::kIpProtoTcp, ws::kTcpNoDelay, reinterpret_cast<const char*>(&on), 4));
  EXPECT_EQ(WSAENOTSOCK, ws::WSAGetLastError());
}

TEST_F(WinSockTest, AFailedConnectShowsInTheErrorSetOnly) {
  client_ = NonBlockingSocket();
  // FreeLoopbackPort closes its socket before it returns, so nothing listens on this port.
  ws::sockaddr_in there = Loopback(FreeLoopbackPort());
  if (ws::connect(client_, As(there), sizeof there) == 0) {
    FAIL() << "connected to a closed port";
  }
  if (ws::WSAGetLastError() == WSAECONNREFUSED) return;  // refused at once
  ASSERT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
  bool writable = true, in_error = false;
  // Linux's own select reports a failed connect as writable, while WinSock puts it in the error
  // set. Code that takes writable to mean connected depends on this difference.
  SelectConnecting(client_, &writable, &in_error);
  EXPECT_FALSE(writable);
  EXPECT_TRUE(in_error);
  int err = 0;
  int length = sizeof err;
  // The reason for the failure is fetched from the socket, and must be a WinSock number rather
  // than the Linux errno.
  ASSERT_EQ(0, ws::getsockopt(client_, ws::kSolSocket, ws::kSoError, reinterpret_cast<char*>(&err), &length));
  EXPECT_EQ(WSAECONNREFUSED, err);
}

TEST_F(WinSockTest, AResetOnAConnectedSocketMakesItReadable) {
  Listen();
  // The peer is a plain Linux socket in blocking mode, so connect returns only once the connection
  // is made.
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to));
  ASSERT_TRUE(WaitFor(listener_, 0));
  server_ = ws::accept(listener_, nullptr, nullptr);
  ASSERT_NE(ws::INVALID_SOCKET, server_);
  // Lingering with a timeout of 0 makes close send a reset instead of the ordinary end of the
  // connection.
  linger hard{1, 0};
  setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(raw);

  ws::fd_set read{1, {server_}}, error{1, {server_}};
  ws::timeval five{5, 0};
  ASSERT_GT(ws::select(0, &read, nullptr, &error, &five), 0);
  // A reset counts as something to read, because recv is what delivers it.
  EXPECT_EQ(1u, read.fd_count);
  EXPECT_EQ(0u, error.fd_count);
  // Starts at 1 so that the 0 must come from the call. Readable with 0 bytes waiting also fits an
  // ordinary close; only recv tells them apart, by failing where a close would give 0.
  uint32_t waiting = 1;
  EXPECT_EQ(0, ws::ioctlsocket(server_, ws::kFionread, &waiting));
  EXPECT_EQ(0u, waiting);
  char byte;
  EXPECT_EQ(ws::SOCKET_ERROR, ws::recv(server_, &byte, 1, 0));
  EXPECT_EQ(WSAECONNRESET, ws::WSAGetLastError());
  // Sending to the reset peer gives an error, not SIGPIPE.
  EXPECT_EQ(ws::SOCKET_ERROR, ws::send(server_, "x", 1, 0));
}

TEST_F(WinSockTest, AcceptedSocketsTakeTheListenersNonBlockingMode) {
  // An ASSERT inside ConnectPair leaves only that function; the wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(ConnectPair());
  char byte;
  const uint64_t start = PlatformMonotonicMs();
  EXPECT_EQ(ws::SOCKET_ERROR, ws::recv(server_, &byte, 1, 0));
  EXPECT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
  // The client sends nothing. The bound of 1 s also rules out a recv that waits a while before it
  // gives the right error.
  EXPECT_LT(PlatformMonotonicMs() - start, 1000u);
  // And the listener with nothing waiting would block too.
  EXPECT_EQ(ws::INVALID_SOCKET, ws::accept(listener_, nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
}

// Linux refuses to bind a port with a connection still closing unless SO_REUSEADDR is set. Here
// the bind must succeed although the caller sets no option.
TEST_F(WinSockTest, AListenerRebindsAPortWhoseConnectionIsClosing) {
  ASSERT_NO_FATAL_FAILURE(ConnectPair());
  // The server end closes first, so its side of the port sits in TIME_WAIT.
  ws::shutdown(server_, ws::kSdBoth);
  ws::closesocket(server_);
  server_ = ws::INVALID_SOCKET;
  ws::closesocket(listener_);
  listener_ = NonBlockingSocket();
  ws::sockaddr_in here = Loopback(port_);
  EXPECT_EQ(0, ws::bind(listener_, As(here), sizeof here));
}

TEST_F(WinSockTest, GetSockNameGivesThePortAZeroBindChose) {
  listener_ = NonBlockingSocket();
  ws::sockaddr_in here = Loopback(0);
  ASSERT_EQ(0, ws::bind(listener_, As(here), sizeof here));
  ws::sockaddr_in bound{};
  int length = sizeof bound;
  ASSERT_EQ(0, ws::getsockname(listener_, reinterpret_cast<ws::sockaddr*>(&bound), &length));
  EXPECT_EQ(static_cast<int>(sizeof bound), length);
  EXPECT_EQ(ws::kAfInet, bound.sin_family);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), bound.sin_addr.s_addr);
  // Zero is the same in both byte orders, so the port needs no conversion for this check.
  EXPECT_NE(0, bound.sin_port);
  // It is the port a client reaches.
  ASSERT_EQ(0, ws::listen(listener_, 5));
  client_ = NonBlockingSocket();
  // bound already holds its port in network order and can be used as the address as it is.
  ws::connect(client_, As(bound), sizeof bound);
  EXPECT_TRUE(WaitFor(listener_, 0));

  // length is also an input: 8 bytes are too few for the address, so the call must fail.
  length = 8;
  EXPECT_EQ(ws::SOCKET_ERROR, ws::getsockname(listener_, reinterpret_cast<ws::sockaddr*>(&bound), &length));
  EXPECT_EQ(WSAEFAULT, ws::WSAGetLastError());
  // Made right again, so that the handle is the only thing wrong in the next call.
  length = sizeof bound;
  EXPECT_EQ(ws::SOCKET_ERROR, ws::getsockname(77777, reinterpret_cast<ws::sockaddr*>(&bound), &length));
  EXPECT_EQ(WSAENOTSOCK, ws::WSAGetLastError());
}

TEST_F(WinSockTest, BadCallsGiveWinSockErrors) {
  EXPECT_EQ(ws::SOCKET_ERROR, ws::closesocket(77777));
  EXPECT_EQ(WSAENOTSOCK, ws::WSAGetLastError());
  EXPECT_EQ(ws::INVALID_SOCKET, ws::socket(23, ws::kSockStream, 0));
  EXPECT_EQ(WSAEAFNOSUPPORT, ws::WSAGetLastError());
  ws::fd_set none{};
  // With no socket in any set and no timeout, Linux's select would wait without end; WinSock
  // refuses the call.
  EXPECT_EQ(ws::SOCKET_ERROR, ws::select(0, &none, nullptr, nullptr, nullptr));
  EXPECT_EQ(WSAEINVAL, ws::WSAGetLastError());
  client_ = NonBlockingSocket();
  ws::sockaddr_in here = Loopback(0);
  EXPECT_EQ(ws::SOCKET_ERROR, ws::bind(client_, As(here), 8));
  EXPECT_EQ(WSAEFAULT, ws::WSAGetLastError());
  // A listener's port taken twice.
  Listen();
  // TearDown does not know this local. The checks before its closesocket are EXPECTs, which do not
  // leave the test early.
  ws::SOCKET second = NonBlockingSocket();
  ws::sockaddr_in same = Loopback(port_);
  // The counterpart of the rebinding test: a port may be taken again while an old connection
  // closes, but not while a listener holds it.
  EXPECT_EQ(ws::SOCKET_ERROR, ws::bind(second, As(same), sizeof same));
  EXPECT_EQ(WSAEADDRINUSE, ws::WSAGetLastError());
  ws::closesocket(second);
}

TEST_F(WinSockTest, ScriptedResultsFailASocketsCallsFromItsMakingOn) {
  // The script has to be in place before the socket is made, because a socket takes its results at
  // that moment.
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("connect", WSAENETUNREACH));
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("send", WSAENOBUFS));
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("recv", WSAECONNABORTED));
  Listen();
  ws::SOCKET scripted = NonBlockingSocket();
  ws::sockaddr_in there = Loopback(port_);
  char byte = 'x';
  // The second round shows that a scripted result is not used up by the first call.
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_EQ(ws::SOCKET_ERROR, ws::connect(scripted, As(there), sizeof there));
    EXPECT_EQ(WSAENETUNREACH, ws::WSAGetLastError());
    // This socket was never connected, yet send and recv give their scripted codes and not the
    // error for a missing connection.
    EXPECT_EQ(ws::SOCKET_ERROR, ws::send(scripted, &byte, 1, 0));
    EXPECT_EQ(WSAENOBUFS, ws::WSAGetLastError());
    EXPECT_EQ(ws::SOCKET_ERROR, ws::recv(scripted, &byte, 1, 0));
    EXPECT_EQ(WSAECONNABORTED, ws::WSAGetLastError());
  }
  // The checks of the arguments come first, as the call's own would.
  EXPECT_EQ(ws::SOCKET_ERROR, ws::send(scripted, nullptr, 1, 0));
  EXPECT_EQ(WSAEFAULT, ws::WSAGetLastError());
  // Nothing was connected: the listener has no one waiting.
  EXPECT_EQ(ws::INVALID_SOCKET, ws::accept(listener_, nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
  ws::closesocket(scripted);
  // ConnectPair makes a new listener and overwrites listener_, so the old one must be closed
  // first.
  ws::closesocket(listener_);
  listener_ = ws::INVALID_SOCKET;

  // With connect cleared a client connects; send and recv still fail on it,
  // while the socket accepted for it takes no script and runs for real.
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("connect", 0));
  ASSERT_NO_FATAL_FAILURE(ConnectPair());
  ASSERT_TRUE(WaitFor(client_, 1));
  EXPECT_EQ(ws::SOCKET_ERROR, ws::send(client_, &byte, 1, 0));
  EXPECT_EQ(WSAENOBUFS, ws::WSAGetLastError());
  EXPECT_EQ(1, ws::send(server_, &byte, 1, 0));
  // The server's byte has arrived, so a real recv would succeed here; the scripted failure wins
  // over waiting data.
  ASSERT_TRUE(WaitFor(client_, 0));
  EXPECT_EQ(ws::SOCKET_ERROR, ws::recv(client_, &byte, 1, 0));
  EXPECT_EQ(WSAECONNABORTED, ws::WSAGetLastError());
  // A socket keeps what it took: clearing the script changes it no more.
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("send", 0));
  EXPECT_EQ(ws::SOCKET_ERROR, ws::send(client_, &byte, 1, 0));
  EXPECT_EQ(WSAENOBUFS, ws::WSAGetLastError());
}

TEST(WinSockErrors, ErrnoMapsToWinSockNumbers) {
  EXPECT_EQ(WSAEWOULDBLOCK, ws::WinSockErrorFromErrno(EAGAIN));
  EXPECT_EQ(WSAECONNREFUSED, ws::WinSockErrorFromErrno(ECONNREFUSED));
  // Linux gives EPIPE for a write to a connection that is gone, which a WinSock caller knows as a
  // reset.
  EXPECT_EQ(WSAECONNRESET, ws::WinSockErrorFromErrno(EPIPE));
  EXPECT_EQ(WSAENOTSOCK, ws::WinSockErrorFromErrno(EBADF));
  EXPECT_EQ(WSAEMFILE, ws::WinSockErrorFromErrno(ENFILE));
  // ENOENT keeps its own number on top of the base: 10000 + 2 = 10002.
  EXPECT_EQ(WSABASEERR + ENOENT, ws::WinSockErrorFromErrno(ENOENT));
}

}  // namespace

namespace {

TEST(WinSockNames, GetHostByNameGivesTheFirstIpv4AddressAndFailsLikeWinSock) {
  // A null dotted selects the failure checks, and only those look at error.
  struct Case {
    const char* name;
    const char* dotted;  // null: not found
    int error;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 0},
      {"localhost", "127.0.0.1", 0},
      {"10.20.30.40", "10.20.30.40", 0},
      {"no-such-host.invalid", nullptr, WSAHOST_NOT_FOUND},
      {"", nullptr, WSAEFAULT},
  };
  ws::WSADATA data;
  ASSERT_EQ(0, ws::WSAStartup(ws::MakeWord(2, 0), &data));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws::hostent* h = ws::gethostbyname(c.name);
    if (!c.dotted) {
      EXPECT_EQ(nullptr, h);
      EXPECT_EQ(c.error, ws::WSAGetLastError());
      continue;
    }
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(ws::kAfInet, h->h_addrtype);
    EXPECT_EQ(4, h->h_length);
    ASSERT_NE(nullptr, h->h_addr_list[0]);
    EXPECT_EQ(nullptr, h->h_addr_list[1]);
    ws::in_addr a;
    // h_addr_list holds char pointers, so the 4 bytes are copied rather than read through a cast.
    // They stay in network order, as inet_ntoa wants them.
    std::memcpy(&a.s_addr, h->h_addr_list[0], 4);
    EXPECT_STREQ(c.dotted, ws::inet_ntoa(a));
  }
  ws::WSACleanup();
  // This name was found above, so the failure can only come from the cleanup.
  EXPECT_EQ(nullptr, ws::gethostbyname("127.0.0.1"));
  EXPECT_EQ(WSANOTINITIALISED, ws::WSAGetLastError());
}

}  // namespace
