#include "platform/clock_control.h"
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "platform/fork_guard.h"
#include "platform/handle_use.h"
#include "platform/last_error.h"
#include "platform/process_link.h"
#include "platform/ui_journal.h"
#include "platform/wide_text.h"

extern char** environ;

namespace {

struct ProcessObject {
  pid_t pid;
  uint64_t start_time;
  bool child;     // started by this process: its exit code can be read
  bool ended;     // exit code known
  DWORD exit_code;
  DWORD forced_code;  // TerminateProcess's code, reported in place of the signal
  bool terminated;
};

// A process is its pid and start time (platform/process_link.h); a zombie
// counts as ended.
uint64_t StartTimeOf(pid_t pid) { return PlatformProcessStartTime(pid); }

bool StillRuns(const ProcessObject& p) { return PlatformProcessAlive(p.pid, p.start_time); }

// Guards every process object's state and the orphans: children whose
// handles were closed before they ended, reaped later so that none stays a
// zombie for long.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
PlatformForkGuard<&g_mutex> g_fork_guard;
pid_t g_orphans[64];
size_t g_orphan_count = 0;

void ReapOrphans() {
  pthread_mutex_lock(&g_mutex);
  for (size_t i = 0; i < g_orphan_count;) {
    if (waitpid(g_orphans[i], nullptr, WNOHANG) != 0) g_orphans[i] = g_orphans[--g_orphan_count];
    else ++i;
  }
  pthread_mutex_unlock(&g_mutex);
}

// Takes a child's exit status when it has ended, or notes that another
// process is gone; the caller holds g_mutex.
void Poll(ProcessObject* p) {
  if (p->ended) return;
  if (!p->child) {
    if (!StillRuns(*p)) {
      p->ended = true;
      p->exit_code = p->terminated ? p->forced_code : 0;
    }
    return;
  }
  int status = 0;
  pid_t r = waitpid(p->pid, &status, WNOHANG);
  if (r == p->pid) {
    p->ended = true;
    if (p->terminated) p->exit_code = p->forced_code;
    else if (WIFEXITED(status)) p->exit_code = static_cast<DWORD>(WEXITSTATUS(status));
    else p->exit_code = 0xC0000000u | static_cast<DWORD>(WTERMSIG(status));
  } else if (r < 0) {
    p->ended = true;
    p->exit_code = 0;
  }
}

void CloseProcess(void* object) {
  ProcessObject* p = static_cast<ProcessObject*>(object);
  pthread_mutex_lock(&g_mutex);
  Poll(p);
  if (p->child && !p->ended && g_orphan_count < sizeof(g_orphans) / sizeof(g_orphans[0]))
    g_orphans[g_orphan_count++] = p->pid;
  pthread_mutex_unlock(&g_mutex);
  delete p;
}

// Waits for the process to end, looking every few milliseconds.
DWORD WaitProcess(void* object, DWORD timeout_ms) {
  ProcessObject* p = static_cast<ProcessObject*>(object);
  uint64_t start = PlatformMonotonicMs();
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    Poll(p);
    bool ended = p->ended;
    pthread_mutex_unlock(&g_mutex);
    if (ended) return WAIT_OBJECT_0;
    if (timeout_ms != INFINITE && PlatformMonotonicMs() - start >= timeout_ms) return WAIT_TIMEOUT;
    usleep(5000);
  }
}

// A process's main thread has no object of its own here.
int g_thread_token;
void CloseThread(void*) {}

const PlatformHandleKind kProcessKind = {"process", CloseProcess, WaitProcess};
const PlatformHandleKind kThreadKind = {"thread", CloseThread, nullptr};

typedef PlatformHandleUse<ProcessObject> ProcessUse;

bool MakeHandles(ProcessObject* p, PROCESS_INFORMATION* info) {
  DWORD pid = static_cast<DWORD>(p->pid);
  HANDLE process = PlatformHandleOpen(kProcessKind, p);
  if (!process) {
    CloseProcess(p);
    return false;
  }
  HANDLE thread = PlatformHandleOpen(kThreadKind, &g_thread_token);
  if (!thread) {
    CloseHandle(process);
    return false;
  }
  if (info) {
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = pid;
    info->dwThreadId = pid;
  } else {
    CloseHandle(process);
    CloseHandle(thread);
  }
  return true;
}

// The device's own programs that are not stand-ins here.
bool HasNoStandIn(const WCHAR* path) {
  static const char16_t* const kPrograms[] = {u"tmail.exe", u"ctlpnl.exe", u"peghelp.exe", u"iexplore.exe"};
  const WCHAR* base = path;
  for (const WCHAR* p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/') base = p + 1;
  for (const char16_t* name : kPrograms)
    if (WStrICmp(base, name) == 0) return true;
  return false;
}

bool IsWebAddress(const WCHAR* s) {
  static const char16_t* const kSchemes[] = {u"http://", u"https://"};
  for (const char16_t* scheme : kSchemes) {
    size_t n = WStrLen(scheme), i = 0;
    while (i < n && s[i] && WCharFoldAscii(s[i]) == scheme[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

// The launch a person would see; the journal masks secrets of the text.
bool JournalLaunch(const WCHAR* program, const WCHAR* text, PROCESS_INFORMATION* info) {
  UiJournalEntry entry = {"launch", program, text ? text : u"", 0, 0};
  UiJournalAppend(entry);
  ProcessObject* p = new (std::nothrow) ProcessObject{0, 0, false, true, 0, 0, false};
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return MakeHandles(p, info);
}

// Environment of a started program: this one's, with the device root and
// the clock offsets of this process in place of any inherited ones.
char** ChildEnvironment(char* root_var, char* clock_var, char* tick_var) {
  size_t n = 0;
  while (environ[n]) ++n;
  char** env = new (std::nothrow) char*[n + 4];
  if (!env) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* v = environ[i];
    if (strncmp(v, "TOV_DEVICE_ROOT=", 16) == 0 || strncmp(v, "TOV_CLOCK_OFFSET_MS=", 20) == 0 ||
        strncmp(v, "TOV_TICK_OFFSET=", 16) == 0)
      continue;
    env[o++] = environ[i];
  }
  env[o++] = root_var;
  env[o++] = clock_var;
  env[o++] = tick_var;
  env[o] = nullptr;
  return env;
}

bool Spawn(const char* host, const WCHAR* command_line, PROCESS_INFORMATION* info) {
  char arg[MAX_PATH * 12];
  if (command_line && !WStrToUtf8(command_line, arg, sizeof(arg))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  bool has_arg = command_line && command_line[0];
  char* argv[3] = {const_cast<char*>(host), has_arg ? arg : nullptr, nullptr};
  char root_var[kHostPathMax + 32], clock_var[48], tick_var[48];
  snprintf(root_var, sizeof(root_var), "TOV_DEVICE_ROOT=%s", PlatformDeviceRoot());
  snprintf(clock_var, sizeof(clock_var), "TOV_CLOCK_OFFSET_MS=%lld", static_cast<long long>(PlatformClockOffsetMs()));
  // The tick offset: what this process adds to the monotonic count.
  DWORD tick_offset = GetTickCount() - static_cast<DWORD>(PlatformMonotonicMs());
  snprintf(tick_var, sizeof(tick_var), "TOV_TICK_OFFSET=%u", tick_offset);
  char** env = ChildEnvironment(root_var, clock_var, tick_var);
  if (!env) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  ReapOrphans();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, host, nullptr, nullptr, argv, env);
  delete[] env;
  if (rc != 0) {
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : rc == EACCES ? ERROR_ACCESS_DENIED : ErrorFromErrno(rc));
    return false;
  }
  ProcessObject* p = new (std::nothrow) ProcessObject{pid, StartTimeOf(pid), true, false, 0, 0, false};
  if (!p) {
    // The program runs; without memory for its handle it is only reaped later.
    pthread_mutex_lock(&g_mutex);
    if (g_orphan_count < sizeof(g_orphans) / sizeof(g_orphans[0])) g_orphans[g_orphan_count++] = pid;
    pthread_mutex_unlock(&g_mutex);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return MakeHandles(p, info);
}

// The device path of the program a process runs: its place below the root
// ("\Windows\TovController.exe" for a program installed there), else its
// file name in "\Windows".
bool ProgramDevicePath(pid_t pid, WCHAR* out, size_t size) {
  char link[64], host[kHostPathMax];
  snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = readlink(link, host, sizeof(host) - 1);
  if (n <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  host[n] = 0;
  const char* root = PlatformDeviceRoot();
  size_t root_len = strlen(root);
  char device[kHostPathMax];
  if (strncmp(host, root, root_len) == 0 && host[root_len] == '/') {
    snprintf(device, sizeof(device), "%s", host + root_len);
  } else {
    const char* base = strrchr(host, '/');
    if (snprintf(device, sizeof(device), "/Windows/%s", base ? base + 1 : host) >= static_cast<int>(sizeof(device))) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
  }
  for (char* c = device; *c; ++c)
    if (*c == '/') *c = '\\';
  if (!WStrFromUtf8(device, out, size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

enum Found { kRefused, kMissing, kExecutable, kDocument };

Found Look(const WCHAR* device_path, char* host, size_t size) {
  if (!MapDevicePathW(device_path, host, size)) return kRefused;
  struct stat st;
  if (stat(host, &st) != 0 || !S_ISREG(st.st_mode)) return kMissing;
  return access(host, X_OK) == 0 ? kExecutable : kDocument;
}

// A started program, a journalled launch, or a failure.
BOOL Launch(const WCHAR* device_path, const WCHAR* command_line, bool documents, PROCESS_INFORMATION* info) {
  char host[kHostPathMax];
  Found found = Look(device_path, host, sizeof(host));
  if (found == kRefused) return FALSE;
  if (found == kExecutable) return Spawn(host, command_line, info) ? TRUE : FALSE;
  if ((found == kDocument && documents) || (found == kMissing && HasNoStandIn(device_path)))
    return JournalLaunch(device_path, command_line, info) ? TRUE : FALSE;
  SetLastError(found == kDocument ? ERROR_BAD_EXE_FORMAT : ERROR_FILE_NOT_FOUND);
  return FALSE;
}

bool Join(WCHAR* out, const WCHAR* folder, const WCHAR* name) {
  out[0] = 0;
  if (!WStrAppendN(out, folder, MAX_PATH)) return false;
  size_t n = WStrLen(out);
  if (n && out[n - 1] != u'\\' && !WStrAppendN(out, u"\\", MAX_PATH)) return false;
  return WStrAppendN(out, name, MAX_PATH);
}

// The device path to start: a path as given; a bare name in folder (null:
// the root) when it is there, else in "\Windows", as the device looks
// programs up.
bool ProgramPath(const WCHAR* name, const WCHAR* folder, WCHAR* out) {
  bool bare = true;
  for (const WCHAR* p = name; *p; ++p)
    if (*p == u'\\' || *p == u'/') bare = false;
  bool fits = bare ? Join(out, folder ? folder : u"\\", name) : WStrCopyN(out, name, MAX_PATH);
  char host[kHostPathMax];
  if (fits && bare && Look(out, host, sizeof(host)) <= kMissing) fits = Join(out, u"\\Windows", name);
  if (!fits) SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return fits;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR application, LPCWSTR command_line, void*, void*, BOOL, DWORD, void*, LPCWSTR, void*,
                    PROCESS_INFORMATION* info) {
  if (info) memset(info, 0, sizeof(*info));
  if (!application || !*application) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WCHAR path[MAX_PATH];
  if (!ProgramPath(application, nullptr, path)) return FALSE;
  return Launch(path, command_line, false, info);
}

BOOL ShellExecuteExW(SHELLEXECUTEINFO* info) {
  if (!info || !info->lpFile || !*info->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  PROCESS_INFORMATION pi = {};
  BOOL ok;
  if (IsWebAddress(info->lpFile)) {
    ok = JournalLaunch(u"iexplore.exe", info->lpFile, &pi) ? TRUE : FALSE;
  } else {
    WCHAR path[MAX_PATH];
    const WCHAR* folder = info->lpDirectory && *info->lpDirectory ? info->lpDirectory : nullptr;
    if (!ProgramPath(info->lpFile, folder, path)) return FALSE;
    ok = Launch(path, info->lpParameters, true, &pi);
  }
  if (!ok) return FALSE;
  CloseHandle(pi.hThread);
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = pi.hProcess;
  else CloseHandle(pi.hProcess);
  return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD pid) {
  uint64_t start = pid ? StartTimeOf(static_cast<pid_t>(pid)) : 0;
  if (start == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ProcessObject* p = new (std::nothrow) ProcessObject{static_cast<pid_t>(pid), start, false, false, 0, 0, false};
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE h = PlatformHandleOpen(kProcessKind, p);
  if (!h) delete p;
  return h;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  ProcessUse p(process, kProcessKind);
  if (!p) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_mutex_lock(&g_mutex);
  Poll(p.get());
  *exit_code = p->ended ? p->exit_code : STILL_ACTIVE;
  pthread_mutex_unlock(&g_mutex);
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  ProcessUse p(process, kProcessKind);
  if (!p) return FALSE;
  pthread_mutex_lock(&g_mutex);
  Poll(p.get());
  // Only while the pid still names the process the handle was opened for
  // (Poll has just checked the start time; a child's pid is not reused
  // before it is reaped, which takes this lock).
  int err = p->ended ? ESRCH : (kill(p->pid, SIGKILL) == 0 ? 0 : errno);
  if (err == 0) {
    p->terminated = true;
    p->forced_code = exit_code;
  }
  pthread_mutex_unlock(&g_mutex);
  if (err) {
    SetLastError(err == ESRCH ? ERROR_ACCESS_DENIED : ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR out, DWORD size) {
  if (!out || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  WCHAR path[MAX_PATH];
  // A process handle (the platform takes one for a module): the program
  // that process runs.
  pid_t pid = 0;
  if (module) {
    ProcessUse p(reinterpret_cast<HANDLE>(module), kProcessKind);
    if (p) pid = p->pid;
  }
  if (pid) {
    if (!ProgramDevicePath(pid, path, MAX_PATH)) return 0;
  } else if (module) {
    if (!ModuleDevicePath(module, path, MAX_PATH)) return 0;
  } else if (!ProgramDevicePath(getpid(), path, MAX_PATH)) {
    return 0;
  }
  WStrCopyN(out, path, size);
  size_t n = WStrLen(out);
  if (WStrLen(path) >= size) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(n);
}
