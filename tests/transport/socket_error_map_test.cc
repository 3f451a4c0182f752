// Every row of the socket error maps, written out by hand: WinSock error
// number -> socket code -> network code.
#include <gtest/gtest.h>

#include "foundation/hub.h"
#include "transport/tcpip.h"

namespace {

struct Row {
  const char* name;
  int winsock;
  int socket_code;
  int network_code;
};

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
    EXPECT_EQ(row.network_code, KivTicIpMapSocketError(row.socket_code)) << row.name;
  }
}

TEST(SocketErrorMap, AnyOtherWinSockErrorIs3054) {
  for (int other : {0, 1, 10046 /* WSAEPFNOSUPPORT */, 10059 /* WSAETOOMANYREFS */, 10000, 11005, -1})
    EXPECT_EQ(3054, MapSocketError(other)) << other;
  EXPECT_EQ(60012, KivTicIpMapSocketError(3054));
}

TEST(SocketErrorMap, CodesNeverProducedMapToOther) {
  for (int code : {3027, 3034, 3037, 3043, 3047, 3048, 3053}) EXPECT_EQ(60012, KivTicIpMapSocketError(code)) << code;
}

TEST(SocketErrorMap, ValuesOutsideTheSocketRangePassThrough) {
  for (int code : {0, 60005, 60008, 2006, 3000, 3055}) EXPECT_EQ(code, KivTicIpMapSocketError(code)) << code;
}

TEST(SocketErrorMap, MappedFailuresAreReported) {
  uint64_t before = ErrorHookCount();
  KivTicIpMapSocketError(3008);
  EXPECT_EQ(before + 1, ErrorHookCount());
  KivTicIpMapSocketError(0);
  EXPECT_EQ(before + 1, ErrorHookCount());
}

}  // namespace
