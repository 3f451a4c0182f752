/*
 * Adapts a generic key-and-bytes map to signed owner appointment ids. Puts append at the tail and
 * trim from the head, lookups search by value, and both file operations reuse the path stored at
 * construction, failing at once when it is empty.
 */
#include "calendar/owner_appt_id_map.h"

#include "foundation/trace.h"
#include "platform/wide_text.h"

TovOwnerApptIdMap::TovOwnerApptIdMap(const WCHAR* path) {
  path_[0] = 0;
  if (path && !WStrCopyN(path_, path, MAX_PATH + 1)) path_[0] = 0;
}

void TovOwnerApptIdMap::PutOwnerApptId(const NuvCharVector& global_id, int32_t owner_appt_id) {
  TraceLog(nullptr, 8, TRACE_NONE, "TovOwnerApptIdMap::PutOwnerApptId - Creating mapping for OwnerApptId %d\n",
           owner_appt_id);
  // The cast keeps the bits, so -5 is stored as 0xFFFFFFFB and GetOwnerApptId casts it back to -5.
  Add(global_id, static_cast<uint32_t>(owner_appt_id));  // refused for a key already held
  // The head is the oldest entry, and the first one holding its own bytes.
  while (Count() > kMaxEntries) EraseNode(Head());
}

int32_t TovOwnerApptIdMap::GetOwnerApptId(const NuvCharVector& global_id) const {
  uint32_t key;
  if (!FindKey(global_id, &key)) {
    TraceLog(nullptr, 8, TRACE_NONE, "TovOwnerApptIdMap::GetOwnerApptId - No OwnerApptId found\n");
    return kNoOwnerApptId;
  }
  TraceLog(nullptr, 8, TRACE_NONE, "TovOwnerApptIdMap::GetOwnerApptId - Got OwnerApptId %d\n",
           static_cast<int32_t>(key));
  return static_cast<int32_t>(key);
}

bool TovOwnerApptIdMap::WriteFile() const { return path_[0] && WriteMapFile(path_); }

bool TovOwnerApptIdMap::ReadFile() { return path_[0] && ReadMapFile(path_); }
