// Durable writes for files that must survive a crash or a power cut (the map
// files): what the runtime library buffered is handed to the file system and
// the file system writes it out before the call returns.
#pragma once

#include <cstdio>

#include "platform/types.h"

// Flushes and syncs an open file. False, with the last error set, when either
// step fails (a full disk shows here at the latest).
bool PlatformCommitFile(FILE* file);
// Syncs the folder that holds a device path, so that a rename or delete in it
// is durable too. False, with the last error set, on failure.
bool PlatformCommitFolderOf(const WCHAR* device_path);
