/*
 * Converts mail in both directions between a store message and the record that travels to or from
 * the server. Outgoing mail starts with a record of the right kind for its class, which is then
 * filled from the store message; plain mail and meetings share the same step for body, subject,
 * date, sender and recipients. Incoming mail goes the other way in a fixed order: properties,
 * body, recipients, attachments. Store texts are wide, while record texts are UTF-8 or device code
 * page depending on the field. A failure stops the conversion and leaves what was already written
 * in the target, so the caller must not use a target after a failure.
 */
#include "mail/conversion.h"

#include <cstring>
#include <new>

#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "mail/mapi_helpers.h"
#include "mail/mapi_recipients.h"
#include "mail/mapi_util.h"
#include "mail/meeting_props.h"
#include "platform/wide_text.h"

namespace {

#define TOV_MAIL_CLASS_TEXT(name, value, text) text,
// A text's position serves as its class number in both directions and the table's value column is
// ignored here, so the rows must stand in the order of their values, without gaps.
const WCHAR* const kMailClassText[] = {TOV_MAIL_CLASS_TABLE(TOV_MAIL_CLASS_TEXT)};
#undef TOV_MAIL_CLASS_TEXT

const char kNoName[] = "attach";
const WCHAR kEmpty[] = u"";

// A store text freed at the end of a scope.
struct StoreText {
  // The address of p is handed out as an output argument, so a holder should be empty when it is
  // filled; a pointer overwritten there would never be freed.
  WCHAR* p = nullptr;
  StoreText() = default;
  StoreText(const StoreText&) = delete;
  StoreText& operator=(const StoreText&) = delete;
  ~StoreText() { Free(); }
  void Free() { MapiFreeAndClear(&p); }
  const WCHAR* OrEmpty() const { return p ? p : kEmpty; }
};

// Owns one reference to a store interface and releases it on each way out of the scope. Copying is
// barred because two holders would release the same reference twice.
template <class T>
struct Held {
  T* p = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) p->Release();
  }
};

// Bytes of a record text without its NUL.
uint32_t TextBytes(const NuvCharVector& v) { return static_cast<uint32_t>(WireTextBytes(v.data(), v.size())); }

}  // namespace

// ---- Mail classes ----------------------------------------------------------------

TovMailClass MessageClassToType(const WCHAR* message_class) {
  if (message_class) {
    for (uint32_t i = 0; i < kTovMailClassCount; ++i)
      if (WStrICmp(message_class, kMailClassText[i]) == 0) return static_cast<TovMailClass>(i);
  }
  // A null class and one that is not in the table both end here and count as a plain note, so an
  // unfamiliar class never stops a mail from being converted.
  TraceLog(nullptr, 5, TRACE_NONE, "Warning: Found unknown message class %ls\n",
           message_class ? message_class : kEmpty);
  return kTovMailNote;
}

const WCHAR* TypeToMessageClass(uint32_t mail_class) {
  // The argument is unsigned, so a negative number passed in arrives as a very large one and this
  // single comparison covers both ends of the table.
  if (mail_class < kTovMailClassCount) return kMailClassText[mail_class];
  TraceLog(nullptr, 5, TRACE_NONE, "Warning: Found unknown message class %d\n", static_cast<int>(mail_class));
  return kMailClassText[kTovMailNote];
}

// Returns a new record the caller owns, or null when memory runs out. Classes without a case of
// their own, unknown numbers included, become an ordinary SendMail record.
NuvLUMMessage* NewMessageForMailClass(uint32_t mail_class) {
  int type = SendMail;
  switch (mail_class) {
    case kTovMailMeetingRequest:
      type = NewMeetingRequest;
      break;
    case kTovMailMeetingAccepted:
    case kTovMailMeetingDeclined:
    case kTovMailMeetingTentative:
      type = MeetingResponse;
      break;
    case kTovMailMeetingCanceled:
      type = MeetingCancel;
      break;
    default:
      return new (std::nothrow) NuvLUMEmailMessage(SendMail, kNuvLUMCurrentVersion);
  }
  NuvLUMMeetingMessage* meeting = new (std::nothrow) NuvLUMMeetingMessage(type, kNuvLUMCurrentVersion);
  // Accepted, declined and tentative replies share the type MeetingResponse, so the class kept in
  // the appointment is what still tells them apart.
  if (meeting) meeting->appointment.mailClass = mail_class;
  return meeting;
}

// ---- Store mail to record ----------------------------------------------------------

bool CopyRecipientStrings(const void* context, NuvLUMRecipientVector* recipients, int32_t index,
                          const WCHAR* display_name, const WCHAR* address_type, const WCHAR* address) {
  NuvMapiLog(context, 9, "CopyRecipientStrings - index %d, %ls %ls %ls\n", index,
             display_name ? display_name : u"(null)", address_type ? address_type : u"(null)",
             address ? address : u"(null)");
  // The index is not checked here: the caller must have sized the list beyond it. A false return
  // can leave this entry half filled.
  NuvLUMRecipient& r = (*recipients)[index];
  // The address and its type are stored in the device code page, but a display name is stored as
  // UTF-8. WriteMapiMailFromRecord decodes the sender's fields by the same split, so changing an
  // encoding on one side garbles names or addresses on the other.
  if (address) {
    NuvMapiLog(context, 6, "Email address %ls, %d\n", address, static_cast<int>(WStrLen(address)));
    if (!r.emailAddress.AssignCodePage(address)) {
      NuvMapiLog(context, 2, "Failed to create LUM email address\n");
      return false;
    }
  }
  if (address_type) {
    NuvMapiLog(context, 6, "AddressType %ls, %d\n", address_type, static_cast<int>(WStrLen(address_type)));
    if (!r.addressType.AssignCodePage(address_type)) {
      NuvMapiLog(context, 2, "Failed to create LUM address type\n");
      return false;
    }
  }
  if (display_name) {
    NuvMapiLog(context, 6, "Display name %ls, %d\n", display_name, static_cast<int>(WStrLen(display_name)));
    if (!r.displayName.AssignUtf8(display_name, -1)) {
      NuvMapiLog(context, 2, "Failed to create LUM display name\n");
      return false;
    }
    return true;
  }
  // Without a display name the address stands in for it: a null name with the address "a@b" gives
  // the display name "a@b".
  NuvMapiLog(context, 6, "Display name is null\n");
  // Neither name nor address: an empty name, not a missing one.
  if (!r.displayName.AssignCodePage(address ? address : kEmpty)) {
    NuvMapiLog(context, 2, "Failed to create LUM display name\n");
    return false;
  }
  return true;
}

bool CopyFromMapiRecipientTable(const void* context, IMessage* message, NuvLUMEmail* email) {
  Held<IMAPITable> table;
  if (FAILED(NuvMapi_OpenRecipientTable(context, message, &table.p))) {
    NuvMapiLog(context, 2, "Error: Failed to get the recipient table from MAPI\n");
    return false;
  }
  int counts[3] = {0, 0, 0};
  if (FAILED(NuvMapi_CountRecipients(context, table.p, &counts[0], &counts[1], &counts[2]))) {
    NuvMapiLog(context, 2, "Error: Failed to get the recipient counts\n");
    return false;
  }
  NuvMapiLog(context, 9, "CopyFromMapiRecipientTable - to %d, cc %d, bcc %d\n", counts[0], counts[1], counts[2]);
  NuvLUMRecipientVector* lists[3] = {&email->to, &email->cc, &email->bcc};
  static const char* const kListName[3] = {"to", "cc", "bcc"};
  static const char* const kCopying[3] = {"TO", "CC", "BCC"};
  // With counts of 2, 1 and 0, each of the three lists is first sized to 3; after the rows are
  // read they are cut to what was really filled, here 2 and 1, and the empty bcc list is cleared.
  const int total = counts[0] + counts[1] + counts[2];
  for (int k = 0; k < 3; ++k) {
    // Each list can hold every row: the counts and the rows' types need not agree.
    if (!lists[k]->SetSize(total)) {
      NuvMapiLog(
          context, 2,
          "CopyFromMapiRecipientTable - failed to allocate                         memory for %s recipient list\n",
          kListName[k]);
      return false;
    }
  }
  int32_t filled[3] = {0, 0, 0};
  bool ok = true;
  for (int n = 0; n < total && ok; ++n) {
    NuvMapiLog(context, 9, "CopyFromMapiRecipientTable - retrieving recipient %d\n", n);
    // Declared inside the loop so that one row's texts are freed before the next row is read, also
    // when the row is skipped or the loop is left early.
    StoreText name, type_text, address;
    ULONG type = 0;
    // The row number is used only for the log, so the loop relies on each call moving on to the
    // table's next row.
    if (FAILED(NuvMapi_GetRecipientN(context, table.p, &name.p, &type_text.p, &address.p, &type))) {
      NuvMapiLog(context, 2,
                 "CopyFromMapiRecipientTable - failed to retrieve                             recipient %d\n", n);
      ok = false;
      break;
    }
    // MAPI numbers To, Cc and Bcc recipients 1, 2 and 3, which become list indexes 0, 1 and 2. A
    // row of another type is skipped without an error and takes up no entry.
    if (type < 1 || type > 3) continue;
    int k = static_cast<int>(type) - 1;
    NuvMapiLog(context, 9, "CopyFromMapiRecipientTable - copying %s recipient\n", kCopying[k]);
    if (!CopyRecipientStrings(context, lists[k], filled[k], name.p, type_text.p, address.p)) {
      NuvMapiLog(context, 2, "Error: Failed to get the message recipients\n");
      ok = false;
      break;
    }
    ++filled[k];
  }
  if (ok) NuvMapiLog(context, 9, "CopyFromMapiRecipientTable: got the message recipients\n");
  // The unused entries must go, or they would be sent as blank recipients. If a row failed, the
  // three lists are emptied, so a partial set of recipients is never left behind by the loop.
  for (int k = 0; k < 3; ++k) {
    if (ok && filled[k] > 0) {
      lists[k]->Truncate(filled[k]);
    } else {
      lists[k]->Clear();
    }
  }
  return ok;
}

// The common part of plain mail and meetings. A property the store does not have leaves its field
// as it was in the record, so the caller should pass a fresh one; only a failed read or a failed
// assignment gives false.
bool WriteEmailLUMMessage(const void* context, IMessage* message, NuvLUMEmail* email) {
  NuvMapiLog(context, 9, "WriteEmailLUMMessage\n");
  {
    // The inner scope frees the wide body once its UTF-8 copy is in the record, so a large body is
    // not held twice while the remaining properties and the recipients are fetched.
    StoreText body;
    ULONG body_bytes = 0;
    if (FAILED(NuvMapi_GetBody(context, message, &body.p, &body_bytes))) {
      NuvMapiLog(context, 2, "Error: Failed to get body from MAPI\n");
      return false;
    }
    if (body.p) {
      if (!email->body.AssignUtf8(body.p, -1)) {
        NuvMapiLog(context, 2, "Error: Failed to set message body\n");
        return false;
      }
      NuvMapiLog(context, 9, "WriteEmailLUMMessage: Set body\n");
    }
  }
  StoreText subject, sender_name, sender_address, address_type;
  FILETIME time = {0, 0};
  if (FAILED(NuvMapi_GetMailProps(context, message, &subject.p, &sender_name.p, &sender_address.p, &address_type.p,
                                  &time))) {
    NuvMapiLog(context, 2, "Error: Failed to get properties from MAPI\n");
    return false;
  }
  NuvMapiLog(context, 9, "WriteEmailLUMMessage: Got mail props\n");
  if (subject.p) {
    NuvMapiLog(context, 5, "WriteEmailLUMMessage: Subject %ls\n", subject.p);
    if (!email->subject.AssignUtf8(subject.p, -1)) {
      NuvMapiLog(context, 2, "Error: Failed to set message subject\n");
      return false;
    }
    NuvMapiLog(context, 9, "WriteEmailLUMMessage: Set subject\n");
  }
  char date[80];
  FormatTimestamp(date, sizeof(date), time);
  // A time that formats to an empty text is not an error: the record simply keeps the date it had.
  if (date[0]) {
    if (!LumAssignText(&email->dateTime, date)) {
      NuvMapiLog(context, 2, "Error: Failed to set message datetime\n");
      return false;
    }
    NuvMapiLog(context, 9, "WriteEmailLUMMessage: Set date\n");
  }
  // The sender is taken over only when it has an address; a name alone leaves the from list
  // untouched.
  if (sender_address.p) {
    if (!email->from.SetSize(1)) {
      NuvMapiLog(context, 2, "Error: Failed to create from recipient\n");
      return false;
    }
    // A sender without a display name is sent with an empty one.
    if (!email->from[0].SetW(sender_name.p ? sender_name.p : kEmpty, address_type.p, sender_address.p)) {
      NuvMapiLog(context, 2, "Error: Failed to set from recipient\n");
      return false;
    }
    NuvMapiLog(context, 9, "WriteEmailLUMMessage: Set from recipient\n");
  }
  if (!CopyFromMapiRecipientTable(context, message, email)) {
    NuvMapiLog(context, 2, "Error: Failed to get the recipients from MAPI\n");
    return false;
  }
  NuvMapiLog(context, 9, "WriteEmailLUMMessage: Set recipients\n");
  return true;
}

bool WriteSendMailLUMMessage(const void* context, IMessage* message, int32_t send_id, NuvLUMEmailMessage* out) {
  out->mailId = send_id;
  if (!WriteEmailLUMMessage(context, message, &out->email)) return false;
  // Attachments are copied on this path only: the meeting path shares WriteEmailLUMMessage, which
  // does not touch them.
  if (!CopyFromMapiAttachmentTable(context, message, &out->email)) {
    NuvMapiLog(context, 2, "Error: Failed to get the attachments from MAPI\n");
    return false;
  }
  NuvMapiLog(context, 9, "WriteSendMailLUMMessage: Set attachments\n");
  return true;
}

bool WriteMeetingLUMMessage(const void* context, IMessage* message, int32_t send_id, IMsgStore* store,
                            NuvLUMMeetingMessage* out) {
  NuvMapiLog(context, 9, "WriteMeetingLUMMessage\n");
  out->mailId = send_id;
  NuvLUMAppointment& appointment = out->appointment;
  if (!WriteEmailLUMMessage(context, message, &appointment)) return false;
  // This has to follow WriteEmailLUMMessage, which fills the three lists being counted. An
  // appointment with nobody on them keeps the status values its record came with.
  if (appointment.to.Count() + appointment.cc.Count() + appointment.bcc.Count() > 0) {
    appointment.meetingStatus = 1;
    appointment.busyStatus = 2;
  }
  HRESULT hr = NuvMapi_GetMeetingProps(context, store, message, out);
  if (FAILED(hr)) {
    NuvMapiLog(context, 2, "Error: Failed to get the meeting properties %x\n", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

bool CopyFromMapiAttachmentTable(const void* context, IMessage* message, NuvLUMEmail* email) {
  NuvMapiLog(context, 9, "CopyFromMapiAttachmentTable - Entered\n");
  Held<IMAPITable> table;
  int count = 0;
  HRESULT hr = NuvMapi_OpenAttachmentTable(context, message, &table.p, &count);
  // A message without an attachment table simply has nothing to copy, so this is a success here,
  // whereas TovTransprt_ReplaceMapiAttachmentTable treats the same result as an error.
  if (hr == MAPI_E_NOT_FOUND) return true;
  if (FAILED(hr)) {
    NuvMapiLog(context, 2, "Error: Failed to get the attachment table from MAPI\n");
    return false;
  }
  NuvMapiLog(context, 6, "CopyFromMapiAttachmentTable - %d attachments\n", count);
  if (count > 0 && !email->attachments.SetSize(count)) return false;
  for (int n = 0; n < count; ++n) {
    NuvMapiLog(context, 9, "CopyFromMapiAttachmentTable - Retrieving attachment %d\n", n);
    StoreText file_name;
    uint8_t* data = nullptr;
    ULONG size = 0;
    if (FAILED(NuvMapi_GetAttachmentN(context, message, table.p, &file_name.p, &data, &size))) {
      NuvMapiLog(context, 2, "Failed to get attachment from MAPI\n");
      return false;
    }
    NuvMapiLog(context, 9, "CopyFromMapiAttachmentTable - Retrieved attachment %d, FileName %ls, Size %u\n", n,
               file_name.p ? file_name.p : kEmpty, static_cast<unsigned>(size));
    // The buffer from the store is freed right after this call whether it worked or not, so the
    // record must hold its own copy of the bytes by then.
    bool set = email->attachments[n].SetFromFileName(size, file_name.p ? file_name.p : kEmpty, data);
    MAPIFreeBuffer(data);
    if (!set) {
      NuvMapiLog(context, 2, "Failed to set LUM attachment\n");
      return false;
    }
  }
  NuvMapiLog(context, 9, "CopyFromMapiAttachmentTable - Exited\n");
  return true;
}

// ---- Record to store mail -----------------------------------------------------------

void AttachmentFileName(const NuvLUMAttachment& attachment, char* out) {
  // out must have room for kTovAttachFileNameBytes plus the NUL. An empty name is replaced by
  // "attach", so the result is never empty, and the extension is appended exactly as it stands,
  // with no dot added.
  const uint32_t name_bytes = TextBytes(attachment.name);
  const char* name = name_bytes ? attachment.name.data() : kNoName;
  uint32_t name_len = name_bytes ? name_bytes : static_cast<uint32_t>(sizeof(kNoName) - 1);
  uint32_t ext_len = TextBytes(attachment.extension);
  const uint32_t limit = kTovAttachFileNameBytes;
  // Too long: the extension stays (it says what the file is) unless it alone
  // fills the limit; the name is cut, never inside a UTF-8 character.
  if (ext_len > limit) ext_len = limit;
  // A UTF-8 continuation byte has the top bits 10. While the first dropped byte is one, the cut
  // lies inside a character and moves back: for C3 A9 cut between its bytes, A9 is dropped first,
  // so C3 goes too. The length test keeps an uncut extension from being read past its end.
  while (ext_len > 0 && ext_len < TextBytes(attachment.extension) &&
         (static_cast<unsigned char>(attachment.extension.data()[ext_len]) & 0xC0) == 0x80)
    --ext_len;
  // If the limit were 20, a name of 18 bytes with an extension of 4 would be cut to 16. The new
  // length is always below the old one, so the byte looked at next still belongs to the name.
  if (name_len + ext_len > limit) {
    name_len = limit - ext_len;
    while (name_len > 0 && (static_cast<unsigned char>(name[name_len]) & 0xC0) == 0x80) --name_len;
  }
  std::memcpy(out, name, name_len);
  if (ext_len) std::memcpy(out + name_len, attachment.extension.data(), ext_len);
  out[name_len + ext_len] = 0;
}

bool SetMapiRecipients(const void* context, ADRLIST* list, ULONG first_index, ULONG recipient_type,
                       const NuvLUMRecipientVector& recipients) {
  // Fills the entries from first_index on, one for each recipient, so the list must have been
  // allocated large enough. On failure the list still belongs to the caller, who has to free it.
  for (int32_t i = 0; i < recipients.Count(); ++i) {
    const NuvLUMRecipient& r = recipients[i];
    if (FAILED(NuvMapi_SetRecipient(context, list, first_index + static_cast<ULONG>(i), LumText(r.displayName),
                                    LumText(r.addressType), LumText(r.emailAddress), recipient_type))) {
      NuvMapiLog(context, 2, "Error: Failed to set the recipient %d\n", static_cast<int>(recipient_type));
      return false;
    }
  }
  return true;
}

bool TovTransprt_ReplaceMapiAttachmentTable(const void* context, IMessage* message,
                                            const NuvLUMAttachmentVector& attachments) {
  NuvMapiLog(context, 6, "TovTransprt_ReplaceMapiAttachmentTable:Enter\n");
  NuvMapiLog(context, 6, "%d attachments to replace\n", attachments.Count());
  Held<IMAPITable> table;
  int count = 0;
  HRESULT hr = NuvMapi_OpenAttachmentTable(context, message, &table.p, &count);
  if (hr == MAPI_E_NOT_FOUND) {
    NuvMapiLog(context, 2, "Error: No attachments in table to replace\n");
    return false;
  }
  if (FAILED(hr)) {
    NuvMapiLog(context, 2, "Error: Failed to get the attachment table from MAPI\n");
    return false;
  }
  // Compared before anything is written, so a mismatch leaves the stored attachments as they were.
  if (count != attachments.Count()) {
    NuvMapiLog(context, 2, "Error: number of downloaded attachments not matched\n");
    return false;
  }
  for (int32_t i = 0; i < attachments.Count(); ++i) {
    const NuvLUMAttachment& a = attachments[i];
    char file_name[kTovAttachFileNameBytes + 1];
    // The name is built by the same function that AddAttachments uses, so it comes out the same as
    // when the attachment was first added. A change to the cutting rules would make new names
    // differ from those already stored.
    AttachmentFileName(a, file_name);
    if (FAILED(NuvMapi_SetAttachmentData(context, message, table.p, file_name,
                                         reinterpret_cast<const uint8_t*>(a.data.data()), a.data.size()))) {
      NuvMapiLog(context, 2, "Error: Failed to set the attachment\n");
      return false;
    }
  }
  NuvMapiLog(context, 6, "TovTransprt_ReplaceMapiAttachmentTable:Leave\n");
  return true;
}

namespace {

// A record text as wide text: UTF-8 (an end cut inside a character is
// dropped, not the whole text) or the device code page.
bool WideFromUtf8(const NuvCharVector& v, StoreText* out) {
  return SUCCEEDED(MapiStringFromUtf8(v.data(), WireTextBytes(v.data(), v.size()), &out->p));
}
bool WideFromCodePage(const NuvCharVector& v, StoreText* out) {
  return SUCCEEDED(MapiStringFromCodePage(v.data(), WireTextBytes(v.data(), v.size()), &out->p));
}

// Returns the HRESULT rather than a bool so that the caller can log the code. The truncated flag
// describes the whole mail and is passed unchanged for each attachment, also for those whose data
// has arrived.
HRESULT AddAttachments(const void* context, IMessage* message, const NuvLUMAttachmentVector& attachments,
                       bool truncated) {
  for (int32_t i = 0; i < attachments.Count(); ++i) {
    const NuvLUMAttachment& a = attachments[i];
    char file_name[kTovAttachFileNameBytes + 1];
    AttachmentFileName(a, file_name);
    HRESULT hr = NuvMapi_AddAttachment(context, message, file_name, reinterpret_cast<const uint8_t*>(a.data.data()),
                                       a.data.size(), truncated);
    if (FAILED(hr)) {
      NuvMapiLog(context, 2, "Error: Failed to set the attachment (%x)\n", static_cast<unsigned>(hr));
      return hr;
    }
  }
  return S_OK;
}

}  // namespace

bool SetMapiAttachments(const void* context, IMessage* message, const NuvLUMAttachmentVector& attachments,
                        bool truncated) {
  return SUCCEEDED(AddAttachments(context, message, attachments, truncated));
}

// Brings a 64-bit sum into the range of an int: 3,000,000,000 becomes 2,147,483,647 and a negative
// size becomes 0, where a plain cast could wrap to a meaningless number.
int ClampedStoreSize(int64_t size) {
  if (size < 0) return 0;
  return size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
}

bool ReceivedBodyText(const NuvLUMEmail& email, WCHAR** text, int* bytes) {
  *text = nullptr;
  *bytes = 0;
  // An empty body is a success with a null text and 0 bytes, so callers must test the text and not
  // only the result. Otherwise the byte count includes the terminator: "Hello" gives (5 + 1) * 2 =
  // 12.
  if (email.body.size() == 0) return true;
  StoreText body;
  if (!WideFromUtf8(email.body, &body)) return false;
  *bytes = ClampedStoreSize(static_cast<int64_t>(WStrLen(body.p) + 1) * static_cast<int64_t>(sizeof(WCHAR)));
  *text = body.p;
  // The text now belongs to the caller; without this the holder's destructor would free it on
  // return.
  body.p = nullptr;
  return true;
}

bool AddRecordRecipients(const void* context, IMessage* message, const NuvLUMEmail& email) {
  const int32_t recipients = email.to.Count() + email.cc.Count() + email.bcc.Count();
  // A mail without recipients needs no list and succeeds without touching the message.
  if (recipients != 0) {
    ADRLIST* list = nullptr;
    HRESULT hr = NuvMapi_AllocRecipientList(context, static_cast<ULONG>(recipients), &list);
    if (FAILED(hr)) {
      NuvMapiLog(context, 2, "Error: Failed to create the recipient address list %x\n", static_cast<unsigned>(hr));
      return false;
    }
    NuvMapiLog(context, 8, "Created the recipient list\n");
    // The three groups lie one after the other in a single list: with 2 To, 1 Cc and 3 Bcc
    // recipients they start at 0, 2 and 3. The offsets must add up in the same order as the
    // allocation above, or entries would overwrite each other or stay blank.
    const ULONG cc_first = static_cast<ULONG>(email.to.Count());
    const ULONG bcc_first = cc_first + static_cast<ULONG>(email.cc.Count());
    if (!SetMapiRecipients(context, list, 0, 1, email.to) || !SetMapiRecipients(context, list, cc_first, 2, email.cc) ||
        !SetMapiRecipients(context, list, bcc_first, 3, email.bcc)) {
      // Until the list is handed to NuvMapi_AddRecipients it has to be freed here; after that call
      // it must not be freed again, even if the call failed.
      NuvMapi_FreeRecipientList(list);
      return false;
    }
    hr = NuvMapi_AddRecipients(context, message, list);  // frees the list
    if (FAILED(hr)) {
      NuvMapiLog(context, 2, "Error: Failed to set the recipient address list %x\n", static_cast<unsigned>(hr));
      return false;
    }
  }
  return true;
}

bool WriteMapiMailFromRecord(const void* context, IMessage* message, const NuvLUMEmail& email, bool read) {
  // A date that cannot be parsed does not reject the mail: whatever time ParseTimestamp returns
  // for it is stored as the delivery time.
  const FILETIME delivery = ParseTimestamp(LumText(email.dateTime));

  StoreText subject;
  // An empty subject stays null when it reaches NuvMapi_SetMailProps, whereas missing sender
  // fields are passed as empty texts.
  if (TextBytes(email.subject) >= 1) {
    NuvMapiLog(context, 7, "AddMailToInbox - Message subject %s\n", LumText(email.subject));
    if (!WideFromUtf8(email.subject, &subject)) return false;
  }

  // Body: what the server sent of it, and whether it kept the rest back.
  bool truncated = false;
  bool no_body_yet = false;
  StoreText body;
  int body_bytes = 0;
  int64_t total = 0;
  const int64_t data_size = email.body.size();
  // bodySize is the length the record states for the full body and data_size what it really
  // carries. When the stated size is below 1, body data is not looked at.
  if (email.bodySize < 1) {
    NuvMapiLog(context, 5, "AddMailToInbox - The message body is empty\n");
  } else {
    NuvMapiLog(context, 7, "AddMailToInbox - body size %d, data size %d\n", static_cast<int>(email.bodySize),
               static_cast<int>(data_size));
    if (data_size < email.bodySize) {
      NuvMapiLog(context, 5, "AddMailToInbox - The message body is truncated\n");
      truncated = true;
      // Assumed until some body data is found just below, which clears it again; the mail stays
      // marked as truncated either way.
      no_body_yet = true;
    }
    if (data_size > 0) {
      no_body_yet = false;
      if (!ReceivedBodyText(email, &body.p, &body_bytes)) return false;
    }
    total += body_bytes;
    // The part not sent is estimated at one two-byte unit for each byte. With a stated size of
    // 1000 and 400 ASCII bytes received without a NUL, the total is (400 + 1) * 2 + 600 * 2 =
    // 2002.
    if (email.bodySize > data_size) total += (email.bodySize - data_size) * 2;
  }

  StoreText sender_name, sender_type, sender_address;
  // A record without a sender is accepted, and of several only the first is used.
  if (email.from.Count() > 0) {
    const NuvLUMRecipient& from = email.from[0];
    if (!WideFromUtf8(from.displayName, &sender_name) || !WideFromCodePage(from.addressType, &sender_type) ||
        !WideFromCodePage(from.emailAddress, &sender_address))
      return false;
  }
  NuvMapiLog(context, 7, "AddMailToInbox - From recipient %ls %ls %ls\n", sender_name.OrEmpty(),
             sender_address.OrEmpty(), sender_type.OrEmpty());

  NuvMapiLog(context, 8, "There are %d attachments\n", email.attachments.Count());
  for (int32_t i = 0; i < email.attachments.Count(); ++i) {
    // One attachment that came without data is enough to mark the whole mail as truncated. The
    // total adds the stated sizes, so it also counts what has not been downloaded.
    if (email.attachments[i].data.empty()) truncated = true;
    total += email.attachments[i].size;
  }
  // With a stated body size of 0 the mark can only have come from an attachment. Such a mail also
  // gets the explicit null body set below.
  if (truncated && email.bodySize == 0) no_body_yet = true;
  const ULONG status = truncated ? kTovMailStatusTruncated : 0;
  NuvMapiLog(context, 8, "Total size is %d\n", static_cast<int>(total));
  NuvMapiLog(context, 8, "Flags are %x\n", static_cast<unsigned>(status));

  // The estimated total is stored only for a truncated mail; a complete one gets 0 in its place.
  // An unknown class number in the record is stored as a plain note.
  HRESULT hr =
      NuvMapi_SetMailProps(context, message, subject.p, sender_name.OrEmpty(), sender_address.OrEmpty(),
                           sender_type.OrEmpty(), &delivery, email.attachments.Count(),
                           truncated ? ClampedStoreSize(total) : 0, status, read, TypeToMessageClass(email.mailClass));
  if (FAILED(hr)) {
    NuvMapiLog(context, 2, "Error: Failed to set the mail message properties %x\n", static_cast<unsigned>(hr));
    return false;
  }
  NuvMapiLog(context, 8, "Set the mail message properties\n");

  // A truncated mail whose body has not arrived still gets the call, with a null text and 0 bytes;
  // a complete mail with an empty body gets none. Both cases have no text, so testing the pointer
  // alone would lose the difference.
  if (body.p || no_body_yet) {
    if (FAILED(NuvMapi_SetBody(context, message, body.p, body.p ? body_bytes : 0))) return false;
  }
  NuvMapiLog(context, 7, "AddMailToInbox - body size %d, data size %d, total size %d\n",
             static_cast<int>(email.bodySize), static_cast<int>(data_size), static_cast<int>(total));

  if (!AddRecordRecipients(context, message, email)) return false;
  // Uses the final value of truncated, so it must stay behind the loop that looks for attachments
  // without data.
  hr = AddAttachments(context, message, email.attachments, truncated);
  if (FAILED(hr)) {
    NuvMapiLog(context, 2, "Error: Failed to add attachments %x\n", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}
