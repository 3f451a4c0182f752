// A file that appears whole or not at all, for the map files and the queued
// message files: the bytes go to a temp file of the caller's naming in the
// same folder (made new, never written through), which is then flushed and
// synced, closed, renamed over the final name, and the folder synced so the
// rename survives a power cut. On any failure before the rename the temp file
// is deleted and whatever held the final name stays as it was.
//
// One object per write, used by one thread.
#pragma once

#include <cstdio>

#include "foundation/stream.h"
#include "platform/types.h"

class NuvDurableFileWriter {
 public:
  // The step that failed, for the caller's own log line.
  enum Failure { kNoFailure, kName, kOpen, kCommit, kClose, kRename };

  NuvDurableFileWriter();
  ~NuvDurableFileWriter();  // abandons an uncommitted temp file
  NuvDurableFileWriter(const NuvDurableFileWriter&) = delete;
  NuvDurableFileWriter& operator=(const NuvDurableFileWriter&) = delete;

  // Creates temp_path anew (a stale one from a crash is deleted first) for
  // writing; path is the name it will take. False, with failure() and the
  // last error set, when a name does not fit or the file cannot be made.
  bool Open(const WCHAR* path, const WCHAR* temp_path);
  // Valid between a successful Open and Commit or Abandon.
  NuvStream& stream() { return *stream_; }
  // Commits, closes and renames the temp file over path, then syncs the
  // folder. False, with failure() and the last error set, when the content
  // is not in place (the temp file is then gone). True with folder_synced()
  // false when only the folder sync failed: the content is in place, only the
  // rename's durability is in doubt.
  bool Commit();
  // Closes and deletes the temp file.
  void Abandon();

  Failure failure() const { return failure_; }
  bool folder_synced() const { return folder_synced_; }
  const WCHAR* path() const { return path_; }

 private:
  bool Fail(Failure failure);
  FILE* file_ = nullptr;
  NuvFileStream* stream_ = nullptr;
  Failure failure_ = kNoFailure;
  bool folder_synced_ = false;
  WCHAR path_[MAX_PATH + 1];
  WCHAR temp_path_[MAX_PATH + 5];
};
