/*
 * Applies the server's folder messages to the device's MAPI store and turns a user's move of a
 * mail into a message for the server. HandleFolderMessage is the entry point: it checks the
 * enabled flag, picks a handler by message type and passes a new MoveMail back through its out
 * parameter. The handlers share the folder map, which is changed in memory first and then written
 * to its file, so that later messages can resolve parents and destinations by server number. A
 * parent therefore has to be in the map before a folder below it can be created. Moves also use
 * the mail map, whose entry for a moved mail is dropped once the answer has been built.
 */
#include "mail/server_folders.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/trace.h"
#include "mail/mapi_helpers.h"
#include "mail/mapi_util.h"
#include "messages/message_classes.h"
#include "platform/mapi_alloc.h"
#include "platform/wide_text.h"

namespace {

// The store's properties that hold server folders 0 and 1.
constexpr ULONG kFolderZeroTag = PR_SERVER_FOLDER0_ENTRYID_FIXED;
// Both tags also stand in kDeviceFolderTags. An entry recorded from one of them is thus recognised
// by IsDeviceFolder when its number is withdrawn, and the device's folder stays.
constexpr ULONG kFolderOneTag = PR_IPM_WASTEBASKET_ENTRYID;
// The device's own folders, besides the Inbox (the store's receive folder).
constexpr ULONG kDeviceFolderTags[] = {PR_SERVER_FOLDER0_ENTRYID_FIXED, PR_IPM_OUTBOX_ENTRYID,
                                       PR_IPM_SENTMAIL_ENTRYID, PR_DRAFTS_ENTRYID_FIXED,
                                       PR_IPM_WASTEBASKET_ENTRYID};
// Bytes of a folder name shown in a log line at most.
constexpr size_t kLoggedNameBytes = 256;
constexpr size_t kIdTextBytes = 256;

// The store's property that holds server folder number's entry id; 0 for a
// number of the server's own.
ULONG DeviceTagOf(int32_t number) {
  // 0 works as "no device folder" because callers test the returned tag for non-zero before they
  // use it as a property.
  if (number == 0) return kFolderZeroTag;
  if (number == 1) return kFolderOneTag;
  return 0;
}

// The name for a log line: its bytes up to the first NUL, "null" without any.
void LoggedName(const NuvCharVector& name, char* out, size_t size) {
  // The n + 1 < size test keeps one byte for the terminator: a 257-byte buffer takes at most 256
  // bytes of name. A name whose first byte is NUL gives an empty text, and only a name of size 0
  // becomes "null".
  size_t n = 0;
  for (; n < name.size() && n + 1 < size && name.data()[n]; ++n) out[n] = name.data()[n];
  out[n] = 0;
  if (name.size() == 0) snprintf(out, size, "null");
}

// One line "<prefix> - <ending>" of a handler.
void LogEnding(const void* ctx, int level, const char* prefix, const char* ending) {
  // No newline is added here, so each ending has to bring its own.
  TraceLog(ctx, level, TRACE_NONE, "%s - %s", prefix, ending);
}

// Takes the pointer by reference and clears it, so one cleanup path can serve folders that were
// opened and folders that never were.
void Release(IMAPIFolder*& folder) {
  if (folder) folder->Release();
  folder = nullptr;
}

}  // namespace

NuvTovFolder::NuvTovFolder(NuvFolderMap* folder_map, NuvMailIdMap* email_map, const WCHAR* email_map_path,
                           const WCHAR* folder_map_path, IMsgStore* store, IMAPISession* session, TovPaldHost* host)
    : folder_map_(folder_map), email_map_(email_map), store_(store), session_(session), host_(host) {
  // A null path is accepted and kept as an empty string.
  WStrCopyN(email_map_path_, email_map_path ? email_map_path : u"", MAX_PATH);
  WStrCopyN(folder_map_path_, folder_map_path ? folder_map_path : u"", MAX_PATH);
}

bool NuvTovFolder::IsFolderMessage(int type) {
  // MoveMail is not in this list: HandleMoveMail produces it as an answer and HandleFolderMessage
  // does not take it as input.
  return type == NuvLUMMessageType::NewFolder || type == NuvLUMMessageType::DeleteFolder ||
         type == NuvLUMMessageType::MoveDetected;
}

bool NuvTovFolder::StoreFolderMap(const NuvFolderMap* map, const WCHAR* path) { return map->WriteMapFile(path); }

bool NuvTovFolder::HandleFolderMessage(const void* ctx, NuvLUMMessage* message, NuvLUMMessage** out) {
  // Cleared before any return, so the caller can test *out even when the message is null, ignored
  // or of an unknown type.
  if (out) *out = nullptr;
  if (!message) return true;
  TraceLog(ctx, 7, TRACE_NONE, "NuvTovFolder::HandleFolderMessage - message type %s\n", message->GetTypeName());
  if (!enabled_) {
    TraceLog(ctx, 5, TRACE_NONE, "NuvTovFolder::HandleFolderMessage -Ignoring feature is disabled\n");
    return true;
  }
  // The type decides the cast, so a message must really be of the class its type stands for. The
  // handlers' own results are dropped here; a failure shows up in the log only.
  switch (message->type) {
    case NuvLUMMessageType::NewFolder:
      HandleNewFolder(ctx, static_cast<NuvLUMFolderMessage*>(message));
      break;
    case NuvLUMMessageType::DeleteFolder:
      HandleDeleteFolder(ctx, static_cast<NuvLUMFolderMessage*>(message));
      break;
    case NuvLUMMessageType::MoveDetected:
      // Only a queued move has a message to answer with; one from the server
      // must not take a mail out of its folder for nothing.
      if (out) {
        HandleMoveMail(ctx, static_cast<NuvLUMMultiArrayMessage*>(message), out);
        break;
      }
      [[fallthrough]];
    default:
      TraceLog(ctx, 3, TRACE_NONE, "NuvTovFolder::HandleFolderMessage - Unknown message type %s\n",
               message->GetTypeName());
      break;
  }
  return true;
}

bool NuvTovFolder::SameEntryId(const NuvMailId& a, const uint8_t* b, uint32_t b_length) {
  // Equal bytes settle it without a MAPI call, and two empty ids count as equal without memcmp
  // seeing their pointers. Different bytes prove nothing, because MAPI may give one object several
  // entry ids; the session then decides. Without a session, differing bytes mean different
  // folders.
  if (a.Length() == b_length && (b_length == 0 || memcmp(a.Data(), b, b_length) == 0)) return true;
  ULONG same = 0;
  return session_ &&
         session_->CompareEntryIDs(a.Length(), reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(a.Data())), b_length,
                                   reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(b)), 0, &same) == S_OK &&
         same == 1;
}

bool NuvTovFolder::IsDeviceFolder(const NuvMailId& id) {
  // A property that cannot be read is a folder the store does not have.
  for (ULONG tag : kDeviceFolderTags) {
    SPropValue* value = nullptr;
    MapiGetOneProp(store_, tag, &value);
    // The comparison reads memory owned by value, so its result is kept in same and the buffer is
    // freed before the early return.
    const bool same = MapiPropPresent(value, tag) && SameEntryId(id, value->Value.bin.lpb, value->Value.bin.cb);
    if (value) MAPIFreeBuffer(value);
    if (same) return true;
  }
  ULONG cb = 0;
  ENTRYID* inbox = nullptr;
  bool same = false;
  // The Inbox is not found through a tag like the others: the store names it as the receive
  // folder, in a buffer that is freed after the comparison.
  if (store_->GetReceiveFolder(nullptr, 0, &cb, &inbox, nullptr) == S_OK && inbox)
    same = SameEntryId(id, reinterpret_cast<const uint8_t*>(inbox), cb);
  if (inbox) MAPIFreeBuffer(inbox);
  return same;
}

HRESULT NuvTovFolder::OpenServerFolder(const void* ctx, int32_t number, const NuvFolderEntry& entry,
                                       IMAPIFolder** folder) {
  const ULONG tag = DeviceTagOf(number);
  // For numbers 0 and 1 the store's property is asked at each opening and the id held in entry is
  // not used.
  if (tag) return NuvMapi_OpenFolderByProp(ctx, store_, tag, folder);
  return NuvMapi_OpenEntry(ctx, store_, entry, folder);
}

bool NuvTovFolder::HandleNewFolder(const void* ctx, const NuvLUMFolderMessage* message) {
  char name[kLoggedNameBytes + 1];
  LoggedName(message->name, name, sizeof name);
  char prefix[kLoggedNameBytes + 64];
  // The prefix always fits: 31 characters of fixed text, two numbers of at most 11 characters with
  // a space after each, and 256 bytes of name make 311, below the 320 of the buffer.
  snprintf(prefix, sizeof prefix, "NuvTovFolder::HandleNewFolder: %d %d %s", message->folderId, message->parentId,
           name);
  LogEnding(ctx, 9, prefix, "enter\n");
  const uint32_t number = static_cast<uint32_t>(message->folderId);
  // A repeated NewFolder must not create a second MAPI folder. The entry already held stays as it
  // is, even if the new message carries another name or parent.
  if (folder_map_->Find(number)) {
    LogEnding(ctx, 3, prefix, "Duplicate folder message received, ignoring\n");
    LogEnding(ctx, 9, prefix, "exit\n");
    return true;
  }
  WCHAR* wide = nullptr;
  IMAPIFolder* parent = nullptr;
  IMAPIFolder* made = nullptr;
  bool result = false;
  HRESULT hr = MapiStringFromUtf8(message->name.data(), WireTextBytes(message->name.data(), message->name.size()),
                                  &wide);
  // Runs once; each break jumps to the cleanup below, which is why wide, parent and made start as
  // null.
  do {
    if (FAILED(hr)) {
      LogEnding(ctx, 2, prefix, "Failed to create new folder\n");
      break;
    }
    if (message->parentId == -1) {
      LogEnding(ctx, 5, prefix, "Parent folder is root folder\n");
      if (FAILED(NuvMapi_OpenFolderByProp(ctx, store_, PR_IPM_SUBTREE_ENTRYID, &parent))) {
        LogEnding(ctx, 2, prefix, "Failed to open root folder\n");
        break;
      }
    } else {
      // The parent has to be known already. A child announced before its parent ends here, with
      // nothing created and no entry added.
      const NuvFolderEntry* held = folder_map_->Find(static_cast<uint32_t>(message->parentId));
      if (!held) {
        LogEnding(ctx, 2, prefix, "Failed to open root folder\n");
        break;
      }
      LogEnding(ctx, 5, prefix, "Parent folder is in map\n");
      if (FAILED(OpenServerFolder(ctx, message->parentId, *held, &parent))) {
        LogEnding(ctx, 2, prefix, "Failed to open parent folder\n");
        break;
      }
    }
    NuvMailId id;
    const ULONG tag = DeviceTagOf(message->folderId);
    // Numbers 0 and 1 take their id from the store and leave made null; other numbers get a new
    // folder under parent, and its id.
    hr = tag ? NuvMapi_GetBinaryProp(ctx, store_, tag, id) : NuvMapi_CreateFolder(ctx, parent, wide, &made, id);
    if (FAILED(hr)) {
      LogEnding(ctx, 2, prefix, "Failed to create new folder\n");
      break;
    }
    NuvFolderEntry entry;
    // The parent's number is kept with the id because HandleDeleteFolder later needs it to open
    // the folder that holds this one.
    if (!entry.Initialize(id, message->parentId)) {
      LogEnding(ctx, 2, prefix, "Failed to add folder to map\n");
      break;
    }
    char text[kIdTextBytes];
    TraceLog(ctx, 7, TRACE_NONE, "Adding new folder to map %d, parent %d\n", message->folderId, message->parentId);
    TraceLog(ctx, 7, TRACE_NONE, "New folder %s\n", name);
    TraceLog(ctx, 7, TRACE_NONE, "New folder info %s\n", entry.ToText(text, sizeof text));
    // Added before the file is written, since StoreFolderMap writes the map as it stands in
    // memory.
    if (!folder_map_->Add(entry, number)) {
      LogEnding(ctx, 2, prefix, "Failed to add folder to map\n");
      break;
    }
    if (!StoreFolderMap(folder_map_, folder_map_path_)) {
      LogEnding(ctx, 2, prefix, "Failed to store folder map\n");
      break;
    }
    LogEnding(ctx, 5, prefix, "Sucessfully added new folder\n");
    result = true;
  } while (false);
  MapiFreeAndClear(&wide);
  Release(made);
  Release(parent);
  LogEnding(ctx, 9, prefix, "exit\n");
  return result;
}

bool NuvTovFolder::HandleDeleteFolder(const void* ctx, const NuvLUMFolderMessage* message) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "NuvTovFolder::HandleDeleteFolder: %d %d", message->folderId, message->parentId);
  LogEnding(ctx, 9, prefix, "enter\n");
  const uint32_t number = static_cast<uint32_t>(message->folderId);
  NuvFolderMap::Node* node = folder_map_->FindNode(number);
  if (!node) {
    LogEnding(ctx, 3, prefix, "Folder not in map, ignoring\n");
    LogEnding(ctx, 9, prefix, "exit\n");
    return true;
  }
  // A reference into the node, valid only until EraseNode; everything that needs the id or the
  // parent's number comes before that call.
  const NuvFolderEntry& entry = node->value.value;
  // Withdrawing a server folder must not take a device folder, or a folder
  // that another server folder still maps to, with all its mail.
  bool shared = false;
  // The node itself is skipped, as it would match its own value. If numbers 7 and 9 hold equal
  // entries, withdrawing 7 finds 9 and leaves the folder in place; withdrawing 9 afterwards finds
  // no partner.
  for (NuvFolderMap::Node* n = folder_map_->Head(); n && !shared; n = folder_map_->Next(n))
    shared = n != node && n->value.value.Equals(entry);
  IMAPIFolder* parent = nullptr;
  if (shared || IsDeviceFolder(entry)) {
    LogEnding(ctx, 5, prefix, "Folder is kept on the device. Deleting from the map only.\n");
  } else if (entry.folder == -1) {
    TraceLog(ctx, 5, TRACE_NONE, "%s- Parent folder is root folder\n", prefix);
    if (FAILED(NuvMapi_OpenFolderByProp(ctx, store_, PR_IPM_SUBTREE_ENTRYID, &parent)))
      LogEnding(ctx, 2, prefix, "Failed to open root folder\n");
  } else if (const NuvFolderEntry* held = folder_map_->Find(static_cast<uint32_t>(entry.folder))) {
    LogEnding(ctx, 5, prefix, "Parent folder is in map\n");
    if (FAILED(NuvMapi_OpenEntry(ctx, store_, *held, &parent))) LogEnding(ctx, 2, prefix, "Failed to open parent folder\n");
  } else {
    LogEnding(ctx, 5, prefix, "Parent folder is not in the map. Deleting from the map only.\n");
  }
  // parent is set only when a branch above chose a real deletion and could open the parent. In the
  // other cases it is null and the store is left alone. The map entry goes either way, even when
  // the deletion fails.
  if (parent && FAILED(NuvMapi_DeleteFolder(ctx, parent, entry))) LogEnding(ctx, 2, prefix, "Failed to delete folder\n");
  Release(parent);
  // By its number: two numbers may share one entry id.
  folder_map_->EraseNode(node);
  // The result tells whether the map file was written, not whether the MAPI folder was deleted.
  bool result = StoreFolderMap(folder_map_, folder_map_path_);
  LogEnding(ctx, result ? 5 : 2, prefix, result ? "Sucessfully deleted folder\n" : "Failed to store folder map\n");
  LogEnding(ctx, 9, prefix, "exit\n");
  return result;
}

bool NuvTovFolder::HandleMoveMail(const void* ctx, const NuvLUMMultiArrayMessage* message, NuvLUMMessage** out) {
  *out = nullptr;
  // The Inbox transport always writes the mail's and both folders' ids; a
  // file with less cannot say where the mail went.
  if (message->items.Count() < 2) {
    TraceLog(ctx, 2, TRACE_NONE, "Error: A %s message with %d entry ids, ignoring\n", message->GetTypeName(),
             message->items.Count());
    return true;
  }
  // Item 0 is the id of the mail and item 1 that of the folder it was moved to, both as device
  // entry ids; the maps turn them into server numbers.
  const NuvCharVector& mail_bytes = message->items[0];
  const NuvCharVector& folder_bytes = message->items[1];
  NuvMailIdEntry mail_id;
  NuvMailIdMap::Node* mail = nullptr;
  if (mail_bytes.size() > 0 && mail_id.Initialize(mail_bytes.size(), mail_bytes.data()))
    mail = email_map_->FindById(mail_id);
  if (!mail) {
    TraceLog(ctx, 2, TRACE_NONE, "Error: Attempting to send a %s message for an email which doesn't exist in the map.\n",
             message->GetTypeName());
    return true;
  }
  NuvFolderEntry destination;
  if (!destination.Initialize(folder_bytes.size(), folder_bytes.data(), -1)) {
    TraceLog(ctx, 2, TRACE_NONE, "Error initializing folder info\n");
    return true;
  }
  // An empty id is not looked up and counts as a folder outside the map.
  NuvFolderMap::Node* folder = destination.IsEmpty() ? nullptr : folder_map_->FindNodeByValue(destination);
  if (!folder) {
    TraceLog(ctx, 2, TRACE_NONE, "Error: Attempting to send a %s message for a folder which doesn't exist in the map.\n",
             message->GetTypeName());
    return true;
  }
  bool deleted_items = false;
  NuvMapi_IsDeletedItemsFolder(ctx, session_, store_, destination, &deleted_items);
  if (deleted_items) {
    TraceLog(ctx, 7, TRACE_NONE, "Ignoring move to deleted items folder\n");
    return true;
  }
  // Made first: the mail leaves the device only when the move can be sent.
  NuvLUMMoveMessage* move = new (std::nothrow) NuvLUMMoveMessage(NuvLUMMessageType::MoveMail, kNuvLUMCurrentVersion);
  // Returning here leaves the mail, its map entry and the file untouched.
  if (!move) {
    TraceLog(ctx, 2, TRACE_NONE, "Error: Failed to create new LUM Message\n");
    return true;
  }
  // The map keys are the server's numbers: mail 412 moved to folder 7 gives mailId 412 and
  // folderId 7. They are copied now because EraseNode below ends the life of the mail's node.
  move->mailId = static_cast<int32_t>(mail->value.key);
  move->folderId = static_cast<int32_t>(folder->value.key);
  // The server places the mail in that folder itself.
  NuvMapi_OpenDeletedItems(ctx, store_, destination.Data(), destination.Length(), mail_id.Data(), mail_id.Length());
  email_map_->EraseNode(mail);
  // A failed write is only logged; the move is still handed to the caller, who from then on holds
  // the sole pointer to it.
  if (!email_map_->WriteMapFile(email_map_path_)) TraceLog(ctx, 2, TRACE_NONE, "Error: Could not store email map\n");
  TraceLog(ctx, 7, TRACE_NONE, "Sending move mail message %d %d\n", move->mailId, move->folderId);
  *out = move;
  return true;
}
