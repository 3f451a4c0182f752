// The message records: their version-1 quirks, setters, comparisons and
// text conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "message_samples.h"
#include "messages/records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the stored bytes whole, so a text field compares with its closing NUL and an empty field
// differs from one that holds only a NUL.
std::string Text(const NuvCharVector& v) { return std::string(v.data(), v.size()); }
std::string WithNul(const char* s) { return std::string(s, std::strlen(s) + 1); }

// Serialises in big-endian order. rc starts at -1, so a result code that is never filled in fails
// the check instead of passing as success.
template <typename T>
Bytes WireOf(const T& record, int v) {
  int rc = -1;
  Bytes b = ical_test::WriteBytesOf(ical_test::Order::kBig, [&](NuvStream& s) { return record.Serialize(s, v); }, &rc);
  EXPECT_EQ(rc, 0);
  return b;
}

// ---- layouts ----------------------------------------------------------------

TEST(LumAttachment, Version1WithEmptyDataEndsInThePadByte) {
  NuvLUMAttachment a;
  a.name.Assign("n", 2);
  Bytes b = WireOf(a, 1);
  // By part: u32 size 0, presence byte 1, u32 length 2, "n" with its NUL, five zero bytes for the
  // empty extension and data, then the pad 0x61, 17 bytes in all.
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 2, 'n', 0, 0, 0, 0, 0, 0, 0x61}));
  // No pad once there is data, and none in later versions.
  a.data.Assign("x", 1);
  EXPECT_NE(WireOf(a, 1).back(), 0x61);
  a.data.Clear();
  // 18 bytes: the size, the name's length and its 2 bytes, then the lengths of the empty extension
  // and data. Presence bytes would make it longer.
  EXPECT_EQ(WireOf(a, 2).size(), 4u + 4 + 2 + 4 + 4);

  // The reader has to consume the pad as well. Stopping at byte 16 would leave 0x61 to be taken as
  // the start of whatever follows the attachment.
  NuvLUMAttachment back;
  NuvBufferStream s(static_cast<const void*>(b.data()), static_cast<int32_t>(b.size()));
  EXPECT_EQ(back.Deserialize(s, 1), 0);
  EXPECT_EQ(s.position(), static_cast<int32_t>(b.size()));
}

// The bytes 0xAA and 0xBB are there to be left alone: a reader that went on to the fields after a
// presence byte of 0 would move past position 1.
TEST(LumEmail, Version1RecordWithPresence0ReadsEmptyAndConsumesOneByte) {
  const Bytes b = {0x00, 0xAA, 0xBB};
  NuvLUMEmail e;
  NuvBufferStream s(static_cast<const void*>(b.data()), static_cast<int32_t>(b.size()));
  EXPECT_EQ(e.Deserialize(s, 1), 0);
  EXPECT_EQ(s.position(), 1);
  EXPECT_TRUE(e.subject.empty());
  EXPECT_EQ(e.to.Count(), 0);
}

// Reading a count of 0 succeeds but does not clear the vector, so a record that is read into twice
// can still show elements from the first read. Version 6 has no presence byte, so the four count
// bytes are the whole input.
TEST(LumEmail, CountZeroLeavesTheElementsOfAVectorInPlace) {
  NuvLUMPropertyVector v;
  v.SetSize(1);
  v[0].Set("a", "b");
  const Bytes zero = {0, 0, 0, 0};
  NuvBufferStream s(static_cast<const void*>(zero.data()), 4);
  EXPECT_EQ(v.Deserialize(s, 6), 0);
  ASSERT_EQ(v.Count(), 1);
  EXPECT_EQ(Text(v[0].name), WithNul("a"));
}

// ---- setters ----------------------------------------------------------------

TEST(LumAttachment, SetFromFileNameSplitsAtTheFirstDot) {
  struct Row {
    const char16_t* file;
    const char* name;
    const char* extension;  // null: empty
  };
  // The dot stays with the extension, so "a.b.c" gives "a" and ".b.c". Without a dot the extension
  // has size 0, not a lone NUL. The last row shows the UTF-16 name stored as UTF-8: U+00C4 becomes
  // C3 84.
  const Row rows[] = {{u"report.txt", "report", ".txt"}, {u"a.b.c", "a", ".b.c"}, {u"README", "README", nullptr},
                      {u"\u00C4rger.doc", "\xC3\x84rger", ".doc"}};
  const uint8_t data[] = {9, 8, 7};
  for (const Row& row : rows) {
    NuvLUMAttachment a;
    ASSERT_TRUE(a.SetFromFileName(3, row.file, data));
    EXPECT_EQ(Text(a.name), WithNul(row.name));
    if (row.extension) {
      EXPECT_EQ(Text(a.extension), WithNul(row.extension));
    } else {
      EXPECT_TRUE(a.extension.empty());
    }
    EXPECT_EQ(a.size, 3u);
    // The data is exactly the 3 bytes given, with no NUL added, unlike the name and extension.
    EXPECT_EQ(Text(a.data), std::string("\x09\x08\x07", 3));
  }
  NuvLUMAttachment a;
  EXPECT_FALSE(a.SetFromFileName(0, nullptr, nullptr));
}

// The fields are filled in argument order and a failure undoes nothing: with a null address type
// the display name is already "Ann" while the e-mail address is still empty.
TEST(LumRecipient, SetStopsAtANullArgument) {
  NuvLUMRecipient r;
  EXPECT_FALSE(r.Set("Ann", nullptr, "ann@x"));
  EXPECT_EQ(Text(r.displayName), WithNul("Ann"));
  EXPECT_TRUE(r.emailAddress.empty());
  EXPECT_TRUE(r.Set("Ann", "SMTP", "ann@x"));
}

// The same letter is stored in two encodings within one record: U+00FC is C3 BC in the display
// name but the single byte FC in the address.
TEST(LumRecipient, SetWGivesTheNameInUtf8AndTheRestInTheDeviceCodePage) {
  NuvLUMRecipient r;
  ASSERT_TRUE(r.SetW(u"J\u00FCrgen", u"SMTP", u"j\u00FC@x"));
  EXPECT_EQ(Text(r.displayName), WithNul("J\xC3\xBCrgen"));
  EXPECT_EQ(Text(r.addressType), WithNul("SMTP"));
  EXPECT_EQ(Text(r.emailAddress), WithNul("j\xFC@x"));
}

TEST(LumProperty, SetRefusesNull) {
  NuvLUMProperty p;
  EXPECT_FALSE(p.Set(nullptr, "v"));
  EXPECT_FALSE(p.Set("n", nullptr));
  EXPECT_TRUE(p.Set("n", "v"));
  EXPECT_EQ(Text(p.value), WithNul("v"));
}

// ---- comparisons ------------------------------------------------------------

void AddRecipient(NuvLUMRecipientVector* list, const char* name) {
  // Vectors do not grow in place: rebuild with one more.
  int32_t n = list->Count();
  // The names are copied out first because the elements are not relied on to survive SetSize; each
  // one is set again afterwards.
  std::vector<std::string> names;
  // Going through c_str() drops the stored NUL. Otherwise "Ann" plus "@x" would have a NUL in the
  // middle and the address would be cut to "Ann".
  for (int32_t i = 0; i < n; ++i) names.push_back(Text((*list)[i].displayName).c_str());
  list->SetSize(n + 1);
  for (int32_t i = 0; i < n; ++i) (*list)[i].Set(names[i].c_str(), "SMTP", (names[i] + "@x").c_str());
  (*list)[n].Set(name, "SMTP", (std::string(name) + "@x").c_str());
}

TEST(LumEmail, IsEqualIgnoresBodySizeAndAttachmentSize) {
  NuvLUMEmail a, b;
  samples::FillEmail(&a);
  samples::FillEmail(&b);
  EXPECT_TRUE(a.IsEqual(b));
  b.bodySize = 1;
  b.attachments[0].size = 99;
  EXPECT_TRUE(a.IsEqual(b));
  b.mailClass = 9;
  EXPECT_FALSE(a.IsEqual(b));
  // Puts the class back so that the sender is the one compared field that differs in the last
  // check.
  b.mailClass = a.mailClass;
  b.from[0].Set("Someone", "SMTP", "else@x");
  EXPECT_FALSE(a.IsEqual(b));
}

// One comparison: mine is the list of the record the method is called on, theirs that of its
// argument. The order matters, since the extra own name is accepted only in theirs.
struct RecipientRow {
  const char* what;
  std::vector<const char*> mine;
  std::vector<const char*> theirs;
  const char* ownName;
  bool equal;
};

// The lists may differ by one recipient, and only if theirs has the extra one and it is the own
// name. That name matches in any case ("me" accepts "ME"), while other names must match exactly
// ("ann" is not "Ann"). With equal counts nothing is skipped, so "Me" in place of "Bob" is a
// difference.
TEST(LumEmail, IsEqualExceptRecipients) {
  const RecipientRow rows[] = {
      {"same recipients", {"Ann", "Bob"}, {"Ann", "Bob"}, nullptr, true},
      {"one more: the own name", {"Ann", "Bob"}, {"Ann", "Me", "Bob"}, "me", true},
      {"other recipients compare exactly", {"Ann"}, {"ann", "ME"}, "Me", false},
      {"own name in capitals", {"Ann"}, {"Ann", "ME"}, "me", true},
      {"one more without an own name", {"Ann"}, {"Ann", "Me"}, nullptr, false},
      {"one more that is someone else", {"Ann"}, {"Ann", "Eve"}, "Me", false},
      {"two more", {"Ann"}, {"Ann", "Me", "Eve"}, "Me", false},
      {"one fewer", {"Ann", "Bob"}, {"Ann"}, "Me", false},
      {"own name in place of a dropped recipient", {"Ann", "Bob"}, {"Ann", "Me"}, "Me", false},
  };
  for (const RecipientRow& row : rows) {
    // New records for each row differ in nothing but the To list, so the recipients alone decide
    // the result.
    NuvLUMEmail mine, theirs;
    for (const char* n : row.mine) AddRecipient(&mine.to, n);
    for (const char* n : row.theirs) AddRecipient(&theirs.to, n);
    EXPECT_EQ(mine.IsEqualExceptRecipients(theirs, row.ownName, false), row.equal) << row.what;
  }
}

// The walk used to end at the own-name recipient, so whatever came after it
// was never compared and a real attendee change passed for an echo.
TEST(LumEmail, RecipientChangeAfterTheOwnNameIsStillSeen) {
  // "Me" is skipped, "Ann" meets "Ann", then "Bob" meets "Eve" and the comparison fails. The
  // counts, 2 against 3, would pass by themselves.
  NuvLUMEmail mine, theirs;
  AddRecipient(&mine.to, "Ann");
  AddRecipient(&mine.to, "Bob");
  AddRecipient(&theirs.to, "Me");
  AddRecipient(&theirs.to, "Ann");
  AddRecipient(&theirs.to, "Eve");  // Bob became Eve
  EXPECT_FALSE(mine.IsEqualExceptRecipients(theirs, "Me", false));
  // The cc and bcc lists are walked too.
  NuvLUMEmail a, b;
  // Here the extra own name is in cc, where the other record has nobody, and the change from Bob
  // to Eve comes later, in bcc.
  AddRecipient(&a.to, "Ann");
  AddRecipient(&b.to, "Ann");
  AddRecipient(&a.bcc, "Bob");
  AddRecipient(&b.cc, "Me");
  AddRecipient(&b.bcc, "Eve");
  EXPECT_FALSE(a.IsEqualExceptRecipients(b, "Me", false));
}

// With true as the last argument the recipients do not count: "Eve" is extra and no own name is
// given, yet the records are equal until the class changes.
TEST(LumEmail, CommonOnlyComparesSubjectAndClass) {
  NuvLUMEmail a, b;
  a.subject.Assign("S", 2);
  b.subject.Assign("S", 2);
  AddRecipient(&b.to, "Eve");
  EXPECT_TRUE(a.IsEqualExceptRecipients(b, nullptr, true));
  b.mailClass = 3;
  EXPECT_FALSE(a.IsEqualExceptRecipients(b, nullptr, true));
}

// Passing false leaves out the fields changed here. Leaving the flag out gives the full
// comparison, the same result as passing true.
TEST(LumAppointment, PartialComparisonSkipsReminderRecipientsAndCriticalTimes) {
  NuvLUMAppointment a, b;
  samples::FillAppointment(&a);
  samples::FillAppointment(&b);
  EXPECT_TRUE(a.IsEqual(b));
  b.reminder = !a.reminder;
  b.reminderMinutes = 99;
  b.globalID.Clear();
  b.ownerCriticalTime.Assign("x", 2);
  AddRecipient(&b.cc, "Extra");
  EXPECT_TRUE(a.IsEqual(b, false));
  EXPECT_FALSE(a.IsEqual(b, true));
  EXPECT_FALSE(a.IsEqual(b));
}

TEST(LumAppointment, FullComparisonCoversTheCalendarFields) {
  struct Row {
    const char* what;
    void (*change)(NuvLUMAppointment*);
  };
  // A row works only if its change differs from what FillAppointment sets: busy status 0 proves
  // nothing if the sample already has 0. The last row also needs the sample to hold at least one
  // exception, because it dereferences Head().
  const Row rows[] = {
      {"location", [](NuvLUMAppointment* a) { a->location.Assign("Room 5", 7); }},
      {"start", [](NuvLUMAppointment* a) { a->startDate.Clear(); }},
      {"busy status", [](NuvLUMAppointment* a) { a->busyStatus = 0; }},
      {"all day", [](NuvLUMAppointment* a) { a->alldayevent = true; }},
      {"sensitivity", [](NuvLUMAppointment* a) { a->sensitivity = 0; }},
      {"categories", [](NuvLUMAppointment* a) { a->categories.Clear(); }},
      {"meeting context", [](NuvLUMAppointment* a) { a->nMeetingContextId = -1; }},
      {"recurring", [](NuvLUMAppointment* a) { a->recurring = false; }},
      {"rule", [](NuvLUMAppointment* a) { a->recurrenceRule.SetInterval(3); }},
      {"date list",
       [](NuvLUMAppointment* a) {
         NuvICalDateTime* d = new NuvICalDateTime;
         d->SetDate(1, 3, 2025);
         a->dateList.AddValue(d);
       }},
      {"exception list",
       [](NuvLUMAppointment* a) { a->exceptionList.Head()->value->SetSummary("Moved again"); }},
  };
  // Both records are filled again for each row, so one change cannot hide behind an earlier one.
  // The partial comparison must notice these fields too.
  for (const Row& row : rows) {
    NuvLUMAppointment a, b;
    samples::FillAppointment(&a);
    samples::FillAppointment(&b);
    row.change(&b);
    EXPECT_FALSE(a.IsEqual(b, true)) << row.what;
    EXPECT_FALSE(a.IsEqual(b, false)) << row.what;
  }
}

// ---- text conversions -------------------------------------------------------

TEST(LumEmail, FromUtf8AndBackConvertTheTexts) {
  NuvLUMEmail e;
  // The literal is split before "e" because a hex escape takes every hex digit that follows, so
  // \x9Fe would be read as one escape. The length 8 is seven bytes of text plus the NUL.
  e.subject.Assign("Gr\xC3\xBC\xC3\x9F" "e", 8);
  e.body.Assign("\xE2\x82\xAC 5", 6);  // euro sign: 0x80 in the device code page
  AddRecipient(&e.to, "Ren\xC3\xA9");
  e.attachments.SetSize(1);
  e.attachments[0].name.Assign("\xC3\x84", 3);
  e.dateTime.Assign("\xC3\x84", 3);  // not a converted field

  e.FromUTF8();
  EXPECT_EQ(Text(e.subject), WithNul("Gr\xFC\xDF" "e"));
  EXPECT_EQ(Text(e.body), WithNul("\x80 5"));
  EXPECT_EQ(Text(e.to[0].displayName), WithNul("Ren\xE9"));
  EXPECT_EQ(Text(e.attachments[0].name), WithNul("\xC4"));
  EXPECT_EQ(Text(e.dateTime), WithNul("\xC3\x84"));

  // Converting back restores the UTF-8 bytes, the euro sign growing from one byte to three, so the
  // stored sizes have to change in both directions.
  e.ToUTF8();
  EXPECT_EQ(Text(e.subject), WithNul("Gr\xC3\xBC\xC3\x9F" "e"));
  EXPECT_EQ(Text(e.body), WithNul("\xE2\x82\xAC 5"));
  EXPECT_EQ(Text(e.to[0].displayName), WithNul("Ren\xC3\xA9"));
}

// A failed conversion is not reported: FromUTF8 and ToUTF8 are called with no result to check, and
// the field keeps its old bytes. C3 needs a continuation byte, and the NUL after it is not one.
TEST(LumEmail, TextThatCannotBeConvertedIsLeftAsItWas) {
  NuvLUMEmail e;
  e.subject.Assign("\xC3", 2);  // cut-off UTF-8
  e.FromUTF8();
  EXPECT_EQ(Text(e.subject), std::string("\xC3", 2));
  e.body.Assign("\x81", 2);  // a byte the device code page leaves undefined
  e.ToUTF8();
  EXPECT_EQ(Text(e.body), std::string("\x81", 2));
}

TEST(LumAppointment, ConversionReachesLocationCategoriesAndExceptions) {
  NuvLUMAppointment a;
  a.location.Assign("Caf\xC3\xA9", 6);
  a.categories.Assign("\xC3\x84", 3);
  a.startDate.Assign("\xC3\x84", 3);  // not converted
  // The pointer is kept after AddEntry so that the checks below can see the listed exception
  // itself being converted in place.
  NuvICalAppointment* ex = new NuvICalAppointment;
  ex->SetSummary("S\xC3\xBC");
  ASSERT_TRUE(a.exceptionList.AddEntry(ex));
  a.FromUTF8();
  EXPECT_EQ(Text(a.location), std::string("Caf\xE9", 5));
  EXPECT_EQ(Text(a.categories), std::string("\xC4", 2));
  EXPECT_EQ(Text(a.startDate), std::string("\xC3\x84", 3));
  EXPECT_EQ(Text(ex->GetSummary()), std::string("S\xFC", 3));
  // A location that was never set must stay unset; conversion must not turn it into an empty one
  // that counts as present.
  EXPECT_FALSE(ex->location.IsSet());
}

// The property name decides: the first and third values hold the same bytes, and only the one
// under PR_VORLA_WHERE changes.
TEST(LumMeetingMessage, ConvertsOnlyTheLocationAndAttendeeProperties) {
  NuvLUMMeetingMessage m(NewMeetingRequest, 6);
  m.properties.SetSize(3);
  m.properties[0].Set("PR_VORLA_WHERE", "Caf\xC3\xA9");
  m.properties[1].Set("PR_VORLA_OPTIONAL_ATTENDEES", "Ren\xC3\xA9");
  m.properties[2].Set("PR_OTHER", "Caf\xC3\xA9");
  m.FromUTF8();
  EXPECT_EQ(Text(m.properties[0].value), std::string("Caf\xE9", 5));
  EXPECT_EQ(Text(m.properties[1].value), std::string("Ren\xE9", 5));
  EXPECT_EQ(Text(m.properties[2].value), std::string("Caf\xC3\xA9", 6));
}

TEST(LumAppointmentMessage, IsEqualComparesTypeVersionIdAndTheWholeRecord) {
  std::unique_ptr<NuvLUMMessage> a = samples::Make(NewAppointment, 6);
  std::unique_ptr<NuvLUMMessage> b = samples::Make(NewAppointment, 6);
  // The cast is valid only because Make returns an appointment message for this type; static_cast
  // does not check it.
  auto* x = static_cast<NuvLUMAppointmentMessage*>(a.get());
  auto* y = static_cast<NuvLUMAppointmentMessage*>(b.get());
  EXPECT_TRUE(x->IsEqual(*y));
  y->type = UpdateAppointment;
  EXPECT_FALSE(x->IsEqual(*y));
  y->type = NewAppointment;
  y->appointmentId = 1;
  EXPECT_FALSE(x->IsEqual(*y));
  y->appointmentId = x->appointmentId;
  // The partial comparison ignores the reminder, so a difference here shows that the message
  // compares its appointment in full.
  y->appointment.reminder = false;  // a full comparison
  EXPECT_FALSE(x->IsEqual(*y));
}

}  // namespace
