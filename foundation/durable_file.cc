/*
 * Writes a file under a temp name and moves it to its final name only after the bytes are
 * committed and the handle closed. Callers go from Open through stream() to Commit; a new Open and
 * the destructor both call Abandon, which drops a write still in progress.
 */
#include "foundation/durable_file.h"

#include <cerrno>
#include <new>

#include "platform/device_fs.h"
#include "platform/file_commit.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

NuvDurableFileWriter::NuvDurableFileWriter() {
  path_[0] = 0;
  temp_path_[0] = 0;
}

NuvDurableFileWriter::~NuvDurableFileWriter() { Abandon(); }

bool NuvDurableFileWriter::Fail(Failure failure) {
  // Saved first because closing and deleting in Abandon can overwrite the last error the caller is
  // to see.
  DWORD e = GetLastError();
  failure_ = failure;
  Abandon();
  SetLastError(e);
  return false;
}

bool NuvDurableFileWriter::Open(const WCHAR* path, const WCHAR* temp_path) {
  Abandon();
  failure_ = kNoFailure;
  folder_synced_ = false;
  if (!path || !temp_path || !WStrCopyN(path_, path, MAX_PATH + 1) ||
      !WStrCopyN(temp_path_, temp_path, MAX_PATH + 5)) {
    path_[0] = 0;
    temp_path_[0] = 0;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    failure_ = kName;
    return false;
  }
  // A new file of our own: a stale one from a crash goes first, and a name
  // that turns up again meanwhile (or a link) is refused, not written through.
  DeleteFileW(temp_path_);
  file_ = _wfopen(temp_path_, u"wbx");
  if (!file_) {
    failure_ = kOpen;
    return false;
  }
  stream_ = new (std::nothrow) NuvFileStream(file_);
  if (!stream_) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Fail(kOpen);
  }
  return true;
}

void NuvDurableFileWriter::Abandon() {
  delete stream_;
  stream_ = nullptr;
  // A non-null file_ marks a temp file still to be removed; Commit clears it, so the destructor
  // deletes nothing after a finished write.
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
    DeleteFileW(temp_path_);
  }
}

bool NuvDurableFileWriter::Commit() {
  if (!file_) {
    SetLastError(ERROR_INVALID_HANDLE);
    failure_ = kOpen;
    return false;
  }
  if (!PlatformCommitFile(file_)) return Fail(kCommit);
  delete stream_;
  stream_ = nullptr;
  int closed = std::fclose(file_);
  // Cleared even when fclose fails: the handle is gone either way, and Abandon would otherwise
  // close it twice.
  file_ = nullptr;
  if (closed != 0) {
    // errno is read before DeleteFileW, which may change it.
    DWORD e = ErrorFromErrno(errno);
    DeleteFileW(temp_path_);
    SetLastError(e);
    failure_ = kClose;
    return false;
  }
  if (!MoveFileExW(temp_path_, path_, MOVEFILE_REPLACE_EXISTING)) {
    DWORD e = GetLastError();
    DeleteFileW(temp_path_);
    SetLastError(e);
    failure_ = kRename;
    return false;
  }
  folder_synced_ = PlatformCommitFolderOf(path_);
  return true;
}
