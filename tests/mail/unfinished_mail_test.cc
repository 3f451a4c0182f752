// What a stop of the controller in the middle of a received mail leaves,
// and what the next opening of the store makes of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/mail_store.h"
#include "mail/mapi_util.h"
#include "store_fixture.h"

namespace mail_test {
namespace {

class UnfinishedMail : public Dispatch {
 protected:
  ULONG Mark() {
    ULONG tag = 0;
    bool allocation_failed = false;
    EXPECT_EQ(S_OK, MapiNamedTag(store_, u"Kavro Mail:Unfinished", PT_BOOLEAN, &tag, &allocation_failed));
    return tag;
  }
  // A new Inbox mail with a class (or none) and the unfinished mark (or
  // none); its entry id.
  Bytes Leftover(bool with_class, bool marked) {
    IMessage* m = NewMail();
    if (with_class) SetText(m, PR_MESSAGE_CLASS_W, u"IPM.Note");
    if (marked) {
      SPropValue v = {};
      v.ulPropTag = Mark();
      v.Value.b = 1;
      Set(m, v);
    }
    Bytes id = Get(m, PR_ENTRYID).bin;
    m->Release();
    return id;
  }
  bool Exists(const Bytes& id) {
    IMessage* m = nullptr;
    HRESULT hr = NuvMapi_OpenMessage(nullptr, store_, id.data(), static_cast<uint32_t>(id.size()), &m);
    if (m) m->Release();
    return hr == S_OK;
  }
  bool Marked(const Bytes& id) {
    IMessage* m = nullptr;
    EXPECT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, id.data(), static_cast<uint32_t>(id.size()), &m));
    if (!m) return false;
    const bool marked = Get(m, Mark()).b != 0;
    m->Release();
    return marked;
  }
};

// A stop between the mail's first step and its map entry left a mail the
// server sends again; the next opening takes it out, so the Inbox does not
// hold the mail twice. Mapped mails and mail the user keeps stay.
TEST_F(UnfinishedMail, RegressionAMailLeftUnfinishedByAStopIsRemovedAtTheNextOpening) {
  const Bytes marked = Leftover(true, true);
  const Bytes bare = Leftover(false, false);  // stopped before its first property
  const Bytes kept = Leftover(true, false);   // unmapped, but whole
  const Bytes mapped = Leftover(true, true);  // stopped after its entry was stored
  NuvMailIdEntry entry(2);
  ASSERT_TRUE(entry.Initialize(static_cast<uint32_t>(mapped.size()), mapped.data()));
  ASSERT_TRUE(store->email_map()->Add(entry, 7));
  ASSERT_TRUE(store->email_map()->WriteMapFile(store->email_map_path()));
  ASSERT_EQ(4, InboxCount());

  ASSERT_TRUE(Open());
  EXPECT_FALSE(Exists(marked));
  EXPECT_FALSE(Exists(bare));
  EXPECT_TRUE(Exists(kept));
  ASSERT_TRUE(Exists(mapped));
  EXPECT_FALSE(Marked(mapped)) << "a mapped mail is whole";
  EXPECT_EQ(2, InboxCount());
}

TEST_F(UnfinishedMail, AReceivedMailCarriesNoMarkOnceMapped) {
  auto m = NewMailMessage(8, 0);
  ASSERT_TRUE(Apply(m.get()));
  NuvMailIdEntry* e = store->email_map()->Find(8);
  ASSERT_TRUE(e && !e->IsEmpty());
  EXPECT_FALSE(Marked(Bytes(e->Data(), e->Data() + e->Length())));
  ASSERT_TRUE(Open());
  EXPECT_EQ(1, InboxCount()) << "a whole mail stays";
}

// The server sends the rest of a mail cut short again when a stop came
// before it saw it acknowledged: the rest then replaces the first one
// instead of being appended twice.
TEST_F(UnfinishedMail, RegressionTheRestOfAMailSentAgainIsNotAppendedTwice) {
  auto m = NewMailMessage(9, 0, "Hello");
  m->email.bodySize = 11;
  ASSERT_TRUE(Apply(m.get()));
  auto rest = NewMailMessage(9, 0, " world");
  rest->type = NuvLUMMessageType::AttResponse;
  ASSERT_TRUE(Apply(rest.get()));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Apply(rest.get()));
  IMessage* mail = MappedMail(9);
  ASSERT_NE(nullptr, mail);
  EXPECT_EQ(u"Hello world", BodyOf(mail));
  EXPECT_EQ(0, Get(mail, PR_MSG_STATUS).l);
  mail->Release();
}

}  // namespace
}  // namespace mail_test
