/*
 * Supplies the wall clock, the tick counter, calendar conversion and waits on top of Linux calls.
 * Both clocks can be shifted by an offset or frozen, and the starting offsets come once from the
 * environment. PlatformPollWait measures its timeout with GetTickCount, so while the tick is
 * frozen a timed wait ends only when a descriptor is ready or the tick is moved far enough.
 * Freezing, releasing or advancing a clock stores the new values first and then wakes the listed
 * waits, which work out their remaining time again.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock_control.h"
#include "platform/clock_wait.h"
#include "platform/last_error.h"

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

std::atomic<int64_t> g_clock_offset_ms{0};
// Added modulo 2^32, so an offset of 0xFFFFFFFF sets the tick back by one.
std::atomic<uint32_t> g_tick_offset{0};
// Each frozen flag has its value in a separate atomic. The value is stored before the flag is
// raised, so a reader that sees the flag does not pick up a value from before the freeze.
std::atomic<bool> g_frozen{false};
std::atomic<uint64_t> g_frozen_at{0};
std::atomic<bool> g_tick_frozen{false};
std::atomic<uint32_t> g_frozen_tick{0};
pthread_once_t g_env_once = PTHREAD_ONCE_INIT;

void ReadEnvironment() {
  if (const char* v = std::getenv("TOV_CLOCK_OFFSET_MS")) g_clock_offset_ms = std::strtoll(v, nullptr, 10);
  // Base 0 also takes hexadecimal with a 0x prefix, while the clock offset above is decimal only.
  if (const char* v = std::getenv("TOV_TICK_OFFSET")) g_tick_offset = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
}

// Every thread sees the offsets only once they are stored.
void ReadEnvironmentOnce() { pthread_once(&g_env_once, ReadEnvironment); }

uint64_t NowFileTime() {
  ReadEnvironmentOnce();
  // A frozen clock is returned as it was set; the offset is not added to it.
  if (g_frozen) return g_frozen_at;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ms_offset = g_clock_offset_ms;
  uint64_t t = kEpochDelta + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
  // A negative offset works through unsigned wrap-around: -1000 ms becomes -10000000 units, and
  // the sum modulo 2^64 is one second earlier.
  return t + static_cast<uint64_t>(ms_offset * 10000);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, since it indexes the table.
int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

// Days since 1601-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0, and the result is
  // 134774.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days_since_1970 = era * 146097 + static_cast<int64_t>(doe) - 719468;
  return days_since_1970 + 134774;  // 1601-01-01 .. 1970-01-01
}

// Every thread that waits has an eventfd of its own, listed while it waits;
// moving the frozen clock writes to each listed one.
struct Waiter {
  int fd;
  Waiter* next;
};

pthread_mutex_t g_waiters_lock = PTHREAD_MUTEX_INITIALIZER;
// The nodes live on the stacks of the waiting threads, so each must be unlisted before its wait
// returns. g_waiters_lock guards the list.
Waiter* g_waiters = nullptr;

struct WakeFd {
  int fd = -1;
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
};
thread_local WakeFd t_wake;

int ThreadWakeFd() {
  // Non-blocking, because WakeEveryWait writes while it holds the list lock and must not stall on
  // a full counter. A failed creation leaves -1, and the next wait tries again.
  if (t_wake.fd < 0) t_wake.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return t_wake.fd;
}

void WakeEveryWait() {
  // Held across the writes, so that no waiter can unlist itself and return while its node is still
  // in use.
  pthread_mutex_lock(&g_waiters_lock);
  for (Waiter* w = g_waiters; w; w = w->next) {
    uint64_t one = 1;
    ssize_t n = write(w->fd, &one, sizeof one);
    (void)n;  // a full counter wakes the waiter as well
  }
  pthread_mutex_unlock(&g_waiters_lock);
}

void ListWaiter(Waiter* w) {
  pthread_mutex_lock(&g_waiters_lock);
  w->next = g_waiters;
  g_waiters = w;
  pthread_mutex_unlock(&g_waiters_lock);
}

void UnlistWaiter(Waiter* w) {
  pthread_mutex_lock(&g_waiters_lock);
  // Walks the links rather than the nodes, so the head needs no special case. A node that was
  // never listed changes nothing, which PlatformPollWait relies on when it has no eventfd.
  for (Waiter** p = &g_waiters; *p; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      break;
    }
  }
  pthread_mutex_unlock(&g_waiters_lock);
}

// A child has only the thread that forked: no other thread waits in it.
// Its copy of the forking thread's eventfd is the parent's object: a wake
// meant for one would be drained by the other, so the child makes its own.
void ForgetWaitersInChild() {
  // Another thread may have held the lock at the fork, and it does not exist in the child to
  // release it, so the lock is made anew.
  pthread_mutex_init(&g_waiters_lock, nullptr);
  g_waiters = nullptr;
  if (t_wake.fd >= 0) close(t_wake.fd);
  t_wake.fd = -1;
}
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
void InstallForkHandler() { pthread_atfork(nullptr, nullptr, ForgetWaitersInChild); }

}  // namespace

// Longest single poll while the tick is frozen and no eventfd can interrupt it.
constexpr int kUnwakeableSliceMs = 5;

int PlatformPollWait(pollfd* fds, size_t count, int timeout_ms) {
  if (count > kClockWaitMaxFds || (count && !fds)) {
    errno = EINVAL;
    return -1;
  }
  pthread_once(&g_fork_once, InstallForkHandler);
  // Without a descriptor to spare (the process ran out) the wait still
  // works: it looks at the frozen clock again every few milliseconds.
  int wake_fd = ThreadWakeFd();
  // Without an eventfd the extra entry is left out of the poll.
  const size_t polled = count + (wake_fd >= 0 ? 1 : 0);
  pollfd all[kClockWaitMaxFds + 1];
  if (count) memcpy(all, fds, count * sizeof(pollfd));
  all[count] = pollfd{wake_fd, POLLIN, 0};
  Waiter self{wake_fd, nullptr};
  // Listed before the deadline is first read, so that no move of the clock
  // between the two goes unseen.
  if (wake_fd >= 0) ListWaiter(&self);
  const DWORD deadline = GetTickCount() + static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms);
  int result;
  for (;;) {
    // Past the deadline the descriptors are still looked at once.
    int wait = -1;
    bool last = false;
    // Three cases follow: past the deadline the poll returns at once, with a running tick it lasts
    // for the time left, and with a frozen tick it has no limit, since only a move of the clock
    // can bring the deadline nearer.
    if (timeout_ms >= 0) {
      // The signed difference survives the wrap of the tick: with deadline 0x10 and tick
      // 0xFFFFFFF0 it is 32 ms left.
      int32_t left = static_cast<int32_t>(deadline - GetTickCount());
      last = left <= 0;
      if (last) wait = 0;
      else if (!g_tick_frozen) wait = left;
    }
    if (wake_fd < 0 && g_tick_frozen && (wait < 0 || wait > kUnwakeableSliceMs)) wait = kUnwakeableSliceMs;
    int n = ::poll(all, static_cast<nfds_t>(polled), wait);
    if (n < 0) {
      // A signal does not end the wait; the next round takes the time left from the same deadline,
      // so the wait is not lengthened.
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    // The counter is drained so that the next poll does not return at once, and the wake is taken
    // off the count: with one caller descriptor also ready, n goes from 2 to 1. A wake alone gives
    // 0 and starts another round.
    if (wake_fd >= 0 && all[count].revents) {
      uint64_t drained;
      ssize_t r = read(wake_fd, &drained, sizeof drained);
      (void)r;
      --n;
    }
    if (n > 0 || last) {
      result = n;
      break;
    }
  }
  UnlistWaiter(&self);
  // Only revents goes back to the caller, and it is cleared on a timeout or an error.
  for (size_t i = 0; i < count; ++i) fds[i].revents = result > 0 ? all[i].revents : 0;
  return result;
}

uint64_t PlatformMonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

// Wraps after about 49.7 days, so ticks should be compared by difference, as PlatformPollWait
// does.
DWORD GetTickCount() {
  ReadEnvironmentOnce();
  if (g_tick_frozen) return g_frozen_tick;
  return static_cast<DWORD>(PlatformMonotonicMs()) + g_tick_offset.load();
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  *ft = FileTimeFromU64(NowFileTime());
}

void GetSystemTime(SYSTEMTIME* st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t t = FileTimeToU64(*ft);
  if (t >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ms_total = t / 10000;
  int64_t days = static_cast<int64_t>(ms_total / 86400000ULL);
  uint64_t ms_of_day = ms_total % 86400000ULL;
  // Civil from days since 1970 (Howard Hinnant's algorithm).
  int64_t z = days - 134774 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Values 10 and 11 of mp are January and February, which belong to the next civil year.
  y += (m <= 2);
  // The same upper limit as in SystemTimeToFileTime, so a year given out here is accepted there.
  if (y > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(ms_of_day / 3600000);
  st->wMinute = static_cast<WORD>(ms_of_day / 60000 % 60);
  st->wSecond = static_cast<WORD>(ms_of_day / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(ms_of_day % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  // The month is checked before DaysInMonth uses it as an index. wDayOfWeek is ignored.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
  uint64_t ms = static_cast<uint64_t>(days) * 86400000ULL + st->wHour * 3600000ULL + st->wMinute * 60000ULL +
                st->wSecond * 1000ULL + st->wMilliseconds;
  *ft = FileTimeFromU64(ms * 10000ULL);
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD ms) {
  // A time above INT_MAX becomes a wait without end. Sleep follows the tick, so under a frozen
  // tick a sleeper stays until the tick is advanced or released.
  PlatformPollWait(nullptr, 0, ms > static_cast<DWORD>(INT_MAX) ? -1 : static_cast<int>(ms));
}

void PlatformSetClockOffsetMs(int64_t offset_ms) {
  // Read first, so that a later first use cannot overwrite the value set here with the one from
  // the environment.
  ReadEnvironmentOnce();
  g_clock_offset_ms = offset_ms;
}
int64_t PlatformClockOffsetMs() {
  ReadEnvironmentOnce();
  return g_clock_offset_ms;
}
void PlatformSetTickOffset(DWORD offset) {
  ReadEnvironmentOnce();
  g_tick_offset = offset;
}
// A null pointer lets the tick run again.
void PlatformFreezeTick(const DWORD* at) {
  if (at) g_frozen_tick = *at;
  g_tick_frozen = at != nullptr;
  WakeEveryWait();
}
void PlatformFreezeClock(const FILETIME* at) {
  ReadEnvironmentOnce();
  if (at) g_frozen_at = FileTimeToU64(*at);
  g_frozen = at != nullptr;
  WakeEveryWait();
}
void PlatformAdvanceTick(DWORD ms) {
  // Only a frozen clock is moved; a running one is left alone. With both frozen, 1500 ms adds 1500
  // to the tick and 15000000 units to the file time.
  if (g_tick_frozen) g_frozen_tick += ms;
  if (g_frozen) g_frozen_at += static_cast<uint64_t>(ms) * 10000ULL;
  WakeEveryWait();
}
