/*
 * Pushes a file's data, and separately the folder entry that names it, to storage; syncing a file
 * alone does not make its rename durable.
 */
#include "platform/file_commit.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/crash_point.h"
#include "platform/device_fs.h"
#include "platform/last_error.h"

bool PlatformCommitFile(FILE* file) {
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  PlatformCrashStep("file.commit");
  // fsync covers only what the kernel holds, so the stdio buffer goes first; a failed flush skips
  // the sync.
  if (fflush(file) != 0 || fsync(fileno(file)) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool PlatformCommitFolderOf(const WCHAR* device_path) {
  char host[kHostPathMax];
  if (!MapDevicePathW(device_path, host, sizeof(host))) return false;
  char* slash = strrchr(host, '/');
  if (!slash) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // A slash at index 0 stays: "/x" gives "/", while "/a/b" gives "/a".
  if (slash == host) slash[1] = 0;
  else *slash = 0;
  PlatformCrashStep("folder.sync");
  int fd = open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  bool ok = fsync(fd) == 0;
  if (!ok) SetLastError(ErrorFromErrno(errno));
  close(fd);
  return ok;
}
