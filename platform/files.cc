/*
 * Implements Win32-style file calls on POSIX descriptors, mapping device paths to host paths
 * before the file system is touched. Open files and searches are small heap objects that Publish
 * wraps in handles; later calls reach them through a handle use of the matching kind, and the
 * kind's close function frees them. A search reads and sorts the whole folder at its start, then
 * looks up an entry's details only when it is about to be handed out. Where a system call fails,
 * errno is translated to a last-error code.
 */
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "platform/clock.h"
#include "platform/device_fs_control.h"
#include "platform/device_manager.h"
#include "platform/handle_use.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

// Adds up 100-ns ticks since 1601 and drops the rest: one second and 250 ns after 1970 gives
// kEpochDelta + 10000000 + 2. A negative sec wraps in the unsigned cast and the sum wraps back, so
// -1 gives kEpochDelta - 10000000.
FILETIME FileTimeOf(int64_t sec, int64_t nsec) {
  return FileTimeFromU64(kEpochDelta + static_cast<uint64_t>(sec) * 10000000ULL + static_cast<uint64_t>(nsec) / 100);
}

// Times of a file: the birth time where the file system has one.
void TimesOf(int fd, const char* path, const struct stat& st, FILETIME* creation, FILETIME* access, FILETIME* write) {
  if (write) *write = FileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (access) *access = FileTimeOf(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  if (!creation) return;
  *creation = FileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  struct statx sx;
  // With a descriptor, AT_EMPTY_PATH makes the empty name mean the descriptor itself, so path may
  // be null, as in GetFileTime. A search passes -1 and a host path instead.
  int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) : statx(AT_FDCWD, path, 0, STATX_BTIME, &sx);
  // statx can succeed without supplying a birth time, so the mask is checked too; otherwise the
  // modification time set above stays.
  if (rc == 0 && (sx.stx_mask & STATX_BTIME)) *creation = FileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
}

// The owner's write bit alone decides read-only, not whether this process may write. A directory
// is reported as such whatever its mode.
DWORD AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Wildcard match of UTF-16 units, ASCII letters in any case.
bool Matches(const WCHAR* pattern, const WCHAR* name) {
  // star is the last '*' seen and resume the place in name where its run ends. On a mismatch the
  // run grows by one unit and the pattern restarts after the star: for "*.tmp" and "a.b.tmp" the
  // first '.' matches, 't' fails on 'b', and the run grows until it covers "a.b".
  const WCHAR* star = nullptr;
  const WCHAR* resume = nullptr;
  while (*name) {
    if (*pattern == u'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == u'?' || (*pattern && WCharFoldAscii(*pattern) == WCharFoldAscii(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == u'*') ++pattern;
  // "name." matches a name without a dot ("*.*" matches "README").
  if (pattern[0] == u'.' && pattern[1] == u'*' && pattern[2] == 0) return true;
  if (pattern[0] == u'.' && pattern[1] == 0) return true;
  return *pattern == 0;
}

// The host bytes find the entry again for stat; the wide form is sorted on and returned. Both must
// stay plain arrays, since growing the list copies them with memcpy.
struct FoundName {
  char host[256];
  WCHAR wide[MAX_PATH];
};

// Owns names, of which the first count are filled; next is the first one not yet tried.
struct FindState {
  char folder[kHostPathMax];
  FoundName* names;
  size_t count;
  size_t next;
};

void CloseFind(void* object) {
  FindState* f = static_cast<FindState*>(object);
  delete[] f->names;
  delete f;
}

int CompareNames(const void* a, const void* b) {
  return WStrCmp(static_cast<const FoundName*>(a)->wide, static_cast<const FoundName*>(b)->wide);
}

// Reads the details afresh, so an entry deleted since the listing gives false and NextEntry passes
// over it. stat follows links: a link shows the size and attributes of its target.
bool FillFindData(const FindState* f, size_t i, WIN32_FIND_DATAW* data) {
  char host[kHostPathMax];
  if (snprintf(host, sizeof(host), "%s/%s", f->folder, f->names[i].host) >= static_cast<int>(sizeof(host))) return false;
  struct stat st;
  if (stat(host, &st) != 0) return false;
  memset(data, 0, sizeof(*data));
  data->dwFileAttributes = AttributesOf(st);
  TimesOf(-1, host, st, &data->ftCreationTime, &data->ftLastAccessTime, &data->ftLastWriteTime);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  WStrCopyN(data->cFileName, f->names[i].wide, MAX_PATH);
  return true;
}

// The next entry that is still there, from f->next on.
bool NextEntry(FindState* f, WIN32_FIND_DATAW* data) {
  while (f->next < f->count)
    if (FillFindData(f, f->next++, data)) return true;
  return false;
}

struct FileObject {
  int fd;
};

void CloseFile(void* object) {
  FileObject* f = static_cast<FileObject*>(object);
  close(f->fd);
  delete f;
}

const PlatformHandleKind kFileKind = {"file", CloseFile, nullptr};
const PlatformHandleKind kFindKind = {"find", CloseFind, nullptr};

typedef PlatformHandleUse<FileObject> FileUse;

// A new handle for an object of kind, which is closed when no handle is
// left for it.
HANDLE Publish(const PlatformHandleKind& kind, void* object) {
  // Takes over the object in either case: when no handle can be made it is closed here, so callers
  // must not free it again.
  HANDLE h = PlatformHandleOpen(kind, object);
  if (!h) kind.close(object);
  return h ? h : INVALID_HANDLE_VALUE;
}

// Cuts after the last separator of either kind: "\My\*.wav" gives the folder "\My\" and the name
// "*.wav". A bare name is searched for in the root; an empty or overlong pattern, or one that ends
// in a separator, gives false.
bool SplitPattern(LPCWSTR pattern, WCHAR* folder, WCHAR* name) {
  size_t n = WStrLen(pattern);
  if (n == 0 || n >= MAX_PATH) return false;
  size_t cut = n;
  while (cut > 0 && pattern[cut - 1] != u'\\' && pattern[cut - 1] != u'/') --cut;
  WStrCopyN(name, pattern + cut, MAX_PATH);
  if (cut == 0) {
    WStrCopyN(folder, u"\\", MAX_PATH);
  } else {
    // The capacity includes the terminator, so cut + 1 copies cut units, the separator among them.
    WStrCopyN(folder, pattern, cut + 1 < MAX_PATH ? cut + 1 : MAX_PATH);
  }
  return name[0] != 0;
}

}  // namespace

UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (!folder || !prefix || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WCHAR base[MAX_PATH];
  if (!WStrCopyN(base, folder, MAX_PATH)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  size_t n = WStrLen(base);
  if (n && base[n - 1] != u'\\' && base[n - 1] != u'/' && !WStrAppendN(base, u"\\", MAX_PATH)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  // Room for three units and the terminator; a longer prefix is cut on purpose, so the result of
  // the copy is not checked.
  WCHAR pre[4] = {};
  WStrCopyN(pre, prefix, 4);
  if (!WStrAppendN(base, pre, MAX_PATH)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  // A drawn number starts from the process and the tick and counts up, so
  // that processes drawing at once mostly miss each other; O_EXCL decides.
  UINT number = unique ? unique : ((static_cast<UINT>(getpid()) * 2654435761u) ^ GetTickCount()) & 0xFFFF;
  for (UINT tries = 0; tries < 0x10000; ++tries) {
    // 0 is the failure result and cannot be a drawn number. When the count passes 0xFFFF the mask
    // brings it to 0, and this moves it on to 1.
    if (number == 0) number = 1;
    char hex[16];
    snprintf(hex, sizeof(hex), "%X.tmp", number);
    WCHAR name[MAX_PATH];
    WStrCopyN(name, base, MAX_PATH);
    WCHAR tail[16];
    WStrFromAscii(tail, hex, 16);
    if (!WStrAppendN(name, tail, MAX_PATH)) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    // The caller's number is used unmasked and the file system is not asked: folder "\Temp",
    // prefix "abc" and 0x1F give "\Temp\abc1F.tmp".
    if (unique) {
      WStrCopyN(out, name, MAX_PATH);
      return unique;
    }
    char host[kHostPathMax];
    if (!MapDevicePathW(name, host, sizeof(host))) return 0;
    int fd = open(host, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The empty file stays behind; its existence is what reserves the name after the descriptor
      // is gone.
      close(fd);
      WStrCopyN(out, name, MAX_PATH);
      return number;
    }
    // Only a taken name is worth another number. ENOENT with O_CREAT means that the folder is
    // missing.
    if (errno != EEXIST) {
      int err = errno;
      SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err));
      return 0;
    }
    number = (number + 1) & 0xFFFF;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  WCHAR folder[MAX_PATH], name_pattern[MAX_PATH];
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!SplitPattern(pattern, folder, name_pattern)) {
    SetLastError(WStrLen(pattern) >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  FindState* f = new (std::nothrow) FindState{};
  if (!f) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  if (!MapDevicePathW(folder, f->folder, sizeof(f->folder))) {
    delete f;
    return INVALID_HANDLE_VALUE;
  }
  // The platform's names are hidden only at the top; the same name in a subfolder is listed.
  bool at_root = strcmp(f->folder, PlatformDeviceRoot()) == 0;
  DIR* dir = opendir(f->folder);
  if (!dir) {
    SetLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    delete f;
    return INVALID_HANDLE_VALUE;
  }
  size_t capacity = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (at_root && IsPlatformRootName(e->d_name, strlen(e->d_name))) continue;
    WCHAR wide[MAX_PATH];
    // Names that are no UTF-8 have no device name and are not listed.
    if (strlen(e->d_name) >= sizeof(FoundName::host) || !WStrFromUtf8(e->d_name, wide, MAX_PATH) ||
        !Matches(name_pattern, wide))
      continue;
    // The capacity doubles from 16. The old array still belongs to f until the copy is done, so
    // CloseFind can free it if the allocation fails.
    if (f->count == capacity) {
      size_t grown = capacity ? capacity * 2 : 16;
      FoundName* names = new (std::nothrow) FoundName[grown];
      if (!names) {
        closedir(dir);
        CloseFind(f);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
      }
      if (f->count) memcpy(names, f->names, f->count * sizeof(*names));
      delete[] f->names;
      f->names = names;
      capacity = grown;
    }
    FoundName& found = f->names[f->count++];
    snprintf(found.host, sizeof(found.host), "%s", e->d_name);
    WStrCopyN(found.wide, wide, MAX_PATH);
  }
  closedir(dir);
  // readdir gives no particular order.
  if (f->count > 1) qsort(f->names, f->count, sizeof(*f->names), CompareNames);
  // The first entry is read before the handle exists, so a search whose matches have all vanished
  // fails here, and FindNextFileW goes on after the entry returned.
  if (!NextEntry(f, data)) {
    CloseFind(f);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return Publish(kFindKind, f);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  PlatformHandleUse<FindState> f(find, kFindKind);
  if (!f) return FALSE;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!NextEntry(f.get(), data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE find) { return PlatformCloseHandleOfKind(find, kFindKind); }

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void*, DWORD disposition, DWORD, HANDLE) {
  HANDLE device = nullptr;
  // True means that the name was a device's, even if opening it failed; it is then never tried as
  // an ordinary file.
  if (DeviceManagerOpen(name, access, share, &device)) return device ? device : INVALID_HANDLE_VALUE;
  int flags = O_CLOEXEC;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) flags |= O_RDWR;
  else if (access & GENERIC_WRITE) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // POSIX leaves truncation through a read-only descriptor undefined, so CREATE_ALWAYS and
  // TRUNCATE_EXISTING both need GENERIC_WRITE.
  if ((flags & O_TRUNC) && !(access & GENERIC_WRITE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  char host[kHostPathMax];
  if (!MapDevicePathW(name, host, sizeof(host))) return INVALID_HANDLE_VALUE;
  struct stat st;
  // Must be asked before open: afterwards a file just created looks the same as one that was
  // already there.
  bool existed = stat(host, &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = open(host, flags, 0644);
  if (fd < 0) {
    int err = errno;
    // For a disposition that creates, ENOENT can only blame the folder. The others report
    // ERROR_FILE_NOT_FOUND even when it is the folder that is missing.
    if (err == EEXIST) SetLastError(ERROR_FILE_EXISTS);
    else if (err == ENOENT && disposition != CREATE_NEW && disposition != CREATE_ALWAYS && disposition != OPEN_ALWAYS)
      SetLastError(ERROR_FILE_NOT_FOUND);
    else if (err == ENOENT) SetLastError(ERROR_PATH_NOT_FOUND);
    else SetLastError(ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  FileObject* f = new (std::nothrow) FileObject{fd};
  if (!f) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = Publish(kFileKind, f);
  if (h == INVALID_HANDLE_VALUE) return h;
  bool reports_existing = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  // Success sets the last error as well, so that a caller can tell a new file from an existing
  // one.
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read_count, void*) {
  FileUse f(file, kFileKind);
  if (!f) return FALSE;
  if (read_count) *read_count = 0;
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t done = 0;
  // read may return fewer bytes than asked, so it is repeated until size is reached or the file
  // ends. If a later round fails, *read_count stays 0 although the file position has moved.
  while (done < size) {
    ssize_t n = read(f->fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT);
      return FALSE;
    }
    if (n == 0) break;  // the end of the file is a read of fewer bytes
    done += static_cast<size_t>(n);
  }
  if (read_count) *read_count = static_cast<DWORD>(done);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void*) {
  FileUse f(file, kFileKind);
  if (!f) return FALSE;
  if (written) *written = 0;
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(f->fd, static_cast<const char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      // EBADF here means a descriptor that was not opened for writing, hence the access error.
      SetLastError(err == ENOSPC ? ERROR_DISK_FULL : err == EBADF ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT);
      // Unlike ReadFile, a failed write reports the bytes that earlier rounds got out.
      if (written) *written = static_cast<DWORD>(done);
      return FALSE;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = static_cast<DWORD>(done);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* high) {
  FileUse f(file, kFileKind);
  struct stat st;
  if (!f) return INVALID_FILE_SIZE;
  if (fstat(f->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (high) *high = static_cast<DWORD>(size >> 32);
  // A low half of 0xFFFFFFFF is also a possible size; the cleared last error tells it from a
  // failure. A file of 5 GiB gives high 1 and low 0x40000000.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write) {
  FileUse f(file, kFileKind);
  struct stat st;
  if (!f) return FALSE;
  if (fstat(f->fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  TimesOf(f->fd, nullptr, st, creation, access, write);
  return TRUE;
}
