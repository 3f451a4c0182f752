// The trace log of one test into "TovController.txt" of the test's device
// root, read back once the test is done with it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/trace.h"
#include "support/device_root.h"

class TraceCapture {
 public:
  TraceCapture(const TempDeviceRoot& root, int level) : root_(root) {
    TraceSetDefaults(nullptr);
    TraceSetLevel(nullptr, -1, level);
    TraceOpenFile(nullptr, "TovController.txt", -1, -1);
  }
  ~TraceCapture() { Finish(); }
  // Closes the log and returns all it holds.
  std::string Finish() {
    if (open_) {
      TraceFlushBuffer(nullptr);
      TraceClose(nullptr);
      TraceSetDefaults(nullptr);
      open_ = false;
    }
    std::ifstream in(root_.HostPath("TovController.txt"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  const TempDeviceRoot& root_;
  bool open_ = true;
};
