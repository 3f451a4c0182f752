/*
 * Follows a device driver from registration to removal, both in this process and through the
 * command-line tool that Tool runs. A test registers TovTestDrv.dll under a prefix and an index,
 * opens the name they form, sends control codes through DeviceIoControl, then closes the device
 * before deregistering it. The driver records calls in driver.log, which two of the tests read
 * back to check what reached it and in what order.
 */
#include <string.h>

#include <string>
#include <vector>

#include "installed_root.h"
#include "platform/device_manager.h"
#include "platform/device_manager_control.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/module.h"

namespace {

class DeviceManager : public InstalledRoot {
 protected:
  HANDLE Open(const char16_t* name = u"TST1:") {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                       nullptr);
  }

  // The driver's counts of power-downs and power-ups (control code 1).
  std::pair<DWORD, DWORD> PowerCounts(HANDLE dev) {
    // Starting at 99 keeps a call that succeeds without filling the buffer from passing for a
    // count of zero.
    DWORD counts[2] = {99, 99};
    DWORD returned = 0;
    // Checked with EXPECT because ASSERT returns without a value, which a method returning a pair
    // cannot do. Every call also adds an "ioctl 1" line to driver.log.
    EXPECT_TRUE(DeviceIoControl(dev, 1, nullptr, 0, counts, sizeof(counts), &returned, nullptr));
    EXPECT_EQ(8u, returned);
    return {counts[0], counts[1]};
  }
};

TEST_F(DeviceManager, RegisteredDriverIsOpenedControlledPoweredClosedAndDeinitialised) {
  HANDLE reg = RegisterDevice(u"TST", 1, u"\\Windows\\TovTestDrv.dll", 7);
  ASSERT_NE(nullptr, reg) << GetLastError();
  // Prefix TST and index 1 form the name TST1:, and the lower case here shows that the lookup
  // ignores case.
  HANDLE dev = Open(u"tst1:");
  ASSERT_NE(INVALID_HANDLE_VALUE, dev) << GetLastError();

  BYTE in[3] = {1, 2, 0xAB}, out[8] = {};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(dev, 2, in, sizeof(in), out, sizeof(out), &returned, nullptr));
  EXPECT_EQ(3u, returned);
  EXPECT_EQ(0, memcmp(in, out, 3));

  EXPECT_EQ(std::make_pair(0u, 0u), PowerCounts(dev));
  PlatformDevicePower(false);
  PlatformDevicePower(true);
  // One power-down and one power-up since the last reading move the pair from (0, 0) to (1, 1).
  EXPECT_EQ(std::make_pair(1u, 1u), PowerCounts(dev));

  EXPECT_TRUE(CloseHandle(dev));
  EXPECT_TRUE(DeregisterDevice(reg));
  EXPECT_FALSE(DeregisterDevice(reg));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // The 7 is the context given to RegisterDevice, and the two "ioctl 1" lines come from
  // PowerCounts. The refused second DeregisterDevice adds no line, so "deinit" appears once.
  std::vector<std::string> expected = {"init 7", "open 81", "ioctl 2", "ioctl 1", "ioctl 1", "close 97", "deinit 81"};
  EXPECT_EQ(expected, Lines("driver.log"));

  // Open passes OPEN_ALWAYS, which would create a plain file, but the name of a device that is
  // gone must fail.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open());
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEV_NOT_EXIST), GetLastError());
}

TEST_F(DeviceManager, ControlSizesAreCheckedAndBytesReturnedReported) {
  HANDLE reg = RegisterDevice(u"TST", 1, u"TovTestDrv.dll", 0);
  ASSERT_NE(nullptr, reg);
  HANDLE dev = Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, dev);
  BYTE buf[8] = {};
  // Each row must fail. The first two give a size with a null pointer; code 1 has 8 bytes to
  // return, so 4 bytes of room are too few.
  struct Case {
    const char* what;
    DWORD code;
    void* in;
    DWORD in_size;
    void* out;
    DWORD out_size;
    DWORD error;
  } cases[] = {
      {"input size without input", 2, nullptr, 4, buf, 8, ERROR_INVALID_PARAMETER},
      {"output size without output", 2, buf, 4, nullptr, 8, ERROR_INVALID_PARAMETER},
      {"driver claims more than the output holds", 3, nullptr, 0, buf, 4, ERROR_INSUFFICIENT_BUFFER},
      {"output too small for the driver", 1, nullptr, 0, buf, 4, ERROR_GEN_FAILURE},
      {"unknown code", 9, nullptr, 0, nullptr, 0, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    DWORD returned = 77;
    EXPECT_FALSE(DeviceIoControl(dev, c.code, c.in, c.in_size, c.out, c.out_size, &returned, nullptr)) << c.what;
    EXPECT_EQ(c.error, GetLastError()) << c.what;
  }
  // The same call would succeed on dev: the handle from RegisterDevice only serves to deregister,
  // not to control.
  EXPECT_FALSE(DeviceIoControl(reg, 1, nullptr, 0, buf, 8, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(dev);
  DeregisterDevice(reg);
}

TEST_F(DeviceManager, RegistrationFailuresLeaveNoDevice) {
  struct Case {
    const char16_t* prefix;
    DWORD index;
    const char16_t* library;
    DWORD context;
    DWORD error;
  } cases[] = {
      {u"TS", 1, u"TovTestDrv.dll", 0, ERROR_INVALID_PARAMETER},
      {u"T1T", 1, u"TovTestDrv.dll", 0, ERROR_INVALID_PARAMETER},
      {u"TST", 10, u"TovTestDrv.dll", 0, ERROR_INVALID_PARAMETER},
      {u"TST", 1, u"missing.dll", 0, ERROR_MOD_NOT_FOUND},
      {u"ABC", 1, u"TovTestDrv.dll", 0, ERROR_PROC_NOT_FOUND},   // no ABC_ entry points
      {u"TST", 1, u"TovTestDrv.dll", 0xDEAD, ERROR_GEN_FAILURE},  // _Init answers 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nullptr, RegisterDevice(c.prefix, c.index, c.library, c.context));
    EXPECT_EQ(c.error, GetLastError());
  }
  // None of the six refused registrations may leave TST1: behind, not even the one whose driver
  // was loaded and then failed in _Init.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open());

  HANDLE reg = RegisterDevice(u"TST", 1, u"TovTestDrv.dll", 0);
  ASSERT_NE(nullptr, reg);
  // Differs from the live registration only in case, so it counts as a duplicate.
  EXPECT_EQ(nullptr, RegisterDevice(u"tst", 1, u"TovTestDrv.dll", 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_TRUE(DeregisterDevice(reg));
}

TEST_F(DeviceManager, DeviceToolRegistersOpensControlsAndPowersADriver) {
  std::string out;
  // The steps run in order on one device. Code 2 echoes its two bytes, and after one down and one
  // up code 1 returns two little-endian DWORDs of 1, printed as 0100000001000000. The failing
  // ioctl:7 does not change the exit code of 0.
  ASSERT_EQ(0, Tool("driver TovTestDrv.dll TST 1 ioctl:2:0a0b down up ioctl:1 ioctl:7", &out));
  EXPECT_NE(std::string::npos, out.find("ioctl 2: 2 bytes 0a0b\n")) << out;
  EXPECT_NE(std::string::npos, out.find("ioctl 1: 8 bytes 0100000001000000\n")) << out;
  EXPECT_NE(std::string::npos, out.find("ioctl 7: failed")) << out;
  std::vector<std::string> log = Lines("driver.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("init 0", log.front());
  EXPECT_EQ("deinit 81", log.back());
}

// tovdevice suspend|resume reaches the drivers of this process over the
// process link.
TEST_F(DeviceManager, SuspendAndResumeFromTheToolReachDriversOfOtherProcesses) {
  HANDLE reg = RegisterDevice(u"TST", 1, u"TovTestDrv.dll", 0);
  ASSERT_NE(nullptr, reg);
  if (!PlatformDeviceListenForPower()) {
    // GTEST_SKIP returns from the test, so the device has to be deregistered first.
    DeregisterDevice(reg);
    GTEST_SKIP() << "no process link in this build";
  }
  HANDLE dev = Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, dev);
  std::string out;
  ASSERT_EQ(0, Tool("suspend", &out));
  // The one other process is this test itself.
  EXPECT_NE(std::string::npos, out.find("suspended: 1 other process")) << out;
  ASSERT_EQ(0, Tool("resume"));
  // The power-up may arrive after the tool has exited, so the counts are polled every 10 ms for up
  // to 5 seconds; the check after the loop decides.
  uint64_t deadline = PlatformMonotonicMs() + 5000;
  while (PowerCounts(dev) != std::make_pair(1u, 1u) && PlatformMonotonicMs() < deadline) usleep(10000);
  EXPECT_EQ(std::make_pair(1u, 1u), PowerCounts(dev));
  CloseHandle(dev);
  DeregisterDevice(reg);
}

}  // namespace
