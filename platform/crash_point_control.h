// Test controls of the crash seam (platform/crash_point.h).
#pragma once

#include <cstdint>

// The exit code of a process stopped by TOV_CRASH_AT_STEP, distinct from
// every code the system's programs end with.
constexpr int kPlatformCrashExitCode = 86;

// Durable steps this process has passed so far (a forked child counts its
// own from 0).
uint64_t PlatformCrashStepsTaken();
