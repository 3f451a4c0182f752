// The test clock: under a frozen tick every wait of the process ends when its
// input is ready or when the test moves the tick past its deadline.
#include "platform/clock_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/winsock.h"

namespace {

constexpr uint64_t kHardTimeoutMs = 5000;

// True once done holds; false after the hard time-out.
bool WaitFor(const std::function<bool()>& done) {
  const uint64_t end = PlatformMonotonicMs() + kHardTimeoutMs;
  while (!done()) {
    if (PlatformMonotonicMs() > end) return false;
    usleep(1000);
  }
  return true;
}

// Real time that passes must not end a frozen wait: a short real pause,
// then a check that the waiter is still waiting.
void ExpectStillWaiting(const std::atomic<bool>& ended) {
  usleep(60 * 1000);
  EXPECT_FALSE(ended.load());
}

class ClockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD start = 1000;
    PlatformFreezeTick(&start);
  }
  void TearDown() override { PlatformFreezeTick(nullptr); }
};

TEST_F(ClockWaitTest, FrozenSleepEndsOnlyWhenTheTickPassesItsDeadline) {
  std::atomic<bool> ended{false};
  std::thread sleeper([&] {
    Sleep(50);
    ended = true;
  });
  ExpectStillWaiting(ended);
  PlatformAdvanceTick(30);
  ExpectStillWaiting(ended);
  PlatformAdvanceTick(20);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  sleeper.join();
  EXPECT_EQ(1050u, GetTickCount());
}

TEST_F(ClockWaitTest, FrozenPollEndsWhenItsInputIsReadyAndReportsIt) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  std::atomic<int> result{-2};
  short revents = 0;
  std::thread waiter([&] {
    pollfd fd{p[0], POLLIN, 0};
    result = PlatformPollWait(&fd, 1, 10);
    revents = fd.revents;
  });
  ASSERT_EQ(1, write(p[1], "x", 1));
  ASSERT_TRUE(WaitFor([&] { return result.load() != -2; }));
  waiter.join();
  EXPECT_EQ(1, result.load());
  EXPECT_TRUE(revents & POLLIN);
  EXPECT_EQ(1000u, GetTickCount());  // no time passed on the test's clock

  // A zero time-out still looks at the descriptors once.
  pollfd fd{p[0], POLLIN, 0};
  EXPECT_EQ(1, PlatformPollWait(&fd, 1, 0));
  char c;
  ASSERT_EQ(1, read(p[0], &c, 1));
  EXPECT_EQ(0, PlatformPollWait(&fd, 1, 0));
  close(p[0]);
  close(p[1]);
}

TEST_F(ClockWaitTest, UnfreezingEndsAFrozenWaitOnTheRealTick) {
  std::atomic<bool> ended{false};
  std::thread sleeper([&] {
    Sleep(20);
    ended = true;
  });
  ExpectStillWaiting(ended);
  PlatformFreezeTick(nullptr);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  sleeper.join();
}

TEST_F(ClockWaitTest, WinSockSelectTimesOutWhenTheTestSays) {
  namespace ws = winsock;
  ws::WSADATA data;
  ASSERT_EQ(0, ws::WSAStartup(ws::MakeWord(2, 0), &data));
  ws::SOCKET s = ws::socket(ws::kAfInet, ws::kSockStream, ws::kIpProtoTcp);
  ASSERT_NE(ws::INVALID_SOCKET, s);
  ws::sockaddr_in here{};
  here.sin_family = ws::kAfInet;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ws::bind(s, reinterpret_cast<const ws::sockaddr*>(&here), sizeof here));
  ASSERT_EQ(0, ws::listen(s, 1));  // readable only once someone connects
  std::atomic<int> result{-2};
  std::thread waiter([&] {
    ws::fd_set read_set{};
    read_set.fd_count = 1;
    read_set.fd_array[0] = s;
    ws::timeval timeout{0, 40 * 1000};
    result = ws::select(0, &read_set, nullptr, nullptr, &timeout);
  });
  usleep(80 * 1000);
  EXPECT_EQ(-2, result.load());
  PlatformAdvanceTick(40);
  EXPECT_TRUE(WaitFor([&] { return result.load() != -2; }));
  waiter.join();
  EXPECT_EQ(0, result.load());
  ws::closesocket(s);
  EXPECT_EQ(0, ws::WSACleanup());
}

}  // namespace
