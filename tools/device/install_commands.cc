// tovdevice install: puts every built program and module into the root's
// "\Windows" under its device file name, from the table the build writes
// (one line per file: device name, host file, exports). Each is a hard link
// to the built file, or a copy where the root is on another file system.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_fs.h"
#include "platform/device_fs_control.h"
#include "tools/device/commands.h"

#ifndef TOV_DEVICE_FILES_TABLE
#define TOV_DEVICE_FILES_TABLE "device_files.txt"
#endif

namespace {

bool CopyFile(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  fstat(in, &st);
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  bool ok = out >= 0;
  char buf[65536];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof(buf))) > 0) ok = write(out, buf, static_cast<size_t>(n)) == n;
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

bool InstallOne(const char* device_name, const char* host_file) {
  char device_path[MAX_PATH + 16];
  if (snprintf(device_path, sizeof(device_path), "\\Windows\\%s", device_name) >= static_cast<int>(sizeof(device_path)))
    return false;
  char target[kHostPathMax];
  if (!MapDevicePath(device_path, target, sizeof(target))) return false;
  unlink(target);
  if (link(host_file, target) == 0) return true;
  return CopyFile(host_file, target);
}

int RunInstall(int argc, char** argv) {
  const char* table = TOV_DEVICE_FILES_TABLE;
  if (argc == 3 && strcmp(argv[1], "--table") == 0) table = argv[2];
  else if (argc != 1) return UsageError("install [--table <file>]");
  FILE* f = fopen(table, "r");
  if (!f) {
    fprintf(stderr, "tovdevice: cannot read the table of device files %s\n", table);
    return 1;
  }
  char windows[kHostPathMax];
  if (!MapDevicePath("\\Windows", windows, sizeof(windows)) || (mkdir(windows, 0755) != 0 && errno != EEXIST)) {
    fclose(f);
    return DeviceError("creating \\Windows", static_cast<long>(errno));
  }
  char line[8192];
  int failures = 0;
  while (fgets(line, sizeof(line), f)) {
    char* name = strtok(line, "\t\n");
    char* host = strtok(nullptr, "\t\n");
    if (!name || !host) continue;
    if (InstallOne(name, host)) {
      printf("installed \\Windows\\%s\n", name);
    } else {
      fprintf(stderr, "tovdevice: cannot install %s from %s\n", name, host);
      ++failures;
    }
  }
  fclose(f);
  return failures ? 1 : 0;
}

DeviceCommandGroup install_group("install", "install [--table <file>]   link the built programs and modules into \\Windows",
                                 RunInstall);

}  // namespace
