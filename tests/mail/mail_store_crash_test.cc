// The mail store stopped at each durable step while it applies a stream of
// received mail (with a delete and a read mark that come before their
// mails), then started again: the restart replays every message not yet
// acknowledged (as the server resends them). Right after the restart
// every mail is either in the Inbox with its map entry or not there at all,
// none is there twice, and once the replay is done every mail is there once
// and whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mail/mail_store.h"
#include "calendar/owner_appt_id_map.h"
#include "mail/mapi_helpers.h"
#include "messages/appointment_message.h"
#include "messages/message_classes.h"
#include "platform/crash_point_control.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/mapi_control.h"
#include "store_fixture.h"
#include "support/background_process.h"
#include "support/device_root.h"

namespace mail_test {
namespace {

constexpr int kDeadlineMs = 20000;
constexpr int kMails = 10;
constexpr int32_t kCutShort = 2;  // stored cut short, then completed
constexpr int32_t kDeleted = 3;
constexpr int32_t kMarkedRead = 4;
constexpr int32_t kWithAttachment = 5;
constexpr int32_t kMeeting = 7;  // a meeting request, with its owner id
constexpr int32_t kDeletedFirst = 8;  // deleted on the server before it came
constexpr int32_t kReadFirst = 9;     // marked read before it came
constexpr int32_t kAttachmentHeld = 10;  // its attachment's data comes later

// The attachment of kWithAttachment, and of kAttachmentHeld with data or not.
void Attach(NuvLUMEmail* email, bool with_data) {
  email->attachments.SetSize(1);
  email->attachments[0].name.Assign("notes", 5);
  email->attachments[0].extension.Assign(".txt", 4);
  if (with_data) email->attachments[0].data.Assign("abc", 3);
  email->attachments[0].size = 3;
}

std::string Subject(int32_t id) { return "mail " + std::to_string(id); }
std::string BodyText(int32_t id) { return "Body of mail " + std::to_string(id) + ", all of it."; }

std::unique_ptr<NuvLUMModifyMessage> Modify(int type, int32_t id) {
  auto m = std::make_unique<NuvLUMModifyMessage>(type, 6);
  m->id = id;
  return m;
}

// The server's stream: a delete and a read mark for mails still to come,
// the new mails, then the rest of the mail cut short and the attachment
// data of another, a delete and a read mark.
std::vector<std::unique_ptr<NuvLUMMessage>> Stream() {
  std::vector<std::unique_ptr<NuvLUMMessage>> out;
  out.push_back(Modify(NuvLUMMessageType::DeleteMail, kDeletedFirst));
  out.push_back(Modify(NuvLUMMessageType::MarkReadMail, kReadFirst));
  std::vector<std::unique_ptr<NuvLUMMessage>> later;
  for (int32_t id = 1; id <= kMails; ++id) {
    if (id == kMeeting) continue;
    auto m = std::make_unique<NuvLUMEmailMessage>(NuvLUMMessageType::NewMail, 6);
    m->mailId = id;
    LumAssignText(&m->email.subject, Subject(id).c_str());
    LumAssignText(&m->email.dateTime, "Mon, 20 Dec 2004 10:00:00.000");
    m->email.from.SetSize(1);
    m->email.from[0].Set("Ann", "SMTP", "ann@example.com");
    m->email.to.SetSize(1);
    m->email.to[0].Set("Bob", "SMTP", "bob@example.com");
    const std::string body = BodyText(id);
    const uint32_t sent = id == kCutShort ? 10 : static_cast<uint32_t>(body.size());
    m->email.body.Assign(body.data(), sent);
    m->email.bodySize = static_cast<uint32_t>(body.size());
    if (id == kWithAttachment || id == kAttachmentHeld) Attach(&m->email, id == kWithAttachment);
    (id < kMeeting ? out : later).push_back(std::move(m));
  }
  auto meeting = std::make_unique<NuvLUMMeetingMessage>(NuvLUMMessageType::NewMeetingRequest, 6);
  meeting->mailId = kMeeting;
  FillMeetingFromAnn(&meeting->appointment, 1);
  LumAssignText(&meeting->appointment.subject, Subject(kMeeting).c_str());
  LumAssignText(&meeting->appointment.body, BodyText(kMeeting).c_str());
  meeting->appointment.bodySize = static_cast<uint32_t>(BodyText(kMeeting).size());
  meeting->appointment.globalID.Assign("GLOBAL-7", 8);
  out.push_back(std::move(meeting));
  for (auto& m : later) out.push_back(std::move(m));
  auto rest = std::make_unique<NuvLUMEmailMessage>(NuvLUMMessageType::AttResponse, 6);
  rest->mailId = kCutShort;
  const std::string body = BodyText(kCutShort);
  rest->email.body.Assign(body.data() + 10, static_cast<uint32_t>(body.size() - 10));
  rest->email.bodySize = static_cast<uint32_t>(body.size());
  out.push_back(std::move(rest));
  auto data = std::make_unique<NuvLUMEmailMessage>(NuvLUMMessageType::AttResponse, 6);
  data->mailId = kAttachmentHeld;
  data->email.bodySize = static_cast<uint32_t>(BodyText(kAttachmentHeld).size());
  Attach(&data->email, true);
  out.push_back(std::move(data));
  out.push_back(Modify(NuvLUMMessageType::DeleteMail, kDeleted));
  out.push_back(Modify(NuvLUMMessageType::MarkReadMail, kMarkedRead));
  return out;
}

// One Inbox mail as the checks see it.
struct Seen {
  Bytes id;
  std::u16string subject;
  std::u16string body;
  LONG status = 0;
  bool read = false;
};

struct InboxWalk {
  IMsgStore* store;
  std::vector<Seen>* seen;
};

int SeeMail(void* user, int, const uint8_t* id, uint32_t length, int) {
  InboxWalk* walk = static_cast<InboxWalk*>(user);
  Seen s;
  s.id.assign(id, id + length);
  IMessage* m = nullptr;
  if (SUCCEEDED(NuvMapi_OpenMessage(nullptr, walk->store, id, length, &m))) {
    struct {
      ULONG cValues;
      ULONG aulPropTag[3];
    } tags = {3, {PR_SUBJECT_W, PR_MSG_STATUS, PR_MESSAGE_FLAGS}};
    ULONG n = 0;
    SPropValue* v = nullptr;
    if (SUCCEEDED(m->GetProps(reinterpret_cast<SPropTagArray*>(&tags), 0, &n, &v)) && v && n == 3) {
      if (v[0].ulPropTag == PR_SUBJECT_W) s.subject = v[0].Value.lpszW;
      if (v[1].ulPropTag == PR_MSG_STATUS) s.status = v[1].Value.l;
      if (v[2].ulPropTag == PR_MESSAGE_FLAGS) s.read = (v[2].Value.l & MSGFLAG_READ) != 0;
    }
    if (v) MAPIFreeBuffer(v);
    WCHAR* text = nullptr;
    ULONG bytes = 0;
    if (SUCCEEDED(NuvMapi_GetBody(nullptr, m, &text, &bytes)) && text) s.body = text;
    if (text) MAPIFreeBuffer(text);
    m->Release();
  }
  walk->seen->push_back(s);
  return 1;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// "ok", or the first way in which the store breaks the rules. final: the
// whole stream has been applied.
std::string Check(TovMailStore* store, IMsgStore* msg_store, IMAPIFolder* inbox, bool final) {
  std::vector<Seen> seen;
  InboxWalk walk = {msg_store, &seen};
  NuvMapi_EnumerateMails(nullptr, inbox, SeeMail, &walk);
  std::map<int32_t, const Seen*> by_id;
  for (const Seen& s : seen) {
    int32_t id = 0;
    for (int32_t k = 1; k <= kMails; ++k)
      if (s.subject == Wide(Subject(k))) id = k;
    if (id == 0) return "an Inbox mail that is none of the stream's";
    if (by_id.count(id)) return Subject(id) + " is in the Inbox twice";
    by_id[id] = &s;
  }
  for (int32_t k = 1; k <= kMails; ++k) {
    NuvMailIdEntry* e = store->email_map()->Find(static_cast<uint32_t>(k));
    auto it = by_id.find(k);
    if (it == by_id.end()) {
      // An entry whose mail is gone waits for the delete being replayed.
      if (final && k != kDeleted && k != kDeletedFirst) return Subject(k) + " is missing";
      if (e && !e->IsEmpty() && !(k == kDeleted && !final)) return Subject(k) + " is mapped but not there";
      continue;
    }
    if (final && k == kDeleted) return Subject(k) + " is still there";
    if (k == kDeletedFirst) return Subject(k) + " is there though deleted before it came";
    if (!e || e->IsEmpty()) return Subject(k) + " is there without its map entry";
    if (Bytes(e->Data(), e->Data() + e->Length()) != it->second->id) return Subject(k) + " is mapped to another mail";
    if (!final) continue;
    if (it->second->body != Wide(BodyText(k))) return Subject(k) + " has the body " + std::string(it->second->body.begin(), it->second->body.end());
    if (it->second->status != 0) return Subject(k) + " is still cut short";
    const bool read = k == kMarkedRead || k == kReadFirst;
    if (it->second->read != read) return Subject(k) + " has the wrong read flag";
    if (e->state != (read ? 1u : 2u)) return Subject(k) + " has the wrong map state";
  }
  NuvCharVector global;
  global.Assign("GLOBAL-7", 8);
  if (final && store->owner_map()->GetOwnerApptId(global) != 42) return "the meeting's owner id is not held";
  return "ok";
}

// The messages acknowledged so far, kept outside the platform so that
// keeping them is no durable step of the store's.
int Acked(const std::string& file) {
  int n = 0;
  std::ifstream(file) >> n;
  return n;
}
void Ack(const std::string& file, int n) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string text = std::to_string(n) + "\n";
  if (fd >= 0) {
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
  }
}

// The controller's run: opens the store and applies what the server has
// not seen acknowledged. check: reports Check after the opening and at the
// end as lines "restart <result>" and "final <result>".
int ApplyStream(const std::string& ack_file, bool check) {
  PlatformMapiSetManualDispatch(true);
  FakePaldHost host;
  FakeOwner owner;
  CountingIds ids;
  std::unique_ptr<TovMailStore> store(new TovMailStore(nullptr, &host, &owner, &ids, nullptr, 300));
  if (!store->OpenMailStore()) return 2;
  IMAPISession* session = nullptr;
  IMsgStore* msg_store = nullptr;
  IMAPIFolder* inbox = nullptr;
  if (check && (FAILED(NuvMapi_InitialiseSession(nullptr, &session, &msg_store)) ||
                FAILED(NuvMapi_OpenInbox(nullptr, msg_store, &inbox))))
    return 3;
  if (check) ChildWriteLine("restart " + Check(store.get(), msg_store, inbox, false));
  auto stream = Stream();
  for (int i = Acked(ack_file); i < static_cast<int>(stream.size()); ++i) {
    NuvLUMMessage* m = stream[static_cast<size_t>(i)].get();
    bool new_mail = false;
    if (!store->ProcessLUMMessage(&m, false, &new_mail)) return 4;
    Ack(ack_file, i + 1);
  }
  if (check) {
    ChildWriteLine("final " + Check(store.get(), msg_store, inbox, true));
    inbox->Release();
    NuvMapi_CloseSession(nullptr, session, msg_store);
  }
  return 0;
}

class MailStoreCrash : public ::testing::Test {
 protected:
  // A fresh device: no message store, no map files, nothing acknowledged.
  void Reset() {
    DeviceDbClose();
    char db[kHostPathMax];
    ASSERT_TRUE(DeviceDbPath(db, sizeof db));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) remove((std::string(db) + suffix).c_str());
    RemoveHostTree(root_.HostPath("Kavro Mail"));
    remove(ack_file_.c_str());
    remove(steps_file_.c_str());
    ASSERT_EQ(S_OK, PlatformMapiCreateStore(kNuvMapiServiceName));
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr));
    DeviceDbClose();  // the children open their own
  }

  // Runs the stream in a child stopped at step (0: not stopped); with check
  // its report lines are appended to lines.
  ChildExit Run(uint64_t step, bool check, std::vector<std::string>* lines = nullptr) {
    BackgroundProcess child;
    ChildExit exit;
    const std::string at = std::to_string(step);
    const bool started = child.StartFunction([&] {
      if (step) setenv("TOV_CRASH_AT_STEP", at.c_str(), 1);
      setenv("TOV_CRASH_STEPS_FILE", steps_file_.c_str(), 1);
      return ApplyStream(ack_file_, check);
    });
    EXPECT_TRUE(started);
    if (!started) return exit;
    std::string line;
    while (lines && lines->size() < 2 && child.ReadLine(&line, kDeadlineMs)) lines->push_back(line);
    EXPECT_TRUE(child.WaitExit(kDeadlineMs, &exit));
    return exit;
  }

  uint64_t StepsRecorded() {
    uint64_t n = 0;
    std::ifstream(steps_file_) >> n;
    return n;
  }

  TempDeviceRoot root_;
  std::string ack_file_ = root_.HostPath("acked.txt");
  std::string steps_file_ = root_.HostPath("steps.txt");
};

TEST_F(MailStoreCrash, StoppedAtEachDurableStepEveryMailEndsUpInTheInboxOnceWithItsEntry) {
  Reset();
  std::vector<std::string> lines;
  ChildExit clean = Run(0, true, &lines);
  ASSERT_TRUE(clean.exited);
  ASSERT_EQ(0, clean.code);
  ASSERT_EQ((std::vector<std::string>{"restart ok", "final ok"}), lines);
  Reset();
  ASSERT_EQ(0, Run(0, false).code);
  const uint64_t steps = StepsRecorded();
  ASSERT_GE(steps, static_cast<uint64_t>(4 * kMails)) << "each mail: the mail made, its entry committed and renamed";
  ASSERT_LT(steps, 5000u);
  RecordProperty("steps", static_cast<int>(steps));

  for (uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    Reset();
    ChildExit stopped = Run(n, false);
    ASSERT_TRUE(stopped.exited);
    ASSERT_EQ(kPlatformCrashExitCode, stopped.code);
    lines.clear();
    ChildExit restarted = Run(0, true, &lines);
    EXPECT_EQ(0, restarted.code);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("restart ok", lines[0]);
    EXPECT_EQ("final ok", lines[1]);
    if (HasFailure()) break;  // the first stop that breaks the rules says enough
  }
}

}  // namespace
}  // namespace mail_test
