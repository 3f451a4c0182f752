/*
 * Checks failures scripted by call name: a code is set for a name, and an optional "times" setting
 * limits how many calls it meets. Each test run uses its own device root, so no script or count is
 * left over.
 */
#include "platform/standin_script_control.h"
#include "platform/standin_script.h"

#include <gtest/gtest.h>

#include "platform/device_db.h"
#include "support/device_root.h"

namespace {

TEST(StandinScript, AFailureWithACountHoldsForThatManyCallsThenClears) {
  TempDeviceRoot root;
  ASSERT_EQ(0u, PlatformScriptFailure("SomeCall", 42));
  ASSERT_EQ(0u, DeviceSettingSetInt("fail.SomeCall.times", 2));
  DWORD rc = 0;
  EXPECT_TRUE(PlatformScriptedCall("SomeCall", &rc));
  EXPECT_EQ(42u, rc);
  EXPECT_TRUE(PlatformScriptedCall("SomeCall", &rc));
  EXPECT_FALSE(PlatformScriptedCall("SomeCall", &rc));
  // The count takes in the third call, which was let through: two failures and one pass make 3.
  EXPECT_EQ(3, PlatformCallCount("SomeCall"));
  EXPECT_EQ(0, PlatformScriptedFailure("SomeCall"));
  EXPECT_EQ(-1, DeviceSettingInt("fail.SomeCall.times", -1));

  // Without a count the failure stays; a count of 0 means none is left.
  ASSERT_EQ(0u, PlatformScriptFailure("Other", 7));
  EXPECT_EQ(7, PlatformTakeScriptedFailure("Other"));
  EXPECT_EQ(7, PlatformTakeScriptedFailure("Other"));
  ASSERT_EQ(0u, DeviceSettingSetInt("fail.Other.times", 0));
  EXPECT_EQ(0, PlatformTakeScriptedFailure("Other"));
  EXPECT_EQ(0, PlatformScriptedFailure("Other"));
}

}  // namespace
