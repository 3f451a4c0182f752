/*
 * Checks the binary form, text form and equality of iCalendar components and exception lists.
 * Expected bytes are built by hand from small helpers, one for each form of a property, called in
 * the order in which the component writes its members. The parameterised tests run in both byte
 * orders: they write an object, compare the bytes and read them back, or splice altered bytes into
 * the known layout and expect a given error code. The plain tests further down cover component
 * kinds, equality, setters and text lines.
 */
#include "messages/ical_component.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "ical_golden.h"

using namespace ical_test;

namespace {

// ---- the unset and set forms of each member, by hand ---------------------

// Each property with an implied name starts with its parameter count.
void UnsetText(Golden& g) { g.I32(0).I32(0).U8(0); }
// The size counts the NUL and the last byte is the set flag, so "1" takes 4 + 4 + 2 + 1 = 11
// bytes, against 9 for the unset form.
void SetText(Golden& g, const char* v) { g.I32(0).Str(v).U8(1); }
// A date-time has no set flag; six fields of -1 stand for unset.
void UnsetDateTimeProp(Golden& g) { g.I32(0).UnsetDateTime(); }
void SetDateTimeProp(Golden& g, int d, int mo, int y, int h, int mi, int s) { g.I32(0).DateTime(d, mo, y, h, mi, s); }
void UnsetDuration(Golden& g) { g.I32(0).U8(0).I16(-1).I16(-1).I16(-1); }
void UnsetUri(Golden& g) { g.I32(0).I32(0).I32(0); }
void UnsetTextList(Golden& g) { g.I32(0).I32(0); }
// The byte is 0 here and 1 for the RDATE list that RecurringParts constructs with true. The last
// number is the count of dates.
void UnsetDateList(Golden& g) { g.I32(0).U8(0).I32(0); }
// A rule as constructed: frequency 0, word 1, count 0, interval 0.
void FreshRule(Golden& g) {
  // The whole rule takes 40 bytes: 18 here, 20 for the ten by-values and 2 for the closing number.
  g.I32(0).I32(0).I32(1).I32(0).I16(0);
  for (int i = 0; i < 10; ++i) g.I16(-1);
  // A closing 0 ends the rule. RecurringGolden has 1 here, followed by the six numbers of the
  // until date.
  g.I16(0);
}
// An unset bool and a set false share the value byte 0, so the flag after it is all that tells
// them apart.
void UnsetBool(Golden& g) { g.I32(0).U8(0).U8(0); }
void SetBool(Golden& g, bool v) { g.I32(0).U8(v ? 1 : 0).U8(1); }
void UnsetInt(Golden& g) { g.I32(0).I32(-1).U8(0); }
void SetInt(Golden& g, int v) { g.I32(0).I32(v).U8(1); }

// What an exception component sets; everything else is unset.
struct ExceptionFields {
  // This one date serves DTSTAMP, DTSTART and DTEND. The stamp is at midnight, and start and end
  // fall at minute 30 of their hours.
  int stampDay, stampMonth, stampYear;
  int startHour, endHour;
  const char* summary;  // null: unset
  bool allDay;
  int busy;
};

// Must stay in step with MakeException: a member set there needs its set form here, at the same
// place in the order. A call left out or moved shifts all the bytes that follow.
Golden ExceptionGolden(Order o, const ExceptionFields& f) {
  Golden g(o);
  UnsetText(g);          // CLASS
  UnsetDateTimeProp(g);  // CREATED
  UnsetText(g);          // DESCRIPTION
  UnsetDuration(g);      // DURATION
  SetDateTimeProp(g, f.stampDay, f.stampMonth, f.stampYear, 0, 0, 0);                 // DTSTAMP
  SetDateTimeProp(g, f.stampDay, f.stampMonth, f.stampYear, f.startHour, 30, 0);      // DTSTART
  UnsetDateTimeProp(g);  // LAST-MODIFIED
  UnsetUri(g);           // ORGANIZER
  UnsetDateTimeProp(g);  // RECURRENCE-ID
  // SEQUENCE, like PRIORITY below, is a bare number without parameter count or flag, and -1 means
  // unset.
  g.I32(-1);             // SEQUENCE
  UnsetText(g);          // STATUS
  if (f.summary)
    SetText(g, f.summary);  // SUMMARY
  else
    UnsetText(g);
  UnsetText(g);      // UID
  UnsetUri(g);       // URL
  g.I32(0);          // attendees
  UnsetTextList(g);  // CATEGORIES
  UnsetText(g);      // CONTACT
  UnsetDateList(g);  // EXDATE
  FreshRule(g);      // EXRULE
  UnsetDateList(g);  // RDATE
  FreshRule(g);      // RRULE
  g.I32(0);          // X-properties
  UnsetText(g);      // LOCATION
  g.I32(-1);         // PRIORITY
  SetDateTimeProp(g, f.stampDay, f.stampMonth, f.stampYear, f.endHour, 30, 0);  // DTEND
  SetBool(g, f.allDay);  // ALLDAY
  UnsetBool(g);          // REMINDER
  UnsetInt(g);           // REMINDERMINUTES
  SetInt(g, f.busy);     // BUSYSTATUS
  return g;
}

// Keeps the member order of ExceptionGolden with every member unset, 346 bytes in all. Two tests
// below find their splice points by measuring part of this layout, so a change here must be
// repeated in their head and tail.
Golden FreshGolden(Order o) {
  Golden g(o);
  UnsetText(g);
  UnsetDateTimeProp(g);
  UnsetText(g);
  UnsetDuration(g);
  UnsetDateTimeProp(g);
  UnsetDateTimeProp(g);
  UnsetDateTimeProp(g);
  UnsetUri(g);
  UnsetDateTimeProp(g);
  g.I32(-1);
  UnsetText(g);
  UnsetText(g);
  UnsetText(g);
  UnsetUri(g);
  g.I32(0);
  UnsetTextList(g);
  UnsetText(g);
  UnsetDateList(g);
  FreshRule(g);
  UnsetDateList(g);
  FreshRule(g);
  g.I32(0);
  UnsetText(g);
  g.I32(-1);
  UnsetDateTimeProp(g);
  UnsetBool(g);
  UnsetBool(g);
  UnsetInt(g);
  UnsetInt(g);
  return g;
}

// The caller owns the component. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
NuvICalAppointment* MakeException(const ExceptionFields& f) {
  NuvICalAppointment* c = new NuvICalAppointment();
  EXPECT_TRUE(c->SetDtStamp(f.stampDay, f.stampMonth, f.stampYear, 0, 0, 0));
  EXPECT_TRUE(c->SetDtStart(f.stampDay, f.stampMonth, f.stampYear, f.startHour, 30, 0));
  EXPECT_TRUE(c->SetDtEnd(f.stampDay, f.stampMonth, f.stampYear, f.endHour, 30, 0));
  // A null summary must not reach the setter: SetSummary(nullptr) returns false but still marks
  // the member as set, and the bytes would no longer match the unset form.
  if (f.summary) {
    EXPECT_TRUE(c->SetSummary(f.summary));
  }
  EXPECT_TRUE(c->SetAllDay(f.allDay));
  EXPECT_TRUE(c->SetBusyStatus(f.busy));
  return c;
}

// A property without a name gives an empty string, so tests can compare names without a separate
// check for empty.
std::string Text(const NuvCharVector& v) { return v.empty() ? std::string() : std::string(v.data()); }

// Collects the trace lines echoed to the console, for the checks of logged texts.
class TraceCapture {
 public:
  TraceCapture() {
    TraceSetDefaults(nullptr);
    TraceSetOptions(nullptr, "9,s1,ts0");
    ::testing::internal::CaptureStdout();
  }
  ~TraceCapture() {
    // If Saw was not called, the capture is still running. It has to end here, because googletest
    // allows one stdout capture at a time and later output would be swallowed.
    if (!done_) Output();
    TraceSetOptions(nullptr, "s0");
  }
  bool Saw(const char* text) { return Output().find(text) != std::string::npos; }

 private:
  // Fetching the captured text also ends the capture, so it happens once and the result is kept.
  // Lines traced after the first call to Saw are not seen.
  const std::string& Output() {
    if (!done_) {
      out_ = ::testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return out_;
  }
  std::string out_;
  bool done_ = false;
};

// 12 March 2025, 15:30 to 16:30. All day is false but still set, so it is written with its flag at
// 1.
const ExceptionFields kMoved = {12, 3, 2025, 15, 16, "Moved review", false, 2};

// ---- binary form ----------------------------------------------------------

class ComponentBytes : public BothOrders {};

TEST_P(ComponentBytes, FreshComponentWritesEveryMemberUnsetAndReadsBackEqual) {
  NuvICalAppointment fresh;
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return fresh.Serialize(s); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(FreshGolden(GetParam()).bytes()), Hex(bytes));
  NuvICalAppointment back;
  long used = 0;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s); }, &used));
  // Equality alone would not show a reader that stops short or runs on; in a longer stream the
  // next object would then be read from the wrong place.
  EXPECT_EQ(static_cast<long>(bytes.size()), used);
  EXPECT_TRUE(IsEqualComponent(back, fresh));
  // The bytes hold no component name, so this one comes from the object itself.
  EXPECT_EQ("VEVENT", Text(back.name()));
}

TEST_P(ComponentBytes, ExceptionComponentMatchesHandWrittenForm) {
  std::unique_ptr<NuvICalAppointment> c(MakeException(kMoved));
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return c->Serialize(s, 6); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(ExceptionGolden(GetParam(), kMoved).bytes()), Hex(bytes));

  NuvICalAppointment back;
  // Written with 6 and read with 3: the two calls need not pass the same number for the component
  // to come back equal.
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s, 3); }));
  EXPECT_TRUE(IsEqualComponent(back, *c));
  // Members that hold a value get their names back; the rules never do.
  EXPECT_EQ("SUMMARY", Text(back.summary.GetName()));
  EXPECT_EQ("DTSTAMP", Text(back.dtStamp.GetName()));
  EXPECT_EQ("BUSYSTATUS", Text(back.busyStatus.GetName()));
  EXPECT_TRUE(back.description.GetName().empty());
  EXPECT_TRUE(back.rRule.GetName().empty());
  EXPECT_EQ(2, back.busyStatus.GetValue());
  EXPECT_FALSE(back.allDay.GetValue());
  // The value is false in a fresh component as well; the flag shows that false was read as a set
  // value.
  EXPECT_TRUE(back.allDay.IsSet());
}

TEST_P(ComponentBytes, AttendeesAndXPropertiesCarryTheirNames) {
  NuvICalAppointment c;
  NuvICalCalAddressProperty* a = new NuvICalCalAddressProperty();
  a->Init("ATTENDEE");
  a->SetFirst("MAILTO");
  a->SetSecond("ann@box");
  ASSERT_TRUE(c.attendees.AddEntry(a));
  NuvICalTextProperty* x = new NuvICalTextProperty();
  x->Init("X-KAVRO");
  x->SetValue("1");
  ASSERT_TRUE(c.xProperties.AddEntry(x));
  c.sequence = 3;
  c.priority = 1;

  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return c.Serialize(s); }, &rc);
  ASSERT_EQ(0, rc);
  // The attendee list and the X-property list, spelled out and found in place.
  Golden attendees(GetParam());
  // One attendee: name, no parameters, then the two parts of the address. The name is spelled out,
  // unlike those of the fixed members, whose place in the order implies them.
  attendees.I32(1).Str("ATTENDEE").I32(0).Str("MAILTO").Str("ann@box");
  Golden xprops(GetParam());
  // An X-property puts a value type before its name, and 10 is the one written for a text
  // property.
  xprops.I32(1).I16(10).Str("X-KAVRO").I32(0).Str("1").U8(1);
  std::string all = Hex(bytes);
  EXPECT_NE(std::string::npos, all.find(Hex(attendees.bytes())));
  EXPECT_NE(std::string::npos, all.find(Hex(xprops.bytes())));
  // Each golden list brings its own 4-byte count in place of the zero count in the fresh form,
  // hence the two subtractions. The attendee list is 44 bytes and the X-property list 29, so the
  // component grows by 40 + 25 = 65. SEQUENCE and PRIORITY change value but not size.
  EXPECT_EQ(FreshGolden(GetParam()).bytes().size() + attendees.bytes().size() - 4 + xprops.bytes().size() - 4,
            bytes.size());

  NuvICalAppointment back;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s); }));
  EXPECT_TRUE(IsEqualComponent(back, c));
  ASSERT_EQ(1, back.attendees.Count());
  EXPECT_EQ("ATTENDEE", Text(back.attendees.Head()->value->GetName()));
  EXPECT_EQ(3, back.sequence);
}

TEST_P(ComponentBytes, XPropertyOfAnotherTypeIs2004) {
  Golden g = FreshGolden(GetParam());
  // Replace the X-property count (the i32 0 before LOCATION) by a list whose
  // one entry has value type 7 (INTEGER).
  std::vector<uint8_t> b = g.bytes();
  Golden tail(GetParam());
  UnsetText(tail);
  tail.I32(-1);
  UnsetDateTimeProp(tail);
  UnsetBool(tail);
  UnsetBool(tail);
  UnsetInt(tail);
  UnsetInt(tail);
  // The tail holds the members after the X-properties and is 59 bytes long. Taking off 4 more puts
  // the cut at 346 - 63 = 283, right before the count to be replaced.
  size_t cut = b.size() - tail.bytes().size() - 4;
  std::vector<uint8_t> crafted(b.begin(), b.begin() + static_cast<long>(cut));
  Golden bad(GetParam());
  // The entry has the full layout of a set integer, and the tail follows it unchanged, so the
  // value type is what the reader has to object to.
  bad.I32(1).I16(7).Str("X-N").I32(0).I32(5).U8(1);
  crafted.insert(crafted.end(), bad.bytes().begin(), bad.bytes().end());
  crafted.insert(crafted.end(), tail.bytes().begin(), tail.bytes().end());
  // Has to exist before the read, or the message would be traced before capturing starts.
  TraceCapture trace;
  NuvICalAppointment c;
  EXPECT_EQ(KIV_E_NOT_FOUND, ReadBytesWith(GetParam(), crafted, [&](NuvStream& s) { return c.Deserialize(s); }));
  EXPECT_TRUE(trace.Saw("iCalendar component deserialize: Unrecognised property type."));
}

TEST_P(ComponentBytes, HugeAttendeeCountIs2011) {
  std::vector<uint8_t> b = FreshGolden(GetParam()).bytes();
  // The attendee count follows SEQUENCE and the four middle members.
  Golden head(GetParam());
  UnsetText(head);
  UnsetDateTimeProp(head);
  UnsetText(head);
  UnsetDuration(head);
  UnsetDateTimeProp(head);
  UnsetDateTimeProp(head);
  UnsetDateTimeProp(head);
  UnsetUri(head);
  UnsetDateTimeProp(head);
  head.I32(-1);
  UnsetText(head);
  UnsetText(head);
  UnsetText(head);
  UnsetUri(head);
  std::vector<uint8_t> crafted = head.bytes();
  Golden count(GetParam());
  // Fifty million attendees are announced in an input of 346 bytes, so the read must end in an
  // error and not in a list of that size.
  count.I32(50000000);
  crafted.insert(crafted.end(), count.bytes().begin(), count.bytes().end());
  // At this point crafted holds the head and the new count, 164 + 4 = 168 bytes. Copying from that
  // offset skips the old zero count, and the total length stays the same.
  crafted.insert(crafted.end(), b.begin() + static_cast<long>(crafted.size()), b.end());
  NuvICalAppointment c;
  EXPECT_EQ(KIV_E_ICAL, ReadBytesWith(GetParam(), crafted, [&](NuvStream& s) { return c.Deserialize(s); }));
}

// ---- the iCalendar parts of a recurring appointment ------------------------

// The rule (named, with its "TZ" parameter), the date list (named, dates)
// and the exception list with one exception, as the record writes them.
struct RecurringParts {
  NuvICalRRuleProperty rule;
  NuvICalDateTimeListProperty dates{true};
  NuvICalExceptionList exceptions;

  int Write(NuvStream& s) const {
    // The false asks for the named form: RecurringGolden starts the rule and the date list with
    // their names, which the members inside a component do not have. The first error stops the
    // writing.
    int err = rule.Serialize(s, false);
    if (!err) err = dates.Serialize(s, false);
    if (!err) err = exceptions.Serialize(s, 6);
    return err;
  }
  // Must read the parts in the order Write puts them out, since nothing between them marks where
  // one ends.
  int Read(NuvStream& s) {
    int err = rule.Deserialize(s, false);
    if (!err) err = dates.Deserialize(s, false);
    if (!err) err = exceptions.Deserialize(s, 6);
    return err;
  }
};

const char kTzHex[] =
    "c4ffffff0000000000000a000000050002000000000000000000000000000300000005000200000000000000c4ffffff";
// 48 bytes make 96 hex digits, and sizeof also counts the NUL. An edit that drops or adds a digit
// fails to compile.
static_assert(sizeof(kTzHex) == 97, "a 48-byte record");

void FillRecurring(RecurringParts* p) {
  p->rule.Init("RRULE");
  p->rule.SetFrequency(NuvICalRRuleProperty::kWeekly);
  p->rule.SetInterval(1);
  p->rule.SetByValue(8, NuvICalRRuleProperty::kByWeekdayMask);  // Wednesday
  NuvICalDateTime* until = new NuvICalDateTime();
  // No time is given, so the golden form has hour -2 with minute and second 0, which differs from
  // the -1 of an unset date-time.
  until->SetDate(30, 4, 2025);
  p->rule.SetUntil(until);
  NuvICalNameValueParameter* tz = new NuvICalNameValueParameter();
  tz->Set("TZ", kTzHex);
  ASSERT_TRUE(p->rule.AddParameter(tz));
  p->dates.Init("RDATE");
  NuvICalDateTime* d = new NuvICalDateTime();
  d->SetDate(5, 3, 2025);
  ASSERT_TRUE(p->dates.AddValue(d));
  // The component now belongs to the list, so nothing here deletes it.
  ASSERT_TRUE(p->exceptions.AddEntry(MakeException(kMoved)));
}

Golden RecurringGolden(Order o) {
  Golden g(o);
  // Rule: name, one parameter, WEEKLY, word 1, count -1, interval 1,
  // weekday mask 8 at index 4, until 30 April 2025 (date only).
  g.Str("RRULE").I32(1).I16(0).Str("TZ").Str(kTzHex);
  // Weekly is written as 5. FillRecurring sets no count, yet the filled rule has -1 where a fresh
  // one has 0.
  g.I32(5).I32(1).I32(-1).I16(1);
  for (int i = 0; i < 10; ++i) g.I16(i == 4 ? 8 : -1);
  g.I16(1).DateTime(30, 4, 2025, -2, 0, 0);
  // Date list: name, no parameters, dates, one date.
  g.Str("RDATE").I32(0).U8(1).I32(1).DateTime(5, 3, 2025, -2, 0, 0);
  // Exception list: one component.
  g.I32(1).Append(ExceptionGolden(o, kMoved));
  return g;
}

TEST_P(ComponentBytes, RecurringAppointmentPartsMatchHandWrittenForm) {
  RecurringParts parts;
  FillRecurring(&parts);
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return parts.Write(s); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(RecurringGolden(GetParam()).bytes()), Hex(bytes));

  RecurringParts back;
  long used = 0;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Read(s); }, &used));
  EXPECT_EQ(static_cast<long>(bytes.size()), used);
  EXPECT_TRUE(back.rule.IsEqualWithParameters(parts.rule));
  EXPECT_TRUE(back.dates.IsEqualWithParameters(parts.dates));
  EXPECT_TRUE(back.exceptions.IsEqual(parts.exceptions));
  const NuvICalNameValueParameter* tz = static_cast<const NuvICalNameValueParameter*>(back.rule.FindParameter("TZ"));
  ASSERT_NE(nullptr, tz);
  uint8_t record[48] = {};
  // Decoding the parameter after the round trip shows that the long text came back whole: 96
  // digits give the full 48 bytes.
  EXPECT_EQ(48, DecodeHex(tz->GetValue().data(), record, 48));
  EXPECT_EQ(0xc4, record[0]);
}

TEST_P(ComponentBytes, RecurringPartsTruncationSweepNeverSucceeds) {
  // The last byte of this form is the set flag of BUSYSTATUS inside the exception, so even an
  // input one byte short has to be reported as an error.
  ExpectEveryTruncationFails(GetParam(), RecurringGolden(GetParam()).bytes(), [](NuvStream& s) {
    RecurringParts p;
    return p.Read(s);
  });
}

// ---- exception list -------------------------------------------------------

TEST_P(ComponentBytes, EmptyExceptionListIsOneZeroCount) {
  Golden zero(GetParam());
  zero.I32(0);
  NuvICalExceptionList list;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), zero.bytes(), [&](NuvStream& s) { return list.Deserialize(s, 6); }));
  EXPECT_EQ(0, list.Count());
  int rc = -1;
  EXPECT_EQ(Hex(zero.bytes()), Hex(WriteBytesOf(GetParam(), [&](NuvStream& s) { return list.Serialize(s, 6); }, &rc)));
  EXPECT_EQ(0, rc);
}

TEST_P(ComponentBytes, TwoExceptionsDifferingOnlyInDescriptionAre2007) {
  std::unique_ptr<NuvICalAppointment> a(MakeException(kMoved));
  std::unique_ptr<NuvICalAppointment> b(MakeException(kMoved));
  // The description is left out of component equality, so the list takes the two for duplicates
  // although their bytes differ.
  b->SetDescription("other notes");
  int rc = -1;
  auto first = WriteBytesOf(GetParam(), [&](NuvStream& s) { return a->Serialize(s); }, &rc);
  auto second = WriteBytesOf(GetParam(), [&](NuvStream& s) { return b->Serialize(s); }, &rc);
  // Makes sure the description really is written; otherwise the test would just repeat one
  // component.
  ASSERT_NE(Hex(first), Hex(second));
  Golden in(GetParam());
  in.I32(2);
  std::vector<uint8_t> bytes = in.bytes();
  bytes.insert(bytes.end(), first.begin(), first.end());
  bytes.insert(bytes.end(), second.begin(), second.end());
  TraceCapture trace;
  NuvICalExceptionList list;
  EXPECT_EQ(KIV_E_PARAMETER, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return list.Deserialize(s, 6); }));
  EXPECT_TRUE(trace.Saw("NuvICalExceptionList: Failed to add value during deserialize."));
  // The failed read does not undo what it has added: the first component stays in the list.
  EXPECT_EQ(1, list.Count());
}

TEST_P(ComponentBytes, ExceptionCountBeyondInputIs2011) {
  Golden in(GetParam());
  // Three components are announced and one follows. Unlike the duplicate case above, the list is
  // empty after the error even though that one component is complete.
  in.I32(3).Append(ExceptionGolden(GetParam(), kMoved));
  NuvICalExceptionList list;
  EXPECT_EQ(KIV_E_ICAL, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return list.Deserialize(s, 6); }));
  EXPECT_EQ(0, list.Count());
}

// Runs each ComponentBytes test twice, through a big-endian buffer stream and a little-endian file
// stream.
INSTANTIATE_TEST_SUITE_P(Orders, ComponentBytes, ::testing::Values(Order::kBig, Order::kLittle));

TEST(Component, KindWithoutNameIs2005) {
  NuvICalEvent e(7);
  EXPECT_TRUE(e.name().empty());
  EXPECT_FALSE(e.SetNameFromKind());
  uint8_t none[1];
  // The stream is empty, yet the error is about the name, so the kind is checked before a lack of
  // input is reported. The array has one element because C++ has no arrays of size zero.
  NuvBufferStream s(static_cast<const void*>(none), 0);
  EXPECT_EQ(KIV_E_BAD_NAME, e.Deserialize(s));
  EXPECT_EQ("VTIMEZONE", Text(NuvICalEvent(0).name()));
  EXPECT_EQ("VALARM", Text(NuvICalEvent(1).name()));
}

TEST(Component, KindsMustMatchForComponentEquality) {
  NuvICalEvent alarm(1), event(2);
  // IsEqual does not look at the kind, so an alarm and an event with equal members pass.
  // IsEqualComponent is the one to use where the kind matters.
  EXPECT_TRUE(alarm.IsEqual(event));
  EXPECT_FALSE(IsEqualComponent(alarm, event));
}

TEST(Component, EqualityIgnoresDescriptionOnly) {
  std::unique_ptr<NuvICalAppointment> a(MakeException(kMoved));
  std::unique_ptr<NuvICalAppointment> b(MakeException(kMoved));
  b->SetDescription("notes");
  EXPECT_TRUE(IsEqualComponent(*a, *b));
  b->SetLocation("Room 4");
  EXPECT_FALSE(IsEqualComponent(*a, *b));
  // Each variant starts from a new copy, so one difference at a time has to break equality.
  std::unique_ptr<NuvICalAppointment> c(MakeException(kMoved));
  c->priority = 2;
  EXPECT_FALSE(IsEqualComponent(*a, *c));
  std::unique_ptr<NuvICalAppointment> d(MakeException(kMoved));
  d->reminder.Init("REMINDER");
  d->reminder.SetValue(true);
  EXPECT_FALSE(IsEqualComponent(*a, *d));
  std::unique_ptr<NuvICalAppointment> e(MakeException(kMoved));
  NuvICalTextProperty* x = new NuvICalTextProperty();
  x->Init("X-A");
  x->SetValue("1");
  e->xProperties.AddEntry(x);
  EXPECT_FALSE(IsEqualComponent(*a, *e));
}

TEST(ExceptionList, KeepsTheFirstOfTwoEqualComponents) {
  NuvICalExceptionList list;
  NuvICalAppointment* first = MakeException(kMoved);
  first->SetDescription("first");
  ASSERT_TRUE(list.AddEntry(first));
  std::unique_ptr<NuvICalAppointment> second(MakeException(kMoved));
  second->SetDescription("second");
  // The refused component stays with the caller, so get() is passed and the unique_ptr frees it.
  EXPECT_FALSE(list.AddEntry(second.get()));
  ExceptionFields other = kMoved;
  // Moves stamp, start and end together, which is enough for the list to accept it as another
  // exception.
  other.stampDay = 19;
  ASSERT_TRUE(list.AddEntry(MakeException(other)));
  EXPECT_EQ(2, list.Count());
  EXPECT_EQ("first", Text(list.Head()->value->GetDescription()));
}

TEST(ExceptionList, EqualityIsBySetNotOrder) {
  ExceptionFields other = kMoved;
  other.stampDay = 19;
  NuvICalExceptionList a, b;
  a.AddEntry(MakeException(kMoved));
  a.AddEntry(MakeException(other));
  b.AddEntry(MakeException(other));
  // b holds one of the two components so far. Once it has both, in the opposite order, the lists
  // are equal.
  EXPECT_FALSE(a.IsEqual(b));
  b.AddEntry(MakeException(kMoved));
  EXPECT_TRUE(a.IsEqual(b));
}

TEST(ComponentSetters, GiveTheMemberItsName) {
  NuvICalAppointment c;
  EXPECT_TRUE(c.SetLocation("Hall"));
  EXPECT_EQ("LOCATION", Text(c.location.GetName()));
  EXPECT_EQ("Hall", Text(c.GetLocation()));
  // Month 13 is refused, but the member already has its name by then. A named member is therefore
  // not necessarily a set one.
  EXPECT_FALSE(c.SetDtEnd(1, 13, 2025, 0, 0, 0));
  EXPECT_EQ("DTEND", Text(c.dtEnd.GetName()));
  EXPECT_FALSE(c.dtEnd.IsSet());
  EXPECT_FALSE(c.SetSummary(nullptr));
  // A false result does not mean that the member was left alone: null text still marks it as set.
  EXPECT_TRUE(c.summary.IsSet());
}

// ---- text lines -----------------------------------------------------------

TEST(ComponentText, MemberLinesInOrderWithoutBeginOrEnd) {
  std::unique_ptr<NuvICalAppointment> c(MakeException(kMoved));
  c->SetDescription("Bring slides");
  c->SetLocation("Room 4");
  // Zero is a real sequence number and gets a line; -1 is the unset value.
  c->sequence = 0;
  NuvICalCalAddressProperty* a = new NuvICalCalAddressProperty();
  a->Init("ATTENDEE");
  a->SetFirst("MAILTO");
  a->SetSecond("ann@box");
  c->attendees.AddEntry(a);
  NuvICalTextProperty* x = new NuvICalTextProperty();
  x->Init("X-A");
  x->SetValue("1");
  c->xProperties.AddEntry(x);
  int rc = -1;
  std::string text = TextOf([&](NuvStream& s) { return c->WriteText(s); }, &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(
      "DESCRIPTION:Bring slides\r\n"
      "DTSTAMP:12032025T000000Z\r\n"
      "DTSTART:12032025T153000Z\r\n"
      "SEQUENCE:0\r\n"
      "SUMMARY:Moved review\r\n"
      "ATTENDEE:MAILTO:ann@box\r\n"
      "X-A:1\r\n"
      "LOCATION:Room 4\r\n"
      "DTEND:12032025T163000Z\r\n"
      "ALLDAY:\r\n"
      "BUSYSTATUS:\r\n",
      text);
  c->priority = 1;
  text = TextOf([&](NuvStream& s) { return c->WriteText(s); }, &rc);
  // PRIORITY had no line while it was -1. Once set, it appears at its place in the member order.
  EXPECT_NE(std::string::npos, text.find("LOCATION:Room 4\r\nPRIORITY:1\r\nDTEND:"));
}

}  // namespace
