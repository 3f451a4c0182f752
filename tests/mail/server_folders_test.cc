// Server folders: NewFolder and DeleteFolder from the server into the message
// store and the folder map file, the user's moves into MoveMail, the switch
// that turns it all off, and the device tool driving a move through the queue.
#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/stream.h"
#include "mail/server_folders.h"
#include "messages/queue_file.h"
#include "platform/crash_point.h"
#include "platform/crash_point_control.h"
#include "store_fixture.h"
#include "support/background_process.h"
#include "support/tool_runner.h"

namespace mail_test {
namespace {

// The files in the outgoing queue's folder.
std::vector<std::filesystem::path> QueuedFiles(TempDeviceRoot& root) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(root.HostPath("Kavro Mail/Messages"), error))
    files.push_back(e.path());
  return files;
}

// The message of the one queued file, read back as the queue reads it (null:
// not exactly one file, or unreadable).
NuvLUMMessage* ReadQueuedFile(TempDeviceRoot& root) {
  std::vector<std::filesystem::path> files = QueuedFiles(root);
  if (files.size() != 1) return nullptr;
  FILE* f = fopen(files[0].c_str(), "rb");
  if (!f) return nullptr;
  NuvFileStream stream(f);
  int error = -1;
  NuvLUMMessage* queued = NuvLUMMessage::Deserialize(stream, &error);
  fclose(f);
  if (queued && error != 0) {
    delete queued;
    queued = nullptr;
  }
  return queued;
}

// Runs body over a store opened in a forked child that stops before the
// durable step of that number (0: none); the steps file gets the count of
// steps the child took.
ChildExit RunStoreChild(TovPaldHost* host, TovMailStoreOwner* owner, TovPaldMailIdSource* ids, uint64_t step,
                        const std::string& steps_file, const std::function<int(TovMailStore&)>& body) {
  constexpr int kDeadlineMs = 20000;
  BackgroundProcess child;
  ChildExit exit;
  const std::string at = std::to_string(step);
  bool started = child.StartFunction([&] {
    if (step) setenv("TOV_CRASH_AT_STEP", at.c_str(), 1);
    setenv("TOV_CRASH_STEPS_FILE", steps_file.c_str(), 1);
    TovMailStore s(nullptr, host, owner, ids, nullptr, 300);
    if (!s.OpenMailStore()) return 10;
    return body(s);
  });
  EXPECT_TRUE(started);
  if (started) {
    EXPECT_TRUE(child.WaitExit(kDeadlineMs, &exit));
  }
  return exit;
}

uint64_t ReadNumber(const std::string& file) {
  std::ifstream in(file);
  uint64_t n = 0;
  in >> n;
  return n;
}

class Folders : public Dispatch {
 protected:
  // A server folder message applied as received; its result.
  bool Server(int type, const char* name, int32_t number, int32_t parent) {
    NuvLUMFolderMessage m(type, 6);
    if (name) {
      EXPECT_TRUE(m.name.Assign(name, static_cast<uint32_t>(strlen(name))));
    }
    m.folderId = number;
    m.parentId = parent;
    bool new_mail = true;
    bool ok = Apply(&m, &new_mail);
    EXPECT_FALSE(new_mail);
    return ok;
  }
  bool NewFolder(const char* name, int32_t number, int32_t parent = -1) {
    return Server(NuvLUMMessageType::NewFolder, name, number, parent);
  }
  bool DeleteFolder(int32_t number, int32_t parent = -1) {
    return Server(NuvLUMMessageType::DeleteFolder, nullptr, number, parent);
  }

  // The Inbox transport's control message for a move (ids as given).
  static std::unique_ptr<NuvLUMMultiArrayMessage> MoveDetected(const std::vector<Bytes>& ids) {
    std::unique_ptr<NuvLUMMultiArrayMessage> m(new NuvLUMMultiArrayMessage(NuvLUMMessageType::MoveDetected, 6));
    EXPECT_TRUE(m->items.SetSize(static_cast<int32_t>(ids.size())));
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(m->items[static_cast<int32_t>(i)].Assign(ids[i].data(), static_cast<uint32_t>(ids[i].size())));
    }
    return m;
  }
  // Hands a queued message to the store; what it sends (null: nothing).
  // reported gets the server mail id the store reports for the completion;
  // without it, that id must be 0.
  std::unique_ptr<NuvLUMMessage> Queue(NuvLUMMessage* queued, int32_t* reported = nullptr) {
    int32_t id = -7;
    NuvLUMMessage* out = reinterpret_cast<NuvLUMMessage*>(1);
    EXPECT_TRUE(store->ProcessMAPIEvent(queued, &id, &out));
    if (reported) {
      *reported = id;
    } else {
      EXPECT_EQ(0, id);
    }
    return std::unique_ptr<NuvLUMMessage>(out);
  }
  // The one queued file, picked as the queue does: read and converted.
  std::unique_ptr<NuvLUMMessage> PickQueued(int32_t* reported) {
    NuvLUMMessage* queued = ReadQueuedFile(root_);
    EXPECT_NE(nullptr, queued);
    if (!queued) return nullptr;
    EXPECT_EQ(NuvLUMMessageType::MoveDetected, queued->type);
    return Queue(queued, reported);
  }
  // The server acknowledged it: the queue deletes the file and reports the
  // file's type with the id the pick reported.
  bool CompleteQueued(int32_t reported) {
    EXPECT_EQ(1u, QueuedFiles(root_).size());
    for (const auto& path : QueuedFiles(root_)) std::filesystem::remove(path);
    return store->HandleSendComplete(reported, NuvLUMMessageType::MoveDetected);
  }
  static std::string MoveText(const NuvLUMMessage* out) {
    if (!out || out->type != NuvLUMMessageType::MoveMail) return "nothing";
    const NuvLUMMoveMessage* move = static_cast<const NuvLUMMoveMessage*>(out);
    return "MoveMail " + std::to_string(move->mailId) + " " + std::to_string(move->folderId) + " v" +
           std::to_string(out->version);
  }

  Bytes StoreProp(ULONG tag) {
    NuvMailId id;
    EXPECT_EQ(S_OK, NuvMapi_GetBinaryProp(nullptr, store_, tag, id));
    return Bytes(id.Data(), id.Data() + id.Length());
  }
  Bytes Subtree() { return StoreProp(PR_IPM_SUBTREE_ENTRYID); }
  Bytes InboxId() { return StoreProp(PR_SERVER_FOLDER0_ENTRYID_FIXED); }
  Bytes DeletedItems() { return StoreProp(PR_IPM_WASTEBASKET_ENTRYID); }

  // The folder the map holds for a number (empty: none).
  Bytes Mapped(int32_t number, int32_t* parent = nullptr) {
    NuvFolderEntry* e = store->folder_map()->Find(static_cast<uint32_t>(number));
    if (!e) return {};
    if (parent) *parent = e->folder;
    return Bytes(e->Data(), e->Data() + e->Length());
  }
  IMAPIFolder* OpenFolder(const Bytes& id) {
    ULONG type = 0;
    IUnknown* obj = nullptr;
    if (store_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(id.data())),
                          nullptr, MAPI_BEST_ACCESS, &type, &obj) != S_OK)
      return nullptr;
    return static_cast<IMAPIFolder*>(obj);
  }
  bool FolderExists(const Bytes& id) {
    IMAPIFolder* f = OpenFolder(id);
    if (f) f->Release();
    return f != nullptr;
  }
  // Display name and parent of a folder.
  std::u16string NameOf(const Bytes& id, Bytes* parent = nullptr) {
    IMAPIFolder* f = OpenFolder(id);
    EXPECT_NE(nullptr, f);
    if (!f) return u"";
    std::u16string name = Get(f, PR_DISPLAY_NAME_W).text;
    if (parent) *parent = Get(f, PR_PARENT_ENTRYID).bin;
    f->Release();
    return name;
  }
  int MailCount(const Bytes& folder_id) {
    IMAPIFolder* f = OpenFolder(folder_id);
    EXPECT_NE(nullptr, f);
    if (!f) return -1;
    const int n = MessageCount(f);
    f->Release();
    return n;
  }
  // A new mail from the server in the Inbox, mapped under id; its entry id.
  Bytes ServerMail(int32_t id) {
    auto m = NewMailMessage(id, 0);
    EXPECT_TRUE(Apply(m.get()));
    NuvMailIdEntry* e = store->email_map()->Find(static_cast<uint32_t>(id));
    EXPECT_NE(nullptr, e);
    return e ? Bytes(e->Data(), e->Data() + e->Length()) : Bytes();
  }
  // The user's move of a mail, made with the message store as the device's
  // mail program does.
  void UserMove(const Bytes& mail, const Bytes& from, const Bytes& to) {
    IMAPIFolder* source = OpenFolder(from);
    IMAPIFolder* dest = OpenFolder(to);
    ASSERT_TRUE(source && dest);
    SBinary bin = {static_cast<ULONG>(mail.size()), const_cast<uint8_t*>(mail.data())};
    ENTRYLIST list = {1, &bin};
    EXPECT_EQ(S_OK, source->CopyMessages(&list, nullptr, dest, 0, nullptr, MESSAGE_MOVE));
    source->Release();
    dest->Release();
  }
  Bytes HostFile(const std::string& name) {
    std::ifstream in(root_.HostPath("Kavro Mail/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// The map file's record for one folder, by hand: u32 key, u32 id length, the
// id, i32 parent.
void PutRecord(Bytes& b, uint32_t key, const Bytes& id, int32_t parent) {
  Put32(b, key);
  Put32(b, static_cast<uint32_t>(id.size()));
  b.insert(b.end(), id.begin(), id.end());
  Put32(b, static_cast<uint32_t>(parent));
}

TEST_F(Folders, NewFolderMakesTheFolderOrRecordsTheDevicesOwnAndRefusesWhatItCannotPlace) {
  struct Case {
    const char* name;
    int32_t number;
    int32_t parent;
    bool mapped;       // the number is in the map afterwards
    const char* line;  // a line the handler writes
  } cases[] = {
      {"Work", 5, -1, true, "Parent folder is root folder"},
      {"Project", 6, 5, true, "Sucessfully added new folder"},
      {nullptr, 0, -1, true, "Sucessfully added new folder"},
      {nullptr, 1, -1, true, "Sucessfully added new folder"},
      {"Under Inbox", 7, 0, true, "Parent folder is in map"},
      {"Other name", 5, -1, true, "Duplicate folder message received, ignoring"},
      {"Orphan", 8, 99, false, "Failed to open root folder"},
      {"", 9, -1, false, "Failed to create new folder"},
  };
  StartTrace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_TRUE(NewFolder(c.name, c.number, c.parent)) << "a folder message never fails the dispatch";
    EXPECT_EQ(c.mapped, !Mapped(c.number).empty());
    char prefix[128];
    snprintf(prefix, sizeof prefix, "NuvTovFolder::HandleNewFolder: %d %d %s - ", c.number, c.parent,
             c.name && *c.name ? c.name : "null");
    EXPECT_NE(std::string::npos, TraceText().find(std::string(prefix) + c.line)) << TraceText();
  }
  int32_t parent = 0;
  Bytes work = Mapped(5, &parent);
  Bytes under = Subtree();
  EXPECT_EQ(-1, parent);
  Bytes at;
  EXPECT_EQ(u"Work", NameOf(work, &at)) << "the repeated number changed nothing";
  EXPECT_EQ(under, at);
  Bytes project = Mapped(6, &parent);
  EXPECT_EQ(5, parent);
  EXPECT_EQ(u"Project", NameOf(project, &at));
  EXPECT_EQ(work, at);
  EXPECT_EQ(InboxId(), Mapped(0));
  EXPECT_EQ(DeletedItems(), Mapped(1));
  EXPECT_EQ(u"Under Inbox", NameOf(Mapped(7), &at));
  EXPECT_EQ(InboxId(), at);
  EXPECT_EQ(5, store->folder_map()->Count());
}

TEST_F(Folders, TheFolderMapFileHoldsEachFolderAsTheMapLayoutSays) {
  ASSERT_TRUE(NewFolder(nullptr, 0));
  ASSERT_TRUE(NewFolder("Work", 5));
  ASSERT_TRUE(NewFolder("Project", 6, 5));
  Bytes expected;
  Put32(expected, 0x00100000);
  PutRecord(expected, 0, InboxId(), -1);
  PutRecord(expected, 5, Mapped(5), -1);
  PutRecord(expected, 6, Mapped(6), 5);
  EXPECT_EQ(expected, HostFile("TovFolderMap.bin"));
  // A restart reads it back; withdrawing every folder deletes the file.
  ASSERT_TRUE(Open());
  EXPECT_EQ(3, store->folder_map()->Count());
  ASSERT_TRUE(DeleteFolder(6));
  Bytes left;
  Put32(left, 0x00100000);
  PutRecord(left, 0, InboxId(), -1);
  PutRecord(left, 5, Mapped(5), -1);
  EXPECT_EQ(left, HostFile("TovFolderMap.bin"));
  ASSERT_TRUE(DeleteFolder(5));
  ASSERT_TRUE(DeleteFolder(0));
  EXPECT_FALSE(HostExists("TovFolderMap.bin"));
}

TEST_F(Folders, DeleteFolderRemovesTheFolderUnderItsParentAndAlwaysItsMapEntry) {
  ASSERT_TRUE(NewFolder("Work", 5));
  ASSERT_TRUE(NewFolder("Project", 6, 5));
  ASSERT_TRUE(NewFolder("Old", 10));
  ASSERT_TRUE(NewFolder("Older", 11, 10));
  ASSERT_TRUE(NewFolder("Gone", 12));
  const Bytes work = Mapped(5), project = Mapped(6), old_id = Mapped(10), gone = Mapped(12);
  // The user deleted "Gone" on the device already.
  IMAPIFolder* top = OpenFolder(Subtree());
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(S_OK, top->DeleteFolder(static_cast<ULONG>(gone.size()),
                                    reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(gone.data())), 0, nullptr, 5));
  top->Release();
  struct Case {
    int32_t number;
    const char* line;
  } cases[] = {
      {6, " - Parent folder is in map"},
      {42, " - Folder not in map, ignoring"},
      {5, "- Parent folder is root folder"},
      {10, " - Sucessfully deleted folder"},
      {11, " - Parent folder is not in the map. Deleting from the map only."},
      {12, " - Failed to delete folder"},
  };
  StartTrace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_TRUE(DeleteFolder(c.number, 77)) << "the parent the message names is not looked at";
    EXPECT_TRUE(Mapped(c.number).empty());
    char prefix[64];
    snprintf(prefix, sizeof prefix, "NuvTovFolder::HandleDeleteFolder: %d 77", c.number);
    EXPECT_NE(std::string::npos, TraceText().find(std::string(prefix) + c.line)) << TraceText();
  }
  EXPECT_FALSE(FolderExists(project));
  EXPECT_FALSE(FolderExists(work));
  EXPECT_FALSE(FolderExists(old_id));
  EXPECT_EQ(0, store->folder_map()->Count());
  EXPECT_FALSE(HostExists("TovFolderMap.bin"));
}

TEST_F(Folders, RegressionWithdrawingAServerFolderOnADeviceFolderKeepsTheDeviceFolderAndItsMail) {
  // 0 and 1 are the device's own; the others reach a device folder by its
  // name, which the store opens rather than makes a second time.
  struct Case {
    const char* name;
    int32_t number;
    ULONG tag;
  } cases[] = {
      {nullptr, 0, PR_SERVER_FOLDER0_ENTRYID_FIXED},
      {nullptr, 1, PR_IPM_WASTEBASKET_ENTRYID},
      {"Inbox", 20, PR_SERVER_FOLDER0_ENTRYID_FIXED},
      {"OUTBOX", 21, PR_IPM_OUTBOX_ENTRYID},
      {"Sent Items", 22, PR_IPM_SENTMAIL_ENTRYID},
      {"Drafts", 23, PR_DRAFTS_ENTRYID_FIXED},
      {"Deleted Items", 24, PR_IPM_WASTEBASKET_ENTRYID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const Bytes device = StoreProp(c.tag);
    ASSERT_TRUE(NewFolder(c.name, c.number));
    ASSERT_EQ(device, Mapped(c.number));
    IMAPIFolder* f = OpenFolder(device);
    ASSERT_NE(nullptr, f);
    IMessage* m = NewMail(f);
    m->Release();
    f->Release();
    const int mails = MailCount(device);
    StartTrace();
    EXPECT_TRUE(DeleteFolder(c.number));
    EXPECT_TRUE(Mapped(c.number).empty());
    EXPECT_TRUE(FolderExists(device));
    EXPECT_EQ(mails, MailCount(device));
    const std::string trace = TraceText();
    EXPECT_EQ(std::string::npos, trace.find("NuvMapi_DeleteFolder")) << trace;
    EXPECT_NE(std::string::npos, trace.find("Folder is kept on the device. Deleting from the map only.")) << trace;
  }
}

TEST_F(Folders, RegressionWithdrawingOneOfTwoServerFoldersOnOneFolderKeepsItForTheOther) {
  // Two numbers of one name under one parent share the MAPI folder.
  ASSERT_TRUE(NewFolder("Shared", 30));
  ASSERT_TRUE(NewFolder("shared", 31));
  const Bytes folder = Mapped(30);
  ASSERT_EQ(folder, Mapped(31));
  ASSERT_TRUE(DeleteFolder(31));
  EXPECT_TRUE(FolderExists(folder));
  EXPECT_EQ(folder, Mapped(30)) << "the other number's entry stays";
  EXPECT_TRUE(Mapped(31).empty());
  ASSERT_TRUE(DeleteFolder(30));
  EXPECT_FALSE(FolderExists(folder)) << "the last one takes the folder";
}

TEST_F(Folders, AUserMoveIntoAServerFolderBecomesMoveMailAndOtherMovesSendNothing) {
  ASSERT_TRUE(NewFolder(nullptr, 1));
  ASSERT_TRUE(NewFolder("Work", 5));
  const Bytes work = Mapped(5), inbox = InboxId(), deleted = DeletedItems();
  const Bytes moved = ServerMail(100), trashed = ServerMail(101), kept = ServerMail(102);
  const Bytes unmapped = MailIn(inbox_);
  IMAPIFolder* top = OpenFolder(Subtree());
  ASSERT_NE(nullptr, top);
  IMAPIFolder* made = nullptr;
  ASSERT_EQ(S_OK, top->CreateFolder(0, u"Private", nullptr, nullptr, MAPI_UNICODE, &made));
  const Bytes private_folder = Get(made, PR_ENTRYID).bin;
  made->Release();
  top->Release();

  struct Case {
    const char* what;
    std::vector<Bytes> ids;
    bool sends;
    const char* line;
  } cases[] = {
      {"unmapped mail", {unmapped, work, inbox}, false, "for an email which doesn't exist in the map"},
      {"unmapped folder", {kept, private_folder, inbox}, false, "for a folder which doesn't exist in the map"},
      {"into Deleted Items", {trashed, deleted, inbox}, false, "Ignoring move to deleted items folder"},
      {"no ids", {}, false, "A MoveDetected message with 0 entry ids, ignoring"},
      {"mail only", {kept}, false, "A MoveDetected message with 1 entry ids, ignoring"},
      {"empty mail id", {Bytes(), work, inbox}, false, "for an email which doesn't exist in the map"},
      {"into a mapped folder", {moved, work, inbox}, true, "Sending move mail message 100 5"},
  };
  UserMove(trashed, inbox, deleted);
  UserMove(moved, inbox, work);
  UserMove(kept, inbox, private_folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartTrace();
    int32_t reported = -1;
    std::unique_ptr<NuvLUMMessage> out = Queue(MoveDetected(c.ids).release(), &reported);
    EXPECT_NE(std::string::npos, TraceText().find(c.line)) << TraceText();
    EXPECT_EQ(c.sends ? "MoveMail 100 5 v6" : "nothing", MoveText(out.get()));
    EXPECT_EQ(c.sends ? 100 : 0, reported);
  }
  // Until the send completes, nothing has changed on the device.
  EXPECT_EQ(1, MailCount(work));
  EXPECT_EQ(2u, FileState(100));
  StartTrace();
  EXPECT_TRUE(store->HandleSendComplete(100, NuvLUMMessageType::MoveDetected));
  EXPECT_EQ(std::string::npos, TraceText().find("Error")) << TraceText();
  // The moved mail left the folder and the map (file too); the others stay.
  EXPECT_EQ(0, MailCount(work));
  EXPECT_EQ(nullptr, store->email_map()->Find(100));
  EXPECT_EQ(0u, FileState(100));
  EXPECT_EQ(2u, FileState(101));
  EXPECT_EQ(2u, FileState(102));
  EXPECT_EQ(1, MailCount(deleted));
  EXPECT_EQ(1, MailCount(private_folder));
}

TEST_F(Folders, RegressionARestartBetweenTheMovesPickAndItsCompletionSendsTheSameMoveMailAgain) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr));
  ASSERT_TRUE(NewFolder("Work", 5));
  const Bytes work = Mapped(5);
  const Bytes mail = ServerMail(100);
  UserMove(mail, InboxId(), work);
  auto detected = MoveDetected({mail, work, InboxId()});
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, detected.get(), false));
  int32_t reported = 0;
  EXPECT_EQ("MoveMail 100 5 v6", MoveText(PickQueued(&reported).get()));
  EXPECT_EQ(100, reported);
  EXPECT_EQ(1, MailCount(work)) << "the pick changes nothing";
  EXPECT_EQ(2u, FileState(100));

  // The controller stops before the server acknowledged the move: the next
  // store reads the same file and sends the same move.
  ASSERT_TRUE(Open());
  reported = 0;
  EXPECT_EQ("MoveMail 100 5 v6", MoveText(PickQueued(&reported).get()));
  EXPECT_EQ(100, reported);
  EXPECT_TRUE(CompleteQueued(reported));
  EXPECT_EQ(0, MailCount(work));
  EXPECT_EQ(0, InboxCount());
  EXPECT_EQ(nullptr, store->email_map()->Find(100));
  EXPECT_EQ(0u, FileState(100));

  // A second report for it finds nothing to do, and a restart nothing to send.
  StartTrace();
  EXPECT_TRUE(store->HandleSendComplete(100, NuvLUMMessageType::MoveDetected));
  EXPECT_NE(std::string::npos, TraceText().find("Send complete for a move of mail 100 that was not sent")) << TraceText();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(QueuedFiles(root_).empty());
  EXPECT_EQ(nullptr, store->email_map()->Find(100));
}

// What happened to the mail between the move's pick and its completion
// decides: an entry stays exactly while its mail is still in the store, and
// the mail leaves only the folder it was moved to.
TEST_F(Folders, AtTheMovesCompletionTheMapKeepsTheEntryExactlyWhileTheMailIsStillInTheStore) {
  ASSERT_TRUE(NewFolder("Work", 5));
  ASSERT_TRUE(NewFolder("Later", 6));
  const Bytes work = Mapped(5), later = Mapped(6);
  ServerMail(300);  // keeps the map from emptying, which deletes its file
  enum Between { kNothing, kMovedOn, kDeletedByUser, kDeletedByServer, kMapUnwritable, kFolderWithdrawn };
  struct Case {
    Between between;
    int32_t id;
    bool result;
    bool mapped;     // the entry stays, in memory and in the file
    int work_mails;  // after the completion (-1: the folder is gone)
    const char* line;
  } cases[] = {
      {kNothing, 200, true, false, 0, nullptr},
      {kMovedOn, 201, true, true, 0, "Moved mail 201 has left the folder, kept in the map"},
      {kDeletedByUser, 202, true, false, 0, nullptr},
      {kDeletedByServer, 203, true, false, 0, "Moved mail 203 is no longer in the map"},
      {kMapUnwritable, 204, false, true, 1, "Error: Could not store email map"},
      {kFolderWithdrawn, 205, true, false, -1, nullptr},
  };
  const std::string temp_map = root_.HostPath("Kavro Mail/TovMap.bin.tmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Bytes mail = ServerMail(c.id);
    UserMove(mail, InboxId(), work);
    int32_t reported = 0;
    EXPECT_EQ("MoveMail " + std::to_string(c.id) + " 5 v6",
              MoveText(Queue(MoveDetected({mail, work, InboxId()}).release(), &reported).get()));
    switch (c.between) {
      case kNothing:
        break;
      case kMovedOn:
        UserMove(mail, work, later);
        break;
      case kDeletedByUser: {
        IMAPIFolder* f = OpenFolder(work);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(S_OK, NuvMapi_RemoveMessage(nullptr, f, mail.data(), static_cast<uint32_t>(mail.size())));
        f->Release();
        break;
      }
      case kDeletedByServer:
        EXPECT_TRUE(Modify(NuvLUMMessageType::DeleteMail, c.id));
        break;
      case kMapUnwritable:
        // A folder (not empty, so not removed as a stale file) where the
        // map's new file is written: the old file stays.
        ASSERT_TRUE(std::filesystem::create_directory(temp_map));
        std::ofstream(temp_map + "/keep") << "x";
        break;
      case kFolderWithdrawn:
        EXPECT_TRUE(DeleteFolder(5));
        break;
    }
    StartTrace();
    EXPECT_EQ(c.result, store->HandleSendComplete(reported, NuvLUMMessageType::MoveDetected));
    if (c.line) {
      EXPECT_NE(std::string::npos, TraceText().find(c.line)) << TraceText();
    }
    std::filesystem::remove_all(temp_map);
    EXPECT_EQ(c.mapped, store->email_map()->Find(static_cast<uint32_t>(c.id)) != nullptr);
    EXPECT_EQ(c.mapped ? 2u : 0u, FileState(static_cast<uint32_t>(c.id)));
    if (c.mapped) {
      IMessage* held = MappedMail(c.id);
      EXPECT_NE(nullptr, held) << "an entry is kept only for a mail in the store";
      if (held) held->Release();
    }
    if (c.work_mails >= 0) {
      EXPECT_EQ(c.work_mails, MailCount(work));
    }
    if (c.between == kMovedOn) {
      // The user's second move was queued on its own and goes as usual.
      EXPECT_EQ("MoveMail 201 6 v6",
                MoveText(Queue(MoveDetected({mail, later, work}).release(), &reported).get()));
      EXPECT_TRUE(store->HandleSendComplete(reported, NuvLUMMessageType::MoveDetected));
      EXPECT_EQ(0, MailCount(later));
      EXPECT_EQ(0u, FileState(201));
    }
    if (c.between == kMapUnwritable) {
      // The mail and its entry are where they were: no second MoveMail
      // comes of it, the queue's file is gone.
      EXPECT_EQ(1, MailCount(work));
      IMAPIFolder* f = OpenFolder(work);
      ASSERT_NE(nullptr, f);
      EXPECT_EQ(S_OK, NuvMapi_RemoveMessage(nullptr, f, mail.data(), static_cast<uint32_t>(mail.size())));
      f->Release();
    }
  }
}

TEST_F(Folders, RegressionAMoveDetectedFromTheServerChangesNothing) {
  ASSERT_TRUE(NewFolder("Work", 5));
  const Bytes work = Mapped(5);
  const Bytes mail = ServerMail(100);
  UserMove(mail, InboxId(), work);
  auto m = MoveDetected({mail, work, InboxId()});
  EXPECT_TRUE(Apply(m.get()));
  EXPECT_EQ(1, MailCount(work));
  EXPECT_NE(nullptr, store->email_map()->Find(100));
}

TEST_F(Folders, WithFolderSyncOffEveryFolderMessageIsIgnoredBothWays) {
  ASSERT_TRUE(NewFolder("Work", 5));
  const Bytes work = Mapped(5);
  const Bytes mail = ServerMail(100);
  UserMove(mail, InboxId(), work);
  store->SetFoldersEnabled(false);
  StartTrace();
  EXPECT_TRUE(NewFolder("Later", 6));
  EXPECT_TRUE(DeleteFolder(5));
  EXPECT_EQ(nullptr, Queue(MoveDetected({mail, work, InboxId()}).release()));
  EXPECT_EQ(3u, Count(TraceText(), "NuvTovFolder::HandleFolderMessage -Ignoring feature is disabled"));
  EXPECT_TRUE(Mapped(6).empty());
  EXPECT_EQ(work, Mapped(5));
  EXPECT_TRUE(FolderExists(work));
  EXPECT_EQ(1, MailCount(work));
  EXPECT_NE(nullptr, store->email_map()->Find(100));
  store->SetFoldersEnabled(true);
  EXPECT_TRUE(NewFolder("Later", 6));
  EXPECT_FALSE(Mapped(6).empty());
}

TEST_F(Folders, AFailedMapWriteIsLoggedAndTheDispatchStillSucceeds) {
  // A folder where the map file should be: no write can rename over it.
  ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\TovFolderMap.bin", nullptr));
  StartTrace();
  EXPECT_TRUE(NewFolder("Work", 5));
  EXPECT_NE(std::string::npos, TraceText().find("NuvTovFolder::HandleNewFolder: 5 -1 Work - Failed to store folder map"))
      << TraceText();
  EXPECT_TRUE(DeleteFolder(5));
  EXPECT_NE(std::string::npos, TraceText().find("NuvTovFolder::HandleDeleteFolder: 5 -1 - Failed to store folder map"))
      << TraceText();
}

TEST_F(Folders, RegressionADamagedFolderMapIsKeptAsideAndWhatReadStays) {
  Bytes damaged;
  Put32(damaged, 0x00100000);
  PutRecord(damaged, 0, InboxId(), -1);
  Put32(damaged, 5);
  Put32(damaged, 40);  // an id cut off
  damaged.push_back(0xAA);
  WriteHostFile("TovFolderMap.bin", damaged);
  ASSERT_TRUE(Open());
  EXPECT_EQ(InboxId(), Mapped(0));
  EXPECT_TRUE(Mapped(5).empty());
  EXPECT_EQ(damaged, HostFile("TovFolderMap.bin.bad"));
  ASSERT_TRUE(NewFolder("Work", 5));
  Bytes expected;
  Put32(expected, 0x00100000);
  PutRecord(expected, 0, InboxId(), -1);
  PutRecord(expected, 5, Mapped(5), -1);
  EXPECT_EQ(expected, HostFile("TovFolderMap.bin"));
  EXPECT_EQ(damaged, HostFile("TovFolderMap.bin.bad"));
}

TEST_F(Folders, BeginSyncReportsEveryServerFolderNumber) {
  ASSERT_TRUE(NewFolder(nullptr, 0));
  ASSERT_TRUE(NewFolder("Work", 5));
  ASSERT_TRUE(NewFolder("Project", 6, 5));
  std::unique_ptr<NuvLUMMessage> out = Queue(new NuvLUMMessage(NuvLUMMessageType::RequestSync, 6));
  ASSERT_NE(nullptr, out);
  NuvLUMSyncMessage* sync = static_cast<NuvLUMSyncMessage*>(out.get());
  ASSERT_EQ(3, sync->third.Count());
  EXPECT_EQ(0, sync->third[0]);
  EXPECT_EQ(5, sync->third[1]);
  EXPECT_EQ(6, sync->third[2]);
}

// The server's folder messages applied by a store in a forked child that is
// stopped at each durable step of the run in turn (the folder's creation or
// deletion in the message store, the map file's commit and rename). The
// server sends again every message from the one that was not acknowledged;
// after that the folders and the map file are as after a run without a stop,
// with no folder made twice.
class FolderCrash : public MailStore {
 protected:
  struct Step {
    int type;
    const char* name;
    int32_t number;
    int32_t parent;
  };
  static constexpr Step kRun[] = {
      {NuvLUMMessageType::NewFolder, "Work", 5, -1},
      {NuvLUMMessageType::NewFolder, "Project", 6, 5},
      {NuvLUMMessageType::NewFolder, "Notes", 7, 5},
      {NuvLUMMessageType::DeleteFolder, nullptr, 6, 5},
  };

  static bool ApplyStep(TovMailStore* s, const Step& step) {
    NuvLUMFolderMessage m(step.type, 6);
    if (step.name && !m.name.Assign(step.name, static_cast<uint32_t>(strlen(step.name)))) return false;
    m.folderId = step.number;
    m.parentId = step.parent;
    NuvLUMMessage* p = &m;
    bool new_mail = false;
    return s->ProcessLUMMessage(&p, false, &new_mail);
  }

  // Runs the messages from first on, in a child stopped at step (0: not
  // stopped); the child notes in the progress file the message it is at.
  ChildExit Run(uint64_t step, size_t first) {
    return RunStoreChild(&host, &owner, &ids, step, steps_file_, [&](TovMailStore& s) {
      for (size_t i = first; i < sizeof kRun / sizeof kRun[0]; ++i) {
        std::ofstream(progress_file_) << i << std::endl;
        if (!ApplyStep(&s, kRun[i])) return 11;
      }
      return 0;
    });
  }

  // The store's folders below the top of the tree: name and entry id, in
  // tree order, names indented by depth.
  std::vector<std::pair<std::string, Bytes>> Tree() {
    std::vector<std::pair<std::string, Bytes>> out;
    auto add = [](void* context, const ENTRYID* id, ULONG cb, int depth, const WCHAR* name, size_t units) {
      auto* list = static_cast<std::vector<std::pair<std::string, Bytes>>*>(context);
      const uint8_t* b = reinterpret_cast<const uint8_t*>(id);
      std::string text(2 * (depth > 2 ? depth - 2 : 0), ' ');
      for (size_t i = 0; i < units; ++i) text += static_cast<char>(name[i]);  // the names here are ASCII
      if (depth >= 2) list->emplace_back(text, Bytes(b, b + cb));
      return true;
    };
    EXPECT_EQ(S_OK, PlatformMapiForEachFolder(store_, add, &out));
    return out;
  }
  std::string TreeText() {
    std::string text;
    for (const auto& f : Tree()) text += f.first + "\n";
    return text;
  }
  // Back to the store as it was made, without the folder map.
  void Reset() {
    IMAPIFolder* top = nullptr;
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_SUBTREE_ENTRYID, &top));
    for (const auto& f : Tree()) {
      if (f.first != "Work") continue;
      Bytes id = f.second;
      EXPECT_EQ(S_OK, top->DeleteFolder(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()), 0,
                                        nullptr, 5));
    }
    top->Release();
    for (const char* name : {"TovFolderMap.bin", "TovFolderMap.bin.tmp", "TovFolderMap.bin.bad"})
      remove(root_.HostPath(std::string("Kavro Mail/") + name).c_str());
    remove(steps_file_.c_str());
    remove(progress_file_.c_str());
  }

  std::string steps_file_ = root_.HostPath("steps.txt");
  std::string progress_file_ = root_.HostPath("progress.txt");
};

constexpr FolderCrash::Step FolderCrash::kRun[];

TEST_F(FolderCrash, StoppedAtEachDurableStepAndSentAgainTheFoldersAndTheMapEndWhole) {
  ChildExit whole = Run(0, 0);
  ASSERT_TRUE(whole.exited);
  ASSERT_EQ(0, whole.code);
  const uint64_t steps = ReadNumber(steps_file_);
  ASSERT_GT(steps, 4u);
  const std::string expected_tree = "Inbox\nOutbox\nSent Items\nDeleted Items\nDrafts\nWork\n  Notes\n";
  ASSERT_EQ(expected_tree, TreeText());
  // The map file a run without a stop leaves, by hand from the layout.
  auto expected_map = [&]() {
    Bytes b;
    Put32(b, 0x00100000);
    for (const auto& f : Tree()) {
      if (f.first == "Work") PutRecord(b, 5, f.second, -1);
    }
    for (const auto& f : Tree()) {
      if (f.first == "  Notes") PutRecord(b, 7, f.second, 5);
    }
    return b;
  };
  std::ifstream in(root_.HostPath("Kavro Mail/TovFolderMap.bin"), std::ios::binary);
  ASSERT_EQ(expected_map(), Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  for (uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("stopped before step " + std::to_string(step));
    Reset();
    ChildExit stopped = Run(step, 0);
    ASSERT_TRUE(stopped.exited);
    ASSERT_EQ(kPlatformCrashExitCode, stopped.code);
    const size_t resend = static_cast<size_t>(ReadNumber(progress_file_));
    ChildExit again = Run(0, resend);
    ASSERT_TRUE(again.exited);
    ASSERT_EQ(0, again.code);
    EXPECT_EQ(expected_tree, TreeText());
    std::ifstream file(root_.HostPath("Kavro Mail/TovFolderMap.bin"), std::ios::binary);
    EXPECT_EQ(expected_map(), Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
  }
}

// A user's move through the queue, in a forked child stopped at each durable
// step in turn (the store's start, the MoveMail's frame leaving, the e-mail
// map's commit, rename and folder sync, the mail's deletion), then started
// again as the controller is. The same MoveMail goes again exactly when the
// queue's file outlived the stop, and no e-mail map entry is ever left whose
// mail is gone. (A stop after the map lost the entry and before the mail left
// the folder leaves the mail there unmapped: a copy, never a lost mail.)
class MoveCrash : public Folders {
 protected:
  // The queue and the transport for the one queued file, in a child stopped
  // at step (0: not stopped); each MoveMail that left goes to the sent file.
  ChildExit Run(uint64_t step) {
    return RunStoreChild(&host, &owner, &ids, step, steps_file_, [&](TovMailStore& s) {
      NuvLUMMessage* queued = ReadQueuedFile(root_);
      if (!queued) return 0;
      const int type = queued->type;
      int32_t id = 0;
      NuvLUMMessage* out = nullptr;
      if (!s.ProcessMAPIEvent(queued, &id, &out)) return 11;
      const bool sends = out != nullptr;
      if (sends) {
        PlatformCrashStep("frame.send");
        std::ofstream(sent_file_, std::ios::app) << MoveText(out) << std::endl;
        delete out;
      }
      // Acknowledged (or nothing to send): the queue deletes the file first.
      for (const auto& path : QueuedFiles(root_)) std::filesystem::remove(path);
      if (sends && !s.HandleSendComplete(id, type)) return 12;
      return 0;
    });
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> lines;
    std::ifstream in(sent_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A mapped mail the user moved into "Work", its move queued, no store open.
  // Another mapped mail stays in the Inbox, so that the map is written, not
  // deleted, when the moved one leaves it.
  void Prepare() {
    ASSERT_TRUE(Open());
    DeleteFolder(5);  // with the mail a run before left in it
    if (!store->email_map()->Find(300)) ServerMail(300);
    store->email_map()->Remove(100);
    ASSERT_TRUE(store->email_map()->WriteMapFile(store->email_map_path()));
    store.reset();
    for (const char* name : {"TovMap.bin.tmp", "TovMap.bin.bad"})
      remove(root_.HostPath(std::string("Kavro Mail/") + name).c_str());
    for (const auto& path : QueuedFiles(root_)) std::filesystem::remove(path);
    remove(sent_file_.c_str());
    remove(steps_file_.c_str());
    ASSERT_TRUE(Open());
    ASSERT_TRUE(NewFolder("Work", 5));
    work_ = Mapped(5);
    const Bytes mail = ServerMail(100);
    UserMove(mail, InboxId(), work_);
    auto detected = MoveDetected({mail, work_, InboxId()});
    ASSERT_TRUE(WriteLUMMessageFile(nullptr, detected.get(), false));
    store.reset();
  }
  std::string steps_file_ = root_.HostPath("steps.txt");
  std::string sent_file_ = root_.HostPath("sent.txt");
  Bytes work_;
};

TEST_F(MoveCrash, StoppedAtEachDurableStepTheMoveIsSentUntilItCompletedAndNoEntryOutlivesItsMail) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr));
  Prepare();
  ChildExit whole = Run(0);
  ASSERT_TRUE(whole.exited);
  ASSERT_EQ(0, whole.code);
  const uint64_t steps = ReadNumber(steps_file_);
  ASSERT_GT(steps, 4u);
  EXPECT_EQ(std::vector<std::string>{"MoveMail 100 5 v6"}, Sent());
  ASSERT_TRUE(Open());
  EXPECT_EQ(0, MailCount(work_));
  EXPECT_EQ(nullptr, store->email_map()->Find(100));
  for (uint64_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("stopped before step " + std::to_string(step));
    Prepare();
    ChildExit stopped = Run(step);
    ASSERT_TRUE(stopped.exited);
    ASSERT_EQ(kPlatformCrashExitCode, stopped.code);
    const size_t sent_before = Sent().size();
    const bool file_left = !QueuedFiles(root_).empty();
    ChildExit again = Run(0);
    ASSERT_TRUE(again.exited);
    ASSERT_EQ(0, again.code);
    const std::vector<std::string> sent = Sent();
    EXPECT_EQ(sent_before + (file_left ? 1 : 0), sent.size()) << "sent again exactly while the file was left";
    EXPECT_FALSE(sent.empty()) << "the server hears of the move";
    for (const std::string& line : sent) EXPECT_EQ("MoveMail 100 5 v6", line);
    EXPECT_TRUE(QueuedFiles(root_).empty());
    ASSERT_TRUE(Open());
    if (store->email_map()->Find(100)) {
      IMessage* held = MappedMail(100);
      EXPECT_NE(nullptr, held) << "an entry whose mail is gone";
      if (held) held->Release();
      EXPECT_EQ(1, MailCount(work_));
    }
  }
}

#ifdef TOVDEVICE_PATH
// The device's mail program shows what the server's folders made, the user
// moves a mail with it, and the move's control file goes through the queue.
TEST_F(Folders, FoldersAndAMoveMadeWithTheDeviceToolReachTheMapAndTheQueue) {
  ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr));
  ASSERT_TRUE(NewFolder("Work", 5));
  ASSERT_TRUE(NewFolder("Project", 6, 5));
  std::string listing;
  ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "mail folders", &listing));
  EXPECT_NE(std::string::npos, listing.find("\t    Work\n")) << listing;
  EXPECT_NE(std::string::npos, listing.find("\t      Project\n")) << listing;

  const Bytes mail = ServerMail(100);
  std::string hex;
  for (uint8_t b : mail) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "mail move " + hex + " Project"));
  ASSERT_EQ(1, MailCount(Mapped(6)));

  // What the Inbox transport queues for the move, read back as the queue does.
  auto detected = MoveDetected({mail, Mapped(6), InboxId()});
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, detected.get(), false));
  int32_t reported = 0;
  EXPECT_EQ("MoveMail 100 6 v6", MoveText(PickQueued(&reported).get()));
  EXPECT_TRUE(CompleteQueued(reported));
  EXPECT_EQ(0u, FileState(100));
  ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "mail ls Project", &listing));
  EXPECT_EQ("", listing);

  ASSERT_TRUE(DeleteFolder(5));
  ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "mail folders", &listing));
  EXPECT_EQ(std::string::npos, listing.find("Work")) << listing;
  Bytes expected;
  Put32(expected, 0x00100000);
  PutRecord(expected, 6, Mapped(6), 5);
  EXPECT_EQ(expected, HostFile("TovFolderMap.bin")) << "the child's entry stays until the server withdraws it";
}
#endif

}  // namespace
}  // namespace mail_test
