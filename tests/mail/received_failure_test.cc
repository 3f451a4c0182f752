// Received messages with each store allocation failing in turn, retried as
// the server repeats a message it saw unacknowledged: no store object or
// buffer is left behind, a failure leaves no half-built mail or entry, and
// the message that finally goes through leaves the mail whole and once.
#include <gtest/gtest.h>

#include "mail/mapi_recipients.h"
#include "messages/appointment_message.h"
#include "platform/mapi_alloc_control.h"
#include "platform/mapi_control.h"
#include "store_fixture.h"

namespace mail_test {
namespace {

constexpr int kMaxAllocations = 2000;

class ReceivedFailure : public Dispatch {
 protected:
  static std::unique_ptr<NuvLUMEmailMessage> FullMail(int32_t id) {
    auto m = NewMailMessage(id, 0, "Hello");
    m->email.bodySize = 11;  // the rest waits on the server
    EXPECT_TRUE(LumAssignText(&m->email.dateTime, "Mon, 20 Dec 2004 10:00:00.000"));
    EXPECT_TRUE(m->email.from.SetSize(1));
    EXPECT_TRUE(m->email.from[0].Set("Ann", "SMTP", "ann@example.com"));
    EXPECT_TRUE(m->email.to.SetSize(1));
    EXPECT_TRUE(m->email.to[0].Set("Bob", "SMTP", "bob@example.com"));
    EXPECT_TRUE(m->email.cc.SetSize(1));
    EXPECT_TRUE(m->email.cc[0].Set("Cy", "SMTP", "cy@example.com"));
    EXPECT_TRUE(m->email.attachments.SetSize(1));
    EXPECT_TRUE(m->email.attachments[0].name.Assign("notes", 5));
    EXPECT_TRUE(m->email.attachments[0].extension.Assign(".txt", 4));
    m->email.attachments[0].size = 3;  // its data waits on the server
    return m;
  }
  static std::unique_ptr<NuvLUMEmailMessage> Rest(int32_t id) {
    auto m = NewMailMessage(id, 0, " world");
    m->type = NuvLUMMessageType::AttResponse;
    m->email.bodySize = 11;
    EXPECT_TRUE(m->email.attachments.SetSize(1));
    EXPECT_TRUE(m->email.attachments[0].name.Assign("notes", 5));
    EXPECT_TRUE(m->email.attachments[0].extension.Assign(".txt", 4));
    EXPECT_TRUE(m->email.attachments[0].data.Assign("abc", 3));
    m->email.attachments[0].size = 3;
    return m;
  }

  // MAPI buffers live besides the entry ids the e-mail map holds (which
  // come from the same allocator).
  size_t LooseBuffers() {
    size_t ids = 0;
    for (NuvMailIdMap::Node* n = store->email_map()->Head(); n; n = store->email_map()->Next(n))
      if (!n->value.value.IsEmpty()) ++ids;
    return MAPIBufferLiveCount() - ids;
  }

  // Whether the allocation set to fail n allocations ago has failed: if
  // not, one of the next n + 1 fails. Clears the failure either way.
  static bool FailureHit(int n) {
    bool hit = true;
    for (int i = 0; i <= n && hit; ++i) {
      void* p = nullptr;
      if (MAPIAllocateBuffer(1, &p) != S_OK) hit = false;
      if (p) MAPIFreeBuffer(p);
    }
    PlatformFailMapiAllocationAfter(-1);
    return hit;
  }

  // For n = 0, 1, ... until no allocation of the try failed: the message
  // of try n (make(n), each about a mail of its own) applied with the n-th
  // store allocation failing. After each try nothing may be left open or
  // allocated, and failed(n) holds when the try failed; a failed try is
  // then repeated without a failure, as the server does. whole(n) holds in
  // the end. The number of tries (0: the end was not reached).
  template <typename MAKE, typename FAILED, typename WHOLE>
  int EachAllocationFailing(MAKE make, FAILED failed, WHOLE whole) {
    for (int n = 0; n < kMaxAllocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
      auto m = make(n);
      const size_t objects = PlatformMapiLiveObjects();
      const size_t buffers = LooseBuffers();
      PlatformFailMapiAllocationAfter(n);
      const bool ok = Apply(m.get());
      const bool hit = FailureHit(n);
      EXPECT_EQ(objects, PlatformMapiLiveObjects()) << "objects left open";
      EXPECT_EQ(buffers, LooseBuffers()) << "buffers not freed";
      if (!ok) {
        failed(n);
        EXPECT_TRUE(Apply(m.get())) << "the repetition goes through";
      }
      whole(n);
      if (HasFailure()) return 0;
      if (!hit) {
        EXPECT_TRUE(ok) << "nothing failed";
        return n + 1;
      }
    }
    return 0;
  }

  // A failed first try of a new mail id: no mail more, and no entry.
  void ExpectNothingOf(int inbox_before, int32_t id) {
    EXPECT_EQ(inbox_before, InboxCount()) << "a half-built mail stays";
    EXPECT_EQ(nullptr, store->email_map()->Find(static_cast<uint32_t>(id)));
  }
};

TEST_F(ReceivedFailure, RegressionANewMailIsAddedWholeOrNotAtAll) {
  int before = 0;
  const int tries = EachAllocationFailing(
      [&](int n) {
        before = InboxCount();
        return FullMail(100 + n);
      },
      [&](int n) { ExpectNothingOf(before, 100 + n); },
      [&](int n) {
        EXPECT_EQ(before + 1, InboxCount());
        IMessage* mail = MappedMail(100 + n);
        ASSERT_NE(nullptr, mail);
        EXPECT_EQ(u"Lunch", Get(mail, PR_SUBJECT_W).text);
        EXPECT_EQ(u"Hello", BodyOf(mail));
        EXPECT_EQ(0x100000, Get(mail, PR_MSG_STATUS).l);
        mail->Release();
        EXPECT_EQ(2u, FileState(static_cast<uint32_t>(100 + n)));
      });
  EXPECT_GT(tries, 1);
}

TEST_F(ReceivedFailure, TheRestOfAMailGoesInOnceWhateverFailedBefore) {
  const int tries = EachAllocationFailing(
      [&](int n) {
        auto m = FullMail(100 + n);
        EXPECT_TRUE(Apply(m.get()));
        return Rest(100 + n);
      },
      [](int) {},
      [&](int n) {
        IMessage* mail = MappedMail(100 + n);
        ASSERT_NE(nullptr, mail);
        EXPECT_EQ(u"Hello world", BodyOf(mail));
        EXPECT_EQ(0, Get(mail, PR_MSG_STATUS).l);
        mail->Release();
      });
  EXPECT_GT(tries, 1);
}

// The rest of a mail with its attachment data, sent again because its
// acknowledgement was lost (a stop, or a failure after the data went in),
// goes through: the body takes the rest once, the attachment keeps its data.
TEST_F(ReceivedFailure, RegressionTheRestOfAMailSentAgainGoesThroughWithItsAttachments) {
  auto m = FullMail(8);
  ASSERT_TRUE(Apply(m.get()));
  auto rest = Rest(8);
  ASSERT_TRUE(Apply(rest.get()));
  EXPECT_TRUE(Apply(rest.get()));
  IMessage* mail = MappedMail(8);
  ASSERT_NE(nullptr, mail);
  EXPECT_EQ(u"Hello world", BodyOf(mail));
  EXPECT_EQ(0, Get(mail, PR_MSG_STATUS).l);
  IMAPITable* table = nullptr;
  int count = 0;
  ASSERT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, mail, &table, &count));
  EXPECT_EQ(1, count);
  WCHAR* name = nullptr;
  uint8_t* data = nullptr;
  ULONG size = 0;
  ASSERT_EQ(S_OK, NuvMapi_GetAttachmentN(nullptr, mail, table, &name, &data, &size));
  EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(data), size));
  if (name) MAPIFreeBuffer(name);
  if (data) MAPIFreeBuffer(data);
  table->Release();
  mail->Release();
}

TEST_F(ReceivedFailure, RegressionAMeetingIsAddedWholeOrNotAtAll) {
  int before = 0;
  const int tries = EachAllocationFailing(
      [&](int n) {
        before = InboxCount();
        auto meeting = std::make_unique<NuvLUMMeetingMessage>(NuvLUMMessageType::NewMeetingRequest, 6);
        meeting->mailId = 100 + n;
        FillMeetingFromAnn(&meeting->appointment, 1);
        EXPECT_TRUE(LumAssignText(&meeting->appointment.body, "Agenda"));
        meeting->appointment.bodySize = 6;
        return meeting;
      },
      [&](int n) { ExpectNothingOf(before, 100 + n); },
      [&](int n) {
        EXPECT_EQ(before + 1, InboxCount());
        IMessage* mail = MappedMail(100 + n);
        ASSERT_NE(nullptr, mail);
        EXPECT_EQ(u"Agenda", BodyOf(mail));
        mail->Release();
      });
  EXPECT_GT(tries, 1);
}

TEST_F(ReceivedFailure, AReadMarkAndADeleteGoThroughInTheEnd) {
  auto modify = [&](int type, int n) {
    auto m = FullMail(100 + n);
    EXPECT_TRUE(Apply(m.get()));
    auto out = std::make_unique<NuvLUMModifyMessage>(type, 6);
    out->id = 100 + n;
    return out;
  };
  int tries = EachAllocationFailing([&](int n) { return modify(NuvLUMMessageType::MarkReadMail, n); }, [](int) {},
                                    [&](int n) {
                                      EXPECT_TRUE(MailIsRead(static_cast<uint32_t>(100 + n)));
                                      EXPECT_EQ(1u, FileState(static_cast<uint32_t>(100 + n)));
                                    });
  EXPECT_GT(tries, 1);
  // A mail whose delete failed loses its entry all the same; the
  // repetition leaves a phantom then.
  tries = EachAllocationFailing([&](int n) { return modify(NuvLUMMessageType::DeleteMail, 1000 + n); }, [](int) {},
                                [&](int n) {
                                  NuvMailIdEntry* e = store->email_map()->Find(static_cast<uint32_t>(1100 + n));
                                  EXPECT_TRUE(!e || e->IsEmpty());
                                });
  EXPECT_GT(tries, 1);
}

}  // namespace
}  // namespace mail_test
