// Holds a process-wide mutex across fork, so that a child never starts with
// it locked by a thread it does not have:
//   pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
//   PlatformForkGuard<&g_mutex> g_fork_guard;
#pragma once

#include <pthread.h>

template <pthread_mutex_t* M>
struct PlatformForkGuard {
  PlatformForkGuard() {
    pthread_atfork([] { pthread_mutex_lock(M); }, [] { pthread_mutex_unlock(M); }, [] { pthread_mutex_unlock(M); });
  }
};
