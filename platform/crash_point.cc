#include "platform/crash_point.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/crash_point_control.h"
#include "platform/device_fs.h"

namespace {

// The environment is read once per process, at the first step; a forked
// child reads it again and counts from 0, as a started program would.
std::atomic<uint64_t> g_steps{0};
std::atomic<bool> g_read{false};
pthread_mutex_t g_read_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
uint64_t g_crash_at = 0;  // 0: never
char g_steps_file[kHostPathMax];
uint64_t g_recorded = 0;  // the count in the steps file, under g_read_lock

void AfterForkChild() {
  g_steps.store(0);
  g_recorded = 0;
  g_read.store(false);
  pthread_mutex_init(&g_read_lock, nullptr);
}

void Setup() { pthread_atfork(nullptr, nullptr, AfterForkChild); }

void ReadEnvironment() {
  pthread_once(&g_once, Setup);
  if (g_read.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&g_read_lock);
  if (!g_read.load(std::memory_order_relaxed)) {
    g_crash_at = 0;
    g_steps_file[0] = 0;
    const char* at = getenv("TOV_CRASH_AT_STEP");
    if (at && *at) {
      char* end = nullptr;
      unsigned long long n = strtoull(at, &end, 10);
      if (end && *end == 0) g_crash_at = n;
    }
    const char* file = getenv("TOV_CRASH_STEPS_FILE");
    if (file && strlen(file) < sizeof(g_steps_file)) strcpy(g_steps_file, file);
    g_read.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_read_lock);
}

// The count only grows, so a rewrite in place never leaves older digits;
// of threads that pass steps together, the highest count is the one kept.
void RecordSteps(uint64_t n) {
  pthread_mutex_lock(&g_read_lock);
  if (n > g_recorded) {
    g_recorded = n;
    int fd = open(g_steps_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char text[32];
      int len = snprintf(text, sizeof(text), "%llu\n", static_cast<unsigned long long>(n));
      ssize_t ignored = pwrite(fd, text, static_cast<size_t>(len), 0);
      (void)ignored;
      close(fd);
    }
  }
  pthread_mutex_unlock(&g_read_lock);
}

}  // namespace

void PlatformCrashStep(const char* what) {
  ReadEnvironment();
  uint64_t n = g_steps.fetch_add(1) + 1;
  if (n == g_crash_at) {
    // Nothing buffered may reach a file after the chosen step: _exit, not exit.
    char line[96];
    int len = snprintf(line, sizeof(line), "crash point %llu (%s)\n", static_cast<unsigned long long>(n),
                       what ? what : "?");
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(len));
    (void)ignored;
    _exit(kPlatformCrashExitCode);
  }
  if (g_steps_file[0]) RecordSteps(n);
}

uint64_t PlatformCrashStepsTaken() { return g_steps.load(); }
