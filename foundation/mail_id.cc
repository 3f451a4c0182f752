/*
 * Holds byte-string ids and map values in memory and moves them to and from streams. An id owns a
 * single allocator buffer; copying and reading fill a new buffer first and set pointer and length
 * only once it is complete, so a failure leaves the id empty. Derived values write the id first
 * and their own fields after it, and reading must keep that order. A failed read or write can
 * leave the record half done, so its caller must drop it.
 */
#include "foundation/mail_id.h"

#include <cstdio>
#include <cstring>

#include "foundation/system.h"
#include "foundation/trace.h"

namespace {

// Id bytes come from the MAPI allocator, so that ids can be handed to and
// taken from the message store as they are.
void* IdAlloc(uint32_t n) { return NuvMapiSession::Instance()->AllocateBuffer(n); }
void IdFree(void* p) { NuvMapiSession::Instance()->FreeBuffer(p); }

void LogNoMemoryForId() {
  TraceLog(nullptr, 1, TRACE_NONE, "NuvMailId::Deserialize - Failed to allocate memory for source key\n");
}

}  // namespace

// ---- NuvMailId --------------------------------------------------------------

void NuvMailId::Clear() {
  // Tests the pointer, not the length, because an id initialised with length 0 still owns a
  // buffer.
  if (data_) IdFree(data_);
  data_ = nullptr;
  length_ = 0;
}

bool NuvMailId::Initialize(uint32_t length, const void* bytes) {
  // Allocate before freeing: bytes may point into this id.
  uint8_t* p = static_cast<uint8_t*>(IdAlloc(length));
  if (!p) {
    Clear();
    TraceLog(nullptr, 2, TRACE_NONE, "NuvMailId::Initialize - Failed to allocate memory\n");
    return false;
  }
  if (length > 0) std::memcpy(p, bytes, length);
  // The old buffer goes only after the copy: Initialize(4, Data() + 2) on a 6-byte id still reads
  // live bytes.
  Clear();
  data_ = p;
  length_ = length;
  return true;
}

bool NuvMailId::Initialize(const NuvMailId& other) {
  // Without this test Clear would free the very bytes to be copied, and a self-copy would empty
  // the id.
  if (&other == this) return true;
  Clear();
  if (other.data_ == nullptr || other.length_ == 0) return true;
  uint8_t* p = static_cast<uint8_t*>(IdAlloc(other.length_));
  if (!p) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvMailId::Initialize - Failed to allocate memory, size %d\n",
             static_cast<int>(other.length_));
    return false;
  }
  std::memcpy(p, other.data_, other.length_);
  data_ = p;
  length_ = other.length_;
  return true;
}

bool NuvMailId::Serialize(NuvStream& file) const {
  if (!WriteU32(file, length_)) return false;
  return length_ == 0 || WriteBytes(file, data_, static_cast<int32_t>(length_));
}

bool NuvMailId::ReadIdBytes(NuvStream& file, uint32_t length) {
  Clear();
  if (!CountFits(file, length)) return false;  // cut off, or an absurd length
  uint8_t* p = static_cast<uint8_t*>(IdAlloc(length));
  if (!p) {
    LogNoMemoryForId();
    return false;
  }
  // p is not yet in data_, so a later Clear would not find it and a failed read must free it here.
  if (length > 0 && !ReadBytes(file, p, static_cast<int32_t>(length))) {
    IdFree(p);
    return false;
  }
  data_ = p;
  length_ = length;
  return true;
}

bool NuvMailId::Deserialize(NuvStream& file, int32_t /*map_version*/) {
  Clear();
  uint32_t length;
  if (!ReadU32(file, &length)) return false;
  if (length == 0) return true;
  return ReadIdBytes(file, length);
}

bool NuvMailId::Equals(const NuvMailId& other) const {
  if (length_ != other.length_) return false;
  // An empty id may or may not own a buffer, so data_ is not looked at when the length is 0.
  return length_ == 0 || std::memcmp(data_, other.data_, length_) == 0;
}

const char* NuvMailId::ToText(char* out, size_t size) const {
  if (!out || size == 0) return out;
  // snprintf returns the length it wanted even when it cuts: for a 20-byte id and size 4, n is 4
  // and out holds "(20", which the test below keeps.
  int n = std::snprintf(out, size, "(%u:", static_cast<unsigned>(length_));
  size_t used = n < 0 ? 0 : static_cast<size_t>(n);
  if (used + 2 > size) {  // not even room for ")": keep what fits
    out[size - 1] = 0;
    return out;
  }
  static const char kHex[] = "0123456789abcdef";
  // A byte is written only while its index + 10 is below the size, and only
  // while its two characters, ")" and the NUL still fit.
  for (uint32_t i = 0; i < length_ && i + 10 < size && used + 4 <= size; ++i) {
    // For a 20-byte id and size 16, used starts at 4 and five bytes bring it to 14; a sixth would
    // need 14 + 4 <= 16, so the loop ends and ")" and the NUL take the last two places.
    out[used++] = kHex[data_[i] >> 4];
    out[used++] = kHex[data_[i] & 0x0F];
  }
  out[used++] = ')';
  out[used] = 0;
  return out;
}

// ---- NuvMailIdEntry ---------------------------------------------------------

bool NuvMailIdEntry::Initialize(const NuvMailIdEntry& other) {
  // Set before the id copy, so a failed copy leaves an empty id with the new state.
  state = other.state;
  return NuvMailId::Initialize(static_cast<const NuvMailId&>(other));
}

bool NuvMailIdEntry::Serialize(NuvStream& file) const {
  return NuvMailId::Serialize(file) && WriteU32(file, state);
}

bool NuvMailIdEntry::Deserialize(NuvStream& file, int32_t map_version) {
  if (map_version != kMapVersionOlder) return NuvMailId::Deserialize(file, map_version) && ReadU32(file, &state);
  Clear();
  uint32_t w;
  if (!ReadU32(file, &w)) return false;
  // Bit 31 is tested first and wins over bit 30: W = 0xC0000010 gives state 0 and length 16,
  // 0x40000014 gives state 1 and length 20.
  state = (w & 0x80000000u) ? 0 : (w & 0x40000000u) ? 1 : kStatePlain;
  uint32_t length = w & 0xFFFFu;
  if (length == 0) return false;  // the older layout has no empty ids
  return ReadIdBytes(file, length);
}

// ---- NuvFolderEntry ---------------------------------------------------------

bool NuvFolderEntry::Initialize(const NuvMailId& id, int32_t parent) {
  folder = parent;
  return NuvMailId::Initialize(id);
}

bool NuvFolderEntry::Initialize(uint32_t length, const void* bytes, int32_t parent) {
  folder = parent;
  return NuvMailId::Initialize(length, bytes);
}

bool NuvFolderEntry::Assign(const NuvFolderEntry& other) {
  folder = other.folder;
  return NuvMailId::Initialize(static_cast<const NuvMailId&>(other));
}

bool NuvFolderEntry::Serialize(NuvStream& file) const {
  return NuvMailId::Serialize(file) && WriteI32(file, folder);
}

bool NuvFolderEntry::Deserialize(NuvStream& file, int32_t /*map_version*/) {
  return NuvMailId::Deserialize(file, kMapVersionCurrent) && ReadI32(file, &folder);
}

// ---- NuvApptInfoBase / NuvApptInfo -------------------------------------------

bool NuvApptInfoBase::Assign(const NuvApptInfoBase& other) {
  change_count = other.change_count;
  state_hash = other.state_hash;
  deleted = other.deleted;
  flag = other.flag;
  // Plain fields only, so this cannot fail; NuvMapTraits copies a NuvApptInfo's object_id
  // separately.
  return true;
}

// Nine bytes, 4 + 4 + 1. The flag is left out, so Deserialize keeps whatever flag the object had.
bool NuvApptInfoBase::Serialize(NuvStream& file) const {
  return WriteI32(file, change_count) && WriteU32(file, state_hash) && WriteU8(file, deleted);
}

bool NuvApptInfoBase::Deserialize(NuvStream& file, int32_t /*map_version*/) {
  return ReadI32(file, &change_count) && ReadU32(file, &state_hash) && ReadU8(file, &deleted);
}

void NuvApptInfoBase::Log() const {
  std::printf("NuvApptInfoBase::Log: %d 0x%x %d ", static_cast<int>(change_count), static_cast<unsigned>(state_hash),
              static_cast<int>(deleted));
}

bool NuvApptInfo::Serialize(NuvStream& file) const {
  return NuvApptInfoBase::Serialize(file) && WriteU32(file, object_id);
}

bool NuvApptInfo::Deserialize(NuvStream& file, int32_t map_version) {
  return NuvApptInfoBase::Deserialize(file, map_version) && ReadU32(file, &object_id);
}
