// Placeholder until the process link is built: nothing crosses processes.
#include "platform/process_link.h"

#include "platform/last_error.h"

bool PlatformSetFrameHandler(PlatformFrameKind, PlatformFrameHandler, void*) {
  SetLastError(ERROR_GEN_FAILURE);
  return false;
}
bool PlatformSendFrame(pid_t, PlatformFrameKind, const void*, size_t) {
  SetLastError(ERROR_GEN_FAILURE);
  return false;
}
uint64_t PlatformProcessStartTime(pid_t) { return 0; }
bool PlatformProcessAlive(pid_t, uint64_t) { return false; }
