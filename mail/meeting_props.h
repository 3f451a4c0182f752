// Meeting mails: a meeting request, response or cancellation from the server
// (NuvLUMMeetingMessage) as a mail carrying the appointment's dates and
// flags as message-store properties and the rest as named properties of
// PS_MAPI whose names begin "PR_VORLA_" (plus "Meeting:AllDay"). The
// conventions of mail/mapi_helpers.h hold.
//
// An all-day meeting ends at midnight after its last day on the wire, and at
// midnight of its last day on the mail: the end date loses one day when
// written and gains it back when read. Its recurrence end time is kept
// 0x18000 lower on the mail.
#pragma once

#include "messages/appointment_message.h"
#include "platform/mapi.h"

// One entry of the meeting table: the key chooses the handling (0x82nn and
// the property type); the name is that of the named property and of the
// meeting message's property.
struct NuvMeetingPropEntry {
  ULONG key;
  const WCHAR* name;
  const char* name8;
};
constexpr int kNuvMeetingPropCount = 26;
extern const NuvMeetingPropEntry kNuvMeetingProps[kNuvMeetingPropCount];
extern const WCHAR kNuvMeetingAllDayName[];  // u"Meeting:AllDay"

// Writes a received meeting into a new mail (the body, recipients and
// attachments follow from the caller). A meeting without a sender is
// refused (E_INVALIDARG) before anything is written. Stops at the first
// failure; what was written before it stays.
HRESULT NuvMapi_SetMeetingProps(const void* ctx, IMsgStore* store, IMessage* message, bool read, int truncated_size,
                                ULONG message_status, const NuvLUMMeetingMessage* meeting);
// Fills the appointment's dates, flags, location, globalID and
// nMeetingContextId, the flags bit 0x2, and replaces the property list,
// from a meeting mail.
HRESULT NuvMapi_GetMeetingProps(const void* ctx, IMsgStore* store, IMessage* message, NuvLUMMeetingMessage* meeting);
