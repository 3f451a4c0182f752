/*
 * A WinSock-style TCP/IPv4 socket layer over the host's POSIX sockets. WSAStartup must succeed
 * before the socket calls work; socket() and accept() then put a host descriptor into a fixed slot
 * table and hand out the slot's number as the handle. Later calls turn the handle back into its
 * slot, check their arguments, make the host call and translate errno into a WinSock code, which
 * is kept as the last error. A slot also remembers what the host does not report directly, such as
 * the blocking mode and a connect under way, and select() and send() choose their answers by it.
 * closesocket() gives the slot back.
 */
#include "platform/winsock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/clock_wait.h"
#include "platform/last_error.h"
#include "platform/standin_script.h"

namespace winsock {
namespace {

// A WinSock handle is an index into this table (plus one, so that 0 is no
// socket). The table is fixed: when it is full, socket and accept fail with
// WSAEMFILE as the device's would.
constexpr int kSlotCount = 1024;

// WinSock errors scripted for a socket's calls (0: none), read once when
// socket() makes it, so that sends and receives never read device.db.
struct Scripted {
  int connect = 0;
  int send = 0;
  int recv = 0;
};

struct Slot {
  std::atomic<bool> in_use;
  int fd;
  // Mirrors O_NONBLOCK as ioctlsocket last set it; accept passes it on to the new socket.
  bool non_blocking;
  bool connecting;  // a non-blocking connect has not completed yet
  // Set by shutdown for SD_SEND and SD_BOTH, so that send can tell its own closed side from a peer
  // that went away.
  bool shut_write;
  Scripted fail;
};

Slot g_slots[kSlotCount];
// Serialises Allocate and Release only; Find reads in_use without it.
pthread_mutex_t g_slots_lock = PTHREAD_MUTEX_INITIALIZER;
// Successful WSAStartup calls not yet matched by WSACleanup; calls are refused while it is zero.
std::atomic<int> g_started{0};

int Fail(int error) {
  SetLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

// Must directly follow the failed host call, since any call in between may change errno.
int FailErrno() { return Fail(WinSockErrorFromErrno(errno)); }

SOCKET FailSocket(int error) {
  Fail(error);
  return INVALID_SOCKET;
}

bool Started() { return g_started.load() > 0; }

// Handle 1 is g_slots[0] and handle 1024 is g_slots[1023]; 0 and anything above 1024,
// INVALID_SOCKET included, give null. The acquire load pairs with the release store in Allocate,
// so a slot seen in use has its other fields filled in. Sets no last error, which is left to the
// caller.
Slot* Find(SOCKET s) {
  if (s == 0 || s > static_cast<SOCKET>(kSlotCount)) return nullptr;
  Slot* slot = &g_slots[s - 1];
  return slot->in_use.load(std::memory_order_acquire) ? slot : nullptr;
}

// Looks the handle up, or sets the last error and returns null.
Slot* Use(SOCKET s) {
  if (!Started()) {
    Fail(WSANOTINITIALISED);
    return nullptr;
  }
  Slot* slot = Find(s);
  if (!slot) Fail(WSAENOTSOCK);
  return slot;
}

// Takes the first free slot, so the number of a closed socket can soon be given out again. On a
// full table it returns INVALID_SOCKET without setting an error, and fd still belongs to the
// caller, who must close it.
SOCKET Allocate(int fd, bool non_blocking, const Scripted& fail = Scripted()) {
  pthread_mutex_lock(&g_slots_lock);
  for (int i = 0; i < kSlotCount; ++i) {
    Slot* slot = &g_slots[i];
    if (slot->in_use.load(std::memory_order_relaxed)) continue;
    slot->fd = fd;
    slot->non_blocking = non_blocking;
    slot->connecting = false;
    slot->shut_write = false;
    slot->fail = fail;
    // Must stay the last store: Find takes no lock, and an earlier one would let it return a slot
    // with the previous socket's fields.
    slot->in_use.store(true, std::memory_order_release);
    pthread_mutex_unlock(&g_slots_lock);
    return static_cast<SOCKET>(i + 1);
  }
  pthread_mutex_unlock(&g_slots_lock);
  return INVALID_SOCKET;
}

// Frees the table entry only; the descriptor must already have been closed.
void Release(Slot* slot) {
  pthread_mutex_lock(&g_slots_lock);
  slot->fd = -1;
  slot->in_use.store(false, std::memory_order_release);
  pthread_mutex_unlock(&g_slots_lock);
}

// The device's socket address, checked and turned into the host's.
bool ToHostAddress(const sockaddr* address, int length, ::sockaddr_in* out) {
  // The cast to int matters: against an unsigned sizeof a negative length would count as a huge
  // one and pass.
  if (!address || length < static_cast<int>(sizeof(sockaddr_in))) {
    Fail(WSAEFAULT);
    return false;
  }
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
  if (in->sin_family != kAfInet) {
    Fail(WSAEAFNOSUPPORT);
    return false;
  }
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  // Port and address are in network byte order on both sides, so they are copied without swapping.
  out->sin_port = in->sin_port;
  out->sin_addr.s_addr = in->sin_addr.s_addr;
  return true;
}

// A host address into the device's layout at address, whose room *length
// gives; false (WSAEFAULT) when it does not fit.
bool FromHostAddress(const ::sockaddr_in& host, sockaddr* address, int* length) {
  if (!address || !length || *length < static_cast<int>(sizeof(sockaddr_in))) {
    Fail(WSAEFAULT);
    return false;
  }
  sockaddr_in out{};
  out.sin_family = kAfInet;
  out.sin_port = host.sin_port;
  out.sin_addr.s_addr = host.sin_addr.s_addr;
  std::memcpy(address, &out, sizeof out);
  *length = sizeof out;
  return true;
}

// Where one socket of a select call stands in the poll array.
struct Polled {
  SOCKET socket;
  Slot* slot;
};

int FindPolled(const Polled* polled, int count, SOCKET s) {
  for (int i = 0; i < count; ++i)
    if (polled[i].socket == s) return i;
  return -1;
}

// Keeps the sockets of a set for which ready() holds; returns how many.
template <class Ready>
int ReduceSet(fd_set* set, const Polled* polled, const pollfd* fds, int count, Ready ready) {
  // An absent set adds nothing to select's total.
  if (!set) return 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < set->fd_count && i < static_cast<uint32_t>(kFdSetSize); ++i) {
    int at = FindPolled(polled, count, set->fd_array[i]);
    // Compacts in place: kept never passes i, so no entry is overwritten before it is read. With
    // {5, 7, 9} and only 7 not ready, the array starts {5, 9} and fd_count becomes 2.
    if (at >= 0 && ready(polled[at].slot, fds[at].revents)) set->fd_array[kept++] = set->fd_array[i];
  }
  set->fd_count = kept;
  return static_cast<int>(kept);
}

// The time-out in poll's terms: null becomes -1 (no limit) and a negative field 0 (no wait).
// Microseconds round up, so that a short wait does not turn into a busy poll: 1 s and 1 us gives
// 1000 + (1 + 999) / 1000 = 1001 ms, while 0 and 0 stays 0. Longer waits are capped at the largest
// int.
int WaitMs(const timeval* timeout) {
  if (!timeout) return -1;
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return 0;
  int64_t ms = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

int WinSockErrorFromErrno(int err) {
  // Kept out of the switch because the two names have the same value on Linux, and duplicate case
  // labels do not compile.
  if (err == EAGAIN || err == EWOULDBLOCK) return WSAEWOULDBLOCK;
  switch (err) {
    case EINTR: return WSAEINTR;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK:
    case EBADF: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // An errno without a counterpart keeps its number above the base: EIO, 5 on Linux, becomes
    // WSABASEERR + 5.
    default: return WSABASEERR + err;
  }
}

// Failures are returned directly and do not touch the last error. Each success raises the count
// and needs its own WSACleanup.
int WSAStartup(WORD version_requested, WSADATA* data) {
  if ((version_requested & 0xff) < 1) return WSAVERNOTSUPPORTED;
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  const WORD highest = MakeWord(2, 2);
  data->wVersion = version_requested > highest ? highest : version_requested;
  data->wHighVersion = highest;
  std::strcpy(data->szDescription, "WinSock 2.2 over POSIX sockets");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = kSlotCount;
  g_started.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int now = g_started.load();
  do {
    // A failed exchange reloads now, so this test runs again on the fresh count and two racing
    // calls cannot take it below zero.
    if (now <= 0) return Fail(WSANOTINITIALISED);
  } while (!g_started.compare_exchange_weak(now, now - 1));
  return 0;
}

// WinSock errors share the last error with the rest of the platform, so any later call that sets
// it replaces them.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return FailSocket(WSANOTINITIALISED);
  if (af != kAfInet) return FailSocket(WSAEAFNOSUPPORT);
  if (type != kSockStream) return FailSocket(WSAESOCKTNOSUPPORT);
  if (protocol != 0 && protocol != kIpProtoTcp) return FailSocket(WSAEPROTONOSUPPORT);
  // Close-on-exec keeps a program started later from inheriting the connection and holding it
  // open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return FailSocket(WinSockErrorFromErrno(errno));
  // The device lets a listener bind a port whose earlier connections are
  // still in their closing wait; Linux does so only with this option.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  Scripted fail;
  fail.connect = static_cast<int>(PlatformScriptedFailure("connect"));
  fail.send = static_cast<int>(PlatformScriptedFailure("send"));
  fail.recv = static_cast<int>(PlatformScriptedFailure("recv"));
  SOCKET s = Allocate(fd, false, fail);
  if (s == INVALID_SOCKET) {
    ::close(fd);
    return FailSocket(WSAEMFILE);
  }
  return s;
}

int ioctlsocket(SOCKET s, long command, uint32_t* argument) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  if (!argument) return Fail(WSAEFAULT);
  if (command == kFionbio) {
    int flags = fcntl(slot->fd, F_GETFL);
    if (flags < 0) return FailErrno();
    // Changes only the O_NONBLOCK bit of the flags just read, leaving the other status flags
    // alone.
    flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(slot->fd, F_SETFL, flags) < 0) return FailErrno();
    slot->non_blocking = *argument != 0;
    return 0;
  }
  if (command == kFionread) {
    int waiting = 0;
    if (ioctl(slot->fd, FIONREAD, &waiting) < 0) return FailErrno();
    *argument = static_cast<uint32_t>(waiting);
    return 0;
  }
  return Fail(WSAEINVAL);
}

int bind(SOCKET s, const sockaddr* address, int length) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  ::sockaddr_in host;
  if (!ToHostAddress(address, length, &host)) return SOCKET_ERROR;
  if (::bind(slot->fd, reinterpret_cast<::sockaddr*>(&host), sizeof host) < 0) return FailErrno();
  return 0;
}

int connect(SOCKET s, const sockaddr* address, int length) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  ::sockaddr_in host;
  if (!ToHostAddress(address, length, &host)) return SOCKET_ERROR;
  // A scripted failure comes after the argument checks and before the host call, so bad arguments
  // still give their own error and the host socket stays untouched.
  if (slot->fail.connect != 0) return Fail(slot->fail.connect);
  if (::connect(slot->fd, reinterpret_cast<::sockaddr*>(&host), sizeof host) == 0) {
    slot->connecting = false;
    return 0;
  }
  if (errno == EINPROGRESS) {
    // The device reports a connect under way as "would block".
    slot->connecting = true;
    return Fail(WSAEWOULDBLOCK);
  }
  return FailErrno();
}

int listen(SOCKET s, int backlog) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  if (::listen(slot->fd, backlog) < 0) return FailErrno();
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  Slot* slot = Use(s);
  if (!slot) return INVALID_SOCKET;
  // Checked before accept4, because a failure afterwards would already have taken a connection off
  // the listener's queue.
  if (address && (!length || *length < static_cast<int>(sizeof(sockaddr_in)))) return FailSocket(WSAEFAULT);
  ::sockaddr_in peer;
  socklen_t peer_length = sizeof peer;
  // An accepted socket takes the listener's blocking mode, as on the device.
  int fd = ::accept4(slot->fd, reinterpret_cast<::sockaddr*>(&peer), &peer_length,
                     SOCK_CLOEXEC | (slot->non_blocking ? SOCK_NONBLOCK : 0));
  if (fd < 0) return FailSocket(WinSockErrorFromErrno(errno));
  // No script is passed, so scripted send and receive failures do not apply to accepted sockets.
  SOCKET accepted = Allocate(fd, slot->non_blocking);
  if (accepted == INVALID_SOCKET) {
    ::close(fd);
    return FailSocket(WSAEMFILE);
  }
  if (address) FromHostAddress(peer, address, length);
  return accepted;
}

int getsockname(SOCKET s, sockaddr* address, int* length) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  ::sockaddr_in host;
  socklen_t host_length = sizeof host;
  if (::getsockname(slot->fd, reinterpret_cast<::sockaddr*>(&host), &host_length) < 0) return FailErrno();
  if (host.sin_family != AF_INET) return Fail(WSAEAFNOSUPPORT);
  return FromHostAddress(host, address, length) ? 0 : SOCKET_ERROR;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  if (flags != 0) return Fail(WSAEOPNOTSUPP);
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  if (slot->fail.recv != 0) return Fail(slot->fail.recv);
  // For a nonzero length, 0 means the peer has closed its sending side; it is not an error.
  ssize_t n = ::recv(slot->fd, buffer, static_cast<size_t>(length), 0);
  if (n < 0) return FailErrno();
  return static_cast<int>(n);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  if (flags != 0) return Fail(WSAEOPNOTSUPP);
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  if (slot->fail.send != 0) return Fail(slot->fail.send);
  // Without MSG_NOSIGNAL, writing to a broken connection would raise SIGPIPE, which by default
  // ends the process. The result may be less than length, and the caller sends the rest.
  ssize_t n = ::send(slot->fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0) {
    // The host gives EPIPE both after a local shutdown and after the peer is gone; the second case
    // goes on to FailErrno and becomes WSAECONNRESET.
    if (errno == EPIPE && slot->shut_write) return Fail(WSAESHUTDOWN);
    return FailErrno();
  }
  return static_cast<int>(n);
}

int shutdown(SOCKET s, int how) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  if (how < 0 || how > kSdBoth) return Fail(WSAEINVAL);
  // SD_RECEIVE, SD_SEND and SD_BOTH have the host's values 0, 1 and 2.
  if (::shutdown(slot->fd, how) < 0) return FailErrno();
  if (how != 0) slot->shut_write = true;
  return 0;
}

int closesocket(SOCKET s) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  int rc = ::close(slot->fd);
  // Saved at once, because the locking in Release could change errno.
  int err = errno;
  Release(slot);
  // The slot is freed whatever close answered. EINTR counts as success because Linux has released
  // the descriptor by then, and a second close could hit an unrelated new one.
  if (rc < 0 && err != EINTR) return Fail(WinSockErrorFromErrno(err));
  return 0;
}

// Built on poll: each distinct socket gets one entry that gathers the events of all the sets
// naming it, and the sets are then cut down to the ready sockets. The first argument is ignored.
// The result counts a socket once per set it stays in, so one that is both readable and writable
// gives 2. On failure the sets are left as they were; on a time-out they come back empty with 0.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  // Sized for the worst case of three full sets that share no socket.
  pollfd fds[3 * kFdSetSize];
  Polled polled[3 * kFdSetSize];
  int count = 0;
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    if (sets[k]->fd_count > static_cast<uint32_t>(kFdSetSize)) return Fail(WSAEINVAL);
    for (uint32_t i = 0; i < sets[k]->fd_count; ++i) {
      SOCKET s = sets[k]->fd_array[i];
      int at = FindPolled(polled, count, s);
      if (at < 0) {
        Slot* slot = Find(s);
        if (!slot) return Fail(WSAENOTSOCK);
        at = count++;
        polled[at] = Polled{s, slot};
        fds[at] = pollfd{slot->fd, 0, 0};
      }
      fds[at].events |= events[k];
    }
  }
  // With no socket named there is nothing to wait for, so select cannot serve as a plain sleep.
  if (count == 0) return Fail(WSAEINVAL);

  // The clock's wait: under a frozen tick the time-out ends when a test moves it.
  int ready = PlatformPollWait(fds, static_cast<size_t>(count), WaitMs(timeout));
  if (ready < 0) return FailErrno();

  // poll reports these two whether or not they were asked for, so they can show up for a socket
  // that is in just one set.
  const short kFailed = POLLERR | POLLHUP;
  // While connecting, a failure shows in the error set only; once connected,
  // an error or hang-up makes the socket readable, so that recv reports it.
  int total = 0;
  total += ReduceSet(readfds, polled, fds, count, [](const Slot* slot, short revents) {
    return !slot->connecting && (revents & (POLLIN | kFailed)) != 0;
  });
  total += ReduceSet(writefds, polled, fds, count, [](const Slot* slot, short revents) {
    return (revents & POLLOUT) != 0 && !(slot->connecting && (revents & kFailed));
  });
  total += ReduceSet(exceptfds, polled, fds, count, [](const Slot* slot, short revents) {
    return (slot->connecting && (revents & kFailed)) || (revents & POLLPRI);
  });
  // Must follow the three reductions, which still need the old state. A refused connect shows
  // POLLERR, so it lands in the error set and stays marked as connecting; a successful one shows
  // POLLOUT alone, lands in the write set and is cleared here.
  for (int i = 0; i < count; ++i) {
    Slot* slot = polled[i].slot;
    if (slot->connecting && (fds[i].revents & POLLOUT) && !(fds[i].revents & kFailed)) slot->connecting = false;
  }
  return total;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  if (level != kSolSocket && level != kIpProtoTcp) return Fail(WSAEINVAL);
  // One option is supported per level: the pending error for the socket level, TCP_NODELAY for
  // TCP.
  if (name != (level == kSolSocket ? kSoError : kTcpNoDelay)) return Fail(WSAENOPROTOOPT);
  if (!value || !length || *length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  if (level == kIpProtoTcp) {
    int on = 0;
    socklen_t on_length = sizeof on;
    if (::getsockopt(slot->fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_length) < 0) return FailErrno();
    on = on != 0;
    std::memcpy(value, &on, sizeof on);
    *length = sizeof on;
    return 0;
  }
  int err = 0;
  socklen_t err_length = sizeof err;
  // Reading SO_ERROR also clears it on the host, so a second call gives 0 unless a new error came
  // up.
  if (::getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &err, &err_length) < 0) return FailErrno();
  int mapped = err ? WinSockErrorFromErrno(err) : 0;
  // Copied bytewise because value is a char pointer and need not be aligned for an int.
  std::memcpy(value, &mapped, sizeof mapped);
  *length = sizeof mapped;
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  Slot* slot = Use(s);
  if (!slot) return SOCKET_ERROR;
  if (level != kIpProtoTcp) return Fail(WSAEINVAL);
  if (name != kTcpNoDelay) return Fail(WSAENOPROTOOPT);
  if (!value || length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  int on = 0;
  std::memcpy(&on, value, sizeof on);
  on = on != 0;
  if (::setsockopt(slot->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) return FailErrno();
  return 0;
}

// Returns the first IPv4 address found, as a list of one. The entry and all it points to are
// per-thread storage: callers must not free it, and the thread's next lookup overwrites it.
hostent* gethostbyname(const char* name) {
  if (!Started()) {
    Fail(WSANOTINITIALISED);
    return nullptr;
  }
  if (!name || !name[0]) {
    Fail(WSAEFAULT);
    return nullptr;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in and the fixed length of 4
  // below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) {
    Fail(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  thread_local uint32_t address;
  thread_local char* addresses[2];
  thread_local char* no_aliases[1];
  thread_local char host_name[256];
  thread_local hostent entry;
  // Copied out before freeaddrinfo releases the list.
  std::memcpy(&address, &reinterpret_cast<const ::sockaddr_in*>(found->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(found);
  // h_name is the name as asked for, cut to 255 characters, not a canonical one.
  std::strncpy(host_name, name, sizeof host_name - 1);
  host_name[sizeof host_name - 1] = 0;
  addresses[0] = reinterpret_cast<char*>(&address);
  addresses[1] = nullptr;
  no_aliases[0] = nullptr;
  entry.h_name = host_name;
  entry.h_aliases = no_aliases;
  entry.h_addrtype = static_cast<int16_t>(kAfInet);
  entry.h_length = 4;
  entry.h_addr_list = addresses;
  return &entry;
}

char* inet_ntoa(in_addr address) {
  thread_local char text[16];
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address.s_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace winsock
