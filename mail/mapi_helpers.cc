/*
 * Wraps the device's MAPI store in flat functions that hold no state between calls, so session,
 * store, folder and message pointers travel through the caller. A session starts with initialise,
 * logon and a search for the product's store by display name, and closing undoes those steps in
 * reverse. From the store, folders are opened by entry id, their contents tables yield message
 * ids, and those ids open messages whose properties and body stream are then read or written. Much
 * of the code compares results with S_OK rather than testing for failure, because MAPI also
 * reports partial results as positive warnings. Ids and strings read from MAPI point into its
 * buffers, so they are used or copied before the buffer is freed.
 */
#include "mail/mapi_helpers.h"

#include <cstring>
#include <new>

#include "foundation/trace.h"
#include "mail/mapi_util.h"
#include "platform/wide_text.h"

const WCHAR kNuvMapiServiceName[] = u"Kavro Mail";
// The order counts, because IsEmptyBodyMarker compares unit by unit from the front. With no
// terminator the array must not be passed to string functions; NuvMapi_SetBody takes its length
// from sizeof.
const WCHAR kNuvMapiEmptyBody[5] = {0x0008, 0x0009, 0x000A, 0x000D, 0x0020};

namespace {

// Rows asked for per QueryRows call. The loops stop at an empty batch, not at a short one, so 7
// rows arrive as 5, 2 and then 0.
constexpr int kBatchRows = 5;

// Accepts a pointer that is already null and leaves it null, so it can run after a call that may
// or may not have produced an object.
template <class T>
void ReleaseAndClear(T** object) {
  if (*object) (*object)->Release();
  *object = nullptr;
}

// MAPI takes entry ids as non-const ENTRYID pointers. This only casts: nothing is copied, so the
// bytes must stay valid for the whole call they are passed to.
ENTRYID* AsEntryId(const uint8_t* bytes) { return reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(bytes)); }

// OpenEntry of a folder; anything but a folder is refused.
HRESULT OpenFolderEntry(IMsgStore* store, ULONG cb, const uint8_t* id, LPCIID iid, ULONG flags, IMAPIFolder** folder) {
  // The folder argument is written on success alone, so callers set it to null beforehand.
  ULONG type = 0;
  IUnknown* object = nullptr;
  HRESULT hr = store->OpenEntry(cb, AsEntryId(id), iid, flags, &type, &object);
  // A warning counts as failure here, unlike in NuvMapi_OpenMessage, which lets success codes
  // other than S_OK through.
  if (hr != S_OK) return hr;
  // OpenEntry opens whatever kind of object the id names and reports the kind in type. The
  // static_cast below is valid only after this test, and a refused object has to be released here
  // because the caller never sees it.
  if (type != MAPI_FOLDER) {
    object->Release();
    return MAPI_E_INVALID_ENTRYID;
  }
  *folder = static_cast<IMAPIFolder*>(object);
  return S_OK;
}

// Builds a one-element list on the stack that borrows the caller's id bytes. Both
// NuvMapi_PermDeleteMail and NuvMapi_RemoveMessage delete through it.
HRESULT DeleteOne(IMAPIFolder* folder, ULONG cb, const uint8_t* id) {
  SBinary bin = {cb, const_cast<uint8_t*>(id)};
  ENTRYLIST list = {1, &bin};
  return folder->DeleteMessages(&list, 0, nullptr, 0);
}

// The id of the mail's entry from its PR_ENTRYID value.
bool EntryIdOf(const SPropValue& value, SBinary* out) {
  // The tag is tested because a value that could not be read carries an error type in its tag, and
  // its union then holds no binary. The result is a shallow copy: its pointer leads into the row
  // set and dies with FreeProws.
  if (value.ulPropTag != PR_ENTRYID) return false;
  *out = value.Value.bin;
  return true;
}

// True for the full marker, for a leading part of it and for empty text. Backspace plus tab
// matches with 2 units, while a single blank does not, since the first unit must be backspace.
bool IsEmptyBodyMarker(const WCHAR* text) {
  size_t units = WStrLen(text);
  // Keeps the index below inside the five-unit array.
  if (units > 5) return false;
  for (size_t i = 0; i < units; ++i)
    if (text[i] != kNuvMapiEmptyBody[i]) return false;
  return true;
}

}  // namespace

// ---- Session, store and folders ----

HRESULT NuvMapi_InitialiseSession(const void* ctx, IMAPISession** session, IMsgStore** store) {
  *session = nullptr;
  *store = nullptr;
  NuvMapiLog(ctx, 9, "NuvMapi_InitialiseSession\n");
  // Has to come before the other MAPI calls. After it succeeds, each failing path below must reach
  // MAPIUninitialize once, and on success the caller owes NuvMapi_CloseSession.
  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) {
    NuvMapiLog(ctx, 2, "Failed to initialise MAPI - error (%x)\n", hr);
    return hr;
  }
  hr = MAPILogonEx(0, nullptr, nullptr, 0, session);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to logon to session - error (%x)\n", hr);
    // No logon took place, so there is no Logoff to make; the session pointer is dropped and the
    // library shut down directly.
    ReleaseAndClear(session);
    MAPIUninitialize();
    return hr;
  }
  hr = NuvMapi_FindStore(ctx, *session, kNuvMapiServiceName, store);
  if (hr != S_OK) {
    // From here a logged-on session exists, so the full close is needed: Logoff, Release and
    // MAPIUninitialize. The store is passed as null because a failed search hands none out.
    NuvMapi_CloseSession(ctx, *session, nullptr);
    *session = nullptr;
    *store = nullptr;
    return hr;
  }
  return S_OK;
}

// Opens the stores one after another and compares their display names, since the name is read from
// the opened store and not from the table. The match is handed over open, and the caller must log
// it off and release it. A null display_name matches nothing, so the search then ends in
// MAPI_E_NOT_FOUND.
HRESULT NuvMapi_FindStore(const void* ctx, IMAPISession* session, const WCHAR* display_name, IMsgStore** store) {
  *store = nullptr;
  IMAPITable* table = nullptr;
  HRESULT hr = session->GetMsgStoresTable(0, &table);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to get message stores table - error (%x)\n", hr);
    // Callers see one code for a search without result; the store's own code goes to the log.
    return MAPI_E_NOT_FOUND;
  }
  bool stop = false;
  while (!stop) {
    SRowSet* rows = nullptr;
    hr = table->QueryRows(kBatchRows, 0, &rows);
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "Failed to query rows - error (%x)\n", hr);
      FreeProws(rows);
      break;
    }
    if (rows->cRows == 0) {
      FreeProws(rows);
      break;
    }
    NuvMapiLog(ctx, 9, "Checking %d services\n", static_cast<int>(rows->cRows));
    for (ULONG i = 0; i < rows->cRows && !stop; ++i) {
      const SRow& row = rows->aRow[i];
      SBinary id;
      // No columns are chosen for this table, so the code relies on the entry id being its first
      // column. A row where it is not is skipped and the search goes on.
      if (row.cValues == 0 || !EntryIdOf(row.lpProps[0], &id)) {
        NuvMapiLog(ctx, 2, "No entry id for service %d\n", static_cast<int>(i));
        continue;
      }
      IMsgStore* candidate = nullptr;
      // The id still points into rows, so the store has to be opened before FreeProws below.
      hr = session->OpenMsgStore(0, id.cb, AsEntryId(id.lpb), nullptr, 0, &candidate);
      if (hr != S_OK) {
        NuvMapiLog(ctx, 2, "Failed to open the message store - error (%x)\n", hr);
        // A store that cannot be opened ends the whole search, whereas a missing id or name only
        // passes over that row.
        stop = true;
        break;
      }
      SPropValue* name = nullptr;
      hr = MapiGetOneProp(candidate, PR_DISPLAY_NAME_W, &name);
      if (hr != S_OK || !MapiPropPresent(name, PR_DISPLAY_NAME_W)) {
        NuvMapiLog(ctx, 2, "Error in GetProps - (%x)\n", hr);
      } else {
        NuvMapiLog(ctx, 9, "Checking service: %ls\n", name->Value.lpszW);
        // The name belongs to a MAPI buffer freed below, so it is compared and logged before that.
        if (display_name && WStrCmp(name->Value.lpszW, display_name) == 0) {
          NuvMapiLog(ctx, 9, "Found Quorlin service: %ls\n", name->Value.lpszW);
          *store = candidate;
          // Ownership has moved to the caller. Clearing candidate keeps the cleanup below from
          // logging off and releasing the store just found.
          candidate = nullptr;
          stop = true;
        }
      }
      if (name) MAPIFreeBuffer(name);
      if (candidate) {
        candidate->StoreLogoff(nullptr);
        candidate->Release();
      }
    }
    FreeProws(rows);
  }
  table->Release();
  // The result follows from whether a store was found, not from hr, which may still hold the code
  // of the last property or row query.
  return *store ? S_OK : MAPI_E_NOT_FOUND;
}

// Works from the inside out: the store goes before the session it was opened through, and MAPI
// itself goes last. Either pointer may be null, but MAPIUninitialize runs regardless, so call this
// once for each successful initialisation.
void NuvMapi_CloseSession(const void*, IMAPISession* session, IMsgStore* store) {
  if (store) {
    store->StoreLogoff(nullptr);
    store->Release();
  }
  if (session) {
    session->Logoff(0, 0, 0);
    session->Release();
  }
  MAPIUninitialize();
}

HRESULT NuvMapi_OpenInbox(const void* ctx, IMsgStore* store, IMAPIFolder** folder) {
  *folder = nullptr;
  ULONG cb = 0;
  ENTRYID* id = nullptr;
  // A null message class asks for the default receive folder, which is the Inbox. MAPI allocates
  // the id, so it is freed here after the folder has been opened with it.
  HRESULT hr = store->GetReceiveFolder(nullptr, 0, &cb, &id, nullptr);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 3, "Error: (Could not get the Inbox folder entry id %x)\n", hr);
    if (id) MAPIFreeBuffer(id);
    return hr;
  }
  hr = OpenFolderEntry(store, cb, reinterpret_cast<const uint8_t*>(id), nullptr, 0, folder);
  if (hr != S_OK) NuvMapiLog(ctx, 3, "Error: (Could not open the Inbox folder %x)\n", hr);
  MAPIFreeBuffer(id);
  return hr;
}

// Copies the value into out, which lets the MAPI buffer be freed before returning. The folder
// functions use it to read entry ids, both from stores and from new folders.
HRESULT NuvMapi_GetBinaryProp(const void* ctx, IMAPIProp* object, ULONG tag, NuvMailId& out) {
  out.Clear();
  SPropValue* value = nullptr;
  HRESULT hr = MapiGetOneProp(object, tag, &value);
  if (hr != S_OK) {
    // A missing property comes back as a warning with a PT_ERROR value.
    if (!(hr == MAPI_W_ERRORS_RETURNED && value)) {
      NuvMapiLog(ctx, 2, "Failed to get properties - error (%x)\n", hr);
      if (value) MAPIFreeBuffer(value);
      return hr;
    }
  }
  // This is where a missing property ends up: its tag has the error type and does not match, so
  // the warning let through above becomes MAPI_E_INVALID_ENTRYID.
  if (!MapiPropPresent(value, tag)) {
    NuvMapiLog(ctx, 2, "Invalid property returned from GetProps");
    hr = MAPI_E_INVALID_ENTRYID;
  } else if (!out.Initialize(value->Value.bin.cb, value->Value.bin.lpb)) {
    hr = E_OUTOFMEMORY;
  } else {
    hr = S_OK;
  }
  if (value) MAPIFreeBuffer(value);
  return hr;
}

HRESULT NuvMapi_OpenEntry(const void* ctx, IMsgStore* store, const NuvMailId& id, IMAPIFolder** folder) {
  *folder = nullptr;
  // MAPI_MODIFY asks for write access, which creating or deleting inside the folder needs.
  // NuvMapi_OpenInbox passes 0 and so gets the default access.
  HRESULT hr = OpenFolderEntry(store, id.Length(), id.Data(), nullptr, MAPI_MODIFY, folder);
  if (hr != S_OK) NuvMapiLog(ctx, 2, "Failed to open folder - error (%x)\n", hr);
  return hr;
}

HRESULT NuvMapi_OpenFolderByProp(const void* ctx, IMsgStore* store, ULONG tag, IMAPIFolder** folder) {
  *folder = nullptr;
  NuvMailId id;
  // The folder is opened only when the id could be read; otherwise the property error is returned
  // unchanged.
  HRESULT hr = NuvMapi_GetBinaryProp(ctx, store, tag, id);
  if (hr == S_OK) hr = NuvMapi_OpenEntry(ctx, store, id, folder);
  id.Clear();
  return hr;
}

HRESULT NuvMapi_IsDeletedItemsFolder(const void* ctx, IMAPISession* session, IMsgStore* store,
                                     const NuvMailId& folder_id, bool* is_deleted_items) {
  *is_deleted_items = false;
  NuvMapiLog(ctx, 9, "NuvMapi_IsDeletedItemsFolder\n");
  NuvMailId deleted_items;
  HRESULT hr = NuvMapi_GetBinaryProp(ctx, store, PR_IPM_WASTEBASKET_ENTRYID, deleted_items);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "NuvMapi_IsDeletedItemsFolder: Error trying to retrieve Deleted Items entry id - (%x)\n", hr);
    return hr;
  }
  ULONG result = 0;
  // Two entry ids with different bytes can name the same folder, so the comparison is left to MAPI
  // instead of being made on the bytes.
  hr = session->CompareEntryIDs(folder_id.Length(), AsEntryId(folder_id.Data()), deleted_items.Length(),
                                AsEntryId(deleted_items.Data()), 0, &result);
  if (hr != S_OK)
    NuvMapiLog(ctx, 2, "NuvMapi_IsDeletedItemsFolder: Error failed to compare entry ids - (%x)\n", hr);
  else
    *is_deleted_items = result == 1;
  return hr;
}

// The folder and its id are handed out together or the folder is not handed out at all. If reading
// or copying the id fails, the object is released, though the folder itself stays in the store;
// OPEN_IF_EXISTS lets a repeated call pick it up again.
HRESULT NuvMapi_CreateFolder(const void* ctx, IMAPIFolder* parent, const WCHAR* name, IMAPIFolder** folder,
                             NuvMailId& id) {
  *folder = nullptr;
  id.Clear();
  NuvMapiLog(ctx, 9, "NuvMapi_CreateFolder: %ls - Enter\n", name);
  IMAPIFolder* made = nullptr;
  HRESULT hr = parent->CreateFolder(0, name, nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &made);
  if (SUCCEEDED(hr) && made) {
    NuvMailId made_id;
    hr = NuvMapi_GetBinaryProp(ctx, made, PR_ENTRYID, made_id);
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "NuvMapi_CreateFolder: %ls - could not read the entry id (%x)\n", name, hr);
    } else if (!id.Initialize(made_id)) {
      hr = E_OUTOFMEMORY;
    } else {
      char text[256];
      NuvMapiLog(ctx, 5, "NuvMapi_CreateFolder: created folder %ls\n", name);
      NuvMapiLog(ctx, 9, "NuvMapi_CreateFolder: entry ID %s\n", id.ToText(text, sizeof text));
      *folder = made;
      // Marks the folder as given away, so that the common Release below skips it.
      made = nullptr;
    }
  } else if (SUCCEEDED(hr)) {
    // Success without an object would leave the caller a null folder and a good result, so it is
    // turned into a failure.
    hr = E_FAIL;
  }
  if (made) made->Release();
  NuvMapiLog(ctx, 9, "NuvMapi_CreateFolder: %ls - Exit\n", name);
  return hr;
}

HRESULT NuvMapi_DeleteFolder(const void* ctx, IMAPIFolder* parent, const NuvMailId& id) {
  NuvMapiLog(ctx, 9, "NuvMapi_DeleteFolder: Enter\n");
  HRESULT hr = parent->DeleteFolder(id.Length(), AsEntryId(id.Data()), 0, nullptr, 5);
  if (FAILED(hr)) NuvMapiLog(ctx, 3, "NuvMapi_DeleteFolder: DeleteFolder failed err (%x)\n", hr);
  NuvMapiLog(ctx, 9, "NuvMapi_DeleteFolder: Exit\n");
  return hr;
}

// Counts by reading the rows batch by batch instead of asking the table for its row count. Twelve
// mails arrive as 5, 5, 2 and 0, which takes four queries.
HRESULT NuvMapi_GetMessageCount(const void* ctx, IMAPIFolder* folder, int* count) {
  *count = 0;
  IMAPITable* table = nullptr;
  HRESULT hr = folder->GetContentsTable(0, &table);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Error: (Failed to get contents table - error (%d))\n", hr);
    return hr;
  }
  for (;;) {
    SRowSet* rows = nullptr;
    hr = table->QueryRows(kBatchRows, 0, &rows);
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "Error: (Failed to query rows - error (%d))\n", hr);
      FreeProws(rows);
      break;
    }
    // The count is saved first because rows is gone after FreeProws.
    ULONG n = rows->cRows;
    FreeProws(rows);
    if (n == 0) break;
    *count += static_cast<int>(n);
  }
  table->Release();
  return hr;
}

// Hands the entry ids to the callback in table order until the table ends, a query fails or the
// callback returns 0. The id bytes are valid only during the callback, so a callback that needs
// them later must copy them.
HRESULT NuvMapi_EnumerateMails(const void* ctx, IMAPIFolder* folder, NuvMapiMailCallback callback, void* user) {
  NuvMapiLog(ctx, 9, "NuvMapi_EnumerateMails - Entered\n");
  IMAPITable* table = nullptr;
  HRESULT hr = folder->GetContentsTable(MAPI_DEFERRED_ERRORS, &table);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Error: (Failed to get contents table - error (%d))\n", hr);
    NuvMapiLog(ctx, 9, "NuvMapi_EnumerateMails - Exiting\n");
    return hr;
  }
  // Narrowing the table to one column puts the entry id at index 0 of the row, where the loop
  // reads it.
  SPropTagArray columns = {1, {PR_ENTRYID}};
  hr = table->SetColumns(&columns, 0);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Error: (Failed to set columns in table - error (%d))\n", hr);
  } else {
    ULONG total = 0;
    // The result is not checked: if the call leaves total at 0, the loop is skipped and the
    // function ends in MAPI_E_NOT_FOUND.
    table->GetRowCount(0, &total);
    NuvMapiLog(ctx, 7, "GetRowCount %d\n", static_cast<int>(total));
    bool visited = false;
    bool go_on = total > 0;
    while (go_on) {
      SRowSet* rows = nullptr;
      hr = table->QueryRows(kBatchRows, 0, &rows);
      if (hr != S_OK) {
        NuvMapiLog(ctx, 2, "Error: (Failed to query rows in table - error (%d))\n", hr);
        FreeProws(rows);
        break;
      }
      if (rows->cRows == 0) go_on = false;
      for (ULONG i = 0; i < rows->cRows && go_on; ++i) {
        SBinary id;
        if (rows->aRow[i].cValues == 0 || !EntryIdOf(rows->aRow[i].lpProps[0], &id)) continue;
        // Set before the call, so a callback that stops at the first mail still counts as a visit
        // and the result stays S_OK.
        visited = true;
        go_on = callback(user, 0, id.lpb, id.cb, 0) != 0;
      }
      FreeProws(rows);
    }
    // A failed query keeps its own code; only a clean run in which no id reached the callback
    // becomes MAPI_E_NOT_FOUND.
    if (hr == S_OK && !visited) hr = MAPI_E_NOT_FOUND;
  }
  table->Release();
  NuvMapiLog(ctx, 9, "NuvMapi_EnumerateMails - Exiting\n");
  return hr;
}

// ---- Messages ----

HRESULT NuvMapi_OpenMessage(const void* ctx, IMsgStore* store, const uint8_t* id, uint32_t length, IMessage** message) {
  *message = nullptr;
  ULONG type = 0;
  IUnknown* object = nullptr;
  // MAPI_BEST_ACCESS asks for the highest access the store will grant, so the open can succeed on
  // a message that turns out not to be writable.
  HRESULT hr = store->OpenEntry(length, AsEntryId(id), nullptr, MAPI_BEST_ACCESS, &type, &object);
  if (SUCCEEDED(hr) && object && type != MAPI_MESSAGE) {
    object->Release();
    object = nullptr;
    hr = MAPI_E_INVALID_ENTRYID;
  }
  if (FAILED(hr)) {
    NuvMapiLog(ctx, 5, "Error: Could not open mail (error %d)\n", hr);
    return hr;
  }
  *message = static_cast<IMessage*>(object);
  return hr;
}

// The new message reaches the caller only once its id has been read and copied; otherwise the
// object is released at the end.
HRESULT NuvMapi_CreateMessage(const void* ctx, IMAPIFolder* folder, IMessage** message, NuvMailId& id) {
  *message = nullptr;
  id.Clear();
  IMessage* made = nullptr;
  HRESULT hr = folder->CreateMessage(nullptr, 0, &made);
  if (FAILED(hr)) return hr;
  SPropValue* value = nullptr;
  hr = MapiGetOneProp(made, PR_ENTRYID, &value);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Error occurred trying to retrieve entry id for the new message - error (%x)\n", hr);
  } else if (!id.Initialize(value->Value.bin.cb, value->Value.bin.lpb)) {
    hr = E_OUTOFMEMORY;
  } else {
    *message = made;
    made = nullptr;
  }
  if (value) MAPIFreeBuffer(value);
  if (made) made->Release();
  return hr;
}

// The source must be the folder that holds the message, because the move works on entry ids within
// it. The open message object is used just to read its id and remains the caller's.
HRESULT NuvMapi_MoveMail(const void* ctx, IMAPIFolder* source, IMAPIFolder* destination, IMessage* message) {
  SPropValue* value = nullptr;
  HRESULT hr = MapiGetOneProp(message, PR_ENTRYID, &value);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to get the properties on the message %x\n", hr);
  } else {
    // The list borrows the id inside value, which is why value is freed only after CopyMessages.
    ENTRYLIST list = {1, &value->Value.bin};
    hr = source->CopyMessages(&list, nullptr, destination, 0, nullptr, MESSAGE_MOVE);
    if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to move message - error (%x)\n", hr);
  }
  if (value) MAPIFreeBuffer(value);
  return hr;
}

HRESULT NuvMapi_PermDeleteMail(const void* ctx, IMsgStore* store, IMessage* message) {
  NuvMapiLog(ctx, 8, "Enter NuvMapi_PermDeleteMail\n");
  NuvMapiLog(ctx, 8, "Getting parent entry id and entry id properties\n");
  SPropTagArray* tags = nullptr;
  SPropValue* values = nullptr;
  ULONG count = 0;
  // Same layout as SPropTagArray, a count followed by the tags, but with room for two. That is
  // what makes the cast below work.
  struct {
    ULONG cValues;
    ULONG aulPropTag[2];
  } wanted = {2, {PR_PARENT_ENTRYID, PR_ENTRYID}};
  tags = reinterpret_cast<SPropTagArray*>(&wanted);
  // Values come back in the order of the tags asked for, so index 0 is the parent folder's id and
  // index 1 the message's own.
  HRESULT hr = message->GetProps(tags, 0, &count, &values);
  // A missing id is found by its tag below.
  if ((hr != S_OK && hr != MAPI_W_ERRORS_RETURNED) || !values || count != 2) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    NuvMapiLog(ctx, 2, "Failed to get the properties on the message %x\n", hr);
    if (values) MAPIFreeBuffer(values);
    return hr;
  }
  NuvMapiLog(ctx, 8, "Got parent entry id and entry id properties\n");
  IMAPIFolder* parent = nullptr;
  // MAPI_W_ERRORS_RETURNED was accepted above, so either value may be an error entry. Both tags
  // are checked before the binaries are read.
  if (values[0].ulPropTag != PR_PARENT_ENTRYID || values[1].ulPropTag != PR_ENTRYID) {
    NuvMapiLog(ctx, 2, "Failed to get mapi id\n");
    hr = MAPI_E_NOT_FOUND;
  } else {
    NuvMapiLog(ctx, 8, "Opening parent folder\n");
    hr = OpenFolderEntry(store, values[0].Value.bin.cb, values[0].Value.bin.lpb, &IID_IMAPIFolder, 0, &parent);
    NuvMapiLog(ctx, 8, "Opened parent folder\n");
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "Failed to open the parent folder %x\n", hr);
    } else {
      NuvMapiLog(ctx, 8, "Deleting messages\n");
      hr = DeleteOne(parent, values[1].Value.bin.cb, values[1].Value.bin.lpb);
      if (FAILED(hr))
        NuvMapiLog(ctx, 2, "Failed to delete message - error (%x)\n", hr);
      else
        NuvMapiLog(ctx, 8, "Delete messages\n");
      parent->Release();
    }
  }
  // Both ids point into this buffer, so it must outlive the opening of the parent and the delete.
  MAPIFreeBuffer(values);
  NuvMapiLog(ctx, 8, "Leave NuvMapi_PermDeleteMail\n");
  return hr;
}

HRESULT NuvMapi_RemoveMessage(const void* ctx, IMAPIFolder* folder, const uint8_t* id, uint32_t length) {
  HRESULT hr = DeleteOne(folder, length, id);
  if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to remove message - error (%x)\n", hr);
  return hr;
}

HRESULT NuvMapi_OpenDeletedItems(const void* ctx, IMsgStore* store, const uint8_t* folder_id, uint32_t folder_length,
                                 const uint8_t* message_id, uint32_t message_length) {
  IMAPIFolder* folder = nullptr;
  // With MAPI_DEFERRED_ERRORS the open may report success before the folder is really reached;
  // such an error then shows up in the removal below.
  HRESULT hr =
      OpenFolderEntry(store, folder_length, folder_id, nullptr, MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS, &folder);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to open deleted items folder - error (%x)\n", hr);
    return hr;
  }
  hr = NuvMapi_RemoveMessage(ctx, folder, message_id, message_length);
  folder->Release();
  return hr;
}

// ---- Message properties ----

HRESULT NuvMapi_SetMailProps(const void* ctx, IMessage* message, const WCHAR* subject, const WCHAR* sender_name,
                             const WCHAR* sender_address, const WCHAR* address_type, const FILETIME* time,
                             int attachment_count, int truncated_size, ULONG message_status, bool read,
                             const WCHAR* message_class) {
  NuvMapiLog(ctx, 9, "NuvMapi_SetMailProps\n");
  SPropValue* v = nullptr;
  // Eleven is the most this function fills: seven fixed values, one for attachments, two for a
  // truncated mail and the service name. A new property needs a larger count here.
  HRESULT hr = MapiAllocateValues(11, &v);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to allocate buffer for new message property value array - error (%x)\n", hr);
    return hr;
  }
  WCHAR* sender_text = nullptr;
  bool shortened = false;
  // The array v is passed along as well, and the composed text is not freed separately: freeing v
  // is the only cleanup afterwards.
  hr = MapiComposeSenderText(sender_name, sender_address, v, &sender_text, &shortened);
  if (hr != S_OK) {
    MAPIFreeBuffer(v);
    return hr;
  }
  if (shortened) NuvMapiLog(ctx, 5, "NuvMapi_SetMailProps - Sender name shortened to fit the sender address\n");
  static const WCHAR kEmpty[] = u"";
  // Null strings become empty ones, so the text properties are always written. The pointers are
  // stored without copying and must stay valid until SetProps returns.
  auto text = [](const WCHAR* s) { return const_cast<WCHAR*>(s ? s : kEmpty); };
  // The next free slot, and in the end the number of values sent. A complete mail without
  // attachments uses 8 of the 11.
  ULONG n = 0;
  v[n].ulPropTag = PR_SUBJECT_W, v[n++].Value.lpszW = text(subject);
  v[n].ulPropTag = PR_MESSAGE_DELIVERY_TIME, v[n++].Value.ft = time ? *time : FILETIME{0, 0};
  v[n].ulPropTag = PR_MESSAGE_CLASS_W, v[n++].Value.lpszW = text(message_class);
  v[n].ulPropTag = PR_MESSAGE_FLAGS;
  v[n++].Value.l = static_cast<LONG>(MSGFLAG_UNMODIFIED | (read ? MSGFLAG_READ : 0) |
                                     (attachment_count > 0 ? MSGFLAG_HASATTACH : 0));
  v[n].ulPropTag = PR_SENDER_NAME_W, v[n++].Value.lpszW = text(sender_name);
  v[n].ulPropTag = PR_SENDER_EMAIL_ADDRESS_W, v[n++].Value.lpszW = sender_text;
  v[n].ulPropTag = PR_SENDER_ADDRTYPE_W, v[n++].Value.lpszW = text(address_type);
  if (attachment_count > 0) {
    v[n].ulPropTag = PR_HASATTACH;
    v[n++].Value.b = static_cast<uint16_t>(attachment_count & 0xFFFF);
  }
  // The status and the truncated size are written as a pair, and only for a truncated mail.
  // NuvMapi_ClearMessageStatus later sets both to 0.
  if (truncated_size > 0) {
    v[n].ulPropTag = PR_MSG_STATUS, v[n++].Value.l = static_cast<LONG>(message_status);
    v[n].ulPropTag = PR_TRUNCATED_SIZE_FIXED, v[n++].Value.l = truncated_size;
  }
  v[n].ulPropTag = PR_SERVICE_NAME_W, v[n++].Value.lpszW = const_cast<WCHAR*>(kNuvMapiServiceName);
  NuvMapiLog(ctx, 7, "NuvMapi_SetMailProps - Sender Display Name: %ls\n", text(sender_name));
  NuvMapiLog(ctx, 7, "NuvMapi_SetMailProps - Sender Email Address: %ls\n", sender_text);
  NuvMapiLog(ctx, 7, "NuvMapi_SetMailProps - Sender Address Type: %ls\n", text(address_type));
  hr = message->SetProps(n, v, nullptr);
  if (FAILED(hr)) NuvMapiLog(ctx, 2, "Error setting destination message properties - error (%x)\n", hr);
  MAPIFreeBuffer(v);
  return hr;
}

namespace {

// A copy of a present, non-empty text value; null otherwise.
HRESULT CopyText(const SPropValue& value, ULONG tag, WCHAR** out) {
  *out = nullptr;
  // Missing, null and empty text all give a null result with S_OK, so callers cannot tell them
  // apart and must be ready for null.
  if (value.ulPropTag != tag || !value.Value.lpszW || !value.Value.lpszW[0]) return S_OK;
  return MapiStringCopy(value.Value.lpszW, out);
}

// The bare address of "name" <address> when the type is SMTP: the text after
// the first '<', without a closing '>' when there is one.
HRESULT CopySenderAddress(const WCHAR* value, const WCHAR* address_type, WCHAR** out) {
  *out = nullptr;
  if (!value || !value[0]) return S_OK;
  size_t units = WStrLen(value);
  const WCHAR* open = nullptr;
  // Other address types keep their text whole, since a '<' has no special meaning there.
  if (address_type && WStrCmp(address_type, u"SMTP") == 0)
    for (size_t i = 0; i < units && !open; ++i)
      if (value[i] == u'<') open = value + i;
  if (!open) return MapiStringCopyN(value, units, out);
  const WCHAR* start = open + 1;
  size_t left = units - static_cast<size_t>(start - value);
  // For Ann <x> there are 7 units and '<' is at index 4, so 2 units are left after it; dropping
  // the '>' leaves x. Without a final '>' the rest is kept as it is.
  if (left > 0 && start[left - 1] == u'>') --left;
  // An empty pair of brackets gives no address, which is not an error.
  if (left == 0) return S_OK;
  return MapiStringCopyN(start, left, out);
}

}  // namespace

HRESULT NuvMapi_GetMailProps(const void* ctx, IMessage* message, WCHAR** subject, WCHAR** sender_name,
                             WCHAR** sender_address, WCHAR** address_type, FILETIME* time) {
  *subject = *sender_name = *sender_address = *address_type = nullptr;
  NuvMapiLog(ctx, 9, "NuvMapi_GetMailProps\n");
  struct {
    ULONG cValues;
    ULONG aulPropTag[5];
  } wanted = {
      5, {PR_SUBJECT_W, PR_LAST_MODIFICATION_TIME, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_SENDER_ADDRTYPE_W}};
  ULONG count = 0;
  SPropValue* v = nullptr;
  HRESULT hr = message->GetProps(reinterpret_cast<SPropTagArray*>(&wanted), 0, &count, &v);
  // The warning is accepted because single properties may be missing, but the count must be
  // exactly 5, as the values are read by fixed index below.
  if ((hr != S_OK && hr != MAPI_W_ERRORS_RETURNED) || !v || count != 5) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    NuvMapiLog(ctx, 2, "Failed to read properties from message - error (%x)\n", hr);
    if (v) MAPIFreeBuffer(v);
    return hr;
  }
  HRESULT copy = S_OK;
  if (v[0].ulPropTag == PR_SUBJECT_W)
    copy = CopyText(v[0], PR_SUBJECT_W, subject);
  else
    NuvMapiLog(ctx, 2, "Invalid subject property %x\n", v[0].ulPropTag);
  if (v[1].ulPropTag == PR_LAST_MODIFICATION_TIME) {
    // Written only when the property is there and the caller wants it; otherwise the caller's time
    // keeps its former value.
    if (time) *time = v[1].Value.ft;
  } else {
    NuvMapiLog(ctx, 2, "Invalid datetime property %x\n", v[1].ulPropTag);
  }
  if (copy == S_OK) {
    if (v[2].ulPropTag == PR_SENDER_NAME_W)
      copy = CopyText(v[2], PR_SENDER_NAME_W, sender_name);
    else
      NuvMapiLog(ctx, 2, "Invalid sender property %x\n", v[2].ulPropTag);
  }
  if (copy == S_OK) {
    // The address type, index 4, is read before the address, index 3, because CopySenderAddress
    // needs it to decide whether to strip the brackets.
    if (v[4].ulPropTag == PR_SENDER_ADDRTYPE_W) {
      copy = CopyText(v[4], PR_SENDER_ADDRTYPE_W, address_type);
    } else {
      NuvMapiLog(ctx, 6, "No addrtype property, hardcoding to smtp\n");
      // With this default, a mail that lacks the type still gets its address taken out of the
      // brackets.
      copy = MapiStringCopy(u"SMTP", address_type);
    }
  }
  if (copy == S_OK) {
    if (v[3].ulPropTag == PR_SENDER_EMAIL_ADDRESS_W)
      copy = CopySenderAddress(v[3].Value.lpszW, *address_type, sender_address);
    else
      NuvMapiLog(ctx, 2, "Invalid email property %x\n", v[3].ulPropTag);
  }
  MAPIFreeBuffer(v);
  // A failed copy undoes the earlier ones, so the caller gets all the strings or none and has
  // nothing to free.
  if (copy != S_OK) {
    MapiFreeAndClear(subject);
    MapiFreeAndClear(sender_name);
    MapiFreeAndClear(sender_address);
    MapiFreeAndClear(address_type);
    return copy;
  }
  // Missing properties are not a failure here.
  return S_OK;
}

HRESULT NuvMapi_SetBody(const void* ctx, IMessage* message, const void* text, int byte_count) {
  IUnknown* object = nullptr;
  HRESULT hr = message->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, &object);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Error: (Opening message body from stream)\n");
    return hr;
  }
  IStream* stream = static_cast<IStream*>(object);
  // A null text or a count of 0 or less selects the marker, so the stream is never written with
  // zero bytes. NuvMapi_GetBody recognises the marker and reports no text.
  bool marker = byte_count <= 0 || !text;
  const void* bytes = marker ? static_cast<const void*>(kNuvMapiEmptyBody) : text;
  ULONG size = marker ? sizeof kNuvMapiEmptyBody : static_cast<ULONG>(byte_count);
  ULONG written = 0;
  hr = stream->Write(bytes, size, &written);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Error: (Writing message body to stream (%x))\n", hr);
  } else {
    // The stream starts with the old body: cut what a longer one left.
    hr = stream->SetSize(ULARGE_INTEGER{size});
    if (hr != S_OK) NuvMapiLog(ctx, 2, "Error: (Setting the size of the message body (%x))\n", hr);
    if (!marker) NuvMapiLog(ctx, 5, "NuvMapi_SetBody set %d bytes on the message\n", static_cast<int>(written));
  }
  stream->Release();
  return hr;
}

HRESULT NuvMapi_GetBody(const void* ctx, IMessage* message, WCHAR** text, ULONG* byte_count) {
  *text = nullptr;
  *byte_count = 0;
  NuvMapiLog(ctx, 8, "Getting message body\n");
  IUnknown* object = nullptr;
  HRESULT hr = message->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &object);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Error: (Opening message body from stream)\n");
    return hr;
  }
  IStream* stream = static_cast<IStream*>(object);
  NuvMapiLog(ctx, 8, "Stating stream\n");
  STATSTG stat;
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  void* p = nullptr;
  ULONG size = 0;
  if (hr == S_OK) {
    size = static_cast<ULONG>(stat.cbSize.QuadPart);
    // Two extra bytes hold the terminator. The limit keeps the sum in 32 bits: 0xFFFFFFFD plus 2
    // just fits, while 0xFFFFFFFE plus 2 would wrap to 0.
    hr = size > 0xFFFFFFFDu ? E_OUTOFMEMORY : MAPIAllocateBuffer(size + 2, &p);
  }
  if (hr == S_OK) {
    WCHAR* body = static_cast<WCHAR*>(p);
    NuvMapiLog(ctx, 8, "Reading message body from stream Size = %d, Text = %x, lpstreamBody = %x\n",
               static_cast<int>(size), static_cast<unsigned>(reinterpret_cast<uintptr_t>(body)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(stream)));
    ULONG read = 0;
    hr = stream->Read(body, size, &read);
    NuvMapiLog(ctx, 8, "Done\n");
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "Error: (Reading message body from stream)\n");
      MAPIFreeBuffer(body);
    } else {
      // The stream carries no terminator. A body of 10 bytes gets it at index 5, in the two extra
      // bytes, and an empty stream gets it at index 0, which the marker test then takes for an
      // empty body.
      body[size / 2] = 0;
      if (IsEmptyBodyMarker(body)) {
        NuvMapiLog(ctx, 5, "Ignoring empty body\n");
        MAPIFreeBuffer(body);
      } else {
        *text = body;
        *byte_count = size;
      }
    }
  }
  NuvMapiLog(ctx, 8, "Releasing message body stream\n");
  stream->Release();
  return hr;
}

HRESULT NuvMapi_ClearMessageStatus(const void* ctx, IMessage* message) {
  NuvMapiLog(ctx, 6, "Setting new message status property\n");
  // Zero initialisation supplies the values, so only the tags need to be set.
  SPropValue v[2] = {};
  v[0].ulPropTag = PR_MSG_STATUS;
  v[1].ulPropTag = PR_TRUNCATED_SIZE_FIXED;
  HRESULT hr = message->SetProps(2, v, nullptr);
  if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to set new message status property - error (%x)\n", hr);
  return hr;
}

HRESULT NuvMapi_SetReadFlag(const void* ctx, IMessage* message, ULONG flags) {
  SPropValue* value = nullptr;
  HRESULT hr = MapiGetOneProp(message, PR_MESSAGE_FLAGS, &value);
  // A warning with a value passes, because a missing property is handled below. Success without a
  // value is turned into E_FAIL.
  if (FAILED(hr) || !value) {
    NuvMapiLog(ctx, 7, "Failed to get message flags property\n");
    if (value) MAPIFreeBuffer(value);
    return FAILED(hr) ? hr : E_FAIL;
  }
  // A message without flags counts as 0.
  ULONG current = MapiPropPresent(value, PR_MESSAGE_FLAGS) ? static_cast<ULONG>(value->Value.l) : 0;
  MAPIFreeBuffer(value);
  SPropValue changed = {};
  changed.ulPropTag = PR_MESSAGE_FLAGS;
  // Only the read bit changes. A read message with an attachment keeps MSGFLAG_HASATTACH when the
  // mark is cleared, which is why the current flags are fetched first.
  changed.Value.l = static_cast<LONG>((flags & CLEAR_READ_FLAG) ? current & ~MSGFLAG_READ : current | MSGFLAG_READ);
  hr = message->SetProps(1, &changed, nullptr);
  if (FAILED(hr)) NuvMapiLog(ctx, 7, "Failed to set message flags property\n");
  return hr;
}

HRESULT NuvMapi_SetSendTime(const void* ctx, IMessage* message, FILETIME time) {
  SPropValue v[2] = {};
  v[0].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
  v[0].Value.ft = time;
  v[1].ulPropTag = PR_MESSAGE_FLAGS;
  // The flags are replaced as a whole here, without reading the old ones as NuvMapi_SetReadFlag
  // does, so bits set earlier do not survive this call.
  v[1].Value.l = static_cast<LONG>(MSGFLAG_READ | MSGFLAG_SUBMIT);
  HRESULT hr = message->SetProps(2, v, nullptr);
  if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to set the message send time - error (%x)\n", hr);
  return hr;
}

HRESULT NuvMapi_GetMessageClass(IMessage* message, WCHAR** message_class) {
  *message_class = nullptr;
  TraceLog(nullptr, 9, TRACE_NONE, "NuvMapi_GetMessageClass\n");
  SPropValue* value = nullptr;
  HRESULT hr = MapiGetOneProp(message, PR_MESSAGE_CLASS_W, &value);
  if (FAILED(hr))
    TraceLog(nullptr, 2, TRACE_NONE, "Error occurred trying to retrieve message class of the message - error (%x)\n",
             hr);
  if (MapiPropPresent(value, PR_MESSAGE_CLASS_W) && value->Value.lpszW) {
    // The class is copied because value is freed below. IPM.Note has 8 units, so 9 are allocated
    // and 18 bytes copied, terminator included.
    size_t units = WStrLen(value->Value.lpszW);
    // The nothrow form gives null when memory runs out, which becomes a result code instead of an
    // exception.
    WCHAR* copy = new (std::nothrow) WCHAR[units + 1];
    if (!copy) {
      hr = E_OUTOFMEMORY;
    } else {
      memcpy(copy, value->Value.lpszW, (units + 1) * sizeof(WCHAR));
      *message_class = copy;
      TraceLog(nullptr, 9, TRACE_NONE, "Found message class %ls\n", copy);
    }
  }
  if (value) MAPIFreeBuffer(value);
  return hr;
}
