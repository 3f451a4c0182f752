// The crash seam reaches the device's other programs through their
// environment: tovdevice stopped at a step has written nothing after it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/crash_point_control.h"
#include "platform/registry.h"
#include "support/background_process.h"
#include "support/device_root.h"

namespace {

constexpr int kDeadlineMs = 20000;

// tovdevice with extra environment, through env(1), so that this process's
// own environment never holds a crash step.
ChildExit Tool(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> all = env;
  all.push_back(TOVDEVICE_PATH);
  all.insert(all.end(), args.begin(), args.end());
  BackgroundProcess tool;
  ChildExit exit;
  EXPECT_TRUE(tool.Start("/usr/bin/env", all));
  EXPECT_TRUE(tool.WaitExit(kDeadlineMs, &exit));
  return exit;
}

bool ValueThere() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Pellimar\\Quorlin", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  LONG rc = RegQueryValueExW(key, u"Port", nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

TEST(CrashPointTool, ProgramStoppedAtItsLastStepLeavesNoWrite) {
  TempDeviceRoot root;
  const std::vector<std::string> set = {"reg", "set", "HKLM\\SOFTWARE\\Pellimar\\Quorlin", "Port", "dword", "80"};
  std::string steps_file = root.HostPath("steps.txt");
  ChildExit clean = Tool({"TOV_CRASH_STEPS_FILE=" + steps_file}, set);
  ASSERT_EQ(clean.code, 0);
  ASSERT_TRUE(ValueThere());
  uint64_t steps = 0;
  std::ifstream(steps_file) >> steps;
  ASSERT_GE(steps, 1u);

  ASSERT_EQ(Tool({}, {"reg", "delete", "HKLM\\SOFTWARE\\Pellimar\\Quorlin", "Port"}).code, 0);
  ChildExit stopped = Tool({"TOV_CRASH_AT_STEP=" + std::to_string(steps)}, set);
  EXPECT_EQ(stopped.code, kPlatformCrashExitCode);
  EXPECT_FALSE(ValueThere()) << "the value's commit was the step it stopped at";
}

}  // namespace
