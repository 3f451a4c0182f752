// Conversion between a mail in the device's message store and the e-mail
// record (NuvLUMEmail) that wire messages carry, both ways:
//   store to record: an Outbox mail into a SendMail (3) or a meeting message
//     (36, 41, 42): body, subject, date, sender, recipients, attachments;
//   record to store: a received NewMail's record into a new store mail:
//     properties, body, recipients, attachments, and for a mail the server
//     cut short its status and full size.
//
// Texts in the record: subject, body and recipient display names are UTF-8;
// recipient addresses and address types are in the device code page;
// attachment names and extensions are UTF-8, and the file names handed to the
// store are UTF-8 too.
//
// Every store access goes through the NuvMapi_ helpers (mail/mapi_helpers.h);
// context is the trace context, passed through. The functions keep no state;
// every failure is a trace line and a false result. Strings and objects they
// get from the store are freed or released before they return. The
// caller's thread; no locks.
#pragma once

#include <cstdint>

#include "messages/appointment_message.h"
#include "messages/message_classes.h"
#include "messages/records.h"
#include "platform/mapi.h"

// The class field of the e-mail record.
#define TOV_MAIL_CLASS_TABLE(X)                                     \
  X(kTovMailNote, 0, u"IPM.Note")                                   \
  X(kTovMailMeetingRequest, 1, u"IPM.Schedule.Meeting.Request")     \
  X(kTovMailNonDelivery, 2, u"REPORT.IPM.Note.NDR")                 \
  X(kTovMailMeetingAccepted, 3, u"IPM.Schedule.Meeting.Resp.Pos")   \
  X(kTovMailMeetingDeclined, 4, u"IPM.Schedule.Meeting.Resp.Neg")   \
  X(kTovMailMeetingTentative, 5, u"IPM.Schedule.Meeting.Resp.Tent") \
  X(kTovMailMeetingCanceled, 6, u"IPM.Schedule.Meeting.Canceled")   \
  X(kTovMailDeliveryReport, 7, u"REPORT.IPM.Note.DR")               \
  X(kTovMailReadReceipt, 8, u"REPORT.IPM.Note.IPNRN")               \
  X(kTovMailNonReadReceipt, 9, u"REPORT.IPM.Note.IPNNRN")

#define TOV_MAIL_CLASS_ENUM(name, value, text) name = value,
enum TovMailClass : uint32_t { TOV_MAIL_CLASS_TABLE(TOV_MAIL_CLASS_ENUM) kTovMailClassCount };
#undef TOV_MAIL_CLASS_ENUM

// Status of a mail stored cut short (PR_MSG_STATUS).
constexpr ULONG kTovMailStatusTruncated = 0x100000;
// Longest file name handed to the store, in bytes.
constexpr int kTovAttachFileNameBytes = 255;

// Case is ignored; an unknown class (or null) is 0 with a warning.
TovMailClass MessageClassToType(const WCHAR* message_class);
// "IPM.Note" with a warning for a number outside the table.
const WCHAR* TypeToMessageClass(uint32_t mail_class);

// The message an Outbox mail of this class is sent as, version 6, empty:
// a meeting message (class field set) for the meeting classes, else a
// SendMail. Null when out of memory.
NuvLUMMessage* NewMessageForMailClass(uint32_t mail_class);

// Store mail to record: body, subject, date, sender and recipients.
bool WriteEmailLUMMessage(const void* context, IMessage* message, NuvLUMEmail* email);
// The same, mail id = send_id, and the attachments.
bool WriteSendMailLUMMessage(const void* context, IMessage* message, int32_t send_id, NuvLUMEmailMessage* out);
// The same into the appointment's e-mail part, then the meeting properties;
// meeting messages carry no attachments.
bool WriteMeetingLUMMessage(const void* context, IMessage* message, int32_t send_id, IMsgStore* store,
                            NuvLUMMeetingMessage* out);
bool CopyFromMapiAttachmentTable(const void* context, IMessage* message, NuvLUMEmail* email);
bool CopyFromMapiRecipientTable(const void* context, IMessage* message, NuvLUMEmail* email);
// Sets recipients[index]; a null display name takes the address's.
bool CopyRecipientStrings(const void* context, NuvLUMRecipientVector* recipients, int32_t index,
                          const WCHAR* display_name, const WCHAR* address_type, const WCHAR* address);

// Record to store mail.
bool SetMapiRecipients(const void* context, ADRLIST* list, ULONG first_index, ULONG recipient_type,
                       const NuvLUMRecipientVector& recipients);
bool SetMapiAttachments(const void* context, IMessage* message, const NuvLUMAttachmentVector& attachments,
                        bool truncated);
// The data of an AttResponse into the attachments stored without it.
bool TovTransprt_ReplaceMapiAttachmentTable(const void* context, IMessage* message,
                                            const NuvLUMAttachmentVector& attachments);
// A size for the store's 32-bit size properties: held in 64 bits until
// here, below 0 as 0 and above INT32_MAX as INT32_MAX.
int ClampedStoreSize(int64_t size);
// The received record's body data as wide text in a new MAPI buffer (a
// trailing incomplete sequence dropped) and its bytes with the terminator;
// null and 0 when the record carries no body data. False when it cannot be
// converted.
bool ReceivedBodyText(const NuvLUMEmail& email, WCHAR** text, int* bytes);
// The record's to, cc and bcc lists as the mail's recipients (types 1, 2
// and 3, in that order); nothing when all three are empty. Failures logged.
bool AddRecordRecipients(const void* context, IMessage* message, const NuvLUMEmail& email);
// A received mail's record into a new store mail (made by
// NuvMapi_CreateMessage): properties, body, recipients and attachments.
// A body shorter than its bodySize, or an attachment without data, makes
// the mail one stored cut short: status kTovMailStatusTruncated and the
// full size in PR_TRUNCATED_SIZE_FIXED.
bool WriteMapiMailFromRecord(const void* context, IMessage* message, const NuvLUMEmail& email, bool read);

// The file name the store gets for an attachment: its name ("attach" when
// it has none), then its extension; cut to kTovAttachFileNameBytes, the
// extension kept. out holds kTovAttachFileNameBytes + 1 bytes.
void AttachmentFileName(const NuvLUMAttachment& attachment, char* out);
