// The recipient and attachment helpers of the message-store helper library
// (mail/mapi_helpers.h, whose conventions hold: trace context first, result
// codes, level-2 failure lines, outputs cleared at entry, strings handed out
// as MAPI buffers).
//
// Recipient and attachment tables keep their read position between calls:
// the count operations leave them at the first row, and each GetRecipientN
// or GetAttachmentN call moves them one row on. The caller releases the
// tables it is given.
#pragma once

#include <cstdint>

#include "platform/mapi.h"

// PR_MSG_STATUS of an attachment stored without its data.
constexpr ULONG kNuvMapiAttachmentTruncated = 0x04010000u;

// Recipients.
// An ADRLIST of n zeroed entries in one MAPI buffer.
HRESULT NuvMapi_AllocRecipientList(const void* ctx, ULONG n, ADRLIST** list);
// Entry index gets its 4 values: the display name from UTF-8, address type
// and address from the device code page, and the recipient type (1 to, 2 cc,
// 3 bcc). The entry is left as it was on failure.
HRESULT NuvMapi_SetRecipient(const void* ctx, ADRLIST* list, ULONG index, const char* display_name,
                             const char* address_type, const char* address, ULONG recipient_type);
// Adds the recipients; the list is freed (with its values) in every case.
HRESULT NuvMapi_AddRecipients(const void* ctx, IMessage* message, ADRLIST* list);
// Frees a list with the values NuvMapi_SetRecipient put into it (null allowed).
void NuvMapi_FreeRecipientList(ADRLIST* list);
HRESULT NuvMapi_OpenRecipientTable(const void* ctx, IMessage* message, IMAPITable** table);
// Type 0 and 1 count as to, 2 cc, 3 bcc.
HRESULT NuvMapi_CountRecipients(const void* ctx, IMAPITable* table, int* to, int* cc, int* bcc);
// The next row; MAPI_E_NOT_FOUND when there is none.
HRESULT NuvMapi_GetRecipientN(const void* ctx, IMAPITable* table, WCHAR** display_name, WCHAR** address_type,
                              WCHAR** address, ULONG* recipient_type);

// Attachments.
// A truncated attachment is stored without data, marked for a later download.
HRESULT NuvMapi_AddAttachment(const void* ctx, IMessage* message, const char* file_name, const uint8_t* data,
                              ULONG size, bool truncated);
// MAPI_E_NOT_FOUND, and no table, when the table cannot be read.
HRESULT NuvMapi_OpenAttachmentTable(const void* ctx, IMessage* message, IMAPITable** table, int* count);
// The next row's name and data (data a MAPI buffer of size + 1 bytes, null
// for an empty attachment).
HRESULT NuvMapi_GetAttachmentN(const void* ctx, IMessage* message, IMAPITable* table, WCHAR** file_name, uint8_t** data,
                               ULONG* size);
// Puts the data into the first attachment of that name still without its
// data; S_FALSE, and nothing written, when every one of that name holds its
// data already; MAPI_E_NOT_FOUND when there is none of that name (or the table
// lacks the columns).
HRESULT NuvMapi_SetAttachmentData(const void* ctx, IMessage* message, IMAPITable* table, const char* file_name,
                                  const uint8_t* data, ULONG size);
