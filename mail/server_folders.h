// NuvTovFolder: the server's mail folders in the device's message store, and
// the user's moves of mail between them. The server announces a folder with
// NewFolder (24) and withdraws it with DeleteFolder (25); a mail the user
// moves on the device reaches the server as MoveMail (26), made from the
// MoveDetected (33) file the Inbox transport queues. The folder map ties each
// server folder number to its MAPI folder's entry id and its parent's number
// (-1: directly under the top of the store's folder tree); it is written to
// "Kavro Mail\TovFolderMap.bin" after every change.
//
// Server folder numbers 0 and 1 are the device's own folders (the one of the
// store's property 0x81060102, and Deleted Items): recorded, never created.
// A server folder that maps onto one of the device's own folders (Inbox,
// Outbox, Sent Items, Drafts, Deleted Items), or onto a MAPI folder another
// server folder still maps to, is never deleted: withdrawing it removes only
// its map entry.
//
// The mail store owns the handler (created in OpenMailStore); the maps, the
// session and the message store stay the store's. While disabled ("SyncFolders"
// 0) every folder message is logged and ignored, in both directions.
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

#include "foundation/map_file.h"
#include "platform/mapi.h"
#include "platform/types.h"

class NuvLUMFolderMessage;
class NuvLUMMessage;
class NuvLUMMultiArrayMessage;
class TovPaldHost;

class NuvTovFolder {
 public:
  // The paths are copied; everything else stays the caller's and outlives
  // the handler. The handler starts enabled.
  NuvTovFolder(NuvFolderMap* folder_map, NuvMailIdMap* email_map, const WCHAR* email_map_path,
               const WCHAR* folder_map_path, IMsgStore* store, IMAPISession* session, TovPaldHost* host);
  NuvTovFolder(const NuvTovFolder&) = delete;
  NuvTovFolder& operator=(const NuvTovFolder&) = delete;

  // NewFolder, DeleteFolder and MoveDetected.
  static bool IsFolderMessage(int type);
  // Applies one folder message; *out (out may be null: a message from the
  // server, to which nothing is answered) gets the MoveMail of a user's move.
  // Always true: a folder that cannot be made or removed is logged, and the
  // message counts as applied.
  bool HandleFolderMessage(const void* ctx, NuvLUMMessage* message, NuvLUMMessage** out);
  bool HandleNewFolder(const void* ctx, const NuvLUMFolderMessage* message);
  bool HandleDeleteFolder(const void* ctx, const NuvLUMFolderMessage* message);
  // Nothing is sent (*out stays null) for a move that cannot be tied to a
  // mapped mail and a mapped folder, or that goes to Deleted Items (the
  // delete reaches the server on its own). Always true.
  bool HandleMoveMail(const void* ctx, const NuvLUMMultiArrayMessage* message, NuvLUMMessage** out);
  // The map-file writer: an empty map deletes its file.
  static bool StoreFolderMap(const NuvFolderMap* map, const WCHAR* path);

  // The controller clears it when "SyncFolders" is 0.
  void set_enabled(bool enabled) { enabled_ = enabled ? 1 : 0; }
  bool enabled() const { return enabled_ != 0; }

 private:
  // The folder of that server number's own kind: 0 and 1 are the store's
  // properties, others their map entry. Opens it into *folder.
  HRESULT OpenServerFolder(const void* ctx, int32_t number, const NuvFolderEntry& entry, IMAPIFolder** folder);
  // One of the device's own folders has this entry id.
  bool IsDeviceFolder(const NuvMailId& id);
  bool SameEntryId(const NuvMailId& a, const uint8_t* b, uint32_t b_length);

  uint8_t enabled_ = 1;
  NuvFolderMap* folder_map_;
  NuvMailIdMap* email_map_;
  WCHAR email_map_path_[MAX_PATH] = {};
  WCHAR folder_map_path_[MAX_PATH] = {};
  IMsgStore* store_;
  IMAPISession* session_;
  [[maybe_unused]] TovPaldHost* host_;  // the controller; no operation here calls it yet
};
