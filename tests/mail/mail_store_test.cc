/*
 * Tests the mail store against a scripted MAPI store and a temporary device folder, from opening
 * and map files to messages from the server and from the device's own queue. Server messages go in
 * through Apply or Modify, after which the Inbox, the e-mail map in memory and TovMap.bin have to
 * agree. Queued messages go through ProcessMAPIEvent, which reports a server mail id and may give
 * back a message to send. In the e-mail map, state 1 is read, 2 unread and 3 deleted before
 * arrival; an entry without id bytes is a phantom. Calling Open again stands for a restart.
 */
#include "mail/mail_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mail_id_source.h"
#include "foundation/system.h"
#include "store_fixture.h"
#include "platform/device_fs.h"
#include "platform/registry.h"
#include "platform/shell_box.h"
#include "messages/message_classes.h"
#include "support/fake_pald_host.h"
#include "interfaces/store_owner.h"

namespace mail_test {
namespace {


TEST_F(MailStore, OpensWithoutMapFilesWithEmptyMapsAndOneWarningPerFile) {
  StartTrace();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(store->email_map()->IsEmpty());
  EXPECT_TRUE(store->sent_map()->IsEmpty());
  EXPECT_TRUE(store->folder_map()->IsEmpty());
  EXPECT_TRUE(store->appointment_map()->IsEmpty());
  ASSERT_NE(nullptr, store->calendar());
  EXPECT_EQ(300u, store->message_size_limit_kb());
  std::string trace = TraceText();
  for (const char* file : {"TovMap.bin", "TovSent.bin", "TovFolderMap.bin", "TovApptMap.bin"})
    EXPECT_EQ(1u, Count(trace, std::string(file) + " for reading")) << file << "\n" << trace;
  EXPECT_EQ(0u, Count(trace, "Error:")) << trace;
}

TEST_F(MailStore, LoadsMapFilesOfBothLayouts) {
  // Current layout: version word, then key, id length, id bytes, state.
  Bytes current;
  Put32(current, 0x00100000);
  Put32(current, 7);
  Put32(current, 2);
  current.push_back(0xAA);
  current.push_back(0xBB);
  Put32(current, 1);
  Put32(current, 9);  // a phantom delete
  Put32(current, 0);
  Put32(current, 3);
  WriteHostFile("TovMap.bin", current);
  // Older layout: no version word; the state is in the length word's top bits.
  Bytes older;
  Put32(older, 0xFFFFFFFEu);  // send id -2
  // The word is 0x40000003: a state bit at the top and the length 3 in the low bits. Length must
  // come out as 3; a loader that did not mask off the top bits would take a huge length and run
  // past the three id bytes.
  Put32(older, 0x40000000u | 3);
  for (uint8_t b : {1, 2, 3}) older.push_back(b);
  WriteHostFile("TovSent.bin", older);
  Bytes folders;
  Put32(folders, 0x00100000);
  Put32(folders, 12);
  Put32(folders, 1);
  folders.push_back(0x55);
  Put32(folders, 0xFFFFFFFFu);
  WriteHostFile("TovFolderMap.bin", folders);

  ASSERT_TRUE(Open());
  NuvMailIdEntry* mail = store->email_map()->Find(7);
  ASSERT_NE(nullptr, mail);
  EXPECT_EQ(Bytes({0xAA, 0xBB}), Bytes(mail->Data(), mail->Data() + mail->Length()));
  EXPECT_EQ(1u, mail->state);
  NuvMailIdEntry* phantom = store->email_map()->Find(9);
  ASSERT_NE(nullptr, phantom);
  EXPECT_TRUE(phantom->IsEmpty());
  EXPECT_EQ(3u, phantom->state);
  NuvMailIdEntry* sent = store->sent_map()->Find(0xFFFFFFFEu);
  ASSERT_NE(nullptr, sent);
  EXPECT_EQ(3u, sent->Length());
  EXPECT_EQ(0u, sent->marked) << "the sent mark lives in memory only";
  NuvFolderEntry* folder = store->folder_map()->Find(12);
  ASSERT_NE(nullptr, folder);
  EXPECT_EQ(-1, folder->folder);
}

// A failing step stops the opening there with its line; the destructor
// releases what was opened before it (TearDown counts the live objects).
// A damaged map file is kept aside before the map can be written over it;
// the records before the damage load.
TEST_F(MailStore, RegressionADamagedMapFileIsKeptAsideAndWhatReadStays) {
  Bytes damaged;
  Put32(damaged, 0x00100000);
  Put32(damaged, 7);
  Put32(damaged, 1);
  damaged.push_back(0xAA);
  Put32(damaged, 2);
  Put32(damaged, 8);  // a record cut off
  // The record for key 8 claims 40 id bytes and the file ends right here, so the damage shows only
  // after key 7 has been read whole.
  Put32(damaged, 40);
  WriteHostFile("TovMap.bin", damaged);
  StartTrace();
  ASSERT_TRUE(Open());
  EXPECT_NE(nullptr, store->email_map()->Find(7));
  EXPECT_EQ(nullptr, store->email_map()->Find(8));
  EXPECT_FALSE(HostExists("TovMap.bin"));
  ASSERT_TRUE(HostExists("TovMap.bin.bad"));
  std::ifstream bad(root_.HostPath("Kavro Mail/TovMap.bin.bad"), std::ios::binary);
  EXPECT_EQ(damaged, Bytes(std::istreambuf_iterator<char>(bad), std::istreambuf_iterator<char>()));
  std::string trace = TraceText();
  EXPECT_EQ(1u, Count(trace, "1: tid")) << "one line at level 1\n" << trace;
  EXPECT_EQ(1u, Count(trace, "TovMap.bin is damaged")) << trace;
  EXPECT_EQ(0u, Count(trace, "TovSent.bin is damaged")) << "a missing file is no damage";
  ASSERT_TRUE(store->ResetEmailMap());
  EXPECT_TRUE(HostExists("TovMap.bin.bad"));
}

TEST_F(MailStore, AFailingStepStopsTheOpeningThereAndEverythingIsReleased) {
  struct Case {
    const char* line;
    void (*script)();
  } cases[] = {
      {"Failed to initialise MAPI Poll", [] { PlatformSetMapiInitializeResult(MAPI_E_NOT_FOUND); }},
      {"Failed to open the Outbox for polling", [] { FailNext("OpenEntry", MAPI_E_NOT_FOUND); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    StartTrace();
    c.script();
    EXPECT_FALSE(Open());
    // Both scripts are cleared, whichever case armed them; a failure left over would stop the next
    // opening, or the last Open of the test, at the wrong step.
    PlatformSetMapiInitializeResult(S_OK);
    PlatformScriptFailure("OpenEntry", 0);
    EXPECT_EQ(nullptr, store->email_map()) << "no step after the failing one ran";
    store.reset();
    std::string trace = TraceText();
    EXPECT_EQ(1u, Count(trace, c.line)) << trace;
    EXPECT_EQ(0u, Count(trace, "Failed to open the Sent Items")) << trace;
  }
  ASSERT_TRUE(Open()) << "nothing of the failed openings stays in the way";
}

TEST_F(MailStore, CountSendMailSkipsOnlyMailMarkedSentAndCountsItAgainAfterARestart) {
  IMAPIFolder* outbox = Outbox();
  ASSERT_NE(nullptr, outbox);
  Bytes marked = MailIn(outbox);
  Bytes unmarked = MailIn(outbox);
  MailIn(outbox);
  outbox->Release();
  ASSERT_TRUE(Open());
  EXPECT_EQ(3, store->CountSendMail());
  EXPECT_FALSE(store->IsOutboxEmpty());
  NuvMailIdEntry a, b;
  ASSERT_TRUE(a.Initialize(static_cast<uint32_t>(marked.size()), marked.data()));
  ASSERT_TRUE(b.Initialize(static_cast<uint32_t>(unmarked.size()), unmarked.data()));
  // Sent map keys are negative send ids kept as unsigned, so -1 is stored as 0xFFFFFFFF. Only a
  // gets its mark below, so of three Outbox mails CountSendMail leaves out one and gives 2; b is
  // in the map but still counts.
  ASSERT_TRUE(store->sent_map()->Add(a, static_cast<uint32_t>(-1)));
  ASSERT_TRUE(store->sent_map()->Add(b, static_cast<uint32_t>(-2)));
  store->sent_map()->Find(static_cast<uint32_t>(-1))->marked = 1;
  EXPECT_EQ(2, store->CountSendMail());
  // The file keeps both entries but not the mark, so after the reopening the count is back to 3
  // although the map still has 2 entries.
  ASSERT_TRUE(store->sent_map()->WriteMapFile(u"\\Kavro Mail\\TovSent.bin"));
  ASSERT_TRUE(Open());
  EXPECT_EQ(2, store->sent_map()->Count());
  EXPECT_EQ(3, store->CountSendMail()) << "sent marks load cleared";
}

TEST_F(MailStore, AnEmptyOutboxCountsNone) {
  ASSERT_TRUE(Open());
  StartTrace();
  EXPECT_EQ(0, store->CountSendMail());
  EXPECT_TRUE(store->IsOutboxEmpty());
  EXPECT_EQ(0u, Count(TraceText(), "Error:")) << "an empty walk is no error";
}

TEST_F(MailStore, IsInboxEmpty) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(store->IsInboxEmpty());
  MailIn(inbox_);
  EXPECT_FALSE(store->IsInboxEmpty());
}

// Starts with two Inbox mails, one mapped to id 100 and one unknown to the map, plus a phantom
// delete for id 101. ClearInbox may remove only the mapped mail, so InboxCount tells the outcomes
// apart: 2 after No, 1 after Yes.
class ClearInboxTest : public MailStore {
 protected:
  void SetUp() override {
    MailStore::SetUp();
    ASSERT_TRUE(Open());
    mapped_ = MailIn(inbox_);
    MailIn(inbox_);  // not in the map: the user's own
    NuvMailIdEntry mapped(NuvMailIdEntry::kStatePlain), phantom(3);
    ASSERT_TRUE(mapped.Initialize(static_cast<uint32_t>(mapped_.size()), mapped_.data()));
    ASSERT_TRUE(store->email_map()->Add(mapped, 100));
    ASSERT_TRUE(store->email_map()->Add(phantom, 101));
    ASSERT_TRUE(store->email_map()->WriteMapFile(store->email_map_path()));
    ASSERT_TRUE(HostExists("TovMap.bin"));
    // The %s is filled with "Kavro Mail", so the box asks "Clear all mail of Kavro Mail?", which
    // the No test compares in full.
    host.strings[kClearInboxQuestionId] = u"Clear all mail of %s?";
  }
  Bytes mapped_;
};

TEST_F(ClearInboxTest, NoChangesNothing) {
  host.message_box_answer = IDNO;
  store->ClearInbox();
  ASSERT_FALSE(host.calls.empty());
  EXPECT_EQ("ShowMessageBox Clear all mail of Kavro Mail? " + std::to_string(kClearInboxBoxFlags), host.calls.back());
  EXPECT_EQ(2, InboxCount());
  EXPECT_EQ(2, store->email_map()->Count());
  EXPECT_TRUE(HostExists("TovMap.bin"));
}

TEST_F(ClearInboxTest, YesRemovesTheMappedMailsKeepsTheOthersAndDeletesTheMapFile) {
  host.message_box_answer = IDYES;
  store->ClearInbox();
  EXPECT_EQ(1, InboxCount());
  IMessage* m = nullptr;
  EXPECT_NE(S_OK, NuvMapi_OpenMessage(nullptr, store_, mapped_.data(), static_cast<uint32_t>(mapped_.size()), &m));
  if (m) m->Release();
  EXPECT_TRUE(store->email_map()->IsEmpty());
  EXPECT_FALSE(HostExists("TovMap.bin"));
}

// The folder handler keeps a pointer to the e-mail map: a reset must empty
// that same object, never replace it.
TEST_F(ClearInboxTest, RegressionResetEmailMapKeepsTheMapObject) {
  NuvMailIdMap* before = store->email_map();
  EXPECT_TRUE(store->ResetEmailMap());
  EXPECT_EQ(before, store->email_map());
  EXPECT_TRUE(before->IsEmpty());
  EXPECT_FALSE(HostExists("TovMap.bin"));
  EXPECT_TRUE(store->ResetEmailMap()) << "an empty map with no file";
}

// "SaveSent" is read under HKCU "Software\Microsoft\Inbox\Settings"; a
// writer that spelled the key with a leading backslash must reach the same key.
TEST(MailStoreRegistry, RegressionInboxSettingsKeyWithAndWithoutLeadingBackslashIsOneKey) {
  TempDeviceRoot root;
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software\\Microsoft\\Inbox\\Settings", 0, nullptr,
                                           0, 0, nullptr, &key, &disposition));
  ASSERT_EQ(ERROR_SUCCESS, RegWriteDword(key, u"SaveSent", 0));
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", 0, 0, &key));
  // The stored value is 0 and the fallback is 1, so a read that missed the key would give 1 and
  // fail here.
  EXPECT_EQ(0u, RegReadDword(key, u"SaveSent", 1));
  RegCloseKey(key);
}

// ---- Received messages --------------------------------------------------------


// The e-mail map's entries across the server's messages for one mail id,
// whatever their order.
TEST_F(Dispatch, PhantomTable) {
  enum Kind { kNew, kNewRead, kDelete, kRead, kUnread };
  // Each row starts with id 5 unknown. In "read before new" the read mark leaves an entry of state
  // 1 without a mail; the new mail then takes over that entry and is made read, though its own
  // flag says unread. "unread before a new read mail" is the reverse: the earlier mark wins over
  // the message's read flag and the state ends at 2. After a delete that came first, state 3 stays
  // through a new mail or a read mark.
  struct Case {
    const char* name;
    std::vector<Kind> steps;
    int inbox;         // mails in the Inbox after the steps
    uint32_t state;    // map state of id 5 (0: no entry)
    bool mapped;       // the entry has a mail
    uint32_t in_file;  // state of id 5 in the map file (0: not there)
  } cases[] = {
      {"delete before new", {kDelete, kNew}, 0, 3, false, 3},
      {"delete alone", {kDelete}, 0, 3, false, 3},
      {"read before new", {kRead, kNew}, 1, 1, true, 1},
      {"unread before a new read mail", {kUnread, kNewRead}, 1, 2, true, 2},
      {"read alone", {kRead}, 0, 1, false, 1},
      {"read after a phantom delete", {kDelete, kRead}, 0, 3, false, 3},
      {"duplicate new", {kNew, kNew}, 1, 2, true, 2},
      {"delete of a mail", {kNew, kDelete}, 0, 0, false, 0},
      {"read of a mail", {kNew, kRead}, 1, 1, true, 1},
      {"unread of a read mail", {kNewRead, kUnread}, 1, 2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      bool new_mail = false;
      switch (c.steps[i]) {
        case kNew:
        case kNewRead: {
          auto m = NewMailMessage(5, c.steps[i] == kNewRead ? 1 : 0);
          const int before = InboxCount();
          EXPECT_TRUE(Apply(m.get(), &new_mail));
          // In the duplicate row the first mail raises the count from 0 to 1 and is news; the
          // second leaves it at 1, so new_mail has to be false. The same holds for a mail dropped
          // because its delete came first.
          EXPECT_EQ(InboxCount() == before + 1, new_mail) << "only a mail made is news, step " << i;
          break;
        }
        case kDelete:
          EXPECT_TRUE(Modify(NuvLUMMessageType::DeleteMail, 5));
          break;
        case kRead:
          EXPECT_TRUE(Modify(NuvLUMMessageType::MarkReadMail, 5));
          break;
        case kUnread:
          EXPECT_TRUE(Modify(NuvLUMMessageType::MarkUnreadMail, 5));
          break;
      }
    }
    EXPECT_EQ(c.inbox, InboxCount());
    NuvMailIdEntry* e = store->email_map()->Find(5);
    EXPECT_EQ(c.state, e ? e->state : 0u);
    EXPECT_EQ(c.mapped, e && !e->IsEmpty());
    // Looks at TovMap.bin and not at memory, so each change must be stored by the time its message
    // has been applied.
    EXPECT_EQ(c.in_file, FileState(5));
    if (c.mapped) {
      EXPECT_EQ(c.state == 1, MailIsRead(5));
    }
    // Clean slate for the next case.
    store->ClearInbox();
    // ClearInbox asks first, so the answer is IDYES for this call and then goes back to 1. The
    // next case uses id 5 again and needs an empty Inbox and map to start from.
    host.message_box_answer = IDYES;
    store->ClearInbox();
    host.message_box_answer = 1;
    ASSERT_EQ(0, InboxCount());
    ASSERT_TRUE(store->email_map()->IsEmpty());
  }
}

// Sizes and status of a received mail cut short, and of its body text.
TEST_F(Dispatch, NewMailSizesAndStatus) {
  // A body is cut short when fewer bytes arrived than body_size says, counted in UTF-8 bytes and
  // not characters, so the four-byte character with size 4 is complete. The truncated size takes
  // two bytes for each UTF-16 unit held plus one more unit, and two for each byte still to come.
  // The first row gives 201 * 2 + 800 * 2 = 2002. In the last row 4 of 10 bytes came but only "ab"
  // is whole: 3 * 2 + 6 * 2 = 18, so the two dropped bytes do not count as still to come.
  struct Case {
    const char* name;
    std::string data;
    uint32_t body_size;
    ULONG status;
    LONG truncated_size;  // 0: not truncated
    std::u16string body;
  } cases[] = {
      {"truncated body", std::string(200, 'a'), 1000, 0x100000, (200 + 1) * 2 + 800 * 2, std::u16string(200, u'a')},
      {"complete body", "Hi", 2, 0, 0, u"Hi"},
      {"a four-byte character", "\xF0\x9F\x98\x80", 4, 0, 0, u"\U0001F600"},
      {"a cut mid-sequence", "ab\xF0\x9F", 10, 0x100000, (2 + 1) * 2 + 6 * 2, u"ab"},
  };
  int32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewMailMessage(++id, 0, "");
    ASSERT_TRUE(m->email.body.Assign(c.data.data(), static_cast<uint32_t>(c.data.size())));
    m->email.bodySize = c.body_size;
    ASSERT_TRUE(Apply(m.get()));
    NuvMailIdEntry* e = store->email_map()->Find(static_cast<uint32_t>(id));
    ASSERT_TRUE(e && !e->IsEmpty());
    IMessage* mail = nullptr;
    ASSERT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, e->Data(), e->Length(), &mail));
    EXPECT_EQ(static_cast<LONG>(c.status), Get(mail, PR_MSG_STATUS).l);
    EXPECT_EQ(c.truncated_size, Get(mail, PR_TRUNCATED_SIZE_FIXED).l);
    WCHAR* text = nullptr;
    ULONG bytes = 0;
    EXPECT_EQ(S_OK, NuvMapi_GetBody(nullptr, mail, &text, &bytes));
    EXPECT_EQ(c.body, Text(text));
    if (text) MAPIFreeBuffer(text);
    mail->Release();
  }
}

// The rest of a mail cut short completes it; a held body that is only the
// empty-body marker counts as empty, so the rest is the whole body.
TEST_F(Dispatch, RegressionAttResponseCompletesTheMailAlsoAfterAnEmptyBody) {
  struct Case {
    const char* name;
    const char* held;
    const char* rest;
    std::u16string body;
  } cases[] = {
      {"held part", "Hello", " world", u"Hello world"},
      {"empty body marker", "", "abcde", u"abcde"},
  };
  int32_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made as a read mail on purpose: the check at the end that the completed mail shows unread
    // would otherwise hold without any change.
    auto m = NewMailMessage(++id, 1, c.held);
    m->email.bodySize = 11;
    ASSERT_TRUE(Apply(m.get()));
    auto rest = NewMailMessage(id, 0, c.rest);
    rest->type = NuvLUMMessageType::AttResponse;
    EXPECT_TRUE(Apply(rest.get()));
    NuvMailIdEntry* e = store->email_map()->Find(static_cast<uint32_t>(id));
    ASSERT_TRUE(e);
    IMessage* mail = nullptr;
    ASSERT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, e->Data(), e->Length(), &mail));
    WCHAR* text = nullptr;
    ULONG bytes = 0;
    EXPECT_EQ(S_OK, NuvMapi_GetBody(nullptr, mail, &text, &bytes));
    EXPECT_EQ(c.body, Text(text));
    if (text) MAPIFreeBuffer(text);
    EXPECT_EQ(0, Get(mail, PR_MSG_STATUS).l);
    EXPECT_EQ(0, Get(mail, PR_MESSAGE_FLAGS).l & static_cast<LONG>(MSGFLAG_READ)) << "complete mail shows unread";
    mail->Release();
  }
  auto unknown = NewMailMessage(99, 0, "x");
  unknown->type = NuvLUMMessageType::AttResponse;
  EXPECT_TRUE(Apply(unknown.get())) << "a mail not in the map is ignored";
}

TEST_F(Dispatch, NewMailOfAnotherIdIsItsOwnMailAndUnknownTypesFail) {
  auto a = NewMailMessage(1, 0);
  auto b = NewMailMessage(2, 0);
  EXPECT_TRUE(Apply(a.get()));
  EXPECT_TRUE(Apply(b.get()));
  EXPECT_EQ(2, InboxCount());
  EXPECT_EQ(2u, FileState(1));
  EXPECT_EQ(2u, FileState(2));
  // 99 is no type the dispatcher knows. Here that is a failure, while ProcessMAPIEvent accepts an
  // unknown type and sends nothing.
  NuvLUMModifyMessage odd(99, 6);
  EXPECT_FALSE(Apply(&odd));
}

// A mail without any sender is still added: refusing it would lose it for
// good, since the server does not send it again.
TEST_F(Dispatch, RegressionNewMailWithoutSenderIsAdded) {
  auto m = NewMailMessage(8, 0);
  ASSERT_EQ(0, m->email.from.Count());
  EXPECT_TRUE(Apply(m.get()));
  EXPECT_EQ(1, InboxCount());
  EXPECT_EQ(2u, FileState(8));
}

// A mail whose map entry cannot be stored is taken out of the Inbox again,
// so the server's repetition finds no half-built mail without its entry.
TEST_F(Dispatch, RegressionAMailWhoseEntryCannotBeStoredIsRemoved) {
  // A folder where the map file goes keeps its temp file from being made.
  ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\TovMap.bin.tmp", nullptr));
  auto m = NewMailMessage(9, 0);
  bool new_mail = true;
  EXPECT_FALSE(Apply(m.get(), &new_mail));
  EXPECT_FALSE(new_mail);
  EXPECT_EQ(0, InboxCount());
  EXPECT_EQ(nullptr, store->email_map()->Find(9));
}

// With the Inbox empty, only entries whose mail is gone for good are
// forgotten: phantoms still owed to the server and mails that live on in
// another folder (a user delete still queued) stay.
TEST_F(Dispatch, RegressionAnEmptyInboxForgetsOnlyVanishedMails) {
  IMAPIFolder* outbox = Outbox();
  ASSERT_NE(nullptr, outbox);
  Bytes elsewhere = MailIn(outbox);
  outbox->Release();
  Bytes gone = MailIn(inbox_);
  // Making a mail and removing it yields an id of the right form that opens nothing, which is what
  // entry 2 needs.
  ASSERT_EQ(S_OK, NuvMapi_RemoveMessage(nullptr, inbox_, gone.data(), static_cast<uint32_t>(gone.size())));
  NuvMailIdEntry a(1), b(2), phantom(3);
  ASSERT_TRUE(a.Initialize(static_cast<uint32_t>(elsewhere.size()), elsewhere.data()));
  ASSERT_TRUE(b.Initialize(static_cast<uint32_t>(gone.size()), gone.data()));
  ASSERT_TRUE(store->email_map()->Add(a, 1));
  ASSERT_TRUE(store->email_map()->Add(b, 2));
  ASSERT_TRUE(store->email_map()->Add(phantom, 3));
  ASSERT_TRUE(store->email_map()->WriteMapFile(store->email_map_path()));
  ASSERT_TRUE(store->IsInboxEmpty());

  // Applying a new mail sets off the clearing of stale entries. Id 3 has a phantom delete, so its
  // mail is dropped and the Inbox stays empty. Entry 2 must then be gone from memory and file,
  // while entry 1 is still in both.
  auto m = NewMailMessage(3, 0);  // the delete came first: dropped
  EXPECT_TRUE(Apply(m.get()));
  EXPECT_EQ(0, InboxCount());
  EXPECT_NE(nullptr, store->email_map()->Find(1));
  EXPECT_EQ(nullptr, store->email_map()->Find(2));
  EXPECT_EQ(1u, FileState(1));
  EXPECT_EQ(0u, FileState(2));
}

// A mail deleted on the server before it arrived is dropped; a stop before
// its acknowledgement makes the server send it again, and it is dropped
// again. The next sync takes the phantom out.
TEST_F(Dispatch, RegressionAMailDeletedBeforeItArrivedStaysDroppedWhenSentAgain) {
  ASSERT_TRUE(Modify(NuvLUMMessageType::DeleteMail, 5));
  auto m = NewMailMessage(5, 0);
  bool new_mail = true;
  EXPECT_TRUE(Apply(m.get(), &new_mail));
  EXPECT_FALSE(new_mail);
  ASSERT_TRUE(Open()) << "stopped before the acknowledgement";
  EXPECT_TRUE(Apply(m.get(), &new_mail));
  EXPECT_FALSE(new_mail);
  EXPECT_EQ(0, InboxCount());
  NuvLUMMessage* out = nullptr;
  int32_t id = 0;
  // RequestSync is what purges the phantoms. The queued message is handed over and not freed here;
  // the caller deletes just the message that comes back in out.
  ASSERT_TRUE(store->ProcessMAPIEvent(new NuvLUMSyncMessage(NuvLUMMessageType::RequestSync, 6), &id, &out));
  delete out;
  EXPECT_EQ(nullptr, store->email_map()->Find(5));
  EXPECT_EQ(0u, FileState(5));
}

// A read mark that came before its mail is stored at once: after a stop
// the mail still arrives read.
TEST_F(Dispatch, RegressionAReadMarkBeforeItsMailOutlivesAStop) {
  ASSERT_TRUE(Modify(NuvLUMMessageType::MarkReadMail, 9));
  // No sync or explicit write comes between the mark and this reopening, so the state can only
  // come from the file written while the mark was applied. The mail itself is sent as unread.
  ASSERT_TRUE(Open());
  auto m = NewMailMessage(9, 0);
  EXPECT_TRUE(Apply(m.get()));
  EXPECT_EQ(1u, FileState(9));
  EXPECT_TRUE(MailIsRead(9));
}

// A read mark that came before its mail outlives a first try of the mail
// whose entry cannot be stored: the repetition is made read.
TEST_F(Dispatch, RegressionAReadMarkWaitingForItsMailOutlivesAFailedEntry) {
  ASSERT_TRUE(Modify(NuvLUMMessageType::MarkReadMail, 9));
  ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\TovMap.bin.tmp", nullptr));
  auto m = NewMailMessage(9, 0);
  EXPECT_FALSE(Apply(m.get()));
  // With the folder gone the temp file can be made again. The failed try must have put the entry
  // back to state 1 without an id: had it been dropped, the repetition would be made unread, and
  // had it kept the id, it would point at the mail taken out again.
  ASSERT_TRUE(RemoveDirectoryW(u"\\Kavro Mail\\TovMap.bin.tmp"));
  NuvMailIdEntry* e = store->email_map()->Find(9);
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(e->IsEmpty());
  EXPECT_EQ(1u, e->state);
  EXPECT_TRUE(Apply(m.get()));
  EXPECT_EQ(1, InboxCount());
  EXPECT_EQ(1u, FileState(9));
  EXPECT_TRUE(MailIsRead(9));
}

TEST_F(Dispatch, DeleteOfAMailThatCannotBeOpenedFailsAndKeepsNothing) {
  auto m = NewMailMessage(4, 0);
  ASSERT_TRUE(Apply(m.get()));
  FailNext("OpenEntry", MAPI_E_NO_ACCESS, 5);
  EXPECT_FALSE(Modify(NuvLUMMessageType::DeleteMail, 4));
  PlatformScriptFailure("OpenEntry", 0);
  EXPECT_EQ(nullptr, store->email_map()->Find(4)) << "the entry goes in every case";
}

// Adds the Messages folder, where a message the store queues shows up as a file, so QueuedFiles
// tells whether a server message was passed on to the queue.
class DispatchOthers : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr));
  }
  size_t QueuedFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.HostPath("Kavro Mail/Messages"))) {
      (void)e;
      ++n;
    }
    return n;
  }
};

TEST_F(DispatchOthers, SettingsSyncMarkersAndServerTextGoWhereTheyBelong) {
  NuvLUMPropertiesMessage settings(NuvLUMMessageType::UserSetting, 6);
  EXPECT_TRUE(Apply(&settings));
  // From here the owner refuses to store settings. UserSetting returns that failure, but
  // Provisioning still counts as applied and just leaves out SendClientCapabilities. That call
  // comes once storing succeeds again, which is why the expected list has four StoreUserSettings
  // entries and one SendClientCapabilities.
  owner.settings_result = false;
  EXPECT_FALSE(Apply(&settings)) << "the settings' own result";
  NuvLUMPropertiesMessage provisioning(NuvLUMMessageType::Provisioning, 6);
  EXPECT_TRUE(Apply(&provisioning)) << "no ack without stored settings, still applied";
  owner.settings_result = true;
  EXPECT_TRUE(Apply(&provisioning));
  NuvLUMSyncMessage inbox_done(NuvLUMMessageType::InboxSyncDone, 6);
  EXPECT_TRUE(Apply(&inbox_done));
  EXPECT_EQ((std::vector<std::string>{"StoreUserSettings 7", "StoreUserSettings 7", "StoreUserSettings 44",
                                      "StoreUserSettings 44", "SendClientCapabilities 45", "InboxSyncDone"}),
            owner.calls);

  // A sync request from the server is not answered inside Apply: it becomes a queued file, and
  // ProcessMAPIEvent makes the BeginSync message when the request comes out of the queue.
  // CalendarSyncDone takes the same way, so the count goes from 1 to 2.
  NuvLUMSyncMessage request(NuvLUMMessageType::RequestSync, 6);
  EXPECT_TRUE(Apply(&request));
  EXPECT_EQ(1u, QueuedFiles()) << "the request comes back through the queue";
  NuvLUMModifyMessage calendar_done(NuvLUMMessageType::CalendarSyncDone, 6);
  EXPECT_TRUE(Apply(&calendar_done));
  EXPECT_EQ(2u, QueuedFiles());
}

TEST_F(DispatchOthers, ServerTextShowsAtMost255Bytes) {
  NuvLUMArrayMessage text(NuvLUMMessageType::DisplayMessage, 6);
  std::string long_text(300, 'x');
  ASSERT_TRUE(text.data.Assign(long_text.data(), 300));
  // Earlier calls are dropped so that the count of 1 and index 0 mean this message alone. Of the
  // 300 bytes sent 255 are shown; the rest is cut and the message still counts as applied.
  host.calls.clear();
  EXPECT_TRUE(Apply(&text));
  ASSERT_EQ(1u, host.calls.size());
  EXPECT_EQ("ShowMessageBox " + std::string(255, 'x') + " " + std::to_string(MB_ICONINFORMATION), host.calls[0]);
}

// A byte the device code page lacks costs only itself: the text around it
// is shown, never a count from a failed conversion.
TEST_F(DispatchOthers, RegressionServerTextWithAnUnmappedByteKeepsTheRest) {
  NuvLUMArrayMessage text(NuvLUMMessageType::DisplayMessage, 6);
  // The literal is split because a hex escape takes in every hex digit after it, and c and d are
  // hex digits. The five bytes are a, b, 0x81, c and d, and only 0x81 drops out.
  ASSERT_TRUE(text.data.Assign("ab\x81" "cd", 5));
  host.calls.clear();
  EXPECT_TRUE(Apply(&text));
  ASSERT_EQ(1u, host.calls.size());
  EXPECT_EQ("ShowMessageBox abcd " + std::to_string(MB_ICONINFORMATION), host.calls[0]);
}

// ---- Queued messages ----------------------------------------------------------

class MapiEvent : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    // Mail 20 read (state 1), mail 21 unread (state 2).
    for (int32_t id : {20, 21}) {
      auto m = NewMailMessage(id, id == 20 ? 1 : 0);
      ASSERT_TRUE(Apply(m.get()));
    }
  }
  // Builds a message as the queue delivers it, with the mail named by its MAPI entry id and not
  // its server id. A mail_id of 0 gives no items. An id without a map entry, such as -1 (looked up
  // as 0xFFFFFFFF), leaves the one item empty. The result belongs to the caller until it is passed
  // to ProcessMAPIEvent.
  NuvLUMMessage* Control(int type, int32_t mail_id) {
    NuvLUMMultiArrayMessage* m = new NuvLUMMultiArrayMessage(type, 6);
    if (mail_id != 0) {
      NuvMailIdEntry* e = store->email_map()->Find(static_cast<uint32_t>(mail_id));
      EXPECT_TRUE(m->items.SetSize(1));
      if (e) {
        EXPECT_TRUE(m->items[0].Assign(e->Data(), e->Length()));
      }
    }
    return m;
  }
};

TEST_F(MapiEvent, Table) {
  // A detected change goes to the server only if the map does not have it yet: ReadDetected for
  // mail 21 at state 2 sends MarkReadMail, but for mail 20 at state 1 it sends nothing. The id is
  // reported in both cases. Rows with no mail to find report 0 and still return true.
  struct Case {
    const char* name;
    int type;
    int32_t mail_id;   // 0: no strings; -1: one empty string
    int sent_type;     // 0: nothing sent
    int32_t reported;  // the server mail id reported
  } cases[] = {
      {"ReadDetected at state 1", NuvLUMMessageType::ReadDetected, 20, 0, 20},
      {"ReadDetected at state 2", NuvLUMMessageType::ReadDetected, 21, NuvLUMMessageType::MarkReadMail, 21},
      {"UnreadDetected at state 2", NuvLUMMessageType::UnreadDetected, 21, 0, 21},
      {"UnreadDetected at state 1", NuvLUMMessageType::UnreadDetected, 20, NuvLUMMessageType::MarkUnreadMail, 20},
      {"DeleteDetected", NuvLUMMessageType::DeleteDetected, 21, NuvLUMMessageType::DeleteMail, 21},
      {"DeleteDetected unmapped", NuvLUMMessageType::DeleteDetected, 77, 0, 0},
      {"DeleteDetected without strings", NuvLUMMessageType::DeleteDetected, 0, 0, 0},
      {"DeleteDetected with an empty string", NuvLUMMessageType::DeleteDetected, -1, 0, 0},
      {"unknown type", 99, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NuvLUMMessage* queued = Control(c.type, c.mail_id);
    // A value no row expects, so a reported 0 shows that the call wrote it.
    int32_t id = -5;
    NuvLUMMessage* out = nullptr;
    EXPECT_TRUE(store->ProcessMAPIEvent(queued, &id, &out));
    EXPECT_EQ(c.reported, id);
    if (c.sent_type == 0) {
      EXPECT_EQ(nullptr, out);
    } else {
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(c.sent_type, out->type);
      EXPECT_EQ(6, out->version);
      EXPECT_EQ(c.reported, static_cast<NuvLUMModifyMessage*>(out)->id);
    }
    delete out;
  }
  EXPECT_EQ(1u, store->email_map()->Find(20)->state) << "the state changes when the send completes";
  EXPECT_EQ(2u, store->email_map()->Find(21)->state);
}

TEST_F(MapiEvent, PassThroughOwnershipAndSyncMarkers) {
  NuvLUMMessage* settings = new NuvLUMPropertiesMessage(NuvLUMMessageType::UserSetting, 6);
  int32_t id = 0;
  NuvLUMMessage* out = nullptr;
  EXPECT_TRUE(store->ProcessMAPIEvent(settings, &id, &out));
  EXPECT_EQ(settings, out) << "the queued message itself is sent";
  // This is the queued object itself, so deleting settings as well would free it twice.
  delete out;

  // CalendarSyncDone ends on the device: the owner is told and nothing is sent. OutboxSyncDone
  // below does go out, as a message of the same type.
  EXPECT_TRUE(store->ProcessMAPIEvent(new NuvLUMModifyMessage(NuvLUMMessageType::CalendarSyncDone, 6), &id, &out));
  EXPECT_EQ(nullptr, out);
  ASSERT_FALSE(owner.calls.empty());
  EXPECT_EQ("CalendarSyncDone", owner.calls.back());

  EXPECT_TRUE(store->ProcessMAPIEvent(new NuvLUMMessage(NuvLUMMessageType::OutboxSyncDone, 6), &id, &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(NuvLUMMessageType::OutboxSyncDone, out->type);
  delete out;
}

TEST_F(MapiEvent, BeginSyncPurgesPhantomsAndReportsMailsUnreadAndFolders) {
  auto m = NewMailMessage(22, 0);  // a second unread mail
  ASSERT_TRUE(Apply(m.get()));
  // Neither id has a mail: 30 becomes a phantom delete and 31 a waiting read mark. The sync must
  // leave both out of its lists and take them out of the map, since the server is told only of
  // mails that are there.
  ASSERT_TRUE(Modify(NuvLUMMessageType::DeleteMail, 30));
  ASSERT_TRUE(Modify(NuvLUMMessageType::MarkReadMail, 31));
  NuvFolderEntry folder;
  ASSERT_TRUE(folder.Initialize(1, "\x01", -1));
  ASSERT_TRUE(store->folder_map()->Add(folder, 4));
  host.calls.clear();
  int32_t id = 0;
  NuvLUMMessage* out = nullptr;
  EXPECT_TRUE(store->ProcessMAPIEvent(new NuvLUMSyncMessage(NuvLUMMessageType::RequestSync, 6), &id, &out));
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(NuvLUMMessageType::BeginSync, out->type);
  NuvLUMSyncMessage* sync = static_cast<NuvLUMSyncMessage*>(out);
  auto all = [](const NuvIntVector& v) {
    std::vector<int32_t> r;
    for (int32_t i = 0; i < v.Count(); ++i) r.push_back(v[i]);
    return r;
  };
  // The first list holds the ids of the mapped mails, the second those at state 2 and the third
  // the folder map keys. Mail 20 is read and so is not in the second. The comparison is exact, so
  // the ascending order counts too.
  EXPECT_EQ((std::vector<int32_t>{20, 21, 22}), all(sync->first));
  EXPECT_EQ((std::vector<int32_t>{21, 22}), all(sync->second));
  EXPECT_EQ((std::vector<int32_t>{4}), all(sync->third));
  EXPECT_EQ(0u, FileState(30)) << "phantoms are gone from the file";
  EXPECT_EQ(nullptr, store->email_map()->Find(31));
  ASSERT_FALSE(host.calls.empty());
  EXPECT_EQ("AddLogLineById 30125", host.calls.front());
  delete out;
}

// The user marks a mail cut short for download, the request goes once,
// and the server's rest completes the mail and ends the request.
TEST_F(MapiEvent, AttRequestThenAttResponseCompleteAMail) {
  auto m = NewMailMessage(70, 0, "Hé");
  // Declares more bytes than are sent, which makes this a mail cut short. "Hé" is two characters
  // but three UTF-8 bytes, so the request below must ask for 2 * 3 = 6.
  m->email.bodySize = 100;
  ASSERT_TRUE(Apply(m.get()));
  NuvMailIdEntry* e = store->email_map()->Find(70);
  ASSERT_TRUE(e);
  IMessage* mail = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, e->Data(), e->Length(), &mail));
  // Keeps the cut-short status 0x100000 and adds 0x1000, the user's download mark. Without that
  // mark the request counts as withdrawn, as in the next test, and nothing is sent.
  SetLong(mail, PR_MSG_STATUS, 0x100000 | 0x1000);
  int32_t id = 0;
  NuvLUMMessage* out = nullptr;
  EXPECT_TRUE(store->ProcessMAPIEvent(Control(NuvLUMMessageType::AttRequestDetected, 70), &id, &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(NuvLUMMessageType::AttRequest, out->type);
  EXPECT_EQ(70, static_cast<NuvLUMEmailMessage*>(out)->mailId);
  EXPECT_EQ(2u * 3u, static_cast<NuvLUMEmailMessage*>(out)->email.bodySize) << "twice the held UTF-8 bytes";
  delete out;
  EXPECT_TRUE(store->email_map()->IsDownloadRequested(*e));
  EXPECT_TRUE(store->ProcessMAPIEvent(Control(NuvLUMMessageType::AttRequestDetected, 70), &id, &out));
  EXPECT_EQ(nullptr, out) << "asked once";

  auto rest = NewMailMessage(70, 0, " there");
  rest->type = NuvLUMMessageType::AttResponse;
  EXPECT_TRUE(Apply(rest.get()));
  // The response has to clear the flag, or a later request for this mail would be taken for one
  // already sent.
  EXPECT_FALSE(store->email_map()->IsDownloadRequested(*e));
  WCHAR* text = nullptr;
  ULONG bytes = 0;
  EXPECT_EQ(S_OK, NuvMapi_GetBody(nullptr, mail, &text, &bytes));
  EXPECT_EQ(u"H\u00e9 there", Text(text));
  if (text) MAPIFreeBuffer(text);
  mail->Release();
}

TEST_F(MapiEvent, AWithdrawnDownloadSendsNothing) {
  auto m = NewMailMessage(71, 0, "x");
  m->email.bodySize = 100;
  ASSERT_TRUE(Apply(m.get()));
  NuvMailIdEntry* e = store->email_map()->Find(71);
  ASSERT_TRUE(e);
  // The map says a request is out, but the mail's status lacks 0x1000, as when the user took the
  // mark back. The event then sends nothing and clears the flag, so a mark set later can lead to a
  // new request.
  store->email_map()->SetDownloadRequested(*e, true);
  int32_t id = 0;
  NuvLUMMessage* out = nullptr;
  EXPECT_TRUE(store->ProcessMAPIEvent(Control(NuvLUMMessageType::AttRequestDetected, 71), &id, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_FALSE(store->email_map()->IsDownloadRequested(*e));
}

}  // namespace
}  // namespace mail_test
