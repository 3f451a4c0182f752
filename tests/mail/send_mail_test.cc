// The mail store's send side on the message-store stand-in: Outbox mails
// composed by the device's mail program (tovdevice mail compose, another
// process) or by store calls here become the messages to send, keep their
// send ids in the sent map and its file across restarts, and leave the
// Outbox when the server's SendAck arrives; queued messages that left
// change the e-mail map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "calendar/owner_appt_id_map.h"
#include "foundation/map_file.h"
#include "foundation/time_util.h"
#include "mail/box_text.h"
#include "mail/mail_store.h"
#include "messages/appointment_message.h"
#include "messages/message_classes.h"
#include "platform/clock.h"
#include "platform/device_db.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "store_fixture.h"

namespace mail_test {
namespace {

// Property tag that the fixture and FolderCounts pass to NuvMapi_OpenFolderByProp to open Drafts,
// in the place where the Outbox and Sent Items use their PR_IPM_ tags.
constexpr ULONG kDraftsTag = 0x81040102;

// Reads up to the first NUL, so it suits text fields only; binary values such as the global id are
// compared with an explicit length instead.
std::string Text(const NuvCharVector& v) { return v.empty() ? std::string() : std::string(v.data()); }

// Always the same id: a source that never gives a free one.
class StuckIds : public TovPaldMailIdSource {
 public:
  // The comma operator counts the draw first and then yields -1, so draws tells how often the
  // store asked.
  int32_t NextSendMailId() override { return ++draws, -1; }
  int draws = 0;
};

// The Inbox's "SaveSent" value.
void SetSaveSent(DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  // Type and length are stored exactly as given, which lets a test write a value of the wrong type
  // or a REG_DWORD of two bytes. An ASSERT here leaves only this helper; a caller that must stop
  // as well wraps the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"SaveSent", 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size())));
  RegCloseKey(key);
}

// Adds the opened Outbox, Sent Items and Drafts folders to the Dispatch fixture, with helpers for
// the steps of one send: compose a mail, Take() its message, confirm it with HandleSentMessage(),
// then Ack() its send id. The order matters: an unconfirmed mail is handed out again by the next
// Take(), and an entry leaves the sent map only with its acknowledgement.
class SendMailTest : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    // QueuedTypes() iterates over this directory and would throw if it did not exist.
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr));
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_OUTBOX_ENTRYID, &outbox_));
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_SENTMAIL_ENTRYID, &sent_));
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, kDraftsTag, &drafts_));
  }
  void TearDown() override {
    // The folders were opened through store_, so they are released before the base class tears
    // down. The null check covers a SetUp that stopped at a failed ASSERT before opening all
    // three.
    for (IMAPIFolder* f : {outbox_, sent_, drafts_})
      if (f) f->Release();
    Dispatch::TearDown();
  }

  // A fresh store with another size limit (and id source), opened.
  void OpenWith(uint32_t limit_kb, TovPaldMailIdSource* source = nullptr) {
    // The old store is destroyed before the new one is constructed; a single reset(new ...) would
    // build the second while the first was still alive. What lived only in memory, such as sent
    // marks and held-back mails, is gone afterwards, so this also serves as a restart.
    store.reset();
    store.reset(new TovMailStore(nullptr, &host, &owner, source ? source : &ids, nullptr, limit_kb));
    ASSERT_TRUE(store->OpenMailStore());
  }

  // The Outbox mail the device's mail program composed: its entry id.
  Bytes Compose(const std::string& args) {
    Bytes id = ComposeInOutbox(args);
    EXPECT_FALSE(id.empty()) << args;
    return id;
  }
  // Mails a and b composed, taken and confirmed in turn: *first and *second.
  void SendTwo(Bytes* a, Bytes* b, std::unique_ptr<NuvLUMMessage>* first, std::unique_ptr<NuvLUMMessage>* second) {
    *a = Compose("--to ann@example.org --subject a --body a");
    *b = Compose("--to ann@example.org --subject b --body b");
    *first = Take();
    // Confirming a is what lets the next Take() go on to b. A failed ASSERT returns with the
    // second message still null, so callers wrap SendTwo in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(*first && store->HandleSentMessage());
    *second = Take();
    ASSERT_TRUE(*second && store->HandleSentMessage());
  }
  // An Outbox mail made here, with a body of body_bytes ASCII letters.
  Bytes OutboxMail(size_t body_bytes) {
    IMessage* m = NewMail(outbox_);
    SetText(m, PR_SUBJECT_W, u"Big");
    std::u16string body(body_bytes, u'x');
    IUnknown* u = nullptr;
    EXPECT_EQ(S_OK, m->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &u));
    if (u) {
      ULONG written = 0;
      IStream* s = static_cast<IStream*>(u);
      // The length counts bytes and includes the terminating NUL: a body of 100 letters is written
      // as 101 * 2 = 202 bytes.
      EXPECT_EQ(S_OK, s->Write(body.c_str(), static_cast<ULONG>((body.size() + 1) * sizeof(WCHAR)), &written));
      s->Release();
    }
    // The id is copied out while the message is still open; the caller uses it later to open the
    // mail or look up its entry.
    Bytes id = Get(m, PR_ENTRYID).bin;
    m->Release();
    return id;
  }

  // The next message to send (null: none); *ok the store's result.
  std::unique_ptr<NuvLUMMessage> Take(bool* ok = nullptr) {
    NuvLUMMessage* m = nullptr;
    // The store hands over ownership of the message, so it is wrapped at once. The result must
    // agree with the pointer: true comes with a message, false with null.
    bool result = store->GetSendMailMessage(&m);
    if (ok) *ok = result;
    EXPECT_EQ(result, m != nullptr);
    return std::unique_ptr<NuvLUMMessage>(m);
  }
  static int32_t IdOf(const NuvLUMMessage& m) {
    // The type field selects the cast, and anything but SendMail is taken for a meeting message.
    // Pass only messages that came from Take(), which are of these two classes.
    return m.type == SendMail ? static_cast<const NuvLUMEmailMessage&>(m).mailId
                              : static_cast<const NuvLUMMeetingMessage&>(m).mailId;
  }
  // The send id the sent map holds for an entry id (0: none).
  int32_t SentKey(const Bytes& id) {
    NuvMailIdEntry e;
    EXPECT_TRUE(e.Initialize(static_cast<uint32_t>(id.size()), id.data()));
    uint32_t key = 0;
    // Keys are stored unsigned and send ids are negative, so the cast restores the sign: key
    // 0xFFFFFFFF comes back as -1. 0 can stand for "none" because it is never a key.
    return store->sent_map()->FindKey(e, &key) ? static_cast<int32_t>(key) : 0;
  }
  // The sent map as its file holds it: send id to entry id.
  std::vector<std::pair<int32_t, Bytes>> SentFile() {
    // A separate map is filled from the file, so the result shows what a restarted store would
    // find, not what the running store has in memory.
    NuvMailIdMap read;
    WCHAR path[MAX_PATH];
    EXPECT_TRUE(GetDataFilePath(path, u"Kavro Mail\\TovSent.bin"));
    read.ReadMapFile(path);
    std::vector<std::pair<int32_t, Bytes>> out;
    for (NuvMailIdMap::Node* n = read.Head(); n; n = read.Next(n))
      out.emplace_back(static_cast<int32_t>(n->value.key),
                       Bytes(n->value.value.Data(), n->value.value.Data() + n->value.value.Length()));
    return out;
  }
  bool Ack(int32_t send_id, bool docked = false) {
    NuvLUMModifyMessage m(SendAck, 6);
    m.id = send_id;
    bool dummy = false;
    NuvLUMMessage* p = &m;
    // docked is passed through because an acknowledgement that empties the Outbox queues an
    // OutboxSyncDone only while docked.
    return store->ProcessLUMMessage(&p, docked, &dummy);
  }
  bool NewKey(bool docked) {
    NuvLUMEncryptionMessage m(SetEncryptionKey, 6);
    EXPECT_TRUE(m.key.Assign("0123456789ABCDEF", 16));
    bool dummy = false;
    NuvLUMMessage* p = &m;
    return store->ProcessLUMMessage(&p, docked, &dummy);
  }
  static void SaveSent(DWORD type, const std::string& bytes) { SetSaveSent(type, bytes); }
  // The types of the queued files, in name order.
  std::vector<int> QueuedTypes() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.HostPath("Kavro Mail/Messages")))
      names.push_back(e.path().string());
    // directory_iterator gives no particular order, so the names are sorted to make the result
    // comparable with a fixed list.
    std::sort(names.begin(), names.end());
    std::vector<int> types;
    for (const std::string& name : names) {
      std::ifstream in(name, std::ios::binary);
      // The first byte of a queued file is its message type. An empty file would show up as -1,
      // the end-of-file value.
      types.push_back(in.get());
    }
    return types;
  }
  size_t Boxes(const std::string& text) {
    size_t n = 0;
    // The whole recorded call must match, so text has to include the number after the box text, as
    // in "#30324 64".
    for (const std::string& c : host.calls) n += c == "ShowMessageBox " + text;
    return n;
  }

  // References owned by the fixture: null until SetUp opens them, released in TearDown.
  IMAPIFolder* outbox_ = nullptr;
  IMAPIFolder* sent_ = nullptr;
  IMAPIFolder* drafts_ = nullptr;
};

// Composes one mail per class and takes them back in the same order, so cases[i], ids[i] and the
// i-th message belong together. Each message is checked for type, class field, texts and
// recipients, and for a negative send id not used before.
TEST_F(SendMailTest, EveryMailClassBecomesItsMessageFieldByField) {
  struct Case {
    const char* mail_class;  // null: the mail program's default
    int type;
    uint32_t class_field;
  };
  // The class field is 0 for whatever goes out as SendMail, reports and the unknown class
  // included; only the meeting classes carry a number of their own.
  const Case cases[] = {
      {nullptr, SendMail, 0},
      {"IPM.Schedule.Meeting.Request", NewMeetingRequest, 1},
      {"REPORT.IPM.Note.NDR", SendMail, 0},
      {"IPM.Schedule.Meeting.Resp.Pos", MeetingResponse, 3},
      {"IPM.Schedule.Meeting.Resp.Neg", MeetingResponse, 4},
      {"IPM.Schedule.Meeting.Resp.Tent", MeetingResponse, 5},
      {"IPM.Schedule.Meeting.Canceled", MeetingCancel, 6},
      {"REPORT.IPM.Note.DR", SendMail, 0},
      {"REPORT.IPM.Note.IPNRN", SendMail, 0},
      {"REPORT.IPM.Note.IPNNRN", SendMail, 0},
      {"IPM.Something.Else", SendMail, 0},
  };
  // The meetings' owner id comes from the owner-id map by global id.
  NuvCharVector global;
  // These are the bytes the compose argument hex:0A0B0C gives each meeting, so the lookup by
  // global id must find 77 and put it into nMeetingContextId.
  ASSERT_TRUE(global.Assign("\x0A\x0B\x0C", 3));
  store->owner_map()->PutOwnerApptId(global, 77);
  std::vector<Bytes> ids;
  for (const Case& c : cases) {
    std::string args = "--to ann@example.org --cc cy@example.org --subject 'Caf\xc3\xa9' --body 'See you'";
    if (c.mail_class) args += std::string(" --class ") + c.mail_class;
    if (c.type != SendMail) args += " --named PR_VORLA_GLOBAL_OBJID=hex:0A0B0C";
    ids.push_back(Compose(args));
  }
  EXPECT_EQ(static_cast<int32_t>(std::size(cases)), store->CountSendMail());
  std::vector<int32_t> seen;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mail_class ? c.mail_class : "default");
    std::unique_ptr<NuvLUMMessage> m = Take();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(c.type, m->type);
    EXPECT_EQ(6, m->version);
    const int32_t id = IdOf(*m);
    EXPECT_LT(id, 0);
    EXPECT_EQ(id, SentKey(ids[i])) << "the mail's own entry";
    for (int32_t s : seen) EXPECT_NE(s, id);
    seen.push_back(id);
    const NuvLUMEmail* e = nullptr;
    if (m->type == SendMail) {
      const auto& mail = static_cast<const NuvLUMEmailMessage&>(*m);
      EXPECT_EQ(0u, mail.flags);
      e = &mail.email;
    } else {
      const auto& meeting = static_cast<const NuvLUMMeetingMessage&>(*m);
      EXPECT_EQ(0u, meeting.flags);
      EXPECT_EQ(77, meeting.appointment.nMeetingContextId);
      // Compared over exactly three bytes, since this is binary data and not NUL-terminated text.
      EXPECT_EQ(std::string("\x0A\x0B\x0C", 3), std::string(meeting.appointment.globalID.data(), 3));
      e = &meeting.appointment;
    }
    EXPECT_EQ(c.class_field, e->mailClass);
    EXPECT_EQ("Caf\xc3\xa9", Text(e->subject));
    EXPECT_EQ("See you", Text(e->body));
    ASSERT_EQ(1, e->to.Count());
    EXPECT_EQ("ann@example.org", Text(e->to[0].emailAddress));
    ASSERT_EQ(1, e->cc.Count());
    EXPECT_EQ("cy@example.org", Text(e->cc[0].emailAddress));
    // Taken, not yet confirmed: the same mail comes again.
    std::unique_ptr<NuvLUMMessage> again = Take();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(id, IdOf(*again));
    // Marks the mail handed out last as sent. Without it the next round would get this mail again
    // instead of the one for cases[i + 1].
    ASSERT_TRUE(store->HandleSentMessage());
  }
  // Confirmed mails no longer count as mail to send although they are still in the Outbox and in
  // the sent map.
  EXPECT_EQ(0, store->CountSendMail());
  bool ok = true;
  EXPECT_EQ(nullptr, Take(&ok));
  EXPECT_FALSE(ok);
  // Every mail stays in the sent map and its file until its SendAck.
  std::vector<std::pair<int32_t, Bytes>> file = SentFile();
  // Has to be an ASSERT: the loop below indexes seen and ids by positions in the file.
  ASSERT_EQ(std::size(cases), file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    EXPECT_EQ(seen[i], file[i].first);
    EXPECT_EQ(ids[i], file[i].second);
  }
}

TEST_F(SendMailTest, RestartBetweenSendAndAckSendsAgainUnderTheSameIdAndMovesOnce) {
  // Four bytes, low byte first, make the DWORD 1. Without this setting the acknowledgement would
  // take the mail out of the Outbox but not put it into Sent Items.
  SaveSent(REG_DWORD, std::string("\1\0\0\0", 4));
  const Bytes id = Compose("--to ann@example.org --subject once --body text");
  std::unique_ptr<NuvLUMMessage> first = Take();
  ASSERT_NE(nullptr, first);
  const int32_t send_id = IdOf(*first);
  ASSERT_TRUE(store->HandleSentMessage());
  EXPECT_EQ(0, store->CountSendMail()) << "marked sent";

  // Started before the reopening so that the trace covers the resend line and both unmatched
  // acknowledgements checked further down.
  StartTrace();
  ASSERT_TRUE(Open());  // the controller restarts
  EXPECT_EQ(1, store->CountSendMail()) << "the sent mark lives in memory only";
  std::unique_ptr<NuvLUMMessage> second = Take();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(send_id, IdOf(*second));
  EXPECT_EQ(1u, Count(TraceText(), "TovController - resending mail id " + std::to_string(send_id)));
  ASSERT_TRUE(store->HandleSentMessage());

  // Taken just before the acknowledgement: a delivery time not earlier than this shows that the
  // move stamped the mail anew, as it was composed well before.
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  ASSERT_TRUE(Ack(send_id));
  EXPECT_EQ(0, MessageCount(outbox_));
  ASSERT_EQ(1, MessageCount(sent_));
  IMessage* moved = nullptr;
  // The id from the Outbox still opens the mail after its move to Sent Items.
  ASSERT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, id.data(), static_cast<uint32_t>(id.size()), &moved));
  EXPECT_EQ(MSGFLAG_READ | MSGFLAG_SUBMIT, static_cast<ULONG>(Get(moved, PR_MESSAGE_FLAGS).l));
  EXPECT_GE(FileTimeToU64(Get(moved, PR_MESSAGE_DELIVERY_TIME).ft), FileTimeToU64(before));
  moved->Release();
  EXPECT_TRUE(store->sent_map()->IsEmpty());
  EXPECT_FALSE(HostExists("TovSent.bin")) << "an empty map leaves no file";

  // The acknowledgement of the second send finds nothing more to do.
  ASSERT_TRUE(Ack(send_id));
  // An id that was never handed out is accepted like a repeated acknowledgement: the call returns
  // true and only writes a trace line, which makes two lines in all.
  ASSERT_TRUE(Ack(-999));
  EXPECT_EQ(2u, Count(TraceText(), "Received send mail ack for message that is not in the sent mail map"));
  EXPECT_EQ(1, MessageCount(sent_));
}

// The sent map file must already hold the entry when Take() returns. If it were written only on
// confirmation, a restart in between would draw a new id and the server could get the same mail
// under two ids.
TEST_F(SendMailTest, RegressionANewSentEntryIsStoredWhenItIsAdded) {
  const Bytes id = Compose("--to ann@example.org --subject early --body text");
  std::unique_ptr<NuvLUMMessage> m = Take();
  ASSERT_NE(nullptr, m);
  // No confirmation yet, and the controller restarts.
  ASSERT_EQ(1u, SentFile().size());
  EXPECT_EQ(IdOf(*m), SentFile()[0].first);
  ASSERT_TRUE(Open());
  std::unique_ptr<NuvLUMMessage> again = Take();
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(IdOf(*m), IdOf(*again)) << "not under a new id";
  EXPECT_EQ(1u, SentFile().size());
}

// The cases share one registry and one Sent Items folder: "no key" has to come first, before any
// value is written, and each later case overwrites the value of the one before.
TEST_F(SendMailTest, AcknowledgedMailIsMovedOnlyWithSaveSentOn) {
  struct Case {
    const char* name;
    DWORD type;  // 0: no key
    std::string bytes;
    bool kept;
  };
  const Case cases[] = {
      {"no key", 0, "", false},
      {"0", REG_DWORD, std::string("\0\0\0\0", 4), false},
      {"a string", REG_SZ, std::string("1\0\0\0", 4), false},
      {"two bytes", REG_DWORD, std::string("\1\0", 2), false},
      {"1", REG_DWORD, std::string("\1\0\0\0", 4), true},
  };
  int kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type) SaveSent(c.type, c.bytes);
    const Bytes id = Compose("--to ann@example.org --subject s --body b");
    std::unique_ptr<NuvLUMMessage> m = Take();
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(store->HandleSentMessage());
    ASSERT_TRUE(Ack(IdOf(*m)));
    EXPECT_EQ(0, MessageCount(outbox_));
    // A running total, because Sent Items is not emptied between cases: it stays 0 for the first
    // four and becomes 1 with the last.
    kept += c.kept;
    EXPECT_EQ(kept, MessageCount(sent_));
    EXPECT_EQ(0, SentKey(id));
  }
}

// A new key drops the sent marks but keeps the entries, so the count goes from 0 back to 2 while
// the ids stay the same.
TEST_F(SendMailTest, NewKeySendsEveryUnacknowledgedMailAgainUnderItsId) {
  Bytes a, b;
  std::unique_ptr<NuvLUMMessage> first, second;
  ASSERT_NO_FATAL_FAILURE(SendTwo(&a, &b, &first, &second));
  EXPECT_EQ(SentKey(a), IdOf(*first));
  EXPECT_EQ(SentKey(b), IdOf(*second)) << "the first was skipped as sent";
  EXPECT_EQ(0, store->CountSendMail());

  EXPECT_TRUE(NewKey(false));
  EXPECT_EQ(2, store->CountSendMail());
  std::unique_ptr<NuvLUMMessage> again = Take();
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(IdOf(*first), IdOf(*again));
  // Still two entries: resending a mail reuses its entry instead of adding a third.
  EXPECT_EQ(2u, SentFile().size());
  EXPECT_TRUE(QueuedTypes().empty()) << "not docked";
}

// Two conditions must meet before OutboxSyncDone is queued: the device is docked and the Outbox
// holds no more mail. The steps change one at a time: first acknowledged undocked, new key while
// the second is still there, second acknowledged docked, and a new key with the Outbox already
// empty.
TEST_F(SendMailTest, AckOrNewKeyWhileDockedWithAnEmptyOutboxQueuesOneOutboxSyncDone) {
  Bytes a, b;
  std::unique_ptr<NuvLUMMessage> first, second;
  ASSERT_NO_FATAL_FAILURE(SendTwo(&a, &b, &first, &second));

  ASSERT_TRUE(Ack(IdOf(*first), false));
  EXPECT_TRUE(QueuedTypes().empty()) << "not docked";
  // The new key unmarks the second mail, which therefore has to be taken and confirmed again
  // before it is acknowledged below.
  ASSERT_TRUE(NewKey(true));
  EXPECT_TRUE(QueuedTypes().empty()) << "the Outbox still holds a mail to send";
  std::unique_ptr<NuvLUMMessage> resent = Take();
  ASSERT_NE(nullptr, resent);
  ASSERT_TRUE(store->HandleSentMessage());
  StartTrace();
  ASSERT_TRUE(Ack(IdOf(*second), true));
  EXPECT_EQ(std::vector<int>{OutboxSyncDone}, QueuedTypes());
  EXPECT_EQ(1u, Count(TraceText(), "ProcessLUMMessage: Informing ORV Outbox is now empty"));
  ASSERT_TRUE(NewKey(true));
  // The second entry comes from the new key: with an empty Outbox it reports again while docked.
  EXPECT_EQ((std::vector<int>{OutboxSyncDone, OutboxSyncDone}), QueuedTypes());
}

// The limit counts whole KB, so with a limit of 2 a message of 2 * 1024 + 1023 = 3071 bytes still
// goes (3071 / 1024 = 2), while one of 3072 bytes does not. Both sizes are tried, one byte apart.
TEST_F(SendMailTest, MessagesAboveTheSizeLimitGoToDraftsWithTheirBox) {
  OpenWith(2);
  // The box text for a mail above the limit; %s takes the program title and %u the limit, giving
  // "Kavro Mail: above 2 KB".
  host.strings[30319] = u"%s: above %u KB";
  // The body's bytes for a message of exactly `size` bytes.
  const size_t probe_body = 100;
  const Bytes probe = OutboxMail(probe_body);
  std::unique_ptr<NuvLUMMessage> m = Take();
  ASSERT_NE(nullptr, m);
  // Measures how much the message adds to its body. With a size of 100 + h, where h is the rest of
  // the message, a body of 100 + want - (100 + h) = want - h letters gives a message of exactly
  // want bytes.
  const size_t probe_size = m->GetMessageSize(6);
  m.reset();
  IMessage* p = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, probe.data(), static_cast<uint32_t>(probe.size()), &p));
  // The probe must leave the Outbox, or the count of 1 expected there later would be 2.
  ASSERT_EQ(S_OK, NuvMapi_PermDeleteMail(nullptr, store_, p));
  p->Release();
  store->HandleSentMessage();

  // One letter of the body is one byte in the message, so the size can be set exactly by the
  // number of letters.
  const Bytes fits = OutboxMail(probe_body + 2 * 1024 + 1023 - probe_size);
  std::unique_ptr<NuvLUMMessage> sent = Take();
  ASSERT_NE(nullptr, sent);
  EXPECT_EQ(2u * 1024 + 1023, sent->GetMessageSize(6));
  ASSERT_TRUE(store->HandleSentMessage());
  EXPECT_EQ(0, MessageCount(drafts_));

  const Bytes big = OutboxMail(probe_body + 3 * 1024 - probe_size);
  bool ok = true;
  EXPECT_EQ(nullptr, Take(&ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(1u, Boxes("Kavro Mail: above 2 KB 64"));
  EXPECT_EQ(1, MessageCount(drafts_));
  EXPECT_EQ(1, MessageCount(outbox_)) << "the one that fits waits for its SendAck";
  // The send id was given before the size was checked, and the move to Drafts does not take it
  // back.
  EXPECT_NE(0, SentKey(big)) << "its entry stays";
  // Nothing was handed out: a confirmation now marks nothing.
  ASSERT_TRUE(store->HandleSentMessage());
  EXPECT_EQ(0, store->CountSendMail());
  // The entry of the mail in Drafts must stay unmarked; a mark would make the store treat the mail
  // as sent if the user put it back into the Outbox.
  EXPECT_FALSE(store->sent_map()->Find(static_cast<uint32_t>(SentKey(big)))->marked);
  (void)fits;
}

// When the move fails the mail stays in the Outbox, where each later pass would meet it again and
// show the same box. Holding it back until the next start limits this to one box.
TEST_F(SendMailTest, RegressionAFailedMoveToDraftsShowsItsBoxOncePerMail) {
  Compose("--to ann@example.org --subject s --body b");
  // Every property read fails: the mail converts to nothing and will not move.
  FailNext("GetProps", E_FAIL, 1000000);
  // The first pass shows the box and holds the mail back; the other two must find nothing to send
  // and stay silent.
  for (int pass = 0; pass < 3; ++pass) {
    bool ok = true;
    EXPECT_EQ(nullptr, Take(&ok));
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(1u, Boxes("#30324 64"));
  // A count of 0 switches the fault off.
  FailNext("GetProps", 0, 0);
  EXPECT_EQ(0, MessageCount(drafts_));
  EXPECT_EQ(1, MessageCount(outbox_));
  // Readable again, it waits for the next start (held back), then goes: the
  // box was for a mail that could not be sent.
  EXPECT_EQ(nullptr, Take());
  // The hold lives in the memory of the store object, so a new one tries the mail again.
  OpenWith(300);
  std::unique_ptr<NuvLUMMessage> m = Take();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(1u, Boxes("#30324 64"));
}

// A source that gives no usable id while stuck (0 is never a key).
class SwitchIds : public TovPaldMailIdSource {
 public:
  // Pre-decrement from 0, so the first usable id is -1. A stuck call leaves next alone, and the
  // ids continue without a gap afterwards.
  int32_t NextSendMailId() override { return stuck ? 0 : --next; }
  bool stuck = false;
  int32_t next = 0;
};

// Runs three faults that stop a mail at different points: opening it, converting and moving it,
// and giving it an id. In each the mail stays in the Outbox but is left out of the count and of
// later passes until a new store is opened, which then sends it.
TEST_F(SendMailTest, RegressionAnOutboxMailThatCannotBeHandedOutIsHeldBackUntilTheNextStart) {
  struct Case {
    const char* name;
    const char* call;  // the failing message-store call; null: no send id
    HRESULT code;
    size_t boxes;  // "#30324 64" boxes
  };
  const Case cases[] = {
      {"does not open", "OpenEntry", MAPI_E_NOT_FOUND, 0},
      {"does not convert nor move", "GetProps", E_FAIL, 1},
      {"no send id", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchIds source;
    OpenWith(300, &source);
    // Boxes() counts over all recorded calls, so those of the case before are dropped.
    host.calls.clear();
    const Bytes id = Compose("--to ann@example.org --subject s --body b");
    if (c.call) FailNext(c.call, c.code, 1000000);
    source.stuck = !c.call;
    bool ok = true;
    EXPECT_EQ(nullptr, Take(&ok));
    EXPECT_FALSE(ok);
    // The fault stays: the queue must neither count the mail nor be handed
    // it again, so it reaches its files.
    EXPECT_EQ(0, store->CountSendMail());
    // Empty here means nothing left to hand out; the folder itself still holds the mail, as its
    // count of 1 below shows.
    EXPECT_TRUE(store->IsOutboxEmpty());
    StartTrace();
    EXPECT_EQ(nullptr, Take());
    EXPECT_EQ(0u, Count(TraceText(), "TovController - set EmailId")) << "not walked again";
    if (c.call) FailNext(c.call, 0, 0);
    source.stuck = false;
    EXPECT_EQ(nullptr, Take()) << "held until the next start";
    EXPECT_EQ(c.boxes, Boxes("#30324 64"));
    // Nothing is lost: the next start sends it.
    EXPECT_EQ(1, MessageCount(outbox_));
    OpenWith(300, &source);
    EXPECT_EQ(1, store->CountSendMail());
    std::unique_ptr<NuvLUMMessage> m = Take();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(SentKey(id), IdOf(*m));
    // The same number as before the restart: sending the mail after all shows no further box.
    EXPECT_EQ(c.boxes, Boxes("#30324 64"));
    ASSERT_TRUE(store->HandleSentMessage());
    // The acknowledgement also removes the mail, so the next case starts with an empty Outbox.
    ASSERT_TRUE(Ack(IdOf(*m)));
    EXPECT_EQ(0, MessageCount(outbox_));
  }
}

// A mail that was moved to Drafts successfully is not held back, unlike one whose move failed:
// once it is short enough and back in the Outbox, the same store object sends it.
TEST_F(SendMailTest, AMailMovedToDraftsAndPutBackGoesInTheSameRun) {
  OpenWith(2);
  // 3 * 1024 letters are above the 2 KB limit by the body alone, whatever the rest of the message
  // adds.
  const Bytes big = OutboxMail(3 * 1024);
  EXPECT_EQ(nullptr, Take());
  ASSERT_EQ(1, MessageCount(drafts_));
  // The user shortens it and puts it back in the Outbox.
  IMessage* m = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenMessage(nullptr, store_, big.data(), static_cast<uint32_t>(big.size()), &m));
  SetText(m, PR_BODY_W, u"short");
  ASSERT_EQ(S_OK, NuvMapi_MoveMail(nullptr, drafts_, outbox_, m));
  m->Release();
  ASSERT_EQ(1, MessageCount(outbox_));
  EXPECT_EQ(1, store->CountSendMail());
  std::unique_ptr<NuvLUMMessage> sent = Take();
  ASSERT_NE(nullptr, sent);
}

// The first mail gets -1. For the second each draw gives -1 again, which is taken, so without a
// bound the search for a free id would never end.
TEST_F(SendMailTest, RegressionIdDrawsForANewMailAreBounded) {
  StuckIds stuck;
  OpenWith(300, &stuck);
  Compose("--to ann@example.org --subject a --body a");
  Compose("--to ann@example.org --subject b --body b");
  std::unique_ptr<NuvLUMMessage> first = Take();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(-1, IdOf(*first));
  ASSERT_TRUE(store->HandleSentMessage());
  // Reset so that only the draws for the second mail are counted.
  stuck.draws = 0;
  StartTrace();
  bool ok = true;
  EXPECT_EQ(nullptr, Take(&ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(kMaxIdDraws, stuck.draws);
  EXPECT_EQ(1u, Count(TraceText(), "No unused id after 1000 draws"));
  // Only the first mail has an entry; the failed search leaves none behind.
  EXPECT_EQ(1, store->sent_map()->Count());
}

TEST_F(SendMailTest, MailThatDoesNotOpenIsSkippedWithoutABox) {
  const Bytes a = Compose("--to ann@example.org --subject a --body a");
  const Bytes b = Compose("--to ann@example.org --subject b --body b");
  // Fails a single call, the opening of a. The same Take() then goes on and returns b.
  FailNext("OpenEntry", MAPI_E_NOT_FOUND, 1);
  std::unique_ptr<NuvLUMMessage> m = Take();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(SentKey(b), IdOf(*m));
  // The entry is made before the mail is opened, so a has a send id although its message was never
  // built.
  EXPECT_NE(0, SentKey(a)) << "taken, not sent";
  // rfind with position 0 tests for a prefix: it returns 0 only if the call starts with
  // "ShowMessageBox".
  for (const std::string& call : host.calls) EXPECT_NE(0u, call.rfind("ShowMessageBox", 0)) << call;
}

// ---- Queued messages that left --------------------------------------------------

class SendCompleteTest : public SendMailTest {
 protected:
  // Mail 7 in the Inbox, unread; 9 a phantom delete.
  void SetUp() override {
    SendMailTest::SetUp();
    std::unique_ptr<NuvLUMEmailMessage> m = NewMailMessage(7, 0);
    ASSERT_TRUE(Apply(m.get()));
    ASSERT_TRUE(Modify(DeleteMail, 9));
  }
};

// The cases build on each other, as mail 7 keeps its state from one to the next: 1 is read, 2
// unread, 0 gone. Marking it read twice gives true, then false. Unknown id 8 and phantom 9 give
// false and leave mail 7 at 2. The deletion of 7 has to be last.
TEST_F(SendCompleteTest, MailChangesReachTheMapByType) {
  struct Case {
    int type;
    int32_t id;
    bool result;
    uint32_t state;  // of 7 afterwards in memory and file (0: gone)
  };
  const Case cases[] = {
      {MarkReadMail, 7, true, 1},   {MarkReadMail, 7, false, 1},   {MarkUnreadMail, 7, true, 2},
      {ReadDetected, 7, true, 1},   {UnreadDetected, 7, true, 2},  {MarkReadMail, 8, false, 2},
      {MarkReadMail, 9, false, 2},  {DeleteDetected, 8, false, 2}, {DeleteMail, 9, false, 2},
      {DeleteDetected, 7, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.id));
    EXPECT_EQ(c.result, store->HandleSendComplete(c.id, c.type));
    EXPECT_EQ(c.state, store->email_map()->GetStateByKey(7));
    // Memory and file are compared after each case, so a change that was not written out shows at
    // once.
    EXPECT_EQ(c.state, FileState(7));
    ASSERT_NE(nullptr, store->email_map()->Find(9)) << "the phantom stays";
  }
}

TEST_F(SendCompleteTest, ControllerMessagesReachTheController) {
  const UINT update = RegisterWindowMessageW(u"WM_UPDATESETTINGS");
  MSG msg;
  // Empties the message queue first, so that the next message seen is the one sent for
  // ProvisioningAck.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_TRUE(store->HandleSendComplete(0, ProvisioningAck));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(update, msg.message);
  EXPECT_EQ(1u, msg.wParam);
  EXPECT_EQ(0, msg.lParam);
  EXPECT_TRUE(store->HandleSendComplete(0, OutboxSyncDone));
  EXPECT_EQ(std::vector<std::string>{"OutboxSyncDone"}, owner.calls);
  StartTrace();
  EXPECT_TRUE(store->HandleSendComplete(0, RequestSync));
  EXPECT_TRUE(store->HandleSendComplete(0, NewAppointment));
  const std::string trace = TraceText();
  EXPECT_EQ(1u, Count(trace, "Send complete for message type " + std::to_string(NewAppointment))) << trace;
  EXPECT_EQ(0u, Count(trace, "Send complete for message type 8"));
  // None of these message types may touch the e-mail map, even with an id of 0.
  EXPECT_EQ(2, store->email_map()->Count()) << "mail 7 and the phantom, untouched";
}

// ---- Stopped at each durable step ------------------------------------------------

// The child of the crash test: one Outbox mail taken, confirmed and
// acknowledged, its send ids from -100 down; the id it handed out goes to
// the host file TOV_SEND_TAKEN. Stops where TOV_CRASH_AT_STEP says.
// One controller run's mail store, send ids from first_id - 1 down.
struct StoreRun {
  // The id source is set in the constructor body, after the store has been built but before the
  // caller opens it. CountingIds counts down from here, so StoreRun(-100) gives -101 first.
  explicit StoreRun(int32_t first_id) : store(nullptr, &host, &owner, &ids, nullptr, 300) { ids.next_ = first_id; }
  // The next Outbox mail taken (taken(id) told), confirmed and acknowledged
  // by the server; false when there was none.
  bool SendOne(const std::function<void(int32_t)>& taken) {
    NuvLUMMessage* m = nullptr;
    store.GetSendMailMessage(&m);
    if (!m) return false;
    // The id is copied because the message is deleted before it is reported. The cast holds only
    // for plain mails, the one kind the crash tests compose.
    const int32_t id = static_cast<NuvLUMEmailMessage*>(m)->mailId;
    delete m;
    // Reported before the confirmation, so a run stopped at any later step has already recorded
    // which id it handed out.
    taken(id);
    EXPECT_TRUE(store.HandleSentMessage());
    NuvLUMModifyMessage ack(SendAck, 6);
    ack.id = id;
    EXPECT_TRUE(store.HandleSendAck(&ack));
    return true;
  }
  // The order of these members matters: the store keeps pointers to the other three, so it is
  // declared last, built after them and destroyed before them.
  FakePaldHost host;
  FakeOwner owner;
  CountingIds ids;
  TovMailStore store;
};

TEST(SendMailCrash, Child) {
  const char* taken = getenv("TOV_SEND_TAKEN");
  // An ordinary run of all tests skips this one, since it needs the device root and the variables
  // that the parent test sets.
  if (!getenv("TOV_SEND_CHILD") || !taken) GTEST_SKIP() << "runs only as the crash test's child";
  StoreRun run(-100);
  ASSERT_TRUE(run.store.OpenMailStore());
  // The temporary stream is closed at the end of the statement, so the id is in the file before
  // SendOne goes on to confirm the mail.
  EXPECT_TRUE(run.SendOne([&](int32_t id) { std::ofstream(taken) << id; }));
}

// The mail counts of the Outbox, Sent Items and Drafts.
std::vector<int> FolderCounts() {
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  std::vector<int> counts;
  EXPECT_EQ(S_OK, NuvMapi_InitialiseSession(nullptr, &session, &store));
  for (ULONG tag : {static_cast<ULONG>(PR_IPM_OUTBOX_ENTRYID), static_cast<ULONG>(PR_IPM_SENTMAIL_ENTRYID), kDraftsTag}) {
    IMAPIFolder* f = nullptr;
    // Stays -1 if the folder does not open, so a failure cannot pass for an empty folder.
    int n = -1;
    EXPECT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store, tag, &f));
    if (f) {
      n = MessageCount(f);
      f->Release();
    }
    counts.push_back(n);
  }
  NuvMapi_CloseSession(nullptr, session, store);
  return counts;
}

// A run stopped at any durable step, then the controller restarted and the
// server acknowledging what it gets: the mail ends in Sent Items exactly
// once, and the server never sees it under a second send id.
TEST(SendMailCrash, RegressionAMailStoppedAtAnyStepIsSentUnderOneIdAndMovedOnce) {
  // readlink adds no terminating NUL; the zeroed buffer and the one byte held back supply it.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  NuvMapiSession::Instance();
  // Sets up a new store with one Outbox mail and saving to Sent Items switched on. The database is
  // closed at the end, before the child process works on the same root.
  auto prepare = [](TempDeviceRoot& root) {
    ASSERT_EQ(S_OK, PlatformMapiCreateStore(kNuvMapiServiceName));
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail", nullptr));
    ASSERT_NO_FATAL_FAILURE(SetSaveSent(REG_DWORD, std::string("\1\0\0\0", 4)));
    ASSERT_FALSE(ComposeInOutbox("--to ann@example.org --subject once --body b").empty());
    DeviceDbClose();
    (void)root;
  };
  auto child = [&](TempDeviceRoot& root) {
    // The variables stand in front of the command, so they apply to the child alone; the filter
    // makes it run just the Child test.
    return std::string("TOV_SEND_CHILD=1 TOV_SEND_TAKEN='") + root.HostPath("taken.txt") + "' " + self +
           " --gtest_filter=SendMailCrash.Child";
  };
  int steps = 0;
  {
    TempDeviceRoot root;
    ASSERT_NO_FATAL_FAILURE(prepare(root));
    const std::string count_file = root.HostPath("steps.txt");
    // A run without a stop counts the durable steps, and the loop below then stops once at each of
    // them, from 1 to steps. It also shows that an undisturbed run ends with the mail in Sent
    // Items.
    ASSERT_EQ(0, RunProgram("TOV_CRASH_STEPS_FILE='" + count_file + "' " + child(root), ""));
    std::ifstream(count_file) >> steps;
    EXPECT_EQ((std::vector<int>{0, 1, 0}), FolderCounts());
  }
  if (steps == 0) GTEST_SKIP() << "this build's crash points count no steps";
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    TempDeviceRoot root;
    ASSERT_NO_FATAL_FAILURE(prepare(root));
    // The exit status is ignored, as a child stopped on purpose does not end normally.
    RunProgram("TOV_CRASH_AT_STEP=" + std::to_string(n) + " " + child(root), "");
    // If the child stopped before it handed out the mail there is no file, the read fails and 0
    // stays, which is no send id. Any id is then accepted.
    int32_t taken = 0;
    std::ifstream(root.HostPath("taken.txt")) >> taken;
    {
      // This run draws new ids from -201 and the child from -101, so a mail sent again under a
      // fresh id cannot look like the same one by chance. The enclosing block destroys the store
      // before the folders are counted.
      StoreRun restarted(-200);
      ASSERT_TRUE(restarted.store.OpenMailStore());
      // What the child handed out (if anything) goes again under its id.
      auto same_id = [&](int32_t id) {
        if (taken != 0) {
          EXPECT_EQ(taken, id) << "sent again under another id";
        }
      };
      // Ends as soon as nothing is left to send, which may be at once if the child got far enough.
      // The bound of three keeps a mail that comes back again and again from looping forever.
      for (int round = 0; round < 3 && restarted.SendOne(same_id); ++round) {
      }
    }
    EXPECT_EQ((std::vector<int>{0, 1, 0}), FolderCounts());
    DeviceDbClose();
  }
}

// The first string placeholder takes the title and the first number placeholder the number; later
// ones and other kinds are copied as they stand, and %% becomes %. So "%ls: %ld, %d %s" gives
// "Kavro Mail: 300, %d %s". Nothing that the text asks for beyond the two values is ever read.
TEST(BoxText, PlaceholdersAreFilledOnceAndOthersCopied) {
  struct Case {
    const char16_t* text;
    bool with_number;
    const char16_t* want;
  };
  const Case cases[] = {
      {u"%s over %u KB", true, u"Kavro Mail over 300 KB"},
      {u"%ls: %ld, %d %s %n %x 100%%", true, u"Kavro Mail: 300, %d %s %n %x 100%"},
      {u"%u KB for %s", false, u"%u KB for Kavro Mail"},
      {u"", true, u""},
      {nullptr, true, u""},
      {u"trailing %", true, u"trailing %"},
  };
  const int64_t limit = 300;
  for (const Case& c : cases) {
    WCHAR out[64];
    // A null number leaves its placeholder in the text, as in the third case.
    FormatBoxText(c.text, u"Kavro Mail", c.with_number ? &limit : nullptr, out, 64);
    EXPECT_EQ(std::u16string(c.want), std::u16string(out));
  }
  WCHAR small[6];
  // Room for six characters including the NUL, so the title is cut after five: "Kavro".
  FormatBoxText(u"%s", u"Kavro Mail", nullptr, small, 6);
  EXPECT_EQ(std::u16string(u"Kavro"), std::u16string(small));
  const int64_t negative = -42;
  WCHAR out[16];
  // The title may be null when the text has no placeholder for it.
  FormatBoxText(u"[%d]", nullptr, &negative, out, 16);
  EXPECT_EQ(std::u16string(u"[-42]"), std::u16string(out));
}

}  // namespace
}  // namespace mail_test
