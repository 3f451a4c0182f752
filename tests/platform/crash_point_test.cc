#include "platform/crash_point.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/crash_point_control.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/file_commit.h"
#include "support/background_process.h"
#include "support/device_root.h"

namespace {

constexpr int kDeadlineMs = 20000;

// Steps that fn passes in this process.
uint64_t StepsOf(const std::function<void()>& fn) {
  uint64_t before = PlatformCrashStepsTaken();
  fn();
  return PlatformCrashStepsTaken() - before;
}

TEST(CrashPoint, EachDurableStepPassesTheCounterOnce) {
  TempDeviceRoot root;
  ASSERT_EQ(DeviceSettingSetInt("warm", 1), static_cast<DWORD>(ERROR_SUCCESS));  // schema made
  FILE* f = DeviceFopen("a.txt", "wb");
  ASSERT_NE(f, nullptr);
  const struct {
    const char* what;
    std::function<void()> fn;
    uint64_t steps;
  } cases[] = {
      {"file commit", [&] { PlatformCommitFile(f); }, 1},
      {"folder sync", [] { PlatformCommitFolderOf(u"a.txt"); }, 1},
      {"rename", [] { MoveFileExW(u"a.txt", u"b.txt", MOVEFILE_REPLACE_EXISTING); }, 1},
      {"rename refused before the file system", [] { MoveFileW(u"missing.txt", u"c.txt"); }, 0},
      {"device.db write", [] { DeviceSettingSetInt("x", 2); }, 1},
      {"device.db read", [] { DeviceSettingInt("x", 0); }, 0},
      {"device.db write that rolls back", [] {
         static const DeviceDbSchema kNone = {"crash_point_test", "SELECT 1"};
         DeviceDbTransaction txn(kNone, DeviceDbTransaction::kWrite);
       }, 1},  // its schema's own commit; the rollback is no step
  };
  for (const auto& c : cases) EXPECT_EQ(StepsOf(c.fn), c.steps) << c.what;
  fclose(f);
}

// A child that writes "one", "two", "three" as settings, one commit each
// (steps 2 to 4), with TOV_CRASH_AT_STEP set to at.
ChildExit WriteThree(const char* at) {
  BackgroundProcess child;
  ChildExit exit;
  EXPECT_TRUE(child.StartFunction([at] {
    setenv("TOV_CRASH_AT_STEP", at, 1);
    for (const char* name : {"one", "two", "three"})
      if (DeviceSettingSetInt(name, 1) != ERROR_SUCCESS) return 1;
    return 0;
  }));
  EXPECT_TRUE(child.WaitExit(kDeadlineMs, &exit));
  return exit;
}

TEST(CrashPoint, ChildStopsBeforeItsOwnStepNAndOnlyThere) {
  TempDeviceRoot root;
  ASSERT_EQ(DeviceSettingSetInt("warm", 1), static_cast<DWORD>(ERROR_SUCCESS));  // schema made
  // A forked child counts from 0 although this process has passed steps;
  // its own connection's schema commit is its step 1.
  ChildExit stopped = WriteThree("3");
  EXPECT_TRUE(stopped.exited);
  EXPECT_EQ(stopped.code, kPlatformCrashExitCode);
  EXPECT_EQ(DeviceSettingInt("one", 0), 1);
  EXPECT_EQ(DeviceSettingInt("two", 0), 0) << "stopped before its commit";
  EXPECT_EQ(DeviceSettingInt("three", 0), 0);

  for (const char* never : {"", "0", "abc", "2x", "-1", "99"}) {
    DeviceSettingDelete("one");
    DeviceSettingDelete("two");
    EXPECT_EQ(WriteThree(never).code, 0) << '"' << never << '"';
    EXPECT_EQ(DeviceSettingInt("two", 0), 1);
  }
}

}  // namespace
