// Keyed maps and their map files.
//
// NuvMap<V> maps a 32-bit key to a value in insertion order: a circular list
// walked from the head for every lookup; keys are unique. Its file, the
// StateMapFile (little-endian, no padding):
//
//   offset 0   u32 version 0x00100000 (bytes 00 00 10 00)
//   offset 4   record 1: u32 key, then the value in its current layout
//   ...        further records, key then value, to the end of the file
//
// The older layout has no version word: the file starts with the first key
// and e-mail values use their older layout (foundation/mail_id.h). Only a
// first word of exactly 0x00100000 means the current layout; a map read from
// either layout is written back in the current one.
//
// Writing is all or nothing: the records go to name + ".tmp", every write,
// the flush and the sync are checked, and the temp file is then renamed over
// the map file. On any failure the temp file is deleted, the old file stays
// as it was, and the writer reports false. An empty map deletes its file.
//
// Reading keeps the records before any damage and reports false for damage:
// a value that cannot be read, a record cut off, or a key already present
// (the first record with a key wins). A missing or empty file is false with
// nothing read.
//
// Marks (NuvEmailMap) live in memory only. One thread (the controller's).
#pragma once

#include <cstdint>
#include <new>

#include "foundation/char_vector.h"
#include "foundation/durable_file.h"
#include "foundation/linked_set.h"
#include "foundation/mail_id.h"
#include "foundation/mail_id_source.h"
#include "foundation/stream.h"
#include "foundation/vector.h"
#include "platform/types.h"

// Draws from an id source before a new key is given up on: a source that
// keeps returning ids already held must not hang the controller's one thread.
constexpr int kMaxIdDraws = 1000;

// ---- Value traits -------------------------------------------------------------
// How a map copies, compares (NuvMap::Contains), writes and reads its values.

template <typename V>
struct NuvMapValueIo {
  static bool Write(const V& v, NuvStream& file) { return v.Serialize(file); }
  static bool Read(V& v, NuvStream& file, int32_t map_version) { return v.Deserialize(file, map_version); }
};

template <typename V>
struct NuvMapTraits;

template <>
struct NuvMapTraits<NuvMailIdEntry> : NuvMapValueIo<NuvMailIdEntry> {
  static bool Copy(NuvMailIdEntry& to, const NuvMailIdEntry& from) { return to.Initialize(from); }
  static bool Matches(const NuvMailIdEntry& a, const NuvMailIdEntry& b) { return a.Equals(b); }
};

template <>
struct NuvMapTraits<NuvFolderEntry> : NuvMapValueIo<NuvFolderEntry> {
  static bool Copy(NuvFolderEntry& to, const NuvFolderEntry& from) { return to.Assign(from); }
  static bool Matches(const NuvFolderEntry& a, const NuvFolderEntry& b) { return a.Equals(b); }
};

template <>
struct NuvMapTraits<NuvApptInfo> : NuvMapValueIo<NuvApptInfo> {
  static bool Copy(NuvApptInfo& to, const NuvApptInfo& from) {
    to.object_id = from.object_id;
    return to.Assign(from);
  }
  static bool Matches(const NuvApptInfo& a, const NuvApptInfo& b) { return a.object_id == b.object_id; }
};

// The owner-id map's value: a byte string in its version-6 form (u32 size,
// then the bytes).
template <>
struct NuvMapTraits<NuvCharVector> {
  static bool Copy(NuvCharVector& to, const NuvCharVector& from) { return to.Assign(from.data(), from.size()); }
  static bool Matches(const NuvCharVector& a, const NuvCharVector& b) { return a.Equals(b); }
  static bool Write(const NuvCharVector& v, NuvStream& file) { return v.Serialize(file, 6) == 0; }
  static bool Read(NuvCharVector& v, NuvStream& file, int32_t) { return v.Deserialize(file, 6) == 0; }
};

// ---- File machinery shared by every map -----------------------------------------

class NuvMapKeyIndex;

// Reads one map file: the open, its size, the little-endian words and the
// close, with the map's trace lines.
class NuvMapFileReader {
 public:
  NuvMapFileReader();
  ~NuvMapFileReader();
  NuvMapFileReader(const NuvMapFileReader&) = delete;
  NuvMapFileReader& operator=(const NuvMapFileReader&) = delete;

  // False (with the warning line) when the file does not open.
  bool Open(const WCHAR* path);
  NuvStream& stream();
  bool AtEnd() const;
  // A whole u32, or false (also for a word cut off at the end).
  bool ReadWord(uint32_t* word);
  // False (with the error line) when the close fails.
  bool Close();

 private:
  NuvFileStream* stream_;
};

// Writes one map file through its temp file (name + ".tmp").
class NuvMapFileWriter {
 public:
  NuvMapFileWriter() = default;
  ~NuvMapFileWriter() = default;  // the file writer abandons an uncommitted temp file
  NuvMapFileWriter(const NuvMapFileWriter&) = delete;
  NuvMapFileWriter& operator=(const NuvMapFileWriter&) = delete;

  // Opens path + ".tmp" for writing and writes the version word.
  bool Open(const WCHAR* path);
  NuvStream& stream() { return file_.stream(); }
  // Flushes, syncs, closes and renames the temp file over the map file.
  bool Commit();

 private:
  NuvDurableFileWriter file_;
};

// Deletes a map file (an empty map); true when it is gone.
bool NuvDeleteMapFile(const WCHAR* path);
// Logs a record that could not be written (the temp file is then dropped).
void NuvLogMapWriteFailure(const WCHAR* path);

// Keys seen while one file is read, so that reading stays linear in the
// number of records. Falls back to "unknown" (the caller walks the list)
// when it cannot grow.
class NuvMapKeyIndex {
 public:
  NuvMapKeyIndex() = default;
  ~NuvMapKeyIndex();
  NuvMapKeyIndex(const NuvMapKeyIndex&) = delete;
  NuvMapKeyIndex& operator=(const NuvMapKeyIndex&) = delete;

  enum Answer { kAbsent, kPresent, kUnknown };
  // Records key; kPresent when it was already recorded.
  Answer Insert(uint32_t key);

 private:
  bool Grow();
  uint64_t* slots_ = nullptr;  // key + 1; 0 is a free slot
  uint32_t capacity_ = 0;      // a power of two
  uint32_t count_ = 0;
  bool broken_ = false;
};

// ---- NuvMap -------------------------------------------------------------------

template <typename V>
struct NuvMapEntry {
  uint32_t key = 0;
  V value;
};

template <typename V, typename TRAITS = NuvMapTraits<V>>
class NuvMap {
 public:
  typedef NuvListNode<NuvMapEntry<V>> Node;

  explicit NuvMap(TovPaldMailIdSource* id_source = nullptr) : id_source_(id_source) {}
  virtual ~NuvMap() = default;  // the list frees its nodes
  NuvMap(const NuvMap&) = delete;
  NuvMap& operator=(const NuvMap&) = delete;

  // Appends a copy of value under key (flags other than the appointment's
  // seen mark are not copied). False, with the map unchanged, when the key is
  // held or the copy fails.
  virtual bool Add(const V& value, uint32_t key) {
    if (FindNode(key)) return false;
    Node* n = list_.NewNode();
    if (!n) return false;
    if (!TRAITS::Copy(n->value.value, value)) {
      list_.DeleteNode(n);
      return false;
    }
    n->value.key = key;
    list_.Link(n);
    return true;
  }

  // True when a value matches (ids, object ids or bytes, by the value type).
  virtual bool Contains(const V& value) const { return FindNodeByValue(value) != nullptr; }

  bool IsEmpty() const { return list_.IsEmpty(); }
  int32_t Count() const { return list_.Count(); }
  Node* Head() const { return list_.Head(); }
  Node* Next(const Node* n) const { return list_.Next(n); }
  // A map in memory is always of the current layout, whatever it was read from.
  int32_t version() const { return kMapVersionCurrent; }
  TovPaldMailIdSource* id_source() const { return id_source_; }

  Node* FindNode(uint32_t key) const {
    for (Node* n = Head(); n; n = Next(n))
      if (n->value.key == key) return n;
    return nullptr;
  }
  V* Find(uint32_t key) const {
    Node* n = FindNode(key);
    return n ? &n->value.value : nullptr;
  }
  // The first node whose value matches, in list order.
  Node* FindNodeByValue(const V& value) const {
    for (Node* n = Head(); n; n = Next(n))
      if (TRAITS::Matches(n->value.value, value)) return n;
    return nullptr;
  }
  bool FindKey(const V& value, uint32_t* key) const {
    Node* n = FindNodeByValue(value);
    if (n && key) *key = n->value.key;
    return n != nullptr;
  }
  bool Remove(uint32_t key) {
    Node* n = FindNode(key);
    if (!n) return false;
    list_.Erase(n);
    return true;
  }
  void RemoveAll() { list_.RemoveAll(false); }
  void EraseNode(Node* n) { list_.Erase(n); }

  // A key for a new entry: drawn from the id source until one is nonzero and
  // not yet held, at most kMaxIdDraws times. False (logged) when none came.
  bool DrawUnusedKey(uint32_t* key) const;

  bool WriteMapFile(const WCHAR* path) const;
  bool ReadMapFile(const WCHAR* path);

 protected:
  NuvLinkedList<NuvMapEntry<V>> list_;
  TovPaldMailIdSource* id_source_;

 private:
  // Reads one value into a fresh node and links it under key unless the key
  // is held; *read_ok false when the value could not be read.
  bool ReadRecord(NuvMapFileReader& reader, uint32_t key, int32_t map_version, NuvMapKeyIndex& index, bool* read_ok);
};

void NuvLogNoFreeKey(int draws);
void NuvLogOlderMapFile(const WCHAR* path);

template <typename V, typename TRAITS>
bool NuvMap<V, TRAITS>::DrawUnusedKey(uint32_t* key) const {
  if (!id_source_) {
    NuvLogNoFreeKey(0);
    return false;
  }
  for (int i = 0; i < kMaxIdDraws; ++i) {
    uint32_t k = static_cast<uint32_t>(id_source_->NextSendMailId());
    if (k != 0 && !FindNode(k)) {
      *key = k;
      return true;
    }
  }
  NuvLogNoFreeKey(kMaxIdDraws);
  return false;
}

template <typename V, typename TRAITS>
bool NuvMap<V, TRAITS>::WriteMapFile(const WCHAR* path) const {
  if (IsEmpty()) return NuvDeleteMapFile(path);
  NuvMapFileWriter writer;
  if (!writer.Open(path)) return false;
  NuvStream& file = writer.stream();
  for (Node* n = Head(); n; n = Next(n)) {
    if (!WriteU32(file, n->value.key) || !TRAITS::Write(n->value.value, file)) {
      NuvLogMapWriteFailure(path);
      return false;  // the writer drops the temp file
    }
  }
  return writer.Commit();
}

template <typename V, typename TRAITS>
bool NuvMap<V, TRAITS>::ReadRecord(NuvMapFileReader& reader, uint32_t key, int32_t map_version,
                                   NuvMapKeyIndex& index, bool* read_ok) {
  Node* n = list_.NewNode();
  if (!n) {
    *read_ok = false;
    return false;
  }
  // Read straight into the node: the same as reading a value and adding a
  // copy of it, without the copy.
  *read_ok = TRAITS::Read(n->value.value, reader.stream(), map_version);
  if (!*read_ok) {
    list_.DeleteNode(n);
    return false;
  }
  NuvMapKeyIndex::Answer seen = index.Insert(key);
  if (seen == NuvMapKeyIndex::kPresent || (seen == NuvMapKeyIndex::kUnknown && FindNode(key))) {
    list_.DeleteNode(n);
    return false;
  }
  n->value.key = key;
  list_.Link(n);
  return true;
}

template <typename V, typename TRAITS>
bool NuvMap<V, TRAITS>::ReadMapFile(const WCHAR* path) {
  NuvMapFileReader reader;
  if (!reader.Open(path)) return false;
  uint32_t word;
  if (!reader.ReadWord(&word)) {  // an empty file
    reader.Close();
    return false;
  }
  NuvMapKeyIndex index;
  for (Node* n = Head(); n; n = Next(n)) index.Insert(n->value.key);

  // Without the version word, the first word read is already the first key.
  const int32_t map_version = static_cast<int32_t>(word) == kMapVersionCurrent ? kMapVersionCurrent : kMapVersionOlder;
  if (map_version == kMapVersionOlder) NuvLogOlderMapFile(path);
  bool have_key = map_version == kMapVersionOlder;
  uint32_t key = word;
  bool ok = true;
  while (have_key || !reader.AtEnd()) {
    if (!have_key && !reader.ReadWord(&key)) {  // a key cut off
      ok = false;
      break;
    }
    have_key = false;
    bool read_ok = true;
    if (!ReadRecord(reader, key, map_version, index, &read_ok)) ok = false;
    if (!read_ok) break;
  }
  if (!reader.Close()) ok = false;
  return ok;
}

// ---- NuvEmailMap ----------------------------------------------------------------
// The e-mail and sent maps (values NuvMailIdEntry) and the folder map
// (NuvFolderEntry: ExportUnmarked and ClearMarks only).

template <typename V>
class NuvEmailMap : public NuvMap<V> {
 public:
  typedef typename NuvMap<V>::Node Node;
  using NuvMap<V>::NuvMap;

  // The value of the entry holding an id equal to entry's, marked. When there
  // is none, entry is first added under a fresh key from the id source. Null
  // when no key could be drawn or the add failed.
  virtual V* GetOrCreateUniqueId(const V& entry);

  // True only when an entry with this id exists and its state changed.
  bool SetState(const NuvMailId& id, uint32_t state) { return SetNodeState(FindById(id), state); }
  bool SetStateByKey(uint32_t key, uint32_t state) { return SetNodeState(this->FindNode(key), state); }
  // 0 when there is no such key.
  uint32_t GetStateByKey(uint32_t key) const {
    Node* n = this->FindNode(key);
    return n ? n->value.value.state : 0;
  }

  void MarkNonPlain() {
    for (Node* n = this->Head(); n; n = this->Next(n))
      if (n->value.value.state != NuvMailIdEntry::kStatePlain) n->value.value.marked = 1;
  }
  // Marks the phantoms: entries without an id.
  void MarkEmptyIds() {
    for (Node* n = this->Head(); n; n = this->Next(n))
      if (n->value.value.IsEmpty()) n->value.value.marked = 1;
  }
  void ClearMarks() {
    for (Node* n = this->Head(); n; n = this->Next(n)) n->value.value.marked = 0;
  }
  void RemoveMarked() {
    Node* n = this->Head();
    while (n) {
      Node* next = this->Next(n);
      if (n->value.value.marked) this->EraseNode(n);
      n = next;
    }
  }
  bool IsMarked(uint32_t key) const {
    Node* n = this->FindNode(key);
    return n && n->value.value.marked;
  }
  bool IsDownloadRequested(const NuvMailId& id) const {
    Node* n = FindById(id);
    return n && n->value.value.download_requested;
  }
  void SetDownloadRequested(const NuvMailId& id, bool flag) {
    Node* n = FindById(id);
    if (n) n->value.value.download_requested = flag ? 1 : 0;
  }

  // The keys of the unmarked entries in list order (out emptied first).
  bool ExportUnmarked(NuvU32Vector& out) const;

  Node* FindById(const NuvMailId& id) const {
    for (Node* n = this->Head(); n; n = this->Next(n))
      if (n->value.value.Equals(id)) return n;
    return nullptr;
  }

 private:
  static bool SetNodeState(Node* n, uint32_t state) {
    if (!n || n->value.value.state == state) return false;
    n->value.value.state = state;
    return true;
  }
};

void NuvLogCreatedUniqueId(uint32_t key);
void NuvLogExportFailed(int count);

template <typename V>
V* NuvEmailMap<V>::GetOrCreateUniqueId(const V& entry) {
  Node* n = FindById(entry);
  if (!n) {
    uint32_t key;
    if (!this->DrawUnusedKey(&key)) return nullptr;
    NuvLogCreatedUniqueId(key);
    if (!this->Add(entry, key)) return nullptr;
    n = this->FindNode(key);
  }
  n->value.value.marked = 1;
  return &n->value.value;
}

template <typename V>
bool NuvEmailMap<V>::ExportUnmarked(NuvU32Vector& out) const {
  out.Clear();
  int32_t count = 0;
  for (Node* n = this->Head(); n; n = this->Next(n))
    if (!n->value.value.marked) ++count;
  if (count == 0) return true;
  if (!out.SetSize(count)) {
    NuvLogExportFailed(count);
    return false;
  }
  int32_t i = 0;
  for (Node* n = this->Head(); n; n = this->Next(n))
    if (!n->value.value.marked) out[i++] = n->value.key;
  return true;
}

// The map instances of the mail store and the calendar synchroniser.
typedef NuvEmailMap<NuvMailIdEntry> NuvMailIdMap;
typedef NuvEmailMap<NuvFolderEntry> NuvFolderMap;

class NuvAppointmentMap : public NuvMap<NuvApptInfo> {
 public:
  using NuvMap<NuvApptInfo>::NuvMap;
};
