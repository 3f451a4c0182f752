/*
 * Makes a temporary folder the device root of this process and its children, and later puts the
 * environment back and deletes the folder. The device database is closed before each change of
 * root. DeviceRootEnvironment keeps one such root for a whole test program.
 */
#include "support/device_root.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

void RemoveHostTree(const std::string& path) {
  // Contents come before their folder, since remove needs it empty; links are removed, not
  // followed.
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TempDeviceRoot::TempDeviceRoot() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tov-root-XXXXXX";
  char* made = mkdtemp(&pattern[0]);
  if (!made) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  path_ = made;
  const char* env = getenv("TOV_DEVICE_ROOT");
  had_env_ = env != nullptr;
  if (env) saved_env_ = env;
  setenv("TOV_DEVICE_ROOT", path_.c_str(), 1);
  DeviceDbClose();
  PlatformSetDeviceRoot(path_.c_str());
}

TempDeviceRoot::~TempDeviceRoot() {
  // Empty when mkdtemp failed, and then nothing was changed that needs undoing.
  if (path_.empty()) return;
  DeviceDbClose();
  if (had_env_) setenv("TOV_DEVICE_ROOT", saved_env_.c_str(), 1);
  else unsetenv("TOV_DEVICE_ROOT");
  PlatformSetDeviceRoot(nullptr);
  RemoveHostTree(path_);
}

std::string TempDeviceRoot::HostPath(const std::string& relative) const { return path_ + "/" + relative; }

void DeviceRootEnvironment::SetUp() { root_ = new TempDeviceRoot; }

void DeviceRootEnvironment::TearDown() {
  delete root_;
  root_ = nullptr;
}
