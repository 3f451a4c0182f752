#include "platform/crash_point.h"

void PlatformCrashStep(const char*) {}
