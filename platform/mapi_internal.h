// What the message store's files share: the schema, the live-object count,
// the journal and the advises. Not for callers outside platform/mapi_*.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/device_db.h"
#include "platform/mapi.h"
#include "platform/mapi_entry_id.h"

extern const DeviceDbSchema kMapiSchema;

void MapiObjectMade();
void MapiObjectGone();

// HRESULT of a device.db failure.
HRESULT MapiDbResult(DWORD error);
// Commits a write transaction of the store (the durable step).
HRESULT MapiCommit(DeviceDbTransaction& txn);

// Appends one notification row to the store's journal inside txn.
bool MapiJournalAppend(DeviceDbTransaction& txn, int64_t store, ULONG event, ULONG object_type, int64_t object,
                       int64_t parent, int64_t old_parent, const ULONG* tags, size_t tag_count);
// Commits a transaction that journalled rows of store, then (outside it)
// wakes this process's notifier and sends "store changed" to every other
// live process with an advise on the store, as found inside the transaction.
HRESULT MapiCommitChange(DeviceDbTransaction& txn, int64_t store);

HRESULT MapiAdvise(int64_t store, const MapiUid& uid, ULONG mask, IMAPIAdviseSink* sink, ULONG* connection);
HRESULT MapiUnadvise(int64_t store, ULONG connection);
