// The message store's objects over device.db.
//
// Tables (foreign keys are off in device.db: a deletion removes its children
// itself, in the same transaction):
//   mapi_stores    a store: its uid, display name, standard folders and the
//                  arrival counter that orders the rows of contents tables
//   mapi_objects   folders (3), messages (5), recipients (6) and attachments
//                  (7); parent is the folder or message above; fold is a
//                  folder's name with ASCII letters folded; num is a
//                  recipient's row id or an attachment's number
//   mapi_props     one row per stored property: numbers in ival, text (UTF-16
//                  units, no terminator) and bytes in bval
//   mapi_named_props, mapi_notifications, mapi_advises: named property ids
//                  per store, the journal, and who listens (mapi_notify.cc)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <new>

#include "platform/mapi_alloc_control.h"
#include "platform/clock.h"
#include "platform/mapi.h"
#include "platform/mapi_control.h"
#include "platform/mapi_internal.h"
#include "platform/standin_script.h"
#include "platform/wide_text.h"

// Every statement is IF NOT EXISTS, so running the schema over an existing database changes
// nothing. AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one. That
// matters because object ids live on in entry ids that callers hold, and seq and advise ids serve
// as cursors and connections. The index on parent, type and arrival matches the order of the
// contents tables.
const DeviceDbSchema kMapiSchema = {
    "mapi",
    "CREATE TABLE IF NOT EXISTS mapi_stores(id INTEGER PRIMARY KEY AUTOINCREMENT, uid BLOB NOT NULL UNIQUE,"
    " name BLOB NOT NULL, root INTEGER NOT NULL DEFAULT 0, subtree INTEGER NOT NULL DEFAULT 0,"
    " inbox INTEGER NOT NULL DEFAULT 0, outbox INTEGER NOT NULL DEFAULT 0, sent INTEGER NOT NULL DEFAULT 0,"
    " deleted INTEGER NOT NULL DEFAULT 0, drafts INTEGER NOT NULL DEFAULT 0, arrival INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS mapi_objects(id INTEGER PRIMARY KEY AUTOINCREMENT, store INTEGER NOT NULL,"
    " type INTEGER NOT NULL, parent INTEGER NOT NULL, fold BLOB, num INTEGER NOT NULL DEFAULT 0,"
    " arrival INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS mapi_objects_parent ON mapi_objects(parent, type, arrival);"
    "CREATE INDEX IF NOT EXISTS mapi_objects_store ON mapi_objects(store);"
    "CREATE TABLE IF NOT EXISTS mapi_props(object INTEGER NOT NULL, tag INTEGER NOT NULL, ival INTEGER,"
    " bval BLOB, PRIMARY KEY(object, tag)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS mapi_named_props(store INTEGER NOT NULL, guid BLOB NOT NULL, name BLOB NOT NULL,"
    " id INTEGER NOT NULL, PRIMARY KEY(store, guid, name), UNIQUE(store, id));"
    "CREATE TABLE IF NOT EXISTS mapi_notifications(seq INTEGER PRIMARY KEY AUTOINCREMENT, store INTEGER NOT NULL,"
    " event INTEGER NOT NULL, type INTEGER NOT NULL, object INTEGER NOT NULL, parent INTEGER NOT NULL,"
    " old_parent INTEGER NOT NULL, tags BLOB);"
    "CREATE INDEX IF NOT EXISTS mapi_notifications_store ON mapi_notifications(store, seq);"
    "CREATE TABLE IF NOT EXISTS mapi_advises(id INTEGER PRIMARY KEY AUTOINCREMENT, store INTEGER NOT NULL,"
    " pid INTEGER NOT NULL, start_time INTEGER NOT NULL, mask INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mapi_advises_store ON mapi_advises(store);"};

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIFolder = {0x0002030C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMessage = {0x00020307, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IAttachment = {0x00020308, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMsgStore = {0x00020306, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPITable = {0x00020301, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIAdviseSink = {0x00020302, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID PS_MAPI = {0x00020328, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

std::atomic<size_t> g_live_objects{0};

// The order is relied on. CreateStore makes the folders in this order, so a parent must come
// before its children, and loops that start at kSubtree skip the root. The arrays below and
// StoreRow::folders are indexed by it, and LoadStore reads the columns in the same order.
enum StandardFolder { kRoot, kSubtree, kInbox, kOutbox, kSent, kDeleted, kDrafts, kStandardCount };
const char* const kStandardColumns[kStandardCount] = {"root", "subtree", "inbox", "outbox", "sent", "deleted", "drafts"};
const char16_t* const kStandardNames[kStandardCount] = {u"", u"Top of Information Store", u"Inbox", u"Outbox",
                                                         u"Sent Items", u"Deleted Items", u"Drafts"};
// The store property that answers with each folder's entry id. The root has none, hence the 0 in
// its place.
const ULONG kStandardTags[kStandardCount] = {0,
                                             PR_IPM_SUBTREE_ENTRYID,
                                             PR_SERVER_FOLDER0_ENTRYID_FIXED,
                                             PR_IPM_OUTBOX_ENTRYID,
                                             PR_IPM_SENTMAIL_ENTRYID,
                                             PR_IPM_WASTEBASKET_ENTRYID,
                                             PR_DRAFTS_ENTRYID_FIXED};
// Counted in UTF-16 units, not bytes. It sizes the stack buffers for folded names, so a name from
// a caller has to be measured against it before FoldName runs.
constexpr size_t kMaxFolderName = 256;
// Values asked for in one GetProps or one table's columns at most.
constexpr ULONG kMaxTagsPerCall = 4096;

// A store's row as it was when an object was opened. Each Ref carries a copy, so entry ids can be
// written without another query. The copies stay right because nothing here changes the uid or the
// folder ids once CreateStore has committed.
struct StoreRow {
  int64_t id = 0;
  MapiUid uid{};
  int64_t folders[kStandardCount] = {};
};

// Where an open object lives. object 0 is the store itself.
struct Ref {
  StoreRow store;
  int64_t object = 0;
  ULONG type = MAPI_STORE;
};

// A small growable array without exceptions.
template <typename T>
struct PodArray {
  T* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  PodArray() = default;
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;
  ~PodArray() { free(items); }
  // Doubles from 16. When realloc fails the array stays as it was, so the items already pushed
  // remain valid and the destructor still frees them. Growth moves the items as raw bytes, so T
  // has to be trivially copyable.
  bool Push(const T& v) {
    if (count == capacity) {
      size_t cap = capacity ? capacity * 2 : 16;
      T* p = static_cast<T*>(realloc(items, cap * sizeof(T)));
      if (!p) return false;
      items = p;
      capacity = cap;
    }
    items[count++] = v;
    return true;
  }
};

// Serves both lookups below, which share one column order: id, uid, then the standard folders from
// column 2 on. The key bound is the uid when one is given, else the id. A row whose uid is not 16
// bytes counts as not found, which keeps the copy within its bounds. On false the caller has to
// ask the transaction whether the row was missing or the database failed.
bool LoadStore(DeviceDbTransaction& txn, const char* where_sql, int64_t id, const MapiUid* uid, StoreRow* out) {
  DeviceDbStatement st(txn, where_sql);
  if (uid) st.BindBlob(1, uid->bytes, kMapiUidSize);
  else st.BindInt(1, id);
  if (!st.Step() || st.ColumnBytes(1) != kMapiUidSize) return false;
  out->id = st.ColumnInt(0);
  memcpy(out->uid.bytes, st.ColumnBlob(1), kMapiUidSize);
  for (int i = 0; i < kStandardCount; ++i) out->folders[i] = st.ColumnInt(2 + i);
  return true;
}

bool LoadStoreById(DeviceDbTransaction& txn, int64_t id, StoreRow* out) {
  static const char sql[] =
      "SELECT id, uid, root, subtree, inbox, outbox, sent, deleted, drafts FROM mapi_stores WHERE id = ?1";
  return LoadStore(txn, sql, id, nullptr, out);
}

bool LoadStoreByUid(DeviceDbTransaction& txn, const MapiUid& uid, StoreRow* out) {
  static const char sql[] =
      "SELECT id, uid, root, subtree, inbox, outbox, sent, deleted, drafts FROM mapi_stores WHERE uid = ?1";
  return LoadStore(txn, sql, 0, &uid, out);
}

struct ObjectRow {
  int64_t store = 0;
  ULONG type = 0;
  int64_t parent = 0;
  int64_t num = 0;
};

// False means either that there is no such row or that the database failed; callers tell the two
// apart with txn.ok(). The store is not compared here, so a caller whose id came from outside has
// to check the store or the parent itself.
bool LoadObject(DeviceDbTransaction& txn, int64_t id, ObjectRow* out) {
  DeviceDbStatement st(txn, "SELECT store, type, parent, num FROM mapi_objects WHERE id = ?1");
  st.BindInt(1, id);
  if (!st.Step()) return false;
  out->store = st.ColumnInt(0);
  out->type = static_cast<ULONG>(st.ColumnInt(1));
  out->parent = st.ColumnInt(2);
  out->num = st.ColumnInt(3);
  return true;
}

// S_OK when the object behind ref is still there (its row in *row).
HRESULT CheckAlive(DeviceDbTransaction& txn, const Ref& ref, ObjectRow* row) {
  if (!txn.ok()) return MapiDbResult(txn.error());
  // A store has no row in mapi_objects, so it is looked up in mapi_stores and *row keeps its
  // defaults. Any other object must have a row, and that row must belong to the store of the ref.
  if (ref.object == 0) {
    StoreRow s;
    if (LoadStoreById(txn, ref.store.id, &s)) return S_OK;
  } else if (LoadObject(txn, ref.object, row) && row->store == ref.store.id) {
    return S_OK;
  }
  // A missing row and a failed statement both end up here; only while the transaction is still ok
  // does it mean that the object was deleted.
  return txn.ok() ? MAPI_E_OBJECT_DELETED : MapiDbResult(txn.error());
}

// The failure scripted for call ("fail.GetProps"), read in the call's own
// transaction; a spent count is committed with it, even by a reading call.
bool Scripted(DeviceDbTransaction& txn, const char* call, HRESULT* hr) {
  int64_t code = PlatformTakeScriptedFailure(call);
  if (code == 0) return false;
  // Callers ask before their first write, because anything written earlier would be committed here
  // together with a call that reports failure.
  txn.Commit();
  *hr = static_cast<HRESULT>(code);
  return true;
}

// Steps the store's counter and reads it back inside the caller's write transaction, so two
// writers cannot get the same value. The first value handed out is 1, which leaves 0 to report a
// failure. In a new store the seven standard folders take 1 to 7, and a message created next gets
// 8.
int64_t NextArrival(DeviceDbTransaction& txn, int64_t store) {
  DeviceDbStatement up(txn, "UPDATE mapi_stores SET arrival = arrival + 1 WHERE id = ?1");
  up.BindInt(1, store);
  if (!up.Run()) return 0;
  DeviceDbStatement st(txn, "SELECT arrival FROM mapi_stores WHERE id = ?1");
  st.BindInt(1, store);
  return st.Step() ? st.ColumnInt(0) : 0;
}

// Returns the new id, or 0 on failure; AUTOINCREMENT ids start at 1, so 0 is never a real object.
// Recipients and attachments get arrival 0, since their tables are sorted by num. A null fold is
// stored as NULL, for objects that are not found by name.
int64_t InsertObject(DeviceDbTransaction& txn, int64_t store, ULONG type, int64_t parent, const WCHAR* fold,
                     size_t fold_units, int64_t num) {
  int64_t arrival = type == MAPI_MESSAGE || type == MAPI_FOLDER ? NextArrival(txn, store) : 0;
  DeviceDbStatement st(txn, "INSERT INTO mapi_objects(store, type, parent, fold, num, arrival) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  st.BindInt(1, store).BindInt(2, type).BindInt(3, parent).BindInt(5, num).BindInt(6, arrival);
  if (fold) st.BindBlob(4, fold, fold_units * sizeof(WCHAR));
  else st.BindNull(4);
  return st.Run() ? st.LastInsertId() : 0;
}

// Replaces the property whatever type it was stored with. The DELETE covers all tags with the same
// upper 16 bits, so storing 0x0037001F removes anything from 0x00370000 to 0x0037FFFF. The table's
// key holds the full tag, so without this a change of type would leave two rows for one property.
// With ival given, the number is stored and bval stays NULL; without it the bytes go into bval.
bool StoreProp(DeviceDbTransaction& txn, int64_t object, ULONG tag, const int64_t* ival, const void* bytes,
               size_t size) {
  DeviceDbStatement del(txn, "DELETE FROM mapi_props WHERE object = ?1 AND tag BETWEEN ?2 AND ?3");
  del.BindInt(1, object).BindInt(2, tag & 0xFFFF0000u).BindInt(3, tag | 0xFFFFu);
  if (!del.Run()) return false;
  DeviceDbStatement st(txn, "INSERT INTO mapi_props(object, tag, ival, bval) VALUES(?1, ?2, ?3, ?4)");
  st.BindInt(1, object).BindInt(2, tag);
  if (ival) st.BindInt(3, *ival).BindNull(4);
  else st.BindNull(3).BindBlob(4, bytes, size);
  return st.Run();
}

void NowFileTime(int64_t* out) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  *out = static_cast<int64_t>(FileTimeToU64(ft));
}

// Writes the time inside the caller's transaction, so the stamp and the change it marks are
// committed together.
bool TouchMessage(DeviceDbTransaction& txn, int64_t object) {
  int64_t now;
  NowFileTime(&now);
  return StoreProp(txn, object, PR_LAST_MODIFICATION_TIME, &now, nullptr, 0);
}

// ---- Values handed out ----

HRESULT CopyOut(const void* src, size_t size, size_t zero_tail, void* parent, void** out) {
  // The copy is chained to parent and so is freed with the value array it belongs to. The
  // allocator does not clear its memory, hence the explicit zero tail.
  SCODE sc = MAPIAllocateMore(static_cast<ULONG>(size + zero_tail), parent, out);
  if (sc != S_OK) return sc;
  if (size) memcpy(*out, src, size);
  memset(static_cast<uint8_t*>(*out) + size, 0, zero_tail);
  return S_OK;
}

HRESULT PutBytes(SPropValue* v, ULONG tag, const void* bytes, size_t size, void* parent) {
  v->ulPropTag = tag;
  if (PROP_TYPE(tag) == PT_UNICODE) {
    // Stream bytes may be odd in count; the terminator lands on a unit boundary.
    void* p = nullptr;
    // A 4-byte text gets a tail of 2 bytes, 6 in all. A 5-byte one gets 3, which pads its last
    // unit and still leaves a whole zero unit: 8 bytes.
    HRESULT hr = CopyOut(bytes, size, 2 + (size & 1), parent, &p);
    v->Value.lpszW = static_cast<WCHAR*>(p);
    return hr;
  }
  void* p = nullptr;
  HRESULT hr = CopyOut(bytes, size, 0, parent, &p);
  // An empty value still gets an allocated block, so cb and not lpb tells that there is nothing to
  // read.
  v->Value.bin.cb = static_cast<ULONG>(size);
  v->Value.bin.lpb = static_cast<BYTE*>(p);
  return hr;
}

// Object 0 gives the 20-byte id of the store and a positive object the 28-byte form. The id is
// built on the stack and PutBytes copies it into memory chained to parent.
HRESULT PutEntryId(SPropValue* v, ULONG tag, const MapiUid& uid, int64_t object, void* parent) {
  uint8_t id[kMapiObjectEntryIdSize];
  size_t n = MapiWriteEntryId(uid, object, id);
  return PutBytes(v, tag, id, n, parent);
}

void PutLong(SPropValue* v, ULONG tag, int64_t value) {
  v->ulPropTag = tag;
  v->Value.l = static_cast<LONG>(value);
}

// Keeps the property id and swaps the type for PT_ERROR, so the caller finds the gap in the very
// slot it asked for: 0x0037001F comes back as 0x0037000A.
void PutMissing(SPropValue* v, ULONG tag) {
  v->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
  v->Value.err = MAPI_E_NOT_FOUND;
}

// Tells which tags never go through mapi_props: SetProps skips them, OpenProperty refuses them and
// FetchValues passes them to FetchValue. PR_HASATTACH is not among them, because a stored value
// takes precedence over the computed one. PR_ENTRYID counts as computed for recipients and
// attachments too, but they have none to give, so it reads as missing.
bool IsComputed(ULONG type, ULONG tag) {
  if (tag == PR_ENTRYID) return true;
  if (type == MAPI_STORE) return true;
  if (type == MAPI_FOLDER || type == MAPI_MESSAGE) return tag == PR_PARENT_ENTRYID || tag == PR_MESSAGE_SIZE;
  if (type == MAPI_ATTACH) return tag == PR_ATTACH_NUM;
  if (type == MAPI_MAILUSER) return tag == PR_ROWID;
  return false;
}

// A stored value into v: S_OK, MAPI_E_NOT_FOUND, or a failure.
// The value in the statement's row (ival in column first, bval after it).
HRESULT PutStoredRow(const DeviceDbStatement& st, int first, ULONG tag, SPropValue* v, void* parent) {
  // The type in the tag picks the column: numbers are read from first, text and bytes from first +
  // 1. The blob pointer belongs to the statement, so it has to be copied before the next Step,
  // which PutBytes does.
  switch (PROP_TYPE(tag)) {
    case PT_LONG:
      PutLong(v, tag, st.ColumnInt(first));
      return S_OK;
    case PT_BOOLEAN:
      v->ulPropTag = tag;
      v->Value.b = st.ColumnInt(first) ? 1 : 0;
      return S_OK;
    case PT_SYSTIME:
      v->ulPropTag = tag;
      v->Value.ft = FileTimeFromU64(static_cast<uint64_t>(st.ColumnInt(first)));
      return S_OK;
    case PT_UNICODE:
    case PT_BINARY:
      return PutBytes(v, tag, st.ColumnBlob(first + 1), st.ColumnBytes(first + 1), parent);
    default:
      return MAPI_E_NOT_FOUND;
  }
}

HRESULT FetchStored(DeviceDbTransaction& txn, int64_t object, ULONG tag, SPropValue* v, void* parent) {
  DeviceDbStatement st(txn, "SELECT ival, bval FROM mapi_props WHERE object = ?1 AND tag = ?2");
  st.BindInt(1, object).BindInt(2, tag);
  // Step gives false at the end of the rows as well as on an error, so the statement's error
  // decides between a missing property and a failure.
  if (!st.Step()) return st.error() == ERROR_SUCCESS ? MAPI_E_NOT_FOUND : MapiDbResult(st.error());
  return PutStoredRow(st, 0, tag, v, parent);
}

// Adds up the message's own properties and those of its recipients and attachments, 4 for each
// number and the byte length for text and bytes. A 10-byte subject, the modification time and one
// attachment with 100 bytes of data and a method give 10 + 4 + 100 + 4 = 118. A failed query gives
// 0, the same as no properties.
int64_t MessageSize(DeviceDbTransaction& txn, int64_t object) {
  DeviceDbStatement st(txn,
                       "SELECT COALESCE(SUM(CASE WHEN bval IS NULL THEN 4 ELSE LENGTH(bval) END), 0) FROM mapi_props"
                       " WHERE object = ?1 OR object IN (SELECT id FROM mapi_objects WHERE parent = ?1 AND type IN (6, 7))");
  st.BindInt(1, object);
  return st.Step() ? st.ColumnInt(0) : 0;
}

// The name is a column of mapi_stores and not a property row, so it needs a query of its own.
HRESULT FetchStoreName(DeviceDbTransaction& txn, int64_t store, ULONG tag, SPropValue* v, void* parent) {
  DeviceDbStatement st(txn, "SELECT name FROM mapi_stores WHERE id = ?1");
  st.BindInt(1, store);
  if (!st.Step()) return MAPI_E_NOT_FOUND;
  return PutBytes(v, tag, st.ColumnBlob(0), st.ColumnBytes(0), parent);
}

// One value of an object: computed ones first, then the stored ones.
HRESULT FetchValue(DeviceDbTransaction& txn, const Ref& ref, const ObjectRow& row, ULONG tag, SPropValue* v,
                   void* parent) {
  // A store answers for its entry id, its name and the standard folders below the root. Everything
  // else is missing, and mapi_props is never read for it.
  if (ref.type == MAPI_STORE) {
    if (tag == PR_ENTRYID) return PutEntryId(v, tag, ref.store.uid, 0, parent);
    if (tag == PR_DISPLAY_NAME_W) return FetchStoreName(txn, ref.store.id, tag, v, parent);
    for (int i = kSubtree; i < kStandardCount; ++i)
      if (tag == kStandardTags[i]) return PutEntryId(v, tag, ref.store.uid, ref.store.folders[i], parent);
    return MAPI_E_NOT_FOUND;
  }
  if (tag == PR_ENTRYID && (ref.type == MAPI_FOLDER || ref.type == MAPI_MESSAGE))
    return PutEntryId(v, tag, ref.store.uid, ref.object, parent);
  if (tag == PR_PARENT_ENTRYID && (ref.type == MAPI_FOLDER || ref.type == MAPI_MESSAGE)) {
    // Parent 0 marks the root folder. Passed on, it would make PutEntryId write the store's own
    // id, so the property is reported as missing instead.
    if (row.parent == 0) return MAPI_E_NOT_FOUND;
    return PutEntryId(v, tag, ref.store.uid, row.parent, parent);
  }
  if (tag == PR_MESSAGE_SIZE && ref.type == MAPI_MESSAGE) {
    PutLong(v, tag, MessageSize(txn, ref.object));
    return S_OK;
  }
  if ((tag == PR_ATTACH_NUM && ref.type == MAPI_ATTACH) || (tag == PR_ROWID && ref.type == MAPI_MAILUSER)) {
    PutLong(v, tag, row.num);
    return S_OK;
  }
  HRESULT hr = FetchStored(txn, ref.object, tag, v, parent);
  // Runs only when no value is stored for the message. One attachment row is enough to make it
  // true, so the query stops at the first.
  if (hr == MAPI_E_NOT_FOUND && tag == PR_HASATTACH && ref.type == MAPI_MESSAGE) {
    DeviceDbStatement st(txn, "SELECT 1 FROM mapi_objects WHERE parent = ?1 AND type = 7 LIMIT 1");
    st.BindInt(1, ref.object);
    v->ulPropTag = tag;
    v->Value.b = st.Step() ? 1 : 0;
    return S_OK;
  }
  return hr;
}

// The tags GetProps(NULL) answers: the computed ones of the kind, then the stored ones.
HRESULT AllTags(DeviceDbTransaction& txn, const Ref& ref, PodArray<ULONG>* tags) {
  bool ok = tags->Push(PR_ENTRYID);
  if (ref.type == MAPI_STORE) {
    ok = ok && tags->Push(PR_DISPLAY_NAME_W);
    for (int i = kSubtree; i < kStandardCount; ++i) ok = ok && tags->Push(kStandardTags[i]);
    return ok ? S_OK : E_OUTOFMEMORY;
  }
  // Recipients and attachments have no entry id, so the PR_ENTRYID pushed above is dropped again
  // and their number takes its place.
  if (ref.type == MAPI_ATTACH || ref.type == MAPI_MAILUSER) {
    tags->count = 0;
    ok = tags->Push(ref.type == MAPI_ATTACH ? PR_ATTACH_NUM : PR_ROWID);
  } else {
    ok = ok && tags->Push(PR_PARENT_ENTRYID);
  }
  if (ref.type == MAPI_MESSAGE) ok = ok && tags->Push(PR_MESSAGE_SIZE);
  // Computed tags are skipped when properties are set and so have no rows, which keeps this list
  // free of duplicates. PR_HASATTACH turns up here only when a value is stored; asked for by its
  // tag it is answered either way.
  DeviceDbStatement st(txn, "SELECT tag FROM mapi_props WHERE object = ?1 ORDER BY tag");
  st.BindInt(1, ref.object);
  while (ok && st.Step()) ok = tags->Push(static_cast<ULONG>(st.ColumnInt(0)));
  if (!ok) return E_OUTOFMEMORY;
  return st.error() == ERROR_SUCCESS ? S_OK : MapiDbResult(st.error());
}

// Fills count values of tags into a fresh array (*out), missing ones as
// PT_ERROR. Stored values come from one pass over the object's rows, so
// that a table row costs one statement however many columns it has.
HRESULT FetchValues(DeviceDbTransaction& txn, const Ref& ref, const ObjectRow& row, const ULONG* tags, size_t count,
                    SPropValue** out, bool* some_missing) {
  *out = nullptr;
  void* p = nullptr;
  // Room for at least one value, so that an empty tag list still yields a buffer the caller can
  // free. All text and bytes fetched below are chained to this one buffer.
  SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(count ? count * sizeof(SPropValue) : sizeof(SPropValue)), &p);
  if (sc != S_OK) return sc;
  SPropValue* values = static_cast<SPropValue*>(p);
  memset(values, 0, count * sizeof(SPropValue));
  // Runs parallel to tags: true while a slot waits for the pass over mapi_props, false once it is
  // filled or when its value was computed.
  PodArray<bool> pending;
  HRESULT hr = S_OK;
  size_t stored = 0;
  for (size_t i = 0; i < count && hr == S_OK; ++i) {
    bool from_rows = ref.type != MAPI_STORE && !IsComputed(ref.type, tags[i]);
    if (!pending.Push(from_rows)) hr = E_OUTOFMEMORY;
    if (from_rows) {
      ++stored;
      continue;
    }
    hr = FetchValue(txn, ref, row, tags[i], &values[i], values);
    if (hr == MAPI_E_NOT_FOUND) {
      PutMissing(&values[i], tags[i]);
      *some_missing = true;
      hr = S_OK;
    }
  }
  // Not needed when every tag was computed, as is the case for a store, whose tags never count as
  // stored.
  if (hr == S_OK && stored) {
    DeviceDbStatement st(txn, "SELECT tag, ival, bval FROM mapi_props WHERE object = ?1");
    st.BindInt(1, ref.object);
    while (hr == S_OK && st.Step()) {
      ULONG tag = static_cast<ULONG>(st.ColumnInt(0));
      // Goes through all slots without stopping at a match, so a tag that was asked for twice is
      // filled in both places.
      for (size_t i = 0; i < count && hr == S_OK; ++i) {
        if (!pending.items[i] || tags[i] != tag) continue;
        hr = PutStoredRow(st, 1, tag, &values[i], values);
        pending.items[i] = false;
      }
    }
    if (hr == S_OK && st.error() != ERROR_SUCCESS) hr = MapiDbResult(st.error());
  }
  for (size_t i = 0; i < count && hr == S_OK; ++i) {
    if (!pending.items[i]) continue;
    // Not stored: computed when it can be (PR_HASATTACH), else missing.
    hr = tags[i] == PR_HASATTACH ? FetchValue(txn, ref, row, tags[i], &values[i], values) : MAPI_E_NOT_FOUND;
    if (hr == MAPI_E_NOT_FOUND) {
      PutMissing(&values[i], tags[i]);
      *some_missing = true;
      hr = S_OK;
    }
  }
  // One free releases the array with every value chained to it so far. *out is still null, so the
  // caller has nothing to release.
  if (hr != S_OK) {
    MAPIFreeBuffer(values);
    return hr;
  }
  *out = values;
  return S_OK;
}

HRESULT DoGetProps(const Ref& ref, SPropTagArray* tags, ULONG* count, SPropValue** values) {
  if (!count || !values) return E_INVALIDARG;
  *count = 0;
  *values = nullptr;
  if (tags && tags->cValues > kMaxTagsPerCall) return E_INVALIDARG;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
  ObjectRow row;
  HRESULT hr = CheckAlive(txn, ref, &row);
  if (hr != S_OK) return hr;
  if (Scripted(txn, "GetProps", &hr)) return hr;
  PodArray<ULONG> all;
  const ULONG* list;
  size_t n;
  // A null array asks for everything the object has. An array with cValues 0 asks for nothing; it
  // still gets a buffer, with *count 0.
  if (tags) {
    list = tags->aulPropTag;
    n = tags->cValues;
  } else {
    hr = AllTags(txn, ref, &all);
    if (hr != S_OK) return hr;
    list = all.items;
    n = all.count;
  }
  bool missing = false;
  hr = FetchValues(txn, ref, row, list, n, values, &missing);
  if (hr != S_OK) return hr;
  *count = static_cast<ULONG>(n);
  // Missing values make this a warning, not a failure. The array is valid, with PT_ERROR in the
  // slots concerned, and has to be freed in this case too.
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// Refuses types the store does not keep, which is why StoreValue can treat whatever reaches its
// default case as binary. A null string is refused, while null bytes are accepted when their
// length is 0.
bool ValidValue(const SPropValue& v) {
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_SYSTIME:
      return true;
    case PT_UNICODE:
      return v.Value.lpszW != nullptr;
    case PT_BINARY:
      return v.Value.bin.cb == 0 || v.Value.bin.lpb != nullptr;
    default:
      return false;
  }
}

// Expects a value that has passed ValidValue. Booleans are narrowed to 0 or 1. Text is stored up
// to its first zero unit and without it; PutBytes puts a terminator back when the value is read.
bool StoreValue(DeviceDbTransaction& txn, int64_t object, const SPropValue& v) {
  int64_t n;
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_LONG:
      n = v.Value.l;
      return StoreProp(txn, object, v.ulPropTag, &n, nullptr, 0);
    case PT_BOOLEAN:
      n = v.Value.b ? 1 : 0;
      return StoreProp(txn, object, v.ulPropTag, &n, nullptr, 0);
    case PT_SYSTIME:
      n = static_cast<int64_t>(FileTimeToU64(v.Value.ft));
      return StoreProp(txn, object, v.ulPropTag, &n, nullptr, 0);
    case PT_UNICODE:
      return StoreProp(txn, object, v.ulPropTag, nullptr, v.Value.lpszW, WStrLen(v.Value.lpszW) * sizeof(WCHAR));
    default:
      return StoreProp(txn, object, v.ulPropTag, nullptr, v.Value.bin.lpb, v.Value.bin.cb);
  }
}

// Works unit for unit, so the result is as long as the name and fold needs room for that many
// units. No terminator is written; the length has to travel beside it.
void FoldName(const WCHAR* name, size_t units, WCHAR* fold) {
  for (size_t i = 0; i < units; ++i) fold[i] = WCharFoldAscii(name[i]);
}

// Checks all values before the transaction starts, and a later failure returns before the commit.
// Single problems are not listed: *problems comes back null, and the result stands for the whole
// call.
HRESULT DoSetProps(const Ref& ref, ULONG count, SPropValue* values, SPropProblemArray** problems) {
  if (problems) *problems = nullptr;
  if (count > 0 && !values) return E_INVALIDARG;
  // The tags are gathered in a fixed array for the journal, and a journal row holds no more than
  // this.
  if (count > kMapiMaxJournalTags) return E_INVALIDARG;
  if (ref.type == MAPI_STORE) return MAPI_E_NO_SUPPORT;
  for (ULONG i = 0; i < count; ++i)
    if (!ValidValue(values[i])) return E_INVALIDARG;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
  ObjectRow row;
  HRESULT hr = CheckAlive(txn, ref, &row);
  if (hr != S_OK) return hr;
  if (Scripted(txn, "SetProps", &hr)) return hr;
  ULONG tags[kMapiMaxJournalTags];
  bool touched = false;
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = values[i];
    // Recorded before the computed tags are skipped, so the notification lists every tag the
    // caller passed.
    tags[i] = v.ulPropTag;
    if (IsComputed(ref.type, v.ulPropTag)) continue;
    if (!StoreValue(txn, ref.object, v)) return MapiDbResult(txn.error());
    // A modification time given by the caller is kept; without one the message is stamped with the
    // current time below.
    if (v.ulPropTag == PR_LAST_MODIFICATION_TIME) touched = true;
    // Keeps the folded name in mapi_objects in step with the display name. CreateFolder searches
    // by it and would otherwise go on finding the folder under its old name.
    if (ref.type == MAPI_FOLDER && v.ulPropTag == PR_DISPLAY_NAME_W) {
      size_t units = WStrLen(v.Value.lpszW);
      if (units > kMaxFolderName) return E_INVALIDARG;
      WCHAR fold[kMaxFolderName];
      FoldName(v.Value.lpszW, units, fold);
      DeviceDbStatement st(txn, "UPDATE mapi_objects SET fold = ?2 WHERE id = ?1");
      st.BindInt(1, ref.object).BindBlob(2, fold, units * sizeof(WCHAR));
      if (!st.Run()) return MapiDbResult(st.error());
    }
  }
  // Only messages are journalled here. A change to a folder or an attachment is committed without
  // a notification.
  bool journal = ref.type == MAPI_MESSAGE;
  if (journal) {
    if (!touched && !TouchMessage(txn, ref.object)) return MapiDbResult(txn.error());
    if (!MapiJournalAppend(txn, ref.store.id, fnevObjectModified, MAPI_MESSAGE, ref.object, row.parent, 0, tags, count))
      return MapiDbResult(txn.error());
  }
  return journal ? MapiCommitChange(txn, ref.store.id) : MapiCommit(txn);
}

// ---- Reference-counted objects ----

template <class Iface>
class Counted : public Iface {
 public:
  explicit Counted(const IID& iid) : iid_(iid) { MapiObjectMade(); }
  ~Counted() override { MapiObjectGone(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Besides IUnknown an object answers only for the one interface it was constructed with.
    // Session gives IID_IUnknown as its own, so it answers for nothing else.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, iid_)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<Iface*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in n, because once it has been lowered another thread may drop the
    // last reference and delete the object; refs_ must not be read again.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  // Held by reference, so the constructor needs an IID that outlives the object, such as the
  // constants above. A temporary would leave this dangling.
  const IID& iid_;
  // Starts with the creator's own reference, which is why the factories pass a new pointer on
  // without an AddRef.
  std::atomic<ULONG> refs_{1};
};

// Keeps the value in memory and does not read it from the database again once OpenProperty has
// loaded it. Read and Write share one position that starts at 0 and only moves forward, so writing
// to an existing value overwrites it from the start and keeps a longer tail until SetSize cuts it.
// Two streams on one property do not see each other's changes; the one that stores last decides
// the value.
class Stream : public Counted<IStream> {
 public:
  Stream(const Ref& owner, ULONG tag) : Counted(IID_IStream), owner_(owner), tag_(tag) {}
  ~Stream() override {
    // A property opened for writing exists once its stream is released.
    if (create_on_release_) Flush();
    free(data_);
  }
  // For a property that has no row yet. If nothing is written, releasing the stream stores an
  // empty value. A Write or SetSize stores the row itself and clears the flag.
  void CreateOnRelease() { create_on_release_ = true; }

  // Fills the buffer without touching the database or the position, so the first Read begins at
  // byte 0.
  bool Load(const void* bytes, size_t size) {
    if (!Reserve(size)) return false;
    if (size) memcpy(data_, bytes, size);
    size_ = size;
    return true;
  }

  HRESULT Read(void* data, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (cb && !data) return E_INVALIDARG;
    // SetSize can leave the position past the end, and the test keeps the unsigned subtraction
    // from wrapping. With size 10 and position 8, a Read of 5 gives 2 bytes and the next one gives
    // 0, both with S_OK.
    size_t n = pos_ < size_ ? size_ - pos_ : 0;
    if (n > cb) n = cb;
    if (n) memcpy(data, data_ + pos_, n);
    pos_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }

  HRESULT Write(const void* data, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (cb && !data) return E_INVALIDARG;
    // Grows the buffer before anything else changes, so a failed allocation leaves the bytes, size
    // and position as they were.
    if (!Reserve(pos_ + cb)) return E_OUTOFMEMORY;
    if (cb) memcpy(data_ + pos_, data, cb);
    pos_ += cb;
    if (pos_ > size_) size_ = pos_;
    HRESULT hr = Flush();
    // Filled in only once the change has been committed.
    if (hr == S_OK && written) *written = cb;
    return hr;
  }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return E_INVALIDARG;
    memset(stat, 0, sizeof *stat);
    stat->cbSize.QuadPart = size_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (size.QuadPart > 0x7FFFFFFFu) return E_INVALIDARG;
    size_t n = static_cast<size_t>(size.QuadPart);
    if (!Reserve(n)) return E_OUTOFMEMORY;
    // Bytes gained by growing must read as zero, but realloc leaves them undefined and an earlier,
    // longer value may have left its own there. Growing from 4 to 10 clears bytes 4 to 9.
    if (n > size_) memset(data_ + size_, 0, n - size_);
    size_ = n;
    return Flush();
  }

 private:
  // Doubles from 256 until n fits, so 1000 bytes lead over 512 to 1024 and many small writes cost
  // few reallocations. Only the capacity changes; size_ is left to the caller. A request for 0
  // bytes on a fresh stream allocates nothing and leaves data_ null. When realloc fails the old
  // block stays in use.
  bool Reserve(size_t n) {
    if (n <= capacity_) return true;
    size_t cap = capacity_ ? capacity_ : 256;
    while (cap < n) cap *= 2;
    uint8_t* p = static_cast<uint8_t*>(realloc(data_, cap));
    if (!p) return false;
    data_ = p;
    capacity_ = cap;
    return true;
  }

  // Write-through: the whole value is stored by every change.
  HRESULT Flush() {
    // Cleared before the attempt, so the destructor does not store the value once more after a
    // Write or SetSize has tried.
    create_on_release_ = false;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, owner_, &row);
    // The owner may have been deleted while the stream was open; storing the value then would
    // leave a property row without an object.
    if (hr != S_OK) return hr;
    if (!StoreProp(txn, owner_.object, tag_, nullptr, data_, size_)) return MapiDbResult(txn.error());
    // On a message this counts as a modification like SetProps, with the stream's tag as the only
    // one in the list. The stream of an attachment or a folder is committed without a
    // notification.
    bool journal = owner_.type == MAPI_MESSAGE;
    if (journal) {
      if (!TouchMessage(txn, owner_.object)) return MapiDbResult(txn.error());
      if (!MapiJournalAppend(txn, owner_.store.id, fnevObjectModified, MAPI_MESSAGE, owner_.object, row.parent, 0,
                             &tag_, 1))
        return MapiDbResult(txn.error());
    }
    return journal ? MapiCommitChange(txn, owner_.store.id) : MapiCommit(txn);
  }

  Ref owner_;
  ULONG tag_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t pos_ = 0;
  bool create_on_release_ = false;
};

HRESULT DoOpenProperty(const Ref& ref, ULONG tag, LPCIID iid, ULONG flags, IUnknown** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!iid || !IsEqualGUID(*iid, IID_IStream)) return E_NOINTERFACE;
  // A stream works on the bytes in bval, so numbers and computed values have nothing to open.
  if (PROP_TYPE(tag) != PT_UNICODE && PROP_TYPE(tag) != PT_BINARY) return MAPI_E_NO_SUPPORT;
  if (ref.type == MAPI_STORE || IsComputed(ref.type, tag)) return MAPI_E_NO_SUPPORT;
  // Matters only when the property has no row yet: with it the caller gets an empty stream and the
  // row appears by the time it is released, without it MAPI_E_NOT_FOUND.
  bool modify = (flags & MAPI_MODIFY) != 0;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
  ObjectRow row;
  HRESULT hr = CheckAlive(txn, ref, &row);
  if (hr != S_OK) return hr;
  if (Scripted(txn, "OpenProperty", &hr)) return hr;
  Stream* s = new (std::nothrow) Stream(ref, tag);
  if (!s) return E_OUTOFMEMORY;
  DeviceDbStatement st(txn, "SELECT bval FROM mapi_props WHERE object = ?1 AND tag = ?2");
  st.BindInt(1, ref.object).BindInt(2, tag);
  if (st.Step()) {
    if (!s->Load(st.ColumnBlob(0), st.ColumnBytes(0))) hr = E_OUTOFMEMORY;
  } else if (st.error() != ERROR_SUCCESS) {
    hr = MapiDbResult(st.error());
  } else if (!modify) {
    hr = MAPI_E_NOT_FOUND;
  } else {
    s->CreateOnRelease();
  }
  if (hr != S_OK) {
    // None of the paths that fail has set the create flag, so this Release frees the stream
    // without storing a value.
    s->Release();
    return hr;
  }
  *out = s;
  return S_OK;
}

// Gives stores, folders, messages and attachments the same property calls by passing on the
// object's Ref. The object caches no values: each call looks in the database again, so a change
// made through another open object of the same message shows at once, and a deleted object answers
// MAPI_E_OBJECT_DELETED.
template <class Iface>
class PropObject : public Counted<Iface> {
 public:
  PropObject(const IID& iid, const Ref& ref) : Counted<Iface>(iid), ref_(ref) {}
  HRESULT GetProps(SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) override {
    return DoGetProps(ref_, tags, count, values);
  }
  HRESULT SetProps(ULONG count, SPropValue* values, SPropProblemArray** problems) override {
    return DoSetProps(ref_, count, values, problems);
  }
  HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, IUnknown** out) override {
    return DoOpenProperty(ref_, tag, iid, flags, out);
  }
  const Ref& ref() const { return ref_; }

 protected:
  Ref ref_;
};

// ---- Tables ----

enum TableKind { kContentsTable, kStoresTable, kRecipientTable, kAttachmentTable };

// The columns a table starts with; values come out in this order until SetColumns replaces the
// list.
const ULONG kContentsColumns[] = {PR_ENTRYID,         PR_SUBJECT_W,   PR_MESSAGE_FLAGS, PR_MSG_STATUS,
                                  PR_MESSAGE_CLASS_W, PR_LAST_MODIFICATION_TIME};
const ULONG kStoresColumns[] = {PR_ENTRYID, PR_DISPLAY_NAME_W};
const ULONG kRecipientColumns[] = {PR_DISPLAY_NAME_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_RECIPIENT_TYPE, PR_ROWID};
const ULONG kAttachmentColumns[] = {PR_ATTACH_NUM, PR_ATTACH_FILENAME_W, PR_ATTACH_METHOD, PR_RENDERING_POSITION,
                                    PR_MSG_STATUS};

// A snapshot of keys with live values. Open records the row ids in their order, and every query
// reads the values afresh. Rows added later do not appear, rows deleted or moved away are passed
// over, and the order stays that of the opening. Columns and position belong to this one object,
// so another table on the same folder starts from the beginning.
class Table : public Counted<IMAPITable> {
 public:
  Table(TableKind kind, const Ref& owner) : Counted(IID_IMAPITable), kind_(kind), owner_(owner) {}

  // Takes the snapshot of row keys; false when out of memory or on a failure.
  HRESULT Open(DeviceDbTransaction& txn) {
    const ULONG* cols;
    size_t n;
    const char* sql;
    switch (kind_) {
      case kContentsTable:
        cols = kContentsColumns, n = sizeof kContentsColumns / sizeof(ULONG);
        // Sorted by arrival and not by id, because a move gives a message a new arrival value and
        // so puts it last in the folder it went to.
        sql = "SELECT id FROM mapi_objects WHERE parent = ?1 AND type = 5 ORDER BY arrival";
        break;
      case kStoresTable:
        cols = kStoresColumns, n = sizeof kStoresColumns / sizeof(ULONG);
        // All kinds bind parameter 1 below, so this query has to mention it; SQLite reports an
        // error when a parameter that does not occur is bound. The condition holds for every
        // store.
        sql = "SELECT id FROM mapi_stores WHERE ?1 = ?1 ORDER BY id";
        break;
      case kRecipientTable:
        cols = kRecipientColumns, n = sizeof kRecipientColumns / sizeof(ULONG);
        sql = "SELECT id FROM mapi_objects WHERE parent = ?1 AND type = 6 ORDER BY num";
        break;
      default:
        cols = kAttachmentColumns, n = sizeof kAttachmentColumns / sizeof(ULONG);
        sql = "SELECT id FROM mapi_objects WHERE parent = ?1 AND type = 7 ORDER BY num";
        break;
    }
    for (size_t i = 0; i < n; ++i)
      if (!columns_.Push(cols[i])) return E_OUTOFMEMORY;
    DeviceDbStatement st(txn, sql);
    st.BindInt(1, owner_.object);
    while (st.Step())
      if (!keys_.Push(st.ColumnInt(0))) return E_OUTOFMEMORY;
    return st.error() == ERROR_SUCCESS ? S_OK : MapiDbResult(st.error());
  }

  HRESULT SetColumns(SPropTagArray* columns, ULONG) override {
    if (!columns || columns->cValues == 0 || columns->cValues > kMaxTagsPerCall) return E_INVALIDARG;
    columns_.count = 0;
    for (ULONG i = 0; i < columns->cValues; ++i)
      if (!columns_.Push(columns->aulPropTag[i])) return E_OUTOFMEMORY;
    return S_OK;
  }

  HRESULT GetRowCount(ULONG, ULONG* count) override {
    if (!count) return E_INVALIDARG;
    *count = 0;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
    if (!txn.ok()) return MapiDbResult(txn.error());
    ULONG n = 0;
    // Counts all rows of the snapshot that are still there, wherever the position stands, at the
    // price of a lookup for each key.
    for (size_t i = 0; i < keys_.count; ++i) {
      Ref ref;
      ObjectRow row;
      if (Survives(txn, keys_.items[i], &ref, &row)) ++n;
    }
    *count = n;
    return txn.ok() ? S_OK : MapiDbResult(txn.error());
  }

  HRESULT QueryRows(LONG count, ULONG, SRowSet** rows) override {
    if (!rows) return E_INVALIDARG;
    *rows = nullptr;
    // Rows are read forwards only, so a negative count is refused along with 0. The upper bound
    // limits the buffer, which is allocated for all count rows at once.
    if (count <= 0 || count > 0x10000) return E_INVALIDARG;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
    if (!txn.ok()) return MapiDbResult(txn.error());
    HRESULT hr;
    if (kind_ == kAttachmentTable && Scripted(txn, "AttachmentTable.QueryRows", &hr)) return hr;
    void* p = nullptr;
    SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(count)), &p);
    if (sc != S_OK) return sc;
    SRowSet* set = static_cast<SRowSet*>(p);
    // Grows only after a row is complete, so FreeProws never meets a pointer that was not set when
    // a query fails halfway.
    set->cRows = 0;
    // Deleted rows move the position but do not use up count: with three keys left and the first
    // one deleted, a query for 2 returns the second and the third. At the end of the table the
    // result is S_OK with no rows.
    while (set->cRows < static_cast<ULONG>(count) && pos_ < keys_.count) {
      Ref ref;
      ObjectRow row;
      int64_t key = keys_.items[pos_];
      if (!Survives(txn, key, &ref, &row)) {
        // Survives gives false for a database failure too. Leaving before the position moves keeps
        // the row from being passed over as if it had been deleted.
        if (!txn.ok()) break;
        ++pos_;
        continue;
      }
      SRow* r = &set->aRow[set->cRows];
      bool missing = false;
      // Each row's values are a buffer of their own and are not chained to the set, so FreeProws
      // has to free them row by row.
      hr = FetchValues(txn, ref, row, columns_.items, columns_.count, &r->lpProps, &missing);
      if (hr != S_OK) {
        FreeProws(set);
        return hr;
      }
      r->ulAdrEntryPad = 0;
      r->cValues = static_cast<ULONG>(columns_.count);
      ++set->cRows;
      ++pos_;
    }
    if (!txn.ok()) {
      FreeProws(set);
      return MapiDbResult(txn.error());
    }
    *rows = set;
    return S_OK;
  }

  HRESULT SeekRow(ULONG bookmark, LONG rows, LONG* sought) override {
    if (sought) *sought = 0;
    if (bookmark != BOOKMARK_BEGINNING) return MAPI_E_INVALID_BOOKMARK;
    if (rows < 0) return E_INVALIDARG;
    pos_ = 0;
    if (rows == 0) return S_OK;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
    LONG moved = 0;
    // Counts only rows that are still there, as QueryRows does. With keys A, B and C and A
    // deleted, seeking 1 row passes A and B, leaves the position at C and reports 1. At the end it
    // stops, and *sought tells how far it got.
    while (moved < rows && pos_ < keys_.count) {
      Ref ref;
      ObjectRow row;
      if (Survives(txn, keys_.items[pos_++], &ref, &row)) ++moved;
    }
    if (sought) *sought = moved;
    return S_OK;
  }

 private:
  // Whether the row of key is still in the table, and where its object is.
  bool Survives(DeviceDbTransaction& txn, int64_t key, Ref* ref, ObjectRow* row) {
    // The key of a stores table is a store id. Loading the row again tells whether the store still
    // exists and fills the Ref that its values are read with.
    if (kind_ == kStoresTable) {
      ref->type = MAPI_STORE;
      ref->object = 0;
      return LoadStoreById(txn, key, &ref->store);
    }
    // The parent test is what makes a moved message disappear from the table of the folder it
    // left, as its row still exists. Moved away and back, it shows again at its old place in the
    // snapshot.
    if (!LoadObject(txn, key, row) || row->parent != owner_.object) return false;
    ULONG want = kind_ == kContentsTable ? MAPI_MESSAGE : kind_ == kRecipientTable ? MAPI_MAILUSER : MAPI_ATTACH;
    if (row->type != want) return false;
    ref->store = owner_.store;
    ref->object = key;
    ref->type = want;
    return true;
  }

  TableKind kind_;
  Ref owner_;
  PodArray<int64_t> keys_;
  PodArray<ULONG> columns_;
  // An index into keys_ and not a count of visible rows, so it stays right when rows before it are
  // deleted.
  size_t pos_ = 0;
};

HRESULT OpenTable(TableKind kind, const Ref& owner, IMAPITable** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
  // The stores table is opened with an empty Ref, which CheckAlive would look up as store 0 and
  // report as deleted. For that kind only the transaction is checked.
  if (kind != kStoresTable) {
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, owner, &row);
    if (hr != S_OK) return hr;
  } else if (!txn.ok()) {
    return MapiDbResult(txn.error());
  }
  Table* t = new (std::nothrow) Table(kind, owner);
  if (!t) return E_OUTOFMEMORY;
  // Reads the keys in the same transaction as the check above, so the snapshot belongs to an owner
  // that was there.
  HRESULT hr = t->Open(txn);
  if (hr != S_OK) {
    t->Release();
    return hr;
  }
  *out = t;
  return S_OK;
}

// ---- Attachments, messages, folders ----

class Attach : public PropObject<IAttach> {
 public:
  explicit Attach(const Ref& ref) : PropObject(IID_IAttachment, ref) {}
};

// A new open object of the store; its one reference goes to the caller.
template <class Object, class Iface>
HRESULT NewObject(const StoreRow& store, int64_t object, ULONG type, Iface** out) {
  // No row is looked up here: callers pass an id they have just read or committed.
  Ref ref;
  ref.store = store;
  ref.object = object;
  ref.type = type;
  Object* o = new (std::nothrow) Object(ref);
  if (!o) return E_OUTOFMEMORY;
  *out = o;
  return S_OK;
}

HRESULT NewAttach(const Ref& message, int64_t object, IAttach** out) {
  return NewObject<Attach>(message.store, object, MAPI_ATTACH, out);
}

// The first child gets 0, since MAX over no rows is NULL and COALESCE turns that into 0. With
// numbers 0, 1 and 4 taken the next is 5; gaps are not filled. As 0 is a valid number, a failure
// is -1. Call it in the write transaction that inserts the child, or two callers could be given
// the same number.
int64_t NextNumber(DeviceDbTransaction& txn, int64_t parent, ULONG type) {
  DeviceDbStatement st(txn, "SELECT COALESCE(MAX(num) + 1, 0) FROM mapi_objects WHERE parent = ?1 AND type = ?2");
  st.BindInt(1, parent).BindInt(2, type);
  return st.Step() ? st.ColumnInt(0) : -1;
}

// Recipients and attachments are child objects of the message, numbered separately for each type.
// Adding one is committed without a journal row and leaves the modification time alone; setting
// properties on the message itself does both.
class Message : public PropObject<IMessage> {
 public:
  explicit Message(const Ref& ref) : PropObject(IID_IMessage, ref) {}

  HRESULT GetRecipientTable(ULONG, IMAPITable** table) override { return OpenTable(kRecipientTable, ref_, table); }
  HRESULT GetAttachmentTable(ULONG, IMAPITable** table) override { return OpenTable(kAttachmentTable, ref_, table); }

  HRESULT ModifyRecipients(ULONG flags, ADRLIST* list) override {
    if (flags != MODRECIP_ADD) return MAPI_E_NO_SUPPORT;
    if (!list) return E_INVALIDARG;
    // Every entry is checked before the transaction begins, so one bad value refuses the whole
    // list.
    for (ULONG i = 0; i < list->cEntries; ++i) {
      const ADRENTRY& e = list->aEntries[i];
      if (e.cValues && !e.rgPropVals) return E_INVALIDARG;
      for (ULONG k = 0; k < e.cValues; ++k)
        if (!ValidValue(e.rgPropVals[k])) return E_INVALIDARG;
    }
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, ref_, &row);
    if (hr != S_OK) return hr;
    int64_t num = NextNumber(txn, ref_.object, MAPI_MAILUSER);
    // The next number is fetched once and counted on from there, which holds because other writers
    // are kept out until the commit. With recipients 0 and 1 present, two new entries become 2 and
    // 3.
    for (ULONG i = 0; i < list->cEntries && num >= 0; ++i, ++num) {
      int64_t id = InsertObject(txn, ref_.store.id, MAPI_MAILUSER, ref_.object, nullptr, 0, num);
      if (id == 0) break;
      const ADRENTRY& e = list->aEntries[i];
      for (ULONG k = 0; k < e.cValues; ++k)
        if (!IsComputed(MAPI_MAILUSER, e.rgPropVals[k].ulPropTag) && !StoreValue(txn, id, e.rgPropVals[k])) break;
    }
    // A break in the loops above reports nothing by itself; the outcome is read here from num and
    // the transaction.
    if (num < 0 || !txn.ok()) return MapiDbResult(txn.error());
    return MapiCommit(txn);
  }

  HRESULT CreateAttach(LPCIID, ULONG, ULONG* number, IAttach** attach) override {
    if (!number || !attach) return E_INVALIDARG;
    *attach = nullptr;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, ref_, &row);
    if (hr != S_OK) return hr;
    int64_t num = NextNumber(txn, ref_.object, MAPI_ATTACH);
    int64_t id = num >= 0 ? InsertObject(txn, ref_.store.id, MAPI_ATTACH, ref_.object, nullptr, 0, num) : 0;
    if (id == 0) return MapiDbResult(txn.error());
    // The number and the object are handed out only after the commit, so a caller does not learn
    // of an attachment that was never stored.
    hr = MapiCommit(txn);
    if (hr != S_OK) return hr;
    *number = static_cast<ULONG>(num);
    return NewAttach(ref_, id, attach);
  }

  HRESULT OpenAttach(ULONG number, LPCIID, ULONG, IAttach** attach) override {
    if (!attach) return E_INVALIDARG;
    *attach = nullptr;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, ref_, &row);
    if (hr != S_OK) return hr;
    // The number is the one CreateAttach returned and PR_ATTACH_NUM shows, not a position in the
    // attachment table.
    DeviceDbStatement st(txn, "SELECT id FROM mapi_objects WHERE parent = ?1 AND type = 7 AND num = ?2");
    st.BindInt(1, ref_.object).BindInt(2, number);
    if (!st.Step()) return st.error() == ERROR_SUCCESS ? MAPI_E_NOT_FOUND : MapiDbResult(st.error());
    return NewAttach(ref_, st.ColumnInt(0), attach);
  }
};

HRESULT NewMessage(const StoreRow& store, int64_t object, IMessage** out) {
  return NewObject<Message>(store, object, MAPI_MESSAGE, out);
}

// Declared ahead because Folder's own methods open folders, while NewObject needs the finished
// class.
HRESULT NewFolder(const StoreRow& store, int64_t object, IMAPIFolder** out);

// Removes an object with everything below it (props first, then rows).
bool DeleteTree(DeviceDbTransaction& txn, int64_t object) {
  // Gathers the object and, level by level, everything whose parent is already in the set: a
  // folder, its subfolders and messages, and their recipients and attachments. Both statements
  // build the set from mapi_objects, so once those rows were gone it would hold nothing but the
  // object itself, and the properties of everything below would stay behind.
  static const char kTree[] =
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT o.id FROM mapi_objects o JOIN sub ON o.parent = sub.id) ";
  char sql[320];
  snprintf(sql, sizeof sql, "%sDELETE FROM mapi_props WHERE object IN (SELECT id FROM sub)", kTree);
  DeviceDbStatement props(txn, sql);
  props.BindInt(1, object);
  if (!props.Run()) return false;
  snprintf(sql, sizeof sql, "%sDELETE FROM mapi_objects WHERE id IN (SELECT id FROM sub)", kTree);
  DeviceDbStatement rows(txn, sql);
  rows.BindInt(1, object);
  return rows.Run();
}

bool IsStandardFolder(const StoreRow& store, int64_t object) {
  for (int i = 0; i < kStandardCount; ++i)
    if (store.folders[i] == object) return true;
  return false;
}

class Folder : public PropObject<IMAPIFolder> {
 public:
  explicit Folder(const Ref& ref) : PropObject(IID_IMAPIFolder, ref) {}

  HRESULT GetContentsTable(ULONG, IMAPITable** table) override { return OpenTable(kContentsTable, ref_, table); }

  HRESULT CreateMessage(LPCIID, ULONG, IMessage** message) override {
    if (!message) return E_INVALIDARG;
    *message = nullptr;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, ref_, &row);
    if (hr != S_OK) return hr;
    // Once committed the message is there for everyone, empty but for its modification time. There
    // is no later save step; each property set on it is a transaction of its own.
    int64_t id = InsertObject(txn, ref_.store.id, MAPI_MESSAGE, ref_.object, nullptr, 0, 0);
    if (id == 0 || !TouchMessage(txn, id) ||
        !MapiJournalAppend(txn, ref_.store.id, fnevObjectCreated, MAPI_MESSAGE, id, ref_.object, 0, nullptr, 0))
      return MapiDbResult(txn.error());
    hr = MapiCommitChange(txn, ref_.store.id);
    if (hr != S_OK) return hr;
    return NewMessage(ref_.store, id, message);
  }

  HRESULT CopyMessages(ENTRYLIST* list, LPCIID, void* dest_folder, ULONG, void*, ULONG flags) override {
    if (!(flags & MESSAGE_MOVE)) return MAPI_E_NO_SUPPORT;
    // The argument is a void pointer, so it must really have been an IMAPIFolder pointer. The cast
    // can only tell this Folder class from another implementation of that interface.
    Folder* dest = dest_folder ? dynamic_cast<Folder*>(static_cast<IMAPIFolder*>(dest_folder)) : nullptr;
    // Moves stay within one store, since the UPDATE changes the parent and the arrival value but
    // not the store that the message and its children are recorded under.
    if (!dest || dest->ref_.store.id != ref_.store.id) return E_INVALIDARG;
    return ForEachListed(list, dest->ref_.object);
  }

  HRESULT DeleteMessages(ENTRYLIST* list, ULONG, void*, ULONG) override { return ForEachListed(list, 0); }

  HRESULT CreateFolder(ULONG, const WCHAR* name, const WCHAR*, LPCIID, ULONG flags, IMAPIFolder** folder) override {
    if (!folder) return E_INVALIDARG;
    *folder = nullptr;
    size_t units = name ? WStrLen(name) : 0;
    if (units == 0 || units > kMaxFolderName) return E_INVALIDARG;
    WCHAR fold[kMaxFolderName];
    FoldName(name, units, fold);
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, ref_, &row);
    if (hr != S_OK) return hr;
    // The search and the insert share one write transaction, so two callers cannot both miss the
    // name and create it twice. Folded names are compared, so "Work" collides with an existing
    // "WORK". With OPEN_IF_EXISTS that folder is opened instead and keeps its stored spelling.
    DeviceDbStatement find(txn, "SELECT id FROM mapi_objects WHERE parent = ?1 AND type = 3 AND fold = ?2");
    find.BindInt(1, ref_.object).BindBlob(2, fold, units * sizeof(WCHAR));
    if (find.Step()) {
      if (!(flags & OPEN_IF_EXISTS)) return MAPI_E_COLLISION;
      return NewFolder(ref_.store, find.ColumnInt(0), folder);
    }
    if (find.error() != ERROR_SUCCESS) return MapiDbResult(find.error());
    int64_t id = InsertObject(txn, ref_.store.id, MAPI_FOLDER, ref_.object, fold, units, 0);
    if (id == 0 || !StoreProp(txn, id, PR_DISPLAY_NAME_W, nullptr, name, units * sizeof(WCHAR)) ||
        !MapiJournalAppend(txn, ref_.store.id, fnevObjectCreated, MAPI_FOLDER, id, ref_.object, 0, nullptr, 0))
      return MapiDbResult(txn.error());
    hr = MapiCommitChange(txn, ref_.store.id);
    if (hr != S_OK) return hr;
    return NewFolder(ref_.store, id, folder);
  }

  HRESULT DeleteFolder(ULONG cb, ENTRYID* id, ULONG, void*, ULONG) override {
    MapiUid uid;
    int64_t object;
    // The kind is tested first, because uid holds something to compare only when the bytes parsed.
    if (MapiParseEntryId(id, cb, &uid, &object) != kMapiEntryIdObject ||
        memcmp(uid.bytes, ref_.store.uid.bytes, kMapiUidSize) != 0)
      return MAPI_E_INVALID_ENTRYID;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, ref_, &row);
    if (hr != S_OK) return hr;
    ObjectRow target;
    // The target has to be a direct child of this folder. One further down, or a message's id, is
    // answered as not found.
    if (!LoadObject(txn, object, &target) || target.type != MAPI_FOLDER || target.parent != ref_.object)
      return txn.ok() ? MAPI_E_NOT_FOUND : MapiDbResult(txn.error());
    if (IsStandardFolder(ref_.store, object)) return MAPI_E_NO_ACCESS;
    // One row is journalled for the folder itself; the messages and subfolders that go with it get
    // none.
    if (!DeleteTree(txn, object) ||
        !MapiJournalAppend(txn, ref_.store.id, fnevObjectDeleted, MAPI_FOLDER, object, ref_.object, 0, nullptr, 0))
      return MapiDbResult(txn.error());
    return MapiCommitChange(txn, ref_.store.id);
  }

 private:
  // Moves (dest != 0) or deletes (dest 0) the listed messages that are in
  // this folder; ids elsewhere are left alone.
  HRESULT ForEachListed(ENTRYLIST* list, int64_t dest) {
    if (!list || (list->cValues && !list->lpbin)) return E_INVALIDARG;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    ObjectRow row;
    HRESULT hr = CheckAlive(txn, ref_, &row);
    if (hr != S_OK) return hr;
    if (dest) {
      // The destination may have been deleted since the caller opened it. Moving messages there
      // would leave them below a parent that does not exist.
      ObjectRow d;
      if (!LoadObject(txn, dest, &d) || d.type != MAPI_FOLDER) return txn.ok() ? MAPI_E_OBJECT_DELETED : MapiDbResult(txn.error());
    }
    ULONG done = 0;
    for (ULONG i = 0; i < list->cValues; ++i) {
      MapiUid uid;
      int64_t object;
      // An id that does not parse or belongs to another store is passed over and not refused; it
      // only shows in the final count.
      if (MapiParseEntryId(list->lpbin[i].lpb, list->lpbin[i].cb, &uid, &object) != kMapiEntryIdObject ||
          memcmp(uid.bytes, ref_.store.uid.bytes, kMapiUidSize) != 0)
        continue;
      ObjectRow m;
      // A message listed twice is handled once: the second time it is gone or, moved to another
      // folder, no longer has this one as its parent.
      if (!LoadObject(txn, object, &m) || m.type != MAPI_MESSAGE || m.parent != ref_.object) {
        if (!txn.ok()) break;
        continue;
      }
      bool ok;
      if (dest) {
        DeviceDbStatement st(txn, "UPDATE mapi_objects SET parent = ?2, arrival = ?3 WHERE id = ?1");
        // The new arrival value places the message at the end of the destination's contents table.
        // Its id does not change, so entry ids that callers hold stay valid.
        st.BindInt(1, object).BindInt(2, dest).BindInt(3, NextArrival(txn, ref_.store.id));
        ok = st.Run() && MapiJournalAppend(txn, ref_.store.id, fnevObjectMoved, MAPI_MESSAGE, object, dest,
                                           ref_.object, nullptr, 0);
      } else {
        ok = DeleteTree(txn, object) && MapiJournalAppend(txn, ref_.store.id, fnevObjectDeleted, MAPI_MESSAGE, object,
                                                          ref_.object, 0, nullptr, 0);
      }
      if (!ok) break;
      ++done;
    }
    if (!txn.ok()) return MapiDbResult(txn.error());
    // If two of three listed ids were in this folder, those two are committed and the result is
    // MAPI_W_PARTIAL_COMPLETION. If none was, which includes an empty list, the call ends here
    // without a commit.
    if (done == 0) return MAPI_E_NOT_FOUND;
    hr = MapiCommitChange(txn, ref_.store.id);
    if (hr != S_OK) return hr;
    return done == list->cValues ? S_OK : MAPI_W_PARTIAL_COMPLETION;
  }
};

HRESULT NewFolder(const StoreRow& store, int64_t object, IMAPIFolder** out) {
  return NewObject<Folder>(store, object, MAPI_FOLDER, out);
}

// Allocates a parent buffer of its own, which the caller releases with MAPIFreeBuffer. *cb and *id
// are set only on success, so callers clear them first.
HRESULT CopyEntryId(const MapiUid& uid, int64_t object, ULONG* cb, ENTRYID** id) {
  uint8_t bytes[kMapiObjectEntryIdSize];
  size_t n = MapiWriteEntryId(uid, object, bytes);
  void* p = nullptr;
  SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(n), &p);
  if (sc != S_OK) return sc;
  memcpy(p, bytes, n);
  *cb = static_cast<ULONG>(n);
  *id = static_cast<ENTRYID*>(p);
  return S_OK;
}

// ---- The store ----

constexpr size_t kMaxStoreAdvises = 64;

class MsgStore : public PropObject<IMsgStore> {
 public:
  explicit MsgStore(const Ref& ref) : PropObject(IID_IMsgStore, ref) {}
  // Ends the advises that the caller left open, so their sinks are released and no delivery goes
  // on for a store object that is gone.
  ~MsgStore() override {
    for (size_t i = 0; i < advise_count_; ++i) MapiUnadvise(ref_.store.id, advises_[i]);
  }

  HRESULT Advise(ULONG, ENTRYID*, ULONG mask, IMAPIAdviseSink* sink, ULONG* connection) override {
    if (!sink || !connection) return E_INVALIDARG;
    *connection = 0;
    // Tested before MapiAdvise runs, so every connection that is made has a slot here and the
    // destructor can end it.
    if (advise_count_ == kMaxStoreAdvises) return E_OUTOFMEMORY;
    HRESULT hr = MapiAdvise(ref_.store.id, ref_.store.uid, mask, sink, connection);
    if (hr == S_OK) advises_[advise_count_++] = *connection;
    return hr;
  }

  HRESULT Unadvise(ULONG connection) override {
    for (size_t i = 0; i < advise_count_; ++i) {
      if (advises_[i] != connection) continue;
      // The last entry fills the gap, as the order has no meaning. Only connections made through
      // this object are found, not those of another MsgStore on the same store.
      advises_[i] = advises_[--advise_count_];
      return MapiUnadvise(ref_.store.id, connection);
    }
    return MAPI_E_NOT_FOUND;
  }

  HRESULT OpenEntry(ULONG cb, ENTRYID* id, LPCIID iid, ULONG, ULONG* object_type, IUnknown** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (object_type) *object_type = 0;
    MapiUid uid;
    int64_t object;
    MapiEntryIdKind kind = MapiParseEntryId(id, cb, &uid, &object);
    if (kind == kMapiEntryIdMalformed || memcmp(uid.bytes, ref_.store.uid.bytes, kMapiUidSize) != 0)
      return MAPI_E_INVALID_ENTRYID;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
    ObjectRow self;
    HRESULT hr = CheckAlive(txn, ref_, &self);
    if (hr != S_OK) return hr;
    if (Scripted(txn, "OpenEntry", &hr)) return hr;
    if (kind == kMapiEntryIdStore) {
      // The store's own id opens this same object again with one more reference, not a second
      // MsgStore.
      AddRef();
      *out = this;
      if (object_type) *object_type = MAPI_STORE;
      return S_OK;
    }
    // Recipients and attachments have rows in mapi_objects as well, but they are reached through
    // their message, so their ids are answered as not found.
    ObjectRow row;
    if (!LoadObject(txn, object, &row) || row.store != ref_.store.id ||
        (row.type != MAPI_FOLDER && row.type != MAPI_MESSAGE))
      return txn.ok() ? MAPI_E_NOT_FOUND : MapiDbResult(txn.error());
    // Only a request for a folder is compared with the row. Other interface ids are not looked at,
    // and *object_type tells the caller what was opened.
    if (iid && IsEqualGUID(*iid, IID_IMAPIFolder) && row.type != MAPI_FOLDER) return E_NOINTERFACE;
    if (row.type == MAPI_FOLDER) {
      IMAPIFolder* f = nullptr;
      hr = NewFolder(ref_.store, object, &f);
      *out = f;
    } else {
      IMessage* m = nullptr;
      hr = NewMessage(ref_.store, object, &m);
      *out = m;
    }
    if (hr == S_OK && object_type) *object_type = row.type;
    return hr;
  }

  HRESULT GetReceiveFolder(const WCHAR*, ULONG, ULONG* cb, ENTRYID** id, WCHAR** explicit_class) override {
    // Every message class gets the Inbox, so the class argument is not read and no explicit class
    // is returned.
    if (explicit_class) *explicit_class = nullptr;
    if (!cb || !id) return E_INVALIDARG;
    *cb = 0;
    *id = nullptr;
    return CopyEntryId(ref_.store.uid, ref_.store.folders[kInbox], cb, id);
  }

  HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags) override {
    if (!tags || (count && !names) || count > 0x10000) return E_INVALIDARG;
    *tags = nullptr;
    // New ids can be assigned only in a write transaction. A plain lookup makes do with a read
    // transaction and commits nothing.
    bool create = (flags & MAPI_CREATE) != 0;
    DeviceDbTransaction txn(kMapiSchema, create ? DeviceDbTransaction::kWrite : DeviceDbTransaction::kRead);
    ObjectRow self;
    HRESULT hr = CheckAlive(txn, ref_, &self);
    if (hr != S_OK) return hr;
    void* p = nullptr;
    SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count ? count : 1)), &p);
    if (sc != S_OK) return sc;
    SPropTagArray* out = static_cast<SPropTagArray*>(p);
    out->cValues = count;
    bool missing = false;
    for (ULONG i = 0; i < count; ++i) {
      int64_t prop_id = NamedId(txn, names[i], create);
      if (prop_id < 0) {
        MAPIFreeBuffer(out);
        return txn.ok() ? E_FAIL : MapiDbResult(txn.error());
      }
      if (prop_id == 0) missing = true;
      // The tag carries the id without a type, which the caller fills in when it uses the
      // property. A name that has no id leaves an error tag in its place, so the result stays
      // parallel to names.
      out->aulPropTag[i] = prop_id ? PROP_TAG(PT_UNSPECIFIED, prop_id) : PROP_TAG(PT_ERROR, 0);
    }
    if (create) {
      hr = MapiCommit(txn);
      if (hr != S_OK) {
        MAPIFreeBuffer(out);
        return hr;
      }
    }
    *tags = out;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }

  HRESULT StoreLogoff(ULONG* flags) override {
    if (flags) *flags = 0;
    return S_OK;
  }

 private:
  // The id of a named property (0 when it has none and create is false; -1 on failure).
  int64_t NamedId(DeviceDbTransaction& txn, const MAPINAMEID* name, bool create) {
    // Only string names are kept. A numeric one gets 0 even when create is set, and so counts as
    // missing and not as a failure.
    if (!name || !name->lpguid || name->ulKind != MNID_STRING || !name->Kind.lpwstrName) return 0;
    size_t units = WStrLen(name->Kind.lpwstrName);
    // Names are compared unit for unit without folding, so another spelling in upper or lower case
    // is another property.
    DeviceDbStatement st(txn, "SELECT id FROM mapi_named_props WHERE store = ?1 AND guid = ?2 AND name = ?3");
    st.BindInt(1, ref_.store.id).BindBlob(2, name->lpguid, sizeof(GUID)).BindBlob(3, name->Kind.lpwstrName, units * 2);
    if (st.Step()) return st.ColumnInt(0);
    if (st.error() != ERROR_SUCCESS) return -1;
    if (!create) return 0;
    // Each store counts its own ids, starting at MAPI_FIRST_NAMED_ID. A new name listed twice in
    // one call gets one id, because the second lookup finds the row that the first has inserted.
    DeviceDbStatement next(txn, "SELECT COALESCE(MAX(id) + 1, ?2) FROM mapi_named_props WHERE store = ?1");
    next.BindInt(1, ref_.store.id).BindInt(2, MAPI_FIRST_NAMED_ID);
    if (!next.Step()) return -1;
    int64_t id = next.ColumnInt(0);
    // The id has to fit the upper 16 bits of a property tag; 0xFFFE is the last one given out.
    if (id > 0xFFFE) return -1;
    DeviceDbStatement ins(txn, "INSERT INTO mapi_named_props(store, guid, name, id) VALUES(?1, ?2, ?3, ?4)");
    ins.BindInt(1, ref_.store.id).BindBlob(2, name->lpguid, sizeof(GUID)).BindBlob(3, name->Kind.lpwstrName, units * 2);
    ins.BindInt(4, id);
    return ins.Run() ? id : -1;
  }

  ULONG advises_[kMaxStoreAdvises];
  size_t advise_count_ = 0;
};

// Makes a store with its standard folders inside txn; the new uid in *uid.
HRESULT CreateStore(DeviceDbTransaction& txn, const WCHAR* name, MapiUid* uid) {
  if (!name) return E_INVALIDARG;
  if (!txn.ok()) return MapiDbResult(txn.error());
  // getrandom may return fewer bytes than asked for. Anything short of 16 fails, so that no part
  // of the uid is left unset.
  if (getrandom(uid->bytes, kMapiUidSize, 0) != static_cast<ssize_t>(kMapiUidSize)) return E_FAIL;
  // The store row comes first, with its folder columns at 0, because the folders need its id and
  // InsertObject steps its arrival counter. The columns are filled in as each folder is made.
  DeviceDbStatement st(txn, "INSERT INTO mapi_stores(uid, name) VALUES(?1, ?2)");
  st.BindBlob(1, uid->bytes, kMapiUidSize).BindBlob(2, name, WStrLen(name) * sizeof(WCHAR));
  if (!st.Run()) return MapiDbResult(st.error());
  int64_t store = st.LastInsertId();
  int64_t ids[kStandardCount] = {};
  for (int i = 0; i < kStandardCount; ++i) {
    const WCHAR* folder = kStandardNames[i];
    size_t units = WStrLen(folder);
    WCHAR fold[kMaxFolderName];
    FoldName(folder, units, fold);
    // Uses the ids made in earlier turns: the root has parent 0, the subtree hangs below the root,
    // and Inbox and the others below the subtree. WalkFolders finds the root again by that 0.
    int64_t parent = i == kRoot ? 0 : i == kSubtree ? ids[kRoot] : ids[kSubtree];
    ids[i] = InsertObject(txn, store, MAPI_FOLDER, parent, fold, units, 0);
    if (ids[i] == 0 || !StoreProp(txn, ids[i], PR_DISPLAY_NAME_W, nullptr, folder, units * sizeof(WCHAR)))
      return MapiDbResult(txn.error());
    char sql[80];
    // A column name cannot be bound as a parameter, so it is pasted in from the fixed list; no
    // text from a caller goes into the statement.
    snprintf(sql, sizeof sql, "UPDATE mapi_stores SET %s = ?2 WHERE id = ?1", kStandardColumns[i]);
    DeviceDbStatement up(txn, sql);
    up.BindInt(1, store).BindInt(2, ids[i]);
    if (!up.Run()) return MapiDbResult(up.error());
  }
  return S_OK;
}

// The properties have to go first, as their statement finds the objects through mapi_objects.
// Nothing is journalled, since the store's journal and advises go as well. Objects still open on
// the store fail CheckAlive from then on.
bool DeleteStoreRows(DeviceDbTransaction& txn, int64_t store) {
  static const char* const kSql[] = {
      "DELETE FROM mapi_props WHERE object IN (SELECT id FROM mapi_objects WHERE store = ?1)",
      "DELETE FROM mapi_objects WHERE store = ?1",
      "DELETE FROM mapi_named_props WHERE store = ?1",
      "DELETE FROM mapi_notifications WHERE store = ?1",
      "DELETE FROM mapi_advises WHERE store = ?1",
      "DELETE FROM mapi_stores WHERE id = ?1",
  };
  for (const char* sql : kSql) {
    DeviceDbStatement st(txn, sql);
    st.BindInt(1, store);
    if (!st.Run()) return false;
  }
  return true;
}

// Holds no state of its own. Each call that needs the database opens its own transaction, and
// stores opened through a session can be used after it has been released.
class Session : public Counted<IMAPISession> {
 public:
  Session() : Counted(IID_IUnknown) {}

  HRESULT GetMsgStoresTable(ULONG, IMAPITable** table) override { return OpenTable(kStoresTable, Ref(), table); }

  HRESULT OpenMsgStore(ULONG, ULONG cb, ENTRYID* id, LPCIID, ULONG, IMsgStore** store) override {
    if (!store) return E_INVALIDARG;
    *store = nullptr;
    MapiUid uid;
    int64_t object;
    // Only the 20-byte form names a store. The id of a folder or message is refused although it
    // contains the same uid.
    if (MapiParseEntryId(id, cb, &uid, &object) != kMapiEntryIdStore) return MAPI_E_INVALID_ENTRYID;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
    if (!txn.ok()) return MapiDbResult(txn.error());
    Ref ref;
    if (!LoadStoreByUid(txn, uid, &ref.store)) return txn.ok() ? MAPI_E_NOT_FOUND : MapiDbResult(txn.error());
    MsgStore* s = new (std::nothrow) MsgStore(ref);
    if (!s) return E_OUTOFMEMORY;
    *store = s;
    return S_OK;
  }

  HRESULT CompareEntryIDs(ULONG cb1, ENTRYID* id1, ULONG cb2, ENTRYID* id2, ULONG, ULONG* result) override {
    if (!result) return E_INVALIDARG;
    *result = 0;
    MapiUid u1, u2;
    int64_t o1, o2;
    // A store's id parses with object 0. Two copies of it therefore compare as equal, while the
    // store and a folder in it differ although their uids are the same.
    if (MapiParseEntryId(id1, cb1, &u1, &o1) == kMapiEntryIdMalformed ||
        MapiParseEntryId(id2, cb2, &u2, &o2) == kMapiEntryIdMalformed)
      return MAPI_E_INVALID_ENTRYID;
    *result = o1 == o2 && memcmp(u1.bytes, u2.bytes, kMapiUidSize) == 0 ? 1 : 0;
    return S_OK;
  }

  HRESULT Logoff(ULONG, ULONG, ULONG) override { return S_OK; }

  HRESULT CreateMsgStore(const WCHAR* display_name, ULONG, ULONG* cb, ENTRYID** id) override {
    if (!cb || !id) return E_INVALIDARG;
    *cb = 0;
    *id = nullptr;
    MapiUid uid;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    HRESULT hr = CreateStore(txn, display_name, &uid);
    if (hr == S_OK) hr = MapiCommit(txn);
    if (hr != S_OK) return hr;
    // Object 0 makes this the store's own id, the form that OpenMsgStore and DeleteMsgStore
    // accept.
    return CopyEntryId(uid, 0, cb, id);
  }

  HRESULT DeleteMsgStore(ULONG cb, ENTRYID* id) override {
    MapiUid uid;
    int64_t object;
    if (MapiParseEntryId(id, cb, &uid, &object) != kMapiEntryIdStore) return MAPI_E_INVALID_ENTRYID;
    DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
    StoreRow store;
    if (!LoadStoreByUid(txn, uid, &store)) return txn.ok() ? MAPI_E_NOT_FOUND : MapiDbResult(txn.error());
    if (!DeleteStoreRows(txn, store.id)) return MapiDbResult(txn.error());
    return MapiCommit(txn);
  }
};

}  // namespace

void MapiObjectMade() { ++g_live_objects; }
void MapiObjectGone() { --g_live_objects; }

// Never gives S_OK. Callers come here because something failed, and when the database has no error
// to show the answer is E_FAIL, so a failure cannot pass for success. Lack of memory keeps its own
// code, and everything else counts as a disk error.
HRESULT MapiDbResult(DWORD error) {
  if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) return E_OUTOFMEMORY;
  return error == ERROR_SUCCESS ? E_FAIL : MAPI_E_DISK_ERROR;
}

HRESULT MapiCommit(DeviceDbTransaction& txn) {
  // A transaction that is no longer ok is reported with its own error and not committed.
  if (!txn.ok()) return MapiDbResult(txn.error());
  DWORD error = txn.Commit();
  return error == ERROR_SUCCESS ? S_OK : MapiDbResult(error);
}

HRESULT MAPILogonEx(ULONG, const WCHAR*, const WCHAR*, ULONG, IMAPISession** session) {
  if (!session) return E_INVALIDARG;
  *session = nullptr;
  // Logon needs a balance above 0. Once MAPIUninitialize has brought it back to 0 new logons are
  // refused, while sessions already open do not ask again.
  if (PlatformMapiInitializeCount() == 0) return MAPI_E_NOT_INITIALIZED;
  // Nothing is read. The transaction makes a database that cannot be opened show up at logon and
  // not in the first call on the session.
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return MapiDbResult(txn.error());
  Session* s = new (std::nothrow) Session();
  if (!s) return E_OUTOFMEMORY;
  *session = s;
  return S_OK;
}

// Freeing the set alone would leave the values of every row behind, since each is a separate
// parent buffer. A caller that wants to keep a row's lpProps sets the pointer in the set to null
// first; MAPIFreeBuffer ignores null.
void FreeProws(SRowSet* rows) {
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
  MAPIFreeBuffer(rows);
}

HRESULT PlatformMapiCreateStore(const WCHAR* display_name) {
  MapiUid uid;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kWrite);
  HRESULT hr = CreateStore(txn, display_name, &uid);
  return hr == S_OK ? MapiCommit(txn) : hr;
}

size_t PlatformMapiLiveObjects() { return g_live_objects.load(); }

namespace {

constexpr int kMaxFolderDepth = 64;

// Visits the folders below parent, depth first, in creation order.
HRESULT WalkFolders(DeviceDbTransaction& txn, const StoreRow& store, int64_t parent, int depth,
                    bool (*fn)(void*, const ENTRYID*, ULONG, int, const WCHAR*, size_t), void* context, bool* go_on) {
  // Folders nested deeper than this are left out without an error, which also bounds the
  // recursion.
  if (depth > kMaxFolderDepth) return S_OK;
  PodArray<int64_t> children;
  {
    // The child ids are read to the end before fn runs or the walk goes deeper, so this query does
    // not stay open at every level. The store condition is needed at the top, where the root
    // folders of all stores share parent 0.
    DeviceDbStatement st(txn, "SELECT id FROM mapi_objects WHERE parent = ?1 AND type = 3 AND store = ?2 ORDER BY id");
    st.BindInt(1, parent).BindInt(2, store.id);
    while (st.Step())
      if (!children.Push(st.ColumnInt(0))) return E_OUTOFMEMORY;
    if (st.error() != ERROR_SUCCESS) return MapiDbResult(st.error());
  }
  for (size_t i = 0; i < children.count && *go_on; ++i) {
    int64_t id = children.items[i];
    DeviceDbStatement name(txn, "SELECT bval FROM mapi_props WHERE object = ?1 AND tag = ?2");
    name.BindInt(1, id).BindInt(2, PR_DISPLAY_NAME_W);
    bool has = name.Step();
    uint8_t eid[kMapiObjectEntryIdSize];
    size_t n = MapiWriteEntryId(store.uid, id, eid);
    *go_on = fn(context, reinterpret_cast<const ENTRYID*>(eid), static_cast<ULONG>(n), depth,
                has ? static_cast<const WCHAR*>(name.ColumnBlob(0)) : u"", has ? name.ColumnBytes(0) / 2 : 0);
    // Comes only after fn has returned, because the name passed to it points into this statement's
    // row. The entry id lives on the stack, so fn has to copy whatever it wants to keep.
    name.Reset();
    // Goes down before the next sibling: the root is visited at depth 0, the top of the tree at 1
    // and Inbox at 2. After fn has asked to stop, this call visits nothing and the loop ends, with
    // S_OK as the result.
    HRESULT hr = WalkFolders(txn, store, id, depth + 1, fn, context, go_on);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// Null for a null pointer or for another implementation of IMsgStore; both callers test for that
// before they read the Ref.
const MsgStore* StoreOf(IMsgStore* store) { return dynamic_cast<const MsgStore*>(store); }

}  // namespace

HRESULT PlatformMapiForEachFolder(IMsgStore* store,
                                  bool (*fn)(void* context, const ENTRYID* id, ULONG cb, int depth,
                                             const WCHAR* name, size_t units),
                                  void* context) {
  const MsgStore* s = StoreOf(store);
  if (!s || !fn) return E_INVALIDARG;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return MapiDbResult(txn.error());
  bool go_on = true;
  return WalkFolders(txn, s->ref().store, 0, 0, fn, context, &go_on);
}

bool PlatformMapiNamedPropName(IMsgStore* store, ULONG prop_id, WCHAR* out, size_t units) {
  const MsgStore* s = StoreOf(store);
  if (!s || !out || units == 0) return false;
  DeviceDbTransaction txn(kMapiSchema, DeviceDbTransaction::kRead);
  // prop_id is the bare id, which GetIDsFromNames puts in the upper half of a tag, and not the
  // whole tag.
  DeviceDbStatement st(txn, "SELECT name FROM mapi_named_props WHERE store = ?1 AND id = ?2");
  st.BindInt(1, s->ref().store.id).BindInt(2, prop_id);
  if (!st.Step()) return false;
  size_t n = st.ColumnBytes(0) / 2;
  // The stored name has no terminator and out needs one, so a name of 10 units takes a buffer of
  // 11. A smaller buffer gets false and is left untouched; the name is never cut.
  if (n + 1 > units) return false;
  memcpy(out, st.ColumnBlob(0), n * 2);
  out[n] = 0;
  return true;
}
