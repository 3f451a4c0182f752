// The message-store helper library: flat NuvMapi_ functions over the
// device's message store (platform/mapi.h) for the mail store: logon and the
// product's store, folders, messages and their properties, the body stream.
// Recipients and attachments are in mail/mapi_recipients.h, the meeting
// properties in mail/meeting_props.h.
//
// The functions keep no state. Each takes the trace context first, returns
// the store's result code (negative is failure) and logs every failure at
// level 2 (category -1). Output arguments are cleared at entry and stay
// cleared on failure. An object a function opens for the caller is the
// caller's to release; objects it opens for its own use (tables, streams,
// parent folders, value arrays) are released on every path. Strings handed
// out are UTF-16 MAPI buffers (free them with MAPIFreeBuffer), except
// NuvMapi_GetMessageClass, whose result is array new.
//
// Threads: the caller's, no locks.
#pragma once

#include <cstdint>

#include "foundation/mail_id.h"
#include "platform/mapi.h"

// The display name of the product's store and the service name of its mails.
extern const WCHAR kNuvMapiServiceName[];  // u"Kavro Mail"
// The body written in place of an empty one: backspace, tab, line feed,
// carriage return, blank; 10 bytes, no terminator.
extern const WCHAR kNuvMapiEmptyBody[5];

// Session, store and folders.
HRESULT NuvMapi_InitialiseSession(const void* ctx, IMAPISession** session, IMsgStore** store);
HRESULT NuvMapi_FindStore(const void* ctx, IMAPISession* session, const WCHAR* display_name, IMsgStore** store);
void NuvMapi_CloseSession(const void* ctx, IMAPISession* session, IMsgStore* store);
HRESULT NuvMapi_OpenInbox(const void* ctx, IMsgStore* store, IMAPIFolder** folder);
// The bytes of a binary property; MAPI_E_INVALID_ENTRYID when it is missing.
HRESULT NuvMapi_GetBinaryProp(const void* ctx, IMAPIProp* object, ULONG tag, NuvMailId& out);
HRESULT NuvMapi_OpenEntry(const void* ctx, IMsgStore* store, const NuvMailId& id, IMAPIFolder** folder);
// The folder whose entry id the store's binary property of that tag holds.
HRESULT NuvMapi_OpenFolderByProp(const void* ctx, IMsgStore* store, ULONG tag, IMAPIFolder** folder);
HRESULT NuvMapi_IsDeletedItemsFolder(const void* ctx, IMAPISession* session, IMsgStore* store,
                                     const NuvMailId& folder_id, bool* is_deleted_items);
// Opens the sub-folder of that name when there is one (ASCII case ignored).
HRESULT NuvMapi_CreateFolder(const void* ctx, IMAPIFolder* parent, const WCHAR* name, IMAPIFolder** folder,
                             NuvMailId& id);
HRESULT NuvMapi_DeleteFolder(const void* ctx, IMAPIFolder* parent, const NuvMailId& id);
HRESULT NuvMapi_GetMessageCount(const void* ctx, IMAPIFolder* folder, int* count);

// Called per mail with (user, 0, entry-id bytes, length, 0); nonzero goes on.
typedef int (*NuvMapiMailCallback)(void* user, int reserved, const uint8_t* id, uint32_t length, int reserved2);
// MAPI_E_NOT_FOUND when no mail was visited.
HRESULT NuvMapi_EnumerateMails(const void* ctx, IMAPIFolder* folder, NuvMapiMailCallback callback, void* user);

// Messages.
HRESULT NuvMapi_OpenMessage(const void* ctx, IMsgStore* store, const uint8_t* id, uint32_t length, IMessage** message);
HRESULT NuvMapi_CreateMessage(const void* ctx, IMAPIFolder* folder, IMessage** message, NuvMailId& id);
HRESULT NuvMapi_MoveMail(const void* ctx, IMAPIFolder* source, IMAPIFolder* destination, IMessage* message);
// Deletes the message from its parent folder; MAPI_E_NOT_FOUND when it lacks
// either entry id, so that nothing deleted never reads as success.
HRESULT NuvMapi_PermDeleteMail(const void* ctx, IMsgStore* store, IMessage* message);
HRESULT NuvMapi_RemoveMessage(const void* ctx, IMAPIFolder* folder, const uint8_t* id, uint32_t length);
// Removes one message from the folder of that entry id (Deleted Items).
HRESULT NuvMapi_OpenDeletedItems(const void* ctx, IMsgStore* store, const uint8_t* folder_id, uint32_t folder_length,
                                 const uint8_t* message_id, uint32_t message_length);

// Message properties. A sender name too long for the composed sender text
// is shortened there (the address is never cut).
HRESULT NuvMapi_SetMailProps(const void* ctx, IMessage* message, const WCHAR* subject, const WCHAR* sender_name,
                             const WCHAR* sender_address, const WCHAR* address_type, const FILETIME* time,
                             int attachment_count, int truncated_size, ULONG message_status, bool read,
                             const WCHAR* message_class);
HRESULT NuvMapi_GetMailProps(const void* ctx, IMessage* message, WCHAR** subject, WCHAR** sender_name,
                             WCHAR** sender_address, WCHAR** address_type, FILETIME* time);
// UTF-16 text of byte_count bytes; 0 or less writes the empty-body marker.
// The stream is cut to what was written.
HRESULT NuvMapi_SetBody(const void* ctx, IMessage* message, const void* text, int byte_count);
// No text (and success) for an empty body or the marker or a leading part of it.
HRESULT NuvMapi_GetBody(const void* ctx, IMessage* message, WCHAR** text, ULONG* byte_count);
HRESULT NuvMapi_ClearMessageStatus(const void* ctx, IMessage* message);
// CLEAR_READ_FLAG in flags clears the read mark, otherwise it is set. A
// message without flags counts as 0.
HRESULT NuvMapi_SetReadFlag(const void* ctx, IMessage* message, ULONG flags);
HRESULT NuvMapi_SetSendTime(const void* ctx, IMessage* message, FILETIME time);
// Array new; the caller deletes it.
HRESULT NuvMapi_GetMessageClass(IMessage* message, WCHAR** message_class);
