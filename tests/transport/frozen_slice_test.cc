// Under the test clock a slice of the event loop, waiting in the network's
// real wait, ends when the test moves the tick past its deadline, not when
// real time passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "loop_support.h"
#include "transport/network.h"

namespace {

class FrozenSliceTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(0, KivTicInit(&env_));
    DWORD start = 5000;
    PlatformFreezeTick(&start);
    HubUpdateTick(GetHub(&env_));
  }
  void TearDown() override {
    PlatformFreezeTick(nullptr);
    KivTicDeinit(&env_);
    LoopTest::TearDown();
  }
};

TEST_F(FrozenSliceTest, ASliceEndsWhenTheTestSays) {
  std::atomic<bool> ended{false};
  std::thread slice([&] {
    KivBlock(&env_, 100, nullptr);
    ended = true;
  });
  usleep(150 * 1000);  // more real time than the slice's length
  EXPECT_FALSE(ended.load());
  PlatformAdvanceTick(60);
  usleep(30 * 1000);
  EXPECT_FALSE(ended.load());
  PlatformAdvanceTick(40);
  const uint64_t end = PlatformMonotonicMs() + kLoopHardTimeoutMs;
  while (!ended && PlatformMonotonicMs() < end) usleep(1000);
  EXPECT_TRUE(ended.load());
  if (!ended) PlatformAdvanceTick(100000);  // let a hung slice end before the join
  slice.join();
}

}  // namespace
