#include "foundation/durable_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/device_fs.h"
#include "platform/file_commit.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

NuvFileBuffer::~NuvFileBuffer() { std::free(data_); }

bool NuvFileBuffer::Reserve(size_t more) {
  if (capacity_ - size_ >= more) return true;
  size_t capacity = capacity_ ? capacity_ : 64 * 1024;
  while (capacity - size_ < more) {
    if (capacity > SIZE_MAX / 2) {
      errno = ENOMEM;
      return false;
    }
    capacity *= 2;
  }
  uint8_t* data = static_cast<uint8_t*>(std::realloc(data_, capacity));
  if (!data) {
    errno = ENOMEM;
    return false;
  }
  data_ = data;
  capacity_ = capacity;
  return true;
}

bool NuvFileBuffer::PutLittle(uint32_t value, int bytes) {
  if (!Reserve(static_cast<size_t>(bytes))) return false;
  for (int i = 0; i < bytes; ++i) data_[size_++] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

bool NuvFileBuffer::Write(bool value) { return PutLittle(value ? 1 : 0, 1); }
bool NuvFileBuffer::Write(char value) { return PutLittle(static_cast<uint8_t>(value), 1); }
bool NuvFileBuffer::Write(int16_t value) { return PutLittle(static_cast<uint16_t>(value), 2); }
bool NuvFileBuffer::Write(int32_t value) { return PutLittle(static_cast<uint32_t>(value), 4); }

bool NuvFileBuffer::Write(const void* bytes, int32_t count) {
  if (count < 0) return false;
  if (count == 0) return true;
  if (!Reserve(static_cast<size_t>(count))) return false;
  std::memcpy(data_ + size_, bytes, static_cast<size_t>(count));
  size_ += static_cast<size_t>(count);
  return true;
}

NuvDurableFileWriter::NuvDurableFileWriter() {
  path_[0] = 0;
  temp_path_[0] = 0;
}

NuvDurableFileWriter::~NuvDurableFileWriter() { Abandon(); }

bool NuvDurableFileWriter::Fail(Failure failure) {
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
  // The bytes leave in one write at the commit; stdio's buffer would only
  // cut it into pieces.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  stream_ = new (std::nothrow) NuvFileBuffer;
  if (!stream_) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Fail(kOpen);
  }
  return true;
}

void NuvDurableFileWriter::Abandon() {
  delete stream_;
  stream_ = nullptr;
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
  if (std::fwrite(stream_->data(), 1, stream_->size(), file_) != stream_->size()) {
    SetLastError(ErrorFromErrno(errno));
    return Fail(kCommit);
  }
  if (!PlatformCommitFile(file_)) return Fail(kCommit);
  delete stream_;
  stream_ = nullptr;
  int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) {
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
