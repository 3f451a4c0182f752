// A fresh temporary device root for one test (or one test program): made
// with mkdtemp under $TMPDIR, selected for this process and exported as
// TOV_DEVICE_ROOT so that child processes and helper programs share it, and
// removed with everything in it afterwards.
//
//   TEST(Registry, Something) { TempDeviceRoot root; ... }
//   class MyTest : public ::testing::Test { TempDeviceRoot root_; };
//   ::testing::AddGlobalTestEnvironment(new DeviceRootEnvironment);
#pragma once

#include <gtest/gtest.h>

#include <string>

class TempDeviceRoot {
 public:
  TempDeviceRoot();
  ~TempDeviceRoot();
  TempDeviceRoot(const TempDeviceRoot&) = delete;
  TempDeviceRoot& operator=(const TempDeviceRoot&) = delete;

  const std::string& path() const { return path_; }
  // Host path of a file below the root ("a/b.txt"), for checks behind the
  // stand-ins' back.
  std::string HostPath(const std::string& relative) const;

 private:
  std::string path_;
  std::string saved_env_;
  bool had_env_ = false;
};

// The same for a whole test program.
class DeviceRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  TempDeviceRoot* root_ = nullptr;
};

// Removes a host folder and everything below it.
void RemoveHostTree(const std::string& path);
