#include "platform/device_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/crash_point.h"
#include "platform/device_fs_control.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

pthread_mutex_t g_root_mutex = PTHREAD_MUTEX_INITIALIZER;
char g_root[kHostPathMax];
bool g_root_chosen = false;
unsigned g_root_generation = 0;

// mkdir -p; the root and its parents are host folders we may create.
void MakeHostFolders(const char* path) {
  char buf[kHostPathMax];
  size_t n = strlen(path);
  if (n == 0 || n >= sizeof(buf)) return;
  memcpy(buf, path, n + 1);
  for (size_t i = 1; i <= n; ++i) {
    if (buf[i] == '/' || buf[i] == 0) {
      char saved = buf[i];
      buf[i] = 0;
      mkdir(buf, 0700);
      buf[i] = saved;
    }
  }
}

// A relative root is taken from the folder the process started in, so that
// a later change of folder does not move the device.
bool AbsoluteRoot(const char* path, char* out, size_t n) {
  if (path[0] == '/') return snprintf(out, n, "%s", path) < static_cast<int>(n);
  char cwd[kHostPathMax];
  if (!getcwd(cwd, sizeof(cwd))) return false;
  return snprintf(out, n, "%s/%s", cwd, path) < static_cast<int>(n);
}

bool DefaultRoot(char* out, size_t n) {
  const char* env = getenv("TOV_DEVICE_ROOT");
  if (env && *env) return AbsoluteRoot(env, out, n);
  const char* data = getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return snprintf(out, n, "%s/kavro-device", data) < static_cast<int>(n);
  const char* home = getenv("HOME");
  if (!home || home[0] != '/') {
    struct passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : "/tmp";
  }
  return snprintf(out, n, "%s/.local/share/kavro-device", home) < static_cast<int>(n);
}

// Trailing slashes would double up in joins.
void TrimSlashes(char* path) {
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') path[--n] = 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsFolded(const char* name, const char* comp, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (FoldAscii(name[i]) != FoldAscii(comp[i])) return false;
  return name[len] == 0;
}

bool ValidComponent(const char* comp, size_t len) {
  if (len == 2 && comp[0] == '.' && comp[1] == '.') return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(comp[i]);
    if (c < 0x20 || strchr("<>:\"|?*", c)) return false;
  }
  return true;
}

// Counts characters, not bytes, of UTF-8 text.
size_t CharCount(const char* s) {
  size_t n = 0;
  for (; *s; ++s)
    if ((static_cast<unsigned char>(*s) & 0xC0) != 0x80) ++n;
  return n;
}

// Appends "/" + the name of comp as it exists in the folder out (matched
// case-insensitively), or as given when none exists. *exists follows whether
// the folder and then the entry exist, so that later components skip the scan.
// An existing entry that is a symbolic link is refused (ERROR_ACCESS_DENIED):
// it could carry the path out of the root. ERROR_INSUFFICIENT_BUFFER when the
// name does not fit.
DWORD AppendComponent(char* out, size_t out_size, size_t* len, const char* comp, size_t comp_len, bool* exists) {
  if (*len + 1 + comp_len + 1 > out_size) return ERROR_INSUFFICIENT_BUFFER;
  out[*len] = '/';
  memcpy(out + *len + 1, comp, comp_len);
  out[*len + 1 + comp_len] = 0;
  if (!*exists) {
    *len += 1 + comp_len;
    return ERROR_SUCCESS;
  }
  struct stat st;
  if (lstat(out, &st) == 0) {
    *len += 1 + comp_len;
    return S_ISLNK(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }
  out[*len] = 0;
  DIR* dir = opendir(*len ? out : "/");
  char best[256] = "";
  if (dir) {
    // Several host names may differ only by case; the smallest wins, so the
    // choice does not depend on the order of the folder.
    while (struct dirent* e = readdir(dir)) {
      if (EqualsFolded(e->d_name, comp, comp_len) && (!best[0] || strcmp(e->d_name, best) < 0))
        snprintf(best, sizeof(best), "%s", e->d_name);
    }
    closedir(dir);
  }
  out[*len] = '/';
  if (best[0]) memcpy(out + *len + 1, best, comp_len);  // same length: only case differs
  else *exists = false;
  *len += 1 + comp_len;
  if (best[0] && lstat(out, &st) == 0 && S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

bool IsPlatformRootName(const char* name, size_t len) {
  static const char* const kNames[] = {"device.db", "device.db-wal", "device.db-shm", "run"};
  for (const char* reserved : kNames) {
    size_t n = strlen(reserved);
    if (n == len && EqualsFolded(reserved, name, len)) return true;
  }
  return false;
}

namespace {

// literal_last: the last component is taken as given (the new name of a
// rename that changes only its case).
bool MapImpl(const char* device_path, char* out, size_t out_size, bool literal_last) {
  if (!device_path || !out || out_size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Drive letters fall to the ':' rule of the components.
  if (!device_path[0] || device_path[0] == '/') {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (CharCount(device_path) >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const char* root = PlatformDeviceRoot();
  size_t len = strlen(root);
  if (len + 1 > out_size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  memcpy(out, root, len + 1);
  if (len == 1 && root[0] == '/') len = 0;  // a root of "/" joins as "/x"
  bool exists = true;
  bool at_root = true;
  const char* p = device_path;
  while (*p) {
    while (IsSeparator(*p)) ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && !IsSeparator(*end)) ++end;
    size_t comp_len = static_cast<size_t>(end - p);
    if (!ValidComponent(p, comp_len)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    bool last = true;
    for (const char* q = end; *q; ++q)
      if (!IsSeparator(*q)) last = false;
    if (!(comp_len == 1 && p[0] == '.')) {
      // The platform's own files at the top of the root are no device files.
      if (at_root && IsPlatformRootName(p, comp_len)) {
        out[0] = 0;
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      at_root = false;
      bool scan = exists && !(literal_last && last);
      DWORD refused = AppendComponent(out, out_size, &len, p, comp_len, &scan);
      if (refused != ERROR_SUCCESS) {
        out[0] = 0;
        SetLastError(refused);
        return false;
      }
      exists = scan;
    }
    p = end;
  }
  if (len == 0) snprintf(out, out_size, "/");
  return true;
}

// A device path of under MAX_PATH characters is at most 3 bytes a unit.
constexpr size_t kUtf8PathMax = MAX_PATH * 3 + 1;

bool NarrowDevicePath(const WCHAR* device_path, char* out) {
  if (!device_path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  size_t units = 0;
  while (device_path[units] && units < MAX_PATH) ++units;
  if (units >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (!WStrToUtf8(device_path, out, kUtf8PathMax)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

bool MapWide(const WCHAR* device_path, char* out, size_t out_size, bool literal_last) {
  char narrow[kUtf8PathMax];
  return NarrowDevicePath(device_path, narrow) && MapImpl(narrow, out, out_size, literal_last);
}

bool ParentExists(const char* host_path) {
  char buf[kHostPathMax];
  snprintf(buf, sizeof(buf), "%s", host_path);
  char* slash = strrchr(buf, '/');
  if (!slash) return true;
  if (slash == buf) return true;
  *slash = 0;
  struct stat st;
  return stat(buf, &st) == 0 && S_ISDIR(st.st_mode);
}

// The platform tells a missing folder on the way from a missing file. ELOOP
// is a link met by O_NOFOLLOW.
void SetErrorForPath(int err, const char* host_path) {
  if (err == ENOENT && !ParentExists(host_path)) SetLastError(ERROR_PATH_NOT_FOUND);
  else if (err == EISDIR || err == ELOOP) SetLastError(ERROR_ACCESS_DENIED);
  else SetLastError(ErrorFromErrno(err));
}

// Runtime-library modes ("rb", "wt", "a+, ccs=UNICODE") as fopen takes them.
bool HostMode(const char* mode, char* out, size_t n) {
  size_t o = 0;
  for (; *mode && *mode != ',' && o + 1 < n; ++mode) {
    if (*mode == 't' || *mode == ' ') continue;
    if (!strchr("rwab+x", *mode)) return false;
    out[o++] = *mode;
  }
  out[o] = 0;
  return o > 0 && strchr("rwa", out[0]);
}

// open() flags of a host mode. A link as the last component is never
// followed, whatever was mapped a moment before; "x" creates only a new file.
int OpenFlags(const char* host_mode) {
  const bool update = strchr(host_mode, '+') != nullptr;
  int flags = O_CLOEXEC | O_NOFOLLOW | (update ? O_RDWR : host_mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  if (host_mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (host_mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  if (strchr(host_mode, 'x') && host_mode[0] != 'r') flags |= O_EXCL;
  return flags;
}

}  // namespace

const char* PlatformDeviceRoot() {
  pthread_mutex_lock(&g_root_mutex);
  if (!g_root_chosen) {
    if (!DefaultRoot(g_root, sizeof(g_root))) snprintf(g_root, sizeof(g_root), "/tmp/kavro-device");
    TrimSlashes(g_root);
    MakeHostFolders(g_root);
    g_root_chosen = true;
  }
  pthread_mutex_unlock(&g_root_mutex);
  return g_root;
}

void PlatformSetDeviceRoot(const char* host_path) {
  pthread_mutex_lock(&g_root_mutex);
  if (host_path && *host_path && AbsoluteRoot(host_path, g_root, sizeof(g_root))) {
    TrimSlashes(g_root);
    MakeHostFolders(g_root);
    g_root_chosen = true;
  } else {
    g_root_chosen = false;
  }
  ++g_root_generation;
  pthread_mutex_unlock(&g_root_mutex);
}

unsigned PlatformDeviceRootGeneration() {
  pthread_mutex_lock(&g_root_mutex);
  unsigned g = g_root_generation;
  pthread_mutex_unlock(&g_root_mutex);
  return g;
}

bool MapDevicePath(const char* device_path, char* out, size_t out_size) {
  return MapImpl(device_path, out, out_size, false);
}

bool MapDevicePathW(const WCHAR* device_path, char* out, size_t out_size) {
  return MapWide(device_path, out, out_size, false);
}

FILE* DeviceFopen(const char* device_path, const char* mode) {
  char host[kHostPathMax];
  char host_mode[8];
  if (!mode || !HostMode(mode, host_mode, sizeof(host_mode))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!MapDevicePath(device_path, host, sizeof(host))) return nullptr;
  // Files of the device are its one user's, whatever the umask.
  int fd = open(host, OpenFlags(host_mode), kDeviceFileMode);
  if (fd < 0) {
    SetErrorForPath(errno, host);
    return nullptr;
  }
  char stream_mode[8];
  size_t n = 0;
  for (const char* m = host_mode; *m; ++m)
    if (*m != 'x') stream_mode[n++] = *m;
  stream_mode[n] = 0;
  FILE* f = fdopen(fd, stream_mode);
  if (!f) {
    SetErrorForPath(errno, host);
    close(fd);
  }
  return f;
}

FILE* _wfopen(const WCHAR* device_path, const WCHAR* mode) {
  char narrow[kUtf8PathMax];
  char narrow_mode[16];
  if (!mode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WStrToAscii(narrow_mode, mode, sizeof(narrow_mode));
  if (!NarrowDevicePath(device_path, narrow)) return nullptr;
  return DeviceFopen(narrow, narrow_mode);
}

BOOL DeleteFileW(const WCHAR* device_path) {
  char host[kHostPathMax];
  if (!MapDevicePathW(device_path, host, sizeof(host))) return FALSE;
  if (unlink(host) != 0) {
    SetErrorForPath(errno, host);
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags) {
  char src[kHostPathMax], dst[kHostPathMax];
  if (!MapDevicePathW(from, src, sizeof(src)) || !MapDevicePathW(to, dst, sizeof(dst))) return FALSE;
  struct stat s, d;
  if (lstat(src, &s) != 0) {
    SetErrorForPath(errno, src);
    return FALSE;
  }
  if (lstat(dst, &d) == 0) {
    if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
      // The same entry under another case: rename it to the new spelling.
      if (!MapWide(to, dst, sizeof(dst), true)) return FALSE;
    } else if (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(d.st_mode)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  if (strcmp(src, dst) == 0) return TRUE;
  PlatformCrashStep("file.rename");
  if (rename(src, dst) != 0) {
    SetErrorForPath(errno, dst);
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileW(const WCHAR* from, const WCHAR* to) { return MoveFileExW(from, to, 0); }

BOOL CreateDirectoryW(const WCHAR* device_path, void* /*security*/) {
  char host[kHostPathMax];
  if (!MapDevicePathW(device_path, host, sizeof(host))) return FALSE;
  if (mkdir(host, 0755) != 0) {
    SetErrorForPath(errno, host);
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(const WCHAR* device_path) {
  char host[kHostPathMax];
  if (!MapDevicePathW(device_path, host, sizeof(host))) return FALSE;
  if (strcmp(host, PlatformDeviceRoot()) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (rmdir(host) != 0) {
    int err = errno;
    if (err == ENOTEMPTY || err == EEXIST) SetLastError(ERROR_DIR_NOT_EMPTY);
    else if (err == ENOTDIR && ParentExists(host)) SetLastError(ERROR_DIRECTORY);
    else SetErrorForPath(err, host);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(const WCHAR* device_path) {
  char host[kHostPathMax];
  if (!MapDevicePathW(device_path, host, sizeof(host))) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (stat(host, &st) != 0) {
    SetErrorForPath(errno, host);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}
