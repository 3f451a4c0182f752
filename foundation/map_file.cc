/*
 * Does the work of the keyed maps that does not depend on the value type: opening, closing and
 * replacing map files, spotting repeated keys during a read, and logging. A read goes from Open
 * through the stream to Close. A write goes from Open, which puts the version word first, through
 * the records to Commit, and only Commit replaces the old file. The key index lives for one read
 * and answers from a hash table.
 */
#include "foundation/map_file.h"

#include <cerrno>
#include <cstdio>

#include "foundation/trace.h"
#include "platform/device_fs.h"
#include "platform/file_commit.h"
#include "platform/last_error.h"
#include "platform/wide_text.h"

namespace {

const WCHAR kTempSuffix[] = u".tmp";

void LogCloseFailure() { TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot close state map file)\n"); }

// Reads errno, so it must run right after the failing call, before cleanup such as fclose can
// change the value.
DWORD LastErrorFromErrno() {
  DWORD e = ErrorFromErrno(errno);
  SetLastError(e);
  return e;
}

}  // namespace

// ---- Reading -------------------------------------------------------------------

NuvMapFileReader::NuvMapFileReader() : stream_(nullptr) {}

NuvMapFileReader::~NuvMapFileReader() {
  // Covers early returns. The result is lost here, so a caller that needs it calls Close itself.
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

// Valid only between a successful Open and Close; stream_ is null otherwise.
NuvStream& NuvMapFileReader::stream() { return *stream_; }

bool NuvMapFileReader::AtEnd() const { return stream_->BytesLeft() <= 0; }

bool NuvMapFileReader::ReadWord(uint32_t* word) { return ReadU32(*stream_, word); }

bool NuvMapFileReader::Close() {
  if (!stream_) return true;
  // The FILE is closed separately from the stream object, and stream_ is cleared even on failure,
  // so the destructor does not close it twice.
  bool ok = std::fclose(stream_->file()) == 0;
  delete stream_;
  stream_ = nullptr;
  if (!ok) LogCloseFailure();
  return ok;
}

// ---- Writing -------------------------------------------------------------------

bool NuvMapFileWriter::Open(const WCHAR* path) {
  // The five extra places hold the four characters of the suffix and the NUL.
  WCHAR temp_path[MAX_PATH + 5];
  bool named = path && WStrCopyN(temp_path, path, MAX_PATH + 5) && WStrAppendN(temp_path, kTempSuffix, MAX_PATH + 5);
  if (!named || !file_.Open(path, temp_path)) {
    // Set only when the name could not be built; otherwise the file writer's own error would be
    // overwritten before it is logged.
    if (!named) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    TraceLog(nullptr, 3, TRACE_NONE, "Warning: (Could not open state map file %ls for writing, %x)\n", path,
             static_cast<unsigned>(GetLastError()));
    return false;
  }
  if (!WriteI32(file_.stream(), kMapVersionCurrent)) {
    NuvLogMapWriteFailure(path);
    file_.Abandon();
    return false;
  }
  return true;
}

bool NuvMapFileWriter::Commit() {
  const WCHAR* path = file_.path();
  if (!file_.Commit()) {
    switch (file_.failure()) {
      case NuvDurableFileWriter::kClose:
        LogCloseFailure();
        break;
      case NuvDurableFileWriter::kRename:
        TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot replace state map file %ls, %x)\n", path,
                 static_cast<unsigned>(GetLastError()));
        break;
      default:
        TraceLog(nullptr, 2, TRACE_NONE, "Error: (Cannot write state map file %ls, %x)\n", path,
                 static_cast<unsigned>(GetLastError()));
        break;
    }
    return false;
  }
  // Only a warning: the new file is already in place, and false would tell the caller that the old
  // one was kept.
  if (!file_.folder_synced())
    TraceLog(nullptr, 3, TRACE_NONE, "Warning: (Could not sync the folder of state map file %ls, %x)\n", path,
             static_cast<unsigned>(GetLastError()));
  return true;
}

bool NuvDeleteMapFile(const WCHAR* path) {
  if (DeleteFileW(path)) {
    PlatformCommitFolderOf(path);
    return true;
  }
  DWORD e = GetLastError();
  // A missing file counts as deleted, so writing an empty map that never had a file succeeds.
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
// Spreads the key over all bits, because the table index uses only the low ones: 0x10000 and
// 0x20000 would otherwise both start at slot 0. The multiplications wrap modulo 2^32.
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
  // Doubling 0x80000000 wraps to 0, which this catches.
  if (capacity < capacity_) return false;
  uint64_t* slots = new (std::nothrow) uint64_t[capacity]();
  if (!slots) return false;
  for (uint32_t i = 0; i < capacity_; ++i) {
    if (!slots_[i]) continue;
    // Slots hold key + 1, hence the - 1. Each key is placed anew because the larger mask changes
    // its position.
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
  // Keeps the table at most half full, so a probe meets a free slot and ends. With capacity 1024,
  // the insert at count 512 gives 1026 and grows it to 2048.
  if ((count_ + 1) * 2 > capacity_ && !Grow()) {
    // Permanent, because this key is not recorded and a later kAbsent could be wrong.
    broken_ = true;
    return kUnknown;
  }
  // 64 bits wide, so key 0xFFFFFFFF becomes 0x100000000 instead of wrapping to the free mark 0.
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

// Called before the entry is added, so the line appears even if the add then fails. A negative id
// prints as its unsigned form: -2 is fffffffe.
void NuvLogCreatedUniqueId(uint32_t key) {
  TraceLog(nullptr, 8, TRACE_NONE, "Created unique id %x\n", static_cast<unsigned>(key));
}

void NuvLogExportFailed(int count) {
  TraceLog(nullptr, 2, TRACE_NONE, "NuvEmailMap::ExportUnmarked failed to initialise unmarked list, count = %d\n",
           count);
}
