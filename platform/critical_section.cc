/*
 * Builds critical sections on recursive pthread mutexes, so a thread that enters one twice must
 * leave it twice before another can enter.
 */
#include "platform/critical_section.h"

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->initialised = 1;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  // A second delete finds the flag cleared and does nothing.
  if (cs->initialised) {
    pthread_mutex_destroy(&cs->mutex);
    cs->initialised = 0;
  }
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(&cs->mutex); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&cs->mutex); }
