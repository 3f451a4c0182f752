// Critical sections: recursive, in-process locks, as on the platform.
#pragma once

#include <pthread.h>

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
  int initialised;
};

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
