// The outgoing queue's reader: the order of the pick, deletion only after
// the acknowledgement, restarts, a writer of another process, bad files and
// the housekeeping beside the queue.
#include "controller/outgoing_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "messages/message_classes.h"
#include "messages/queue_file.h"
#include "platform/clock.h"
#include "platform/device_fs.h"
#include "platform/registry.h"
#include "support/background_process.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"
#include "support/queue_files.h"

namespace {

// Bounds the read loop and the wait for the writer's exit separately, so a stuck run can take up
// to twice this long to fail.
constexpr int kDeadlineMs = 20000;

// The mail store's side of the queue: Outbox mail by count, queued messages
// passed through (or turned into none, or refused).
class FakeSendStore : public TovPaldSendStore {
 public:
  // kPassThrough hands the queued message back for sending. The other two delete it and hand back
  // null, and differ only in the return value: true for kNothingToSend, false for kRefuse.
  enum Mode { kPassThrough, kNothingToSend, kRefuse };
  // Stays as the test set it: HandleSentMessage does not lower it, so the fake goes on reporting
  // Outbox mail after an acknowledgement.
  int32_t outbox = 0;
  Mode mode = kPassThrough;
  // Reported for each queued message in every mode. It differs from the ids the tests queue, so
  // its return in HandleSendComplete shows that the queue kept the store's id and not the
  // message's own.
  int32_t server_mail_id = 4711;
  // Calls in order, with their arguments. CountSendMail is left out, so a test can compare the
  // whole log without knowing how often the queue asked for the count.
  std::vector<std::string> calls;

  int32_t CountSendMail() override { return outbox; }
  bool GetSendMailMessage(NuvLUMMessage** out) override {
    calls.push_back("GetSendMailMessage");
    *out = new NuvLUMMessage(SendMail, kNuvLUMCurrentVersion);
    return true;
  }
  // Takes ownership of queued: it either comes back through out as the same pointer or is deleted
  // here, so the caller must not use it after a null out.
  bool ProcessMAPIEvent(NuvLUMMessage* queued, int32_t* id, NuvLUMMessage** out) override {
    calls.push_back("ProcessMAPIEvent " + std::to_string(queued->type));
    *id = server_mail_id;
    *out = nullptr;
    if (mode == kPassThrough) {
      *out = queued;
      return true;
    }
    delete queued;
    return mode == kNothingToSend;
  }
  // push_back returns nothing, so the comma operator supplies the true.
  bool HandleSentMessage() override { return calls.push_back("HandleSentMessage"), true; }
  bool HandleSendComplete(int32_t id, int type) override {
    calls.push_back("HandleSendComplete " + std::to_string(id) + " " + std::to_string(type));
    return true;
  }
};

std::unique_ptr<NuvLUMModifyMessage> Modify(int type, int32_t id) {
  std::unique_ptr<NuvLUMModifyMessage> m(new NuvLUMModifyMessage(type, kNuvLUMCurrentVersion));
  m->id = id;
  return m;
}

// The cast is unchecked. Use it only on messages made by Modify or read back from their files; the
// fake's SendMail is a plain NuvLUMMessage without an id.
int32_t IdOf(const NuvLUMMessage* m) { return static_cast<const NuvLUMModifyMessage*>(m)->id; }

class OutgoingQueueTest : public ::testing::Test {
 protected:
  // The message folder has to exist before a test queues or writes a file in it. The device root
  // is a member, so it is already in place when this runs.
  void SetUp() override { ASSERT_TRUE(CreateDataFolders(nullptr)); }

  // The next message the queue hands out (null: none), checked to succeed.
  std::unique_ptr<NuvLUMMessage> Next() {
    NuvLUMMessage* m = nullptr;
    // An empty queue counts as success with a null message; false is kept for a file that failed.
    // The depth check after it catches a path that returns with the mutex still held.
    EXPECT_TRUE(TovController_GetControlMessage(&queue_, &host_, &store_, &m));
    EXPECT_EQ(0, host_.mutex_depth);
    return std::unique_ptr<NuvLUMMessage>(m);
  }
  // Tests that rely on the order between files pass wait as true; false does where there is one
  // file or the order is not checked. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void Queue(int type, int32_t id, bool wait) {
    ASSERT_TRUE(WriteLUMMessageFile(nullptr, Modify(type, id).get(), wait));
  }

  TempDeviceRoot root_;
  MutexHost host_;
  FakeSendStore store_;
  TovQueueState queue_;
};

TEST_F(OutgoingQueueTest, FilesGoOldestFirstAndUserSettingsBeforeTheRest) {
  Queue(DeleteMail, 1, true);
  Queue(MarkReadMail, 2, true);
  NuvLUMPropertiesMessage settings(UserSetting, kNuvLUMCurrentVersion);
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, &settings, true));  // newest, but a "tos" file

  const int want_types[] = {UserSetting, DeleteMail, MarkReadMail};
  for (int type : want_types) {
    std::unique_ptr<NuvLUMMessage> m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(type, m->type);
    EXPECT_EQ(type, queue_.nCurrentMsgType);
    // The file stays in the queue until it is acknowledged, so each message is completed before
    // the next pick.
    ASSERT_TRUE(SendComplete(&queue_, &host_, &store_));
  }
  EXPECT_FALSE(Next());
  EXPECT_TRUE(QueueNames(root_).empty());
}

TEST_F(OutgoingQueueTest, OutboxMailGoesBeforeAnyFileWhichIsNotRead) {
  Queue(DeleteMail, 1, false);
  store_.outbox = 1;
  std::unique_ptr<NuvLUMMessage> m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(SendMail, m->type);
  // Comparing the whole log also proves that ProcessMAPIEvent never ran, so the waiting file was
  // not converted.
  EXPECT_EQ(std::vector<std::string>{"GetSendMailMessage"}, store_.calls);
  // No file name is held while an Outbox mail is in flight. Its acknowledgement goes to
  // HandleSentMessage and leaves the DeleteMail file alone.
  EXPECT_EQ(0, queue_.szCurrentMsgFile[0]);
  ASSERT_TRUE(SendComplete(&queue_, &host_, &store_));
  EXPECT_EQ("HandleSentMessage", store_.calls.back());
  EXPECT_EQ(1u, QueueNames(root_).size()) << "the file waits";
}

TEST_F(OutgoingQueueTest, FileIsDeletedOnlyByItsAcknowledgementAndReadAgainAfterARestart) {
  Queue(DeleteMail, 7, false);
  std::unique_ptr<NuvLUMMessage> m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(7, IdOf(m.get()));
  EXPECT_EQ(1u, QueueNames(root_).size()) << "sent but not acknowledged";

  // The controller restarts before the acknowledgement came.
  TovQueueState restarted;
  // Repeats the start-up step, which clears leftovers; a completely written message must survive
  // it.
  ASSERT_TRUE(CreateDataFolders(nullptr));
  NuvLUMMessage* again = nullptr;
  // The fresh state knows nothing of the earlier pick, so the message can only come from the file
  // still on disk.
  ASSERT_TRUE(TovController_GetControlMessage(&restarted, &host_, &store_, &again));
  std::unique_ptr<NuvLUMMessage> held(again);
  ASSERT_TRUE(held);
  EXPECT_EQ(7, IdOf(held.get()));
  ASSERT_TRUE(SendComplete(&restarted, &host_, &store_));
  // 4711 is the id the store gave out, not the queued 7; the 2 is the type passed on for
  // DeleteMail.
  EXPECT_EQ("HandleSendComplete 4711 2", store_.calls.back());
  EXPECT_TRUE(QueueNames(root_).empty());
  EXPECT_EQ(0, restarted.szCurrentMsgFile[0]);
}

TEST_F(OutgoingQueueTest, AcknowledgementDeletesExactlyTheFileSent) {
  Queue(DeleteMail, 1, true);
  Queue(DeleteMail, 2, true);
  std::unique_ptr<NuvLUMMessage> m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(1, IdOf(m.get()));
  ASSERT_TRUE(SendComplete(&queue_, &host_, &store_));
  std::vector<std::string> left = QueueNames(root_);
  ASSERT_EQ(1u, left.size());
  std::unique_ptr<NuvLUMMessage> rest(ReadQueued(left[0]));
  ASSERT_TRUE(rest);
  EXPECT_EQ(2, IdOf(rest.get()));
}

TEST_F(OutgoingQueueTest, RegressionFilesOfEqualCreationTimeGoInNameOrder) {
  Queue(DeleteMail, 5, false);
  // Two names of one file: one creation time.
  std::string only = root_.HostPath("Kavro Mail/Messages/" + QueueNames(root_)[0]);
  // tov2 is linked before tov1, so a pick that followed the order of linking would return tov2 and
  // fail the test.
  ASSERT_EQ(0, link(only.c_str(), root_.HostPath("Kavro Mail/Messages/tov2.tmp").c_str()));
  ASSERT_EQ(0, link(only.c_str(), root_.HostPath("Kavro Mail/Messages/tov1.tmp").c_str()));
  // Drops the original name, leaving just the two tied ones. The file itself lives on through its
  // links.
  ASSERT_EQ(0, unlink(only.c_str()));
  WCHAR path[MAX_PATH];
  ASSERT_TRUE(TovController_GetControlFile(&queue_, &host_, u"\\Kavro Mail\\Messages\\tov*", path));
  EXPECT_EQ(u"\\Kavro Mail\\Messages\\tov1.tmp", std::u16string(path));
}

TEST_F(OutgoingQueueTest, BadFilesAndFilesWithNothingToSendAreDeleted) {
  // The first two rows fail although the store would pass them through, so the failure comes from
  // reading. The last two hold the same 13 bytes, so only the store's answer decides between true
  // and false. The lengths are spelled out because the bytes contain zeros, at which a plain
  // literal would end.
  struct {
    const char* name;
    std::string bytes;
    FakeSendStore::Mode mode;
    bool result;
  } const cases[] = {
      {"tov10.tmp", "", FakeSendStore::kPassThrough, false},                           // named, never written
      {"tov11.tmp", std::string("\x02\x6D\x4D\x55\x4C\x06", 6), FakeSendStore::kPassThrough, false},  // cut off
      {"tov12.tmp", std::string("\x02\x6D\x4D\x55\x4C\x06\0\0\0\1\0\0\0", 13), FakeSendStore::kNothingToSend, true},
      {"tov13.tmp", std::string("\x02\x6D\x4D\x55\x4C\x06\0\0\0\1\0\0\0", 13), FakeSendStore::kRefuse, false},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // queue looks.
    std::ofstream(root_.HostPath(std::string("Kavro Mail/Messages/") + c.name), std::ios::binary) << c.bytes;
    store_.mode = c.mode;
    NuvLUMMessage* m = nullptr;
    EXPECT_EQ(c.result, TovController_GetControlMessage(&queue_, &host_, &store_, &m)) << c.name;
    EXPECT_EQ(nullptr, m) << c.name;
    EXPECT_TRUE(QueueNames(root_).empty()) << c.name;
    // The name must be cleared along with the file, or a later acknowledgement would refer to one
    // that is gone.
    EXPECT_EQ(0, queue_.szCurrentMsgFile[0]) << c.name;
    EXPECT_EQ(0, host_.mutex_depth);
  }
}

TEST_F(OutgoingQueueTest, RegressionConversionFailureIsLoggedAtLevelOneWithTheFileAndItsType) {
  Queue(MarkReadMail, 3, false);
  // Taken before the pick, because the refused file is deleted and its name could not be listed
  // afterwards.
  std::string name = QueueNames(root_)[0];
  store_.mode = FakeSendStore::kRefuse;
  TraceSetDefaults(nullptr);
  ASSERT_EQ(0, TraceSetOptions(nullptr, "1"));
  TraceOpenFile(nullptr, "TovController.txt", -1, -1);
  NuvLUMMessage* m = nullptr;
  EXPECT_FALSE(TovController_GetControlMessage(&queue_, &host_, &store_, &m));
  // Closed before the log is read back, so that its text is complete in the file.
  TraceClose(nullptr);
  TraceSetDefaults(nullptr);
  std::ifstream in(root_.HostPath("TovController.txt"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, log.find(name + " (type 4) failed")) << log;
  EXPECT_TRUE(QueueNames(root_).empty());
}

TEST_F(OutgoingQueueTest, CountSendMessagesWithFilesSkippedSeesOnlyTheOutbox) {
  // Rows two and three differ only in skip: the same file counts in one and not in the other. The
  // last row shows that skipping files does not hide Outbox mail.
  struct {
    int32_t outbox;
    bool file, skip, want;
  } const cases[] = {
      {0, false, false, false}, {0, true, false, true}, {0, true, true, false}, {1, false, true, true},
  };
  for (const auto& c : cases) {
    // Removes the file left by the row before; nothing here acknowledges it, and it would spoil a
    // row that expects none.
    for (const std::string& n : QueueNames(root_)) DeleteFileW(QueuePath(n).c_str());
    if (c.file) Queue(DeleteMail, 1, false);
    store_.outbox = c.outbox;
    EXPECT_EQ(c.want, TovController_CountSendMessages(&queue_, &host_, &store_, c.skip))
        << c.outbox << " " << c.file << " " << c.skip;
    EXPECT_EQ(0, host_.mutex_depth);
  }
}

TEST_F(OutgoingQueueTest, SecondProcessWritingWhileTheControllerReadsLosesNothing) {
  constexpr int kMessages = 60;
  BackgroundProcess writer;
  ASSERT_TRUE(writer.StartFunction([] {
    for (int i = 0; i < kMessages; ++i) {
      // Ids run from 0 to 59 without repeats, so the reader can tell a lost message from one
      // handed out twice.
      std::unique_ptr<NuvLUMModifyMessage> m = Modify(DeleteMail, i);
      if (!WriteLUMMessageFile(nullptr, m.get(), false)) return 3;
    }
    return 0;
  }));
  std::set<int32_t> seen;
  int duplicates = 0;
  uint64_t give_up = PlatformMonotonicMs() + kDeadlineMs;
  while (static_cast<int>(seen.size()) < kMessages && PlatformMonotonicMs() < give_up) {
    std::unique_ptr<NuvLUMMessage> m = Next();
    // An empty queue does not mean the end, as the writer may just be behind; only the full set of
    // ids or the deadline stops the loop.
    if (!m) {
      usleep(1000);
      continue;
    }
    if (!seen.insert(IdOf(m.get())).second) ++duplicates;
    ASSERT_TRUE(SendComplete(&queue_, &host_, &store_));
  }
  ChildExit exit;
  ASSERT_TRUE(writer.WaitExit(kDeadlineMs, &exit));
  EXPECT_EQ(0, exit.code);
  EXPECT_EQ(kMessages, static_cast<int>(seen.size()));
  EXPECT_EQ(0, duplicates);
  int acknowledged = 0;
  // Each match adds one. All messages share the store's id, so this checks the number of
  // acknowledgements, while the set checks which messages came.
  for (const std::string& call : store_.calls) acknowledged += call == "HandleSendComplete 4711 2";
  EXPECT_EQ(kMessages, acknowledged);
  EXPECT_TRUE(QueueNames(root_).empty());
}

TEST_F(OutgoingQueueTest, CleanOldLogsCountsFilesAndBytes) {
  auto write = [&](const std::string& name, size_t bytes) {
    std::ofstream(root_.HostPath(name), std::ios::binary) << std::string(bytes, 'x');
  };
  write("TovController.txt", 1024);
  write("TovController.old", 2048);
  write("TovOther.txt", 512);
  write("Other.txt", 100);
  // The doubled percent sign must come out as a single one, which shows that the template is
  // really formatted.
  host_.strings[30312] = u"%d files, %.1f KB%%";
  CleanOldLogs(nullptr, &host_);
  // 1024 + 2048 + 512 = 3584 bytes, which is 3.5 KB in three files. Counting the 100 bytes of
  // Other.txt as well would give four files and 3.6 KB.
  EXPECT_EQ("ShowMessageBox 3 files, 3.5 KB% 64", host_.calls.back());
  EXPECT_FALSE(std::ifstream(root_.HostPath("TovController.txt")).good());
  EXPECT_FALSE(std::ifstream(root_.HostPath("TovOther.txt")).good());
  EXPECT_TRUE(std::ifstream(root_.HostPath("Other.txt")).good());
}

TEST_F(OutgoingQueueTest, BoxTemplateCannotTakeArgumentsItWasNotGiven) {
  // Given straight to a printf-style call, %s would treat a number as a pointer and %n would write
  // through one. Here both stay as plain text and %d takes the file count, 0 because no log
  // exists.
  host_.strings[30312] = u"%s %n %d";
  CleanOldLogs(nullptr, &host_);
  EXPECT_EQ("ShowMessageBox %s %n 0 64", host_.calls.back());
}

TEST_F(OutgoingQueueTest, SaveSentIsOnlyADwordOfFourBytes) {
  EXPECT_FALSE(ReadSaveSentSetting(nullptr)) << "no key";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  // The third row has the right length but the wrong type, the fourth the right type but only two
  // bytes. Both begin with a nonzero byte, so a reader that skipped either check would return
  // true.
  struct {
    DWORD type;
    std::string bytes;
    bool want;
  } const cases[] = {
      {REG_DWORD, std::string("\1\0\0\0", 4), true},
      {REG_DWORD, std::string("\0\0\0\0", 4), false},
      {REG_SZ, std::string("1\0\0\0", 4), false},
      {REG_DWORD, std::string("\1\0", 2), false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"SaveSent", 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                                            static_cast<DWORD>(c.bytes.size())));
    EXPECT_EQ(c.want, ReadSaveSentSetting(nullptr)) << c.type << " " << c.bytes.size();
  }
  RegCloseKey(key);
}

TEST_F(OutgoingQueueTest, CreateDataFoldersMakesBothAndClearsLeftovers) {
  // One leftover is a partly written file under a ~ name, the other a queue name with nothing in
  // it. SetUp has already made the folders, so the call below must also succeed when they exist.
  std::ofstream(root_.HostPath("Kavro Mail/Messages/~tov9.tmp")) << "part";
  std::ofstream(root_.HostPath("Kavro Mail/Messages/tov9.tmp"));
  ASSERT_TRUE(CreateDataFolders(nullptr));
  EXPECT_TRUE(QueueNames(root_).empty());
  EXPECT_TRUE(EnsureDirectory(u"\\Kavro Mail"));
  std::ofstream(root_.HostPath("plain")) << "x";
  // A name taken by an ordinary file must fail, though the path exists.
  EXPECT_FALSE(EnsureDirectory(u"\\plain"));
}

}  // namespace
