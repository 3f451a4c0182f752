// Mail ids and the values of the keyed maps (foundation/map_file.h).
//
// A mail is known on the device by a byte-string id (a MAPI source key or
// entry id), NuvMailId, whose bytes come from the MAPI allocator. The map
// values and their layouts in a map file, after each record's u32 key (all
// little-endian, no padding):
//
//   NuvMailIdEntry  current: u32 length; length bytes (none when 0); u32 state
//                   older (files without the version word): u32 W, then
//                   (W & 0xFFFF) bytes; state 0 when bit 31 of W is set, else
//                   1 when bit 30 is set, else 2; bits 16..29 ignored; an
//                   older id of length 0 is refused
//   NuvFolderEntry  u32 length; length bytes; u32 folder value (both layouts)
//   NuvApptInfo     u32 change count; u32 state hash; u8 deleted;
//                   u32 object id (13 bytes, both layouts)
//
// Readers refuse a length that the file cannot hold before they allocate,
// and an id cut off inside its bytes. The marked and download-requested
// flags, and the appointment's flag, live in memory only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/stream.h"

// Map version that selects the older layout when reading values.
constexpr int32_t kMapVersionOlder = -1;
// Version word at the start of every map file of the current layout.
constexpr int32_t kMapVersionCurrent = 0x00100000;

class NuvMailId {
 public:
  NuvMailId() = default;
  virtual ~NuvMailId() { Clear(); }
  NuvMailId(const NuvMailId&) = delete;
  NuvMailId& operator=(const NuvMailId&) = delete;

  virtual bool Serialize(NuvStream& file) const;
  virtual bool Deserialize(NuvStream& file, int32_t map_version);
  // Copies length bytes (an allocation is made also for length 0).
  virtual bool Initialize(uint32_t length, const void* bytes);
  // Copies another id; an empty one leaves this id empty.
  bool Initialize(const NuvMailId& other);
  void Clear();

  const uint8_t* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  // Same length and bytes; two empty ids are equal.
  bool Equals(const NuvMailId& other) const;
  // "(%d:" with the length, the bytes in hex while a byte's index + 10 is
  // below size and they fit, ")". Never
  // writes past size bytes and always terminates (size > 0). Returns out.
  const char* ToText(char* out, size_t size) const;

 protected:
  // Reads length bytes into a fresh allocation; the id stays empty on failure.
  bool ReadIdBytes(NuvStream& file, uint32_t length);

 private:
  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
};

// Value of the e-mail and sent maps.
class NuvMailIdEntry : public NuvMailId {
 public:
  // State 2 is a plain mail (unread in the e-mail map).
  static constexpr uint32_t kStatePlain = 2;

  NuvMailIdEntry() = default;
  explicit NuvMailIdEntry(uint32_t initial_state) : state(initial_state) {}

  bool Serialize(NuvStream& file) const override;
  bool Deserialize(NuvStream& file, int32_t map_version) override;
  using NuvMailId::Initialize;
  // Copies the id and the state, not the flags.
  bool Initialize(const NuvMailIdEntry& other);

  uint32_t state = 0;
  uint8_t marked = 0;
  uint8_t download_requested = 0;
};

// A folder's MAPI entry id with a marked flag.
class NuvFolderId : public NuvMailId {
 public:
  uint8_t marked = 0;
};

// Value of the folder map: the folder's entry id and the parent's server
// folder number (-1 for a folder directly under the top of the tree).
class NuvFolderEntry : public NuvFolderId {
 public:
  bool Serialize(NuvStream& file) const override;
  bool Deserialize(NuvStream& file, int32_t map_version) override;
  using NuvMailId::Initialize;
  bool Initialize(const NuvMailId& id, int32_t parent);
  bool Initialize(uint32_t length, const void* bytes, int32_t parent);
  // Copies the id and the folder value, not the marked flag.
  bool Assign(const NuvFolderEntry& other);

  int32_t folder = -1;
};

// Value of the appointment map.
class NuvApptInfoBase {
 public:
  virtual ~NuvApptInfoBase() = default;

  virtual bool Serialize(NuvStream& file) const;
  virtual bool Deserialize(NuvStream& file, int32_t map_version);
  virtual void Log() const;
  // Copies change count, state hash, deleted and the flag.
  bool Assign(const NuvApptInfoBase& other);

  uint8_t flag = 0;  // the seen mark; never stored
  int32_t change_count = 0;
  uint32_t state_hash = 0;
  uint8_t deleted = 0;
};

class NuvApptInfo : public NuvApptInfoBase {
 public:
  bool Serialize(NuvStream& file) const override;
  bool Deserialize(NuvStream& file, int32_t map_version) override;

  uint32_t object_id = 0;  // the record in the appointments database
};
