/*
 * Checks the recurrence rule property: its bytes in both byte orders, its reset state, its ten
 * indexed by-values and its optional until date. A rule's own bytes are frequency, a second word,
 * count, interval, the ten by-values and a flag, with an until date-time behind it when the flag
 * is not zero. Init has to come before the setters, since it resets what they stored. An until
 * object is handed over as a raw pointer and then belongs to the rule.
 */
#include "messages/ical_rrule.h"

#include <gtest/gtest.h>

#include "foundation/status.h"
#include "ical_golden.h"

using namespace ical_test;

namespace {

// The X-property part of a rule with an implied name and no parameters.
Golden RuleHead(Order o) {
  Golden g(o);
  g.I32(0);
  return g;
}

class RRuleBytes : public BothOrders {};

TEST_P(RRuleBytes, WeeklyEveryOtherMondayAndWednesdayTenTimes) {
  NuvICalRRuleProperty r;
  ASSERT_TRUE(r.Init("RRULE"));
  r.SetFrequency(NuvICalRRuleProperty::kWeekly);
  r.SetInterval(2);
  r.SetCount(10);
  // The mask has one bit per weekday: 2 for Monday plus 8 for Wednesday gives 10. It goes to slot
  // 4, the fifth of the ten values expected below, and the other nine stay at -1.
  ASSERT_TRUE(r.SetByValue(10, NuvICalRRuleProperty::kByWeekdayMask));
  Golden want = RuleHead(GetParam());
  // Frequency 5 is weekly. The 1 is set by no call here and agrees with what GetRuleWord2 gives
  // after Init. Count 10 and interval 2 follow, the interval just 16 bits wide.
  want.I32(5).I32(1).I32(10).I16(2);
  want.I16(-1).I16(-1).I16(-1).I16(-1).I16(10).I16(-1).I16(-1).I16(-1).I16(-1).I16(-1);
  want.I16(0);
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return r.Serialize(s, true); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(want.bytes()), Hex(bytes));

  NuvICalRRuleProperty back;
  long used = 0;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s, true); }, &used));
  EXPECT_EQ(static_cast<long>(bytes.size()), used);
  EXPECT_TRUE(back.ValueEquals(r));
  EXPECT_EQ(nullptr, back.GetUntil());
  // Reading a rule does not make it count as set, so IsSet is no sign that the read worked.
  EXPECT_FALSE(back.IsSet());
}

TEST_P(RRuleBytes, UntilDateOnlyFollowsFlagOne) {
  NuvICalRRuleProperty r;
  r.Init("RRULE");
  r.SetFrequency(NuvICalRRuleProperty::kDaily);
  r.SetInterval(1);
  NuvICalDateTime* until = new NuvICalDateTime();
  until->SetDate(31, 12, 2025);
  r.SetUntil(until);
  Golden want = RuleHead(GetParam());
  want.I32(4).I32(1).I32(-1).I16(1);
  for (int i = 0; i < 10; ++i) want.I16(-1);
  want.I16(1).DateTime(31, 12, 2025, -2, 0, 0);
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return r.Serialize(s, true); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(want.bytes()), Hex(bytes));

  NuvICalRRuleProperty back;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s, true); }));
  ASSERT_NE(nullptr, back.GetUntil());
  EXPECT_TRUE(back.GetUntil()->dateOnly);
  EXPECT_TRUE(back.ValueEquals(r));
}

TEST_P(RRuleBytes, MonthlyOnTheSecondTuesdayWithNameAndTimeZone) {
  // The appointment record's rule carries its name and the "TZ" parameter.
  NuvICalRRuleProperty r;
  r.Init("RRULE");
  r.SetFrequency(NuvICalRRuleProperty::kMonthly);
  r.SetInterval(1);
  // The second Tuesday is made of two slots: week 2 in slot 3, and the weekday bit 4 for Tuesday
  // in slot 4.
  r.SetByValue(2, NuvICalRRuleProperty::kByWeekOfMonth);
  r.SetByValue(4, NuvICalRRuleProperty::kByWeekdayMask);
  NuvICalNameValueParameter* tz = new NuvICalNameValueParameter();
  tz->Set("TZ", "c4ffffff");
  ASSERT_TRUE(r.AddParameter(tz));
  Golden want(GetParam());
  want.Str("RRULE").I32(1).I16(0).Str("TZ").Str("c4ffffff");
  want.I32(6).I32(1).I32(-1).I16(1);
  want.I16(-1).I16(-1).I16(-1).I16(2).I16(4).I16(-1).I16(-1).I16(-1).I16(-1).I16(-1);
  want.I16(0);
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return r.Serialize(s, false); }, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Hex(want.bytes()), Hex(bytes));

  NuvICalRRuleProperty back;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), bytes, [&](NuvStream& s) { return back.Deserialize(s, false); }));
  EXPECT_TRUE(back.IsEqualWithParameters(r));
}

TEST_P(RRuleBytes, AnyNonzeroFlagMeansUntilFollows) {
  Golden in = RuleHead(GetParam());
  in.I32(7).I32(1).I32(0).I16(1);
  // Slot 5 is the day of the month and slot 8 the month, so this yearly rule falls on 14 February.
  for (int i = 0; i < 10; ++i) in.I16(i == 5 ? 14 : (i == 8 ? 2 : -1));
  // A reader that tested for flag 1 alone would leave the date's bytes unread, which the check on
  // used would catch. Hour 0 is a real hour, so dateOnly stays false.
  in.I16(7).DateTime(1, 1, 2030, 0, 0, 0);
  NuvICalRRuleProperty r;
  long used = 0;
  ASSERT_EQ(0, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return r.Deserialize(s, true); }, &used));
  EXPECT_EQ(static_cast<long>(in.bytes().size()), used);
  ASSERT_NE(nullptr, r.GetUntil());
  EXPECT_EQ(2030, r.GetUntil()->year);
  EXPECT_FALSE(r.GetUntil()->dateOnly);
  EXPECT_EQ(NuvICalRRuleProperty::kYearly, r.GetFrequency());
  EXPECT_EQ(14, r.GetByValue(NuvICalRRuleProperty::kByDayOfMonth));
  EXPECT_EQ(2, r.GetByValue(NuvICalRRuleProperty::kByMonth));
}

TEST_P(RRuleBytes, TruncatedUntilLeavesNoUntilAnd2011) {
  Golden in = RuleHead(GetParam());
  in.I32(4).I32(1).I32(0).I16(1);
  for (int i = 0; i < 10; ++i) in.I16(-1);
  in.I16(1).I16(31).I16(12);  // until cut after two fields
  NuvICalRRuleProperty r;
  EXPECT_EQ(KIV_E_ICAL, ReadBytesWith(GetParam(), in.bytes(), [&](NuvStream& s) { return r.Deserialize(s, true); }));
  // A half-read until must not be attached to the rule, or later code would take its two fields
  // for a full date.
  EXPECT_EQ(nullptr, r.GetUntil());
}

TEST_P(RRuleBytes, EveryTruncationFails) {
  NuvICalRRuleProperty r;
  r.Init("RRULE");
  r.SetFrequency(NuvICalRRuleProperty::kWeekly);
  NuvICalDateTime* until = new NuvICalDateTime();
  until->Set(1, 6, 2026, 10, 0, 0);
  r.SetUntil(until);
  NuvICalNameValueParameter* tz = new NuvICalNameValueParameter();
  tz->Set("TZ", "00ff");
  r.AddParameter(tz);
  int rc = -1;
  auto bytes = WriteBytesOf(GetParam(), [&](NuvStream& s) { return r.Serialize(s, false); }, &rc);
  ASSERT_EQ(0, rc);
  ExpectEveryTruncationFails(GetParam(), bytes, [](NuvStream& s) {
    NuvICalRRuleProperty p;
    return p.Deserialize(s, false);
  });
}

INSTANTIATE_TEST_SUITE_P(Orders, RRuleBytes, ::testing::Values(Order::kBig, Order::kLittle));

TEST(RRule, FreshAndInitialisedRulesDiffer) {
  // The constructor leaves count and interval at 0 while Init sets them to -1, so a rule that
  // skipped Init compares unequal to one that did not.
  NuvICalRRuleProperty fresh, init;
  init.Init("RRULE");
  EXPECT_EQ(0, fresh.GetCount());
  EXPECT_EQ(0, fresh.GetInterval());
  EXPECT_EQ(-1, init.GetCount());
  EXPECT_EQ(-1, init.GetInterval());
  EXPECT_EQ(1, init.GetRuleWord2());
  EXPECT_FALSE(fresh.ValueEquals(init));
}

TEST(RRule, InitDropsUntilAndResets) {
  NuvICalRRuleProperty r;
  r.SetFrequency(5);
  r.SetCount(3);
  r.SetByValue(62, NuvICalRRuleProperty::kByWeekdayMask);
  r.SetUntil(new NuvICalDateTime());
  ASSERT_TRUE(r.Init("RRULE"));
  EXPECT_EQ(nullptr, r.GetUntil());
  EXPECT_EQ(0, r.GetFrequency());
  EXPECT_EQ(-1, r.GetByValue(NuvICalRRuleProperty::kByWeekdayMask));
}

TEST(RRule, ByValueIndexIsChecked) {
  NuvICalRRuleProperty r;
  EXPECT_FALSE(r.SetByValue(1, -1));
  EXPECT_FALSE(r.SetByValue(1, 10));
  // Slots run from 0 to 9. An index outside gives -1, the same as a slot that was not set, so the
  // result of GetByValue alone cannot reveal a bad index.
  EXPECT_EQ(-1, r.GetByValue(10));
  EXPECT_EQ(-1, r.GetByValue(-1));
  EXPECT_TRUE(r.SetByValue(1, 9));
  EXPECT_EQ(1, r.GetByValue(9));
}

TEST(RRule, UntilTakesPartInEquality) {
  NuvICalRRuleProperty a, b;
  a.Init("RRULE");
  b.Init("RRULE");
  EXPECT_TRUE(a.ValueEquals(b));
  NuvICalDateTime* u = new NuvICalDateTime();
  u->SetDate(1, 1, 2026);
  a.SetUntil(u);
  // One rule has an until and the other has none, so both directions are tried: whichever side is
  // null, the comparison must give false and not follow the pointer. Later, two separate objects
  // with the same date compare equal.
  EXPECT_FALSE(a.ValueEquals(b));
  EXPECT_FALSE(b.ValueEquals(a));
  NuvICalDateTime* v = new NuvICalDateTime();
  v->SetDate(1, 1, 2026);
  b.SetUntil(v);
  EXPECT_TRUE(a.ValueEquals(b));
  b.SetByValue(3, 0);
  EXPECT_FALSE(a.ValueEquals(b));
}

TEST(RRule, HasNoTextForm) {
  NuvICalRRuleProperty r;
  r.Init("RRULE");
  r.SetFrequency(4);
  int rc = 0;
  EXPECT_EQ("", TextOf([&](NuvStream& s) { return r.WriteValueText(s); }, &rc));
  EXPECT_EQ(KIV_E_ICAL, rc);
  // Never set, so the property line is empty and succeeds.
  EXPECT_EQ("", TextOf([&](NuvStream& s) { return r.WriteText(s); }, &rc));
  EXPECT_EQ(0, rc);
}

}  // namespace
