/*
 * Carries a meeting between its wire message and a mail in the message store, in both directions.
 * Writing sets the ordinary properties in one SetProps call, then the all-day flag, then one
 * SetProps per table entry whose value is present. Reading fetches four ordinary tags, settles the
 * all-day flag, and then walks the same table, filling appointment fields or the next free slot of
 * the message's property list. Both directions resolve named properties to ids through the store,
 * and both let the all-day flag shift the end date and the recurrence end time.
 */
#include "mail/meeting_props.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/text_convert.h"
#include "foundation/time_util.h"
#include "mail/conversion.h"
#include "mail/mapi_helpers.h"
#include "mail/mapi_util.h"
#include "platform/clock.h"
#include "platform/wide_text.h"

// Kept out of the table because the reader must know this flag before it reaches the recurrence
// end time there.
const WCHAR kNuvMeetingAllDayName[] = u"Meeting:AllDay";

// The low 16 bits of a key are the property type: 0x8202001F has type 0x001F, a Unicode string.
// The high half never reaches the store, since the tag used there comes from MapiNamedTag. The
// order here is also the order in which the reader fills the property list. The entry count must
// equal kNuvMeetingPropCount, because a shorter list would leave entries with null names that
// FindProperty would pass to strlen.
const NuvMeetingPropEntry kNuvMeetingProps[kNuvMeetingPropCount] = {
    {0x82010040u, u"PR_VORLA_ATTENDEE_CRITICAL_CHANGE", "PR_VORLA_ATTENDEE_CRITICAL_CHANGE"},
    {0x8202001Fu, u"PR_VORLA_WHERE", "PR_VORLA_WHERE"},
    {0x82030102u, u"PR_VORLA_GLOBAL_OBJID", "PR_VORLA_GLOBAL_OBJID"},
    {0x8207000Bu, u"PR_VORLA_IS_SILENT", "PR_VORLA_IS_SILENT"},
    {0x8210000Bu, u"PR_VORLA_IS_RECURRING", "PR_VORLA_IS_RECURRING"},
    {0x8204001Fu, u"PR_VORLA_REQUIRED_ATTENDEES", "PR_VORLA_REQUIRED_ATTENDEES"},
    {0x8205001Fu, u"PR_VORLA_OPTIONAL_ATTENDEES", "PR_VORLA_OPTIONAL_ATTENDEES"},
    {0x8206001Fu, u"PR_VORLA_RESOURCE_ATTENDEES", "PR_VORLA_RESOURCE_ATTENDEES"},
    {0x8209000Bu, u"PR_VORLA_DELEGATE_MAIL", "PR_VORLA_DELEGATE_MAIL"},
    {0x8211000Bu, u"PR_VORLA_IS_EXCEPTION", "PR_VORLA_IS_EXCEPTION"},
    {0x8212000Bu, u"PR_VORLA_SINGLE_INVITE", "PR_VORLA_SINGLE_INVITE"},
    {0x82130003u, u"PR_VORLA_TIME_ZONE", "PR_VORLA_TIME_ZONE"},
    {0x82140003u, u"PR_VORLA_START_RECUR_DATE", "PR_VORLA_START_RECUR_DATE"},
    {0x82150003u, u"PR_VORLA_START_RECUR_TIME", "PR_VORLA_START_RECUR_TIME"},
    {0x82160003u, u"PR_VORLA_END_RECUR_DATE", "PR_VORLA_END_RECUR_DATE"},
    {0x82170003u, u"PR_VORLA_END_RECUR_TIME", "PR_VORLA_END_RECUR_TIME"},
    {0x82200003u, u"PR_VORLA_DAY_INTERVAL", "PR_VORLA_DAY_INTERVAL"},
    {0x82210003u, u"PR_VORLA_WEEK_INTERVAL", "PR_VORLA_WEEK_INTERVAL"},
    {0x82220003u, u"PR_VORLA_MONTH_INTERVAL", "PR_VORLA_MONTH_INTERVAL"},
    {0x82230003u, u"PR_VORLA_YEAR_INTERVAL", "PR_VORLA_YEAR_INTERVAL"},
    {0x82240003u, u"PR_VORLA_DOW_MASK", "PR_VORLA_DOW_MASK"},
    {0x82250003u, u"PR_VORLA_DOM_MASK", "PR_VORLA_DOM_MASK"},
    {0x82260003u, u"PR_VORLA_MOY_MASK", "PR_VORLA_MOY_MASK"},
    {0x82190003u, u"PR_VORLA_RECUR_TYPE", "PR_VORLA_RECUR_TYPE"},
    {0x82180003u, u"PR_VORLA_DOW_PREF", "PR_VORLA_DOW_PREF"},
    {0x82000040u, u"PR_VORLA_OWNER_CRITICAL_CHANGE", "PR_VORLA_OWNER_CRITICAL_CHANGE"},
};

namespace {

// Keys that are handled on their own.
constexpr ULONG kKeyWhere = 0x8202001Fu;
// The only binary entry, so the reader handles it in the default branch of its type switch.
constexpr ULONG kKeyGlobalObjId = 0x82030102u;
// This value and the exception flag live in appointment fields, not in the message's property
// list.
constexpr ULONG kKeyIsRecurring = 0x8210000Bu;
constexpr ULONG kKeyIsException = 0x8211000Bu;
// Shifted by kAllDayEndRecurShift for all-day meetings, down when written and up when read.
constexpr ULONG kKeyEndRecurTime = 0x82170003u;
bool IsAttendeeList(ULONG key) { return key == 0x8204001Fu || key == 0x8205001Fu || key == 0x8206001Fu; }

// Recurrence end times of all-day meetings are kept this much lower on the mail.
constexpr LONG kAllDayEndRecurShift = 0x18000;
constexpr int64_t kDaySeconds = 86400;
// Bit of the meeting message's flags: the organiser wants a response.
constexpr uint32_t kFlagResponseRequested = 0x2;

// The message class of a meeting mail class, or null for any other class.
const WCHAR* MessageClassOf(uint32_t mail_class) {
  switch (mail_class) {
    case kTovMailMeetingRequest:
    case kTovMailMeetingAccepted:
    case kTovMailMeetingDeclined:
    case kTovMailMeetingTentative:
    case kTovMailMeetingCanceled:
      return TypeToMessageClass(mail_class);
    default:
      return nullptr;
  }
}

// The first property of the meeting message with that name, or null.
const NuvLUMProperty* FindProperty(const NuvLUMMeetingMessage& meeting, const char* name) {
  // The lengths are compared before the bytes, so a name that merely begins with the wanted one
  // does not match. WireTextBytes lets a wire name match with or without its closing NUL.
  size_t n = strlen(name);
  for (int32_t i = 0; i < meeting.properties.Count(); ++i) {
    const NuvCharVector& v = meeting.properties[i].name;
    if (WireTextBytes(v.data(), v.size()) == n && memcmp(v.data(), name, n) == 0) return &meeting.properties[i];
  }
  return nullptr;
}

// An empty field gives a zero FILETIME and does not reach the parser.
FILETIME ParseVector(const NuvCharVector& v) { return v.empty() ? FILETIME{0, 0} : ParseTimestamp(v.data()); }

// UTF-8 text of a wire string as a MAPI string chained to nothing.
HRESULT FromUtf8(const NuvCharVector& v, WCHAR** out) {
  return MapiStringFromUtf8(v.data(), WireTextBytes(v.data(), v.size()), out);
}

bool StoreDateText(NuvCharVector* field, FILETIME time) {
  char text[80];
  FormatTimestamp(text, sizeof text, time);
  return LumAssignText(field, text);
}

// 24 bytes hold even a 64-bit long: a sign, 19 digits and the terminator take 21.
bool StoreDecimal(NuvCharVector* field, long value) {
  char text[24];
  snprintf(text, sizeof text, "%ld", value);
  return LumAssignText(field, text);
}

// With a null problem array the caller sees only the overall result, not which property the store
// had trouble with.
HRESULT SetOne(IMessage* message, SPropValue* value) { return message->SetProps(1, value, nullptr); }

// The ordinary properties of the meeting mail, in one SetProps.
HRESULT SetOrdinaryProps(const void* ctx, IMessage* message, bool read, int truncated_size, ULONG message_status,
                         const NuvLUMMeetingMessage& meeting) {
  const NuvLUMAppointment& appt = meeting.appointment;
  SPropValue* v = nullptr;
  // 14 is the most the code below can fill: eight that are set for every meeting, two for
  // truncation, two dates and two for class 1. A further property needs a larger array.
  HRESULT hr = MapiAllocateValues(14, &v);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to allocate memory - error (%x)\n", hr);
    return hr;
  }
  // These start as null so that the one cleanup at the end also serves a conversion that fails
  // halfway.
  WCHAR* subject = nullptr;
  WCHAR* name = nullptr;
  WCHAR* address = nullptr;
  WCHAR* type = nullptr;
  WCHAR* sender_text = nullptr;
  // Needs at least one sender; NuvMapi_SetMeetingProps checks this before it calls.
  const NuvLUMRecipient& from = appt.from[0];
  hr = FromUtf8(appt.subject, &subject);
  if (hr == S_OK) hr = FromUtf8(from.displayName, &name);
  // The address and its type are decoded in the device code page, while the subject and the name
  // are UTF-8.
  if (hr == S_OK)
    hr = MapiStringFromCodePage(from.emailAddress.data(),
                                WireTextBytes(from.emailAddress.data(), from.emailAddress.size()), &address);
  if (hr == S_OK)
    hr = MapiStringFromCodePage(from.addressType.data(),
                                WireTextBytes(from.addressType.data(), from.addressType.size()), &type);
  bool shortened = false;
  // The composed text is chained to v and goes away with it, which is why the cleanup below does
  // not free it.
  if (hr == S_OK) hr = MapiComposeSenderText(name, address, v, &sender_text, &shortened);
  if (hr == S_OK) {
    NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - From recipient %ls %ls %ls\n", name, address, type);
    if (shortened) NuvMapiLog(ctx, 5, "NuvMapi_SetMeetingProps - Sender name shortened to fit the sender address\n");
    // A class that is not a meeting class is logged and stored as a plain note; the mail is not
    // refused.
    const WCHAR* message_class = MessageClassOf(appt.mailClass);
    if (!message_class) {
      NuvMapiLog(ctx, 5, "NuvMapi_SetMeetingProps warning: Unexpected message class - %d\n",
                 static_cast<int>(appt.mailClass));
      message_class = TypeToMessageClass(kTovMailNote);
    }
    // n is both the next slot and the final count. The comma operator sets the tag before n++
    // moves on, so a skipped optional property leaves no gap in the array.
    ULONG n = 0;
    v[n].ulPropTag = PR_SUBJECT_W, v[n++].Value.lpszW = subject;
    v[n].ulPropTag = PR_MESSAGE_CLASS_W, v[n++].Value.lpszW = const_cast<WCHAR*>(message_class);
    v[n].ulPropTag = PR_MESSAGE_FLAGS,
    v[n++].Value.l = static_cast<LONG>(MSGFLAG_UNMODIFIED | (read ? MSGFLAG_READ : 0));
    // The status goes in only together with a truncated size; with a size of 0 the message_status
    // argument is ignored.
    if (truncated_size > 0) {
      v[n].ulPropTag = PR_TRUNCATED_SIZE_FIXED, v[n++].Value.l = truncated_size;
      v[n].ulPropTag = PR_MSG_STATUS, v[n++].Value.l = static_cast<LONG>(message_status);
    }
    v[n].ulPropTag = PR_MESSAGE_DELIVERY_TIME, v[n++].Value.ft = ParseVector(appt.dateTime);
    v[n].ulPropTag = PR_SENDER_NAME_W, v[n++].Value.lpszW = name;
    v[n].ulPropTag = PR_SERVICE_NAME_W, v[n++].Value.lpszW = const_cast<WCHAR*>(kNuvMapiServiceName);
    // The store gets the composed text with the quoted name and the address in angle brackets, not
    // the bare address.
    v[n].ulPropTag = PR_SENDER_EMAIL_ADDRESS_W, v[n++].Value.lpszW = sender_text;
    v[n].ulPropTag = PR_SENDER_ADDRTYPE_W, v[n++].Value.lpszW = type;
    NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Sender Display Name: %ls\n", name);
    NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Sender Email Address: %ls\n", sender_text);
    NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Sender Address Type: %ls\n", type);
    // A field holding only a NUL counts as missing, just like an empty one, and no start date is
    // written.
    if (!appt.startDate.empty() && appt.startDate.data()[0]) {
      v[n].ulPropTag = PR_START_DATE, v[n++].Value.ft = ParseVector(appt.startDate);
    }
    if (!appt.endDate.empty() && appt.endDate.data()[0]) {
      FILETIME end = ParseVector(appt.endDate);
      // For an all-day meeting on 5 May the wire end is 6 May 00:00 and the mail gets 5 May 00:00.
      // AllDayWireEnd undoes this on reading, so the two must change together.
      if (appt.alldayevent) end = TimeSubtract(end, TimeFromSeconds(kDaySeconds));
      v[n].ulPropTag = PR_END_DATE, v[n++].Value.ft = end;
    }
    // Other classes get neither property; reading such a mail back then gives an nMeetingContextId
    // of -1.
    if (appt.mailClass == 1) {
      v[n].ulPropTag = PR_OWNER_APPT_ID, v[n++].Value.l = appt.nMeetingContextId;
      v[n].ulPropTag = PR_RESPONSE_REQUESTED;
      v[n++].Value.b = (meeting.flags & kFlagResponseRequested) ? 1 : 0;
    }
    NuvMapiLog(ctx, 6, "Setting %d meeting properties\n", static_cast<int>(n));
    // The array points into the strings converted above, so they may be freed only after this
    // call.
    hr = message->SetProps(n, v, nullptr);
    if (FAILED(hr)) NuvMapiLog(ctx, 2, "Error setting destination message properties - error (%x)\n", hr);
  }
  MapiFreeAndClear(&subject);
  MapiFreeAndClear(&name);
  MapiFreeAndClear(&address);
  MapiFreeAndClear(&type);
  MAPIFreeBuffer(v);
  return hr;
}

// The named property's tag, logging a failure with the writer's texts.
HRESULT WriterTag(const void* ctx, IMsgStore* store, const WCHAR* name, ULONG type, ULONG* tag) {
  bool allocation_failed = false;
  HRESULT hr = MapiNamedTag(store, name, type, tag, &allocation_failed);
  // Any result but S_OK counts as a failure here, success codes with warnings included.
  if (hr != S_OK)
    NuvMapiLog(ctx, 2,
               allocation_failed ? "Failed to allocate memory - error (%x)\n" : "GetIDsFromNames failed - error (%x)\n",
               hr);
  return hr;
}

}  // namespace

HRESULT NuvMapi_SetMeetingProps(const void* ctx, IMsgStore* store, IMessage* message, bool read, int truncated_size,
                                ULONG message_status, const NuvLUMMeetingMessage* meeting) {
  NuvMapiLog(ctx, 9, "NuvMapi_SetMeetingProps\n");
  // SetOrdinaryProps reads from[0] without a check of its own, so this test has to come first.
  if (!meeting || meeting->appointment.from.Count() < 1) {
    NuvMapiLog(ctx, 2, "NuvMapi_SetMeetingProps - The meeting has no sender\n");
    return E_INVALIDARG;
  }
  const NuvLUMAppointment& appt = meeting->appointment;
  HRESULT hr = SetOrdinaryProps(ctx, message, read, truncated_size, message_status, *meeting);
  if (FAILED(hr)) return hr;

  ULONG tag = 0;
  hr = WriterTag(ctx, store, kNuvMeetingAllDayName, PT_BOOLEAN, &tag);
  if (hr != S_OK) return hr;
  SPropValue all_day = {};
  all_day.ulPropTag = tag;
  // Written for timed meetings too, as 0, so that the reader finds a definite answer and need not
  // guess from the times.
  all_day.Value.b = appt.alldayevent ? 1 : 0;
  hr = SetOne(message, &all_day);
  if (FAILED(hr)) {
    NuvMapiLog(ctx, 2, "Error setting meeting request properties - error (%x)\n", hr);
    return hr;
  }
  NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Set ordinary message props\n");

  for (const NuvMeetingPropEntry& entry : kNuvMeetingProps) {
    ULONG type = PROP_TYPE(entry.key);
    // The id is resolved before the value is looked up, so names whose value turns out to be
    // missing are still registered in the store.
    hr = WriterTag(ctx, store, entry.name, type, &tag);
    if (hr != S_OK) return hr;
    NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Setting %ls\n", entry.name);
    // Used by the branches that take their value from the property list; location, recurring and
    // exception come from the appointment and ignore it.
    const NuvLUMProperty* prop = FindProperty(*meeting, entry.name8);
    SPropValue value = {};
    value.ulPropTag = tag;
    bool found = true;
    WCHAR* text = nullptr;
    void* bytes = nullptr;
    if (entry.key == kKeyWhere) {
      found = !appt.location.empty() && appt.location.data()[0];
      if (found) {
        hr = FromUtf8(appt.location, &text);
        if (hr != S_OK) return hr;
        value.Value.lpszW = text;
        NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Setting location %ls\n", text);
      }
    } else if (entry.key == kKeyGlobalObjId) {
      NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Setting global objid\n");
      found = prop != nullptr;
      if (found) {
        ULONG size = prop->value.size();
        // An empty id still gets a one-byte buffer and is written with a length of 0, so it counts
        // as present.
        hr = MAPIAllocateBuffer(size ? size : 1, &bytes);
        if (hr != S_OK) {
          NuvMapiLog(ctx, 2, "Failed to allocate memory - error (%x)\n", hr);
          return hr;
        }
        // The id is binary: all its bytes are copied, with no NUL trimmed from the end.
        if (size) memcpy(bytes, prop->value.data(), size);
        value.Value.bin.cb = size;
        value.Value.bin.lpb = static_cast<BYTE*>(bytes);
        NuvMapiLog(ctx, 7, "NuvMapi_SetMeetingProps - Setting global objid\n");
      }
    } else if (entry.key == kKeyIsRecurring) {
      value.Value.b = appt.recurring ? 1 : 0;
    } else if (entry.key == kKeyIsException) {
      value.Value.b = appt.exception ? 1 : 0;
    } else if (IsAttendeeList(entry.key)) {
      // Their ids are made, their values are not written.
      found = false;
    } else if (type == PT_SYSTIME) {
      found = prop != nullptr;
      if (found) value.Value.ft = ParseVector(prop->value);
    } else if (type == PT_BOOLEAN) {
      found = prop != nullptr;
      // The wire carries the flag as decimal text. Value.b is 16 bits wide, so only the low 16
      // bits are kept; text that is not a number gives 0.
      if (found) value.Value.b = static_cast<uint16_t>(atol(LumText(prop->value)) & 0xFFFF);
    } else {
      found = prop != nullptr;
      if (found) {
        long n = atol(LumText(prop->value));
        // A wire value of 0x18000 is stored as 0; the reader adds the same amount back.
        if (entry.key == kKeyEndRecurTime && appt.alldayevent) n -= kAllDayEndRecurShift;
        value.Value.l = static_cast<LONG>(n);
      }
    }
    // A missing value is no error: the loop goes on and the mail simply lacks that property.
    if (!found) {
      NuvMapiLog(ctx, 7, "Warning appointment property %s not found\n", entry.name8);
      continue;
    }
    hr = SetOne(message, &value);
    // Both buffers are released before the result is tested, so the failure return below does not
    // leak them.
    MapiFreeAndClear(&text);
    if (bytes) MAPIFreeBuffer(bytes);
    if (FAILED(hr)) {
      NuvMapiLog(ctx, 2, "Error setting meeting request properties - error (%x)\n", hr);
      return hr;
    }
  }
  return hr;
}

namespace {

// Reads one value of a named property; *value null when it is missing.
HRESULT ReadNamed(IMessage* message, ULONG tag, SPropValue** value) {
  // For a missing property GetProps still returns an array, whose tag has the type PT_ERROR, along
  // with a success code that is not S_OK. The tag comparison turns that into a null value, and
  // callers have to test the result with FAILED. A non-null value belongs to the caller, who frees
  // it.
  HRESULT hr = MapiGetOneProp(message, tag, value);
  if (*value && ((*value)->ulPropTag != tag)) {
    MAPIFreeBuffer(*value);
    *value = nullptr;
  }
  return hr;
}

// 09:00 to 09:01 matches. 09:59 to 10:00 does not, because the hours differ. The dates are not
// compared, and a time that cannot be converted gives false.
bool SameHourNextMinute(FILETIME start, FILETIME end) {
  SYSTEMTIME s, e;
  if (!FileTimeToSystemTime(&start, &s) || !FileTimeToSystemTime(&end, &e)) return false;
  return e.wHour == s.wHour && e.wMinute == s.wMinute + 1;
}

// The end of an all-day meeting as the wire has it: the minute rounded down
// to an even one, one day later.
FILETIME AllDayWireEnd(FILETIME end) {
  // An end of 5 May 00:01, as a one-minute meeting taken for all-day has it, becomes 00:00 and
  // then 6 May 00:00. An end already at 5 May 00:00 only gains the day.
  SYSTEMTIME e;
  if (FileTimeToSystemTime(&end, &e) && (e.wMinute & 1)) end = TimeSubtract(end, TimeFromSeconds(60));
  return TimeAdd(end, TimeFromSeconds(kDaySeconds));
}

}  // namespace

HRESULT NuvMapi_GetMeetingProps(const void* ctx, IMsgStore* store, IMessage* message, NuvLUMMeetingMessage* meeting) {
  NuvMapiLog(ctx, 9, "NuvMapi_GetMeetingProps\n");
  NuvLUMAppointment& appt = meeting->appointment;
  // Laid out like an SPropTagArray with room for four tags, so that it can be passed by a cast.
  // The results come back in this order, and the indexes into v below rely on it.
  struct {
    ULONG cValues;
    ULONG aulPropTag[4];
  } wanted = {4, {PR_OWNER_APPT_ID, PR_START_DATE, PR_END_DATE, PR_RESPONSE_REQUESTED}};
  ULONG count = 0;
  SPropValue* v = nullptr;
  HRESULT hr = message->GetProps(reinterpret_cast<SPropTagArray*>(&wanted), 0, &count, &v);
  // A missing property does not fail the call; its slot merely carries an error tag, which is why
  // each tag is checked below. A success without exactly four values is turned into E_FAIL.
  if (FAILED(hr) || !v || count != 4) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    NuvMapiLog(ctx, 2, "Error occurred trying to retrieve properties of the message - error (%x)\n", hr);
    if (v) MAPIFreeBuffer(v);
    return hr;
  }
  // Sized to the whole table up front so that the loop can write to the next slot without growing
  // the list. Three entries go to appointment fields instead, so at most 23 of the 26 slots are
  // filled, and the loop's exits cut off the rest.
  if (!meeting->properties.SetSize(kNuvMeetingPropCount)) {
    NuvMapiLog(ctx, 2, "Error initializing property list of LUMMessage\n");
    MAPIFreeBuffer(v);
    return E_OUTOFMEMORY;
  }
  // -1 stands for no owner id; GetMailFromOutbox then looks one up by the global id.
  appt.nMeetingContextId = v[0].ulPropTag == PR_OWNER_APPT_ID ? v[0].Value.l : -1;
  bool have_start = v[1].ulPropTag == PR_START_DATE;
  bool have_end = v[2].ulPropTag == PR_END_DATE;
  // The values are copied out before the array is freed. They mean something only when the
  // matching have_ flag is set.
  FILETIME start = v[1].Value.ft;
  FILETIME end = v[2].Value.ft;
  bool response = v[3].ulPropTag == PR_RESPONSE_REQUESTED && v[3].Value.b;
  MAPIFreeBuffer(v);
  if (have_start && !StoreDateText(&appt.startDate, start)) {
    NuvMapiLog(ctx, 2, "Error initializing start date\n");
    return E_FAIL;
  }
  if (have_end && !StoreDateText(&appt.endDate, end)) {
    NuvMapiLog(ctx, 2, "Error initializing end date\n");
    return E_FAIL;
  }
  // The bit is only ever set here; one already present in the message stays when the mail asks for
  // no response.
  if (response) meeting->flags |= kFlagResponseRequested;

  bool allocation_failed = false;
  ULONG tag = 0;
  hr = MapiNamedTag(store, kNuvMeetingAllDayName, PT_BOOLEAN, &tag, &allocation_failed);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 7, "NuvMapi_GetMeetingProps - GetIDsFromNames returned %x\n", hr);
    return hr;
  }
  SPropValue* all_day = nullptr;
  hr = ReadNamed(message, tag, &all_day);
  // A failed read is only logged: alldayevent keeps the value it came in with, and reading goes
  // on.
  if (FAILED(hr)) {
    NuvMapiLog(ctx, 2, "Error getting meeting request property - error (%x)\n", hr);
  } else if (all_day) {
    appt.alldayevent = all_day->Value.b != 0;
    NuvMapiLog(ctx, 7, "NuvMapi_GetMeetingProps - Reading all day flag: AllDay = %s\n",
               appt.alldayevent ? "true" : "false");
  } else {
    // Without the flag: a meeting from hh:mm to hh:mm+1 is taken as all-day;
    // without both dates it is not.
    appt.alldayevent = have_start && have_end && SameHourNextMinute(start, end);
    NuvMapiLog(ctx, 7, "NuvMapi_GetMeetingProps - Guessing all day flag: AllDay = %s\n",
               appt.alldayevent ? "true" : "false");
  }
  if (all_day) MAPIFreeBuffer(all_day);
  // Replaces the end date stored above with its wire form. It starts from the mail's own end time,
  // so the day is added once.
  if (appt.alldayevent && have_end && !StoreDateText(&appt.endDate, AllDayWireEnd(end))) {
    NuvMapiLog(ctx, 2, "Error initializing end date\n");
    return E_FAIL;
  }

  // Counts the list slots in use, and so is also the index of the next free one.
  int filled = 0;
  hr = S_OK;
  for (const NuvMeetingPropEntry& entry : kNuvMeetingProps) {
    ULONG type = PROP_TYPE(entry.key);
    HRESULT name_hr = MapiNamedTag(store, entry.name, type, &tag, &allocation_failed);
    if (name_hr != S_OK) {
      NuvMapiLog(ctx, 7, "NuvMapi_GetMeetingProps - GetIDsFromNames returned %x\n", name_hr);
      meeting->properties.Truncate(filled);
      return name_hr;
    }
    NuvMapiLog(ctx, 7, "NuvMapi_GetMeetingProps - Getting %ls\n", entry.name);
    SPropValue* value = nullptr;
    hr = ReadNamed(message, tag, &value);
    // A property that cannot be read is skipped, whereas a name that cannot be resolved or a value
    // that cannot be stored ends the whole read.
    if (FAILED(hr)) {
      NuvMapiLog(ctx, 2, "Error getting meeting request property - error (%x)\n", hr);
      continue;
    }
    // Clears the warning code that comes with a missing property, so that it does not become the
    // function's result.
    hr = S_OK;
    if (!value) continue;
    bool stored = true;
    // Location, recurring and exception fill appointment fields and use no slot of the list.
    if (entry.key == kKeyWhere) {
      if (value->Value.lpszW) stored = appt.location.AssignUtf8(value->Value.lpszW, -1);
      if (!stored) NuvMapiLog(ctx, 2, "Failed to initialize appointment location\n");
    } else if (entry.key == kKeyIsRecurring) {
      appt.recurring = value->Value.b != 0;
    } else if (entry.key == kKeyIsException) {
      appt.exception = value->Value.b != 0;
    } else {
      // The slot is claimed only when filled is raised below; an entry that is not taken leaves it
      // to the next one.
      NuvLUMProperty& out = meeting->properties[filled];
      bool take = true;
      switch (type) {
        case PT_UNICODE: {
          // The attendee lists arrive here, although the writer never stores them. A null string
          // is read as empty text.
          char* utf8 = WideToUtf8Alloc(value->Value.lpszW ? value->Value.lpszW : u"", -1);
          stored = utf8 && out.Set(entry.name8, utf8);
          delete[] utf8;
          break;
        }
        case PT_LONG: {
          long n = value->Value.l;
          // Undoes the writer's shift and clears bit 0x40: a stored 0 gives 0x18000, and a stored
          // 0x40 gives 0x18000 as well. This needs alldayevent to be settled before the loop.
          if (entry.key == kKeyEndRecurTime && appt.alldayevent) n = (n + kAllDayEndRecurShift) & ~0x40L;
          stored = StoreDecimal(&out.value, n) && LumAssignText(&out.name, entry.name8);
          if (stored) NuvMapiLog(ctx, 6, "Found value %s\n", LumText(out.value));
          break;
        }
        case PT_BOOLEAN:
          // Decimal text again, the form that the writer parses with atol.
          stored = StoreDecimal(&out.value, value->Value.b) && LumAssignText(&out.name, entry.name8);
          break;
        case PT_SYSTIME: {
          char text[80];
          FormatTimestamp(text, sizeof text, value->Value.ft);
          // A time that formats to empty text is left out without counting as a failure.
          take = text[0] != 0;
          if (take) stored = out.Set(entry.name8, text);
          break;
        }
        default:  // PT_BINARY
          NuvMapiLog(ctx, 6, "Found binary value of length %d\n", static_cast<int>(value->Value.bin.cb));
          // An empty id still takes its place in the list, with no name.
          if (value->Value.bin.cb != 0) {
            // The id goes to two places: the property list for the wire, and globalID, by which
            // GetMailFromOutbox finds a missing owner id.
            stored = LumAssignText(&out.name, entry.name8) &&
                     out.value.Assign(value->Value.bin.lpb, value->Value.bin.cb) &&
                     appt.globalID.Assign(value->Value.bin.lpb, value->Value.bin.cb);
          }
          break;
      }
      if (!stored) NuvMapiLog(ctx, 2, "Failed to store the meeting property %s\n", entry.name8);
      if (take) ++filled;
    }
    // Freed before the test below so that the failure return does not leak it.
    MAPIFreeBuffer(value);
    if (!stored) {
      meeting->properties.Truncate(filled);
      return E_FAIL;
    }
  }
  // Drops the slots that no property filled.
  meeting->properties.Truncate(filled);
  return hr;
}
