// Received meeting requests, responses and cancellations into the Inbox.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "calendar/owner_appt_id_map.h"
#include "mail/mail_store.h"
#include "messages/appointment_message.h"
#include "store_fixture.h"

namespace mail_test {
namespace {

// Feeds meeting messages through Apply and then compares two records of the result: the mail in
// the Inbox and the id's state in the map file. As the cases show, FileState gives 1 for a read
// mail, 2 for an unread one, 3 for a deletion that came before its mail, and 0 when the file does
// not hold the id.
class MeetingInbox : public Dispatch {
 protected:
  // A meeting from Ann to Bob (cc Cy) with a complete body.
  static std::unique_ptr<NuvLUMMeetingMessage> Meeting(int type, uint32_t mail_class, int32_t id, uint32_t flags = 0,
                                                       const char* body = "Agenda") {
    auto m = std::make_unique<NuvLUMMeetingMessage>(type, 6);
    m->mailId = id;
    m->flags = flags;
    NuvLUMAppointment& a = m->appointment;
    FillMeetingFromAnn(&a, mail_class);
    // Set after FillMeetingFromAnn so that this value wins. A meeting therefore has no owner id
    // unless a test gives it one.
    a.nMeetingContextId = TovOwnerApptIdMap::kNoOwnerApptId;
    EXPECT_TRUE(a.to.SetSize(1));
    EXPECT_TRUE(a.to[0].Set("Bob", "SMTP", "bob@example.com"));
    EXPECT_TRUE(a.cc.SetSize(1));
    EXPECT_TRUE(a.cc[0].Set("Cy", "SMTP", "cy@example.com"));
    const uint32_t n = static_cast<uint32_t>(strlen(body));
    if (n) {
      EXPECT_TRUE(a.body.Assign(body, n));
    }
    // A body counts as complete when bodySize equals the bytes held. Tests raise bodySize
    // afterwards to make a meeting look cut short.
    a.bodySize = n;
    return m;
  }
  // The size is the announced one and is independent of the length of data, so an attachment of
  // 500 bytes can be described without holding any of them.
  struct Attachment {
    uint32_t size;
    const char* data;  // "": held on the server
  };
  static void SetAttachments(NuvLUMMeetingMessage* m, const std::vector<Attachment>& list) {
    NuvLUMAttachmentVector& v = m->appointment.attachments;
    ASSERT_TRUE(v.SetSize(static_cast<int32_t>(list.size())));
    for (int32_t i = 0; i < v.Count(); ++i) {
      ASSERT_TRUE(v[i].name.Assign("notes", 5));
      const char* data = list[static_cast<size_t>(i)].data;
      // An empty text leaves the data vector unassigned, which is what marks the attachment as
      // still on the server.
      if (*data) {
        ASSERT_TRUE(v[i].data.Assign(data, static_cast<uint32_t>(strlen(data))));
      }
      v[i].size = list[static_cast<size_t>(i)].size;
    }
  }

  // If the table cannot be opened, the failure is recorded and 0 is returned, so the calling test
  // goes on.
  static ULONG RecipientCount(IMessage* m) {
    IMAPITable* t = nullptr;
    ULONG n = 0;
    EXPECT_EQ(S_OK, m->GetRecipientTable(0, &t));
    if (t) {
      EXPECT_EQ(S_OK, t->GetRowCount(0, &n));
      t->Release();
    }
    return n;
  }
};

TEST_F(MeetingInbox, EachMeetingTypeBecomesAnUnreadInboxMailWithItsClass) {
  struct Case {
    int type;
    uint32_t mail_class;
    const char16_t* message_class;
  } cases[] = {
      {NuvLUMMessageType::NewMeetingRequest, 1, u"IPM.Schedule.Meeting.Request"},
      {NuvLUMMessageType::MeetingResponse, 3, u"IPM.Schedule.Meeting.Resp.Pos"},
      {NuvLUMMessageType::MeetingCancel, 6, u"IPM.Schedule.Meeting.Canceled"},
  };
  // Ids must differ within a test, because a second meeting with the same id is treated as a
  // duplicate. The loop raises the id before use, so the first is 101.
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto m = Meeting(c.type, c.mail_class, ++id);
    bool new_mail = false;
    EXPECT_TRUE(Apply(m.get(), &new_mail));
    EXPECT_TRUE(new_mail);
    // The state in the file and the mail's own read flag, checked below, have to agree: 2 goes
    // with a clear MSGFLAG_READ.
    EXPECT_EQ(2u, FileState(static_cast<uint32_t>(id)));
    IMessage* mail = MappedMail(id);
    ASSERT_NE(nullptr, mail);
    EXPECT_EQ(std::u16string(c.message_class), Get(mail, PR_MESSAGE_CLASS_W).text);
    EXPECT_EQ(u"Planning", Get(mail, PR_SUBJECT_W).text);
    EXPECT_EQ(u"Kavro Mail", Get(mail, PR_SERVICE_NAME_W).text);
    EXPECT_EQ(0, Get(mail, PR_MESSAGE_FLAGS).l & static_cast<LONG>(MSGFLAG_READ));
    EXPECT_EQ(u"Agenda", BodyOf(mail));
    EXPECT_EQ(2u, RecipientCount(mail)) << "to and cc";
    EXPECT_FALSE(Has(mail, PR_MSG_STATUS)) << "a complete meeting";
    mail->Release();
  }
  // The store is kept across the cases, so their three mails add up.
  EXPECT_EQ(3, InboxCount());
  // With kFlagRead the meeting arrives already read, which gives state 1 in the file and a read
  // mail.
  auto read = Meeting(NuvLUMMessageType::NewMeetingRequest, 1, 200, NuvLUMMeetingMessage::kFlagRead);
  EXPECT_TRUE(Apply(read.get()));
  EXPECT_EQ(1u, FileState(200));
  EXPECT_TRUE(MailIsRead(200));
}

TEST_F(MeetingInbox, OwnerIdOfAMeetingWithAGlobalIdGoesIntoTheOwnerIdMapFile) {
  // An owner id is kept when the meeting has both a context id and a global id to file it under.
  // The second case lacks the former and the third the latter.
  struct Case {
    int32_t context_id;
    const char* global_id;
    bool held;
  } cases[] = {
      {42, "GLOBAL-1", true},
      {TovOwnerApptIdMap::kNoOwnerApptId, "GLOBAL-2", false},
      {43, "", false},
  };
  int32_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context_id);
    auto m = Meeting(NuvLUMMessageType::NewMeetingRequest, 1, ++id);
    m->appointment.nMeetingContextId = c.context_id;
    if (*c.global_id) {
      ASSERT_TRUE(m->appointment.globalID.Assign(c.global_id, static_cast<uint32_t>(strlen(c.global_id))));
    }
    ASSERT_TRUE(Apply(m.get()));
    // A second map object reads the same path, which proves that the entry reached the disk. The
    // store's own map is checked separately below.
    TovOwnerApptIdMap file(store->owner_map()->path());
    file.ReadFile();
    NuvCharVector global;
    if (*c.global_id) {
      ASSERT_TRUE(global.Assign(c.global_id, static_cast<uint32_t>(strlen(c.global_id))));
    }
    // A lookup that finds nothing returns kNoOwnerApptId, also for the empty global id of the
    // third case.
    EXPECT_EQ(c.held ? c.context_id : TovOwnerApptIdMap::kNoOwnerApptId, file.GetOwnerApptId(global));
    EXPECT_EQ(c.held ? c.context_id : TovOwnerApptIdMap::kNoOwnerApptId, store->owner_map()->GetOwnerApptId(global));
  }
}

// Status and full size of a meeting cut short: held attachments up to the
// first one with data count, the body's share is (bodySize + 1) x 2.
TEST_F(MeetingInbox, SizesAndStatusOfAMeetingCutShort) {
  // Bit 0x100000 marks a meeting cut short and 0x4000000 is added for held attachments: 500 held
  // bytes and a body of 2 give 500 + 3 x 2 = 506. In "held, then one with data" the 500 are not in
  // the size, which is 6, and the attachment bit is missing. With the data first, no status is
  // written at all. The last row's sum does not fit the property and becomes INT_MAX.
  struct Case {
    const char* name;
    std::string data;
    uint32_t body_size;
    std::vector<Attachment> attachments;
    LONG status;  // 0: not written
    LONG truncated_size;
    std::u16string body;
  } cases[] = {
      {"complete", "Hi", 2, {}, 0, 0, u"Hi"},
      {"body cut short", std::string(200, 'a'), 1000, {}, 0x100000, 1001 * 2, std::u16string(200, u'a')},
      {"no body data yet", "", 1000, {}, 0x100000, 1001 * 2, u"(null)"},
      {"cut mid-sequence", "ab\xF0\x9F", 10, {}, 0x100000, 11 * 2, u"ab"},
      {"attachment held", "Hi", 2, {{500, ""}}, 0x4100000, 500 + 3 * 2, u"Hi"},
      {"held, then one with data", "Hi", 2, {{500, ""}, {3, "abc"}}, 0x100000, 3 * 2, u"Hi"},
      {"first has data", "Hi", 2, {{3, "abc"}, {500, ""}}, 0, 0, u"Hi"},
      {"sizes past 32 bits", "Hi", 2, {{UINT32_MAX, ""}, {UINT32_MAX, ""}}, 0x4100000, INT_MAX, u"Hi"},
  };
  int32_t id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Meeting(NuvLUMMessageType::NewMeetingRequest, 1, ++id, 0, "");
    if (!c.data.empty()) {
      // Assigned with its size because one case ends inside a four-byte sequence; the stored body
      // drops those two bytes and keeps "ab".
      ASSERT_TRUE(m->appointment.body.Assign(c.data.data(), static_cast<uint32_t>(c.data.size())));
    }
    // Replaces the 0 that Meeting set for its empty body, so this has to come after the call to
    // Meeting.
    m->appointment.bodySize = c.body_size;
    SetAttachments(m.get(), c.attachments);
    ASSERT_TRUE(Apply(m.get()));
    IMessage* mail = MappedMail(id);
    ASSERT_NE(nullptr, mail);
    EXPECT_EQ(c.status != 0, Has(mail, PR_MSG_STATUS));
    // Get yields 0 for a property that is absent, so the Has check above is what tells "not
    // written" from a stored 0.
    EXPECT_EQ(c.status, Get(mail, PR_MSG_STATUS).l);
    EXPECT_EQ(c.truncated_size, Get(mail, PR_TRUNCATED_SIZE_FIXED).l);
    EXPECT_EQ(c.body, BodyOf(mail));
    mail->Release();
  }
}

// A received mail's full size is held in 64 bits and clamped where it
// reaches the store's 32-bit property, never wrapped to a negative size.
class ReceivedMail : public MeetingInbox {};
TEST_F(ReceivedMail, RegressionSizesPast32BitsAreClampedNotWrapped) {
  auto m = NewMailMessage(450, 0);
  ASSERT_TRUE(m->email.attachments.SetSize(2));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m->email.attachments[i].name.Assign("big", 3));
    // Two sizes of 4294967295 add up to 8589934590, which would turn into -2 if cut to a signed
    // 32-bit value. No data is assigned, so both count as held on the server.
    m->email.attachments[i].size = UINT32_MAX;
  }
  ASSERT_TRUE(Apply(m.get()));
  // The map entry holds the mail's entry id, which is used here to open the mail itself.
  NuvMailIdEntry* e = store->email_map()->Find(450);
  ASSERT_TRUE(e && !e->IsEmpty());
  IMessage* mail = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, e->Data(), e->Length(), &mail));
  EXPECT_EQ(INT_MAX, Get(mail, PR_TRUNCATED_SIZE_FIXED).l);
  // A received mail gets just 0x100000 here, whereas a meeting with held attachments gets
  // 0x4100000.
  EXPECT_EQ(0x100000, Get(mail, PR_MSG_STATUS).l);
  mail->Release();
}

TEST_F(MeetingInbox, DuplicatesAndPhantomsAsForMail) {
  enum Step { kMeeting, kDelete, kUnread };
  // The steps run in order for a single id, and the expectations describe the state after the last
  // one.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int inbox;
    uint32_t in_file;  // 0: the file does not hold the id
    int news;          // meetings the user hears of
  } cases[] = {
      {"duplicate", {kMeeting, kMeeting}, 1, 2, 1},
      {"deleted before it came (the phantom waits for the sync)", {kDelete, kMeeting}, 0, 3, 0},
      {"unread mark before it came", {kUnread, kMeeting}, 1, 2, 1},
  };
  int32_t id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // Mails of earlier cases stay in the Inbox, so each case compares against the count before its
    // own steps.
    const int before = InboxCount();
    int news = 0;
    for (Step s : c.steps) {
      bool new_mail = false;
      if (s == kMeeting) {
        auto m = Meeting(NuvLUMMessageType::NewMeetingRequest, 1, id);
        // A duplicate, or a meeting deleted beforehand, is still reported as handled; new_mail
        // alone shows that the user is not told of it.
        EXPECT_TRUE(Apply(m.get(), &new_mail));
      } else {
        // A mark for an id that is not there yet succeeds as well, because it is remembered for
        // the mail to come.
        EXPECT_TRUE(Modify(s == kDelete ? NuvLUMMessageType::DeleteMail : NuvLUMMessageType::MarkUnreadMail, id));
      }
      news += new_mail ? 1 : 0;
    }
    EXPECT_EQ(c.inbox, InboxCount() - before);
    EXPECT_EQ(c.in_file, FileState(static_cast<uint32_t>(id)));
    EXPECT_EQ(c.news, news);
  }
}

// A read mark that came before its meeting decides both the mail's read
// flag and the map's state, so the two never disagree.
TEST_F(MeetingInbox, RegressionAReadMarkBeforeTheMeetingIsKeptInTheMap) {
  ASSERT_TRUE(Modify(NuvLUMMessageType::MarkReadMail, 600));
  // The message itself arrives with flags 0, that is unread, so the state 1 below can come just
  // from the earlier mark.
  auto m = Meeting(NuvLUMMessageType::NewMeetingRequest, 1, 600, 0);
  ASSERT_TRUE(Apply(m.get()));
  EXPECT_TRUE(MailIsRead(600));
  EXPECT_EQ(1u, FileState(600));
  // The map in memory is checked beside the file, since later marks work on the former.
  EXPECT_EQ(1u, store->email_map()->Find(600)->state);
}

// A meeting that cannot be written whole, or whose map entry cannot be
// stored, is taken out of the Inbox again and not mapped; the server sends
// it again.
TEST_F(MeetingInbox, FailuresLeaveNeitherMailNorEntry) {
  // Each case breaks a different stage, from the first mark to the map file, and names the trace
  // line for it. The codes in the lines are E_INVALIDARG for the missing sender and access denied
  // for the body. A directory in place of the temporary map file makes storing the map fail once
  // the mail is already written.
  struct Case {
    const char* name;
    void (*arrange)(NuvLUMMeetingMessage* m);
    const char* line;
  } cases[] = {
      {"unfinished mark", [](NuvLUMMeetingMessage*) { FailNext("SetProps", MAPI_E_NO_ACCESS); },
       "Error: (Could not mark the new mail unfinished)"},
      {"no sender", [](NuvLUMMeetingMessage* m) { ASSERT_TRUE(m->appointment.from.SetSize(0)); },
       "Error: Failed to set the meeting request properties 80070057"},
      {"body", [](NuvLUMMeetingMessage*) { FailNext("OpenProperty", MAPI_E_NO_ACCESS); },
       "Error: Failed to set the meeting request body 80070005"},
      {"map file",
       [](NuvLUMMeetingMessage*) { ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\TovMap.bin.tmp", nullptr)); },
       "Error: Could not store email map"},
  };
  StartTrace();
  int32_t id = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Meeting(NuvLUMMessageType::NewMeetingRequest, 1, ++id);
    // Runs after the message is built, since the sender case empties a list that Meeting has
    // filled.
    c.arrange(m.get());
    // Starts as true so that the test notices if a failed Apply does not reset it.
    bool new_mail = true;
    EXPECT_FALSE(Apply(m.get(), &new_mail));
    EXPECT_FALSE(new_mail);
    EXPECT_EQ(0, InboxCount());
    EXPECT_EQ(nullptr, store->email_map()->Find(static_cast<uint32_t>(id)));
    EXPECT_EQ(0u, FileState(static_cast<uint32_t>(id)));
    EXPECT_NE(std::string::npos, TraceText().find(c.line)) << TraceText();
    // All arrangements are undone whichever case ran, so that a leftover failure or directory
    // cannot break the next one.
    PlatformScriptFailure("SetProps", 0);
    PlatformScriptFailure("OpenProperty", 0);
    RemoveDirectoryW(u"\\Kavro Mail\\TovMap.bin.tmp");
  }
}

}  // namespace
}  // namespace mail_test
