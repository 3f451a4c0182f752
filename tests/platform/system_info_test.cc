/*
 * Checks that memory and store figures come from device settings where these exist and from the
 * host otherwise, and that idle timer resets and sent input are counted. Each test opens its own
 * device root, so settings and counts start fresh.
 */
#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/standin_script_control.h"
#include "platform/system_info.h"
#include "support/device_root.h"

namespace {

TEST(SystemInfo, DeviceSettingsGiveTheFigures) {
  TempDeviceRoot root;
  DeviceSettingSetInt("memory.total", 1000000);
  DeviceSettingSetInt("memory.avail", 15000);
  DeviceSettingSetInt("store.size", 5000000);
  DeviceSettingSetInt("store.free", 90000);
  MEMORYSTATUS m;
  GlobalMemoryStatus(&m);
  EXPECT_EQ(sizeof(MEMORYSTATUS), m.dwLength);
  EXPECT_EQ(1000000u, m.dwTotalPhys);
  EXPECT_EQ(15000u, m.dwAvailPhys);
  // In use are 985000 of 1000000 bytes, or 98.5 percent, which is reported as 99.
  EXPECT_EQ(99u, m.dwMemoryLoad);
  STORE_INFORMATION s;
  ASSERT_TRUE(GetStoreInformation(&s));
  EXPECT_EQ(5000000u, s.dwStoreSize);
  EXPECT_EQ(90000u, s.dwFreeSize);
}

TEST(SystemInfo, HostFiguresWithoutSettings) {
  TempDeviceRoot root;
  MEMORYSTATUS m;
  GlobalMemoryStatus(&m);
  EXPECT_GT(m.dwTotalPhys, 0u);
  // Host figures vary, so only their bounds are checked.
  EXPECT_LE(m.dwAvailPhys, m.dwTotalPhys);
  STORE_INFORMATION s;
  ASSERT_TRUE(GetStoreInformation(&s));
  EXPECT_GT(s.dwStoreSize, 0u);
  EXPECT_LE(s.dwFreeSize, s.dwStoreSize);
  EXPECT_FALSE(GetStoreInformation(nullptr));
}

TEST(SystemInfo, IdleTimerResetsAndInputAreRecorded) {
  TempDeviceRoot root;
  SystemIdleTimerReset();
  SystemIdleTimerReset();
  EXPECT_EQ(2, PlatformCallCount("SystemIdleTimerReset"));
  INPUT inputs[3] = {};
  for (INPUT& in : inputs) in.type = INPUT_KEYBOARD;
  EXPECT_EQ(3u, SendInput(3, inputs, sizeof(INPUT)));
  // Events are counted, not calls: one call with three inputs adds 3.
  EXPECT_EQ(3, PlatformCallCount("SendInput"));
  EXPECT_EQ(0u, SendInput(1, inputs, 12));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace
