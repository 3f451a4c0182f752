// The mail store over the fixture's message store, with a recording owner,
// a counting send-id source and the fake host; Dispatch opens it and applies
// server messages.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mail_id_source.h"
#include "interfaces/store_owner.h"
#include "mail/mail_store.h"
#include "mail_fixture.h"
#include "messages/message_classes.h"
#include "platform/device_fs.h"
#include "support/fake_pald_host.h"

namespace mail_test {

// Gives tests a mail store whose surroundings they can inspect. A message goes through Apply into
// the store's ProcessLUMMessage, and its effects are read back from the owner's call list, the id
// map in memory or on file, or the MAPI messages themselves. Calling Open again in a test acts as
// a restart: the store object is new, while the host, owner and id source carry on.
class CountingIds : public TovPaldMailIdSource {
 public:
  // The decrement comes first, so the ids are -1, -2 and so on, and the count goes on across Open.
  int32_t NextSendMailId() override { return --next_; }
  int32_t next_ = 0;
};

class FakeOwner : public TovMailStoreOwner {
 public:
  bool StoreUserSettings(NuvLUMPropertiesMessage* m) override {
    calls.push_back("StoreUserSettings " + std::to_string(m->type));
    return settings_result;
  }
  bool SendClientCapabilities(int type) override {
    calls.push_back("SendClientCapabilities " + std::to_string(type));
    return true;
  }
  void InboxSyncDone() override { calls.push_back("InboxSyncDone"); }
  void OutboxSyncDone() override { calls.push_back("OutboxSyncDone"); }
  void CalendarSyncDone() override { calls.push_back("CalendarSyncDone"); }
  std::vector<std::string> calls;
  // Set to false to make StoreUserSettings report failure; the call is recorded either way.
  bool settings_result = true;
};

// Appends v lowest byte first whatever the machine's byte order: 0x01020304 adds 04 03 02 01.
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class MailStore : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail", nullptr));
  }
  void TearDown() override {
    // The store holds pointers to the fixture's members, so it goes before the base class takes
    // its part down.
    store.reset();
    MailFixture::TearDown();
  }

  // A fresh store object, opened; the old one is deleted first.
  bool Open() {
    // Without this separate reset the new store would be constructed while the old one still
    // lived, as reset deletes the old object last.
    store.reset();
    store.reset(new TovMailStore(nullptr, &host, &owner, &ids, nullptr, 300));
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
  // The caller releases the folder.
  IMAPIFolder* Outbox() {
    IMAPIFolder* f = nullptr;
    EXPECT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_OUTBOX_ENTRYID, &f));
    return f;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aaa" holds
    // "aa" twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  int InboxCount() { return MessageCount(inbox_); }

  FakePaldHost host;
  FakeOwner owner;
  CountingIds ids;
  std::unique_ptr<TovMailStore> store;
};

class Dispatch : public MailStore {
 protected:
  void SetUp() override {
    MailStore::SetUp();
    ASSERT_TRUE(Open());
  }

  // bodySize equals the body's length, which makes the mail whole. A test raises it to get a mail
  // cut short: "Hello" with 11 leaves six characters to come.
  static std::unique_ptr<NuvLUMEmailMessage> NewMailMessage(int32_t id, uint32_t flags, const char* body = "Hi") {
    std::unique_ptr<NuvLUMEmailMessage> m(new NuvLUMEmailMessage(NuvLUMMessageType::NewMail, 6));
    m->mailId = id;
    m->flags = flags;
    EXPECT_TRUE(m->email.subject.Assign("Lunch", 5));
    uint32_t n = static_cast<uint32_t>(strlen(body));
    if (n) {
      EXPECT_TRUE(m->email.body.Assign(body, n));
    }
    m->email.bodySize = n;
    return m;
  }
  bool Apply(NuvLUMMessage* m, bool* new_mail = nullptr) {
    bool dummy = false;
    NuvLUMMessage* p = m;
    bool ok = store->ProcessLUMMessage(&p, false, new_mail ? new_mail : &dummy);
    // Callers pass stack objects or ones held by a unique_ptr, so a store that took ownership
    // would lead to a double delete.
    EXPECT_EQ(m, p) << "the caller keeps these messages";
    return ok;
  }
  bool Modify(int type, int32_t id) {
    NuvLUMModifyMessage m(type, 6);
    m.id = id;
    return Apply(&m);
  }
  // The state the map file holds for id (0: not held).
  uint32_t FileState(uint32_t id) {
    // Reads the file into a separate map, so changes the store holds only in memory do not show.
    NuvMailIdMap read;
    read.ReadMapFile(store->email_map_path());
    NuvMailIdEntry* e = read.Find(id);
    return e ? e->state : 0;
  }
  // The Inbox mail the map holds for id (the caller releases it), or null.
  IMessage* MappedMail(int32_t id) {
    NuvMailIdEntry* e = store->email_map()->Find(static_cast<uint32_t>(id));
    // An entry can exist without an entry id; it gives null like a missing one.
    if (!e || e->IsEmpty()) return nullptr;
    IMessage* m = nullptr;
    EXPECT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, e->Data(), e->Length(), &m));
    return m;
  }
  // The read flag of the Inbox mail the map holds for id.
  bool MailIsRead(uint32_t id) {
    NuvMailIdEntry* e = store->email_map()->Find(id);
    EXPECT_TRUE(e && !e->IsEmpty());
    // EXPECT_TRUE does not stop the function, so the check is repeated before e is used.
    if (!e || e->IsEmpty()) return false;
    IMessage* m = nullptr;
    EXPECT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, e->Data(), e->Length(), &m));
    if (!m) return false;
    bool read = (Get(m, PR_MESSAGE_FLAGS).l & MSGFLAG_READ) != 0;
    m->Release();
    return read;
  }
};

}  // namespace mail_test
