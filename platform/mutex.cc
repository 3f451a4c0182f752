#include "platform/mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

constexpr int kRetryMs = 5;

struct Mutex {
  Mutex* next = nullptr;  // every mutex of the process, under g_list_lock
  int handles = 0;        // under g_list_lock
  char lock_path[kHostPathMax] = {};  // empty: unnamed
  int presence_fd = -1;   // the shared lock that says the name is open here
  int lock_fd = -1;       // the flock while owned; under g_list_lock and lock
  pthread_mutex_t lock;   // guards the fields below
  pthread_cond_t freed;
  bool owned = false;
  pthread_t owner{};
  unsigned count = 0;
};

pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
Mutex* g_head = nullptr;

void InitSync(Mutex* m) {
  pthread_mutex_init(&m->lock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m->freed, &attr);
  pthread_condattr_destroy(&attr);
}

// A lock file is opened and stored under the list lock, which is held across
// fork, so the child always sees every lock descriptor it must drop.
void BeforeFork() { pthread_mutex_lock(&g_list_lock); }
void AfterForkParent() { pthread_mutex_unlock(&g_list_lock); }
// The child shares the parent's lock descriptions; closing its copies (never
// unlocking them) leaves the parent's ownership as it was and gives the
// child none.
void AfterForkChild() {
  pthread_mutex_init(&g_list_lock, nullptr);
  for (Mutex* m = g_head; m; m = m->next) {
    InitSync(m);
    if (m->lock_fd >= 0) close(m->lock_fd);
    m->lock_fd = -1;
    m->owned = false;
    m->count = 0;
  }
}
void Setup() { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); }

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(int ms) {
  struct timespec ts = {0, ms * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// An open-file-description lock on byte 0; blocking or not.
bool DescriptionLock(int fd, short type, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool LockPathOf(const char* utf8_name, char* out, size_t out_size) {
  const char* root = PlatformDeviceRoot();
  char run[kHostPathMax];
  int n = snprintf(run, sizeof(run), "%s/run", root);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(run)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (mkdir(run, 0700) != 0 && errno != EEXIST) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  char hex[2 * kMutexNameMaxBytes + 1];
  static const char kDigits[] = "0123456789abcdef";
  size_t len = strlen(utf8_name);
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(utf8_name[i]);
    hex[2 * i] = kDigits[c >> 4];
    hex[2 * i + 1] = kDigits[c & 0xF];
  }
  hex[2 * len] = 0;
  n = snprintf(out, out_size, "%s/mutex-%s.lock", run, hex);
  if (n <= 0 || static_cast<size_t>(n) >= out_size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Opens the name for this process: its shared presence lock, after a try of
// an exclusive one that tells whether any other process has it open (a
// conversion of an open-file-description lock is atomic).
bool OpenPresence(Mutex* m, bool* existed) {
  int fd = open(m->lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  *existed = !DescriptionLock(fd, F_WRLCK, false);
  if (!DescriptionLock(fd, F_RDLCK, true)) {
    SetLastError(ErrorFromErrno(errno));
    close(fd);
    return false;
  }
  m->presence_fd = fd;
  return true;
}

void Destroy(Mutex* m) {
  if (m->presence_fd >= 0) close(m->presence_fd);
  if (m->lock_fd >= 0) close(m->lock_fd);
  pthread_cond_destroy(&m->freed);
  pthread_mutex_destroy(&m->lock);
  delete m;
}

// Takes the flock for the thread that has just claimed the mutex in process.
DWORD LockFile(Mutex* m, DWORD timeout_ms, uint64_t deadline) {
  pthread_mutex_lock(&g_list_lock);
  int fd = open(m->lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) m->lock_fd = fd;
  pthread_mutex_unlock(&g_list_lock);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return WAIT_FAILED;
  }
  for (;;) {
    if (flock(fd, timeout_ms == INFINITE ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return WAIT_OBJECT_0;
    int err = errno;
    DWORD result = WAIT_FAILED;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK && timeout_ms != INFINITE) {
      uint64_t now = NowMs();
      if (now < deadline) {
        SleepMs(static_cast<int>(deadline - now < kRetryMs ? deadline - now : kRetryMs));
        continue;
      }
      result = WAIT_TIMEOUT;
    } else {
      SetLastError(ErrorFromErrno(err));
    }
    pthread_mutex_lock(&g_list_lock);
    close(fd);
    m->lock_fd = -1;
    pthread_mutex_unlock(&g_list_lock);
    return result;
  }
}

DWORD WaitMutex(void* object, DWORD timeout_ms) {
  Mutex* m = static_cast<Mutex*>(object);
  uint64_t deadline = timeout_ms == INFINITE ? 0 : NowMs() + timeout_ms;
  pthread_t self = pthread_self();
  pthread_mutex_lock(&m->lock);
  if (m->owned && pthread_equal(m->owner, self)) {
    ++m->count;
    pthread_mutex_unlock(&m->lock);
    return WAIT_OBJECT_0;
  }
  while (m->owned) {
    if (timeout_ms == INFINITE) {
      pthread_cond_wait(&m->freed, &m->lock);
      continue;
    }
    struct timespec until;
    until.tv_sec = static_cast<time_t>(deadline / 1000u);
    until.tv_nsec = static_cast<long>(deadline % 1000u) * 1000000L;
    if (pthread_cond_timedwait(&m->freed, &m->lock, &until) == ETIMEDOUT && m->owned) {
      pthread_mutex_unlock(&m->lock);
      return WAIT_TIMEOUT;
    }
  }
  // Claimed in process; other threads wait above while the file lock is
  // taken without the mutex's own lock held.
  m->owned = true;
  m->owner = self;
  m->count = 0;
  pthread_mutex_unlock(&m->lock);
  DWORD result = m->lock_path[0] ? LockFile(m, timeout_ms, deadline) : WAIT_OBJECT_0;
  pthread_mutex_lock(&m->lock);
  if (result == WAIT_OBJECT_0) {
    m->count = 1;
  } else {
    m->owned = false;
    pthread_cond_broadcast(&m->freed);
  }
  pthread_mutex_unlock(&m->lock);
  return result;
}

void CloseMutex(void* object) {
  Mutex* m = static_cast<Mutex*>(object);
  pthread_mutex_lock(&g_list_lock);
  bool last = --m->handles == 0;
  if (last) {
    for (Mutex** p = &g_head; *p; p = &(*p)->next) {
      if (*p == m) {
        *p = m->next;
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_list_lock);
  if (last) Destroy(m);
}

const PlatformHandleKind kMutexKind = {"mutex", CloseMutex, WaitMutex};

Mutex* NewMutex() {
  Mutex* m = new (std::nothrow) Mutex;
  if (!m) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  InitSync(m);
  return m;
}

// The handle for m, whose handle count the caller has already raised.
HANDLE OpenHandle(Mutex* m) {
  HANDLE h = PlatformHandleOpen(kMutexKind, m);
  if (!h) CloseMutex(m);
  return h;
}

}  // namespace

HANDLE CreateMutexW(void* /*security*/, BOOL initial_owner, LPCWSTR name) {
  pthread_once(&g_once, Setup);
  char utf8[3 * MAX_PATH + 1];
  char path[kHostPathMax];
  bool named = name && name[0];
  if (named) {
    if (WStrLen(name) >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return nullptr;
    }
    if (!WStrToUtf8(name, utf8, sizeof(utf8))) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    if (strlen(utf8) > kMutexNameMaxBytes) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return nullptr;
    }
    if (!LockPathOf(utf8, path, sizeof(path))) return nullptr;
  }

  Mutex* m = nullptr;
  bool existed = false;
  pthread_mutex_lock(&g_list_lock);
  if (named) {
    for (Mutex* p = g_head; p; p = p->next)
      if (strcmp(p->lock_path, path) == 0) m = p;
  }
  if (m) {
    existed = true;
  } else {
    m = NewMutex();
    if (m && named) {
      memcpy(m->lock_path, path, strlen(path) + 1);
      if (!OpenPresence(m, &existed)) {
        Destroy(m);
        m = nullptr;
      }
    }
    if (m) {
      m->next = g_head;
      g_head = m;
    }
  }
  if (m) ++m->handles;
  pthread_mutex_unlock(&g_list_lock);
  if (!m) return nullptr;

  HANDLE h = OpenHandle(m);
  if (!h) return nullptr;
  if (initial_owner && !existed && WaitMutex(m, INFINITE) != WAIT_OBJECT_0) {
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
  Mutex* m = static_cast<Mutex*>(PlatformHandleAcquire(mutex, kMutexKind));
  if (!m) return FALSE;
  pthread_mutex_lock(&m->lock);
  bool mine = m->owned && m->count > 0 && pthread_equal(m->owner, pthread_self());
  if (mine && --m->count == 0) {
    pthread_mutex_lock(&g_list_lock);
    if (m->lock_fd >= 0) close(m->lock_fd);  // drops the flock
    m->lock_fd = -1;
    pthread_mutex_unlock(&g_list_lock);
    m->owned = false;
    pthread_cond_broadcast(&m->freed);
  }
  pthread_mutex_unlock(&m->lock);
  PlatformHandleRelease(mutex);
  if (!mine) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}
