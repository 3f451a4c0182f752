#include "foundation/map_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/trace.h"
#include "platform/device_fs.h"
#include "platform/file_commit.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

const WCHAR kTempSuffix[] = u".tmp";

void LogCloseFailure() { TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot close state map file)\n"); }

DWORD LastErrorFromErrno() {
  DWORD e = ErrorFromErrno(errno);
  SetLastError(e);
  return e;
}

}  // namespace

// ---- Reading -------------------------------------------------------------------

NuvMapFileReader::NuvMapFileReader() : stream_(nullptr) {}

NuvMapFileReader::~NuvMapFileReader() {
  if (stream_) Close();
}

bool NuvMapFileReader::Open(const WCHAR* path) {
  FILE* f = _wfopen(path, u"rb");
  if (!f) {
    TraceLog(nullptr, 3, TRACE_NONE, "Warning: (Could not open state map file %ls for reading, %x)\n", path,
             static_cast<unsigned>(GetLastError()));
    return false;
  }
  stream_ = new (std::nothrow) NuvFileStream(f);
  if (!stream_) {
    std::fclose(f);
    return false;
  }
  // Asking once here sets the stream's count, so the reads' bound checks
  // cost no seek each.
  if (stream_->BytesLeft() < 0) {
    TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot read state map file %ls, %x)\n", path,
             static_cast<unsigned>(LastErrorFromErrno()));
    delete stream_;
    stream_ = nullptr;
    std::fclose(f);
    return false;
  }
  return true;
}

NuvStream& NuvMapFileReader::stream() { return *stream_; }

bool NuvMapFileReader::AtEnd() const { return stream_->BytesLeft() <= 0; }

bool NuvMapFileReader::ReadWord(uint32_t* word) { return ReadU32(*stream_, word); }

bool NuvMapFileReader::Close() {
  if (!stream_) return true;
  bool ok = std::fclose(stream_->file()) == 0;
  delete stream_;
  stream_ = nullptr;
  if (!ok) LogCloseFailure();
  return ok;
}

// ---- Writing -------------------------------------------------------------------

NuvMapFileBuffer::~NuvMapFileBuffer() { std::free(data_); }

bool NuvMapFileBuffer::Reserve(size_t more) {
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

bool NuvMapFileBuffer::PutLittle(uint32_t value, int bytes) {
  if (!Reserve(static_cast<size_t>(bytes))) return false;
  for (int i = 0; i < bytes; ++i) data_[size_++] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

bool NuvMapFileBuffer::Write(bool value) { return PutLittle(value ? 1 : 0, 1); }
bool NuvMapFileBuffer::Write(char value) { return PutLittle(static_cast<uint8_t>(value), 1); }
bool NuvMapFileBuffer::Write(int16_t value) { return PutLittle(static_cast<uint16_t>(value), 2); }
bool NuvMapFileBuffer::Write(int32_t value) { return PutLittle(static_cast<uint32_t>(value), 4); }

bool NuvMapFileBuffer::Write(const void* bytes, int32_t count) {
  if (count < 0) return false;
  if (count == 0) return true;
  if (!Reserve(static_cast<size_t>(count))) return false;
  std::memcpy(data_ + size_, bytes, static_cast<size_t>(count));
  size_ += static_cast<size_t>(count);
  return true;
}

NuvMapFileWriter::NuvMapFileWriter() {
  path_[0] = 0;
  temp_path_[0] = 0;
}

NuvMapFileWriter::~NuvMapFileWriter() { Abandon(); }

bool NuvMapFileWriter::Open(const WCHAR* path) {
  if (!path || !WStrCopyN(path_, path, MAX_PATH + 1) || !WStrCopyN(temp_path_, path, MAX_PATH + 5) ||
      !WStrAppendN(temp_path_, kTempSuffix, MAX_PATH + 5)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    TraceLog(nullptr, 3, TRACE_NONE, "Warning: (Could not open state map file %ls for writing, %x)\n", path,
             static_cast<unsigned>(GetLastError()));
    return false;
  }
  // A new file of our own: a stale one from a crash goes first, and a name
  // that turns up again meanwhile (or a link) is refused, not written through.
  DeleteFileW(temp_path_);
  file_ = _wfopen(temp_path_, u"wbx");
  if (!file_) {
    TraceLog(nullptr, 3, TRACE_NONE, "Warning: (Could not open state map file %ls for writing, %x)\n", path,
             static_cast<unsigned>(GetLastError()));
    return false;
  }
  // The records leave in one write at the commit; stdio's buffer would
  // only cut it into pieces.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  stream_ = new (std::nothrow) NuvMapFileBuffer;
  if (!stream_ || !WriteI32(*stream_, kMapVersionCurrent)) {
    NuvLogMapWriteFailure(path_);
    Abandon();
    return false;
  }
  return true;
}

NuvStream& NuvMapFileWriter::stream() { return *stream_; }

void NuvMapFileWriter::Abandon() {
  delete stream_;
  stream_ = nullptr;
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
    DeleteFileW(temp_path_);
  }
}

bool NuvMapFileWriter::Commit() {
  if (!file_ || !stream_) return false;
  if (std::fwrite(stream_->data(), 1, stream_->size(), file_) != stream_->size()) {
    NuvLogMapWriteFailure(path_);
    Abandon();
    return false;
  }
  if (!PlatformCommitFile(file_)) {
    TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot write state map file %ls, %x)\n", path_,
             static_cast<unsigned>(GetLastError()));
    Abandon();
    return false;
  }
  delete stream_;
  stream_ = nullptr;
  int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) {
    LogCloseFailure();
    DeleteFileW(temp_path_);
    return false;
  }
  if (!MoveFileExW(temp_path_, path_, MOVEFILE_REPLACE_EXISTING)) {
    TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot replace state map file %ls, %x)\n", path_,
             static_cast<unsigned>(GetLastError()));
    DeleteFileW(temp_path_);
    return false;
  }
  // The new content is in place; only the rename's durability is in doubt.
  if (!PlatformCommitFolderOf(path_))
    TraceLog(nullptr, 3, TRACE_NONE, "Warning: (Could not sync the folder of state map file %ls, %x)\n", path_,
             static_cast<unsigned>(GetLastError()));
  return true;
}

bool NuvDeleteMapFile(const WCHAR* path) {
  if (DeleteFileW(path)) {
    PlatformCommitFolderOf(path);
    return true;
  }
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
  TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot delete state map file %ls, %x)\n", path, static_cast<unsigned>(e));
  return false;
}

void NuvLogMapWriteFailure(const WCHAR* path) {
  TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot write state map file %ls, %x)\n", path,
           static_cast<unsigned>(LastErrorFromErrno()));
}

// ---- Key index -------------------------------------------------------------------

namespace {
uint32_t Mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}
}  // namespace

NuvMapKeyIndex::~NuvMapKeyIndex() { delete[] slots_; }

bool NuvMapKeyIndex::Grow() {
  uint32_t capacity = capacity_ ? capacity_ * 2 : 1024;
  if (capacity < capacity_) return false;
  uint64_t* slots = new (std::nothrow) uint64_t[capacity]();
  if (!slots) return false;
  for (uint32_t i = 0; i < capacity_; ++i) {
    if (!slots_[i]) continue;
    uint32_t j = Mix(static_cast<uint32_t>(slots_[i] - 1)) & (capacity - 1);
    while (slots[j]) j = (j + 1) & (capacity - 1);
    slots[j] = slots_[i];
  }
  delete[] slots_;
  slots_ = slots;
  capacity_ = capacity;
  return true;
}

NuvMapKeyIndex::Answer NuvMapKeyIndex::Insert(uint32_t key) {
  if (broken_) return kUnknown;
  if ((count_ + 1) * 2 > capacity_ && !Grow()) {
    broken_ = true;
    return kUnknown;
  }
  uint64_t stored = static_cast<uint64_t>(key) + 1;
  uint32_t j = Mix(key) & (capacity_ - 1);
  while (slots_[j]) {
    if (slots_[j] == stored) return kPresent;
    j = (j + 1) & (capacity_ - 1);
  }
  slots_[j] = stored;
  ++count_;
  return kAbsent;
}

// ---- Trace lines of the map templates ----------------------------------------------

void NuvLogNoFreeKey(int draws) {
  if (draws == 0) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvMap::DrawUnusedKey - No id source\n");
  } else {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvMap::DrawUnusedKey - No unused id after %d draws\n", draws);
  }
}

void NuvLogOlderMapFile(const WCHAR* path) {
  TraceLog(nullptr, 5, TRACE_NONE, "Reading pre-versioning map file %ls\n", path);
}

void NuvLogCreatedUniqueId(uint32_t key) {
  TraceLog(nullptr, 8, TRACE_NONE, "Created unique id %x\n", static_cast<unsigned>(key));
}

void NuvLogExportFailed(int count) {
  TraceLog(nullptr, 2, TRACE_NONE, "NuvEmailMap::ExportUnmarked failed to initialise unmarked list, count = %d\n",
           count);
}
