/*
 * Drives the NuvMapi_ recipient and attachment calls against messages from NewMail and checks what
 * reading them back gives. Data goes in through AddRecipients and AddAttachment, then comes out
 * one row at a time through Next and NextAttachment, which advance a table opened on the same
 * message. Those two readers copy the returned text and bytes into plain structs and free the MAPI
 * buffers, so the test bodies do not handle them. The later tests arm store or allocation failures
 * and check that the error comes back with the outputs cleared.
 */
#include "platform/standin_script_control.h"
#include "platform/mapi_alloc_control.h"
#include "mail/mapi_recipients.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mail_fixture.h"

namespace mail_test {
namespace {

// Input for one entry of AddRecipients. The type is the MAPI recipient type, 1 for to, 2 for cc
// and 3 for bcc; the counting test also passes 0 and 4 to cover the values around them.
struct Recipient {
  const char* name;  // UTF-8
  const char* address;
  ULONG type;
};

class MapiRecipients : public MailFixture {
 protected:
  // Allocates a list with one entry per recipient, fills it by index and hands it to
  // NuvMapi_AddRecipients. The list is not freed here afterwards, whereas a test that fills a list
  // without adding it calls NuvMapi_FreeRecipientList itself. A failed ASSERT leaves just this
  // helper; the calling test goes on with a message that lacks the recipients.
  void AddRecipients(IMessage* m, const std::vector<Recipient>& list) {
    ADRLIST* adr = nullptr;
    ASSERT_EQ(S_OK, NuvMapi_AllocRecipientList(nullptr, static_cast<ULONG>(list.size()), &adr));
    for (size_t i = 0; i < list.size(); ++i)
      ASSERT_EQ(S_OK, NuvMapi_SetRecipient(nullptr, adr, static_cast<ULONG>(i), list[i].name, "SMTP", list[i].address,
                                           list[i].type));
    ASSERT_EQ(S_OK, NuvMapi_AddRecipients(nullptr, m, adr));
  }

  // One recipient row copied out of its MAPI buffers. A null string becomes the text "(null)", so
  // a test can tell a missing value from an empty one.
  struct Read {
    std::u16string name, type, address;
    ULONG kind = 0;
  };
  // The next recipient row through NuvMapi_GetRecipientN.
  static HRESULT Next(IMAPITable* table, Read* out) {
    // These pointers are read after the call whatever it returns, so NuvMapi_GetRecipientN has to
    // set all three, to null where it has no text.
    WCHAR *name, *type, *address;
    HRESULT hr = NuvMapi_GetRecipientN(nullptr, table, &name, &type, &address, &out->kind);
    out->name = Text(name);
    out->type = Text(type);
    out->address = Text(address);
    // The three strings are separate MAPI allocations. They are freed after the copies above, on
    // failure as well as on success.
    for (WCHAR* s : {name, type, address})
      if (s) MAPIFreeBuffer(s);
    return hr;
  }

  // With truncated set, the bytes are not stored: the attachment gets its name and a status but no
  // data stream until NuvMapi_SetAttachmentData fills it.
  void AddAttachment(IMessage* m, const char* name, const std::string& data, bool truncated) {
    ASSERT_EQ(S_OK, NuvMapi_AddAttachment(nullptr, m, name, reinterpret_cast<const uint8_t*>(data.data()),
                                          static_cast<ULONG>(data.size()), truncated));
  }

  struct Attachment {
    std::u16string name;
    std::string data;
    ULONG size = 0;
  };
  // Reads the next attachment row; the message is needed beside the table because the data comes
  // from the attachment itself. Outputs are copied even when the call fails, so that tests can
  // check that they were cleared.
  static HRESULT NextAttachment(IMessage* m, IMAPITable* table, Attachment* out) {
    WCHAR* name = nullptr;
    uint8_t* data = nullptr;
    HRESULT hr = NuvMapi_GetAttachmentN(nullptr, m, table, &name, &data, &out->size);
    out->name = Text(name);
    // The length comes from the reported size, since the data may hold NUL bytes. A null pointer
    // is shown as "(null)", which keeps "no data" apart from an empty string.
    out->data = data ? std::string(reinterpret_cast<char*>(data), out->size) : std::string("(null)");
    if (name) MAPIFreeBuffer(name);
    if (data) MAPIFreeBuffer(data);
    return hr;
  }

  // Status of each attachment, in table order.
  std::vector<LONG> Statuses(IMessage* m) {
    // Opens attachments by number from 0 and stops at the first that does not open, or after 8, so
    // a test with more attachments would need a higher bound. -1 stands for a status property that
    // is absent, which differs from a stored status of 0.
    std::vector<LONG> out;
    for (ULONG i = 0; i < 8; ++i) {
      IAttach* a = nullptr;
      if (m->OpenAttach(i, nullptr, 0, &a) != S_OK) break;
      out.push_back(Has(a, PR_MSG_STATUS) ? Get(a, PR_MSG_STATUS).l : -1);
      a->Release();
    }
    return out;
  }
};

// ---- Recipients ----

TEST_F(MapiRecipients, RecipientRowsAreSplitIntoNameAndAddress) {
  struct Case {
    const char* name;
    const char* address;
    const char16_t* want_name;
    const char16_t* want_address;
  } cases[] = {
      // No display name: the address text is split as a mailbox.
      {"", "Ann Smith <ann@example.com>", u"Ann Smith", u"ann@example.com"},
      {"", "ann@example.com", u"ann@example.com", u"ann@example.com"},
      // A local address without quotes stays whole, without a name.
      {"", "bob@host", u"(null)", u"bob@host"},
      // A quoted name beside a local address is joined into one text.
      {"", "\"Bob\" <bob@host>", u"(null)", u"Bob bob@host"},
      {"Bob", "bob@host", u"(null)", u"Bob bob@host"},
      {"Carol", "carol@example.com", u"Carol", u"carol@example.com"},
      // No address at all.
      {"Dave", "", u"Dave", u"(null)"},
      {"Zo\xC3\xAB", "zoe@example.com", u"Zo\u00EB", u"zoe@example.com"},
  };
  // All cases go into one message, so the reading loop below relies on rows coming back in the
  // order in which they were added.
  IMessage* m = NewMail();
  std::vector<Recipient> list;
  for (const Case& c : cases) list.push_back({c.name, c.address, 1});
  AddRecipients(m, list);
  IMAPITable* table = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenRecipientTable(nullptr, m, &table));
  for (const Case& c : cases) {
    Read r;
    ASSERT_EQ(S_OK, Next(table, &r)) << c.address;
    EXPECT_EQ(std::u16string(c.want_name), r.name) << c.name << " / " << c.address;
    EXPECT_EQ(std::u16string(c.want_address), r.address) << c.name << " / " << c.address;
    EXPECT_EQ(u"SMTP", r.type);
    EXPECT_EQ(1u, r.kind);
  }
  Read past;
  // Reading past the last row gives MAPI_E_NOT_FOUND, which is how a caller's loop ends.
  EXPECT_EQ(MAPI_E_NOT_FOUND, Next(table, &past));
  table->Release();
  m->Release();
}

TEST_F(MapiRecipients, CountsByTypeAcrossBatchesAndRewinds) {
  std::vector<Recipient> list;
  // One row of type 0 and six of type 1 make 7 to; types 2 and 3 give 2 each. The row of type 4 is
  // counted nowhere, so the counts add up to 11 of 12 rows.
  const ULONG types[] = {0, 1, 2, 3, 4, 1, 1, 2, 1, 1, 3, 1};  // 12 rows: two batches of 10
  for (ULONG t : types) list.push_back({"N", "n@example.com", t});
  IMessage* m = NewMail();
  AddRecipients(m, list);
  IMAPITable* table = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenRecipientTable(nullptr, m, &table));
  int to = -1, cc = -1, bcc = -1;
  ASSERT_EQ(S_OK, NuvMapi_CountRecipients(nullptr, table, &to, &cc, &bcc));
  EXPECT_EQ(7, to) << "type 0 counts as to";
  EXPECT_EQ(2, cc);
  EXPECT_EQ(2, bcc);
  // The first row is the sole one of type 0, so reading kind 0 here proves that counting moved the
  // table back instead of leaving it at the end.
  Read r;
  ASSERT_EQ(S_OK, Next(table, &r));
  EXPECT_EQ(0u, r.kind) << "the table is back at its first row";
  table->Release();
  m->Release();
}

TEST_F(MapiRecipients, AnEmptyTableCountsNothing) {
  IMessage* m = NewMail();
  IMAPITable* table = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenRecipientTable(nullptr, m, &table));
  // Starting at -1 makes an output that is not written show up: one such value with two zeros
  // gives a sum of -1, not 0.
  int to = -1, cc = -1, bcc = -1;
  ASSERT_EQ(S_OK, NuvMapi_CountRecipients(nullptr, table, &to, &cc, &bcc));
  EXPECT_EQ(0, to + cc + bcc);
  Read r;
  EXPECT_EQ(MAPI_E_NOT_FOUND, Next(table, &r));
  table->Release();
  m->Release();
}

TEST_F(MapiRecipients, RegressionCutUtf8NameKeepsTheTextBeforeTheCut) {
  IMessage* m = NewMail();
  // "Zoë" cut by the server inside the ë.
  AddRecipients(m, {{"Zo\xC3", "zoe@example.com", 1}});
  IMAPITable* table = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_OpenRecipientTable(nullptr, m, &table));
  Read r;
  ASSERT_EQ(S_OK, Next(table, &r));
  // 0xC3 opens a two-byte sequence whose second byte is gone. That byte is dropped without a
  // replacement character, and the name as a whole is not refused.
  EXPECT_EQ(u"Zo", r.name);
  table->Release();
  m->Release();
}

TEST_F(MapiRecipients, SetRecipientRefusesABadIndexAndReplacesAnEntry) {
  ADRLIST* adr = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_AllocRecipientList(nullptr, 1, &adr));
  // Index 1 is the first one out of range for a list of one entry.
  EXPECT_EQ(E_INVALIDARG, NuvMapi_SetRecipient(nullptr, adr, 1, "A", "SMTP", "a@b.c", 1));
  ASSERT_EQ(S_OK, NuvMapi_SetRecipient(nullptr, adr, 0, "A", "SMTP", "a@b.c", 1));
  ASSERT_EQ(S_OK, NuvMapi_SetRecipient(nullptr, adr, 0, "B", "SMTP", "b@b.c", 2));
  // The first property of an entry is the display name in UTF-16. It now comes from the second
  // call, so setting an index again replaces the entry.
  EXPECT_EQ(u"B", Text(adr->aEntries[0].rgPropVals[0].Value.lpszW));
  // This list was not handed to NuvMapi_AddRecipients, so the test frees it.
  NuvMapi_FreeRecipientList(adr);
}

// ---- Attachments ----

TEST_F(MapiRecipients, AttachmentsRoundTripInOrderWithTheirData) {
  IMessage* m = NewMail();
  AddAttachment(m, "a.txt", "first", false);
  AddAttachment(m, "empty.bin", "", false);
  // The explicit length of 3 is needed: without it the string would end at its leading NUL and the
  // attachment would be empty.
  AddAttachment(m, "Zo\xC3\xAB.doc", std::string("\0\1\2", 3), false);
  AddAttachment(m, "cut.pdf", "never stored", true);
  IMAPITable* table = nullptr;
  int count = -1;
  ASSERT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &table, &count));
  // The count covers the attachment without data too, so it can exceed the number of rows that
  // read back successfully.
  EXPECT_EQ(4, count);
  Attachment a;
  ASSERT_EQ(S_OK, NextAttachment(m, table, &a));
  EXPECT_EQ(u"a.txt", a.name);
  EXPECT_EQ("first", a.data);
  // An attachment of 0 bytes: its name, no data, size 0.
  ASSERT_EQ(S_OK, NextAttachment(m, table, &a));
  EXPECT_EQ(u"empty.bin", a.name);
  EXPECT_EQ("(null)", a.data);
  EXPECT_EQ(0u, a.size);
  ASSERT_EQ(S_OK, NextAttachment(m, table, &a));
  EXPECT_EQ(u"Zo\u00EB.doc", a.name);
  EXPECT_EQ(std::string("\0\1\2", 3), a.data);
  // Stored without data: its stream does not exist yet.
  EXPECT_EQ(MAPI_E_NOT_FOUND, NextAttachment(m, table, &a));
  // The name is withheld when the data cannot be opened, so a failed row gives no half-filled
  // result.
  EXPECT_EQ(u"(null)", a.name);
  EXPECT_EQ(MAPI_E_NOT_FOUND, NextAttachment(m, table, &a)) << "no further row";
  table->Release();
  // A complete attachment has no status property at all (-1); the flag is written just for the one
  // added as truncated.
  EXPECT_EQ((std::vector<LONG>{-1, -1, -1, static_cast<LONG>(kNuvMapiAttachmentTruncated)}), Statuses(m));
  m->Release();
}

TEST_F(MapiRecipients, SetAttachmentDataFillsTheFirstSameNamedAttachmentStillWithoutData) {
  IMessage* m = NewMail();
  // Index 0 has the right name but is complete, and index 1 lacks data but has another name. Index
  // 2 is the first to meet both conditions, and index 3 shows that one call fills one attachment.
  AddAttachment(m, "report.pdf", "complete", false);
  AddAttachment(m, "other.pdf", "", true);
  AddAttachment(m, "report.pdf", "", true);
  AddAttachment(m, "report.pdf", "", true);
  // The first is complete (status 0), as after an earlier download.
  IAttach* first = nullptr;
  ASSERT_EQ(S_OK, m->OpenAttach(0, nullptr, MAPI_MODIFY, &first));
  SetLong(first, PR_MSG_STATUS, 0);
  first->Release();

  IMAPITable* table = nullptr;
  int count = 0;
  ASSERT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &table, &count));
  const std::string data = "downloaded";
  ASSERT_EQ(S_OK,
            NuvMapi_SetAttachmentData(nullptr, m, table, "report.pdf", reinterpret_cast<const uint8_t*>(data.data()),
                                      static_cast<ULONG>(data.size())));
  // Filling an attachment sets its status to 0 and does not remove the property, hence 0 and not
  // -1 at index 2.
  EXPECT_EQ((std::vector<LONG>{0, static_cast<LONG>(kNuvMapiAttachmentTruncated), 0,
                               static_cast<LONG>(kNuvMapiAttachmentTruncated)}),
            Statuses(m));
  IAttach* a = nullptr;
  ASSERT_EQ(S_OK, m->OpenAttach(2, nullptr, 0, &a));
  Bytes got = StreamBytes(a, PR_ATTACH_DATA_BIN);
  EXPECT_EQ(data, std::string(got.begin(), got.end()));
  a->Release();
  ASSERT_EQ(S_OK, m->OpenAttach(0, nullptr, 0, &a));
  got = StreamBytes(a, PR_ATTACH_DATA_BIN);
  EXPECT_EQ("complete", std::string(got.begin(), got.end())) << "the complete one is left alone";
  a->Release();
  table->Release();
  m->Release();
}

TEST_F(MapiRecipients, RegressionMissingAttachmentIsNotFoundNotSuccess) {
  IMessage* m = NewMail();
  AddAttachment(m, "a.txt", "", true);
  IMAPITable* table = nullptr;
  int count = 0;
  ASSERT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &table, &count));
  const uint8_t byte = 'x';
  // No attachment has this name, which is an error, unlike the S_FALSE below for a name whose
  // attachments are all filled.
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_SetAttachmentData(nullptr, m, table, "b.txt", &byte, 1));
  ASSERT_EQ(S_OK, NuvMapi_SetAttachmentData(nullptr, m, table, "a.txt", &byte, 1));
  // Every one of that name now has its data: nothing is left to do, which
  // is no failure (the same data sent again).
  EXPECT_EQ(S_FALSE, NuvMapi_SetAttachmentData(nullptr, m, table, "a.txt", &byte, 1));
  table->Release();
  // A table whose columns lack the name.
  ASSERT_EQ(S_OK, m->GetAttachmentTable(0, &table));
  // Rows limited to the attachment number carry no name to compare. Nothing can match then, so the
  // answer is "not found" even though a.txt exists and has its data.
  SPropTagArray columns = {1, {PR_ATTACH_NUM}};
  ASSERT_EQ(S_OK, table->SetColumns(&columns, 0));
  EXPECT_EQ(MAPI_E_NOT_FOUND, NuvMapi_SetAttachmentData(nullptr, m, table, "a.txt", &byte, 1));
  table->Release();
  m->Release();
}

TEST_F(MapiRecipients, RegressionCutAttachmentNameKeepsTheTextBeforeTheCut) {
  IMessage* m = NewMail();
  // The two bytes of the é are whole and stay. The last two bytes begin a three-byte sequence and
  // are dropped, which leaves the five characters up to the hyphen.
  AddAttachment(m, "caf\xC3\xA9-\xE2\x82", "x", false);
  IMAPITable* table = nullptr;
  int count = 0;
  ASSERT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &table, &count));
  Attachment a;
  ASSERT_EQ(S_OK, NextAttachment(m, table, &a));
  EXPECT_EQ(u"caf\u00E9-", a.name);
  table->Release();
  m->Release();
}

TEST_F(MapiRecipients, AnUnreadableAttachmentTableIsNotFoundWithoutATable) {
  IMessage* m = NewMail();
  AddAttachment(m, "a.txt", "x", false);
  // A general failure to read the rows is reported as MAPI_E_NOT_FOUND, while running out of
  // memory keeps its own code so that a caller can tell the two apart.
  struct Case {
    HRESULT scripted;
    HRESULT want;
  } cases[] = {{E_FAIL, MAPI_E_NOT_FOUND}, {E_OUTOFMEMORY, E_OUTOFMEMORY}};
  for (const Case& c : cases) {
    FailNext("AttachmentTable.QueryRows", c.scripted);
    // Both outputs start with values that must not survive. The fake pointer is not dereferenced;
    // it shows that the call resets the table to null on failure.
    IMAPITable* table = reinterpret_cast<IMAPITable*>(1);
    int count = 7;
    EXPECT_EQ(c.want, NuvMapi_OpenAttachmentTable(nullptr, m, &table, &count));
    EXPECT_EQ(nullptr, table);
    EXPECT_EQ(0, count);
  }
  m->Release();
}

TEST_F(MapiRecipients, ScriptedStoreFailuresAreReturnedWithOutputsClear) {
  IMessage* m = NewMail();
  AddAttachment(m, "a.txt", "data", false);
  AddAttachment(m, "b.txt", "", true);
  AddRecipients(m, {{"A", "a@example.com", 1}});
  const uint8_t byte = 'x';
  // Pairs a store call to fail with an operation that reaches it. Where an operation opens a table
  // first, that opening must still succeed, so the scripted call has to be one that opening does
  // not make.
  struct Case {
    const char* call;
    std::function<HRESULT()> run;
  } cases[] = {
      {"OpenProperty",
       [&] {
         const std::string d = "abc";
         return NuvMapi_AddAttachment(nullptr, m, "c.txt", reinterpret_cast<const uint8_t*>(d.data()), 3, false);
       }},
      {"GetProps",
       [&] {
         IMAPITable* t = nullptr;
         int n = 0;
         EXPECT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &t, &n));
         Attachment a;
         HRESULT hr = NextAttachment(m, t, &a);
         EXPECT_EQ(u"(null)", a.name);
         EXPECT_EQ("(null)", a.data);
         t->Release();
         return hr;
       }},
      {"OpenProperty",
       [&] {
         // The failure strikes after the name has been read, so the name already allocated has to
         // be freed and its pointer cleared.
         IMAPITable* t = nullptr;
         int n = 0;
         EXPECT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &t, &n));
         Attachment a;
         HRESULT hr = NextAttachment(m, t, &a);
         EXPECT_EQ(u"(null)", a.name) << "the name is freed again";
         t->Release();
         return hr;
       }},
      {"GetProps",
       [&] {
         // A failed read during the search is returned as it is and not turned into "not found".
         IMAPITable* t = nullptr;
         int n = 0;
         EXPECT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &t, &n));
         HRESULT hr = NuvMapi_SetAttachmentData(nullptr, m, t, "b.txt", &byte, 1);
         t->Release();
         return hr;
       }},
      {"SetProps",
       [&] {
         // This reaches SetProps because b.txt still waits for its data; had an earlier case
         // completed it, the call would answer S_FALSE.
         IMAPITable* t = nullptr;
         int n = 0;
         EXPECT_EQ(S_OK, NuvMapi_OpenAttachmentTable(nullptr, m, &t, &n));
         HRESULT hr = NuvMapi_SetAttachmentData(nullptr, m, t, "b.txt", &byte, 1);
         t->Release();
         return hr;
       }},
  };
  for (Case& c : cases) {
    FailNext(c.call, E_FAIL);
    EXPECT_EQ(E_FAIL, c.run()) << c.call;
    // Disarms the call so that an unused scripted failure cannot hit the next case.
    PlatformScriptFailure(c.call, 0);
  }
  m->Release();
}

TEST_F(MapiRecipients, EachAllocationFailureIsReturnedWithoutLeaks) {
  IMessage* m = NewMail();
  AddAttachment(m, "a.txt", "data", false);
  AddRecipients(m, {{"", "Ann Smith <ann@example.com>", 1}, {"Bob", "bob@host", 2}});
  // Each run opens and releases its own list or table on all paths, since it can stop after any
  // allocation. The message is shared and was filled before failures are switched on.
  std::function<HRESULT()> runs[] = {
      [&] {
        ADRLIST* adr = nullptr;
        HRESULT hr = NuvMapi_AllocRecipientList(nullptr, 2, &adr);
        if (hr == S_OK) hr = NuvMapi_SetRecipient(nullptr, adr, 0, "N\xC3\xAB", "SMTP", "n@example.com", 1);
        if (hr == S_OK) {
          // An entry that has not been set has no property array. The check after the second
          // NuvMapi_SetRecipient relies on this to show that a failure left nothing half built.
          EXPECT_EQ(nullptr, adr->aEntries[1].rgPropVals);
          hr = NuvMapi_SetRecipient(nullptr, adr, 1, "M", "SMTP", "m@example.com", 1);
          if (hr != S_OK) {
            EXPECT_EQ(nullptr, adr->aEntries[1].rgPropVals) << "a failed entry is left untouched";
          }
        }
        NuvMapi_FreeRecipientList(adr);
        return hr;
      },
      [&] {
        IMAPITable* t = nullptr;
        HRESULT hr = NuvMapi_OpenRecipientTable(nullptr, m, &t);
        Read r;
        while (hr == S_OK) hr = Next(t, &r);
        if (t) t->Release();
        // Reaching the end of the table is the normal way out of the loop, so it counts as
        // success; other codes, such as a failed allocation, pass through.
        return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
      },
      [&] {
        IMAPITable* t = nullptr;
        int n = 0;
        HRESULT hr = NuvMapi_OpenAttachmentTable(nullptr, m, &t, &n);
        Attachment a;
        if (hr == S_OK) hr = NextAttachment(m, t, &a);
        if (t) t->Release();
        return hr;
      },
  };
  RunUnderAllocationFailures(runs, 40, false);
  m->Release();
}

}  // namespace
}  // namespace mail_test
