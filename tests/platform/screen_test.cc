// The screen's fixed geometry: the work area between the two bars and the
// menu height, and the refusals of what the stand-in does not know.
#include "platform/screen.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"

TEST(Screen, TheWorkAreaLiesBetweenTheNavigationBarAndTheMenuBar) {
  RECT area = {-1, -1, -1, -1};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
  EXPECT_EQ(0, area.left);
  EXPECT_EQ(26, area.top);
  EXPECT_EQ(240, area.right);
  EXPECT_EQ(294, area.bottom);
  EXPECT_EQ(240, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(320, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(26, GetSystemMetrics(SM_CYMENU));
}

TEST(Screen, UnknownActionsAndIndexesAreRefused) {
  RECT area = {};
  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfoW(47, 0, &area, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  SetLastError(0);
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETWORKAREA, 0, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0, GetSystemMetrics(99));
  EXPECT_EQ(0, GetSystemMetrics(-1));
}
