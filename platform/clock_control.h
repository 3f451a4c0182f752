// Test and tool controls of the clocks (platform/clock.h). Only tests and
// tools/device call them.
#pragma once

#include "platform/types.h"

void PlatformSetClockOffsetMs(int64_t offset_ms);
int64_t PlatformClockOffsetMs();
void PlatformSetTickOffset(DWORD offset);
// Holds the tick at the given value (null: it runs again, with its offset),
// so that a test of deadlines does not depend on how fast it runs.
void PlatformFreezeTick(const DWORD* at);
// Freezes the clock at the given time (null: run again from the real clock).
void PlatformFreezeClock(const FILETIME* at);
// Moves a frozen tick and a frozen clock forward by ms (one that runs is left
// alone) and wakes every wait of the process, so that each sees whether its
// deadline has passed.
void PlatformAdvanceTick(DWORD ms);
