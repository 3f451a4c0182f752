/*
 * Builds, compares, converts and streams the records that make up a mail message. Each Serialize
 * writes its fields one after another and the matching Deserialize reads them in the same order, a
 * step running only while the error code is still 0, so the two must be changed as a pair. The
 * format version is handed down to the nested strings and lists, except that attachment data is
 * pinned to version 6. Comparison also works downwards, from the e-mail through its lists to the
 * byte strings. Text conversion goes through wide characters and replaces a string only once the
 * new one has been built.
 */
#include "messages/records.h"

#include <cstring>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/text_convert.h"
#include "foundation/trace.h"
#include "messages/message_io.h"
#include "platform/wide_text.h"

namespace {

// ASCII letters only, as the device compares names.
bool EqualIgnoringCase(const char* a, const char* b) {
  // The difference is tested before the end, so neither text is read past its NUL: for "Bob" and
  // "bobby" the fourth step compares 0 with 'b' and returns false. Reaching x == 0 means both
  // ended together.
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// Order counts here: the same elements in another order are unequal. The count test comes first so
// that b[i] stays in range.
template <typename T>
bool SameElements(const NuvVector<T>& a, const NuvVector<T>& b) {
  if (a.Count() != b.Count()) return false;
  for (int32_t i = 0; i < a.Count(); ++i) {
    if (!a[i].IsEqual(b[i])) return false;
  }
  return true;
}

// True when some recipient of the three lists equals r.
bool HoldsRecipient(const NuvLUMEmail& e, const NuvLUMRecipient& r) {
  // Which list holds r does not matter, so a recipient moved from to to cc still counts as held.
  const NuvLUMRecipientVector* lists[] = {&e.to, &e.cc, &e.bcc};
  for (const NuvLUMRecipientVector* list : lists) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      if ((*list)[i].IsEqual(r)) return true;
    }
  }
  return false;
}

}  // namespace

const char* LumText(const NuvCharVector& v) { return v.data() ? v.data() : ""; }

// The NUL is part of the stored size, so an empty C text is assigned as one byte, not as zero
// bytes.
bool LumAssignText(NuvCharVector* v, const char* text) {
  if (!text) return false;
  return v->Assign(text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// Gives a %s argument that is never a null pointer.
const char* LumLogText(const NuvCharVector& v) { return v.empty() || !v.data() ? "null" : v.data(); }

void LumConvertFromUtf8(NuvCharVector* v) {
  if (v->empty()) return;
  int n = static_cast<int>(v->size());
  if (Utf8ToWideLength(v->data(), n) == 0) return;  // invalid UTF-8 (or no text)
  WCHAR* wide = Utf8ToWideAlloc(v->data(), n);
  if (!wide) return;
  NuvCharVector converted;
  // The new text is built in a vector of its own, and v is overwritten only when that gave bytes;
  // any failure keeps the old text.
  if (converted.AssignCodePage(wide) && !converted.empty()) v->Assign(converted.data(), converted.size());
  delete[] wide;
}

void LumConvertToUtf8(NuvCharVector* v) {
  // The wide buffer belongs to this function and is freed below whether or not the conversion
  // succeeds.
  WCHAR* wide = v->ConvertToWideChar();
  if (!wide) return;
  NuvCharVector converted;
  if (converted.AssignUtf8(wide, -1)) v->Assign(converted.data(), converted.size());
  delete[] wide;
}

// ---- NuvLUMRecipient --------------------------------------------------------

NuvLUMRecipient::NuvLUMRecipient() { TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMRecipient::NuvLUMRecipient"); }

NuvLUMRecipient::~NuvLUMRecipient() { TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMRecipient::~NuvLUMRecipient"); }

bool NuvLUMRecipient::Set(const char* display, const char* type, const char* address) {
  return LumAssignText(&displayName, display) && LumAssignText(&addressType, type) && LumAssignText(&emailAddress, address);
}

// The encodings fit ConvertEmail, which converts only the display name of a recipient and leaves
// the type and address alone. Storing another field as UTF-8 would need a change there too.
bool NuvLUMRecipient::SetW(const WCHAR* display, const WCHAR* type, const WCHAR* address) {
  return displayName.AssignUtf8(display, -1) && addressType.AssignCodePage(type) &&
         emailAddress.AssignCodePage(address);
}

// All three fields must match, so a recipient whose display name alone has changed counts as a
// different one.
bool NuvLUMRecipient::IsEqual(const NuvLUMRecipient& other) const {
  return displayName.Equals(other.displayName) && addressType.Equals(other.addressType) &&
         emailAddress.Equals(other.emailAddress);
}

int NuvLUMRecipient::Serialize(NuvStream& stream, int version) const {
  int err = displayName.Serialize(stream, version);
  if (err == 0) err = addressType.Serialize(stream, version);
  if (err == 0) err = emailAddress.Serialize(stream, version);
  return err;
}

int NuvLUMRecipient::Deserialize(NuvStream& stream, int version) {
  int err = displayName.Deserialize(stream, version);
  if (err == 0) err = addressType.Deserialize(stream, version);
  if (err == 0) err = emailAddress.Deserialize(stream, version);
  return err;
}

// ---- NuvLUMAttachment -------------------------------------------------------

namespace {
constexpr uint8_t kAttachmentPad = 0x61;
}

NuvLUMAttachment::NuvLUMAttachment() { TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMAttachment::NuvLUMAttachment"); }

NuvLUMAttachment::~NuvLUMAttachment() { TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMAttachment::~NuvLUMAttachment"); }

// The split is at the first dot, not the last: "a.tar.gz" has length 8 and dot 1, giving the name
// "a" and the 7-unit extension ".tar.gz". A name that starts with a dot gives an empty name part.
bool NuvLUMAttachment::SetFromFileName(uint32_t byteCount, const WCHAR* fileName, const void* bytes) {
  if (!fileName) return false;
  size_t length = WStrLen(fileName);
  size_t dot = 0;
  while (dot < length && fileName[dot] != u'.') ++dot;
  if (dot == length) return Set(byteCount, fileName, static_cast<int>(length), nullptr, 0, bytes);
  return Set(byteCount, fileName, static_cast<int>(dot), fileName + dot, static_cast<int>(length - dot), bytes);
}

bool NuvLUMAttachment::Set(uint32_t byteCount, const WCHAR* fileName, int nameLength, const WCHAR* ext,
                           int extensionLength, const void* bytes) {
  // Stored before anything can fail, so after a false return the size may already be the new one
  // while the data is still the old.
  size = byteCount;
  if (!name.AssignUtf8(fileName, nameLength)) return false;
  if (ext) {
    if (!extension.AssignUtf8(ext, extensionLength)) return false;
  } else {
    // Needed when a record is set a second time: the extension of the earlier file would otherwise
    // remain.
    extension.Clear();
  }
  return data.Assign(bytes, byteCount);
}

bool NuvLUMAttachment::IsEqual(const NuvLUMAttachment& other) const {
  return name.Equals(other.name) && extension.Equals(other.extension) && data.Equals(other.data);
}

int NuvLUMAttachment::Serialize(NuvStream& stream, int version) const {
  int err = LumWriteU32(stream, size);
  if (err == 0) err = name.Serialize(stream, version);
  if (err == 0) err = extension.Serialize(stream, version);
  // The data has the version-6 form even inside a version-1 stream: a size word and no presence
  // byte. Empty data in version 1 is therefore four zero bytes followed by the pad 0x61.
  if (err == 0) err = data.Serialize(stream, 6);
  if (err == 0 && version == 1 && data.empty() && !WriteU8(stream, kAttachmentPad)) err = ReportError(KIV_E_NO_MEMORY);
  return err;
}

int NuvLUMAttachment::Deserialize(NuvStream& stream, int version) {
  int err = LumReadU32(stream, &size);
  if (err == 0) err = name.Deserialize(stream, version);
  if (err == 0) err = extension.Deserialize(stream, version);
  if (err == 0) err = data.Deserialize(stream, 6);
  // This can be decided only after the data has been read, because its emptiness tells whether a
  // pad follows. Leaving the pad in the stream would shift every later field by one byte.
  if (err == 0 && version == 1 && data.empty()) err = LumSkip(stream, 1);  // the pad byte
  if (err == 0) {
    TraceLog(nullptr, 8, TRACE_NONE, "NuvLUMAttachment::Deserialize - %d %s %s", static_cast<int>(size),
             LumLogText(name), LumLogText(extension));
  }
  return err;
}

// ---- NuvLUMProperty ---------------------------------------------------------

NuvLUMProperty::~NuvLUMProperty() { TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMProperty::~NuvLUMProperty"); }

bool NuvLUMProperty::Set(const char* propertyName, const char* propertyValue) {
  // Both arguments are checked before either is stored, so a null value leaves the old name in
  // place, unlike NuvLUMRecipient::Set, which keeps the fields assigned before the null.
  if (!propertyName || !propertyValue) return false;
  return LumAssignText(&name, propertyName) && LumAssignText(&value, propertyValue);
}

int NuvLUMProperty::Serialize(NuvStream& stream, int version) const {
  int err = name.Serialize(stream, version);
  if (err == 0) err = value.Serialize(stream, version);
  return err;
}

int NuvLUMProperty::Deserialize(NuvStream& stream, int version) {
  int err = name.Deserialize(stream, version);
  if (err == 0) err = value.Deserialize(stream, version);
  return err;
}

// ---- NuvLUMEmail ------------------------------------------------------------

NuvLUMEmail::NuvLUMEmail() { TraceLog(nullptr, 6, TRACE_NONE, "NuvLUMEmail: Creating new LUM email"); }

NuvLUMEmail::~NuvLUMEmail() = default;

// The lists are compared in order through SameElements, so two mails with the same recipients in a
// different sequence are not equal.
bool NuvLUMEmail::IsEqual(const NuvLUMEmail& other) const {
  return body.Equals(other.body) && subject.Equals(other.subject) &&
         dateTime.Equals(other.dateTime) && SameElements(to, other.to) && SameElements(cc, other.cc) &&
         SameElements(bcc, other.bcc) && SameElements(from, other.from) &&
         SameElements(attachments, other.attachments) && mailClass == other.mailClass;
}

// The comparison is one-sided: other may have one recipient more than this e-mail, never one
// fewer. With 2 here and 3 there, the third being the device user, it is true; with the two
// e-mails swapped it is false. Body, date, sender and attachments are not looked at.
bool NuvLUMEmail::IsEqualExceptRecipients(const NuvLUMEmail& other, const char* ownName, bool commonOnly) const {
  bool result = subject.Equals(other.subject) && mailClass == other.mailClass;
  TraceLog(nullptr, 8, TRACE_NONE, "IsEqualExceptRecipients common email part returned %d", result ? 1 : 0);
  if (commonOnly) return result;

  int32_t mine = to.Count() + cc.Count() + bcc.Count();
  int32_t theirs = other.to.Count() + other.cc.Count() + other.bcc.Count();
  if (mine != theirs) {
    TraceLog(nullptr, 8, TRACE_NONE, "IsEqualExceptRecipients found different recipient counts %d, %d", mine,
             theirs);
    // One extra recipient leaves the decision to the walk below. Any other difference, such as 2
    // against 4 or 2 against 1, settles it, and the false result keeps the loops from running.
    if (theirs != mine + 1) result = false;
  }

  // The own-name recipient is skipped and the walk goes on, so that a real
  // change among the other recipients is still seen. Only as many may be
  // skipped as the other has recipients more than this one: an own name in
  // place of a recipient that was dropped is a change too.
  int32_t skipped = 0;
  const NuvLUMRecipientVector* lists[] = {&other.to, &other.cc, &other.bcc};
  const char* const texts[] = {"IsEqualExceptRecipients checking against to list",
                               "IsEqualExceptRecipients checking against cc list",
                               "IsEqualExceptRecipients checking against bcc list"};
  for (int l = 0; l < 3 && result; ++l) {
    TraceLog(nullptr, 8, TRACE_NONE, "%s", texts[l]);
    const NuvLUMRecipientVector& list = *lists[l];
    for (int32_t i = 0; i < list.Count() && result; ++i) {
      const NuvLUMRecipient& r = list[i];
      // Tested before the own name, so a device user listed in both e-mails is an ordinary match
      // and does not use up the allowed skip.
      if (HoldsRecipient(*this, r)) continue;
      // With a null ownName nothing may be skipped, and each recipient of other must be held here.
      if (ownName && EqualIgnoringCase(ownName, LumText(r.displayName))) {
        ++skipped;
        continue;
      }
      result = false;
      TraceLog(nullptr, 8, TRACE_NONE, "IsEqualExceptRecipients recipient check returned %d, recipient %s doesn't match",
               0, LumLogText(r.displayName));
    }
  }
  // With 2 recipients on each side and one skipped, 1 > 0 makes the result false; with 2 here and
  // 3 there, 1 > 1 does not hold and the match stands.
  if (result && skipped > theirs - mine) result = false;

  TraceLog(nullptr, 9, TRACE_NONE, "IsEqualExceptRecipients returned %d", result ? 1 : 0);
  return result;
}

namespace {
// Addresses, address types, dateTime and attachment data are left as they are, and bodySize keeps
// its value even when the body changes length. Each string is converted by itself, so one that
// fails stays in the old encoding beside converted ones. The record does not note its encoding:
// the caller must know which direction is due.
void ConvertEmail(NuvLUMEmail* e, void (*convert)(NuvCharVector*)) {
  convert(&e->subject);
  convert(&e->body);
  NuvLUMRecipientVector* lists[] = {&e->to, &e->cc, &e->bcc, &e->from};
  for (NuvLUMRecipientVector* list : lists) {
    for (int32_t i = 0; i < list->Count(); ++i) convert(&(*list)[i].displayName);
  }
  for (int32_t i = 0; i < e->attachments.Count(); ++i) {
    convert(&e->attachments[i].name);
    convert(&e->attachments[i].extension);
  }
}
}  // namespace

void NuvLUMEmail::FromUTF8() { ConvertEmail(this, LumConvertFromUtf8); }
void NuvLUMEmail::ToUTF8() { ConvertEmail(this, LumConvertToUtf8); }

void NuvLUMEmail::Log(int level) const {
  TraceLog(nullptr, level, TRACE_NONE, "NuvLUM: Email Data - subject %s, dateTime %s, bodySize %d, class %d",
           LumLogText(subject), LumLogText(dateTime), static_cast<int>(bodySize), static_cast<int>(mailClass));
  TraceLog(nullptr, level, TRACE_NONE, "NuvLUM: Email Data - to %d, cc %d, bcc %d, from %d, attach %d", to.Count(),
           cc.Count(), bcc.Count(), from.Count(), attachments.Count());
}

int NuvLUMEmail::Serialize(NuvStream& stream, int version) const {
  TraceLog(nullptr, 7, TRACE_NONE, "NuvLUMEmail: Serialize - message subject %s", LumLogText(subject));
  TraceLog(nullptr, 7, TRACE_NONE, "NuvLUMEmail: Serialize - body size %d, data size %d", static_cast<int>(bodySize),
           static_cast<int>(body.size()));
  // A version-1 e-mail is marked as present even when all its fields are empty; the 0 that
  // Deserialize accepts is not written here.
  if (version == 1 && !WriteU8(stream, 1)) return ReportError(KIV_E_NO_MEMORY);
  int err = to.Serialize(stream, version);
  if (err == 0) err = cc.Serialize(stream, version);
  if (err == 0) err = bcc.Serialize(stream, version);
  if (err == 0) err = from.Serialize(stream, version);
  if (err == 0) err = subject.Serialize(stream, version);
  if (err == 0) err = dateTime.Serialize(stream, version);
  if (err == 0) err = attachments.Serialize(stream, version);
  // Written from its own field and not from body.size(), because the body may be cut short: a mail
  // of 50000 bytes with 2000 kept has 50000 here and 2000 as the size inside the body string.
  if (err == 0) err = LumWriteU32(stream, bodySize);
  if (err == 0) err = body.Serialize(stream, version);
  if (err == 0) err = LumWriteU32(stream, mailClass);
  return err;
}

int NuvLUMEmail::Deserialize(NuvStream& stream, int version) {
  if (version == 1) {
    uint8_t present;
    if (!ReadU8(stream, &present)) return ReportError(KIV_E_NO_MEMORY);
    // An absent e-mail is a success and takes no more of the stream. The fields are not reset, so
    // the result is empty only if the record was fresh.
    if (present == 0) return 0;
  }
  int err = to.Deserialize(stream, version);
  if (err == 0) err = cc.Deserialize(stream, version);
  if (err == 0) err = bcc.Deserialize(stream, version);
  if (err == 0) err = from.Deserialize(stream, version);
  if (err == 0) err = subject.Deserialize(stream, version);
  if (err == 0) err = dateTime.Deserialize(stream, version);
  if (err == 0) TraceLog(nullptr, 8, TRACE_NONE, "NuvLUMEmail::Deserialize - Subject %s", LumLogText(subject));
  if (err == 0) err = attachments.Deserialize(stream, version);
  if (err == 0) err = LumReadU32(stream, &bodySize);
  if (err == 0) TraceLog(nullptr, 8, TRACE_NONE, "NuvLUMEmail::Deserialize - BodySize %d", static_cast<int>(bodySize));
  if (err == 0) err = body.Deserialize(stream, version);
  if (err == 0) err = LumReadU32(stream, &mailClass);
  return err;
}
