// A test root with the built programs and modules installed in "\Windows"
// (tovdevice install), and what the test driver and the test program write
// there: the driver's "driver.log" and the program's "TestProg.log".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

class InstalledRoot : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, Tool("install")); }

  int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

  std::vector<std::string> Lines(const std::string& relative) const {
    std::ifstream in(root_.HostPath(relative));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits (at most timeout_ms) until the file has at least count lines.
  std::vector<std::string> WaitForLines(const std::string& relative, size_t count, uint64_t timeout_ms = 10000) {
    uint64_t deadline = PlatformMonotonicMs() + timeout_ms;
    std::vector<std::string> lines = Lines(relative);
    while (lines.size() < count && PlatformMonotonicMs() < deadline) {
      usleep(20000);
      lines = Lines(relative);
    }
    return lines;
  }

  // The '|'-separated fields of one line of TestProg.log.
  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
    return fields;
  }

  TempDeviceRoot root_;
};
