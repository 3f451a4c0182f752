// Helpers for tests of the platform context, the event loop and the network:
// a platform context whose trace log goes to a file in a temporary device
// root, a pump that runs slices until a condition holds or a hard time-out
// passes (so a hung loop fails one test), and a tick that tests move.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "foundation/hub.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "support/device_root.h"
#include "transport/event_loop.h"
#include "transport/platform_context.h"

constexpr int kLoopHardTimeoutMs = 10000;

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, KivEnvironmentInit(&env_, nullptr, 0));
    TraceOpenFile(&env_, "trace.txt", -1, -1);
    TraceSetLevel(&env_, -1, 2);
  }
  void TearDown() override {
    KivEnvironmentDeinit(&env_);
    PlatformSetTickOffset(0);
  }

  std::string TraceText() const {
    std::ifstream in(root_.HostPath("trace.txt"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // Runs 10 ms slices until done() holds; false after the hard time-out.
  bool RunUntil(const std::function<bool()>& done, int timeout_ms = kLoopHardTimeoutMs) {
    const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
    while (!done()) {
      if (PlatformMonotonicMs() > end) return false;
      KivBlock(&env_, 10, nullptr);
    }
    return true;
  }
  // Runs slices for about ms, for checks that something does not happen.
  void RunFor(int ms) {
    const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(ms);
    while (PlatformMonotonicMs() < end) KivBlock(&env_, 10, nullptr);
  }

  // Sets the cached tick that KivNow reports (the loop refreshes it).
  void SetNow(uint32_t tick) { GetHub(&env_)->cached_tick = tick; }

  TempDeviceRoot root_;
  KivEnvironment env_;
};
