/*
 * Pins down how iCalendar properties and their parameters behave: the exact bytes in both byte
 * orders, the errors on broken input, the setter and equality rules, and the text lines. The byte
 * tests build the expected bytes by hand in a Golden, serialize a property through a stream,
 * compare the two as hex and read bytes back into a fresh object. The bool given to Serialize and
 * Deserialize says whether the name is implied, so both sides must agree on it. Parameters and
 * date values are handed over as raw pointers, and the property keeps those it accepts.
 */
#include "messages/ical_property.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/status.h"
#include "ical_golden.h"

using namespace ical_test;

namespace {

// The caller must hand the new object on or delete it. The check is EXPECT_TRUE because
// ASSERT_TRUE cannot be used in a function that returns a value.
NuvICalNameValueParameter* Param(const char* name, const char* value) {
  NuvICalNameValueParameter* p = new NuvICalNameValueParameter();
  EXPECT_TRUE(p->Set(name, value));
  return p;
}

std::string Text(const NuvCharVector& v) { return v.empty() ? std::string() : std::string(v.data()); }

// ---- binary form, both byte orders ----------------------------------------

class PropertyBytes : public BothOrders {};

TEST_P(PropertyBytes, TextPropertyWithNameAndParameter) {
  NuvICalTextProperty p;
  ASSERT_TRUE(p.Init("X-NOTE"));
  ASSERT_TRUE(p.SetValue("hi"));
  ASSERT_TRUE(p.AddParameter(Param("LANG", "en")));
  Golden want(GetParam());
  // In order: name, parameter count 1, parameter kind 0, parameter name and value, then the
  // property's own value and its set flag. A text's length counts its NUL, so "hi" is sent with
  // length 3.
  want.Str("X-NOTE").I32(1).I16(0).Str("LANG").Str("en").Str("hi").U8(1);
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return p.Serialize(s, false); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(want.bytes()), Hex(bytes));

  NuvICalTextProperty back;
  long used = 0;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s, false); }, &used));
  EXPECT_EQ(static_cast<long>(bytes.size()), used);
  EXPECT_TRUE(back.IsEqualWithParameters(p));
  EXPECT_EQ("X-NOTE", Text(back.GetName()));
  EXPECT_TRUE(back.IsSet());
  ASSERT_NE(nullptr, back.FindParameter("LANG"));
}

TEST_P(PropertyBytes, UnsetTextWithImpliedNameIsEmptyStringAndFlagZero) {
  NuvICalTextProperty p;
  Golden want(GetParam());
  // With the name implied, the bytes start at the parameter count. The fields are no parameters, a
  // text of length 0 and set flag 0, nine bytes in all.
  want.I32(0).I32(0).U8(0);
  int rc = -1;
  EXPECT_EQ(Hex(want.bytes()), Hex(WriteBytesOf(GetParam(), [&](NuvStream& s) { return p.Serialize(s, true); }, &rc)));
  EXPECT_EQ(0, rc);
}

// Boolean and integer send a set flag after the value; date-time, duration, address and date list
// send none. The read-back part still expects IsSet from all six, so for those four it has to
// follow from the value or from the reading itself.
TEST_P(PropertyBytes, EveryValueClassMatchesItsLayout) {
  const Order o = GetParam();
  NuvICalDateTimeProperty dt;
  dt.SetValue(1, 2, 2003, 4, 5, 6);
  NuvICalBooleanProperty b;
  b.SetValue(true);
  NuvICalIntegerProperty i;
  i.SetValue(-7);
  NuvICalDurationProperty d;
  d.GetValue().negative = true;
  d.GetValue().hours = 1;
  d.GetValue().minutes = 30;
  d.GetValue().seconds = 0;
  NuvICalCalAddressProperty a;
  a.SetFirst("MAILTO");
  a.SetSecond("jd@box");
  NuvICalDateTimeListProperty l(true);
  NuvICalDateTime* v1 = new NuvICalDateTime();
  v1->SetDate(3, 4, 2025);
  ASSERT_TRUE(l.AddValue(v1));
  NuvICalDateTime* v2 = new NuvICalDateTime();
  v2->SetDate(10, 4, 2025);
  ASSERT_TRUE(l.AddValue(v2));

  struct Case {
    const char* what;
    NuvICalProperty* property;
    Golden value;
  } cases[] = {
      {"date-time", &dt, Golden(o).DateTime(1, 2, 2003, 4, 5, 6)},
      {"boolean", &b, Golden(o).U8(1).U8(1)},
      {"integer", &i, Golden(o).I32(-7).U8(1)},
      {"duration", &d, Golden(o).U8(1).I16(1).I16(30).I16(0)},
      {"cal-address", &a, Golden(o).Str("MAILTO").Str("jd@box")},
      {"date list", &l, Golden(o).U8(1).I32(2).DateTime(3, 4, 2025, -2, 0, 0).DateTime(10, 4, 2025, -2, 0, 0)},
  };
  for (Case& c : cases) {
    Golden want(o);
    want.I32(0).Append(c.value);  // no parameters, name implied
    int rc = -1;
    auto bytes = WriteBytesOf(o, [&](NuvStream& s) { return c.property->Serialize(s, true); }, &rc);
    EXPECT_EQ(0, rc) << c.what;
    EXPECT_EQ(Hex(want.bytes()), Hex(bytes)) << c.what;
  }

  // And each reads back equal into a fresh object of its class.
  auto round = [&](NuvICalProperty& from, NuvICalProperty& into) {
    // ASSERT leaves just this lambda, so after one failed class the remaining round calls still
    // run.
    int rc = -1;
    auto bytes = WriteBytesOf(o, [&](NuvStream& s) { return from.Serialize(s, true); }, &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, ReadBytesWith(o, bytes, [&](NuvStream& s) { return into.Deserialize(s, true); }));
    EXPECT_TRUE(into.ValueEquals(from));
    EXPECT_TRUE(into.IsSet());
  };
  NuvICalDateTimeProperty dt2;
  NuvICalBooleanProperty b2;
  NuvICalIntegerProperty i2;
  NuvICalDurationProperty d2;
  NuvICalCalAddressProperty a2;
  NuvICalDateTimeListProperty l2(true);
  round(dt, dt2);
  round(b, b2);
  round(i, i2);
  round(d, d2);
  round(a, a2);
  round(l, l2);
}

TEST_P(PropertyBytes, TextListReadsInOrder) {
  Golden in(GetParam());
  in.I32(0).I32(2).Str("Work").Str("Travel");
  NuvICalTextListProperty p;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return p.Deserialize(s, true); }));
  ASSERT_EQ(2, p.values().Count());
  EXPECT_EQ("Work", Text(*p.values().Head()->value));
  int rc = -1;
  EXPECT_EQ(Hex(in.bytes()), Hex(WriteBytesOf(GetParam(), [&](NuvStream& s) { return p.Serialize(s, true); }, &rc)));
  EXPECT_EQ("Work,Travel", TextOf([&](NuvStream& s) { return p.WriteValueText(s); }, &rc));
}

// ---- errors on crafted input ----------------------------------------------

TEST_P(PropertyBytes, ParameterKindOtherThanZeroIs2004) {
  Golden in(GetParam());
  // The second parameter has kind 1 but is otherwise complete, as are the value and flag behind
  // it, so the error can come from the kind alone and not from input running out.
  in.I32(2).I16(0).Str("A").Str("1").I16(1).Str("B").Str("2").Str("v").U8(1);
  NuvICalTextProperty p;
  EXPECT_EQ(KIV_E_NOT_FOUND, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return p.Deserialize(s, true); }));
  // What was read before the failure stays.
  EXPECT_TRUE(p.HasParameter("A"));
}

TEST_P(PropertyBytes, RepeatedParameterIs2007) {
  Golden in(GetParam());
  in.I32(2).I16(0).Str("TZ").Str("00").I16(0).Str("TZ").Str("00").Str("v").U8(1);
  NuvICalTextProperty p;
  EXPECT_EQ(KIV_E_PARAMETER, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return p.Deserialize(s, true); }));
}

TEST_P(PropertyBytes, RepeatedDateIs2007) {
  Golden in(GetParam());
  // No parameters, 0 for a list of date-times, then a count of 2 with the same moment twice. The
  // second entry fails the read and the first stays in the list.
  in.I32(0).U8(0).I32(2).DateTime(1, 1, 2025, 9, 0, 0).DateTime(1, 1, 2025, 9, 0, 0);
  NuvICalDateTimeListProperty p;
  EXPECT_EQ(KIV_E_PARAMETER, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return p.Deserialize(s, true); }));
  EXPECT_EQ(1, p.values().Count());
}

// A count that the bytes behind it cannot satisfy has to fail. The date list claims 0x10000000
// entries, 268,435,456, with none following, and the text list claims 1000 with one present. A
// negative count must fail as well and not pass as "no parameters".
TEST_P(PropertyBytes, CountsBeyondTheInputAre2011) {
  const Order o = GetParam();
  struct Case {
    const char* what;
    std::unique_ptr<NuvICalProperty> property;
    Golden in;
  };
  Case cases[4] = {
      {"parameters", std::make_unique<NuvICalTextProperty>(), Golden(o).I32(0x7fffffff)},
      {"negative parameters", std::make_unique<NuvICalTextProperty>(), Golden(o).I32(-1).Str("v").U8(1)},
      {"text list", std::make_unique<NuvICalTextListProperty>(), Golden(o).I32(0).I32(1000).Str("a")},
      {"date list", std::make_unique<NuvICalDateTimeListProperty>(), Golden(o).I32(0).U8(0).I32(0x10000000)},
  };
  for (Case& c : cases) {
    EXPECT_EQ(KIV_E_ICAL, ReadBytesWith(o, c.in.bytes(), [&](NuvStream& s) { return c.property->Deserialize(s, true); }))
        << c.what;
  }
}

TEST_P(PropertyBytes, TruncationAlwaysFails) {
  const Order o = GetParam();
  Golden text(o);
  text.Str("X-A").I32(1).I16(0).Str("TZ").Str("0a0b").Str("value").U8(1);
  // The lambda builds a new property for each read, so nothing left over from one cut can make the
  // next one look complete. In the three layouts here the last byte belongs to a required field,
  // so losing just that byte must fail too.
  ExpectEveryTruncationFails(o, text.bytes(), [](NuvStream& s) {
    NuvICalTextProperty p;
    return p.Deserialize(s, false);
  });
  Golden list(o);
  list.I32(0).U8(0).I32(2).DateTime(1, 1, 2025, 9, 0, 0).DateTime(2, 1, 2025, 9, 0, 0);
  ExpectEveryTruncationFails(o, list.bytes(), [](NuvStream& s) {
    NuvICalDateTimeListProperty p;
    return p.Deserialize(s, true);
  });
  Golden uri(o);
  uri.Str("ATTENDEE").I32(0).Str("MAILTO").Str("a@b");
  ExpectEveryTruncationFails(o, uri.bytes(), [](NuvStream& s) {
    NuvICalCalAddressProperty p;
    return p.Deserialize(s, false);
  });
}

TEST_P(PropertyBytes, UnterminatedTextReadsAsTerminated) {
  // A name sent without its NUL must still be safe to compare as a C text.
  Golden in(GetParam());
  // Length 3 covers just the letters. size() stays 3, yet strcmp reads a fourth byte, so the
  // reader has to place a NUL behind the counted data.
  in.I32(3).U8('A').U8('B').U8('C').I32(0).Str("v").U8(1);
  NuvICalTextProperty p;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return p.Deserialize(s, false); }));
  EXPECT_EQ(3u, p.GetName().size());
  EXPECT_EQ(0, std::strcmp("ABC", p.GetName().data()));
}

// Runs each PropertyBytes test once per byte order, which GetParam() hands to the test. Without an
// instantiation the TEST_P bodies would not run.
INSTANTIATE_TEST_SUITE_P(Orders, PropertyBytes, ::testing::Values(Order::kBig, Order::kLittle));

TEST(PropertyWrite, FullStreamFailsAtEveryCut) {
  NuvICalTextProperty p;
  p.Init("SUMMARY");
  p.SetValue("a longer summary text");
  ASSERT_TRUE(p.AddParameter(Param("LANG", "en")));
  int32_t full = 0;
  {
    // A null buffer makes the stream count without storing, so position() gives the full length:
    // 61 bytes for this property. The capacity of 1 << 20 is far above that, so this pass cannot
    // run out of room.
    NuvBufferStream counter(static_cast<void*>(nullptr), 1 << 20);
    ASSERT_EQ(0, p.Serialize(counter, false));
    full = counter.position();
  }
  for (int32_t cap = 0; cap < full; ++cap) {
    // One byte more than cap keeps data() non-null at cap 0, since a null buffer is what the
    // counting pass above uses. The stream is still told the smaller size.
    std::vector<uint8_t> buf(static_cast<size_t>(cap) + 1);
    NuvBufferStream s(buf.data(), cap);
    EXPECT_NE(0, p.Serialize(s, false)) << cap;
  }
}

// ---- setters, equality, parameters ----------------------------------------

TEST(TextProperty, SetValueMarksSetEvenForNull) {
  NuvICalTextProperty p;
  EXPECT_FALSE(p.SetValue(nullptr));
  EXPECT_TRUE(p.IsSet());
  EXPECT_TRUE(p.SetValue("x"));
  EXPECT_EQ(2u, p.GetValue().size());
}

TEST(TextProperty, ValueEqualsIgnoresSetFlag) {
  NuvICalTextProperty a, b;
  a.SetValue("same");
  b.SetValue("same");
  Golden in(Order::kBig);
  in.I32(0).Str("same").U8(0);
  NuvICalTextProperty c;
  ASSERT_EQ(0, ReadBytesWith(Order::kBig, in.bytes(), [&](NuvStream& s) { return c.Deserialize(s, true); }));
  EXPECT_FALSE(c.IsSet());
  EXPECT_TRUE(a.ValueEquals(c));
  EXPECT_TRUE(a.ValueEquals(b));
}

TEST(Property, IsEqualNeedsSameTypeAndName) {
  NuvICalTextProperty a, b;
  a.Init("SUMMARY");
  b.Init("SUMMARY");
  a.SetValue("x");
  b.SetValue("x");
  EXPECT_TRUE(a.IsEqual(b));
  b.SetName("DESCRIPTION");
  EXPECT_FALSE(a.IsEqual(b));
  EXPECT_TRUE(a.IsNotEqual(b));
  NuvICalTextListProperty list;  // TEXT as well, but another class
  list.SetName("SUMMARY");
  EXPECT_FALSE(a.IsEqual(list));
  EXPECT_FALSE(list.IsEqual(a));
}

TEST(Property, SetNameRefusesNull) {
  NuvICalTextProperty p;
  EXPECT_FALSE(p.SetName(nullptr));
  EXPECT_FALSE(p.Init(p.GetName()));  // an empty name vector is no text
  EXPECT_TRUE(p.Init("UID"));
  NuvICalTextProperty q;
  EXPECT_TRUE(q.Init(p.GetName()));
  EXPECT_EQ("UID", Text(q.GetName()));
}

TEST(XProperty, SameNameAndValueButOtherParametersAreEqualOnlyWithoutParameters) {
  NuvICalTextProperty a, b;
  a.Init("X-A");
  b.Init("X-A");
  a.SetValue("v");
  b.SetValue("v");
  a.AddParameter(Param("P", "1"));
  b.AddParameter(Param("P", "2"));
  EXPECT_TRUE(a.IsEqual(b));
  EXPECT_FALSE(a.IsEqualWithParameters(b));
  EXPECT_TRUE(a.IsNotEqualWithParameters(b));
  // As a set: order does not matter.
  a.AddParameter(Param("Q", "2"));
  // Now a has P=1, Q=2 and b has P=2, Q=1: the same names and the same values, but paired
  // differently. Comparing names and values separately would wrongly call them equal.
  b.AddParameter(Param("Q", "1"));
  EXPECT_FALSE(a.IsEqualWithParameters(b));
  NuvICalTextProperty c, d;
  c.Init("X-A");
  d.Init("X-A");
  c.AddParameter(Param("P", "1"));
  c.AddParameter(Param("Q", "2"));
  d.AddParameter(Param("Q", "2"));
  d.AddParameter(Param("P", "1"));
  EXPECT_TRUE(c.IsEqualWithParameters(d));
}

TEST(XProperty, SecondEqualParameterIsRefusedAndStaysWithCaller) {
  NuvICalTextProperty p;
  ASSERT_TRUE(p.AddParameter(Param("TZ", "aa")));
  // A refused parameter is still the test's to delete, which the unique_ptr does. If AddParameter
  // kept it despite returning false, it would have two owners.
  std::unique_ptr<NuvICalNameValueParameter> same(Param("TZ", "aa"));
  EXPECT_FALSE(p.AddParameter(same.get()));
  NuvICalNameValueParameter* other = Param("TZ", "bb");
  EXPECT_TRUE(p.AddParameter(other));
  // Two TZ parameters are now present, and the lookup returns the one added first. RemoveParameter
  // takes one match at a time, so "bb" comes into view after the first call and a third call finds
  // nothing.
  const NuvICalNameValueParameter* found = static_cast<const NuvICalNameValueParameter*>(p.FindParameter("TZ"));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ("aa", Text(found->GetValue()));
  EXPECT_TRUE(p.RemoveParameter("TZ"));
  found = static_cast<const NuvICalNameValueParameter*>(p.FindParameter("TZ"));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ("bb", Text(found->GetValue()));
  EXPECT_TRUE(p.RemoveParameter("TZ"));
  EXPECT_FALSE(p.RemoveParameter("TZ"));
  EXPECT_FALSE(p.HasParameter("TZ"));
  EXPECT_EQ(nullptr, p.FindParameter(nullptr));
}

TEST(NameValueParameter, SetStopsAtFirstNull) {
  NuvICalNameValueParameter p;
  EXPECT_FALSE(p.Set(nullptr, "v"));
  EXPECT_TRUE(p.GetName().empty());
  // The name is stored before a null value stops the call, so this failure leaves a name without a
  // value. A false result does not mean that the object is unchanged.
  EXPECT_FALSE(p.Set("N", nullptr));
  EXPECT_EQ("N", Text(p.GetName()));
  EXPECT_TRUE(p.GetValue().empty());
}

TEST(DateTimeProperty, SetValueDropsValueParameterAndReportsSet) {
  NuvICalDateTimeProperty p;
  EXPECT_FALSE(p.IsSet());
  // A VALUE=DATE parameter would contradict a date with a time, so SetValue has to remove it. The
  // later call with month 13 is refused and leaves month 2 in place.
  p.AddParameter(Param("VALUE", "DATE"));
  EXPECT_TRUE(p.SetValue(1, 2, 2025, 3, 4, 5));
  EXPECT_FALSE(p.HasParameter("VALUE"));
  EXPECT_EQ(ICAL_VALUE_DATE_TIME, p.GetValueType());
  EXPECT_TRUE(p.IsSet());
  EXPECT_FALSE(p.SetValue(1, 13, 2025, 3, 4, 5));
  EXPECT_EQ(2, p.GetValue().month);
}

TEST(DateTimeList, AddValueRefusesOtherKindAndDuplicates) {
  NuvICalDateTimeListProperty list;  // date-times
  EXPECT_EQ(ICAL_VALUE_DATE_TIME, list.GetValueType());
  std::unique_ptr<NuvICalDateTime> date(new NuvICalDateTime());
  date->SetDate(1, 1, 2025);
  EXPECT_FALSE(list.AddValue(date.get()));  // stays ours
  NuvICalDateTime* t = new NuvICalDateTime();
  t->Set(1, 1, 2025, 9, 0, 0);
  EXPECT_TRUE(list.AddValue(t));
  std::unique_ptr<NuvICalDateTime> again(new NuvICalDateTime());
  again->Set(1, 1, 2025, 9, 0, 0);
  EXPECT_FALSE(list.AddValue(again.get()));
  EXPECT_EQ(1, list.values().Count());
  EXPECT_EQ(ICAL_VALUE_DATE, NuvICalDateTimeListProperty(true).GetValueType());
}

TEST(DateTimeList, ValueEqualsIgnoresOrder) {
  NuvICalDateTimeListProperty a, b;
  int days[] = {5, 9, 2};
  for (int i = 0; i < 3; ++i) {
    NuvICalDateTime* x = new NuvICalDateTime();
    x->Set(days[i], 1, 2025, 9, 0, 0);
    a.AddValue(x);
    NuvICalDateTime* y = new NuvICalDateTime();
    y->Set(days[2 - i], 1, 2025, 9, 0, 0);
    b.AddValue(y);
  }
  EXPECT_TRUE(a.ValueEquals(b));
  NuvICalDateTime* extra = new NuvICalDateTime();
  extra->Set(6, 1, 2025, 9, 0, 0);
  // Each value of a is still in b, so a one-way containment check would pass; the lists of 3 and 4
  // must be told apart by count or by checking both ways.
  b.AddValue(extra);
  EXPECT_FALSE(a.ValueEquals(b));
}

// Unlike the text property, these two take the flag into account: a boolean that was not set
// differs from one set to false, until both are set.
TEST(ValueEquality, BooleanAndIntegerCompareTheSetFlag) {
  NuvICalBooleanProperty a, b;
  b.SetValue(false);
  EXPECT_FALSE(a.ValueEquals(b));
  a.SetValue(false);
  EXPECT_TRUE(a.ValueEquals(b));
  NuvICalIntegerProperty i, j;
  j.SetValue(-1);
  EXPECT_FALSE(i.ValueEquals(j));
}

// ---- text lines -----------------------------------------------------------

TEST(TextLines, PropertyLinesAsGiven) {
  int rc = -1;
  NuvICalTextProperty unset;
  unset.Init("SUMMARY");
  // A property that was not set writes nothing and still succeeds, so a caller can write it
  // without asking IsSet first.
  EXPECT_EQ("", TextOf([&](NuvStream& s) { return unset.WriteText(s); }, &rc));
  EXPECT_EQ(0, rc);

  NuvICalBooleanProperty allDay;
  allDay.Init("ALLDAY");
  allDay.SetValue(true);
  // Boolean and integer lines carry the name and colon but no value; the 2 of BUSYSTATUS is left
  // out in the same way.
  EXPECT_EQ("ALLDAY:\r\n", TextOf([&](NuvStream& s) { return allDay.WriteText(s); }, &rc));

  NuvICalIntegerProperty busy;
  busy.Init("BUSYSTATUS");
  busy.SetValue(2);
  EXPECT_EQ("BUSYSTATUS:\r\n", TextOf([&](NuvStream& s) { return busy.WriteText(s); }, &rc));

  NuvICalTextProperty summary;
  summary.Init("SUMMARY");
  summary.SetValue("Lunch");
  summary.AddParameter(Param("LANGUAGE", "en"));
  summary.AddParameter(Param("X-A", "1"));
  EXPECT_EQ("SUMMARY;LANGUAGE=en;X-A=1:Lunch\r\n", TextOf([&](NuvStream& s) { return summary.WriteText(s); }, &rc));

  NuvICalDateTimeProperty start;
  start.Init("DTSTART");
  start.SetValue(7, 3, 2025, 14, 30, 0);
  // The date is written day, month, year: 7 March 2025 becomes 07032025. The Z is appended and the
  // hours appear as they were set.
  EXPECT_EQ("DTSTART:07032025T143000Z\r\n", TextOf([&](NuvStream& s) { return start.WriteText(s); }, &rc));

  NuvICalDurationProperty dur;
  dur.Init("DURATION");
  dur.GetValue().hours = 1;
  dur.GetValue().minutes = 5;
  dur.GetValue().seconds = 0;
  EXPECT_EQ("DURATION:PT01H05M00S\r\n", TextOf([&](NuvStream& s) { return dur.WriteText(s); }, &rc));
  dur.GetValue().negative = true;
  EXPECT_EQ("DURATION:-PT01H05M00S\r\n", TextOf([&](NuvStream& s) { return dur.WriteText(s); }, &rc));

  NuvICalCalAddressProperty org;
  org.Init("ORGANIZER");
  org.SetFirst("MAILTO");
  org.SetSecond("jd@box");
  EXPECT_EQ("ORGANIZER:MAILTO:jd@box\r\n", TextOf([&](NuvStream& s) { return org.WriteText(s); }, &rc));

  NuvICalDateTimeListProperty ex;
  ex.Init("EXDATE");
  NuvICalDateTime* a = new NuvICalDateTime();
  a->Set(1, 2, 2025, 9, 0, 0);
  NuvICalDateTime* b = new NuvICalDateTime();
  b->Set(8, 2, 2025, 9, 0, 0);
  ex.AddValue(a);
  ex.AddValue(b);
  EXPECT_EQ("EXDATE:01022025T090000Z,08022025T090000Z\r\n", TextOf([&](NuvStream& s) { return ex.WriteText(s); }, &rc));
  EXPECT_EQ(0, rc);
}

TEST(TextLines, FullStreamIs2011) {
  NuvICalTextProperty summary;
  summary.Init("SUMMARY");
  summary.SetValue("Lunch");
  // The whole line, "SUMMARY:Lunch" plus CR and LF, is 13 + 2 = 15 characters, so each capacity
  // from 0 to 14 is too small by at least one.
  for (int cap = 0; cap < 15; ++cap) {
    char buf[16];
    NuvBufferStream s(buf, cap);
    EXPECT_EQ(KIV_E_ICAL, summary.WriteText(s)) << cap;
  }
}

}  // namespace
