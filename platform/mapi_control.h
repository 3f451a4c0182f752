// Test and tool controls of the message store (platform/mapi.h).
#pragma once

#include <cstddef>

#include "platform/mapi.h"

// Makes a store of that display name with its standard folders (root, top
// of the tree, Inbox, Outbox, Sent Items, Deleted Items, Drafts). Stores
// are made only here, by tovdevice mail init and by the session's
// CreateMsgStore, never by logon.
HRESULT PlatformMapiCreateStore(const WCHAR* display_name);
// Objects of the store (sessions, stores, folders, messages, attachments,
// tables, streams) not yet released in this process.
size_t PlatformMapiLiveObjects();
// Manual dispatch: sinks are called only by PlatformMapiDispatchPending, on
// the caller's thread; no notifier thread runs. Off by default.
void PlatformMapiSetManualDispatch(bool manual);
// Delivers every journalled notification this process's advises have not
// seen yet; returns how many were delivered.
size_t PlatformMapiDispatchPending();
// For the device tool, which plays the mail program: the store's folders
// from the root down, each after its parent (depth 0 is the root); fn
// returns false to stop. The name has no terminator.
HRESULT PlatformMapiForEachFolder(IMsgStore* store,
                                  bool (*fn)(void* context, const ENTRYID* id, ULONG cb, int depth,
                                             const WCHAR* name, size_t units),
                                  void* context);
// The name of a named property's id in the store (false when it has none).
bool PlatformMapiNamedPropName(IMsgStore* store, ULONG prop_id, WCHAR* out, size_t units);
// Journal rows kept per store at most.
constexpr size_t kMapiJournalRows = 10000;
