/*
 * Exercises the message store behind the MAPI interfaces: entry ids, properties, tables, folders,
 * streams, named properties, notifications, scripted failures and the journal. The MapiTest
 * fixture creates one store in a temporary device root, logs on and opens the inbox; helpers read
 * and write single properties through the public calls. Changes are queued as notifications, which
 * a test either pumps with PlatformMapiDispatchPending or leaves to the notifier thread, and
 * RecordingSink copies what arrives. TearDown compares live objects and buffers, so each test has
 * to release what it opens.
 */
#include "platform/mapi_alloc_control.h"
#include "platform/standin_script_control.h"
#include "platform/mapi.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_db.h"
#include "platform/mapi_control.h"
#include "platform/mapi_entry_id.h"
#include "platform/process_link.h"
#include "platform/standin_script.h"
#include "support/device_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A copy of one notification. An absent id becomes an empty vector, and has_tags tells an absent
// tag array from an empty one.
struct Seen {
  ULONG event;
  ULONG type;
  Bytes id, parent, old_parent;
  std::vector<ULONG> tags;
  bool has_tags;
};

// An advise sink that stores notifications for the test thread to collect. OnNotify can run on the
// notifier thread, so seen_ is only touched under mutex_.
class RecordingSink : public IMAPIAdviseSink {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Counts only; the sink is a fixture member and is not deleted when the count falls.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // Everything is copied out during the call, since the ids and tag arrays are memory of the
  // caller. Waiters are woken once, after the whole batch is stored.
  ULONG OnNotify(ULONG count, NOTIFICATION* n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG i = 0; i < count; ++i) {
      const OBJECT_NOTIFICATION& o = n[i].info.obj;
      Seen s{n[i].ulEventType, o.ulObjType, Copy(o.lpEntryID, o.cbEntryID), Copy(o.lpParentID, o.cbParentID),
             Copy(o.lpOldParentID, o.cbOldParentID), {}, o.lpPropTagArray != nullptr};
      if (o.lpPropTagArray) s.tags.assign(o.lpPropTagArray->aulPropTag, o.lpPropTagArray->aulPropTag + o.lpPropTagArray->cValues);
      seen_.push_back(s);
    }
    cv_.notify_all();
    return 0;
  }
  // Waits until at least n notifications have gathered since the last Take; false after ms. The
  // predicate is checked before sleeping, so notifications that came earlier are not missed.
  bool WaitFor(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen_.size() >= n; });
  }
  // Swapping hands over what has gathered and empties the sink in one locked step, so nothing is
  // seen twice or lost between two calls.
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    out.swap(seen_);
    return out;
  }
  ULONG refs() const { return refs_; }

 private:
  static Bytes Copy(const ENTRYID* id, ULONG cb) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(id);
    return p ? Bytes(p, p + cb) : Bytes();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  // Starts at 1 for the fixture's own reference, so a test can expect 1 again once the store has
  // dropped its own.
  ULONG refs_ = 1;
};

// The bytes of one binary property, copied before the MAPI buffer is freed. Anything but a plain
// S_OK gives an empty vector, including the warning for a missing property.
Bytes BinaryProp(IMAPIProp* obj, ULONG tag) {
  SPropTagArray tags = {1, {tag}};
  ULONG n = 0;
  SPropValue* v = nullptr;
  Bytes out;
  if (obj->GetProps(&tags, 0, &n, &v) == S_OK && n == 1 && v[0].ulPropTag == tag)
    out.assign(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
  MAPIFreeBuffer(v);
  return out;
}

// Like BinaryProp but accepts success warnings too. The tag comparison then sorts out a missing
// property, whose returned tag has type PT_ERROR, and the result is empty.
std::u16string TextProp(IMAPIProp* obj, ULONG tag) {
  SPropTagArray tags = {1, {tag}};
  ULONG n = 0;
  SPropValue* v = nullptr;
  std::u16string out;
  if (SUCCEEDED(obj->GetProps(&tags, 0, &n, &v)) && n == 1 && v[0].ulPropTag == tag) out = v[0].Value.lpszW;
  MAPIFreeBuffer(v);
  return out;
}

// The cast only satisfies the structure's non-const pointer. Each call is a single SetProps, so it
// counts as one modification for the sinks and the journal.
HRESULT SetText(IMAPIProp* obj, ULONG tag, const char16_t* text) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszW = const_cast<WCHAR*>(text);
  return obj->SetProps(1, &v, nullptr);
}

HRESULT SetLong(IMAPIProp* obj, ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  return obj->SetProps(1, &v, nullptr);
}

// A view into the vector, not a copy: it holds only while the vector lives and is not resized.
ENTRYID* Eid(Bytes& b) { return reinterpret_cast<ENTRYID*>(b.data()); }

// One store named "Kavro Mail" with an open session, store and inbox. Notifications wait for an
// explicit dispatch unless a test switches manual dispatch off, which keeps their number and
// timing predictable.
class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything is opened, so TearDown can demand the same count again. The steps
    // below build on each other: logon needs MAPIInitialize, and the store must exist before it
    // can be found by name.
    buffers_ = MAPIBufferLiveCount();
    PlatformMapiSetManualDispatch(true);
    ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
    ASSERT_EQ(S_OK, PlatformMapiCreateStore(u"Kavro Mail"));
    ASSERT_EQ(S_OK, MAPILogonEx(0, nullptr, nullptr, 0, &session_));
    store_ = OpenStoreNamed(u"Kavro Mail");
    ASSERT_NE(nullptr, store_);
    inbox_ = OpenFolderOf(PR_SERVER_FOLDER0_ENTRYID_FIXED);
    ASSERT_NE(nullptr, inbox_);
  }

  void TearDown() override {
    // The null checks matter when an assertion ended SetUp early. The counts are read only after
    // these releases, so an object or buffer a test forgot fails the test here.
    if (inbox_) inbox_->Release();
    if (store_) store_->Release();
    if (session_) session_->Release();
    MAPIUninitialize();
    PlatformMapiSetManualDispatch(false);
    EXPECT_EQ(0u, PlatformMapiLiveObjects()) << "objects left open";
    EXPECT_EQ(buffers_, MAPIBufferLiveCount()) << "buffers not freed";
  }

  // Looks the store up in the stores table, five rows at a time, and opens it from the entry id in
  // column 0 when column 1 has the name. Null when no row matches; otherwise the caller owns the
  // reference.
  IMsgStore* OpenStoreNamed(const char16_t* name) {
    IMAPITable* table = nullptr;
    if (session_->GetMsgStoresTable(0, &table) != S_OK) return nullptr;
    IMsgStore* found = nullptr;
    SRowSet* rows = nullptr;
    while (!found && table->QueryRows(5, 0, &rows) == S_OK && rows->cRows > 0) {
      for (ULONG i = 0; i < rows->cRows && !found; ++i) {
        SPropValue* v = rows->aRow[i].lpProps;
        EXPECT_EQ(PR_ENTRYID, v[0].ulPropTag);
        if (std::u16string(v[1].Value.lpszW) != name) continue;
        EXPECT_EQ(S_OK, session_->OpenMsgStore(0, v[0].Value.bin.cb, reinterpret_cast<ENTRYID*>(v[0].Value.bin.lpb),
                                               nullptr, 0, &found));
      }
      FreeProws(rows);
      rows = nullptr;
    }
    // Frees the empty row set that ended the loop; after a find or a full page rows is already
    // null.
    FreeProws(rows);
    table->Release();
    return found;
  }

  // A second session and store, as another process opens them.
  IMsgStore* LogOnAgain() {
    // Replaces session_ without releasing the old one. The callers are forked children that leave
    // through _exit, so the parent's session pointer is not affected.
    if (MAPILogonEx(0, nullptr, nullptr, 0, &session_) != S_OK) return nullptr;
    return OpenStoreNamed(u"Kavro Mail");
  }

  IMAPIFolder* OpenFolderOf(ULONG tag) {
    Bytes id = BinaryProp(store_, tag);
    return OpenFolderId(id);
  }

  // Takes the id by value because OpenEntry wants a non-const pointer. Asks for MAPI_MODIFY, as
  // the tests create and delete through the folder; null when the open fails.
  IMAPIFolder* OpenFolderId(Bytes id) {
    ULONG type = 0;
    IUnknown* obj = nullptr;
    if (store_->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, MAPI_MODIFY, &type, &obj) != S_OK)
      return nullptr;
    EXPECT_EQ(MAPI_FOLDER, type);
    return static_cast<IMAPIFolder*>(obj);
  }

  // Creating the message and setting its subject are two separate changes, so a sink with a full
  // mask hears a creation and then a modification. The caller releases the message.
  IMessage* NewMail(IMAPIFolder* folder, const char16_t* subject) {
    IMessage* m = nullptr;
    EXPECT_EQ(S_OK, folder->CreateMessage(nullptr, 0, &m));
    if (m) {
      EXPECT_EQ(S_OK, SetText(m, PR_SUBJECT_W, subject));
    }
    return m;
  }

  // Opens through the fixture's store_, so an id of another store is refused. The type is optional
  // for callers that check only the result.
  HRESULT OpenId(Bytes id, IUnknown** out, ULONG* type = nullptr) {
    ULONG t = 0;
    HRESULT hr = store_->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, 0, &t, out);
    if (type) *type = t;
    return hr;
  }

  // Subjects of a folder's contents, in table order.
  std::vector<std::u16string> Subjects(IMAPITable* table) {
    // Reads from the table's current position to its end, and leaves it there. The guard bounds
    // the loop should a table never return an empty page; a row without a subject appears as "?".
    std::vector<std::u16string> out;
    SRowSet* rows = nullptr;
    for (int guard = 0; guard < 10000 && table->QueryRows(5, 0, &rows) == S_OK && rows->cRows > 0; ++guard) {
      for (ULONG i = 0; i < rows->cRows; ++i)
        out.push_back(rows->aRow[i].lpProps[1].ulPropTag == PR_SUBJECT_W ? rows->aRow[i].lpProps[1].Value.lpszW : u"?");
      FreeProws(rows);
      rows = nullptr;
    }
    FreeProws(rows);
    return out;
  }

  TempDeviceRoot root_;
  RecordingSink sink_;  // outlives the store, which gives back what is still advised
  // The live buffer count from before SetUp, compared in TearDown.
  size_t buffers_ = 0;
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;
  IMAPIFolder* inbox_ = nullptr;
};

TEST(MapiEntryId, LayoutIsFlagsUidAndLittleEndianObjectId) {
  MapiUid uid;
  for (int i = 0; i < 16; ++i) uid.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  // Four flag bytes, the 16 uid bytes, then the object id with its lowest byte first:
  // 0x0100000000001234 starts with 34 12 and ends with 01. That makes 4 + 16 + 8 = 28 bytes.
  const uint8_t golden[28] = {0,    0,    0,    0,    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                              0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x34, 0x12, 0,    0,    0,    0,    0,    0x01};
  uint8_t out[28];
  ASSERT_EQ(28u, MapiWriteEntryId(uid, 0x0100000000001234LL, out));
  EXPECT_EQ(0, memcmp(golden, out, 28));
  MapiUid back;
  int64_t object = 0;
  EXPECT_EQ(kMapiEntryIdObject, MapiParseEntryId(golden, 28, &back, &object));
  EXPECT_EQ(0x0100000000001234LL, object);
  // The first 20 bytes alone, flags and uid, are a valid store id, and the object comes back as 0.
  EXPECT_EQ(kMapiEntryIdStore, MapiParseEntryId(golden, 20, &back, &object));
  EXPECT_EQ(0, object);

  // A byte of 0 or more is overwritten with value, -1 leaves the bytes alone so that only the size
  // is wrong, and -2 clears the whole object id. Byte 27 is the top byte of the object id, so 0x80
  // there would make it negative.
  struct Case {
    const char* what;
    size_t size;
    int byte;
    uint8_t value;
  } bad[] = {{"short", 27, -1, 0}, {"long", 29, -1, 0}, {"flags", 28, 2, 1}, {"object 0", 28, -2, 0},
             {"sign bit", 28, 27, 0x80}, {"empty", 0, -1, 0}};
  for (const Case& c : bad) {
    // One byte longer than an id, so the row of size 29 still describes memory inside the array.
    uint8_t b[29] = {};
    memcpy(b, golden, 28);
    if (c.byte >= 0) b[c.byte] = c.value;
    if (c.byte == -2) memset(b + 20, 0, 8);
    EXPECT_EQ(kMapiEntryIdMalformed, MapiParseEntryId(b, c.size, &back, &object)) << c.what;
  }
}

TEST(MapiEntryId, TagBlobIsLittleEndianTags) {
  // Four bytes per tag, lowest first: 1F 00 37 00 is 0x0037001F, with the property id in the upper
  // half and the type in the lower.
  const uint8_t golden[8] = {0x1F, 0x00, 0x37, 0x00, 0x03, 0x00, 0x07, 0x0E};
  ULONG tags[4];
  size_t n = 0;
  ASSERT_TRUE(MapiParseTagBlob(golden, 8, tags, 4, &n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(PR_SUBJECT_W, tags[0]);
  EXPECT_EQ(PR_MESSAGE_FLAGS, tags[1]);
  uint8_t out[8];
  MapiWriteTagBlob(tags, 2, out);
  EXPECT_EQ(0, memcmp(golden, out, 8));
  // Seven bytes are not a whole number of tags, and room for one tag is too little for two: both
  // are refused outright instead of cut. Null with size 0 is a valid empty list.
  EXPECT_FALSE(MapiParseTagBlob(golden, 7, tags, 4, &n));
  EXPECT_FALSE(MapiParseTagBlob(golden, 8, tags, 1, &n));
  EXPECT_TRUE(MapiParseTagBlob(nullptr, 0, tags, 4, &n));
  EXPECT_EQ(0u, n);
}

TEST(MapiCodes, NamesComeFromTheTable) {
  EXPECT_STREQ("MAPI_E_NOT_FOUND", MapiCodeName(MAPI_E_NOT_FOUND));
  EXPECT_STREQ("MAPI_W_ERRORS_RETURNED", MapiCodeName(MAPI_W_ERRORS_RETURNED));
  EXPECT_STREQ("E_OUTOFMEMORY", MapiCodeName(E_OUTOFMEMORY));
  EXPECT_STREQ("S_OK", MapiCodeName(S_OK));
  EXPECT_EQ(nullptr, MapiCodeName(0x12345));
}

TEST_F(MapiTest, StoreAnswersItsNameAndStandardFolders) {
  EXPECT_EQ(u"Kavro Mail", TextProp(store_, PR_DISPLAY_NAME_W));
  SPropTagArray tags = {1, {PR_DISPLAY_NAME_W}};
  ULONG n = 0;
  SPropValue* v = nullptr;
  // TextProp also accepts warnings, so this call checks separately that a property that exists
  // gives a plain S_OK.
  EXPECT_EQ(S_OK, store_->GetProps(&tags, 0, &n, &v));
  MAPIFreeBuffer(v);
  struct Case {
    ULONG tag;
    const char16_t* name;
  } folders[] = {{PR_IPM_OUTBOX_ENTRYID, u"Outbox"},          {PR_IPM_SENTMAIL_ENTRYID, u"Sent Items"},
                 {PR_IPM_WASTEBASKET_ENTRYID, u"Deleted Items"}, {PR_DRAFTS_ENTRYID_FIXED, u"Drafts"},
                 {PR_SERVER_FOLDER0_ENTRYID_FIXED, u"Inbox"}};
  Bytes subtree = BinaryProp(store_, PR_IPM_SUBTREE_ENTRYID);
  for (const Case& c : folders) {
    IMAPIFolder* f = OpenFolderOf(c.tag);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(c.name, TextProp(f, PR_DISPLAY_NAME_W));
    // The standard folders are siblings: each names the store's subtree folder as its parent.
    EXPECT_EQ(subtree, BinaryProp(f, PR_PARENT_ENTRYID));
    f->Release();
  }
  ULONG cb = 0;
  ENTRYID* id = nullptr;
  ASSERT_EQ(S_OK, store_->GetReceiveFolder(nullptr, 0, &cb, &id, nullptr));
  Bytes receive(reinterpret_cast<uint8_t*>(id), reinterpret_cast<uint8_t*>(id) + cb);
  MAPIFreeBuffer(id);
  EXPECT_EQ(BinaryProp(inbox_, PR_ENTRYID), receive);
  Bytes store_id = BinaryProp(store_, PR_ENTRYID);
  ASSERT_EQ(20u, store_id.size());
  EXPECT_EQ(0, memcmp(store_id.data(), receive.data(), 20)) << "folder ids start with the store's id";
}

TEST_F(MapiTest, LogonNeedsInitialisationAndMakesNoStore) {
  // Takes back the fixture's initialisation. It has to be repeated below, because TearDown
  // uninitialises once more.
  MAPIUninitialize();
  // A non-null start value, so the null check shows that the failed logon cleared it.
  IMAPISession* s = reinterpret_cast<IMAPISession*>(1);
  EXPECT_EQ(MAPI_E_NOT_INITIALIZED, MAPILogonEx(0, nullptr, nullptr, 0, &s));
  EXPECT_EQ(nullptr, s);
  ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
  ASSERT_EQ(S_OK, MAPILogonEx(0, nullptr, nullptr, 0, &s));
  IMAPITable* t = nullptr;
  ASSERT_EQ(S_OK, s->GetMsgStoresTable(0, &t));
  ULONG rows = 0;
  ASSERT_EQ(S_OK, t->GetRowCount(0, &rows));
  EXPECT_EQ(1u, rows) << "the fixture's store only";
  t->Release();
  s->Release();
}

TEST_F(MapiTest, TheSessionMakesAndDeletesStores) {
  IMsgStore* none = OpenStoreNamed(u"Other");
  EXPECT_EQ(nullptr, none);
  ULONG cb = 0;
  ENTRYID* id = nullptr;
  ASSERT_EQ(S_OK, session_->CreateMsgStore(u"Other", 0, &cb, &id));
  IMsgStore* other = OpenStoreNamed(u"Other");
  ASSERT_NE(nullptr, other);
  Bytes other_inbox = BinaryProp(other, PR_SERVER_FOLDER0_ENTRYID_FIXED);
  IUnknown* obj = nullptr;
  // The id is well formed and its store exists, but OpenId asks the fixture's store, which accepts
  // only ids that carry its own uid.
  EXPECT_EQ(MAPI_E_INVALID_ENTRYID, OpenId(other_inbox, &obj)) << "an id of another store";
  // Deleted while other is still open: the object stays usable as a pointer, its calls report
  // MAPI_E_OBJECT_DELETED, and it still has to be released.
  EXPECT_EQ(S_OK, session_->DeleteMsgStore(cb, id));
  EXPECT_EQ(nullptr, OpenStoreNamed(u"Other"));
  SPropTagArray tags = {1, {PR_DISPLAY_NAME_W}};
  ULONG n = 0;
  SPropValue* v = nullptr;
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, other->GetProps(&tags, 0, &n, &v));
  other->Release();
  MAPIFreeBuffer(id);
}

TEST_F(MapiTest, EntryIdsSurviveMovesAndRestartsAndAreNeverReused) {
  IMessage* m = NewMail(inbox_, u"first");
  Bytes id = BinaryProp(m, PR_ENTRYID);
  ASSERT_EQ(28u, id.size());
  Bytes store_id = BinaryProp(store_, PR_ENTRYID);
  EXPECT_EQ(0, memcmp(store_id.data(), id.data(), 20));

  IMAPIFolder* drafts = OpenFolderOf(PR_DRAFTS_ENTRYID_FIXED);
  // bin points into id, and list points at bin, so id must stay unchanged while the list is in
  // use; it serves the move here and the delete after the restart.
  SBinary bin = {static_cast<ULONG>(id.size()), id.data()};
  ENTRYLIST list = {1, &bin};
  ASSERT_EQ(S_OK, inbox_->CopyMessages(&list, nullptr, drafts, 0, nullptr, MESSAGE_MOVE));
  EXPECT_EQ(id, BinaryProp(m, PR_ENTRYID)) << "an open object stays valid after a move";
  EXPECT_EQ(BinaryProp(drafts, PR_ENTRYID), BinaryProp(m, PR_PARENT_ENTRYID));
  m->Release();

  // Restart: a new connection and session find the same message by its id.
  inbox_->Release();
  drafts->Release();
  store_->Release();
  session_->Release();
  // Closing the database after the objects are released forces the next logon to work from what
  // was stored. The new session, store and inbox go into the fixture's members so that TearDown
  // releases them.
  DeviceDbClose();
  ASSERT_EQ(S_OK, MAPILogonEx(0, nullptr, nullptr, 0, &session_));
  store_ = OpenStoreNamed(u"Kavro Mail");
  ASSERT_NE(nullptr, store_);
  inbox_ = OpenFolderOf(PR_SERVER_FOLDER0_ENTRYID_FIXED);
  IUnknown* obj = nullptr;
  ULONG type = 0;
  ASSERT_EQ(S_OK, OpenId(id, &obj, &type));
  EXPECT_EQ(MAPI_MESSAGE, type);
  EXPECT_EQ(u"first", TextProp(static_cast<IMessage*>(obj), PR_SUBJECT_W));
  obj->Release();

  drafts = OpenFolderOf(PR_DRAFTS_ENTRYID_FIXED);
  ASSERT_EQ(S_OK, drafts->DeleteMessages(&list, 0, nullptr, 0));
  EXPECT_EQ(MAPI_E_NOT_FOUND, OpenId(id, &obj));
  IMessage* next = NewMail(inbox_, u"second");
  Bytes next_id = BinaryProp(next, PR_ENTRYID);
  // Checked after the delete, when a store that handed out the highest free number again would
  // return the same id.
  EXPECT_NE(id, next_id) << "a deleted id is never given again";
  // Starts at neither 0 nor 1, so the call must have written its answer.
  ULONG same = 9;
  ASSERT_EQ(S_OK, session_->CompareEntryIDs(28, Eid(id), 28, Eid(id), 0, &same));
  EXPECT_EQ(1u, same);
  ASSERT_EQ(S_OK, session_->CompareEntryIDs(28, Eid(id), 28, Eid(next_id), 0, &same));
  EXPECT_EQ(0u, same);
  next->Release();
  drafts->Release();
}

TEST_F(MapiTest, MalformedIdsAreInvalidAndDeletedOnesAreNotFound) {
  IUnknown* obj = nullptr;
  Bytes good = BinaryProp(inbox_, PR_ENTRYID);
  // Empty, a wrong length of zeros, a real id short of its last byte, and a real id of full length
  // whose flag bytes are then spoiled.
  Bytes cases[] = {Bytes(), Bytes(27, 0), Bytes(good.begin(), good.end() - 1), good};
  cases[3][0] = 1;
  for (Bytes& b : cases) {
    EXPECT_EQ(MAPI_E_INVALID_ENTRYID, store_->OpenEntry(static_cast<ULONG>(b.size()), b.empty() ? nullptr : Eid(b),
                                                        nullptr, 0, nullptr, &obj));
    EXPECT_EQ(nullptr, obj);
  }
  Bytes unknown = good;
  // Makes the object id huge but keeps its sign bit clear, so the id is well formed and merely
  // names nothing. That is why the result is not found rather than invalid.
  unknown[27] = 0x7F;
  EXPECT_EQ(MAPI_E_NOT_FOUND, OpenId(unknown, &obj));
}

TEST_F(MapiTest, MissingPropertiesComeBackAsErrorsWithTheWarning) {
  IMessage* m = NewMail(inbox_, u"subject");
  ASSERT_EQ(S_OK, SetLong(m, PR_MESSAGE_FLAGS, MSGFLAG_READ));
  // The tag array is a variable-length structure, so the macro works out the size for four tags.
  SPropTagArray* tags = static_cast<SPropTagArray*>(malloc(CbNewSPropTagArray(4)));
  tags->cValues = 4;
  tags->aulPropTag[0] = PR_SUBJECT_W;
  tags->aulPropTag[1] = PR_SENDER_NAME_W;                              // never set
  tags->aulPropTag[2] = CHANGE_PROP_TYPE(PR_MESSAGE_FLAGS, PT_BOOLEAN);  // set with another type
  tags->aulPropTag[3] = PR_MESSAGE_FLAGS;
  ULONG n = 0;
  SPropValue* v = nullptr;
  // One missing value does not fail the call: the warning is returned, n is still 4, and each
  // result stands at the position of its request.
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, m->GetProps(tags, 0, &n, &v));
  ASSERT_EQ(4u, n);
  EXPECT_EQ(std::u16string(u"subject"), v[0].Value.lpszW);
  // The entry keeps the property id and changes its type to PT_ERROR, with the reason in err. A
  // caller therefore has to check the tag before reading a value.
  EXPECT_EQ(CHANGE_PROP_TYPE(PR_SENDER_NAME_W, PT_ERROR), v[1].ulPropTag);
  EXPECT_EQ(MAPI_E_NOT_FOUND, v[1].Value.err);
  EXPECT_EQ(PT_ERROR, PROP_TYPE(v[2].ulPropTag));
  EXPECT_EQ(static_cast<LONG>(MSGFLAG_READ), v[3].Value.l);
  MAPIFreeBuffer(v);
  free(tags);

  // Computed properties.
  SPropTagArray computed = {1, {PR_MESSAGE_SIZE}};
  ASSERT_EQ(S_OK, m->GetProps(&computed, 0, &n, &v));
  EXPECT_GT(v[0].Value.l, 0);
  MAPIFreeBuffer(v);
  SPropTagArray hasattach = {1, {PR_HASATTACH}};
  ASSERT_EQ(S_OK, m->GetProps(&hasattach, 0, &n, &v));
  EXPECT_EQ(0, v[0].Value.b);
  MAPIFreeBuffer(v);
  ULONG num = 0;
  IAttach* a = nullptr;
  ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
  a->Release();
  // The same open message answered 0 before the attachment was made, so the value follows the
  // attachments rather than a stored flag.
  ASSERT_EQ(S_OK, m->GetProps(&hasattach, 0, &n, &v));
  EXPECT_EQ(1, v[0].Value.b);
  MAPIFreeBuffer(v);
  m->Release();
}

TEST_F(MapiTest, ContentsTablesKeepArrivalOrderAndSkipRowsGoneSinceOpened) {
  const char16_t* names[] = {u"a", u"b", u"c", u"d"};
  Bytes ids[4];
  for (int i = 0; i < 4; ++i) {
    IMessage* m = NewMail(inbox_, names[i]);
    ids[i] = BinaryProp(m, PR_ENTRYID);
    m->Release();
  }
  IMAPITable* table = nullptr;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &table));
  SBinary b = {28, ids[1].data()};
  ENTRYLIST one = {1, &b};
  // Removes "b" while the table is already open; the row count and the rows read afterwards must
  // both do without it.
  ASSERT_EQ(S_OK, inbox_->DeleteMessages(&one, 0, nullptr, 0));
  ULONG count = 0;
  ASSERT_EQ(S_OK, table->GetRowCount(0, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"c", u"d"}), Subjects(table));
  table->Release();

  // A message moved out and back arrives last.
  IMAPIFolder* drafts = OpenFolderOf(PR_DRAFTS_ENTRYID_FIXED);
  // The list one points at b, so changing b's pointer redirects it from message 1 to message 0.
  b.lpb = ids[0].data();
  ASSERT_EQ(S_OK, inbox_->CopyMessages(&one, nullptr, drafts, 0, nullptr, MESSAGE_MOVE));
  ASSERT_EQ(S_OK, drafts->CopyMessages(&one, nullptr, inbox_, 0, nullptr, MESSAGE_MOVE));
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(MAPI_DEFERRED_ERRORS, &table));
  // Order follows arrival in the folder, not creation: "a" came back after "c" and "d" and is now
  // last, although it has kept its id.
  EXPECT_EQ((std::vector<std::u16string>{u"c", u"d", u"a"}), Subjects(table));
  SPropTagArray only_id = {1, {PR_ENTRYID}};
  ASSERT_EQ(S_OK, table->SetColumns(&only_id, 0));
  // Subjects left the position at the end, so without this seek the query would return no rows.
  ASSERT_EQ(S_OK, table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  SRowSet* rows = nullptr;
  ASSERT_EQ(S_OK, table->QueryRows(10, 0, &rows));
  ASSERT_EQ(3u, rows->cRows);
  EXPECT_EQ(1u, rows->aRow[2].cValues);
  EXPECT_EQ(ids[0], Bytes(rows->aRow[2].lpProps[0].Value.bin.lpb, rows->aRow[2].lpProps[0].Value.bin.lpb + 28));
  FreeProws(rows);
  table->Release();
  drafts->Release();
}

TEST_F(MapiTest, MovesAndDeletesTouchOnlyIdsInTheFolder) {
  IMessage* in = NewMail(inbox_, u"in");
  IMAPIFolder* drafts = OpenFolderOf(PR_DRAFTS_ENTRYID_FIXED);
  IMessage* elsewhere = NewMail(drafts, u"elsewhere");
  Bytes a = BinaryProp(in, PR_ENTRYID), b = BinaryProp(elsewhere, PR_ENTRYID);
  SBinary bins[2] = {{28, a.data()}, {28, b.data()}};
  ENTRYLIST both = {2, bins};
  ENTRYLIST second = {1, &bins[1]};
  // The only id listed lies in another folder, so nothing is deleted and the call fails. With both
  // ids the one in the inbox goes, and the warning tells that the other was skipped.
  EXPECT_EQ(MAPI_E_NOT_FOUND, inbox_->DeleteMessages(&second, 0, nullptr, 0));
  EXPECT_EQ(MAPI_W_PARTIAL_COMPLETION, inbox_->DeleteMessages(&both, 0, nullptr, 0));
  IUnknown* obj = nullptr;
  EXPECT_EQ(MAPI_E_NOT_FOUND, OpenId(a, &obj));
  ASSERT_EQ(S_OK, OpenId(b, &obj));
  obj->Release();
  // The message pointer outlives its row: it can still be called and released, but a write is
  // refused instead of bringing the message back.
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, SetText(in, PR_SUBJECT_W, u"gone")) << "a call on a deleted message";
  in->Release();
  elsewhere->Release();
  drafts->Release();
}

TEST_F(MapiTest, FoldersOpenIfExistsIgnoringCaseAndDeleteTheirSubtree) {
  IMAPIFolder* top = OpenFolderOf(PR_IPM_SUBTREE_ENTRYID);
  IMAPIFolder* work = nullptr;
  ASSERT_EQ(S_OK, top->CreateFolder(0, u"Work", nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &work));
  IMAPIFolder* again = nullptr;
  ASSERT_EQ(S_OK, top->CreateFolder(0, u"WORK", nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &again));
  // Equal ids show that the second call opened the first folder rather than making a new one, and
  // the name keeps the spelling it was created with.
  EXPECT_EQ(BinaryProp(work, PR_ENTRYID), BinaryProp(again, PR_ENTRYID));
  EXPECT_EQ(u"Work", TextProp(again, PR_DISPLAY_NAME_W));
  again->Release();
  // Without OPEN_IF_EXISTS the same name is a collision, again regardless of case, and there is no
  // folder to release.
  EXPECT_EQ(MAPI_E_COLLISION, top->CreateFolder(0, u"work", nullptr, nullptr, MAPI_UNICODE, &again));
  IMAPIFolder* sub = nullptr;
  ASSERT_EQ(S_OK, work->CreateFolder(0, u"Sub", nullptr, nullptr, OPEN_IF_EXISTS, &sub));
  IMessage* m = NewMail(sub, u"deep");
  // The ids are read while the objects are open, because after the delete they are the only way to
  // ask for the message and the subfolder.
  Bytes mail = BinaryProp(m, PR_ENTRYID), sub_id = BinaryProp(sub, PR_ENTRYID);
  m->Release();
  sub->Release();
  Bytes work_id = BinaryProp(work, PR_ENTRYID);
  EXPECT_EQ(S_OK, top->DeleteFolder(28, Eid(work_id), 0, nullptr, 5));
  IUnknown* obj = nullptr;
  EXPECT_EQ(MAPI_E_NOT_FOUND, OpenId(mail, &obj));
  EXPECT_EQ(MAPI_E_NOT_FOUND, OpenId(sub_id, &obj));
  work->Release();

  // Folders the store itself refers to by property must survive: deleting any of these five is
  // refused.
  ULONG std_tags[] = {PR_IPM_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID,
                      PR_DRAFTS_ENTRYID_FIXED, PR_SERVER_FOLDER0_ENTRYID_FIXED};
  for (ULONG tag : std_tags) {
    Bytes id = BinaryProp(store_, tag);
    EXPECT_EQ(MAPI_E_NO_ACCESS, top->DeleteFolder(28, Eid(id), 0, nullptr, 5)) << std::hex << tag;
  }
  top->Release();
}

TEST_F(MapiTest, StreamsCreateOnModifyAndWriteThrough) {
  IMessage* m = NewMail(inbox_, u"body");
  IUnknown* obj = nullptr;
  // Opening for reading does not create the property, and an interface other than IStream is
  // refused even with MAPI_MODIFY. Only the third call, which asks for both IStream and
  // modification, makes the stream.
  EXPECT_EQ(MAPI_E_NOT_FOUND, m->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &obj));
  EXPECT_EQ(E_NOINTERFACE, m->OpenProperty(PR_BODY_W, &IID_IMAPIFolder, 0, MAPI_MODIFY, &obj));
  ASSERT_EQ(S_OK, m->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, &obj));
  IStream* s = static_cast<IStream*>(obj);
  const char16_t text[] = u"Hello";
  ULONG written = 0;
  ASSERT_EQ(S_OK, s->Write(text, sizeof text, &written));
  // sizeof includes the terminating zero: 6 units of 2 bytes, so 12 bytes are written, and the
  // reader below finds the same 12.
  EXPECT_EQ(sizeof text, written);
  // Durable before the stream is released: another open sees it.
  IUnknown* reader = nullptr;
  ASSERT_EQ(S_OK, m->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &reader));
  STATSTG st;
  ASSERT_EQ(S_OK, static_cast<IStream*>(reader)->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(sizeof text, st.cbSize.QuadPart);
  char16_t back[8] = {};
  ULONG read = 0;
  ASSERT_EQ(S_OK, static_cast<IStream*>(reader)->Read(back, sizeof back, &read));
  EXPECT_EQ(sizeof text, read);
  EXPECT_EQ(std::u16string(u"Hello"), back);
  reader->Release();
  EXPECT_EQ(u"Hello", TextProp(m, PR_BODY_W));
  // Four bytes are two UTF-16 units, which cuts away the stored terminator as well. Reading the
  // property still gives "He", so the text is ended when it is read.
  ASSERT_EQ(S_OK, s->SetSize(ULARGE_INTEGER{4}));
  s->Release();
  EXPECT_EQ(u"He", TextProp(m, PR_BODY_W));

  ULONG num = 0;
  IAttach* att = nullptr;
  ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &att));
  // Opened for writing and released unwritten, the property exists, empty.
  ASSERT_EQ(S_OK, att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, &obj));
  obj->Release();
  ASSERT_EQ(S_OK, att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &obj));
  ASSERT_EQ(S_OK, static_cast<IStream*>(obj)->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(0u, st.cbSize.QuadPart);
  obj->Release();
  // Opens the empty property once more, now with MAPI_CREATE, and writes raw bytes; the binary
  // property must then return exactly these three.
  ASSERT_EQ(S_OK, att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &obj));
  ASSERT_EQ(S_OK, static_cast<IStream*>(obj)->Write("\x01\x02\x03", 3, nullptr));
  obj->Release();
  EXPECT_EQ((Bytes{1, 2, 3}), BinaryProp(att, PR_ATTACH_DATA_BIN));
  att->Release();
  m->Release();
}

TEST_F(MapiTest, RecipientAndAttachmentTablesKeepTheirPosition) {
  IMessage* m = NewMail(inbox_, u"to many");
  // The two recipients carry different properties on purpose, so that each row of the table has
  // gaps to report.
  SPropValue r1[2] = {}, r2[1] = {};
  r1[0].ulPropTag = PR_DISPLAY_NAME_W;
  r1[0].Value.lpszW = const_cast<WCHAR*>(u"Ann");
  r1[1].ulPropTag = PR_RECIPIENT_TYPE;
  r1[1].Value.l = 1;
  r2[0].ulPropTag = PR_EMAIL_ADDRESS_W;
  r2[0].Value.lpszW = const_cast<WCHAR*>(u"bob@example.com");
  ADRLIST* list = static_cast<ADRLIST*>(malloc(CbNewADRLIST(2)));
  list->cEntries = 2;
  list->aEntries[0] = {0, 2, r1};
  list->aEntries[1] = {0, 1, r2};
  ASSERT_EQ(S_OK, m->ModifyRecipients(MODRECIP_ADD, list));
  free(list);
  IMAPITable* t = nullptr;
  ASSERT_EQ(S_OK, m->GetRecipientTable(0, &t));
  SRowSet* rows = nullptr;
  ASSERT_EQ(S_OK, t->QueryRows(1, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  // A row has the same five columns whatever the recipient was given: the name is in column 0, the
  // address in column 2 and a row number from 0 in column 4. Ann has no address, so her column 2
  // has type PT_ERROR.
  ASSERT_EQ(5u, rows->aRow[0].cValues);
  EXPECT_EQ(std::u16string(u"Ann"), rows->aRow[0].lpProps[0].Value.lpszW);
  EXPECT_EQ(PT_ERROR, PROP_TYPE(rows->aRow[0].lpProps[2].ulPropTag));
  EXPECT_EQ(0, rows->aRow[0].lpProps[4].Value.l);
  FreeProws(rows);
  // The position advances with each query, so the same call now returns the second recipient.
  ASSERT_EQ(S_OK, t->QueryRows(1, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  EXPECT_EQ(std::u16string(u"bob@example.com"), rows->aRow[0].lpProps[2].Value.lpszW);
  EXPECT_EQ(1, rows->aRow[0].lpProps[4].Value.l);
  FreeProws(rows);
  ASSERT_EQ(S_OK, t->QueryRows(1, 0, &rows));
  // The end of a table is S_OK with no rows, not an error, and the row set must still be freed.
  EXPECT_EQ(0u, rows->cRows);
  FreeProws(rows);
  LONG sought = -1;
  ASSERT_EQ(S_OK, t->SeekRow(BOOKMARK_BEGINNING, 0, &sought));
  // Starting from -1, the 0 shows that the call reported the rows it moved. After the seek both
  // recipients can be read again.
  EXPECT_EQ(0, sought);
  ASSERT_EQ(S_OK, t->QueryRows(10, 0, &rows));
  EXPECT_EQ(2u, rows->cRows);
  FreeProws(rows);
  t->Release();

  for (int i = 0; i < 3; ++i) {
    ULONG num = 99;
    IAttach* a = nullptr;
    ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
    // Attachment numbers count up from 0 in order of creation, which is why OpenAttach(1) below
    // opens the second one.
    EXPECT_EQ(static_cast<ULONG>(i), num);
    a->Release();
  }
  IAttach* second = nullptr;
  ASSERT_EQ(S_OK, m->OpenAttach(1, nullptr, MAPI_MODIFY, &second));
  ASSERT_EQ(S_OK, SetText(second, PR_ATTACH_FILENAME_W, u"b.txt"));
  second->Release();
  EXPECT_EQ(MAPI_E_NOT_FOUND, m->OpenAttach(7, nullptr, 0, &second));
  ASSERT_EQ(S_OK, m->GetAttachmentTable(0, &t));
  ASSERT_EQ(S_OK, t->QueryRows(5, 0, &rows));
  ASSERT_EQ(3u, rows->cRows);
  // Only attachment 1 was named, so its number in column 0 and its file name in column 1 must be
  // found together in the second row.
  EXPECT_EQ(1, rows->aRow[1].lpProps[0].Value.l);
  EXPECT_EQ(std::u16string(u"b.txt"), rows->aRow[1].lpProps[1].Value.lpszW);
  FreeProws(rows);
  t->Release();
  m->Release();
}

TEST_F(MapiTest, NamedPropertiesStartAt8500AndAreTheSameInEveryProcess) {
  GUID ps = PS_MAPI;
  MAPINAMEID a = {&ps, MNID_STRING, {}}, b = {&ps, MNID_STRING, {}};
  a.Kind.lpwstrName = const_cast<WCHAR*>(u"Meeting:AllDay");
  b.Kind.lpwstrName = const_cast<WCHAR*>(u"TMAIL:OriginalFolder");
  MAPINAMEID* names[2] = {&a, &b};
  SPropTagArray* tags = nullptr;
  // Without MAPI_CREATE an unknown name gets no number: the call returns the warning and an entry
  // of type PT_ERROR, and the array must still be freed.
  EXPECT_EQ(MAPI_W_ERRORS_RETURNED, store_->GetIDsFromNames(1, names, 0, &tags));
  EXPECT_EQ(PT_ERROR, PROP_TYPE(tags->aulPropTag[0]));
  MAPIFreeBuffer(tags);
  ASSERT_EQ(S_OK, store_->GetIDsFromNames(2, names, MAPI_CREATE, &tags));
  // New names are numbered in the order given, from 0x8500, and the type is left unspecified
  // because a name does not determine one.
  EXPECT_EQ(PROP_TAG(PT_UNSPECIFIED, 0x8500), tags->aulPropTag[0]);
  EXPECT_EQ(PROP_TAG(PT_UNSPECIFIED, 0x8501), tags->aulPropTag[1]);
  MAPIFreeBuffer(tags);

  pid_t child = fork();
  if (child == 0) {
    IMsgStore* st = LogOnAgain();
    SPropTagArray* t = nullptr;
    // The child asks in reverse order. If it numbered names for itself, the first would get
    // 0x8500; finding 0x8501 there proves that the assignment is shared.
    MAPINAMEID* reversed[2] = {&b, &a};
    bool ok = st && st->GetIDsFromNames(2, reversed, MAPI_CREATE, &t) == S_OK &&
         t->aulPropTag[0] == PROP_TAG(PT_UNSPECIFIED, 0x8501) && t->aulPropTag[1] == PROP_TAG(PT_UNSPECIFIED, 0x8500);
    // Leaves without running the fixture's teardown or the test framework in the child; the exit
    // code is the only result the parent gets.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(MapiTest, SinksReceiveEveryChangeInOrderAndNoneForRecipientsOrAttachments) {
  ULONG conn = 0;
  // With this mask the sink hears objects being created, modified, moved and deleted, as the
  // checks below show.
  ASSERT_EQ(S_OK, store_->Advise(0, nullptr, 0x3C, &sink_, &conn));
  Bytes inbox = BinaryProp(inbox_, PR_ENTRYID);
  IMAPIFolder* drafts = OpenFolderOf(PR_DRAFTS_ENTRYID_FIXED);
  Bytes drafts_id = BinaryProp(drafts, PR_ENTRYID);

  IMessage* m = nullptr;
  ASSERT_EQ(S_OK, inbox_->CreateMessage(nullptr, 0, &m));
  Bytes id = BinaryProp(m, PR_ENTRYID);
  SPropValue two[2] = {};
  two[0].ulPropTag = PR_MESSAGE_FLAGS;
  two[1].ulPropTag = PR_SUBJECT_W;
  two[1].Value.lpszW = const_cast<WCHAR*>(u"s");
  // Two properties in one SetProps call make one notification that lists both tags.
  ASSERT_EQ(S_OK, m->SetProps(2, two, nullptr));
  IUnknown* body = nullptr;
  ASSERT_EQ(S_OK, m->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, &body));
  // Four bytes are the letter and its terminating zero. Opening, writing and releasing this stream
  // adds a single notification for PR_BODY_W.
  ASSERT_EQ(S_OK, static_cast<IStream*>(body)->Write(u"b", 4, nullptr));
  body->Release();
  // Recipient and attachment changes emit nothing.
  ADRLIST one = {1, {{0, 1, two}}};
  ASSERT_EQ(S_OK, m->ModifyRecipients(MODRECIP_ADD, &one));
  ULONG num;
  IAttach* att = nullptr;
  ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &att));
  ASSERT_EQ(S_OK, SetLong(att, PR_MSG_STATUS, 0));
  att->Release();
  SBinary bin = {28, id.data()};
  ENTRYLIST list = {1, &bin};
  ASSERT_EQ(S_OK, inbox_->CopyMessages(&list, nullptr, drafts, 0, nullptr, MESSAGE_MOVE));
  ASSERT_EQ(S_OK, drafts->DeleteMessages(&list, 0, nullptr, 0));
  IMAPIFolder* f = nullptr;
  ASSERT_EQ(S_OK, drafts->CreateFolder(0, u"F", nullptr, nullptr, OPEN_IF_EXISTS, &f));
  Bytes folder_id = BinaryProp(f, PR_ENTRYID);
  f->Release();
  ASSERT_EQ(S_OK, drafts->DeleteFolder(28, Eid(folder_id), 0, nullptr, 5));
  m->Release();
  drafts->Release();

  EXPECT_EQ(0u, sink_.Take().size()) << "manual dispatch: nothing before DispatchPending";
  // Seven changes count: message created, properties set, body written, message moved, message
  // deleted, folder created, folder deleted. The recipient and attachment calls in between add
  // none.
  EXPECT_EQ(7u, PlatformMapiDispatchPending());
  std::vector<Seen> seen = sink_.Take();
  ASSERT_EQ(7u, seen.size());
  EXPECT_EQ(fnevObjectCreated, seen[0].event);
  EXPECT_EQ(MAPI_MESSAGE, seen[0].type);
  EXPECT_EQ(id, seen[0].id);
  EXPECT_EQ(inbox, seen[0].parent);
  EXPECT_EQ(fnevObjectModified, seen[1].event);
  EXPECT_EQ((std::vector<ULONG>{PR_MESSAGE_FLAGS, PR_SUBJECT_W}), seen[1].tags);
  EXPECT_EQ(fnevObjectModified, seen[2].event);
  EXPECT_EQ((std::vector<ULONG>{PR_BODY_W}), seen[2].tags);
  EXPECT_EQ(fnevObjectMoved, seen[3].event);
  // For a move, parent is the folder the message went to and old_parent the one it left; no tag
  // array comes with it.
  EXPECT_EQ(drafts_id, seen[3].parent);
  EXPECT_EQ(inbox, seen[3].old_parent);
  EXPECT_FALSE(seen[3].has_tags);
  EXPECT_EQ(fnevObjectDeleted, seen[4].event);
  EXPECT_EQ(id, seen[4].id);
  EXPECT_EQ(fnevObjectCreated, seen[5].event);
  EXPECT_EQ(MAPI_FOLDER, seen[5].type);
  EXPECT_EQ(fnevObjectDeleted, seen[6].event);
  EXPECT_EQ(folder_id, seen[6].id);
  // Pending notifications are delivered once, so a second dispatch finds nothing.
  EXPECT_EQ(0u, PlatformMapiDispatchPending());

  // The mask selects events.
  ASSERT_EQ(S_OK, store_->Unadvise(conn));
  ASSERT_EQ(S_OK, store_->Advise(0, nullptr, fnevObjectCreated, &sink_, &conn));
  IMessage* n = NewMail(inbox_, u"masked");
  n->Release();
  // NewMail makes a creation and a modification, but the mask now lets only the first through.
  EXPECT_EQ(1u, PlatformMapiDispatchPending());
  EXPECT_EQ(fnevObjectCreated, sink_.Take().at(0).event);
  ASSERT_EQ(S_OK, store_->Unadvise(conn));
  EXPECT_EQ(1u, sink_.refs()) << "the store gave its reference back";
}

TEST_F(MapiTest, TheNotifierThreadDeliversThisProcessesChanges) {
  // Switched over before Advise, so delivery is left to the thread and the test waits instead of
  // dispatching. TearDown sets the same value again, which does no harm.
  PlatformMapiSetManualDispatch(false);
  ULONG conn = 0;
  ASSERT_EQ(S_OK, store_->Advise(0, nullptr, 0x3C, &sink_, &conn));
  IMessage* m = NewMail(inbox_, u"now");
  // The two changes made by NewMail may arrive in one batch or two, so the test waits for the
  // total and only then reads them in order.
  ASSERT_TRUE(sink_.WaitFor(2));
  std::vector<Seen> seen = sink_.Take();
  EXPECT_EQ(fnevObjectCreated, seen[0].event);
  EXPECT_EQ(fnevObjectModified, seen[1].event);
  m->Release();
  ASSERT_EQ(S_OK, store_->Unadvise(conn));
}

TEST_F(MapiTest, ASinkInOneProcessHearsChangesMadeInAnother) {
  PlatformMapiSetManualDispatch(false);
  // Setting a null handler on the last frame kind serves as a probe: if that is refused, the link
  // between processes cannot carry notifications and the test is skipped.
  if (!PlatformSetFrameHandler(static_cast<PlatformFrameKind>(kFrameKindCount - 1), nullptr, nullptr))
    GTEST_SKIP() << "the process link is not there yet (PlatformSetFrameHandler failed)";
  ULONG conn = 0;
  ASSERT_EQ(S_OK, store_->Advise(0, nullptr, 0x3C, &sink_, &conn));
  // Read before the fork, so the child has its own copy of the id and can open the same folder
  // through its own session.
  Bytes inbox = BinaryProp(inbox_, PR_ENTRYID);
  pid_t child = fork();
  if (child == 0) {
    IMsgStore* st = LogOnAgain();
    IUnknown* f = nullptr;
    bool ok = st && st->OpenEntry(28, Eid(inbox), nullptr, 0, nullptr, &f) == S_OK;
    IMessage* m = nullptr;
    ok = ok && static_cast<IMAPIFolder*>(f)->CreateMessage(nullptr, 0, &m) == S_OK;
    ok = ok && SetLong(m, PR_MESSAGE_FLAGS, 1) == S_OK;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // The child's success is settled first; a timeout in the next line then means a lost
  // notification, not a change that was never made.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(sink_.WaitFor(2)) << "no notification from the other process";
  std::vector<Seen> seen = sink_.Take();
  EXPECT_EQ(fnevObjectCreated, seen[0].event);
  EXPECT_EQ(inbox, seen[0].parent);
  EXPECT_EQ((std::vector<ULONG>{PR_MESSAGE_FLAGS}), seen[1].tags);
  ASSERT_EQ(S_OK, store_->Unadvise(conn));
}

TEST_F(MapiTest, ScriptedFailuresHitEachNamedCallForTheirCount) {
  IMessage* m = NewMail(inbox_, u"x");
  IUnknown* obj = nullptr;
  // Prepares what the cases need to succeed when no failure is scripted: the body has to exist
  // before it can be opened for reading, and an attachment gives the table a row.
  ASSERT_EQ(S_OK, m->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, &obj));
  obj->Release();
  ULONG num;
  IAttach* a = nullptr;
  ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
  a->Release();
  Bytes id = BinaryProp(m, PR_ENTRYID);
  // call is the name under which the failure is scripted, and run makes that call once. The runs
  // free what they obtain whether or not the call failed, since the fixture checks for leaks.
  struct Case {
    const char* call;
    std::function<HRESULT()> run;
  } cases[] = {
      {"GetProps",
       [&] {
         SPropTagArray t = {1, {PR_SUBJECT_W}};
         ULONG n;
         SPropValue* v = nullptr;
         HRESULT hr = m->GetProps(&t, 0, &n, &v);
         MAPIFreeBuffer(v);
         return hr;
       }},
      {"SetProps", [&] { return SetText(m, PR_SUBJECT_W, u"y"); }},
      {"OpenEntry",
       [&] {
         HRESULT hr = OpenId(id, &obj);
         if (hr == S_OK) obj->Release();
         return hr;
       }},
      {"OpenProperty",
       [&] {
         HRESULT hr = m->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &obj);
         if (hr == S_OK) obj->Release();
         return hr;
       }},
      {"AttachmentTable.QueryRows",
       [&] {
         IMAPITable* t = nullptr;
         HRESULT hr = m->GetAttachmentTable(0, &t);
         SRowSet* rows = nullptr;
         // The scripted name covers this query only, so opening the table still succeeds and the
         // failure comes from QueryRows.
         if (hr == S_OK) hr = t->QueryRows(1, 0, &rows);
         FreeProws(rows);
         if (t) t->Release();
         return hr;
       }},
  };
  for (Case& c : cases) {
    // A run without a script comes first, so the failures that follow can only come from the
    // scripted setting.
    ASSERT_EQ(S_OK, c.run()) << c.call;
    ASSERT_EQ(0u, PlatformScriptFailure(c.call, E_FAIL));
    // Builds a key such as "fail.GetProps.times". With the value 2, two runs fail, the third
    // succeeds, and the stored failure then reads as 0.
    ASSERT_EQ(0u, DeviceSettingSetInt((std::string("fail.") + c.call + ".times").c_str(), 2));
    EXPECT_EQ(E_FAIL, c.run()) << c.call;
    EXPECT_EQ(E_FAIL, c.run()) << c.call;
    EXPECT_EQ(S_OK, c.run()) << c.call << ": the count is spent";
    EXPECT_EQ(0, PlatformScriptedFailure(c.call));
  }
  // Without a count the failure stays until cleared.
  ASSERT_EQ(0u, PlatformScriptFailure("GetProps", E_OUTOFMEMORY));
  EXPECT_EQ(E_OUTOFMEMORY, cases[0].run());
  EXPECT_EQ(E_OUTOFMEMORY, cases[0].run());
  // A code of 0 clears the failure, which otherwise would go on hitting GetProps.
  ASSERT_EQ(0u, PlatformScriptFailure("GetProps", 0));
  EXPECT_EQ(S_OK, cases[0].run());
  m->Release();
}

TEST_F(MapiTest, TheJournalKeepsItsNewestRows) {
  IMessage* m = NewMail(inbox_, u"busy");
  // Each call changes the message and adds a journal row, so at least 600 more rows are written
  // than the journal has to keep.
  for (size_t i = 0; i < kMapiJournalRows + 600; ++i) ASSERT_EQ(S_OK, SetLong(m, PR_MSG_STATUS, static_cast<LONG>(i)));
  m->Release();
  DeviceDbTransaction txn(DeviceDbSchema{"mapi_test", ""}, DeviceDbTransaction::kRead);
  // MAX - MIN + 1 equals the row count only when the sequence has no gaps, so the trimming cannot
  // have taken rows from the middle.
  DeviceDbStatement st(txn, "SELECT COUNT(*), MAX(seq) - MIN(seq) + 1 FROM mapi_notifications");
  ASSERT_TRUE(st.Step());
  EXPECT_GE(st.ColumnInt(0), static_cast<int64_t>(kMapiJournalRows));
  // The count may lie somewhat above kMapiJournalRows, so trimming need not follow each insert,
  // but it must have happened by now.
  EXPECT_LT(st.ColumnInt(0), static_cast<int64_t>(kMapiJournalRows + 600));
  EXPECT_EQ(st.ColumnInt(0), st.ColumnInt(1)) << "the oldest rows go, the newest stay";
}

}  // namespace
