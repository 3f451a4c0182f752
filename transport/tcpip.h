// The TCP/IP provider of the Tic network (KivTicIp): non-blocking TCP
// connections and listeners over WinSock (platform/winsock.h), polled with
// select in the environment's network wait, plus the maps from WinSock
// errors to socket codes (KivSocketError) and from those to network codes
// (KivTicError).
//
// The wait (KivTicIpProcessNetwork) covers the environment, or its whole
// sibling ring: connecting sockets are polled for write and error, connected
// ones for write while sends are pending and for read and error while no
// notification is outstanding, listeners for read. It raises at most one
// data notification (61009) until the owner reads, one state notification,
// and one 61001 per listener until it accepts; it writes at most 27 pending
// send records per connection per wait.
//
// Threads: all on the event loop's thread. The last accepted peer's address
// and the sockets-started flag are process-wide and unguarded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/network.h"

// X(name, WinSock error, socket code, network code). Codes rise with the
// alphabetical order of the WinSock names; 3027, 3034, 3037-3043, 3047,
// 3048 and 3053 are never produced.
#define KIV_SOCKET_ERROR_TABLE(X)                                    \
  X(KIV_SOCK_EACCES, WSAEACCES, 3001, 60012)                          \
  X(KIV_SOCK_EADDRINUSE, WSAEADDRINUSE, 3002, 60002)                  \
  X(KIV_SOCK_EADDRNOTAVAIL, WSAEADDRNOTAVAIL, 3003, 60012)            \
  X(KIV_SOCK_EAFNOSUPPORT, WSAEAFNOSUPPORT, 3004, 60007)              \
  X(KIV_SOCK_EALREADY, WSAEALREADY, 3005, 60012)                      \
  X(KIV_SOCK_ECONNABORTED, WSAECONNABORTED, 3006, 60011)              \
  X(KIV_SOCK_ECONNREFUSED, WSAECONNREFUSED, 3007, 60011)              \
  X(KIV_SOCK_ECONNRESET, WSAECONNRESET, 3008, 60008)                  \
  X(KIV_SOCK_EDESTADDRREQ, WSAEDESTADDRREQ, 3009, 60003)              \
  X(KIV_SOCK_EFAULT, WSAEFAULT, 3010, 60012)                          \
  X(KIV_SOCK_EHOSTDOWN, WSAEHOSTDOWN, 3011, 60011)                    \
  X(KIV_SOCK_EHOSTUNREACH, WSAEHOSTUNREACH, 3012, 60011)              \
  X(KIV_SOCK_EINPROGRESS, WSAEINPROGRESS, 3013, 60012)                \
  X(KIV_SOCK_EINTR, WSAEINTR, 3014, 60012)                            \
  X(KIV_SOCK_EINVAL, WSAEINVAL, 3015, 60012)                          \
  X(KIV_SOCK_EISCONN, WSAEISCONN, 3016, 60012)                        \
  X(KIV_SOCK_EMFILE, WSAEMFILE, 3017, 60004)                          \
  X(KIV_SOCK_EMSGSIZE, WSAEMSGSIZE, 3018, 60006)                      \
  X(KIV_SOCK_ENETDOWN, WSAENETDOWN, 3019, 60004)                      \
  X(KIV_SOCK_ENETRESET, WSAENETRESET, 3020, 60011)                    \
  X(KIV_SOCK_ENETUNREACH, WSAENETUNREACH, 3021, 60011)                \
  X(KIV_SOCK_ENOBUFS, WSAENOBUFS, 3022, 60004)                        \
  X(KIV_SOCK_ENOPROTOOPT, WSAENOPROTOOPT, 3023, 60007)                \
  X(KIV_SOCK_ENOTCONN, WSAENOTCONN, 3024, 60010)                      \
  X(KIV_SOCK_ENOTSOCK, WSAENOTSOCK, 3025, 60012)                      \
  X(KIV_SOCK_EOPNOTSUPP, WSAEOPNOTSUPP, 3026, 60007)                  \
  X(KIV_SOCK_EPROCLIM, WSAEPROCLIM, 3028, 60004)                      \
  X(KIV_SOCK_EPROTONOSUPPORT, WSAEPROTONOSUPPORT, 3029, 60007)        \
  X(KIV_SOCK_EPROTOTYPE, WSAEPROTOTYPE, 3030, 60007)                  \
  X(KIV_SOCK_ESHUTDOWN, WSAESHUTDOWN, 3031, 60004)                    \
  X(KIV_SOCK_ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT, 3032, 60007)        \
  X(KIV_SOCK_ETIMEDOUT, WSAETIMEDOUT, 3033, 60010)                    \
  X(KIV_SOCK_EWOULDBLOCK, WSAEWOULDBLOCK, 3035, 60012)                \
  X(KIV_SOCK_HOST_NOT_FOUND, WSAHOST_NOT_FOUND, 3036, 60011)          \
  X(KIV_SOCK_NOTINITIALISED, WSANOTINITIALISED, 3044, 60004)          \
  X(KIV_SOCK_NO_DATA, WSANO_DATA, 3045, 60011)                        \
  X(KIV_SOCK_NO_RECOVERY, WSANO_RECOVERY, 3046, 60003)                \
  X(KIV_SOCK_SYSNOTREADY, WSASYSNOTREADY, 3049, 60004)                \
  X(KIV_SOCK_TRY_AGAIN, WSATRY_AGAIN, 3050, 60011)                    \
  X(KIV_SOCK_VERNOTSUPPORTED, WSAVERNOTSUPPORTED, 3051, 60007)        \
  X(KIV_SOCK_EDISCON, WSAEDISCON, 3052, 60010)

enum KivSocketError {
#define KIV_SOCKET_ERROR_ENUM(name, wsa, code, tic) name = code,
  KIV_SOCKET_ERROR_TABLE(KIV_SOCKET_ERROR_ENUM)
#undef KIV_SOCKET_ERROR_ENUM
  KIV_SOCK_OTHER = 3054,
};

constexpr int kKivTicIpMaxSendsPerWait = 27;
constexpr int kKivTicIpListenBacklog = 5;
// A listener whose accept fails for want of descriptors or buffers stays
// readable; the wait leaves it out this long before it tries again.
constexpr uint32_t kKivTicIpAcceptBackoffMs = 1000;
constexpr int32_t kKivTicIpDefaultRecvLength = 1024;

// The socket code of a WinSock error; 3054 for any value not in the table.
int MapSocketError(int winsock_error);
// The network code of a socket code; values outside 3001-3054 pass
// unchanged (0 stays 0). The result goes through ReportError.
int KivTicIpMapSocketError(int socket_code);

// null text: the any-address 0.0.0.0. Otherwise dotted IPv4 text ("a.b.c.d",
// each 0 to 255; trailing text is ignored); anything else gives 60003. The
// port is in host order. 0, 2006 or 60003.
int KivTicIpCreateAddress(KivEnvironment* env, KivTicAddress** out, const char* dotted, uint16_t port);
// Four dotted numbers, each 0 to 255, into a host-order value; else 2001.
int ParseDottedIPv4(const char* text, uint32_t* host_order);
// The port (host order) a listener is bound to; 0 without one.
uint16_t KivTicIpListenerPort(const KivTicListener* listener);
// "%d.%d.%d.%d" of the last peer any listener accepted (text: size bytes).
void GetLastAcceptedPeer(KivEnvironment* env, char* text, size_t size);

// The environment's network object and wait function (2006, or the socket
// start-up's code, with nothing installed); destroying it leaves the handles
// alone (their owners destroy them first).
int KivTicIpCreateNetwork(KivEnvironment* env);
void KivTicIpDestroyNetwork(KivEnvironment* env);
// The network wait installed by KivTicIpCreateNetwork.
int KivTicIpProcessNetwork(KivEnvironment* env, uint32_t wait_ms);
// Socket code in, network code out; may change the state and notify.
int KivTicIpChangeStateOnError(KivEnvironment* env, KivTicConnection* connection, int socket_code);

int KivTicIpStartSockets(KivEnvironment* env);
void KivTicIpStopSockets(KivEnvironment* env);

// Test hook: the allocator of receive buffers (null: malloc again).
void KivTicIpSetRecvAllocatorForTest(void* (*allocate)(size_t));
