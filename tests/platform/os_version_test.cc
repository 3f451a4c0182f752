/*
 * Pins the memory layout of OSVERSIONINFOW and checks what GetVersionExW reports by default, after
 * a device setting and for a wrong structure size.
 */
#include "platform/os_version.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/last_error.h"
#include "platform/os_version_control.h"
#include "support/device_root.h"

namespace {

TEST(OsVersion, LayoutIsThePlatforms) {
  // Five 4-byte fields make 20 bytes, and 128 UTF-16 units add 256, which gives 276.
  EXPECT_EQ(276u, sizeof(OSVERSIONINFOW));
  EXPECT_EQ(4u, offsetof(OSVERSIONINFOW, dwMajorVersion));
  EXPECT_EQ(16u, offsetof(OSVERSIONINFOW, dwPlatformId));
  EXPECT_EQ(20u, offsetof(OSVERSIONINFOW, szCSDVersion));
}

TEST(OsVersion, DefaultIsFourAndADeviceSettingChangesIt) {
  TempDeviceRoot root;
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(4u, info.dwMajorVersion);
  EXPECT_EQ(20u, info.dwMinorVersion);
  EXPECT_EQ(VER_PLATFORM_WIN32_CE, info.dwPlatformId);

  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), PlatformSetOsVersion(3, -1, 126));
  ASSERT_TRUE(GetVersionExW(&info));
  // The minor version was set as -1 and reads back as 0, not as the default 20.
  EXPECT_EQ(3u, info.dwMajorVersion);
  EXPECT_EQ(0u, info.dwMinorVersion);
  EXPECT_EQ(126u, info.dwBuildNumber);
}

TEST(OsVersion, WrongStructureSizeFails) {
  TempDeviceRoot root;
  OSVERSIONINFOW info = {};
  // A size below 276 and one above it fail with different errors.
  info.dwOSVersionInfoSize = 148;
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  info.dwOSVersionInfoSize = 284;
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // Neither failed call may have filled in the structure.
  EXPECT_EQ(0u, info.dwMajorVersion);
}

}  // namespace
