// One fault seam for the whole process: every durable step of the platform
// (a file commit, a rename, a folder sync, a device.db commit, a frame sent
// to another process) calls PlatformCrashStep first. With TOV_CRASH_AT_STEP=N
// in the environment (inherited by the programs the platform starts) the
// process ends with _exit at step N, before that step takes effect, so that a
// crash test can stop a run at each durable step in turn instead of at random
// moments. With TOV_CRASH_STEPS_FILE set, the number of steps the run took is
// written to that host file (rewritten as the count grows). A forked child
// reads the environment again at its first step and counts from 0, as a
// started program does; the exit code is kPlatformCrashExitCode
// (platform/crash_point_control.h).
//
// Threads: any thread; the counter is process-wide and atomic.
#pragma once

#include <cstdint>

// what: a short constant name of the step ("file.commit", "file.rename",
// "folder.sync", "db.commit", "frame.send"), for the steps file and logs.
void PlatformCrashStep(const char* what);
