// tovdevice mail plays the device's mail program in another process: what
// it does to the store, the system sees, and the other way round.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/mapi.h"
#include "platform/mapi_control.h"
#include "platform/process_link.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the tovdevice program with args and returns its exit code. The tests expect 0 for a
// finished command, 1 when the item, folder or target file rules it out, and 2 for an unknown
// command.
int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

// Strips the line end so that a printed id can go straight into the next command line. The empty
// test must come first, as back() on an empty string is undefined.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Hex(const Bytes& b) {
  std::string out;
  // Two hex digits and the terminating NUL, for one byte at a time.
  char buf[3];
  for (uint8_t c : b) snprintf(buf, sizeof buf, "%02x", c), out += buf;
  return out;
}

Bytes FromHex(const std::string& s) {
  Bytes out;
  // Writing i + 1 < size() copes with an empty string, where size() - 1 would wrap, and leaves out
  // an odd last digit: "0aff" gives 0a ff, "abc" gives ab.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

class RecordingSink : public IMAPIAdviseSink {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the fixture owns the sink as a plain member; releasing it must
  // not delete it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  ULONG OnNotify(ULONG count, NOTIFICATION* n) override {
    for (ULONG i = 0; i < count; ++i) {
      events.push_back(n[i].ulEventType);
      const SPropTagArray* t = n[i].info.obj.lpPropTagArray;
      // A notification without a tag list adds an empty entry, so events[i] and tags[i] keep
      // describing the same notification.
      tags.push_back(t ? std::vector<ULONG>(t->aulPropTag, t->aulPropTag + t->cValues) : std::vector<ULONG>());
    }
    return 0;
  }
  std::vector<ULONG> events;
  std::vector<std::vector<ULONG>> tags;
};

class MailToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Notifications now wait for PlatformMapiDispatchPending, so a test chooses when the sink runs
    // and can count events without a race.
    PlatformMapiSetManualDispatch(true);
    // The store is made by the other process before this one logs on; the table row asked for
    // below depends on it.
    ASSERT_EQ(0, Tool("mail init"));
    ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
    ASSERT_EQ(S_OK, MAPILogonEx(0, nullptr, nullptr, 0, &session_));
    IMAPITable* t = nullptr;
    ASSERT_EQ(S_OK, session_->GetMsgStoresTable(0, &t));
    SRowSet* rows = nullptr;
    ASSERT_EQ(S_OK, t->QueryRows(1, 0, &rows));
    ASSERT_EQ(1u, rows->cRows);
    // id points into the memory of rows, so FreeProws has to wait until OpenMsgStore has used it.
    const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
    ASSERT_EQ(S_OK, session_->OpenMsgStore(0, id.cb, reinterpret_cast<ENTRYID*>(id.lpb), nullptr, 0, &store_));
    FreeProws(rows);
    t->Release();
  }
  void TearDown() override {
    // The pointers are still null if SetUp stopped early. Store and session go before
    // MAPIUninitialize, and the live count comes last: a test that forgets to release an object
    // fails there.
    if (store_) store_->Release();
    if (session_) session_->Release();
    MAPIUninitialize();
    PlatformMapiSetManualDispatch(false);
    EXPECT_EQ(0u, PlatformMapiLiveObjects());
  }

  Bytes StoreBinary(ULONG tag) { return Binary(store_, tag); }
  // Copies the bytes out before the buffer is freed. Any result but S_OK, such as the warning for
  // a missing property, gives an empty vector.
  static Bytes Binary(IMAPIProp* obj, ULONG tag) {
    SPropTagArray tags = {1, {tag}};
    ULONG n;
    SPropValue* v = nullptr;
    Bytes out;
    if (obj->GetProps(&tags, 0, &n, &v) == S_OK) out.assign(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
    MAPIFreeBuffer(v);
    return out;
  }
  // Takes the id by value because OpenEntry wants a pointer to non-const data. Returns null when
  // the entry can't be opened, which the delete test relies on; otherwise the caller must release
  // the object.
  IMAPIProp* Open(Bytes id) {
    IUnknown* obj = nullptr;
    ULONG type;
    if (store_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()), nullptr, 0, &type,
                          &obj) != S_OK)
      return nullptr;
    return static_cast<IMAPIProp*>(obj);
  }
  LONG Long(IMAPIProp* obj, ULONG tag) {
    SPropTagArray tags = {1, {tag}};
    ULONG n;
    SPropValue* v = nullptr;
    // Failure reads as -1, which can't be mistaken for the positive flag and status values the
    // tests expect.
    LONG out = obj->GetProps(&tags, 0, &n, &v) == S_OK ? v[0].Value.l : -1;
    MAPIFreeBuffer(v);
    return out;
  }
  std::string Compose(const std::string& args) {
    std::string out;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns a string.
    EXPECT_EQ(0, Tool("mail compose Inbox " + args, &out));
    return Trim(out);
  }

  TempDeviceRoot root_;
  RecordingSink sink_;  // outlives the store, which gives back what is still advised
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;
};

TEST_F(MailToolTest, ComposedMailIsSeenHereWithItsPartsAndReadSetsTheFlagsAlone) {
  // The stream on the next line is a temporary that closes at the end of its statement, so the
  // text is written out before the tool reads the file.
  std::string att = root_.path() + "/../h15_note.txt";
  { std::ofstream(att) << "attached"; }
  std::string id = Compose("--to ann@example.com --subject 'Hi there' --body 'Body' --attach " + att +
                           " --named Meeting:AllDay=bool:1");
  // The source file goes before the message is looked at, so the attachment shown below has to
  // come from the store.
  remove(att.c_str());
  ASSERT_EQ(56u, id.size()) << id;
  IMAPIProp* m = Open(FromHex(id));
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(StoreBinary(PR_SERVER_FOLDER0_ENTRYID_FIXED), Binary(m, PR_PARENT_ENTRYID));
  std::string shown;
  ASSERT_EQ(0, Tool("mail show " + id, &shown));
  EXPECT_NE(std::string::npos, shown.find("PR_SUBJECT_W\ttext\tHi there")) << shown;
  EXPECT_NE(std::string::npos, shown.find("\"Meeting:AllDay\"\tbool\ttrue")) << shown;
  EXPECT_NE(std::string::npos, shown.find("body:\nBody\n")) << shown;
  EXPECT_NE(std::string::npos, shown.find("recipient\tto\tann@example.com")) << shown;
  EXPECT_NE(std::string::npos, shown.find("PR_ATTACH_FILENAME_W\ttext\th15_note.txt")) << shown;
  std::string listed;
  ASSERT_EQ(0, Tool("mail ls inbox", &listed));
  // The whole output is compared, so the folder holds this one message. The folder was "Inbox" for
  // compose and is "inbox" here: case doesn't matter.
  EXPECT_EQ(id + "\tHi there\t0x12\t0x0\tIPM.Note\n", listed);

  ULONG conn;
  // A null entry id asks for events of the whole store, and 0x3C covers created, deleted, modified
  // and moved objects. Advising after compose keeps its events out of the count.
  ASSERT_EQ(S_OK, store_->Advise(0, nullptr, 0x3C, &sink_, &conn));
  ASSERT_EQ(0, Tool("mail read " + id));
  // Reading adds bit 0x1 to 0x12, giving 0x13, and unread takes it away again. m stays open
  // throughout, so it must show changes made by another process.
  EXPECT_EQ(0x13, Long(m, PR_MESSAGE_FLAGS));
  ASSERT_EQ(0, Tool("mail unread " + id));
  EXPECT_EQ(0x12, Long(m, PR_MESSAGE_FLAGS));
  ASSERT_EQ(0, Tool("mail mark-download " + id));
  EXPECT_EQ(0x1000, Long(m, PR_MSG_STATUS));
  ASSERT_EQ(0, Tool("mail mark-download " + id + " --rest"));
  // --rest adds 0x200000 and keeps the 0x1000 set before.
  EXPECT_EQ(0x201000, Long(m, PR_MSG_STATUS));
  PlatformMapiDispatchPending();
  // Four tool runs, four events. A single tag in an event shows that the command changed that
  // property alone.
  ASSERT_EQ(4u, sink_.events.size());
  EXPECT_EQ((std::vector<ULONG>{PR_MESSAGE_FLAGS}), sink_.tags[0]);
  EXPECT_EQ((std::vector<ULONG>{PR_MESSAGE_FLAGS}), sink_.tags[1]);
  EXPECT_EQ((std::vector<ULONG>{PR_MSG_STATUS}), sink_.tags[2]);
  ASSERT_EQ(S_OK, store_->Unadvise(conn));
  m->Release();
}

TEST_F(MailToolTest, DeleteNotesTheFolderAndMovesToDeletedItemsThenRemoves) {
  std::string id = Compose("--subject gone");
  ASSERT_EQ(0, Tool("mail delete " + id));
  // The id still opens the message after its move to another folder.
  IMAPIProp* m = Open(FromHex(id));
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(StoreBinary(PR_IPM_WASTEBASKET_ENTRYID), Binary(m, PR_PARENT_ENTRYID));
  GUID ps = PS_MAPI;
  MAPINAMEID name = {&ps, MNID_STRING, {}};
  name.Kind.lpwstrName = const_cast<WCHAR*>(u"TMAIL:OriginalFolder");
  MAPINAMEID* names[1] = {&name};
  SPropTagArray* tags = nullptr;
  // Without the create flag an unknown name would give a warning instead of S_OK, so this also
  // checks that the tool registered the name.
  ASSERT_EQ(S_OK, store_->GetIDsFromNames(1, names, 0, &tags));
  // The tag comes back without a property type, so PT_BINARY has to be put in before the value can
  // be read.
  EXPECT_EQ(StoreBinary(PR_SERVER_FOLDER0_ENTRYID_FIXED), Binary(m, CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_BINARY)));
  MAPIFreeBuffer(tags);
  m->Release();
  // The message already lies in Deleted Items, so this delete removes it for good and the third
  // one finds nothing.
  ASSERT_EQ(0, Tool("mail delete " + id));
  EXPECT_EQ(nullptr, Open(FromHex(id)));
  EXPECT_EQ(1, Tool("mail delete " + id));
  EXPECT_EQ(2, Tool("mail frobnicate"));
}

TEST_F(MailToolTest, MoveTakesAFolderByNameOrId) {
  std::string id = Compose("--subject moving");
  ASSERT_EQ(0, Tool("mail move " + id + " drafts"));
  IMAPIProp* m = Open(FromHex(id));
  EXPECT_EQ(StoreBinary(PR_DRAFTS_ENTRYID_FIXED), Binary(m, PR_PARENT_ENTRYID));
  ASSERT_EQ(0, Tool("mail move " + id + " " + Hex(StoreBinary(PR_IPM_OUTBOX_ENTRYID))));
  // The same open object reports both moves, since its parent is read afresh each time.
  EXPECT_EQ(StoreBinary(PR_IPM_OUTBOX_ENTRYID), Binary(m, PR_PARENT_ENTRYID));
  m->Release();
  EXPECT_EQ(1, Tool("mail move " + id + " NoSuchFolder"));
}

TEST_F(MailToolTest, AttachmentsAreSavedUnderTheirBasenamesOnly) {
  std::string id = Compose("--subject files");
  IMessage* m = static_cast<IMessage*>(Open(FromHex(id)));
  ASSERT_NE(nullptr, m);
  // Expected names: "../../escape.txt" becomes escape.txt, "dir\inner.txt" becomes inner.txt as a
  // backslash separates too, and ".." leaves no name, so its position counted from 0 gives
  // attachment2.
  const char16_t* names[] = {u"../../escape.txt", u"dir\\inner.txt", u"..", u"plain.txt"};
  for (const char16_t* n : names) {
    ULONG num;
    IAttach* a = nullptr;
    ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
    SPropValue v{};
    v.ulPropTag = PR_ATTACH_FILENAME_W;
    v.Value.lpszW = const_cast<WCHAR*>(n);
    ASSERT_EQ(S_OK, a->SetProps(1, &v, nullptr));
    IUnknown* s = nullptr;
    ASSERT_EQ(S_OK, a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, &s));
    ASSERT_EQ(S_OK, static_cast<IStream*>(s)->Write("data", 4, nullptr));
    s->Release();
    a->Release();
  }
  // Nothing calls SaveChanges: the tool must find the attachments from the SetProps and Write
  // calls alone.
  m->Release();
  std::string out_dir = root_.HostPath("saved");
  ASSERT_EQ(0, mkdir(out_dir.c_str(), 0700));
  std::string out;
  ASSERT_EQ(0, Tool("mail save-attachments " + id + " " + out_dir, &out));
  EXPECT_EQ(out_dir + "/escape.txt\n" + out_dir + "/inner.txt\n" + out_dir + "/attachment2\n" + out_dir +
                "/plain.txt\n",
            out);
  struct stat st;
  EXPECT_NE(0, stat(root_.HostPath("escape.txt").c_str(), &st));
  EXPECT_EQ(0, stat((out_dir + "/plain.txt").c_str(), &st));
  EXPECT_EQ(4, st.st_size);
  EXPECT_EQ(1, Tool("mail save-attachments " + id + " " + out_dir)) << "existing files are never overwritten";
}

TEST_F(MailToolTest, WatchInOneShellPrintsTheReadMadeInAnother) {
  if (!PlatformSetFrameHandler(static_cast<PlatformFrameKind>(kFrameKindCount - 1), nullptr, nullptr))
    GTEST_SKIP() << "the process link is not there yet (PlatformSetFrameHandler failed)";
  std::string id = Compose("--subject watched");
  FILE* watch = popen((std::string(TOVDEVICE_PATH) + " mail watch --count 1 --timeout-ms 10000").c_str(), "r");
  ASSERT_NE(nullptr, watch);
  char line[512] = {};
  // Waits for the first line before the mail is read; otherwise the change could happen before the
  // watcher listens and be missed.
  ASSERT_NE(nullptr, fgets(line, sizeof line, watch));
  EXPECT_EQ("watching\n", std::string(line));
  ASSERT_EQ(0, Tool("mail read " + id));
  ASSERT_NE(nullptr, fgets(line, sizeof line, watch));
  // 17 is the length of the text before the id: "modified" 8, tab 1, "message" 7, tab 1.
  EXPECT_EQ("modified\tmessage\t" + id, std::string(line).substr(0, 17 + id.size()));
  EXPECT_NE(std::string::npos, std::string(line).find("tags=PR_MESSAGE_FLAGS\n")) << line;
  EXPECT_EQ(0, pclose(watch));
}

// Every store call is one transaction: compose stopped at each durable step
// in turn leaves a store whose every message still opens and shows.
TEST_F(MailToolTest, ComposeStoppedAtEachDurableStepLeavesAWholeStore) {
  std::string steps_file = root_.path() + "/../h15_steps.txt";
  remove(steps_file.c_str());
  std::string att = root_.HostPath("run-att.txt");
  { std::ofstream(att) << "data"; }
  const std::string compose = "mail compose Inbox --to a@b.c --subject whole --body text --attach " + att;
  // An uninterrupted run that writes its number of durable steps to the file. It also leaves one
  // complete message in the store.
  ASSERT_EQ(0, RunProgram("TOV_CRASH_STEPS_FILE=" + steps_file + " " + TOVDEVICE_PATH, compose));
  std::ifstream in(steps_file);
  int steps = 0;
  if (!(in >> steps) || steps <= 0) GTEST_SKIP() << "crash points are not counted yet (no steps file)";
  remove(steps_file.c_str());
  for (int n = 1; n <= steps; ++n) {
    EXPECT_NE(0, RunProgram("TOV_CRASH_AT_STEP=" + std::to_string(n) + " " + TOVDEVICE_PATH, compose)) << n;
    std::string listed;
    ASSERT_EQ(0, Tool("mail ls Inbox", &listed)) << "step " << n;
    size_t lines = 0;
    // Each line begins with the 56 digits of an id, which is cut out and shown. The count goes up
    // per line end.
    for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
      EXPECT_EQ(0, Tool("mail show " + listed.substr(at, 56))) << "step " << n;
    // The counting run's message is included, so after step 1 no second message may be listed, and
    // after step n at most n - 1 more.
    EXPECT_LE(lines, static_cast<size_t>(n)) << "one message at most per run, after step " << n;
  }
}

}  // namespace
