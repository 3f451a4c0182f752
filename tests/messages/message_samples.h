// One populated sample message per message type, and beside each the bytes
// it must serialise to for a given format version and byte order, spelled
// out by hand from the layout tables with WireWriter (never by the code
// under test). Shared by the round-trip, hash, sweep and corpus tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stream.h"
#include "messages/appointment_message.h"
#include "messages/message.h"
#include "messages/message_classes.h"
#include "ical_golden.h"
#include "wire_writer.h"

namespace samples {

// Which class a type is read into (decides the body layout).
enum class Kind {
  kHeaderOnly,
  kEmail,
  kModify,
  kSync,
  kFolder,
  kMove,
  kProperties,
  kArray,
  kEncryption,
  kMultiArray,
  kAppointment,
  kMeeting,
  kCalendarSync,
  kCalendarUpdate,
};

// Must agree with the class the factory builds for a type, because the round-trip test compares
// the two. The version matters for code 39 alone.
inline Kind KindOf(int type, int version) {
  switch (type) {
    case 1: case 3: case 10: case 11: return Kind::kEmail;
    case 2: case 4: case 6: case 12: case 28: case 35: case 38: case 46: return Kind::kModify;
    case 7: case 44: case 45: case 49: return Kind::kProperties;
    case 9: return Kind::kSync;
    case 15: return Kind::kEncryption;
    case 20: return Kind::kArray;
    case 22: case 30: case 31: case 32: case 33: case 34: return Kind::kMultiArray;
    case 24: case 25: return Kind::kFolder;
    case 26: return Kind::kMove;
    case 27: case 29: case 37: return Kind::kAppointment;
    case 36: case 41: case 42: return Kind::kMeeting;
    // Code 39 carries the sync vectors up to version 4 and shrinks to a bare header from version 5
    // on, so Make returns a different class for it depending on v.
    case 39: return version >= 5 ? Kind::kHeaderOnly : Kind::kSync;
    case 47: return Kind::kCalendarSync;
    case 48: return Kind::kCalendarUpdate;
    default: return Kind::kHeaderOnly;
  }
}

// Every code that names a class.
inline std::vector<int> AllTypes() {
  std::vector<int> out;
  for (int t = 1; t <= 49; ++t) {
    // Five gaps in 1 to 49 leave 44 codes. KindOf reports the gaps as header-only, so they have to
    // be left out here. A new code with a body needs an entry in KindOf as well, or it is tested
    // as a bare header.
    if (t == 5 || t == 13 || t == 14 || t == 17 || t == 18) continue;
    out.push_back(t);
  }
  return out;
}

// Classes whose header always says 6.
inline bool ForcesVersion6(Kind k) {
  // For these classes the header does not tell how the body was written. A version 2 appointment
  // says 6 and is then read as version 6, which is why it fails to read back.
  return k == Kind::kFolder || k == Kind::kMove || k == Kind::kAppointment || k == Kind::kMeeting;
}

// Bytes at the end of a message of that version that its reader leaves
// unread (padding the format writes but never reads back).
inline int UnreadTail(int type, int version) {
  // Counts trailing padding only. Padding in front of the fields is consumed by the reader, and so
  // are the 4 zeros that end a version 1 email. For kinds with a body, a number other than 0 must
  // match the zeros Expected writes last.
  if (version != 1) return 0;
  switch (KindOf(type, version)) {
    case Kind::kHeaderOnly: return WireWriter::IsPaddedType(type) ? 13 : 0;
    case Kind::kModify: return 9;
    case Kind::kSync: return 1;
    case Kind::kArray: return 3;
    case Kind::kEncryption: return 3;
    default: return 0;
  }
}

// ---- field values -----------------------------------------------------------

constexpr int32_t kMailId = 0x01020304;
constexpr uint32_t kFlags = 1;
const char kSubject[] = "Quarterly figures";
const char kDate[] = "Tue, 07 Jun 2005 14:03:09.250";
const char kBody[] = "Dear all, the figures are attached.";
// Not the length of kBody, which is 36 with its terminator: the size is a field of its own,
// written as given.
constexpr uint32_t kBodySize = 4711;
constexpr uint32_t kMailClass = 2;
// Starts with a zero byte, so code that treated the data as a string would lose it all.
const uint8_t kAttachmentData[] = {0x00, 0x01, 0xFE, 0xFF, 0x10};
const uint8_t kKey[16] = {0x8C, 0x11, 0x5A, 0xE3, 0x07, 0x42, 0xB9, 0x6D,
                          0x2F, 0xD0, 0x93, 0x1B, 0x7E, 0xC4, 0x58, 0xA6};
const uint8_t kItemA[] = {0x01, 0x02, 0x03};
const char kItemB[] = "AB12";
const uint8_t kGlobalId[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00};

struct Recipient {
  const char* name;
  const char* type;
  const char* address;
};
const Recipient kTo = {"Ann Example", "SMTP", "ann@example.org"};
const Recipient kBcc = {"Bob", "SMTP", "bob@example.org"};
const Recipient kFrom = {"Cy Sender", "EX", "/o=Example/cn=cy"};

inline void FillRecipient(NuvLUMRecipientVector* v, const Recipient& r) {
  v->SetSize(1);
  (*v)[0].Set(r.name, r.type, r.address);
}

// cc stays empty, so one of the four recipient lists is tested with a count of 0. The text lengths
// given to Assign include the terminating zero, as in 7 for "report".
inline void FillEmail(NuvLUMEmail* e) {
  FillRecipient(&e->to, kTo);
  FillRecipient(&e->bcc, kBcc);
  FillRecipient(&e->from, kFrom);
  e->subject.Assign(kSubject, sizeof(kSubject));
  e->dateTime.Assign(kDate, sizeof(kDate));
  e->body.Assign(kBody, sizeof(kBody));
  e->bodySize = kBodySize;
  e->attachments.SetSize(2);
  e->attachments[0].size = sizeof(kAttachmentData);
  e->attachments[0].name.Assign("report", 7);
  e->attachments[0].extension.Assign(".bin", 5);
  e->attachments[0].data.Assign(kAttachmentData, sizeof(kAttachmentData));
  e->attachments[1].name.Assign("empty", 6);  // no extension, no data
  e->mailClass = kMailClass;
}

// Sets values that ExpectAppointment and ExpectException spell out again by hand, so a change here
// needs the same change there. One blob there, after the critical time, is empty because its field
// is not set here.
inline void FillAppointment(NuvLUMAppointment* a) {
  FillEmail(a);
  a->location.Assign("Room 4", 7);
  a->startDate.Assign("Mon, 02 Jun 2025 09:00:00.000", 30);
  a->endDate.Assign("Mon, 02 Jun 2025 10:30:00.000", 30);
  a->busyStatus = 2;
  a->alldayevent = false;
  a->meetingStatus = 1;
  a->reminder = true;
  a->reminderMinutes = 15;
  a->sensitivity = 3;
  a->categories.Assign("Work", 5);
  a->globalID.Assign(kGlobalId, sizeof(kGlobalId));
  a->attendeeCriticalTime.Assign("20250601T080000Z", 17);
  a->nMeetingContextId = 7;
  a->recurring = true;
  a->exception = true;

  NuvICalRRuleProperty& rule = a->recurrenceRule;
  rule.Init("RRULE");
  rule.SetFrequency(NuvICalRRuleProperty::kWeekly);
  rule.SetCount(10);
  rule.SetInterval(2);
  // The mask has bit 0 for Sunday, so 10 = 2 + 8 selects Monday and Wednesday. The value ends up
  // in slot 4 of the ten that the rule writes.
  rule.SetByValue(10, NuvICalRRuleProperty::kByWeekdayMask);
  // The rule and the lists are handed heap objects that this function does not delete, so each
  // call needs an object of its own.
  NuvICalDateTime* until = new NuvICalDateTime;
  // SetDate gives a day without a time, which is written with hour -2, minute 0 and second 0. An
  // unset date has -1 in all six parts instead.
  until->SetDate(31, 12, 2025);
  rule.SetUntil(until);
  NuvICalNameValueParameter* tz = new NuvICalNameValueParameter;
  tz->Set("TZ", "00ab10");
  rule.AddParameter(tz);

  a->dateList.SetName("EXDATE");
  NuvICalDateTime* date = new NuvICalDateTime;
  date->SetDate(14, 2, 2025);
  a->dateList.AddValue(date);

  NuvICalAppointment* moved = new NuvICalAppointment;
  moved->SetDtStamp(21, 2, 2025, 0, 0, 0);
  moved->SetDtStart(21, 2, 2025, 11, 0, 0);
  moved->SetDtEnd(21, 2, 2025, 12, 0, 0);
  moved->SetSummary("Moved");
  // Setting false is not the same as leaving the property unset: the flag written after the value
  // becomes 1. Compare ALLDAY and REMINDER in ExpectException.
  moved->SetAllDay(false);
  moved->SetBusyStatus(2);
  a->exceptionList.AddEntry(moved);
}

// ---- expected bytes ---------------------------------------------------------

inline void ExpectRecipient(WireWriter& w, int v, const Recipient& r) {
  w.Text(v, r.name).Text(v, r.type).Text(v, r.address);
}

// v picks the form of counts and texts, while attachment data takes the version 6 form in every
// version. Version 1 adds one byte in front and one before the body size.
inline void ExpectEmail(WireWriter& w, int v) {
  if (v == 1) w.U8(1);
  w.Count(v, 1);
  ExpectRecipient(w, v, kTo);
  w.Count(v, 0);  // cc
  w.Count(v, 1);
  ExpectRecipient(w, v, kBcc);
  w.Count(v, 1);
  ExpectRecipient(w, v, kFrom);
  w.Text(v, kSubject).Text(v, kDate);
  w.Count(v, 2);
  w.U32(sizeof(kAttachmentData)).Text(v, "report").Text(v, ".bin").Blob(6, kAttachmentData, sizeof(kAttachmentData));
  w.U32(0).Text(v, "empty").Text(v, nullptr).Blob(6, nullptr, 0);
  if (v == 1) w.U8(0x61);
  w.U32(kBodySize).Text(v, kBody).U32(kMailClass);
}

// Property forms of the iCalendar objects (always the version-6 form).
inline void UnsetText(WireWriter& w) { w.I32(0).U32(0).U8(0); }
inline void DateTime(WireWriter& w, int d, int mo, int y, int h, int mi, int s) {
  w.I16(static_cast<int16_t>(d)).I16(static_cast<int16_t>(mo)).I16(static_cast<int16_t>(y));
  w.I16(static_cast<int16_t>(h)).I16(static_cast<int16_t>(mi)).I16(static_cast<int16_t>(s));
}
// A parameter count of 0 and six times -1. Nothing is left out for an unset date, so it takes the
// same 16 bytes as a set one.
inline void UnsetDateTime(WireWriter& w) {
  w.I32(0);
  DateTime(w, -1, -1, -1, -1, -1, -1);
}
inline void SetDateTime(WireWriter& w, int d, int mo, int y, int h, int mi, int s) {
  w.I32(0);
  DateTime(w, d, mo, y, h, mi, s);
}
// 40 bytes for a rule that was never filled. The last word says whether an end date follows; when
// it is 1, as in ExpectAppointment, six more 16-bit numbers come after it.
inline void EmptyRule(WireWriter& w) {
  w.I32(0);                    // parameters
  w.I32(0).I32(1).I32(0).I16(0);  // frequency, ruleWord2, count, interval (as constructed)
  for (int i = 0; i < 10; ++i) w.I16(-1);
  w.I16(0);  // no until
}
inline void EmptyDateList(WireWriter& w) { w.I32(0).U8(0).I32(0); }

// The exception component of FillAppointment.
inline void ExpectException(WireWriter& w) {
  // Each property has its fixed place and is written even when unset. No property names are
  // written, unlike for the rule and date list of the appointment itself, so the order alone tells
  // them apart.
  UnsetText(w);                              // CLASS
  UnsetDateTime(w);                          // CREATED
  UnsetText(w);                              // DESCRIPTION
  w.I32(0).U8(0).I16(-1).I16(-1).I16(-1);    // DURATION
  SetDateTime(w, 21, 2, 2025, 0, 0, 0);      // DTSTAMP
  SetDateTime(w, 21, 2, 2025, 11, 0, 0);     // DTSTART
  UnsetDateTime(w);                          // LAST-MODIFIED
  w.I32(0).U32(0).U32(0);                    // ORGANIZER
  UnsetDateTime(w);                          // RECURRENCE-ID
  w.I32(-1);                                 // SEQUENCE
  UnsetText(w);                              // STATUS
  w.I32(0).Text6("Moved").U8(1);             // SUMMARY
  UnsetText(w);                              // UID
  w.I32(0).U32(0).U32(0);                    // URL
  w.I32(0);                                  // attendees
  w.I32(0).I32(0);                           // CATEGORIES
  UnsetText(w);                              // CONTACT
  EmptyDateList(w);                          // EXDATE
  EmptyRule(w);                              // EXRULE
  EmptyDateList(w);                          // RDATE
  EmptyRule(w);                              // RRULE
  w.I32(0);                                  // X-properties
  UnsetText(w);                              // LOCATION
  w.I32(-1);                                 // PRIORITY
  SetDateTime(w, 21, 2, 2025, 12, 0, 0);     // DTEND
  w.I32(0).U8(0).U8(1);                      // ALLDAY false, set
  w.I32(0).U8(0).U8(0);                      // REMINDER unset
  w.I32(0).I32(-1).U8(0);                    // REMINDERMINUTES unset
  w.I32(0).I32(2).U8(1);                     // BUSYSTATUS 2
}

// The email part has the version 6 form whatever v is. v only decides how much follows: below 3
// the body stops after the blobs, 3 and 4 add two flags, and 5 and 6 add the recurrence data and
// nMeetingContextId as well.
inline void ExpectAppointment(WireWriter& w, int v) {
  ExpectEmail(w, 6);
  w.Text6("Room 4").Text6("Mon, 02 Jun 2025 09:00:00.000").Text6("Mon, 02 Jun 2025 10:30:00.000");
  w.I32(2).U32(0).I32(1).U32(1).I32(15).I32(3);
  w.Text6("Work").Blob(6, kGlobalId, sizeof(kGlobalId)).Text6("20250601T080000Z").Blob(6, nullptr, 0);
  if (v >= 3) w.U32(1).U32(1);
  if (v >= 5) {
    // Recurrence rule with its name: WEEKLY, every 2nd week, Mondays and
    // Wednesdays (mask 10), 10 times, until 31 Dec 2025, one TZ parameter.
    w.Text6("RRULE").I32(1).I16(0).Text6("TZ").Text6("00ab10");
    // Frequency 5 is weekly. The 1 after it is not set by FillAppointment and keeps its
    // constructed value. Then come count 10 and interval 2.
    w.I32(5).I32(1).I32(10).I16(2);
    for (int i = 0; i < 10; ++i) w.I16(i == 4 ? 10 : -1);
    w.I16(1);
    DateTime(w, 31, 12, 2025, -2, 0, 0);
    // Date list with its name: one calendar date.
    w.Text6("EXDATE").I32(0).U8(1).I32(1);
    DateTime(w, 14, 2, 2025, -2, 0, 0);
    w.I32(1);  // exception list
    ExpectException(w);
    w.I32(7);  // nMeetingContextId
  }
}

// ---- the samples ------------------------------------------------------------

inline std::unique_ptr<NuvLUMMessage> Make(int type, int v) {
  // Returns a fresh object on each call, so a test may change its copy. Two types of the same kind
  // get equal content for the same version, which the hash test relies on.
  switch (KindOf(type, v)) {
    case Kind::kHeaderOnly:
      return std::make_unique<NuvLUMMessage>(type, v);
    case Kind::kEmail: {
      auto m = std::make_unique<NuvLUMEmailMessage>(type, v);
      m->mailId = kMailId;
      m->flags = kFlags;
      FillEmail(&m->email);
      return m;
    }
    case Kind::kModify: {
      auto m = std::make_unique<NuvLUMModifyMessage>(type, v);
      m->id = -77;
      return m;
    }
    case Kind::kSync: {
      auto m = std::make_unique<NuvLUMSyncMessage>(type, v);
      m->first.SetSize(2);
      m->first[0] = 1;
      m->first[1] = -2;
      if (v >= 2) {  // a third vector exists from version 2 on
        m->third.SetSize(1);
        m->third[0] = 0x7FFFFFFF;
      }
      return m;
    }
    case Kind::kFolder: {
      auto m = std::make_unique<NuvLUMFolderMessage>(type, v);
      m->name.Assign("Projects", 9);
      m->folderId = 5;
      m->parentId = -1;
      return m;
    }
    case Kind::kMove: {
      auto m = std::make_unique<NuvLUMMoveMessage>(type, v);
      m->mailId = 10;
      // The third number of a move message is not set here and is expected as -1.
      m->folderId = 20;
      return m;
    }
    case Kind::kProperties: {
      auto m = std::make_unique<NuvLUMPropertiesMessage>(type, v);
      m->properties.SetSize(2);
      m->properties[0].Set("ServerAddress", "mail.example.org");
      m->properties[1].Set("Port", "443");
      return m;
    }
    case Kind::kArray: {
      auto m = std::make_unique<NuvLUMArrayMessage>(type, v);
      m->data.Assign("Your mailbox is almost full", 28);
      return m;
    }
    case Kind::kEncryption: {
      auto m = std::make_unique<NuvLUMEncryptionMessage>(type, v);
      m->key.Assign(kKey, sizeof(kKey));
      // Version 1 has no place for the sequence, so 0 is kept there.
      m->sequence = v >= 2 ? 42 : 0;
      return m;
    }
    case Kind::kMultiArray: {
      auto m = std::make_unique<NuvLUMMultiArrayMessage>(type, v);
      m->items.SetSize(2);
      m->items[0].Assign(kItemA, sizeof(kItemA));
      m->items[1].Assign(kItemB, sizeof(kItemB));
      return m;
    }
    case Kind::kAppointment: {
      auto m = std::make_unique<NuvLUMAppointmentMessage>(type, v);
      m->appointmentId = 900;
      FillAppointment(&m->appointment);
      return m;
    }
    case Kind::kMeeting: {
      auto m = std::make_unique<NuvLUMMeetingMessage>(type, v);
      m->mailId = 31;
      m->flags = 1;
      FillAppointment(&m->appointment);
      m->properties.SetSize(2);
      m->properties[0].Set("PR_VORLA_WHERE", "Room 4");
      m->properties[1].Set("PR_VORLA_REQUIRED_ATTENDEES", "Ann Example");
      return m;
    }
    case Kind::kCalendarSync: {
      // third is not filled, so an empty list is written between full ones and shows that the
      // counts keep the lists apart.
      auto m = std::make_unique<NuvLUMCalendarSyncMessage>(type, v);
      m->first.SetSize(1);
      m->first[0] = 11;
      m->second.SetSize(2);
      m->second[0] = 12;
      m->second[1] = 13;
      m->fourth.SetSize(1);
      m->fourth[0] = -14;
      m->data.Assign("sync map", 9);
      return m;
    }
    case Kind::kCalendarUpdate: {
      auto m = std::make_unique<NuvLUMCalendarUpdateMessage>(type, v);
      m->first.SetSize(1);
      m->first[0] = 21;
      m->second.SetSize(2);
      m->second[0] = 22;
      m->second[1] = 23;
      return m;
    }
  }
  return nullptr;
}

// v sets the layout of the body, while the header may say 6 instead. The byte order is left to the
// writer, so one description serves both forms.
inline std::vector<uint8_t> Expected(int type, int v, bool big_endian) {
  WireWriter w(big_endian);
  Kind kind = KindOf(type, v);
  w.Header(type, ForcesVersion6(kind) ? 6 : v);
  switch (kind) {
    case Kind::kHeaderOnly:
      break;
    case Kind::kEmail:
      w.I32(kMailId).U32(kFlags);
      ExpectEmail(w, v);
      if (v == 1) w.Zeros(4);
      break;
    case Kind::kModify:
      w.I32(-77);
      if (v == 1) w.Zeros(9);
      break;
    case Kind::kSync:
      // Version 1 has 10 bytes in front and 1 behind. The third vector starts with version 2, and
      // versions 2 to 4 close with four zero bytes that 5 and 6 do not have.
      if (v == 1) w.Zeros(10);
      w.IntVector(v, {1, -2}).IntVector(v, {});
      if (v >= 2) w.IntVector(v, {0x7FFFFFFF});
      if (v >= 2 && v <= 4) w.U32(0);
      if (v == 1) w.Zeros(1);
      break;
    case Kind::kFolder:
      w.Text6("Projects").I32(5).I32(-1);
      break;
    case Kind::kMove:
      w.I32(10).I32(20).I32(-1);
      break;
    case Kind::kProperties:
      if (v == 1) w.Zeros(12);
      w.Count(v, 2).Text(v, "ServerAddress").Text(v, "mail.example.org").Text(v, "Port").Text(v, "443");
      break;
    case Kind::kArray:
      if (v == 1) w.Zeros(9);
      w.Text(v, "Your mailbox is almost full");
      if (v == 1) w.Zeros(3);
      break;
    case Kind::kEncryption:
      if (v == 1) w.Zeros(9);
      w.Blob(v, kKey, sizeof(kKey));
      if (v == 1) w.Zeros(3);
      if (v >= 2) w.I32(42);
      break;
    case Kind::kMultiArray:
      w.Count(v, 2).Blob(v, kItemA, sizeof(kItemA)).Blob(v, kItemB, sizeof(kItemB));
      break;
    case Kind::kAppointment:
      w.I32(900);
      ExpectAppointment(w, v);
      break;
    case Kind::kMeeting:
      w.I32(31).U32(1);
      ExpectAppointment(w, v);
      // These go in the version 6 form for every v, unlike the properties of kProperties, whose
      // count and texts follow v.
      w.U32(2).Text6("PR_VORLA_WHERE").Text6("Room 4").Text6("PR_VORLA_REQUIRED_ATTENDEES").Text6("Ann Example");
      break;
    case Kind::kCalendarSync:
      w.IntVector(v, {11}).IntVector(v, {12, 13}).IntVector(v, {}).IntVector(v, {-14}).Text6("sync map");
      break;
    case Kind::kCalendarUpdate:
      w.IntVector(v, {21}).IntVector(v, {22, 23});
      break;
  }
  return w.bytes;
}

// ---- streams ----------------------------------------------------------------

// The wire form (buffer stream) and the file form (file stream).
inline std::vector<uint8_t> WireBytes(NuvLUMMessage& m, int v, int* rc) {
  // rc receives the result of writing. v is the version asked of Serialize and need not be the one
  // m was built with.
  return ical_test::WriteBytesOf(ical_test::Order::kBig, [&](NuvStream& s) { return m.Serialize(s, v); }, rc);
}
inline std::vector<uint8_t> FileBytes(NuvLUMMessage& m, int v, int* rc) {
  return ical_test::WriteBytesOf(ical_test::Order::kLittle, [&](NuvStream& s) { return m.Serialize(s, v); }, rc);
}

// The factory over wire bytes; *consumed gets the bytes it took.
inline std::unique_ptr<NuvLUMMessage> ReadWire(const std::vector<uint8_t>& bytes, int* error,
                                               int32_t* consumed = nullptr) {
  // The caller owns the returned message. consumed is set even when no message comes back.
  NuvBufferStream s(static_cast<const void*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  std::unique_ptr<NuvLUMMessage> m(NuvLUMMessage::Deserialize(s, error));
  if (consumed) *consumed = s.position();
  return m;
}

// The factory over file bytes.
inline std::unique_ptr<NuvLUMMessage> ReadFile(const std::vector<uint8_t>& bytes, int* error,
                                               long* consumed = nullptr) {
  // A read-only memory file: exactly these bytes, nothing after them.
  static uint8_t empty = 0;
  // An empty vector may hand out a null pointer, so a dummy byte stands in for it. The const_cast
  // is acceptable because mode rb never writes to the buffer.
  void* data = bytes.empty() ? static_cast<void*>(&empty) : const_cast<uint8_t*>(bytes.data());
  FILE* f = fmemopen(data, bytes.size(), "rb");
  // fmemopen may refuse a length of 0. The caller then gets error -1 and no message, and consumed
  // stays as it was.
  if (!f) {
    *error = -1;
    return nullptr;
  }
  NuvFileStream s(f);
  std::unique_ptr<NuvLUMMessage> m(NuvLUMMessage::Deserialize(s, error));
  // The position must be taken before fclose, after which f is no longer valid. ftell gives the
  // logical position, not how far stdio has buffered ahead.
  if (consumed) *consumed = std::ftell(f);
  std::fclose(f);
  return m;
}

}  // namespace samples
