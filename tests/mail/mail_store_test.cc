#include "mail/mail_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mail_id_source.h"
#include "foundation/system.h"
#include "mail_fixture.h"
#include "platform/device_fs.h"
#include "platform/registry.h"
#include "platform/shell_box.h"
#include "support/fake_pald_host.h"

namespace mail_test {
namespace {

class CountingIds : public TovPaldMailIdSource {
 public:
  int32_t NextSendMailId() override { return --next_; }
  int32_t next_ = 0;
};

void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class MailStore : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail", nullptr));
  }
  void TearDown() override {
    store.reset();
    MailFixture::TearDown();
  }

  // A fresh store object, opened; the old one is deleted first.
  bool Open() {
    store.reset();
    store.reset(new TovMailStore(nullptr, &host, &ids, nullptr, 300));
    return store->OpenMailStore();
  }

  void WriteHostFile(const std::string& name, const Bytes& bytes) {
    std::ofstream out(root_.HostPath("Kavro Mail/" + name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  bool HostExists(const std::string& name) {
    std::ifstream in(root_.HostPath("Kavro Mail/" + name), std::ios::binary);
    return in.good();
  }

  // A new mail in folder; its entry id.
  Bytes MailIn(IMAPIFolder* folder) {
    IMessage* m = NewMail(folder);
    Bytes id = Get(m, PR_ENTRYID).bin;
    m->Release();
    return id;
  }
  IMAPIFolder* Outbox() {
    IMAPIFolder* f = nullptr;
    EXPECT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_OUTBOX_ENTRYID, &f));
    return f;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  int InboxCount() {
    int n = -1;
    EXPECT_EQ(S_OK, NuvMapi_GetMessageCount(nullptr, inbox_, &n));
    return n;
  }

  FakePaldHost host;
  CountingIds ids;
  std::unique_ptr<TovMailStore> store;
};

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
  ASSERT_TRUE(store->sent_map()->Add(a, static_cast<uint32_t>(-1)));
  ASSERT_TRUE(store->sent_map()->Add(b, static_cast<uint32_t>(-2)));
  store->sent_map()->Find(static_cast<uint32_t>(-1))->marked = 1;
  EXPECT_EQ(2, store->CountSendMail());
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
  EXPECT_EQ(0u, RegReadDword(key, u"SaveSent", 1));
  RegCloseKey(key);
}

}  // namespace
}  // namespace mail_test
