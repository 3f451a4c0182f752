// The thread-local last error of the platform.
#pragma once

#include "platform/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);
// Maps a POSIX errno to the platform code that the stand-ins report.
DWORD ErrorFromErrno(int err);
