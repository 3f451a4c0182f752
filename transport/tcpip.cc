/*
 * Runs non-blocking TCP for the event loop. Creating a network installs the wait function, which
 * walks the environment's sibling ring, gathers sockets into three shared sets, calls select once,
 * then walks the ring again to act on what came back. Connecting, listening and accepting link a
 * handle into its network's rings; later progress reaches the owner through notifications, and
 * queued records are written from inside the wait. The notified flag joins the two sides: a posted
 * notification sets it, and the owner's recv or accept clears it. Handles must be destroyed before
 * their network.
 */
#include "transport/tcpip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/hub.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/winsock.h"
#include "transport/big_endian.h"
#include "transport/ring.h"

using winsock::SOCKET;
using winsock::INVALID_SOCKET;
using winsock::SOCKET_ERROR;

namespace {

// Process-wide, as on the device: one started flag, one last peer.
bool g_sockets_started = false;
// Overwritten by an accept on any listener of any environment, so the peer has to be read before
// the next accept. Being static it starts as zeros, which reads back as 0.0.0.0.
winsock::sockaddr_in g_last_peer;

// Goes through bytes rather than swapping, so the result has network order in memory whatever the
// processor's order. Port 80 (0x0050) is stored as the bytes 00 50.
uint16_t HostToNet16(uint16_t v) {
  uint8_t bytes[2];
  PutU16(bytes, v);
  uint16_t out;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

uint32_t HostToNet32(uint32_t v) {
  uint8_t bytes[4];
  PutU32(bytes, v);
  uint32_t out;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

const winsock::sockaddr* SocketAddressOf(const KivTicAddress* address) {
  return reinterpret_cast<const winsock::sockaddr*>(address->socket_address);
}

KivTicNetwork* NetworkOf(KivEnvironment* env) { return static_cast<KivTicNetwork*>(env->network); }

// Socket wrappers: 0 or a socket code.

int CheckSocketResult(int result) {
  if (result != SOCKET_ERROR) return 0;
  int err = winsock::WSAGetLastError();
  ReportError(err);
  return MapSocketError(err);
}

int SocketStartup() {
  winsock::WSADATA data;
  // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before start-up has
  // succeeded, so CheckSocketResult is not used here.
  int err = winsock::WSAStartup(winsock::MakeWord(2, 0), &data);
  if (err != 0) {
    ReportError(err);
    return MapSocketError(err);
  }
  g_sockets_started = true;
  return 0;
}

void SocketCleanup() {
  // The flag keeps WSACleanup paired with a successful start-up, so stopping twice or without
  // starting does nothing.
  if (!g_sockets_started) return;
  CheckSocketResult(winsock::WSACleanup());
  g_sockets_started = false;
}

int SocketCreate(SOCKET* out) {
  *out = winsock::socket(winsock::kAfInet, winsock::kSockStream, winsock::kIpProtoTcp);
  // A failed socket call gives INVALID_SOCKET, not SOCKET_ERROR, so SOCKET_ERROR is passed by hand
  // to make CheckSocketResult fetch the last error.
  return *out == INVALID_SOCKET ? CheckSocketResult(SOCKET_ERROR) : 0;
}

int SocketSetNonBlocking(SOCKET s) {
  uint32_t on = 1;
  return CheckSocketResult(winsock::ioctlsocket(s, winsock::kFionbio, &on));
}

// Every packet goes out in one send: holding its tail for the acknowledgement
// of the last segment only stalls a stop-and-wait exchange. A socket that
// refuses the option still works, only slower, so it is not failed for it.
void SocketSetNoDelay(KivEnvironment* env, SOCKET s) {
  int on = 1;
  int rc = CheckSocketResult(winsock::setsockopt(s, winsock::kIpProtoTcp, winsock::kTcpNoDelay,
                                                 reinterpret_cast<const char*>(&on), sizeof on));
  if (rc != 0) TraceLog(env, 3, TRACE_TIC, "Could not turn off send coalescing (%d)\n", rc);
}

int SocketBind(SOCKET s, const KivTicAddress* address) {
  return CheckSocketResult(winsock::bind(s, SocketAddressOf(address), sizeof address->socket_address));
}

int SocketConnect(SOCKET s, const KivTicAddress* address) {
  return CheckSocketResult(winsock::connect(s, SocketAddressOf(address), sizeof address->socket_address));
}

int SocketListen(SOCKET s, int backlog) { return CheckSocketResult(winsock::listen(s, backlog)); }

int SocketAccept(SOCKET s, SOCKET* out) {
  // The length goes in as the room available and comes back as the size written, so it is set
  // afresh for each accept.
  int length = sizeof g_last_peer;
  *out = winsock::accept(s, reinterpret_cast<winsock::sockaddr*>(&g_last_peer), &length);
  return *out == INVALID_SOCKET ? CheckSocketResult(SOCKET_ERROR) : 0;
}

// A result of 0 with a count of 0 means the peer has closed its side; on failure the count is also
// 0, so callers must look at the result first.
int SocketRecv(SOCKET s, uint8_t* buffer, int32_t length, int32_t* count) {
  int n = winsock::recv(s, reinterpret_cast<char*>(buffer), length, 0);
  *count = n < 0 ? 0 : n;
  return CheckSocketResult(n);
}

int SocketSend(SOCKET s, const uint8_t* data, int32_t length, int32_t* count) {
  int n = winsock::send(s, reinterpret_cast<const char*>(data), length, 0);
  *count = n < 0 ? 0 : n;
  return CheckSocketResult(n);
}

// Shuts both ways, then closes; the socket is gone whatever the result.
int SocketClose(SOCKET s) {
  // Shutdown fails on a socket that is not connected, such as a listener, so closesocket runs
  // regardless. The close error wins over the shutdown error when both fail.
  int shut = CheckSocketResult(winsock::shutdown(s, winsock::kSdBoth));
  int closed = CheckSocketResult(winsock::closesocket(s));
  return closed != 0 ? closed : shut;
}

// Filled with the sockets to watch, then reduced in place by select to those that are ready. The
// contents therefore serve one wait only and are gathered again for the next.
struct SocketSets {
  winsock::fd_set read;
  winsock::fd_set write;
  winsock::fd_set error;
};

// A full set leaves the socket out; a socket is never in a set twice.
void AddToSet(winsock::fd_set* set, SOCKET s) {
  for (uint32_t i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < static_cast<uint32_t>(winsock::kFdSetSize)) set->fd_array[set->fd_count++] = s;
}

bool IsInSet(const winsock::fd_set* set, SOCKET s) {
  for (uint32_t i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return true;
  return false;
}

int SelectSockets(SocketSets* sets, uint32_t wait_ms, int* ready) {
  *ready = 0;
  // WinSock's select fails when it is given no sockets at all, so an idle wait sleeps for the full
  // time instead and reports nothing ready.
  if (!sets->read.fd_count && !sets->write.fd_count && !sets->error.fd_count) {
    Sleep(wait_ms);
    return 0;
  }
  // Splits milliseconds into whole seconds and the remaining microseconds: 2500 ms becomes 2 s and
  // 500000 us.
  winsock::timeval timeout{static_cast<long>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000};
  // WinSock ignores the first argument. Empty sets are passed as null, and their count of 0 keeps
  // IsInSet false for them afterwards.
  int n = winsock::select(0, sets->read.fd_count ? &sets->read : nullptr,
                          sets->write.fd_count ? &sets->write : nullptr,
                          sets->error.fd_count ? &sets->error : nullptr, &timeout);
  if (n == SOCKET_ERROR) return CheckSocketResult(n);
  // Sets not passed were not reduced; nothing in them is ready.
  if (!n) sets->read.fd_count = sets->write.fd_count = sets->error.fd_count = 0;
  *ready = n;
  return 0;
}

// Called on a socket that select found readable, where no waiting bytes means the peer has closed.
// A failed query counts as drained too, so the caller closes the connection's state instead of
// announcing data.
bool SocketIsDrained(SOCKET s) {
  uint32_t waiting = 0;
  if (winsock::ioctlsocket(s, winsock::kFionread, &waiting) == SOCKET_ERROR) return true;
  return waiting == 0;
}

int SocketPendingError(SOCKET s) {
  int err = 0;
  int length = sizeof err;
  int rc = CheckSocketResult(winsock::getsockopt(s, winsock::kSolSocket, winsock::kSoError,
                                                 reinterpret_cast<char*>(&err), &length));
  if (rc != 0) return rc;
  // Never returns 0: a socket in the error set with no recorded error still yields KIV_SOCK_OTHER,
  // so HandleConnection treats it as failed.
  return err == 0 ? KIV_SOCK_OTHER : MapSocketError(err);
}

// Address operations.

void IpCopy(KivTicAddress* to, const KivTicAddress* from) {
  std::memcpy(to->socket_address, from->socket_address, sizeof to->socket_address);
}

// Compares family, port and address only, leaving out the padding of sockaddr_in. The copies give
// properly aligned structures to read from, as the address is held as raw storage.
bool IpCompare(const KivTicAddress* a, const KivTicAddress* b) {
  winsock::sockaddr_in x, y;
  std::memcpy(&x, a->socket_address, sizeof x);
  std::memcpy(&y, b->socket_address, sizeof y);
  return x.sin_family == y.sin_family && x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

// An IP address holds nothing outside its own block, so the operation has nothing to release.
void IpDestroyAddress(KivEnvironment*, KivTicAddress*) {}

int KivTicIpConnect(KivEnvironment* env, KivTicConnection* connection, const KivTicAddress* local,
                    const KivTicAddress* remote);
int KivTicIpCreateListener(KivEnvironment* env, KivTicListener* listener, const KivTicAddress* address);

const KivTicAddressOps kIpAddressOps = {IpCopy, IpCompare, IpDestroyAddress, KivTicIpConnect,
                                        KivTicIpCreateListener, nullptr};

// Connection operations.

int KivTicIpRecv(KivEnvironment* env, KivTicConnection* connection, uint8_t** buffer, int32_t* length);
int KivTicIpSend(KivEnvironment* env, KivTicConnection* connection, const uint8_t* data, int32_t length,
                 int32_t* sent);
int KivTicIpQueueSend(KivEnvironment* env, KivTicConnection* connection, KivRecord* record);
void KivTicIpDestroyConnection(KivEnvironment* env, KivTicConnection* connection);

const KivTicConnectionOps kIpConnectionOps = {KivTicIpRecv, KivTicIpSend, KivTicIpQueueSend,
                                              KivTicIpDestroyConnection};

int KivTicIpAccept(KivEnvironment* env, KivTicListener* listener, KivTicConnection* connection);
void KivTicIpDestroyListener(KivEnvironment* env, KivTicListener* listener);

const KivTicListenerOps kIpListenerOps = {KivTicIpAccept, KivTicIpDestroyListener};

// Posts the notification of a final state, once until the owner reads.
void KivTicIpNotifyState(KivEnvironment* env, KivTicConnection* connection) {
  uint32_t code = 0;
  switch (connection->state) {
    case KIV_TIC_DROPPED: code = KIV_TIC_N_CONN_DROPPED; break;
    case KIV_TIC_ERROR: code = KIV_TIC_N_CONN_ERROR; break;
    case KIV_TIC_REFUSED: code = KIV_TIC_N_CONN_REFUSED; break;
    case KIV_TIC_CLOSED: code = KIV_TIC_N_CONN_CLOSED; break;
    default: return;
  }
  // The flag is shared with data notifications, so an unread data notification holds a state
  // change back. Code that must get a final state through clears the flag first.
  if (connection->notified) return;
  // The flag is set only if posting worked. Otherwise AddConnections calls here again on the next
  // wait, so the final state is not lost.
  if (KivTicNotify(env, connection->notifier, code, connection) == 0) connection->notified = 1;
}

void InitConnection(KivEnvironment* env, KivTicConnection* connection, uint32_t state) {
  connection->ops = &kIpConnectionOps;
  // Marked invalid before anything can fail, so that destroying a connection whose set-up failed
  // does not close a stale handle. The notifier is not set here; it has to be in place already,
  // since connecting may notify before it returns.
  connection->socket = INVALID_SOCKET;
  connection->state = state;
  connection->network = NetworkOf(env);
}

int KivTicIpConnect(KivEnvironment* env, KivTicConnection* connection, const KivTicAddress* local,
                    const KivTicAddress* remote) {
  InitConnection(env, connection, KIV_TIC_NO_CONNECT);
  SOCKET s;
  int rc = SocketCreate(&s);
  if (rc != 0) return KivTicIpMapSocketError(rc);
  connection->socket = s;
  rc = SocketSetNonBlocking(s);
  if (rc == 0) SocketSetNoDelay(env, s);
  if (rc == 0 && local) rc = SocketBind(s, local);
  int result = 0;
  // Failures take two routes. A refused or unreachable peer returns 0 and is reported by a
  // notification, with the connection still linked; other errors are returned and the socket is
  // closed. So 3007 sets KIV_TIC_REFUSED and returns 0, while 3002 returns KIV_TIC_E_ADDR_IN_USE.
  if (rc != 0) {
    result = KivTicIpMapSocketError(rc);
  } else {
    rc = SocketConnect(s, remote);
    if (rc != 0 && rc != KIV_SOCK_EWOULDBLOCK)
      TraceLog(env, 2, TRACE_TIC, "TCP connection failed immediately (%d)\n", rc);
    switch (rc) {
      // The usual outcome on a non-blocking socket: the attempt is under way, and the wait watches
      // the socket for writable (connected) or error (failed).
      case KIV_SOCK_EWOULDBLOCK:
        connection->state = KIV_TIC_NO_CONNECT;
        break;
      case 0:
        TraceLog(env, 7, TRACE_TIC, "TCP connection established immediately: notify\n");
        // If the notification cannot be posted the state stays KIV_TIC_NO_CONNECT. The wait then
        // finds the socket writable and tries the notification again.
        if (KivTicNotify(env, connection->notifier, KIV_TIC_N_CONN_ESTABLISHED, connection) == 0)
          connection->state = KIV_TIC_CONNECTED;
        break;
      case KIV_SOCK_ECONNREFUSED:
        connection->state = KIV_TIC_REFUSED;
        KivTicIpNotifyState(env, connection);
        break;
      case KIV_SOCK_ENETUNREACH:
        connection->state = KIV_TIC_DROPPED;
        KivTicIpNotifyState(env, connection);
        break;
      case KIV_SOCK_EADDRINUSE:
        result = ReportError(KIV_TIC_E_ADDR_IN_USE);
        break;
      case KIV_SOCK_EADDRNOTAVAIL:
        result = ReportError(KIV_TIC_E_BAD_ADDRESS);
        break;
      default:
        result = KivTicIpMapSocketError(rc);
        break;
    }
  }
  if (result != 0) {
    SocketClose(s);
    connection->socket = INVALID_SOCKET;
    return result;
  }
  // Linked last, so a connection whose set-up returned an error is in no ring; the destroy
  // operation tells the two apart by the next link.
  RingAppend(&connection->network->connections, connection);
  return 0;
}

int KivTicIpCreateListener(KivEnvironment* env, KivTicListener* listener, const KivTicAddress* address) {
  TraceLog(env, 7, TRACE_TIC, "Creating a listener\n");
  listener->ops = &kIpListenerOps;
  listener->socket = INVALID_SOCKET;
  listener->network = NetworkOf(env);
  SOCKET s;
  int rc = SocketCreate(&s);
  if (rc == 0) {
    // Stored before the remaining steps, so the failure branch below can tell a socket that needs
    // closing from one that was never created.
    listener->socket = s;
    // Non-blocking, so that an accept with nothing waiting cannot stall the
    // one thread; accepted sockets inherit it.
    rc = SocketSetNonBlocking(s);
    if (rc == 0) rc = SocketBind(s, address);
    if (rc == 0) rc = SocketListen(s, kKivTicIpListenBacklog);
  }
  if (rc != 0) {
    if (listener->socket != INVALID_SOCKET) SocketClose(listener->socket);
    listener->socket = INVALID_SOCKET;
    int tic = KivTicIpMapSocketError(rc);
    TraceLog(env, 2, TRACE_TIC, "Error creating TCP listener, nErrSoc=%d, nErrTic=%d\n", rc, tic);
    return tic;
  }
  RingAppend(&listener->network->listeners, listener);
  return 0;
}

int KivTicIpAccept(KivEnvironment* env, KivTicListener* listener, KivTicConnection* connection) {
  TraceLog(env, 7, TRACE_TIC, "Accepting a connection\n");
  // Cleared before the accept is tried, so that even a failed accept lets the wait announce the
  // listener again while a connection is still queued.
  listener->notified = 0;
  InitConnection(env, connection, KIV_TIC_CONNECTED);
  // The connection joins the listener's network, which need not be the one InitConnection took
  // from env. Its later removal uses this same pointer, so the ring must match.
  connection->network = listener->network;
  SOCKET s;
  int rc = SocketAccept(listener->socket, &s);
  if (rc == 0) {
    rc = SocketSetNonBlocking(s);
    if (rc == 0) SocketSetNoDelay(env, s);
    // The accepted socket is not stored in the connection yet, so nobody else could close it if it
    // cannot be made non-blocking.
    if (rc != 0) SocketClose(s);
  }
  if (rc == KIV_SOCK_EMFILE || rc == KIV_SOCK_ENOBUFS) {
    // The connection stays queued, so the listener would be readable on
    // every turn: it rests, and only the first failure of a run is logged.
    listener->resume_tick = GetTickCount() + kKivTicIpAcceptBackoffMs;
    if (listener->accept_failures++ == 0)
      TraceLog(env, 2, TRACE_TIC, "Error accepting TCP connection (%d); retrying every %u ms\n", rc,
               kKivTicIpAcceptBackoffMs);
    return KivTicIpMapSocketError(rc);
  }
  if (rc != 0) {
    TraceLog(env, 2, TRACE_TIC, "Error accepting TCP connection\n");
    return KivTicIpMapSocketError(rc);
  }
  if (listener->accept_failures) {
    TraceLog(env, 3, TRACE_TIC, "TCP connections accepted again after %u failures\n", listener->accept_failures);
    listener->accept_failures = 0;
  }
  connection->socket = s;
  RingAppend(&connection->network->connections, connection);
  TraceLog(env, 7, TRACE_TIC, "TCP connection accepted\n");
  return 0;
}

void KivTicIpDestroyListener(KivEnvironment*, KivTicListener* listener) {
  if (listener->socket != INVALID_SOCKET) SocketClose(listener->socket);
  listener->socket = INVALID_SOCKET;
  // A null next link means the listener is in no ring, either because its creation failed or
  // because it was removed before; RingRemove would follow the null link.
  if (listener->next) RingRemove(&listener->network->listeners, listener);
}

// A replacement must return memory that std::free accepts, since a failed receive releases the
// buffer that way.
void* (*g_recv_allocate)(size_t) = std::malloc;

// On success the caller owns the buffer, even when the length is 0. A length below 1 on entry asks
// for the default of 1024 bytes; on return it is the number received, which may be less than asked
// for.
int KivTicIpRecv(KivEnvironment* env, KivTicConnection* connection, uint8_t** buffer, int32_t* length) {
  *buffer = nullptr;
  int32_t want = *length < 1 ? kKivTicIpDefaultRecvLength : *length;
  *length = 0;
  // The flag goes first: should the buffer fail, the bytes still waiting are
  // notified again, so the owner can retry instead of never hearing of them.
  connection->notified = 0;
  uint8_t* data = static_cast<uint8_t*>(g_recv_allocate(static_cast<size_t>(want)));
  if (!data) return ReportError(KIV_E_NO_MEMORY);
  int32_t count = 0;
  int rc = KivTicIpChangeStateOnError(env, connection, SocketRecv(connection->socket, data, want, &count));
  if (rc != 0) {
    std::free(data);
    return rc;
  }
  TraceLog(env, 8, TRACE_TIC, "Received %d bytes on TCP connection\n", count);
  *buffer = data;
  *length = count;
  // Zero bytes without an error is the peer's orderly close. The call still returns 0, and the
  // owner learns of the end from the state and its notification, which can go out because the flag
  // was cleared above.
  if (count == 0) {
    connection->state = KIV_TIC_CLOSED;
    KivTicIpNotifyState(env, connection);
  }
  return 0;
}

int KivTicIpSend(KivEnvironment* env, KivTicConnection* connection, const uint8_t* data, int32_t length,
                 int32_t* sent) {
  int rc = SocketSend(connection->socket, data, length, sent);
  // A full send buffer is not a fault of the connection, so it skips the error mapping, which
  // would turn 3035 into 60012. SendPending depends on this separate code to keep the record and
  // try again later.
  if (rc == KIV_SOCK_EWOULDBLOCK) return KIV_TIC_E_WOULD_BLOCK;
  return KivTicIpChangeStateOnError(env, connection, rc);
}

// Only links the record; writing starts in a later wait once select finds the socket writable. The
// record and its data must stay valid until it is posted back, with its status set, by SendPending
// or by the connection's destruction.
int KivTicIpQueueSend(KivEnvironment* env, KivTicConnection* connection, KivRecord* record) {
  if (record->state != KIV_RECORD_IDLE) {
    // Linking a record that is in another list would corrupt both.
    TraceLog(env, 2, TRACE_TIC, "KivTicSend: record is in a list; not queued\n");
    return ReportError(KIV_E_PARAMETER);
  }
  RingAppend(&connection->pending_sends, record);
  TraceLog(env, 7, TRACE_TIC, "Data added to pending tcp data\n");
  return 0;
}

void KivTicIpDestroyConnection(KivEnvironment* env, KivTicConnection* connection) {
  if (connection->next) RingRemove(&connection->network->connections, connection);
  while (KivRecord* record = connection->pending_sends) {
    // Unlinked before posting, because lists use the record's own next and prev links and
    // RingRemove clears them. Each unsent record goes back with a reset status, so its owner can
    // reclaim it.
    RingRemove(&connection->pending_sends, record);
    record->status = KIV_TIC_E_RESET;
    KivPost(env, record);
  }
  if (connection->socket != INVALID_SOCKET) SocketClose(connection->socket);
  connection->socket = INVALID_SOCKET;
}

// Writes pending records in order, at most 27 per wait; a partial write or
// a full socket ends the turn with the record still first.
void SendPending(KivEnvironment* env, KivTicConnection* connection) {
  for (int n = 0; n < kKivTicIpMaxSendsPerWait && connection->pending_sends; ++n) {
    KivRecord* record = connection->pending_sends;
    TraceLog(env, 7, TRACE_TIC, "Sending some pending tcp data\n");
    // With read_offset 100 and end_offset 600, 500 bytes are left. If 200 are accepted,
    // read_offset becomes 300 and the next turn offers the remaining 300. A record with nothing
    // left is sent with length 0 and finishes at once.
    int32_t left = record->end_offset - record->read_offset;
    const uint8_t* from = record->data ? record->data + record->read_offset : nullptr;
    int32_t sent = 0;
    int rc = connection->ops->send(env, connection, from, left > 0 ? left : 0, &sent);
    record->status = static_cast<uint32_t>(rc);
    if (rc == KIV_TIC_E_WOULD_BLOCK) {
      // The record is still waiting, not failed, so the would-block code must not remain as its
      // status.
      record->status = 0;
      return;
    }
    if (rc == 0) {
      record->read_offset += sent;
      if (sent < left) return;
      TraceLog(env, 7, TRACE_TIC, "Finished sending some tcp data\n");
    }
    // Reached by finished and failed records alike; the status tells the owner which. Unlinking
    // first moves the next record to the head for the following round.
    RingRemove(&connection->pending_sends, record);
    KivPost(env, record);
  }
}

void AddConnections(KivEnvironment* env, KivTicNetwork* network, SocketSets* sets) {
  RingEach(network->connections, [env, sets](KivTicConnection* c) {
    if (c->socket != INVALID_SOCKET) {
      if (c->state == KIV_TIC_NO_CONNECT) {
        TraceLog(env, 7, TRACE_TIC, "Adding connection (NoConnect) to select list\n");
        // WinSock reports a completed connect through the write set and a failed one through the
        // error set, so both are watched.
        AddToSet(&sets->write, c->socket);
        AddToSet(&sets->error, c->socket);
      } else if (c->state == KIV_TIC_CONNECTED) {
        TraceLog(env, 7, TRACE_TIC, "Adding connection (Connected) to select list\n");
        if (c->pending_sends) {
          TraceLog(env, 7, TRACE_TIC, "Pending send buffers: adding to select\n");
          AddToSet(&sets->write, c->socket);
        }
        // Select reports unread data on every call. Watching a connection whose owner has been
        // told but has not read yet would end each wait at once.
        if (!c->notified) {
          TraceLog(env, 7, TRACE_TIC, "Connection not notified (adding to read select list)\n");
          AddToSet(&sets->read, c->socket);
          AddToSet(&sets->error, c->socket);
        }
      } else {
        // Final states are not polled. This call only retries a notification that could not be
        // posted earlier, and does nothing once it has gone out.
        KivTicIpNotifyState(env, c);
      }
    }
  });
}

// A resting listener stays out, and the wait ends when its rest does.
void AddListeners(KivEnvironment* env, KivTicNetwork* network, SocketSets* sets, uint32_t* wait_ms) {
  const uint32_t now = GetTickCount();
  RingEach(network->listeners, [env, sets, wait_ms, now](KivTicListener* l) {
    if (l->socket == INVALID_SOCKET) return;
    if (l->accept_failures && TickBefore(now, l->resume_tick)) {
      // Unsigned subtraction gives the right remainder when the tick counter wraps: resume 0x2E8
      // minus now 0xFFFFFF00 is 1000. The wait only ever shrinks, so with several resting
      // listeners the earliest one decides; 300 ms left cuts a 5000 ms wait to 300.
      if (l->resume_tick - now < *wait_ms) *wait_ms = l->resume_tick - now;
      return;
    }
    TraceLog(env, 8, TRACE_TIC, "Adding TCP listener to select list\n");
    AddToSet(&sets->read, l->socket);
  });
}

int PendingErrorOnConnection(KivEnvironment* env, KivTicConnection* connection, const char* state_name) {
  int err = SocketPendingError(connection->socket);
  TraceLog(env, 7, TRACE_TIC, "Error on TCP connection - state %s - err (%d)\n", state_name, err);
  return KivTicIpChangeStateOnError(env, connection, err);
}

int HandleConnection(KivEnvironment* env, KivTicConnection* connection, const SocketSets* sets) {
  const SOCKET s = connection->socket;
  const bool readable = IsInSet(&sets->read, s);
  const bool writable = IsInSet(&sets->write, s);
  const bool in_error = IsInSet(&sets->error, s);
  int failure = 0;
  if (connection->state == KIV_TIC_NO_CONNECT) {
    if (in_error) {
      failure = PendingErrorOnConnection(env, connection, "NoConnect");
    } else if (writable) {
      TraceLog(env, 7, TRACE_TIC, "TCP connection now established: notify\n");
      // The state advances only when the owner has been told. After a failed post the socket is
      // still writable, so the next wait repeats this step.
      if (KivTicNotify(env, connection->notifier, KIV_TIC_N_CONN_ESTABLISHED, connection) == 0)
        connection->state = KIV_TIC_CONNECTED;
    }
  } else if (connection->state == KIV_TIC_CONNECTED) {
    if (in_error) {
      failure = PendingErrorOnConnection(env, connection, "Connected");
    } else {
      if (readable && !connection->notified) {
        if (SocketIsDrained(s)) {
          // Readable with nothing to read: the peer has gone.
          connection->state = KIV_TIC_CLOSED;
          KivTicIpNotifyState(env, connection);
        } else {
          TraceLog(env, 7, TRACE_TIC, "Data to read on TCP connection\n");
          if (KivTicNotify(env, connection->notifier, KIV_TIC_N_DATA_RECEIVED, connection) == 0)
            connection->notified = 1;
        }
      }
      // The state is checked again because the read branch above may just have closed the
      // connection, and pending records are then not written.
      if (writable && connection->state == KIV_TIC_CONNECTED) SendPending(env, connection);
    }
  }
  // KivTicIpChangeStateOnError leaves the state alone outside its four cases, for example for a
  // refused connect (3007) that fails during the wait. Setting the state here takes the socket out
  // of polling, and clearing the flag lets the notification past an unread data one.
  if (failure != 0) {
    connection->state = KIV_TIC_DROPPED;
    connection->notified = 0;
    KivTicIpNotifyState(env, connection);
  }
  return failure;
}

int HandleNetwork(KivEnvironment* env, KivTicNetwork* network, const SocketSets* sets) {
  TraceLog(env, 9, TRACE_TIC, "Finding active connections\n");
  int rc = 0;
  // A failed connection ends the pass.
  RingFind(network->connections, [env, sets, &rc](KivTicConnection* c) {
    if (c->socket != INVALID_SOCKET &&
        (IsInSet(&sets->read, c->socket) || IsInSet(&sets->write, c->socket) || IsInSet(&sets->error, c->socket)))
      rc = HandleConnection(env, c, sets);
    return rc != 0;
  });
  // Listeners are skipped after a failure. Nothing is lost, since select reports a waiting
  // connection again on the next wait.
  if (rc != 0) return rc;
  TraceLog(env, 9, TRACE_TIC, "Finding active listeners\n");
  RingEach(network->listeners, [env, sets](KivTicListener* l) {
    // One notification stands until the owner accepts, which clears the flag, however many
    // connections are queued meanwhile.
    if (l->socket != INVALID_SOCKET && !l->notified && IsInSet(&sets->read, l->socket)) {
      TraceLog(env, 8, TRACE_TIC, "TCP listener has active connections\n");
      if (KivTicNotify(env, l->notifier, KIV_TIC_N_CONN_RECEIVED, l) == 0) l->notified = 1;
    }
  });
  return 0;
}

}  // namespace

void KivTicIpSetRecvAllocatorForTest(void* (*allocate)(size_t)) { g_recv_allocate = allocate ? allocate : std::malloc; }

// Each table row becomes one case, so a new row extends both this map and the next without other
// edits. WSAECONNREFUSED gives 3007 here, which KivTicIpMapSocketError turns into 60011.
int MapSocketError(int winsock_error) {
  switch (winsock_error) {
#define KIV_SOCKET_ERROR_CASE(name, wsa, code, tic) \
  case wsa:                                         \
    return code;
    KIV_SOCKET_ERROR_TABLE(KIV_SOCKET_ERROR_CASE)
#undef KIV_SOCKET_ERROR_CASE
    default:
      return KIV_SOCK_OTHER;
  }
}

int KivTicIpMapSocketError(int socket_code) {
  int tic = socket_code;
  // Codes in the range that have no row, such as 3027 or KIV_SOCK_OTHER itself, take the default
  // and become KIV_TIC_E_OTHER.
  if (socket_code >= KIV_SOCK_EACCES && socket_code <= KIV_SOCK_OTHER) {
    switch (socket_code) {
#define KIV_TIC_ERROR_CASE(name, wsa, code, network) \
  case code:                                         \
    tic = network;                                   \
    break;
      KIV_SOCKET_ERROR_TABLE(KIV_TIC_ERROR_CASE)
#undef KIV_TIC_ERROR_CASE
      default:
        tic = KIV_TIC_E_OTHER;
        break;
    }
  }
  return ReportError(tic);
}

int ParseDottedIPv4(const char* text, uint32_t* host_order) {
  // As sscanf("%d.%d.%d.%d") reads it (blanks and a sign before each
  // number, anything after the fourth), but with no overflow and each part
  // 0 to 255.
  if (!text) return ReportError(KIV_E_SYNTAX);
  uint32_t value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    // At the end of the text the terminator fails this test and the function returns, so nothing
    // beyond it is read.
    if (part > 0 && *p++ != '.') return ReportError(KIV_E_SYNTAX);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return ReportError(KIV_E_SYNTAX);
    uint32_t n = 0;
    // Digits are all consumed, but the number stops growing once it passes 255. It can reach 2559
    // at most, so a long run of digits cannot wrap round to a valid value.
    for (; *p >= '0' && *p <= '9'; ++p)
      if (n <= 255) n = n * 10 + static_cast<uint32_t>(*p - '0');
    // A minus sign is accepted only before zero: -0 passes and -1 is rejected.
    if (n > 255 || (negative && n != 0)) return ReportError(KIV_E_SYNTAX);
    value = value << 8 | n;
  }
  *host_order = value;
  return 0;
}

int KivTicIpCreateAddress(KivEnvironment*, KivTicAddress** out, const char* dotted, uint16_t port) {
  *out = nullptr;
  uint32_t host = winsock::kInaddrAny;
  if (dotted && ParseDottedIPv4(dotted, &host) != 0) return ReportError(KIV_TIC_E_BAD_ADDRESS);
  // The block starts zeroed, so any part of the socket address that sockaddr_in does not cover is
  // zero when bind or connect reads it. Ownership passes to the caller through out.
  KivTicAddress* address = static_cast<KivTicAddress*>(std::calloc(1, sizeof(KivTicAddress)));
  if (!address) return ReportError(KIV_E_NO_MEMORY);
  address->kind = kKivTicKindIp;
  winsock::sockaddr_in in{};
  in.sin_family = winsock::kAfInet;
  in.sin_port = HostToNet16(port);
  in.sin_addr.s_addr = HostToNet32(host);
  std::memcpy(address->socket_address, &in, sizeof in);
  address->ops = &kIpAddressOps;
  *out = address;
  return 0;
}

// Asks the socket rather than the address it was created from, because binding to port 0 lets the
// system choose the real port.
uint16_t KivTicIpListenerPort(const KivTicListener* listener) {
  if (!listener || listener->socket == INVALID_SOCKET) return 0;
  winsock::sockaddr_in bound{};
  int length = sizeof bound;
  if (winsock::getsockname(listener->socket, reinterpret_cast<winsock::sockaddr*>(&bound), &length) != 0) return 0;
  uint8_t bytes[2];
  std::memcpy(bytes, &bound.sin_port, sizeof bytes);
  return static_cast<uint16_t>(GetU16(bytes));
}

void GetLastAcceptedPeer(KivEnvironment* env, char* text, size_t size) {
  TraceLog(env, 6, TRACE_TIC, "GetLastAcceptedPeer: sin_addr 0x%08x; sin_port 0x%04x\n", g_last_peer.sin_addr.s_addr,
           static_cast<unsigned>(g_last_peer.sin_port));
  uint8_t b[4];
  // The address is in network order, so its first byte in memory is the first number of the text.
  // A 16-byte buffer holds the longest form; snprintf cuts the text to fit a smaller one.
  std::memcpy(b, &g_last_peer.sin_addr.s_addr, sizeof b);
  std::snprintf(text, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  TraceLog(env, 6, TRACE_TIC, "IPAddr %s\n", text);
}

// Receives the result of each recv and each send that did not block, success included: 0 matches
// no case and passes through the mapping as 0. For the lost-connection codes the flag is cleared
// first, so an unread data notification cannot hold back the final state.
int KivTicIpChangeStateOnError(KivEnvironment* env, KivTicConnection* connection, int socket_code) {
  TraceLog(env, 6, TRACE_TIC, "Changing connected state on error %d\n", socket_code);
  if (socket_code != 0 && socket_code != KIV_SOCK_ENOPROTOOPT)
    TraceLog(env, 2, TRACE_TIC, "TCP connection failed (%d)\n", socket_code);
  switch (socket_code) {
    case KIV_SOCK_ETIMEDOUT:
    case KIV_SOCK_ENOTCONN:
    case KIV_SOCK_ECONNABORTED:
      connection->notified = 0;
      connection->state = KIV_TIC_DROPPED;
      KivTicIpNotifyState(env, connection);
      return ReportError(KIV_TIC_E_NOT_CONNECTED);
    case KIV_SOCK_ECONNRESET:
      connection->notified = 0;
      connection->state = KIV_TIC_CLOSED;
      KivTicIpNotifyState(env, connection);
      return ReportError(KIV_TIC_E_RESET);
    default:
      return KivTicIpMapSocketError(socket_code);
  }
}

int KivTicIpStartSockets(KivEnvironment* env) {
  TraceLog(env, 3, TRACE_TIC, "Initialising sockets\n");
  // Start-up is shared by all environments in the process and happens once. The flag is not a
  // count, so a single stop ends sockets for every environment.
  return g_sockets_started ? 0 : SocketStartup();
}

void KivTicIpStopSockets(KivEnvironment* env) {
  TraceLog(env, 3, TRACE_TIC, "Shutdown sockets\n");
  SocketCleanup();
}

int KivTicIpCreateNetwork(KivEnvironment* env) {
  TraceLog(env, 9, TRACE_TIC, "Creating network\n");
  KivTicNetwork* network = static_cast<KivTicNetwork*>(std::calloc(1, sizeof(KivTicNetwork)));
  if (!network) return ReportError(KIV_E_NO_MEMORY);
  int rc = KivTicIpStartSockets(env);
  if (rc != 0) {
    std::free(network);
    return rc;
  }
  // Installed only after start-up has succeeded, so a failure leaves the environment as it was.
  env->network = network;
  env->wait_function = KivTicIpProcessNetwork;
  return 0;
}

void KivTicIpDestroyNetwork(KivEnvironment* env) {
  TraceLog(env, 9, TRACE_TIC, "KivTicDestroyNetwork\n");
  // Connections and listeners keep a pointer to this block and use it to unlink themselves, so
  // none may still be linked when it is freed. Sockets stay started, as other environments may be
  // using them.
  std::free(env->network);
  env->network = nullptr;
  env->wait_function = nullptr;
}

int KivTicIpProcessNetwork(KivEnvironment* env, uint32_t wait_ms) {
  TraceLog(env, 9, TRACE_TIC, "KivTicIpProcessNetwork: nTimeout(0x%08x)\n", wait_ms);
  SocketSets sets;
  // Only the counts need a start value, because the arrays are read no further than their count.
  sets.read.fd_count = sets.write.fd_count = sets.error.fd_count = 0;
  KivEnvironment* e = env;
  do {
    if (KivTicNetwork* network = NetworkOf(e)) {
      TraceLog(env, 9, TRACE_TIC, "e%d: Adding connections to select list\n", e->id);
      AddConnections(e, network, &sets);
      TraceLog(env, 9, TRACE_TIC, "e%d: Adding listeners to select list\n", e->id);
      AddListeners(e, network, &sets, &wait_ms);
      TraceLog(env, 9, TRACE_TIC, "e%d: Adding bound addresses to select list\n", e->id);
    }
    // The sibling ring leads back to env; an environment without siblings may have a null link
    // instead, and both end the loop.
    e = e->next_sibling;
  } while (e && e != env);

  TraceLog(env, 9, TRACE_TIC, "Starting select\n");
  int ready = 0;
  int rc = SelectSockets(&sets, wait_ms, &ready);
  TraceLog(env, 9, TRACE_TIC, "Finished select\n");
  if (rc != 0) {
    TraceLog(env, 6, TRACE_TIC, "Error in select\n");
    return KivTicIpMapSocketError(rc);
  }
  int result = 0;
  if (ready > 0) {
    e = env;
    do {
      // The first failure stops the walk and is returned. Environments not reached keep their
      // ready sockets, which select reports again on the next wait.
      if (KivTicNetwork* network = NetworkOf(e)) result = HandleNetwork(e, network, &sets);
      e = e->next_sibling;
    } while (result == 0 && e && e != env);
  }
  TraceLog(env, 9, TRACE_TIC, "KivTicIpProcessNetwork: --return--\n");
  return result;
}
