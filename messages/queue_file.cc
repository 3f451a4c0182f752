/*
 * Stores outgoing messages as files in a queue folder, one message per file. A write reserves a
 * visible name, fills a hidden twin whose name starts with a tilde, and commits it, so a crash
 * leaves the twin behind for the cleanup to find. Writing and cleanup hold the same named mutex. A
 * process-wide record of the last write's second lets a writer wait until its file falls into a
 * later one. A separate helper reads a user setting from the registry.
 */
#include "messages/queue_file.h"

#include <atomic>

#include "foundation/durable_file.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/device_fs.h"
#include "platform/file_commit.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/registry.h"
#include "platform/wide_text.h"

const WCHAR kMailDataFolderName[] = u"Kavro Mail";
const WCHAR kQueueFolderName[] = u"Kavro Mail\\Messages";
const WCHAR kFileMutexName[] = u"Kavro Mail File Mutex";

namespace {

// FILETIME counts units of 100 nanoseconds, so ten million make a second.
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr DWORD kNewSecondPollMs = 100;
constexpr DWORD kFileClockLagMs = 20;

// Atomic because QueueLastWriteSecond reads it without the file mutex. It starts at 0 in each
// process and does not see writes by other processes.
std::atomic<int64_t> g_last_write_second{0};

int64_t NowSecond() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t units = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(units / kFileTimeUnitsPerSecond);
}

// The file mutex for one folder operation. Opened per use, since the lock
// lives under the device root a process may change; without a mutex (it
// cannot be made) the operation runs unlocked, as the host's lock does.
class FileMutexLock {
 public:
  FileMutexLock() {
    // Created without initial ownership; the wait below is what acquires it. If the name exists
    // already, the call opens that mutex.
    mutex_ = CreateMutexW(nullptr, FALSE, kFileMutexName);
    if (!mutex_) {
      TraceLog(nullptr, 2, TRACE_AGENT, "Error - cannot open the file mutex, 0x%lx\n",
               static_cast<unsigned long>(GetLastError()));
      return;
    }
    locked_ = WaitForSingleObject(mutex_, INFINITE) == WAIT_OBJECT_0;
  }
  ~FileMutexLock() {
    if (!mutex_) return;
    if (locked_) ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  // A copy would release and close the same handle a second time.
  FileMutexLock(const FileMutexLock&) = delete;
  FileMutexLock& operator=(const FileMutexLock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
  bool locked_ = false;
};

// "~" + the name part of path, in the same folder.
bool HiddenTwin(const WCHAR* path, WCHAR* out) {
  size_t n = WStrLen(path);
  size_t name = n;
  while (name > 0 && path[name - 1] != u'\\' && path[name - 1] != u'/') --name;
  // The result needs n characters plus the tilde and the terminator. With MAX_PATH at 260, a path
  // of 258 characters still fits and one of 259 is refused.
  if (n + 2 > MAX_PATH) return false;
  for (size_t i = 0; i < name; ++i) out[i] = path[i];
  out[name] = u'~';
  // Runs up to and including n to copy the terminator. For "A\tov1.tmp" the name starts at index 2
  // and the result is "A\~tov1.tmp".
  for (size_t i = name; i <= n; ++i) out[i + 1] = path[i];
  return true;
}

// The out buffer must hold MAX_PATH characters, and its contents are only usable when this returns
// true.
bool FolderFile(const WCHAR* folder, const WCHAR* name, WCHAR* out) {
  return WStrCopyN(out, folder, MAX_PATH) && WStrAppendN(out, u"\\", MAX_PATH) && WStrAppendN(out, name, MAX_PATH);
}

}  // namespace

bool GetQueueFolderPath(WCHAR* path) { return GetDataFilePath(path, kQueueFolderName); }

int64_t QueueLastWriteSecond() { return g_last_write_second.load(); }

// Returns true only after the commit succeeded. The failure paths after the name is reserved
// delete the reserved file, so no empty message stays in the queue.
bool WriteLUMMessageFile(const void* env, NuvLUMMessage* message, bool wait_for_new_second) {
  if (!message) return false;
  WCHAR folder[MAX_PATH];
  if (!GetQueueFolderPath(folder)) {
    TraceLog(env, 2, TRACE_AGENT, "GetTempFileName failed, Windows error: 0x%lx\n",
             static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
    return false;
  }
  // Held until return, including during the wait for a new second, so other writers queue up
  // behind it. The file writer is declared later and is therefore destroyed first, while the lock
  // is still held.
  FileMutexLock lock;
  // The wait comes before the name is reserved, so creation times keep the
  // order too.
  if (wait_for_new_second && NowSecond() == g_last_write_second.load()) {
    while (NowSecond() == g_last_write_second.load()) Sleep(kNewSecondPollMs);
    // The file system stamps files from a coarser clock that can lag the
    // precise one by a tick: step past the start of the new second, so the
    // file's creation time is in it too.
    Sleep(kFileClockLagMs);
  }
  WCHAR path[MAX_PATH];
  const WCHAR* prefix = message->type == UserSetting ? u"tos" : u"tov";
  // With 0 as the unique number, the call picks a free name and creates an empty file under it,
  // which reserves the name.
  if (GetTempFileNameW(folder, prefix, 0, path) == 0) {
    TraceLog(env, 2, TRACE_AGENT, "GetTempFileName failed, Windows error: 0x%lx\n",
             static_cast<unsigned long>(GetLastError()));
    return false;
  }
  WCHAR hidden[MAX_PATH];
  NuvDurableFileWriter file;
  if (!HiddenTwin(path, hidden) || !file.Open(path, hidden)) {
    // Saved first, because tracing may change the thread's last error.
    DWORD e = GetLastError();
    TraceLog(env, 2, TRACE_AGENT, "Error: (Could not open message file %ls for writing, 0x%lx)\n", path,
             static_cast<unsigned long>(e));
    DeleteFileW(path);
    return false;
  }
  TraceLog(env, 8, TRACE_AGENT, "Created LUM file OK\n");
  if (message->Serialize(file.stream(), kNuvLUMCurrentVersion) != 0) {
    TraceLog(env, 2, TRACE_AGENT, "Error: (Could not write message file %ls)\n", path);
    // The unfinished output is given up before the reserved name is deleted.
    file.Abandon();
    DeleteFileW(path);
    return false;
  }
  TraceLog(env, 8, TRACE_AGENT, "Wrote LUM file OK\n");
  bool ok = file.Commit();
  // Taken after the commit and stored even if it failed. If the commit ends in second 500, a
  // waiting writer goes on once the clock reaches 501.
  g_last_write_second.store(NowSecond());
  if (!ok) {
    TraceLog(env, 2, TRACE_AGENT, "Error: (Cannot close message file)\n");
    DeleteFileW(path);
    return false;
  }
  return true;
}

// Returns the number of hidden files deleted; 0 also covers a folder path that cannot be built and
// a search without matches.
int RemoveQueueLeftovers(const void* env) {
  WCHAR folder[MAX_PATH];
  WCHAR pattern[MAX_PATH];
  if (!GetQueueFolderPath(folder) || !FolderFile(folder, u"~*", pattern)) return 0;
  // Writers hold this mutex until their commit is done, so with the lock taken, a hidden file
  // found here is not one still being written.
  FileMutexLock lock;
  int removed = 0;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    // In a do-while loop, continue goes to the condition, so the search still moves on to the next
    // entry.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    WCHAR hidden[MAX_PATH];
    WCHAR reserved[MAX_PATH];
    // Dropping the first character undoes the hidden name: "~tov1.tmp" belongs to the reserved
    // "tov1.tmp".
    if (!FolderFile(folder, data.cFileName, hidden) || !FolderFile(folder, data.cFileName + 1, reserved)) continue;
    TraceLog(env, 3, TRACE_AGENT, "Removing unfinished message file %ls\n", hidden);
    if (DeleteFileW(hidden)) ++removed;
    // The reserved name still empty: the rename never happened.
    HANDLE f = CreateFileW(reserved, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD size = GetFileSize(f, nullptr);
      CloseHandle(f);
      // A file with content is a finished message and must stay.
      if (size == 0) DeleteFileW(reserved);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  WCHAR probe[MAX_PATH];
  // The folder is committed once after the loop, and only if something was deleted. The probe just
  // supplies a path inside the folder.
  if (removed && FolderFile(folder, u"~", probe)) PlatformCommitFolderOf(probe);
  return removed;
}

// Anything but a readable, nonzero DWORD counts as off, including a missing key or value.
bool ReadSaveSentSetting(const void* env) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software\\Microsoft\\Inbox\\Settings", 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    TraceLog(env, 2, TRACE_AGENT, "Error - Failed to open registry key");
    return false;
  }
  // The size goes in as the buffer's capacity and comes back as the stored length, which is why it
  // is compared again below.
  DWORD value = 0, type = 0, size = sizeof(value);
  bool on = RegQueryValueExW(key, u"SaveSent", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof(value) && value != 0;
  RegCloseKey(key);
  return on;
}
