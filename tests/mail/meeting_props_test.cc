/*
 * Checks the two directions of a meeting's properties: NuvMapi_SetMeetingProps writes a meeting
 * message onto a mail, and NuvMapi_GetMeetingProps reads such a mail back into a message. Meeting
 * builds the input from an appointment plus a list of name and value texts, and ReadBack returns
 * the result in a fresh message. Values are also checked or planted directly on the mail, because
 * several differ between the two sides, such as the end of an all-day meeting. Properties with a
 * PR_VORLA_ name have no fixed tag, so tests ask the store for it through Named.
 */
#include "platform/standin_script_control.h"
#include "platform/mapi_alloc_control.h"
#include "mail/meeting_props.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/time_util.h"
#include "mail/mapi_util.h"
#include "mail_fixture.h"
#include "messages/records.h"

namespace mail_test {
namespace {

// Midnight of 2 January 2005 and the times around it.
const char kJan2[] = "Sun, 02 Jan 2005 00:00:00.000";
// One day before kJan2. The pair is the same all-day end as seen on the mail and in the message.
const char kJan1[] = "Sat, 01 Jan 2005 00:00:00.000";

// Gives the text up to the first NUL, so binary values have to be compared by size as well. An
// empty vector is answered here without asking LumText.
std::string TextOf(const NuvCharVector& v) { return v.empty() ? std::string() : std::string(LumText(v)); }

class MeetingProps : public MailFixture {
 protected:
  // A meeting request from Ann with the given properties.
  std::unique_ptr<NuvLUMMeetingMessage> Meeting(uint32_t mail_class,
                                                const std::vector<std::pair<const char*, const char*>>& props = {}) {
    auto m = std::make_unique<NuvLUMMeetingMessage>(36, 6);
    FillMeetingFromAnn(&m->appointment, mail_class);
    EXPECT_TRUE(m->properties.SetSize(static_cast<int32_t>(props.size())));
    // Order and repeated names are kept as given; the round-trip test relies on both.
    for (size_t i = 0; i < props.size(); ++i)
      EXPECT_TRUE(m->properties[static_cast<int32_t>(i)].Set(props[i].first, props[i].second));
    return m;
  }

  // Looks up the tag that the store uses for a named property of the given type. The type is part
  // of the tag, so asking with another one would not find the value written by the code under
  // test.
  ULONG Named(const WCHAR* name, ULONG type) {
    ULONG tag = 0;
    bool allocation_failed = false;
    EXPECT_EQ(S_OK, MapiNamedTag(store_, name, type, &tag, &allocation_failed));
    return tag;
  }
  static FILETIME Time(const char* text) { return ParseTimestamp(text); }
  static std::string TextOfTime(FILETIME t) {
    char out[80];
    FormatTimestamp(out, sizeof out, t);
    return out;
  }

  // Reads the mail back into a fresh meeting message.
  std::unique_ptr<NuvLUMMeetingMessage> ReadBack(IMessage* m, HRESULT want = S_OK) {
    // A new message for each read ensures that a value left from an earlier read cannot satisfy a
    // check.
    auto out = std::make_unique<NuvLUMMeetingMessage>(36, 6);
    EXPECT_EQ(want, NuvMapi_GetMeetingProps(nullptr, store_, m, out.get()));
    return out;
  }
};

TEST_F(MeetingProps, RequestWritesItsOrdinaryProperties) {
  auto meeting = Meeting(1);
  // Bit 0x2 of the flags asks for a response and shows up below as PR_RESPONSE_REQUESTED.
  meeting->flags = 0x2;
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, true, 0, 0, meeting.get()));
  EXPECT_EQ(u"Planning", Get(m, PR_SUBJECT_W).text);
  EXPECT_EQ(u"IPM.Schedule.Meeting.Request", Get(m, PR_MESSAGE_CLASS_W).text);
  // 3 is the read bit, 1, from the true argument plus a bit of 2 that is set in any case: the
  // truncated meeting below is written with false and gets 2.
  EXPECT_EQ(3, Get(m, PR_MESSAGE_FLAGS).l);
  // The sender text joins the quoted name and the address in angle brackets, without a space
  // between them.
  EXPECT_EQ(u"\"Ann\"<ann@example.com>", Get(m, PR_SENDER_EMAIL_ADDRESS_W).text);
  EXPECT_EQ(u"Kavro Mail", Get(m, PR_SERVICE_NAME_W).text);
  EXPECT_EQ(FileTimeToU64(Time("Sat, 01 Jan 2005 09:00:00.000")), FileTimeToU64(Get(m, PR_START_DATE).ft));
  EXPECT_EQ(42, Get(m, PR_OWNER_APPT_ID).l);
  EXPECT_EQ(1, Get(m, PR_RESPONSE_REQUESTED).b);
  // A status argument of 0 leaves the property off the mail; it is not stored as 0.
  EXPECT_FALSE(Has(m, PR_MSG_STATUS));
  EXPECT_EQ(0, Get(m, Named(kNuvMeetingAllDayName, PT_BOOLEAN)).b);
  m->Release();
}

TEST_F(MeetingProps, ClassDecidesTheMessageClassAndTheRequestOnlyValues) {
  // Classes 1 and 3 to 6 have message classes of their own. Others, here 2 and 0, fall back to
  // IPM.Note with a warning but still succeed. The owner id and the response request are written
  // for class 1 alone.
  struct Case {
    uint32_t mail_class;
    const char16_t* message_class;
    bool request_values;
  } cases[] = {{1, u"IPM.Schedule.Meeting.Request", true},
               {3, u"IPM.Schedule.Meeting.Resp.Pos", false},
               {4, u"IPM.Schedule.Meeting.Resp.Neg", false},
               {5, u"IPM.Schedule.Meeting.Resp.Tent", false},
               {6, u"IPM.Schedule.Meeting.Canceled", false},
               {2, u"IPM.Note", false},
               {0, u"IPM.Note", false}};
  StartTrace();
  for (const Case& c : cases) {
    auto meeting = Meeting(c.mail_class);
    IMessage* m = NewMail();
    ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
    EXPECT_EQ(std::u16string(c.message_class), Get(m, PR_MESSAGE_CLASS_W).text);
    // The warning ends with the class number, so a line traced for one case does not satisfy the
    // check of another.
    std::string warning = "NuvMapi_SetMeetingProps warning: Unexpected message class - " + std::to_string(c.mail_class);
    EXPECT_EQ(c.message_class == std::u16string(u"IPM.Note"), TraceText().find(warning) != std::string::npos)
        << c.mail_class;
    EXPECT_EQ(c.request_values, Has(m, PR_OWNER_APPT_ID)) << c.mail_class;
    EXPECT_EQ(c.request_values, Has(m, PR_RESPONSE_REQUESTED)) << c.mail_class;
    if (c.request_values) {
      EXPECT_EQ(0, Get(m, PR_RESPONSE_REQUESTED).b) << "flags bit 0x2 not set";
    }
    m->Release();
  }
}

TEST_F(MeetingProps, AllDayEndLosesADayOnTheMailAndGainsItBack) {
  auto meeting = Meeting(1);
  meeting->appointment.alldayevent = true;
  // A one-day event runs from midnight to the next midnight in the message, so its end is 2
  // January. The mail names the last day itself, 1 January, and reading adds the day again.
  ASSERT_TRUE(LumAssignText(&meeting->appointment.startDate, kJan1));
  ASSERT_TRUE(LumAssignText(&meeting->appointment.endDate, kJan2));
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  EXPECT_EQ(kJan1, TextOfTime(Get(m, PR_END_DATE).ft));
  EXPECT_EQ(1, Get(m, Named(kNuvMeetingAllDayName, PT_BOOLEAN)).b);
  auto back = ReadBack(m);
  EXPECT_TRUE(back->appointment.alldayevent);
  EXPECT_EQ(kJan2, TextOf(back->appointment.endDate));
  EXPECT_EQ(kJan1, TextOf(back->appointment.startDate));
  EXPECT_EQ(42, back->appointment.nMeetingContextId);

  // An odd end minute is rounded down to the even one below first.
  SetTime(m, PR_END_DATE, Time("Sat, 01 Jan 2005 00:01:00.000"));
  // 00:01 goes down to 00:00 and then gains the day, which gives midnight of 2 January; without
  // the rounding the result would be a minute late.
  back = ReadBack(m);
  EXPECT_EQ(kJan2, TextOf(back->appointment.endDate));
  m->Release();
}

TEST_F(MeetingProps, WithoutTheFlagAOneMinuteMeetingIsTakenAsAllDay) {
  struct Case {
    const char* start;
    const char* end;  // null: no end date on the mail
    bool all_day;
    const char* end_out;
  } cases[] = {
      {"Mon, 03 Jan 2005 09:00:00.000", "Wed, 05 Jan 2005 09:01:00.000", true, "Thu, 06 Jan 2005 09:00:00.000"},
      {"Mon, 03 Jan 2005 09:00:00.000", "Mon, 03 Jan 2005 10:00:00.000", false, "Mon, 03 Jan 2005 10:00:00.000"},
      {"Mon, 03 Jan 2005 09:00:00.000", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    IMessage* m = NewMail();
    SetTime(m, PR_START_DATE, Time(c.start));
    if (c.end) SetTime(m, PR_END_DATE, Time(c.end));
    auto back = ReadBack(m);
    EXPECT_EQ(c.all_day, back->appointment.alldayevent) << c.start << " " << (c.end ? c.end : "-");
    EXPECT_EQ(c.end_out, TextOf(back->appointment.endDate));
    // These mails have no owner id property, and reading reports that as -1.
    EXPECT_EQ(-1, back->appointment.nMeetingContextId);
    m->Release();
  }
}

TEST_F(MeetingProps, AllDayRecurrenceEndTimeIsShiftedBothWays) {
  auto meeting = Meeting(1, {{"PR_VORLA_END_RECUR_TIME", "98304"}, {"PR_VORLA_TIME_ZONE", "60"}});
  meeting->appointment.alldayevent = true;
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  const ULONG end_recur = Named(u"PR_VORLA_END_RECUR_TIME", PT_LONG);
  // For an all-day meeting 98304 (0x18000) is taken off when writing, so the given value becomes
  // 0.
  EXPECT_EQ(0, Get(m, end_recur).l);
  struct Case {
    LONG stored;
    const char* read;
  } cases[] = {{0, "98304"}, {0x40, "98304"}, {0x41, "98305"}, {0x200, "98816"}};
  for (const Case& c : cases) {
    SetLong(m, end_recur, c.stored);
    auto back = ReadBack(m);
    bool found = false;
    // The property's place in the list is not assumed. The found flag is needed because a loop
    // without a match would otherwise pass without checking anything.
    for (int32_t i = 0; i < back->properties.Count(); ++i) {
      if (TextOf(back->properties[i].name) != "PR_VORLA_END_RECUR_TIME") continue;
      found = true;
      EXPECT_EQ(c.read, TextOf(back->properties[i].value)) << c.stored;
    }
    EXPECT_TRUE(found);
  }
  m->Release();
  // Not all-day: the value is written and read as it is.
  meeting->appointment.alldayevent = false;
  m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  // The tag resolved for the first mail also serves for this one, since both belong to the same
  // store.
  EXPECT_EQ(98304, Get(m, end_recur).l);
  m->Release();
}

TEST_F(MeetingProps, MissingPropertiesAreLeftOffTheMail) {
  // One property of the list is given and the rest are missing, so the trace must warn about the
  // others but not about this one.
  auto meeting = Meeting(1, {{"PR_VORLA_DOW_MASK", "62"}});
  IMessage* m = NewMail();
  StartTrace();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  std::string trace = TraceText();
  // The line about setting a property is traced before the value is looked up, so it appears for a
  // missing one as well, followed by the warning.
  EXPECT_NE(std::string::npos, trace.find("NuvMapi_SetMeetingProps - Setting PR_VORLA_TIME_ZONE\n"));
  EXPECT_NE(std::string::npos, trace.find("Warning appointment property PR_VORLA_TIME_ZONE not found\n"));
  EXPECT_EQ(std::string::npos, trace.find("Warning appointment property PR_VORLA_DOW_MASK not found"));
  EXPECT_FALSE(Has(m, Named(u"PR_VORLA_TIME_ZONE", PT_LONG)));
  EXPECT_FALSE(Has(m, Named(u"PR_VORLA_WHERE", PT_UNICODE))) << "an empty location";
  EXPECT_FALSE(Has(m, Named(u"PR_VORLA_REQUIRED_ATTENDEES", PT_UNICODE)));
  EXPECT_EQ(62, Get(m, Named(u"PR_VORLA_DOW_MASK", PT_LONG)).l);
  EXPECT_TRUE(Has(m, Named(u"PR_VORLA_IS_RECURRING", PT_BOOLEAN))) << "the flags are always written";
  m->Release();
}

TEST_F(MeetingProps, ReadingBuildsThePropertyListInTableOrder) {
  IMessage* m = NewMail();
  SetText(m, Named(u"PR_VORLA_WHERE", PT_UNICODE), u"Room 4");
  SPropValue flag = {};
  flag.ulPropTag = Named(u"PR_VORLA_IS_RECURRING", PT_BOOLEAN);
  flag.Value.b = 1;
  Set(m, flag);
  flag.ulPropTag = Named(u"PR_VORLA_IS_EXCEPTION", PT_BOOLEAN);
  flag.Value.b = 0;
  Set(m, flag);
  SetLong(m, Named(u"PR_VORLA_TIME_ZONE", PT_LONG), -300);
  // The location and the two flags go into fields of the appointment and not into the property
  // list, so the time zone is the single entry left there.
  auto back = ReadBack(m);
  EXPECT_EQ("Room 4", TextOf(back->appointment.location));
  EXPECT_TRUE(back->appointment.recurring);
  EXPECT_FALSE(back->appointment.exception);
  ASSERT_EQ(1, back->properties.Count());
  EXPECT_EQ("PR_VORLA_TIME_ZONE", TextOf(back->properties[0].name));
  EXPECT_EQ("-300", TextOf(back->properties[0].value));

  // An empty global id takes a place with no name and no value.
  SPropValue id = {};
  // Zero-initialised, this is a binary property of length 0: present on the mail but without
  // bytes.
  id.ulPropTag = Named(u"PR_VORLA_GLOBAL_OBJID", PT_BINARY);
  Set(m, id);
  back = ReadBack(m);
  // The id was written last but comes first. The place in the list follows the reader's own table
  // and not the order of writing.
  ASSERT_EQ(2, back->properties.Count());
  EXPECT_TRUE(back->properties[0].name.empty());
  EXPECT_TRUE(back->properties[0].value.empty());
  EXPECT_EQ("PR_VORLA_TIME_ZONE", TextOf(back->properties[1].name));
  m->Release();
}

TEST_F(MeetingProps, PropertiesRoundTripWithTheirTypes) {
  // The time zone appears twice to show which one wins. The order differs on purpose from the one
  // expected after reading.
  auto meeting = Meeting(1, {{"PR_VORLA_OWNER_CRITICAL_CHANGE", "Tue, 07 Jun 2005 14:03:09.250"},
                             {"PR_VORLA_GLOBAL_OBJID", "\x04\x00\x00\x00\x82"},
                             {"PR_VORLA_IS_SILENT", "1"},
                             {"PR_VORLA_TIME_ZONE", "60"},
                             {"PR_VORLA_TIME_ZONE", "999"},
                             {"PR_VORLA_RECUR_TYPE", "2"}});
  ASSERT_TRUE(LumAssignText(&meeting->appointment.location, "Salle \xC3\xA0 c\xC3\xB4t\xC3\xA9"));
  // A global id is raw bytes with NULs inside.
  ASSERT_TRUE(meeting->properties[1].value.Assign("\x04\x00\x00\x00\x82\x00", 6));
  // Travels as a boolean property of its own and comes back in the appointment, so it is not among
  // the pairs compared below.
  meeting->appointment.recurring = true;
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  EXPECT_EQ(u"Salle \u00E0 c\u00F4t\u00E9", Get(m, Named(u"PR_VORLA_WHERE", PT_UNICODE)).text);
  EXPECT_EQ(60, Get(m, Named(u"PR_VORLA_TIME_ZONE", PT_LONG)).l) << "the first of the name counts";
  auto back = ReadBack(m);
  EXPECT_EQ("Salle \xC3\xA0 c\xC3\xB4t\xC3\xA9", TextOf(back->appointment.location));
  EXPECT_TRUE(back->appointment.recurring);
  // Collected as plain text pairs so that names, values and order are compared in one step.
  std::vector<std::pair<std::string, std::string>> got;
  for (int32_t i = 0; i < back->properties.Count(); ++i)
    got.emplace_back(TextOf(back->properties[i].name), TextOf(back->properties[i].value));
  std::vector<std::pair<std::string, std::string>> want = {
      {"PR_VORLA_GLOBAL_OBJID", "\x04"},  // the text form stops at the id's first NUL
      {"PR_VORLA_IS_SILENT", "1"},       {"PR_VORLA_TIME_ZONE", "60"},
      {"PR_VORLA_RECUR_TYPE", "2"},      {"PR_VORLA_OWNER_CRITICAL_CHANGE", "Tue, 07 Jun 2005 14:03:09.250"},
  };
  EXPECT_EQ(want, got);
  // The id's bytes, terminator included, and the appointment's globalID.
  EXPECT_EQ(6u, back->properties[0].value.size());
  // The id comes back in two places, as an entry of the list and in the appointment, and both have
  // to keep the bytes after the first NUL.
  EXPECT_EQ(6u, back->appointment.globalID.size());
  m->Release();
}

TEST_F(MeetingProps, RegressionEmptySenderListIsRefusedBeforeAnythingIsWritten) {
  auto meeting = Meeting(1);
  meeting->appointment.from.Clear();
  IMessage* m = NewMail();
  EXPECT_EQ(E_INVALIDARG, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  // The sender is checked before the first write, so a refused meeting leaves no half-written mail
  // behind.
  EXPECT_FALSE(Has(m, PR_SUBJECT_W));
  EXPECT_FALSE(Has(m, PR_MESSAGE_CLASS_W));
  m->Release();
}

TEST_F(MeetingProps, RegressionLongSenderNameIsShortenedNotRefused) {
  auto meeting = Meeting(1);
  std::string name(300, 'N');
  ASSERT_TRUE(meeting->appointment.from[0].Set(name.c_str(), "SMTP", "ann@example.com"));
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  std::u16string text = Get(m, PR_SENDER_EMAIL_ADDRESS_W).text;
  // The limit includes the terminator, so the longest text is one unit less. Quote, brackets and
  // address take the last 18 units, and the name is cut to make room for them, so the address
  // stays usable.
  EXPECT_EQ(kMapiSenderTextUnits - 1, text.size());
  EXPECT_EQ(u"\"<ann@example.com>", text.substr(text.size() - 18));
  // The shortening concerns the combined text; the name property still has all 300 characters.
  EXPECT_EQ(std::u16string(300, u'N'), Get(m, PR_SENDER_NAME_W).text);
  EXPECT_EQ(u"Planning", Get(m, PR_SUBJECT_W).text) << "the mail is written";
  m->Release();
}

TEST_F(MeetingProps, RegressionCutSubjectKeepsTheTextBeforeTheCut) {
  auto meeting = Meeting(1);
  // Cut by the server inside the é, no terminator: converted by its size.
  ASSERT_TRUE(meeting->appointment.subject.Assign("Caf\xC3", 4));
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
  EXPECT_EQ(u"Caf", Get(m, PR_SUBJECT_W).text);
  m->Release();
}

TEST_F(MeetingProps, TruncatedMeetingCarriesItsStatus) {
  // Class 3 is a response, which shows that size and status do not depend on the meeting being a
  // request.
  auto meeting = Meeting(3);
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 4000, 0x100000, meeting.get()));
  EXPECT_EQ(4000, Get(m, PR_TRUNCATED_SIZE_FIXED).l);
  EXPECT_EQ(0x100000, Get(m, PR_MSG_STATUS).l);
  // Written with false for read, so just the bit of 2 is set and the mail is unread.
  EXPECT_EQ(2, Get(m, PR_MESSAGE_FLAGS).l);
  m->Release();
}

TEST_F(MeetingProps, ScriptedStoreFailuresStopTheOperation) {
  auto meeting = Meeting(1, {{"PR_VORLA_TIME_ZONE", "60"}});
  // The write flag selects the function to fail: writing with SetProps broken or reading with
  // GetProps broken.
  struct Case {
    const char* call;
    int times;
    bool write;
  } cases[] = {{"SetProps", 1, true}, {"GetProps", 1, false}};
  for (const Case& c : cases) {
    IMessage* m = NewMail();
    // Reading needs a mail that already has its properties, so it is written before the failure is
    // armed.
    if (!c.write) {
      ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get()));
    }
    FailNext(c.call, E_FAIL, c.times);
    if (c.write) {
      EXPECT_EQ(E_FAIL, NuvMapi_SetMeetingProps(nullptr, store_, m, false, 0, 0, meeting.get())) << c.times;
      EXPECT_FALSE(Has(m, PR_SUBJECT_W));
    } else {
      auto back = ReadBack(m, E_FAIL);
      // A failed read adds nothing to the list, so a caller does not see a partial meeting.
      EXPECT_EQ(0, back->properties.Count());
    }
    // Clears what is left of the script, so that the second case starts without a failure on
    // SetProps.
    PlatformScriptFailure(c.call, 0);
    m->Release();
  }
}

TEST_F(MeetingProps, EachAllocationFailureIsReturnedWithoutLeaks) {
  // The properties cover a binary and a number, and the location below adds a text, so that
  // several kinds of values are converted while allocations fail.
  auto meeting = Meeting(1, {{"PR_VORLA_GLOBAL_OBJID", "id"}, {"PR_VORLA_TIME_ZONE", "60"}});
  ASSERT_TRUE(LumAssignText(&meeting->appointment.location, "Room"));
  IMessage* source = NewMail();
  // The mail to be read is written in full before failures are switched on. The other mail is just
  // a target and may be left in any state by a failed run.
  ASSERT_EQ(S_OK, NuvMapi_SetMeetingProps(nullptr, store_, source, false, 0, 0, meeting.get()));
  IMessage* target = NewMail();
  std::function<HRESULT()> runs[] = {
      [&] { return NuvMapi_SetMeetingProps(nullptr, store_, target, false, 0, 0, meeting.get()); },
      [&] {
        // Made anew inside the run, so whatever a failed read put into it is freed before the next
        // attempt.
        NuvLUMMeetingMessage back(36, 6);
        return NuvMapi_GetMeetingProps(nullptr, store_, source, &back);
      },
  };
  RunUnderAllocationFailures(runs, 200);
  target->Release();
  source->Release();
}

}  // namespace
}  // namespace mail_test
