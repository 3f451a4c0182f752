// The platform is one shared library per process: a module loaded later
// shares its host's last error, allocator and device.db connection.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"
#include "support/device_root.h"

namespace {

class SharedPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(PROBE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (module_) dlclose(module_);
  }
  template <typename Fn>
  Fn Export(const char* name) {
    void* p = dlsym(module_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
  }

  TempDeviceRoot root_;
  void* module_ = nullptr;
};

TEST_F(SharedPlatformTest, ModuleAndHostShareTheLastErrorOfTheThread) {
  auto set = Export<void (*)(DWORD)>("ProbeSetLastError");
  auto get = Export<DWORD (*)()>("ProbeGetLastError");
  ASSERT_TRUE(set && get);
  set(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  SetLastError(ERROR_DISK_FULL);
  EXPECT_EQ(get(), static_cast<DWORD>(ERROR_DISK_FULL));
}

TEST_F(SharedPlatformTest, ModuleAndHostShareOneAllocatorAndItsLiveCount) {
  auto allocate = Export<void* (*)(ULONG)>("ProbeAllocate");
  auto live = Export<size_t (*)()>("ProbeLiveCount");
  ASSERT_TRUE(allocate && live);
  size_t before = MAPIBufferLiveCount();
  void* buffer = allocate(16);  // the module's buffer, freed by the host
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(MAPIBufferLiveCount(), before + 1);
  EXPECT_EQ(live(), before + 1);
  MAPIFreeBuffer(buffer);
  EXPECT_EQ(live(), before);
}

TEST_F(SharedPlatformTest, ModuleWritesJoinTheHostsOpenTransaction) {
  auto set_setting = Export<DWORD (*)(const char*, int64_t)>("ProbeSetSetting");
  ASSERT_TRUE(set_setting);
  static const DeviceDbSchema kNone = {"shared_platform_test", "SELECT 1"};
  {
    // One connection and one lock: the module's write is part of the
    // host's transaction and goes with its rollback.
    DeviceDbTransaction txn(kNone, DeviceDbTransaction::kWrite);
    ASSERT_TRUE(txn.ok());
    EXPECT_EQ(set_setting("probe.value", 7), static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_EQ(DeviceSettingInt("probe.value", -1), -1);
  EXPECT_EQ(set_setting("probe.value", 8), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(DeviceSettingInt("probe.value", -1), 8);
}

}  // namespace
