// Received meetings (NewMeetingRequest, MeetingResponse, MeetingCancel) into
// the Inbox. The frame, duplicates and map entry are those of received mail
// (AddReceivedMail); what differs is written here: the meeting's properties
// in place of the mail's, the size of a meeting cut short, the owner-id map.
#include <new>

#include "calendar/owner_appt_id_map.h"
#include "foundation/trace.h"
#include "mail/conversion.h"
#include "mail/mail_store.h"
#include "mail/mapi_helpers.h"
#include "mail/mapi_util.h"
#include "mail/meeting_props.h"
#include "messages/appointment_message.h"
#include "platform/mapi_alloc.h"

namespace {

// The status of a meeting whose attachments wait on the server as well.
constexpr ULONG kMeetingStatusAttachmentsHeld = 0x4100000;

}  // namespace

const TovMailStore::ReceivedMailTexts TovMailStore::kMeetingTexts = {
    "AddMeetingRequestToInbox - Enter\n", "AddMeetingRequestToInbox - Exit\n",
    "Successfully added meeting request to Inbox\n", 6, 6, "Successfully added mail to email map\n"};

bool TovMailStore::AddMeetingRequestToInbox(NuvLUMMeetingMessage* message, bool* new_mail) {
  // The map entry takes the same read state as the mail, so that a read
  // mark that came first is not lost from the map.
  return AddReceivedMail(message->mailId, message->flags, kMeetingTexts, &TovMailStore::WriteMeetingMail, message,
                         new_mail);
}

bool TovMailStore::WriteMeetingMail(IMessage* mail, bool read, const void* message) {
  const NuvLUMMeetingMessage& meeting = *static_cast<const NuvLUMMeetingMessage*>(message);
  const NuvLUMEmail& email = meeting.appointment;
  const int64_t data_size = email.body.size();
  ULONG status = 0;
  bool no_body_yet = false;
  if (email.bodySize < 1) {
    TraceLog(context_, 5, TRACE_NONE, "AddMeetingRequestToInbox - The message body is empty\n");
  } else if (data_size < email.bodySize) {
    TraceLog(context_, 5, TRACE_NONE, "AddMeetingRequestToInbox - The message body is truncated\n");
    status = kTovMailStatusTruncated;
    no_body_yet = true;
  }
  if (data_size > 0) no_body_yet = false;

  // Attachments up to the first one with data wait on the server; sizes in
  // 64 bits, clamped only where they reach the store.
  int64_t truncated = 0;
  for (int32_t i = 0; i < email.attachments.Count(); ++i) {
    if (!email.attachments[i].data.empty()) {
      truncated = 0;
      break;
    }
    truncated += email.attachments[i].size;
    status = kTovMailStatusTruncated;
  }
  const int64_t body_part = (static_cast<int64_t>(email.bodySize) + 1) * 2;
  if (truncated < 1 && status == kTovMailStatusTruncated) {
    truncated = body_part;
  } else if (truncated >= 1) {
    truncated += body_part;
    status = kMeetingStatusAttachmentsHeld;
  }
  const int truncated_size = ClampedStoreSize(truncated);
  TraceLog(context_, 8, TRACE_NONE, "Truncated size is %d\n", truncated_size);

  HRESULT hr = NuvMapi_SetMeetingProps(context_, store_, mail, read, truncated_size, status, &meeting);
  if (FAILED(hr)) {
    TraceLog(context_, 2, TRACE_NONE, "Error: Failed to set the meeting request properties %x\n",
             static_cast<unsigned>(hr));
    return false;
  }
  const NuvLUMAppointment& appointment = meeting.appointment;
  if (appointment.nMeetingContextId != TovOwnerApptIdMap::kNoOwnerApptId && !appointment.globalID.empty()) {
    owner_map_->PutOwnerApptId(appointment.globalID, appointment.nMeetingContextId);
    // The meeting stays without it: the server's later messages about it
    // carry the owner id again.
    if (!owner_map_->WriteFile())
      TraceLog(context_, 3, TRACE_NONE, "Error: Could not store owner appointment id map\n");
  }

  WCHAR* body = nullptr;
  int body_bytes = 0;
  if (!ReceivedBodyText(email, &body, &body_bytes)) return false;
  const int text_bytes = static_cast<int>(WireTextBytes(email.body.data(), email.body.size()));
  TraceLog(context_, 5, TRACE_NONE, "AddMeetingRequestToInbox - converted size %d, bodysize %d, body %.*s\n",
           body_bytes, static_cast<int>(email.bodySize), text_bytes, email.body.data() ? email.body.data() : "");
  bool ok = true;
  if (body || no_body_yet) {
    hr = NuvMapi_SetBody(context_, mail, body, body ? body_bytes : 0);
    if (FAILED(hr)) {
      TraceLog(context_, 2, TRACE_NONE, "Error: Failed to set the meeting request body %x\n",
               static_cast<unsigned>(hr));
      ok = false;
    }
  }
  if (body) MAPIFreeBuffer(body);
  if (!ok) return false;
  TraceLog(context_, 7, TRACE_NONE, "AddMeetingRequestToInbox - body size %d, data size %d, truncated size %d\n",
           static_cast<int>(email.bodySize), ClampedStoreSize(data_size), truncated_size);

  // A meeting without its recipient list is still a meeting the user can
  // answer: the failure is logged and the meeting goes in.
  AddRecordRecipients(context_, mail, email);
  return SetMapiAttachments(context_, mail, email.attachments, truncated_size > 0);
}
