// TovOwnerApptIdMap: for meetings, which owner appointment id the server gave
// to which global object id, so that a later message about the same meeting
// can carry the id back. Keys are the owner appointment ids, values the
// global object ids as byte strings, in insertion order; at most
// kMaxEntries, the oldest dropped first.
//
// File (the map file of foundation/map_file.h, little-endian):
//   offset 0  u32 version 0x00100000
//   then per entry, in list order:
//             u32 key (the owner appointment id)
//             u32 n, then the n bytes of the global object id
// An empty map deletes its file. The caller writes the file after a put.
//
// The mail store owns the map; the calendar synchroniser borrows it. One
// thread (the controller's).
#pragma once

#include <cstdint>

#include "foundation/char_vector.h"
#include "foundation/map_file.h"
#include "platform/types.h"

class TovOwnerApptIdMap : public NuvMap<NuvCharVector> {
 public:
  static constexpr int32_t kMaxEntries = 256;
  static constexpr int32_t kNoOwnerApptId = -1;

  // path: the map file's full path (copied; a path too long leaves it empty,
  // and the file operations then fail).
  explicit TovOwnerApptIdMap(const WCHAR* path);

  // Appends (global_id, owner_appt_id); a key already present keeps its old
  // bytes. Then drops the oldest entries down to kMaxEntries.
  void PutOwnerApptId(const NuvCharVector& global_id, int32_t owner_appt_id);
  // The key of the first entry holding exactly these bytes (two empty ids
  // match), or kNoOwnerApptId.
  int32_t GetOwnerApptId(const NuvCharVector& global_id) const;
  // Some entry holds exactly these bytes.
  bool ContainsBytes(const NuvCharVector& global_id) const { return Contains(global_id); }

  bool WriteFile() const;
  // False for a missing file and for damage (the records before it stay).
  bool ReadFile();
  const WCHAR* path() const { return path_; }

 private:
  WCHAR path_[MAX_PATH + 1];
};
