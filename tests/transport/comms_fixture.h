// Fixture for tests of the transport object: the loop fixture with the
// network module installed and the trace log at every level, so that a test
// can look for what must never be logged. Test hooks are reset afterwards.
#pragma once

#include "loop_support.h"
#include "transport/network.h"
#include "transport/tov_comms.h"

class CommsFixture : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    TraceSetLevel(&env_, -1, 9);
    ASSERT_EQ(0, KivTicInit(&env_));
  }
  void TearDown() override {
    TovComms_SetClockForTest(nullptr);
    TovComms_SetPayloadAllocatorForTest(nullptr);
    PlatformSetClockOffsetMs(0);
    KivTicDeinit(&env_);
    LoopTest::TearDown();
  }
};

// A clock the test moves, for the silence deadline.
inline uint64_t& TestClockMs() {
  static uint64_t now = 1000000;
  return now;
}
inline uint64_t ReadTestClock() { return TestClockMs(); }
