// The WinSock 1.1 calls the network provider makes, over real POSIX TCP
// sockets. Results are WinSock's: SOCKET_ERROR (-1) or INVALID_SOCKET on
// failure with the WinSock error number (WSAE...) as the thread's last error
// (WSAGetLastError is GetLastError); WSAStartup returns its error directly.
//
// The names live in namespace winsock because their plain spellings are the
// host's own socket calls and macros. What the device does and Linux does not:
//  - A socket is a handle of this table, not a file descriptor.
//  - A pending non-blocking connect fails with WSAEWOULDBLOCK.
//  - A socket accepted from a non-blocking listener is non-blocking.
//  - select reports a socket whose connect failed in the error set (and not
//    as writable); an error on a connected socket makes it readable.
//  - A listener may bind a port whose old connections are still closing.
//  - send never raises SIGPIPE; a send to a reset peer is WSAECONNRESET.
//  - Every call but WSAStartup fails with WSANOTINITIALISED unless started.
// connect, send and recv can be scripted to fail with a WinSock error (the
// device settings "fail.connect", "fail.send", "fail.recv" of
// platform/standin_script.h): a socket takes the results scripted when
// socket() makes it, for all its calls; accepted sockets take none. (Read
// once per socket and not counted, so that sends and receives stay cheap.)
// Handles may be used by any thread, one thread per socket at a time.
#pragma once

#include <cstdint>

#include "platform/types.h"

// WinSock error numbers (the subset the system maps).
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAEPROCLIM 10067
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

namespace winsock {

typedef uintptr_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

// Constants with WinSock's values (the host's macros of the same name differ).
constexpr int kAfInet = 2;
constexpr int kSockStream = 1;
constexpr int kIpProtoTcp = 6;
constexpr int kSolSocket = 0xffff;
constexpr int kSoError = 0x1007;
constexpr int kTcpNoDelay = 0x0001;
constexpr long kFionbio = static_cast<long>(0x8004667eL);
constexpr long kFionread = static_cast<long>(0x4004667fL);
constexpr int kSdBoth = 2;
constexpr uint32_t kInaddrAny = 0;
constexpr int kFdSetSize = 64;

struct in_addr {
  uint32_t s_addr;  // network order
};

// The 16-byte IPv4 socket address; port and address in network order.
struct sockaddr_in {
  int16_t sin_family;
  uint16_t sin_port;
  in_addr sin_addr;
  char sin_zero[8];
};

struct sockaddr {
  uint16_t sa_family;
  char sa_data[14];
};

static_assert(sizeof(sockaddr_in) == 16, "socket address layout");
static_assert(sizeof(sockaddr) == 16, "socket address layout");

// A socket set: a count and up to 64 sockets, as the device's select takes.
struct fd_set {
  uint32_t fd_count;
  SOCKET fd_array[kFdSetSize];
};

struct timeval {
  long tv_sec;
  long tv_usec;
};

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

constexpr WORD MakeWord(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

int WSAStartup(WORD version_requested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

SOCKET socket(int af, int type, int protocol);
int ioctlsocket(SOCKET s, long command, uint32_t* argument);
int bind(SOCKET s, const sockaddr* address, int length);
int connect(SOCKET s, const sockaddr* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
// The address the socket is bound to (a port of 0 bound becomes the real one).
int getsockname(SOCKET s, sockaddr* address, int* length);
// Returns the number of sockets ready over the three sets, which are reduced
// to the ready ones; 0 on time-out. A null time-out waits without end. With
// no socket in any set the call fails with WSAEINVAL.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
// SO_ERROR at the socket level: the WinSock number of the socket's pending
// error (cleared by the read), 0 when none; TCP_NODELAY at the TCP level:
// 1 when on, else 0.
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
// Only TCP_NODELAY at the TCP level (an int, nonzero: on).
int setsockopt(SOCKET s, int level, int name, const char* value, int length);

// A host's addresses as gethostbyname returns them. Family AF_INET, length
// 4, one address (the first IPv4 address the name resolves to), the list
// ending in null. The record is the calling thread's and lasts until its next
// gethostbyname.
struct hostent {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;
};

// Resolves a host name or dotted text to its first IPv4 address; null with
// WSAHOST_NOT_FOUND (WSANOTINITIALISED unless started, WSAEFAULT for a null
// or empty name).
hostent* gethostbyname(const char* name);
// Dotted text of an address, in the calling thread's buffer.
char* inet_ntoa(in_addr address);

// The WinSock number for a POSIX errno (unknown values become
// WSABASEERR + errno).
int WinSockErrorFromErrno(int err);

}  // namespace winsock
