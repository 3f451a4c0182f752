/*
 * Carries out the registry calls on two tables of the device database, one for keys and one for
 * values, so keys and data outlast the process. A call opens its own transaction, turns the handle
 * into a key id, walks the sub-key path from there if it has one, and then reads or changes rows.
 * Handles carry only an id, so a key deleted elsewhere is noticed at the next use of a handle to
 * it. Changes are kept only when the call reaches Commit with success. A few values of one product
 * key pass through sealing on the way in and opening on the way out.
 */
#include "platform/registry.h"

#include <string.h>

#include <new>

#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/sealed_value.h"
#include "platform/wide_text.h"

// Names are stored as their UTF-16 code units (name) and, for lookups, with
// ASCII letters folded to lower case (fold). The hives are the keys with
// ids 1 and 2; values and keys are enumerated by id, the order of creation.
struct HKEY__ {
  // Compared with kHandleMagic before id is used; a handle with another tag is refused with
  // ERROR_INVALID_HANDLE.
  uint32_t magic;
  int64_t id;
};

namespace {

constexpr uint32_t kHandleMagic = 0x4B657948;  // "HyeK"
constexpr uint32_t kClosedMagic = 0xDEADBEEF;
constexpr int64_t kCurrentUserId = 1;
constexpr int64_t kLocalMachineId = 2;
// The limit in UTF-16 units for one part of a path, not for the whole path.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// UNIQUE on the fold columns makes sibling names that differ only in ASCII case the same name.
// Both hives have parent 0 and an empty name, so they need different folds to satisfy that rule.
// AUTOINCREMENT keeps ids of deleted keys from being used again; without it an old handle could
// come to mean a newer key. The statements can run again on an existing database without changing
// it.
const DeviceDbSchema kRegistrySchema = {
    "registry",
    "CREATE TABLE IF NOT EXISTS reg_keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS reg_values(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL,"
    " data BLOB NOT NULL, UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES(1, 0, x'', x'01'), (2, 0, x'', x'02');"};

// A name with its folded copy, both without terminator.
struct Name {
  // Points into the caller's string and is not owned. A path part ends at a backslash, so count
  // must be used rather than a search for the terminator.
  const WCHAR* units;
  size_t count;
  WCHAR fold[kMaxValueName];
};

// Needs count to be at most kMaxValueName, which callers check first. Letters outside ASCII are
// left alone, so names that differ only in the case of such letters stay distinct.
void Fold(Name* n) {
  for (size_t i = 0; i < n->count; ++i) n->fold[i] = WCharFoldAscii(n->units[i]);
}

// The original spelling goes in for enumeration and the fold for lookups. Blob lengths are in
// bytes, hence the multiplication.
void BindName(DeviceDbStatement& st, int name_index, int fold_index, const Name& n) {
  st.BindBlob(name_index, n.units, n.count * sizeof(WCHAR));
  st.BindBlob(fold_index, n.fold, n.count * sizeof(WCHAR));
}

// The id behind a handle (no check that the key still exists).
bool HandleId(HKEY key, int64_t* id) {
  // The predefined handles are compared by value first, so they are never dereferenced.
  if (key == HKEY_CURRENT_USER) *id = kCurrentUserId;
  else if (key == HKEY_LOCAL_MACHINE) *id = kLocalMachineId;
  else if (key && key->magic == kHandleMagic) *id = key->id;
  else return false;
  return true;
}

// False can also mean that the query failed, so the caller has to look at txn.ok() as well.
bool KeyExists(DeviceDbTransaction& txn, int64_t id) {
  DeviceDbStatement st(txn, "SELECT 1 FROM reg_keys WHERE id = ?1");
  st.BindInt(1, id);
  return st.Step();
}

// The key's id for a call, or the call's result code.
LONG ResolveHandle(DeviceDbTransaction& txn, HKEY key, int64_t* id) {
  if (!txn.ok()) return static_cast<LONG>(txn.error());
  if (!HandleId(key, id)) return ERROR_INVALID_HANDLE;
  // The hives cannot be deleted and skip the lookup. For other ids, txn.ok() separates a key that
  // is gone from a database error.
  if (*id > kLocalMachineId && !KeyExists(txn, *id)) return txn.ok() ? ERROR_KEY_DELETED : txn.error();
  return ERROR_SUCCESS;
}

// Returns 0 both for no such child and for a failed query; real ids start at 1. WalkPath tells the
// two apart with txn.ok().
int64_t FindChild(DeviceDbTransaction& txn, int64_t parent, const Name& n) {
  DeviceDbStatement st(txn, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
  st.BindInt(1, parent).BindBlob(2, n.fold, n.count * sizeof(WCHAR));
  return st.Step() ? st.ColumnInt(0) : 0;
}

int64_t CreateChild(DeviceDbTransaction& txn, int64_t parent, const Name& n) {
  DeviceDbStatement st(txn, "INSERT INTO reg_keys(parent, name, fold) VALUES(?1, ?2, ?3)");
  st.BindInt(1, parent);
  BindName(st, 2, 3, n);
  return st.Run() ? st.LastInsertId() : 0;
}

// Walks sub_key ('\' separated; empty parts are skipped) from parent. With
// create, missing keys are made. *created tells whether the last one was new.
LONG WalkPath(DeviceDbTransaction& txn, int64_t parent, LPCWSTR sub_key, bool create, int64_t* id,
              bool* created) {
  *id = parent;
  if (created) *created = false;
  if (!sub_key) return ERROR_SUCCESS;
  // Name holds a fold buffer of 16383 units, about 32 KB, so it goes on the heap and one instance
  // serves all parts of the path.
  Name* n = new (std::nothrow) Name;
  if (!n) return ERROR_OUTOFMEMORY;
  LONG result = ERROR_SUCCESS;
  const WCHAR* p = sub_key;
  // For "Software\\App\\" the passes handle Software, then App, and the third finds the terminator
  // and stops. A null or empty path, or one of backslashes alone, therefore yields the parent
  // itself. On failure *id is left at the deepest key reached, so it is meaningful only with
  // ERROR_SUCCESS.
  while (result == ERROR_SUCCESS) {
    while (*p == u'\\') ++p;
    if (!*p) break;
    const WCHAR* end = p;
    while (*end && *end != u'\\') ++end;
    n->units = p;
    n->count = static_cast<size_t>(end - p);
    p = end;
    if (n->count > kMaxKeyName) {
      result = ERROR_INVALID_PARAMETER;
      break;
    }
    Fold(n);
    int64_t child = FindChild(txn, *id, *n);
    bool made = false;
    // The txn.ok() test keeps a failed lookup from being taken for a missing key.
    if (!child && create && txn.ok()) {
      child = CreateChild(txn, *id, *n);
      made = true;
    }
    if (!txn.ok()) {
      result = static_cast<LONG>(txn.error());
    } else if (!child) {
      result = ERROR_FILE_NOT_FOUND;
    } else {
      *id = child;
      // Overwritten at each part, so the last one decides: with A present and B missing, "A\\B"
      // gives false, then true.
      if (created) *created = made;
    }
  }
  delete n;
  return result;
}

// The caller owns the handle and gives it back through RegCloseKey.
LONG NewHandle(int64_t id, PHKEY result) {
  HKEY h = new (std::nothrow) HKEY__;
  if (!h) return ERROR_OUTOFMEMORY;
  h->magic = kHandleMagic;
  h->id = id;
  *result = h;
  return ERROR_SUCCESS;
}

// A value name (null: the default value, "") with its fold; false when too long.
bool MakeValueName(LPCWSTR name, Name* n) {
  static const WCHAR kEmpty[] = {0};
  n->units = name ? name : kEmpty;
  n->count = 0;
  // A name of 16383 units passes; the 16384th makes this return before Fold runs, so the fold
  // buffer cannot be overrun.
  while (n->units[n->count]) {
    if (++n->count > kMaxValueName) return false;
  }
  Fold(n);
  return true;
}

// Copies a stored name into a caller's buffer of *chars characters.
LONG CopyName(const void* blob, size_t bytes, LPWSTR out, DWORD* chars) {
  size_t units = bytes / sizeof(WCHAR);
  if (!out || !chars) return ERROR_INVALID_PARAMETER;
  // *chars counts the terminator on the way in but not on the way out: "Run" needs room for 4 and
  // reports 3. When the room is too small, *chars is left as it was.
  if (*chars < units + 1) return ERROR_MORE_DATA;
  if (units) memcpy(out, blob, units * sizeof(WCHAR));
  out[units] = 0;
  *chars = static_cast<DWORD>(units);
  return ERROR_SUCCESS;
}

// The value's type and bytes out to a caller, with the size rules of the platform.
LONG CopyBytes(DWORD stored_type, const void* bytes, size_t n, DWORD* type, BYTE* data, DWORD* size) {
  // With data null this is a size query. With 10 bytes stored and room for 4, the type is set,
  // *size becomes 10, data stays untouched and the result is ERROR_MORE_DATA, so the caller can
  // retry with enough room.
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (type) *type = stored_type;
  if (!size) return ERROR_SUCCESS;
  DWORD room = *size;
  *size = static_cast<DWORD>(n);
  if (!data) return ERROR_SUCCESS;
  if (room < n) return ERROR_MORE_DATA;
  if (n) memcpy(data, bytes, n);
  return ERROR_SUCCESS;
}

// ---- Secrets at rest ------------------------------------------------------------
// The product key's values that hold keys, passwords and provisioning codes
// are stored sealed (platform/sealed_value.h) and read back as written.

const WCHAR kSecretKeyPath[] = u"SOFTWARE\\Pellimar\\Quorlin";
// These must be written in lower case, because they are compared with folded names.
const WCHAR* const kSecretNames[] = {u"encryptionkey", u"dockedencryptionkey", u"raspassword", u"provisioningcode"};

bool IsSecretName(const WCHAR* fold, size_t count) {
  for (const WCHAR* secret : kSecretNames) {
    if (WStrLen(secret) == count && memcmp(secret, fold, count * sizeof(WCHAR)) == 0) return true;
  }
  return false;
}

// Whether a value of key id with this folded name is kept sealed.
bool IsSecretValue(DeviceDbTransaction& txn, int64_t id, const WCHAR* fold, size_t count) {
  // The name test comes first because it needs no database; only a matching name costs the path
  // walk. The product key is looked up by path and compared by id, so it does not matter through
  // which handle or sub-path the caller opened it.
  if (!IsSecretName(fold, count)) return false;
  int64_t product = 0;
  return WalkPath(txn, kLocalMachineId, kSecretKeyPath, false, &product, nullptr) == ERROR_SUCCESS && product == id;
}

// What binds a sealed value to its place: its folded name and its type.
struct SealPlace {
  uint8_t bytes[kMaxKeyName * sizeof(WCHAR) + 4];
  size_t size;
};

// Sealing and opening must produce identical bytes here, so both pass the folded name and the
// stored type. For "raspassword" with type 1 that is 22 name bytes followed by 01 00 00 00, 26 in
// all. Changing this layout would leave values already sealed unreadable.
void MakeSealPlace(SealPlace* place, const WCHAR* fold, size_t count, DWORD type) {
  size_t n = count * sizeof(WCHAR);
  if (n > kMaxKeyName * sizeof(WCHAR)) n = kMaxKeyName * sizeof(WCHAR);  // secret names are short
  memcpy(place->bytes, fold, n);
  for (int i = 0; i < 4; ++i) place->bytes[n + i] = static_cast<uint8_t>(type >> (8 * i));
  place->size = n + 4;
}

// A stored row's data out to a caller: opened first when the value is a secret.
LONG CopyData(DeviceDbTransaction& txn, DeviceDbStatement& st, int type_col, int data_col, int64_t id,
              const WCHAR* fold, size_t count, DWORD* type, BYTE* data, DWORD* size) {
  DWORD stored_type = static_cast<DWORD>(st.ColumnInt(type_col));
  // Points into the row that st stands on, so st must not be stepped or ended before the copy is
  // done.
  const uint8_t* bytes = static_cast<const uint8_t*>(st.ColumnBlob(data_col));
  size_t n = st.ColumnBytes(data_col);
  if (!IsSecretValue(txn, id, fold, count)) return CopyBytes(stored_type, bytes, n, type, data, size);
  SealPlace place;
  MakeSealPlace(&place, fold, count, stored_type);
  uint8_t* plain = nullptr;
  size_t plain_size = 0;
  switch (OpenSealedBytes(bytes, n, place.bytes, place.size, &plain, &plain_size)) {
    case kSealedNot:  // stored before sealing began
      return CopyBytes(stored_type, bytes, n, type, data, size);
    case kSealedBroken:
      // The caller's type, data and size are left untouched in this case.
      return ERROR_CANTREAD;
    case kSealedOpened:
      break;
  }
  // The size rules apply to the opened bytes, so callers see the length they wrote and not the
  // sealed one. The opened copy is released whether or not it fitted.
  LONG rc = CopyBytes(stored_type, plain, plain_size, type, data, size);
  SealedFree(plain, plain_size);
  return rc;
}

// A failed result returns without Commit, so keys that WalkPath made before a later part failed
// are not kept.
LONG Finish(DeviceDbTransaction& txn, LONG result) {
  if (result != ERROR_SUCCESS) return result;
  return static_cast<LONG>(txn.Commit());
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*options*/, REGSAM /*sam*/, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  DeviceDbTransaction txn(kRegistrySchema, DeviceDbTransaction::kRead);
  int64_t id = 0;
  LONG rc = ResolveHandle(txn, key, &id);
  // A null or empty sub_key gives a second, independent handle to the same key.
  if (rc == ERROR_SUCCESS) rc = WalkPath(txn, id, sub_key, false, &id, nullptr);
  if (rc == ERROR_SUCCESS) rc = NewHandle(id, result);
  return rc;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*reserved*/, LPWSTR /*key_class*/, DWORD /*options*/,
                     REGSAM /*sam*/, void* /*security*/, PHKEY result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  DeviceDbTransaction txn(kRegistrySchema, DeviceDbTransaction::kWrite);
  int64_t id = 0;
  bool created = false;
  LONG rc = ResolveHandle(txn, key, &id);
  if (rc == ERROR_SUCCESS) rc = WalkPath(txn, id, sub_key, true, &id, &created);
  // The commit comes before the handle is made, so no handle is given out for a key that was not
  // stored. If the handle cannot be allocated, the key exists all the same.
  rc = Finish(txn, rc);
  if (rc == ERROR_SUCCESS) rc = NewHandle(id, result);
  if (rc == ERROR_SUCCESS && disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return rc;
}

LONG RegCloseKey(HKEY key) {
  // The predefined handles are not allocated, so closing them does nothing and they stay usable.
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  if (!key || key->magic != kHandleMagic) return ERROR_INVALID_HANDLE;
  key->magic = kClosedMagic;
  delete key;
  return ERROR_SUCCESS;
}

namespace {

// One call on a named value of an open key, in its own transaction; a write
// is committed when work succeeds.
template <typename Work>
LONG OnValue(HKEY key, LPCWSTR name, DeviceDbTransaction::Mode mode, Work work) {
  // A name that is too long skips the work, and its error is what the caller gets. The inner block
  // ends the transaction before the name is freed.
  Name* n = new (std::nothrow) Name;
  if (!n) return ERROR_OUTOFMEMORY;
  LONG rc = MakeValueName(name, n) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  {
    DeviceDbTransaction txn(kRegistrySchema, mode);
    int64_t id = 0;
    if (rc == ERROR_SUCCESS) rc = ResolveHandle(txn, key, &id);
    if (rc == ERROR_SUCCESS) rc = work(txn, id, *n);
    if (mode == DeviceDbTransaction::kWrite) rc = Finish(txn, rc);
  }
  delete n;
  return rc;
}

}  // namespace

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
  auto work = [&](DeviceDbTransaction& txn, int64_t id, const Name& n) -> LONG {
    DeviceDbStatement st(txn, "SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
    st.BindInt(1, id).BindBlob(2, n.fold, n.count * sizeof(WCHAR));
    if (st.Step()) return CopyData(txn, st, 0, 1, id, n.fold, n.count, type, data, size);
    // No row and no statement error means that the value does not exist.
    return st.error() ? static_cast<LONG>(st.error()) : ERROR_FILE_NOT_FOUND;
  };
  return OnValue(key, name, DeviceDbTransaction::kRead, work);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
  // Null data with size 0 is accepted and stores an empty value.
  if (!data && size) return ERROR_INVALID_PARAMETER;
  auto work = [&](DeviceDbTransaction& txn, int64_t id, const Name& n) -> LONG {
    // An update keeps the row (and so the value's place in the enumeration).
    DeviceDbStatement st(txn,
                         "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                         "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    // The conflict clause replaces type and data but not name, so a value first set as "Foo" and
    // then as "FOO" is still enumerated as "Foo". Type and data change together, which keeps a
    // sealed value matched to the type it was sealed with.
    st.BindInt(1, id);
    BindName(st, 2, 3, n);
    uint8_t* sealed = nullptr;
    size_t sealed_size = 0;
    if (IsSecretValue(txn, id, n.fold, n.count)) {
      SealPlace place;
      MakeSealPlace(&place, n.fold, n.count, type);
      // Never stored in the clear: no seal, no write.
      if (!SealBytes(data, size, place.bytes, place.size, &sealed, &sealed_size)) return static_cast<LONG>(GetLastError());
    }
    // A null sealed pointer means the value is not a secret, and the caller's bytes are stored as
    // they are.
    if (sealed) st.BindInt(4, type).BindBlob(5, sealed, sealed_size);
    else st.BindInt(4, type).BindBlob(5, data, size);
    LONG rc = st.Run() ? ERROR_SUCCESS : static_cast<LONG>(st.error());
    // Comes after Run, which still needs the bound bytes.
    SealedFree(sealed, sealed_size);
    return rc;
  };
  return OnValue(key, name, DeviceDbTransaction::kWrite, work);
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
  auto work = [](DeviceDbTransaction& txn, int64_t id, const Name& n) -> LONG {
    DeviceDbStatement st(txn, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
    st.BindInt(1, id).BindBlob(2, n.fold, n.count * sizeof(WCHAR));
    if (!st.Run()) return static_cast<LONG>(st.error());
    // The DELETE succeeds even when nothing matches, so the row count is what reveals a missing
    // value.
    return st.Changes() == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  };
  return OnValue(key, name, DeviceDbTransaction::kWrite, work);
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  DeviceDbTransaction txn(kRegistrySchema, DeviceDbTransaction::kWrite);
  int64_t id = 0;
  LONG rc = ResolveHandle(txn, key, &id);
  if (rc == ERROR_SUCCESS) rc = WalkPath(txn, id, sub_key, false, &id, nullptr);
  // An empty sub_key resolves to the key itself, so a hive can be reached here and has to be
  // refused. On another key, an empty sub_key deletes that key.
  if (rc == ERROR_SUCCESS && id <= kLocalMachineId) rc = ERROR_ACCESS_DENIED;
  if (rc == ERROR_SUCCESS) {
#define TOV_KEY_TREE \
  "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id) "
    // The tree starts at the key and gathers its descendants through their parent ids. Values must
    // go first: once the key rows are deleted, the descendants could no longer be found and their
    // values would be left behind.
    DeviceDbStatement values(txn, TOV_KEY_TREE "DELETE FROM reg_values WHERE key IN tree");
    DeviceDbStatement keys(txn, TOV_KEY_TREE "DELETE FROM reg_keys WHERE id IN tree");
#undef TOV_KEY_TREE
    values.BindInt(1, id);
    keys.BindInt(1, id);
    if (!values.Run()) rc = static_cast<LONG>(values.error());
    else if (!keys.Run()) rc = static_cast<LONG>(keys.error());
  }
  // Both deletions are committed together or not at all. Handles still open on the removed keys
  // get ERROR_KEY_DELETED at their next use.
  return Finish(txn, rc);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_chars, DWORD* /*reserved*/, DWORD* type,
                   BYTE* data, DWORD* size) {
  DeviceDbTransaction txn(kRegistrySchema, DeviceDbTransaction::kRead);
  int64_t id = 0;
  LONG rc = ResolveHandle(txn, key, &id);
  if (rc != ERROR_SUCCESS) return rc;
  DeviceDbStatement st(txn,
                       "SELECT name, type, data, fold FROM reg_values WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  // The index is a position among the rows present now. After deleting value 0 of three, the
  // former third one is at index 1, so a caller that deletes while counting upwards skips values.
  st.BindInt(1, id).BindInt(2, index);
  if (!st.Step()) return st.error() ? static_cast<LONG>(st.error()) : ERROR_NO_MORE_ITEMS;
  // The name is copied first, and if it does not fit, type and data are not touched. If only the
  // data is too big, the name has already been delivered. The fold column is read too because the
  // secret check compares folded names.
  rc = CopyName(st.ColumnBlob(0), st.ColumnBytes(0), name, name_chars);
  if (rc == ERROR_SUCCESS)
    rc = CopyData(txn, st, 1, 2, id, static_cast<const WCHAR*>(st.ColumnBlob(3)), st.ColumnBytes(3) / sizeof(WCHAR),
                  type, data, size);
  return rc;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_chars, DWORD* /*reserved*/,
                   LPWSTR key_class, DWORD* class_chars, FILETIME* last_write) {
  DeviceDbTransaction txn(kRegistrySchema, DeviceDbTransaction::kRead);
  int64_t id = 0;
  LONG rc = ResolveHandle(txn, key, &id);
  if (rc != ERROR_SUCCESS) return rc;
  DeviceDbStatement st(txn, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  // Only direct children are listed, and positions shift after a deletion just as they do for
  // values.
  st.BindInt(1, id).BindInt(2, index);
  if (!st.Step()) return st.error() ? static_cast<LONG>(st.error()) : ERROR_NO_MORE_ITEMS;
  rc = CopyName(st.ColumnBlob(0), st.ColumnBytes(0), name, name_chars);
  if (rc == ERROR_SUCCESS) {
    // Keys have no class here; the platform keeps no write time either.
    if (key_class && class_chars && *class_chars) key_class[0] = 0;
    // Reported as an empty class, with the length not counting the terminator.
    if (class_chars) *class_chars = 0;
    if (last_write) *last_write = FILETIME{0, 0};
  }
  return rc;
}
