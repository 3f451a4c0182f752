// Which host folder is the device root: chosen once per process, or by
// PlatformSetDeviceRoot (tests, tools/device, fuzz targets and benchmarks
// call it before other threads use the root). The stand-ins read it too.
#pragma once

#include "platform/device_fs.h"

// Host path of the device root (created on first use; a relative root is
// taken from the folder the process was in when it chose the root).
const char* PlatformDeviceRoot();
// Selects another root for this process (tests; null: back to the default).
void PlatformSetDeviceRoot(const char* host_path);
// Changes whenever PlatformSetDeviceRoot selects a root, so that stores that
// keep files of the root open (device.db) know to reopen them.
unsigned PlatformDeviceRootGeneration();
