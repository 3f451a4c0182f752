/*
 * Exercises the NuvMapi_ helpers against a MAPI platform whose stores, object counts and failures
 * the tests can control. The session tests open and close their own session, while the MapiHelpers
 * tests work on the session_, store_ and inbox_ that the fixture provides. A typical test makes a
 * mail with NewMail, writes it through a helper or the fixture's setters, reads it back by the
 * other route and releases it. Two tables near the end run the helpers again with a scripted store
 * failure or a failing allocation, and check the returned code, the cleared outputs and the buffer
 * count.
 */
#include "mail/mapi_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mail/mapi_util.h"
#include "mail_fixture.h"
#include "platform/standin_script_control.h"
#include "platform/mapi_alloc_control.h"
#include "platform/mapi_alloc.h"

namespace mail_test {
namespace {

struct SenderCase {
  // The sender address as stored on the mail, before any cut.
  const char16_t* stored;
  const char16_t* type;  // null: no address type on the mail
  // The expected address, null in the rows where nothing is left after the opening bracket.
  const char16_t* address;
  // The expected address type. A mail stored without one is read back as SMTP.
  const char16_t* type_out;
};

class MapiHelpers : public MailFixture {
 protected:
  // Writes each sender and reads it back through NuvMapi_GetMailProps.
  template <size_t N>
  void ReadSenders(const SenderCase (&cases)[N]) {
    // Every row gets a fresh mail, so a property from one row, such as the address type, cannot
    // leak into the next.
    for (const SenderCase& c : cases) {
      IMessage* m = NewMail();
      SetText(m, PR_SUBJECT_W, u"Hello");
      SetText(m, PR_SENDER_NAME_W, u"Ann");
      SetText(m, PR_SENDER_EMAIL_ADDRESS_W, c.stored);
      // Leaves the property out for a null type, which is a different input from an empty string.
      if (c.type) SetText(m, PR_SENDER_ADDRTYPE_W, c.type);
      WCHAR *subject, *name, *address, *type;
      FILETIME when = {1, 1};
      HRESULT hr = NuvMapi_GetMailProps(nullptr, m, &subject, &name, &address, &type, &when);
      EXPECT_EQ(S_OK, hr) << "a missing property is no failure";
      EXPECT_EQ(u"Hello", Text(subject));
      EXPECT_EQ(u"Ann", Text(name));
      // The length of the stored text is added to the message to tell which row failed.
      EXPECT_EQ(Text(c.address), Text(address)) << Text(c.stored).size();
      EXPECT_EQ(Text(c.type_out), Text(type));
      EXPECT_NE(0u, when.dwHighDateTime) << "the modification time";
      // The strings belong to the caller and go back through MAPIFreeBuffer. The null test is
      // needed because some rows expect no address.
      for (WCHAR* s : {subject, name, address, type})
        if (s) MAPIFreeBuffer(s);
      m->Release();
    }
  }

  Bytes IdOf(IMAPIProp* object) { return Get(object, PR_ENTRYID).bin; }

  // Mail ids of a folder through NuvMapi_EnumerateMails.
  static int Collect(void* user, int, const uint8_t* id, uint32_t length, int) {
    // Copies the id bytes, so the collected list stays valid whatever becomes of the pointer after
    // the callback.
    auto* ids = static_cast<std::vector<Bytes>*>(user);
    ids->emplace_back(id, id + length);
    // A nonzero result asks for the next mail. Zero ends the enumeration, as stop_at_first shows
    // further down.
    return 1;
  }
};

// ---- Session, store and folders ----

TEST(MapiHelpersSession, FindsTheProductStoreAmongOthersAndClosesCleanly) {
  TempDeviceRoot root;
  // Touching the singleton first puts whatever it initialises or allocates into the two baselines
  // taken next, so later differences come from the helpers alone.
  NuvMapiSession::Instance();
  const int initialised = PlatformMapiInitializeCount();
  size_t buffers = MAPIBufferLiveCount();
  // The exact name is created last, after an unrelated store and one that differs from it in case
  // alone.
  for (const WCHAR* name : {u"Other", u"kavro mail", u"Kavro Mail"}) ASSERT_EQ(S_OK, PlatformMapiCreateStore(name));
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_InitialiseSession(nullptr, &session, &store));
  ASSERT_NE(nullptr, store);
  // The name is compared exactly: the lower-case store is not taken.
  SPropTagArray tags = {1, {PR_DISPLAY_NAME_W}};
  ULONG n = 0;
  SPropValue* v = nullptr;
  ASSERT_EQ(S_OK, store->GetProps(&tags, 0, &n, &v));
  EXPECT_EQ(std::u16string(u"Kavro Mail"), v->Value.lpszW);
  MAPIFreeBuffer(v);

  // The output starts as a non-null dummy, so the null check proves that the call itself cleared
  // it. The same trick is used with 1 throughout these tests.
  IMsgStore* missing = reinterpret_cast<IMsgStore*>(1);
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_FindStore(nullptr, session, u"Nobody", &missing));
  EXPECT_EQ(nullptr, missing);
  // Closing takes over both references. The test releases neither the session nor the store
  // itself, and the object count must still drop to zero.
  NuvMapi_CloseSession(nullptr, session, store);
  EXPECT_EQ(0u, PlatformMapiLiveObjects());
  EXPECT_EQ(buffers, MAPIBufferLiveCount());
  EXPECT_EQ(initialised, PlatformMapiInitializeCount());
}

TEST(MapiHelpersSession, FailuresLeaveBothOutputsClearAndMapiUninitialised) {
  TempDeviceRoot root;
  NuvMapiSession::Instance();
  const int initialised = PlatformMapiInitializeCount();
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  // No product store yet.
  ASSERT_EQ(S_OK, PlatformMapiCreateStore(u"Other"));
  // The failure comes after MAPI has been initialised and a session opened, so the helper has to
  // undo both steps. The count and the live objects checked below would otherwise stay raised.
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_InitialiseSession(nullptr, &session, &store));
  EXPECT_EQ(nullptr, session);
  EXPECT_EQ(nullptr, store);
  EXPECT_EQ(initialised, PlatformMapiInitializeCount());

  PlatformSetMapiInitializeResult(E_FAIL);
  EXPECT_EQ(E_FAIL, NuvMapi_InitialiseSession(nullptr, &session, &store));
  EXPECT_EQ(nullptr, session);
  // Puts the scripted result back, so the failure does not carry over into later tests.
  PlatformSetMapiInitializeResult(S_OK);
  EXPECT_EQ(initialised, PlatformMapiInitializeCount());
  EXPECT_EQ(0u, PlatformMapiLiveObjects());
}

TEST_F(MapiHelpers, OpensTheFoldersByTheirStoreProperties) {
  struct Case {
    ULONG tag;
    const char16_t* name;
  } cases[] = {{PR_IPM_OUTBOX_ENTRYID, u"Outbox"},
               {PR_IPM_SENTMAIL_ENTRYID, u"Sent Items"},
               {PR_DRAFTS_ENTRYID_FIXED, u"Drafts"},
               {PR_IPM_WASTEBASKET_ENTRYID, u"Deleted Items"},
               {PR_SERVER_FOLDER0_ENTRYID_FIXED, u"Inbox"}};
  for (const Case& c : cases) {
    IMAPIFolder* folder = nullptr;
    // The tag names a property of the store that holds the folder's entry id, so the helper needs
    // two steps: read the id, then open it.
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, c.tag, &folder)) << Text(c.name).size();
    EXPECT_EQ(std::u16string(c.name), Get(folder, PR_DISPLAY_NAME_W).text);
    folder->Release();
  }
  EXPECT_EQ(u"Inbox", Get(inbox_, PR_DISPLAY_NAME_W).text);
  // A tag the store does not have.
  IMAPIFolder* folder = reinterpret_cast<IMAPIFolder*>(1);
  // A property that is absent is reported as an invalid entry id rather than as not found, because
  // the helper has no id to open.
  EXPECT_EQ(MAPI_E_INVALID_ENTRYID, NuvMapi_OpenFolderByProp(nullptr, store_, 0x7F000102, &folder));
  EXPECT_EQ(nullptr, folder);
}

TEST_F(MapiHelpers, TellsTheDeletedItemsFolderByItsId) {
  NuvMailId inbox_id, deleted_id;
  ASSERT_EQ(S_OK, NuvMapi_GetBinaryProp(nullptr, inbox_, PR_ENTRYID, inbox_id));
  ASSERT_EQ(S_OK, NuvMapi_GetBinaryProp(nullptr, store_, PR_IPM_WASTEBASKET_ENTRYID, deleted_id));
  // Starts as true so that the false answer for the inbox must come from the call.
  bool yes = true;
  ASSERT_EQ(S_OK, NuvMapi_IsDeletedItemsFolder(nullptr, session_, store_, inbox_id, &yes));
  EXPECT_FALSE(yes);
  ASSERT_EQ(S_OK, NuvMapi_IsDeletedItemsFolder(nullptr, session_, store_, deleted_id, &yes));
  EXPECT_TRUE(yes);
  NuvMailId malformed;
  ASSERT_TRUE(malformed.Initialize(3, "abc"));
  // A three-byte id cannot be an entry id. The flag is still true from the previous call, so this
  // also checks that a failure resets it to false.
  EXPECT_EQ(MAPI_E_INVALID_ENTRYID, NuvMapi_IsDeletedItemsFolder(nullptr, session_, store_, malformed, &yes));
  EXPECT_FALSE(yes);
}

TEST_F(MapiHelpers, CreateFolderOpensAnExistingOneAndDeleteFolderRemovesIt) {
  IMAPIFolder* top = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_SUBTREE_ENTRYID, &top));
  IMAPIFolder* a = nullptr;
  IMAPIFolder* b = nullptr;
  NuvMailId id_a, id_b;
  ASSERT_EQ(S_OK, NuvMapi_CreateFolder(nullptr, top, u"Projects", &a, id_a));
  // The name differs in case alone and still leads to the first folder, so folder names match
  // without regard to case, unlike the store name in FindStore.
  ASSERT_EQ(S_OK, NuvMapi_CreateFolder(nullptr, top, u"projects", &b, id_b));
  EXPECT_TRUE(id_a.Equals(id_b));
  // Both calls handed out a reference of their own, even though they refer to one folder, so both
  // are released.
  a->Release();
  b->Release();
  ASSERT_EQ(S_OK, NuvMapi_DeleteFolder(nullptr, top, id_a));
  IMAPIFolder* gone = nullptr;
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_OpenEntry(nullptr, store_, id_a, &gone));
  EXPECT_EQ(nullptr, gone);
  top->Release();
}

TEST_F(MapiHelpers, CountsAndEnumeratesInArrivalOrderAcrossBatches) {
  int count = -1;
  std::vector<Bytes> seen;
  ASSERT_EQ(S_OK, NuvMapi_GetMessageCount(nullptr, inbox_, &count));
  EXPECT_EQ(0, count);
  // An empty folder is handled differently by the two helpers: the count succeeds with 0, while
  // the enumeration returns not found without calling back.
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_EnumerateMails(nullptr, inbox_, Collect, &seen));
  EXPECT_TRUE(seen.empty());

  std::vector<Bytes> made;
  for (int i = 0; i < 7; ++i) {
    IMessage* m = NewMail();
    made.push_back(IdOf(m));
    m->Release();
  }
  ASSERT_EQ(S_OK, NuvMapi_GetMessageCount(nullptr, inbox_, &count));
  EXPECT_EQ(7, count);
  ASSERT_EQ(S_OK, NuvMapi_EnumerateMails(nullptr, inbox_, Collect, &seen));
  // Compares order as well as content, so a mail that is skipped, repeated or out of place fails
  // here.
  EXPECT_EQ(made, seen);

  int calls = 0;
  auto stop_at_first = [](void* user, int, const uint8_t*, uint32_t, int) {
    ++*static_cast<int*>(user);
    return 0;
  };
  // Stopping early is a normal end: the result is S_OK although six mails were not visited.
  EXPECT_EQ(S_OK, NuvMapi_EnumerateMails(nullptr, inbox_, stop_at_first, &calls));
  EXPECT_EQ(1, calls);
}

TEST_F(MapiHelpers, MovesAndDeletesMails) {
  IMAPIFolder* deleted = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_WASTEBASKET_ENTRYID, &deleted));
  IMessage* m = NewMail();
  // Taken before the move and used afterwards to find the mail in its new folder, so the id has to
  // survive the move.
  Bytes id = IdOf(m);
  ASSERT_EQ(S_OK, NuvMapi_MoveMail(nullptr, inbox_, deleted, m));
  int in_inbox = -1, in_deleted = -1;
  ASSERT_EQ(S_OK, NuvMapi_GetMessageCount(nullptr, inbox_, &in_inbox));
  ASSERT_EQ(S_OK, NuvMapi_GetMessageCount(nullptr, deleted, &in_deleted));
  EXPECT_EQ(0, in_inbox);
  EXPECT_EQ(1, in_deleted);
  m->Release();

  // Removal from Deleted Items by the folder's and the mail's ids.
  NuvMailId deleted_id;
  ASSERT_EQ(S_OK, NuvMapi_GetBinaryProp(nullptr, deleted, PR_ENTRYID, deleted_id));
  // Hands back no folder. What it does is delete the mail with this id from the folder with that
  // id, as the two lookups below confirm.
  ASSERT_EQ(S_OK, NuvMapi_OpenDeletedItems(nullptr, store_, deleted_id.Data(), deleted_id.Length(), id.data(),
                                           static_cast<uint32_t>(id.size())));
  IMessage* gone = nullptr;
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_OpenMessage(nullptr, store_, id.data(), static_cast<uint32_t>(id.size()), &gone));
  EXPECT_EQ(nullptr, gone);
  // Removing a mail that is already gone is an error, not a silent success.
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_RemoveMessage(nullptr, deleted, id.data(), static_cast<uint32_t>(id.size())));

  // Deleting a mail from its own parent.
  m = NewMail();
  id = IdOf(m);
  // Gets no folder, so it has to find the parent through ids stored on the mail. The caller keeps
  // its reference and still releases it.
  ASSERT_EQ(S_OK, NuvMapi_PermDeleteMail(nullptr, store_, m));
  m->Release();
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_OpenMessage(nullptr, store_, id.data(), static_cast<uint32_t>(id.size()), &gone));
  deleted->Release();
}

// A message whose every property is missing, as a store that lacks its ids
// reports them.
class MessageWithoutIds : public IMessage {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so reference counts have no effect and Release must not
  // delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetProps(SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) override {
    void* p = nullptr;
    // One value is returned for each requested tag. The buffer passes to the caller, who frees it
    // with MAPIFreeBuffer.
    if (MAPIAllocateBuffer(static_cast<ULONG>(tags->cValues * sizeof(SPropValue)), &p) != S_OK) return E_OUTOFMEMORY;
    SPropValue* v = static_cast<SPropValue*>(p);
    for (ULONG i = 0; i < tags->cValues; ++i) {
      // MAPI reports a missing property by keeping its id, changing the type to PT_ERROR and
      // putting the reason in Value.err.
      v[i].ulPropTag = CHANGE_PROP_TYPE(tags->aulPropTag[i], PT_ERROR);
      v[i].Value.err = MAPI_E_NOT_FOUND;
    }
    *count = tags->cValues;
    *values = v;
    // This is a warning, which counts as success for FAILED(). A caller that tests the result
    // alone would go on to read error values as ids.
    return MAPI_W_ERRORS_RETURNED;
  }
  // The remaining methods are not implemented, since looking for the ids is expected to need
  // GetProps alone.
  HRESULT SetProps(ULONG, SPropValue*, SPropProblemArray**) override { return E_NOTIMPL; }
  HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, IUnknown**) override { return E_NOTIMPL; }
  HRESULT GetRecipientTable(ULONG, IMAPITable**) override { return E_NOTIMPL; }
  HRESULT ModifyRecipients(ULONG, ADRLIST*) override { return E_NOTIMPL; }
  HRESULT GetAttachmentTable(ULONG, IMAPITable**) override { return E_NOTIMPL; }
  HRESULT CreateAttach(LPCIID, ULONG, ULONG*, IAttach**) override { return E_NOTIMPL; }
  HRESULT OpenAttach(ULONG, LPCIID, ULONG, IAttach**) override { return E_NOTIMPL; }
};

TEST_F(MapiHelpers, RegressionPermDeleteWithoutIdsIsNotFoundNotSuccess) {
  MessageWithoutIds m;
  // The warning from GetProps must not be passed on, because the caller would take the mail for
  // deleted. Both checks matter: the exact code, and that it counts as a failure.
  HRESULT hr = NuvMapi_PermDeleteMail(nullptr, store_, &m);
  EXPECT_EQ(MAPI_E_NOT_FOUND, hr);
  EXPECT_TRUE(FAILED(hr));
}

TEST_F(MapiHelpers, GetBinaryPropOfAMissingPropertyIsAnInvalidEntryId) {
  IMessage* m = NewMail();
  NuvMailId id;
  EXPECT_EQ(MAPI_E_INVALID_ENTRYID, NuvMapi_GetBinaryProp(nullptr, m, 0x7F000102, id));
  EXPECT_TRUE(id.IsEmpty());
  m->Release();
}

// ---- Message properties ----

TEST_F(MapiHelpers, SetMailPropsWritesOnlyTheValuesItsConditionsAllow) {
  struct Case {
    int attachments;
    int truncated;
    bool read;
    // The flags build up from the other columns: 2 is present in each row, a read mail adds 1 and
    // attachments add 0x10. Two attachments on a read mail give 2 + 1 + 0x10 = 0x13.
    LONG flags;
    // True for the row with a nonzero truncated size, where the status and the size are both
    // written. For the other rows neither property may exist.
    bool has_status;
  } cases[] = {
      {0, 0, true, 3, false},
      {2, 0, false, 0x12, false},
      {2, 0, true, 0x13, false},
      {0, 900, false, 2, true},
  };
  FILETIME when = {0x12345678, 0x01D00000};
  for (const Case& c : cases) {
    IMessage* m = NewMail();
    ASSERT_EQ(S_OK, NuvMapi_SetMailProps(nullptr, m, nullptr, u"Ann", u"ann@example.com", u"SMTP", &when, c.attachments,
                                         c.truncated, 0x100000, c.read, u"IPM.Note"));
    EXPECT_EQ(c.flags, Get(m, PR_MESSAGE_FLAGS).l);
    EXPECT_EQ(u"", Get(m, PR_SUBJECT_W).text) << "a null subject is the empty string";
    // Name and address are joined into one text, which GetMailProps takes apart again when it
    // reads the sender.
    EXPECT_EQ(u"\"Ann\"<ann@example.com>", Get(m, PR_SENDER_EMAIL_ADDRESS_W).text);
    EXPECT_EQ(u"Kavro Mail", Get(m, PR_SERVICE_NAME_W).text);
    EXPECT_EQ(0x12345678u, Get(m, PR_MESSAGE_DELIVERY_TIME).ft.dwLowDateTime);
    EXPECT_EQ(c.has_status, Has(m, PR_MSG_STATUS));
    EXPECT_EQ(c.has_status, Has(m, PR_TRUNCATED_SIZE_FIXED));
    if (c.has_status) {
      EXPECT_EQ(900, Get(m, PR_TRUNCATED_SIZE_FIXED).l);
    }
    if (c.attachments) {
      EXPECT_EQ(1, Get(m, PR_HASATTACH).b);
    }
    m->Release();
  }
}

TEST_F(MapiHelpers, RegressionLongSenderNameIsShortenedNotRefused) {
  // With this address the joined text is 1 + 151 + 2 + 100 + 1 = 255 units for a name of 151. One
  // more unit makes 256, which no longer fits, so the longer names are cut to 151.
  const std::u16string address(100, u'a');
  struct Case {
    size_t name_units;
    size_t kept_units;
  } cases[] = {{151, 151}, {152, 151}, {400, 151}};
  for (const Case& c : cases) {
    std::u16string name(c.name_units, u'N');
    IMessage* m = NewMail();
    ASSERT_EQ(S_OK, NuvMapi_SetMailProps(nullptr, m, u"s", name.c_str(), address.c_str(), u"SMTP", nullptr, 0, 0, 0,
                                         false, u"IPM.Note"));
    std::u16string want = u"\"" + std::u16string(c.kept_units, u'N') + u"\"<" + address + u">";
    EXPECT_EQ(want, Get(m, PR_SENDER_EMAIL_ADDRESS_W).text) << c.name_units;
    // Strictly less, which leaves a unit for the terminator.
    EXPECT_LT(want.size(), kMapiSenderTextUnits);
    EXPECT_EQ(name, Get(m, PR_SENDER_NAME_W).text) << "the sender name itself is kept";
    EXPECT_EQ(u"s", Get(m, PR_SUBJECT_W).text) << "the mail is written";
    m->Release();
  }
  // A surrogate pair at the cut goes whole.
  std::u16string name = std::u16string(150, u'N') + u"\U0001F600";
  // The name has 152 units, the last two being one surrogate pair. A cut at 151 would keep half of
  // the pair, so 150 units remain.
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMailProps(nullptr, m, u"s", name.c_str(), address.c_str(), u"SMTP", nullptr, 0, 0, 0,
                                       false, u"IPM.Note"));
  EXPECT_EQ(u"\"" + std::u16string(150, u'N') + u"\"<" + address + u">", Get(m, PR_SENDER_EMAIL_ADDRESS_W).text);
  m->Release();
}

TEST_F(MapiHelpers, GetMailPropsCutsTheBareAddressOnlyForSmtp) {
  // The cut applies to SMTP and to a missing type, which counts as SMTP. Under EX the same text
  // comes back whole, and an address without a bracket is returned unchanged.
  const SenderCase cases[] = {
      {u"\"Ann\"<ann@example.com>", u"SMTP", u"ann@example.com", u"SMTP"},
      {u"\"Ann\"<ann@example.com>", u"EX", u"\"Ann\"<ann@example.com>", u"EX"},
      {u"\"Ann\"<ann@example.com>", nullptr, u"ann@example.com", u"SMTP"},
      {u"plain@example.com", u"SMTP", u"plain@example.com", u"SMTP"},
  };
  ReadSenders(cases);
}

TEST_F(MapiHelpers, RegressionAddressCutDropsOnlyAClosingBracketAndNothingBeforeTheText) {
  // The first row has no closing bracket, so its last character must survive the cut. The last
  // three have nothing after the opening bracket and give no address.
  const SenderCase cases[] = {
      {u"\"Ann\"<ann@example.com", u"SMTP", u"ann@example.com", u"SMTP"},
      {u"\"Ann\"<a>", u"SMTP", u"a", u"SMTP"},
      {u"<", u"SMTP", nullptr, u"SMTP"},
      {u"<>", u"SMTP", nullptr, u"SMTP"},
      {u"x<", u"SMTP", nullptr, u"SMTP"},
  };
  ReadSenders(cases);
}

TEST_F(MapiHelpers, BodyRoundTripsWithTheEmptyBodyMarker) {
  struct Case {
    std::u16string body;  // written with its terminator; empty: 0 bytes
    bool none;            // read back as no body
  } cases[] = {{u"", true}, {u"\b", true}, {u"\b\t\n", true}, {u"Hello", false}, {u"\b\t\n\r x", false}};
  StartTrace();
  for (const Case& c : cases) {
    IMessage* m = NewMail();
    // The byte count includes the terminator: "Hello" is (5 + 1) * 2 = 12. An empty body is passed
    // as 0 bytes, without one.
    int bytes = c.body.empty() ? 0 : static_cast<int>((c.body.size() + 1) * 2);
    ASSERT_EQ(S_OK, NuvMapi_SetBody(nullptr, m, c.body.c_str(), bytes));
    if (c.body.empty()) {
      // The marker is backspace, tab, line feed, carriage return and space in UTF-16 with the low
      // byte first, ten bytes with no terminator. A body that is just the beginning of it also
      // reads back as empty, but one that continues after it, as in the last row, is real text.
      const uint8_t marker[] = {8, 0, 9, 0, 10, 0, 13, 0, 32, 0};
      EXPECT_EQ(Bytes(marker, marker + 10), StreamBytes(m, PR_BODY_W));
    }
    WCHAR* text = reinterpret_cast<WCHAR*>(1);
    ULONG size = 77;
    // An empty body is a success with null text and size 0. A mail that has no body property gives
    // not found instead, as a later test checks.
    ASSERT_EQ(S_OK, NuvMapi_GetBody(nullptr, m, &text, &size));
    std::string trace = TraceText();
    EXPECT_EQ(c.none, trace.find("Ignoring empty body\n") != std::string::npos);
    if (!c.none) {
      EXPECT_NE(std::string::npos,
                trace.find("NuvMapi_SetBody set " + std::to_string(bytes) + " bytes on the message\n"));
    }
    // Starts the trace afresh, so a message from this row cannot satisfy or spoil the search in
    // the next.
    StartTrace();
    if (c.none) {
      EXPECT_EQ(nullptr, text);
      EXPECT_EQ(0u, size);
    } else {
      EXPECT_EQ(c.body, Text(text));
      EXPECT_EQ(static_cast<ULONG>(bytes), size);
      MAPIFreeBuffer(text);
    }
    m->Release();
  }
}

TEST_F(MapiHelpers, RegressionShorterBodyLeavesNoStaleTail) {
  IMessage* m = NewMail();
  std::u16string long_body(200, u'x');
  ASSERT_EQ(S_OK, NuvMapi_SetBody(nullptr, m, long_body.c_str(), static_cast<int>((long_body.size() + 1) * 2)));
  // Overwrites 402 bytes with 12. Unless the stream is cut to the new length, 390 bytes of the old
  // text would remain behind the new terminator.
  ASSERT_EQ(S_OK, NuvMapi_SetBody(nullptr, m, u"short", 12));
  EXPECT_EQ(12u, StreamBytes(m, PR_BODY_W).size());
  WCHAR* text = nullptr;
  ULONG size = 0;
  ASSERT_EQ(S_OK, NuvMapi_GetBody(nullptr, m, &text, &size));
  EXPECT_EQ(u"short", Text(text));
  EXPECT_EQ(12u, size);
  MAPIFreeBuffer(text);
  // And an emptied body is the bare marker.
  ASSERT_EQ(S_OK, NuvMapi_SetBody(nullptr, m, nullptr, 0));
  EXPECT_EQ(10u, StreamBytes(m, PR_BODY_W).size());
  ASSERT_EQ(S_OK, NuvMapi_GetBody(nullptr, m, &text, &size));
  EXPECT_EQ(nullptr, text);
  m->Release();
}

TEST_F(MapiHelpers, GetBodyOfAMailWithoutBodyIsNotFound) {
  IMessage* m = NewMail();
  WCHAR* text = nullptr;
  ULONG size = 0;
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_GetBody(nullptr, m, &text, &size));
  EXPECT_EQ(nullptr, text);
  m->Release();
}

TEST_F(MapiHelpers, ReadFlagSetsAndClearsOnlyTheReadBit) {
  IMessage* m = NewMail();
  SetLong(m, PR_MESSAGE_FLAGS, 0x12);
  // An argument of 0 sets the read bit and CLEAR_READ_FLAG removes it. The flags go 0x12, 0x13,
  // 0x13, 0x12: repeating the call changes nothing, and the other bits are kept.
  ASSERT_EQ(S_OK, NuvMapi_SetReadFlag(nullptr, m, 0));
  EXPECT_EQ(0x13, Get(m, PR_MESSAGE_FLAGS).l);
  ASSERT_EQ(S_OK, NuvMapi_SetReadFlag(nullptr, m, 0));
  EXPECT_EQ(0x13, Get(m, PR_MESSAGE_FLAGS).l);
  ASSERT_EQ(S_OK, NuvMapi_SetReadFlag(nullptr, m, CLEAR_READ_FLAG));
  EXPECT_EQ(0x12, Get(m, PR_MESSAGE_FLAGS).l);
  m->Release();
}

TEST_F(MapiHelpers, RegressionReadFlagOnAMailWithoutFlagsCountsThemAsZero) {
  IMessage* m = NewMail();
  ASSERT_FALSE(Has(m, PR_MESSAGE_FLAGS));
  // The helper reads the flags before changing them. With none stored it starts from 0 and writes
  // 1, where treating the missing value as an error would leave the mail unmarked.
  ASSERT_EQ(S_OK, NuvMapi_SetReadFlag(nullptr, m, 0));
  EXPECT_EQ(1, Get(m, PR_MESSAGE_FLAGS).l);
  m->Release();
  m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetReadFlag(nullptr, m, CLEAR_READ_FLAG));
  EXPECT_EQ(0, Get(m, PR_MESSAGE_FLAGS).l);
  m->Release();
}

TEST_F(MapiHelpers, StatusSendTimeAndClass) {
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMailProps(nullptr, m, u"s", u"A", u"a@b.c", u"SMTP", nullptr, 0, 500, 0x100000, false,
                                       u"IPM.Note.Custom"));
  ASSERT_EQ(S_OK, NuvMapi_ClearMessageStatus(nullptr, m));
  EXPECT_EQ(0, Get(m, PR_MSG_STATUS).l);
  EXPECT_EQ(0, Get(m, PR_TRUNCATED_SIZE_FIXED).l);
  ASSERT_EQ(S_OK, NuvMapi_SetSendTime(nullptr, m, FILETIME{7, 8}));
  // The flags are replaced rather than merged: an unread mail without attachments starts with 2,
  // and adding 5 to that would give 7.
  EXPECT_EQ(5, Get(m, PR_MESSAGE_FLAGS).l);
  EXPECT_EQ(8u, Get(m, PR_MESSAGE_DELIVERY_TIME).ft.dwHighDateTime);
  WCHAR* cls = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_GetMessageClass(m, &cls));
  EXPECT_EQ(u"IPM.Note.Custom", Text(cls));
  // This string comes from new[], unlike those of GetMailProps and GetBody, so it must not go to
  // MAPIFreeBuffer.
  delete[] cls;
  m->Release();
  m = NewMail();
  // A missing class gives a warning, which is not a failure code, so callers have to check the
  // pointer too. It still holds the freed address here and must be cleared.
  EXPECT_EQ(MAPI_W_ERRORS_RETURNED, NuvMapi_GetMessageClass(m, &cls));
  EXPECT_EQ(nullptr, cls);
  m->Release();
}

// ---- Failure paths ----

TEST_F(MapiHelpers, ScriptedStoreFailuresAreReturnedWithOutputsClear) {
  IMessage* m = NewMail();
  // Gives the mail a body, so that the GetBody row has one to open and its result comes from the
  // scripted failure.
  ASSERT_EQ(S_OK, NuvMapi_SetBody(nullptr, m, u"body", 10));
  Bytes id = IdOf(m);
  struct Case {
    // Names the MAPI method that is made to fail while the helper in run is called.
    const char* call;
    std::function<HRESULT()> run;
  } cases[] = {
      {"OpenEntry",
       [&] {
         IMAPIFolder* f = reinterpret_cast<IMAPIFolder*>(1);
         HRESULT hr = NuvMapi_OpenInbox(nullptr, store_, &f);
         EXPECT_EQ(nullptr, f);
         return hr;
       }},
      {"OpenEntry",
       [&] {
         IMessage* o = reinterpret_cast<IMessage*>(1);
         HRESULT hr = NuvMapi_OpenMessage(nullptr, store_, id.data(), static_cast<uint32_t>(id.size()), &o);
         EXPECT_EQ(nullptr, o);
         return hr;
       }},
      {"OpenEntry", [&] { return NuvMapi_PermDeleteMail(nullptr, store_, m); }},
      {"OpenEntry",
       [&] {
         IMAPIFolder* f = reinterpret_cast<IMAPIFolder*>(1);
         HRESULT hr = NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_OUTBOX_ENTRYID, &f);
         EXPECT_EQ(nullptr, f);
         return hr;
       }},
      {"OpenEntry",
       [&] {
         NuvMailId folder;
         // Reads through GetProps, so the failure scripted for OpenEntry is still pending when
         // OpenDeletedItems runs.
         EXPECT_EQ(S_OK, NuvMapi_GetBinaryProp(nullptr, store_, PR_IPM_WASTEBASKET_ENTRYID, folder));
         return NuvMapi_OpenDeletedItems(nullptr, store_, folder.Data(), folder.Length(), id.data(),
                                         static_cast<uint32_t>(id.size()));
       }},
      {"GetProps",
       [&] {
         NuvMailId out;
         HRESULT hr = NuvMapi_GetBinaryProp(nullptr, store_, PR_IPM_OUTBOX_ENTRYID, out);
         EXPECT_TRUE(out.IsEmpty());
         return hr;
       }},
      {"GetProps",
       [&] {
         IMessage* made = reinterpret_cast<IMessage*>(1);
         NuvMailId out;
         HRESULT hr = NuvMapi_CreateMessage(nullptr, inbox_, &made, out);
         EXPECT_EQ(nullptr, made);
         return hr;
       }},
      {"GetProps",
       [&] {
         WCHAR *a, *b, *c, *d;
         HRESULT hr = NuvMapi_GetMailProps(nullptr, m, &a, &b, &c, &d, nullptr);
         EXPECT_TRUE(!a && !b && !c && !d);
         return hr;
       }},
      {"GetProps", [&] { return NuvMapi_SetReadFlag(nullptr, m, 0); }},
      {"GetProps", [&] { return NuvMapi_MoveMail(nullptr, inbox_, inbox_, m); }},
      {"GetProps",
       [&] {
         IMsgStore* s = reinterpret_cast<IMsgStore*>(1);
         HRESULT hr = NuvMapi_FindStore(nullptr, session_, kNuvMapiServiceName, &s);
         EXPECT_EQ(nullptr, s);
         // FindStore passes over a store whose name it cannot read and ends with not found. That
         // is mapped to E_FAIL to fit the table, and any other result becomes S_OK, which fails
         // the check.
         return hr == MAPI_E_NOT_FOUND ? E_FAIL : S_OK;  // a failed name read finds nothing
       }},
      {"SetProps",
       [&] {
         return NuvMapi_SetMailProps(nullptr, m, u"s", u"A", u"a@b.c", u"SMTP", nullptr, 0, 0, 0, false, u"IPM.Note");
       }},
      {"SetProps", [&] { return NuvMapi_SetReadFlag(nullptr, m, 0); }},
      {"SetProps", [&] { return NuvMapi_ClearMessageStatus(nullptr, m); }},
      {"SetProps",
       [&] {
         return NuvMapi_SetSendTime(nullptr, m, FILETIME{1, 2});
       }},
      {"OpenProperty", [&] { return NuvMapi_SetBody(nullptr, m, u"x", 4); }},
      {"OpenProperty",
       [&] {
         WCHAR* t = reinterpret_cast<WCHAR*>(1);
         ULONG n = 9;
         HRESULT hr = NuvMapi_GetBody(nullptr, m, &t, &n);
         EXPECT_EQ(nullptr, t);
         return hr;
       }},
  };
  for (Case& c : cases) {
    FailNext(c.call, E_FAIL);
    EXPECT_EQ(E_FAIL, c.run()) << c.call;
    // Withdraws the script, so a failure that the helper did not reach cannot hit a later row.
    PlatformScriptFailure(c.call, 0);
  }
  EXPECT_EQ(MAPIBufferLiveCount(), buffers_);
  m->Release();
}

// Each allocation in turn fails: the call fails with its outputs clear and
// frees what it had, until it has room enough to succeed.
TEST_F(MapiHelpers, EachAllocationFailureIsReturnedWithoutLeaks) {
  IMessage* m = NewMail();
  ASSERT_EQ(S_OK, NuvMapi_SetMailProps(nullptr, m, u"Subject", u"Ann", u"ann@example.com", u"SMTP", nullptr, 0, 0, 0,
                                       false, u"IPM.Note"));
  ASSERT_EQ(S_OK, NuvMapi_SetBody(nullptr, m, u"body", 10));
  // The runs are repeated, so they free what they receive before returning. A buffer kept here
  // would look like a leak in the helper.
  std::function<HRESULT()> runs[] = {
      [&] {
        WCHAR *a, *b, *c, *d;
        HRESULT hr = NuvMapi_GetMailProps(nullptr, m, &a, &b, &c, &d, nullptr);
        // A partial result is not allowed: if the third string cannot be allocated, the first two
        // must be freed and cleared as well.
        if (hr != S_OK) {
          EXPECT_TRUE(!a && !b && !c && !d);
        }
        for (WCHAR* s : {a, b, c, d})
          if (s) MAPIFreeBuffer(s);
        return hr;
      },
      [&] {
        WCHAR* t = nullptr;
        ULONG n = 0;
        HRESULT hr = NuvMapi_GetBody(nullptr, m, &t, &n);
        if (t) MAPIFreeBuffer(t);
        return hr;
      },
      [&] {
        return NuvMapi_SetMailProps(nullptr, m, u"s", u"A", u"a@b.c", u"SMTP", nullptr, 0, 0, 0, false, u"IPM.Note");
      },
      [&] {
        IMsgStore* s = nullptr;
        HRESULT hr = NuvMapi_FindStore(nullptr, session_, kNuvMapiServiceName, &s);
        if (s) s->Release();
        return hr;
      },
  };
  RunUnderAllocationFailures(runs, 40);
  m->Release();
}

}  // namespace
}  // namespace mail_test
