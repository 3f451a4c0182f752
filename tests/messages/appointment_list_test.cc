/*
 * Exercises the list that remembers appointments applied from the server and tells whether a
 * message reported by the calendar is just the echo of one of them. The fixture tests apply
 * messages built by Make, build another from the same or an altered Sample, and ask
 * IsAppointmentMember or RemoveAppointment about it. Ownership moves with the calls: an accepted
 * message belongs to the list, and a removed one belongs to the caller, who holds it in a
 * unique_ptr. The last test checks the date comparison by itself, without a list.
 */
#include "messages/appointment_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Who {
  const char* name;
  const char* address;
};

// The length passed counts the terminating NUL, so "Room 4" is assigned as 7 bytes. A failed
// ASSERT here records the failure and leaves just this helper; the caller carries on.
void SetText(NuvCharVector* v, const char* text) { ASSERT_TRUE(v->Assign(text, std::strlen(text) + 1)); }

void SetRecipients(NuvLUMRecipientVector* list, const std::vector<Who>& who) {
  ASSERT_TRUE(list->SetSize(static_cast<int32_t>(who.size())));
  for (size_t i = 0; i < who.size(); ++i) ASSERT_TRUE((*list)[static_cast<int32_t>(i)].Set(who[i].name, "SMTP", who[i].address));
}

// A server appointment as the device has applied it.
struct Sample {
  int id = 41;
  const char* subject = "Design review";
  const char* location = "Room 4";
  const char* start = "Wed, 12 Mar 2025 12:30:00.000";
  const char* end = "Wed, 12 Mar 2025 13:30:00.000";
  int busy = 2;
  bool allDay = false;
  std::vector<Who> to = {{"Ann Lee", "ann@box"}, {"Bob Ray", "bob@box"}};
};

// The caller owns the result and must hand it to the list or to a smart pointer. Two calls with
// one Sample give separate messages with equal fields, which lets the tests tell a match from the
// same object.
NuvLUMAppointmentMessage* Make(const Sample& s) {
  NuvLUMAppointmentMessage* m = new NuvLUMAppointmentMessage(27, 6);
  m->appointmentId = s.id;
  NuvLUMAppointment& a = m->appointment;
  SetText(&a.subject, s.subject);
  SetText(&a.location, s.location);
  SetText(&a.startDate, s.start);
  SetText(&a.endDate, s.end);
  a.busyStatus = s.busy;
  a.alldayevent = s.allDay;
  SetRecipients(&a.to, s.to);
  return m;
}

class EchoList : public ::testing::Test {
 protected:
  // The server's appointment, now held by the list.
  void Apply(const Sample& s) { ASSERT_TRUE(list_.AddAppointment(Make(s))); }
  // What the calendar reports after the write, as a message of its own.
  std::unique_ptr<NuvLUMAppointmentMessage> Echo(const Sample& s) { return std::unique_ptr<NuvLUMAppointmentMessage>(Make(s)); }

  NuvLUMAppointmentList list_;
};

TEST_F(EchoList, EmptyListAnswersFalseAndNull) {
  Sample s;
  auto c = Echo(s);
  EXPECT_FALSE(list_.IsAppointmentMember(*c, "Me", false));
  EXPECT_EQ(nullptr, list_.RemoveAppointment(*c, "Me", false));
}

TEST_F(EchoList, RecognisesTheEchoOfAnAppliedAppointmentAndTakesItOut) {
  Sample s;
  Apply(s);
  // The calendar drops seconds and adds the device user as a recipient.
  Sample echo = s;
  echo.start = "Wed, 12 Mar 2025 12:30:45.500";
  // The spelling differs in case from the "Me" passed below, so the own name has to be matched
  // without regard to case.
  echo.to.push_back({"ME", "me@box"});
  auto c = Echo(echo);
  EXPECT_TRUE(list_.IsAppointmentMember(*c, "Me", false));
  std::unique_ptr<NuvLUMAppointmentMessage> taken(list_.RemoveAppointment(*c, "Me", false));
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ(41, taken->appointmentId);
  EXPECT_TRUE(list_.IsEmpty());
  // Once taken out, the same change is no echo any more.
  EXPECT_FALSE(list_.IsAppointmentMember(*c, "Me", false));
}

TEST_F(EchoList, RealChangesOnTheDeviceAreNotEchoes) {
  Sample s;
  Apply(s);
  struct Change {
    const char* what;
    Sample sample;
  };
  std::vector<Change> changes;
  Sample c;
  // Each row resets c to s before its edit, so it differs from the applied appointment in one
  // field and a wrong answer can be pinned on that field.
  c = s, c.subject = "Design review (moved)", changes.push_back({"subject", c});
  c = s, c.location = "Room 5", changes.push_back({"location", c});
  // One minute later is already a real change, while 45.5 seconds within the same minute was still
  // an echo.
  c = s, c.start = "Wed, 12 Mar 2025 12:31:00.000", changes.push_back({"start minute", c});
  c = s, c.end = "Wed, 12 Mar 2025 14:30:00.000", changes.push_back({"end", c});
  c = s, c.start = "Thu, 13 Mar 2025 12:30:00.000", changes.push_back({"start day", c});
  c = s, c.busy = 0, changes.push_back({"busy status", c});
  c = s, c.allDay = true, changes.push_back({"all day", c});
  c = s, c.id = 42, changes.push_back({"appointment id", c});
  c = s, c.to = {{"Ann Lee", "ann@box"}, {"Cy Dunn", "cy@box"}}, changes.push_back({"recipient replaced", c});
  c = s, c.to.push_back({"Cy Dunn", "cy@box"}), changes.push_back({"recipient added", c});
  // The number of recipients stays at two, but Bob Ray is gone. The own name excuses an additional
  // recipient, not the loss of one.
  c = s, c.to = {{"Ann Lee", "ann@box"}, {"Me", "me@box"}}, changes.push_back({"recipient swapped for own", c});
  c = s, c.to = {{"Ann Lee", "ann@box"}}, changes.push_back({"recipient removed", c});
  for (const Change& ch : changes) {
    auto m = Echo(ch.sample);
    EXPECT_FALSE(list_.IsAppointmentMember(*m, "Me", false)) << ch.what;
    EXPECT_EQ(nullptr, list_.RemoveAppointment(*m, "Me", false)) << ch.what;
  }
  // The refused removals must have left the applied appointment in place.
  EXPECT_EQ(1, list_.Count());
}

TEST_F(EchoList, OwnNameIsNeededForTheExtraRecipient) {
  Sample s;
  Apply(s);
  Sample echo = s;
  echo.to.push_back({"me", "me@box"});
  auto c = Echo(echo);
  // With a null own name no recipient is excused, so three recipients against two is a mismatch.
  EXPECT_FALSE(list_.IsAppointmentMember(*c, nullptr, false));
  EXPECT_FALSE(list_.IsAppointmentMember(*c, "Someone Else", false));
  EXPECT_TRUE(list_.IsAppointmentMember(*c, "ME", false));
}

TEST_F(EchoList, CommonOnlySkipsTheRecipients) {
  Sample s;
  Apply(s);
  Sample other = s;
  other.to = {{"Zed", "z@box"}};
  auto c = Echo(other);
  EXPECT_FALSE(list_.IsAppointmentMember(*c, nullptr, false));
  // With true as the last argument, Zed against Ann and Bob no longer matters, since the other
  // fields agree.
  EXPECT_TRUE(list_.IsAppointmentMember(*c, nullptr, true));
}

TEST_F(EchoList, RemovingTakesTheEntryNearestTheHead) {
  Sample s;
  Apply(s);
  // Equal for the match, but not an equal message: the body differs.
  NuvLUMAppointmentMessage* second = Make(s);
  // Without this difference AddAppointment would refuse the message as a duplicate, and the list
  // would hold one entry instead of two.
  SetText(&second->appointment.body, "notes");
  ASSERT_TRUE(list_.AddAppointment(second));
  auto c = Echo(s);
  std::unique_ptr<NuvLUMAppointmentMessage> first(list_.RemoveAppointment(*c, nullptr, false));
  ASSERT_NE(nullptr, first);
  // second still points to a live object here, because the list owns it as long as it was not the
  // one removed.
  EXPECT_NE(second, first.get());
  EXPECT_EQ(1, list_.Count());
  EXPECT_EQ(second, list_.Head());
}

TEST_F(EchoList, RemovingTheHeadOfThreeMakesTheSecondTheHead) {
  Sample a, b, c;
  // The three samples differ in their id alone (41, 2 and 3), so each echo below can match one
  // entry and no other.
  b.id = 2;
  c.id = 3;
  Apply(a);
  Apply(b);
  Apply(c);
  auto m = Echo(a);
  std::unique_ptr<NuvLUMAppointmentMessage> head(list_.RemoveAppointment(*m, nullptr, false));
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(41, head->appointmentId);
  const NuvLUMAppointmentMessage* second = list_.Head();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(2, second->appointmentId);
  EXPECT_EQ(2, list_.Count());
  // And the middle one can go, leaving the last.
  auto mb = Echo(b);
  std::unique_ptr<NuvLUMAppointmentMessage> middle(list_.RemoveAppointment(*mb, nullptr, false));
  ASSERT_NE(nullptr, middle);
  EXPECT_EQ(3, list_.Head()->appointmentId);
}

TEST_F(EchoList, AddRefusesAnEqualMessageWhichStaysWithTheCaller) {
  Sample s;
  Apply(s);
  std::unique_ptr<NuvLUMAppointmentMessage> again(Make(s));
  // Passing get() keeps ownership here. A refused message is not taken over, so the unique_ptr is
  // what frees it.
  EXPECT_FALSE(list_.AddAppointment(again.get()));
  EXPECT_FALSE(list_.AddAppointment(nullptr));
  EXPECT_EQ(1, list_.Count());
}

// Seconds are cut off, not rounded: 12:30:59.999 equals 12:30:00.000 and not 12:31. The month and
// year rows keep the same weekday text, so the month or year itself must make the difference.
TEST(CompareDateStrings, DropsSecondsAndMillisecondsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Wed, 12 Mar 2025 12:30:45.500", "Wed, 12 Mar 2025 12:30:00.000", true},
      {"Wed, 12 Mar 2025 12:30:59.999", "Wed, 12 Mar 2025 12:30:00.000", true},
      {"Wed, 12 Mar 2025 12:30:00.000", "Wed, 12 Mar 2025 12:31:00.000", false},
      {"Wed, 12 Mar 2025 12:30:00.000", "Wed, 12 Mar 2025 13:30:00.000", false},
      {"Wed, 12 Mar 2025 12:30:00.000", "Thu, 13 Mar 2025 12:30:00.000", false},
      {"Wed, 12 Mar 2025 12:30:00.000", "Wed, 12 Apr 2025 12:30:00.000", false},
      {"Wed, 12 Mar 2025 12:30:00.000", "Wed, 12 Mar 2026 12:30:00.000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.equal, NuvLUMAppointmentList::CompareDateStrings(c.a, c.b)) << c.a << " / " << c.b;
}

}  // namespace
