// Conversion between store mail and e-mail records, on the message-store
// stand-in: mails composed by the device's mail program (tovdevice mail
// compose, another process) or by the same store calls here, read into
// SendMail and meeting messages; received records written into the Inbox and
// read back behind the converter's back.
#include "mail/conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/time_util.h"
#include "mail/mail_fixture.h"
#include "mail/meeting_props.h"
#include "messages/wire_writer.h"
#include "support/tool_runner.h"

namespace {

using mail_test::Bytes;

// Stops at the first NUL, so the field must contain one unless it is empty. Raw keeps all the
// bytes and serves where the terminator itself matters.
std::string Text(const NuvCharVector& v) { return v.empty() ? std::string() : std::string(v.data()); }
Bytes Raw(const NuvCharVector& v) { return Bytes(v.data(), v.data() + v.size()); }

// MAPI_CREATE makes the property if the object does not have it yet. OpenProperty hands back the
// interface named by the IID, so the pointer can be cast to IStream.
HRESULT WriteStream(IMAPIProp* obj, ULONG tag, const void* data, size_t size) {
  IUnknown* u = nullptr;
  HRESULT hr = obj->OpenProperty(tag, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &u);
  if (hr != S_OK) return hr;
  IStream* s = static_cast<IStream*>(u);
  ULONG written = 0;
  hr = s->Write(data, static_cast<ULONG>(size), &written);
  s->Release();
  return hr;
}

// Joins byte pairs, low byte first, and ignores an odd byte at the end. Trailing NULs are dropped,
// so 59 00 6F 00 00 00 gives "Yo" whether or not the terminator was stored.
std::u16string Wide(const Bytes& b) {
  std::u16string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

// recipient_type holds the MAPI numbers: 1 for To, 2 for Cc, 3 for Bcc. Equality covers all four
// fields, so a recipient in the wrong list is a mismatch.
struct Row {
  std::u16string name, type, address;
  LONG recipient_type = 0;
  bool operator==(const Row& o) const {
    return name == o.name && type == o.type && address == o.address && recipient_type == o.recipient_type;
  }
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  // Used for test failure messages. Characters outside ASCII are narrowed and may look wrong
  // there, but comparisons work on the wide text.
  return os << std::string(r.name.begin(), r.name.end()) << "|" << std::string(r.type.begin(), r.type.end()) << "|"
            << std::string(r.address.begin(), r.address.end()) << "|" << r.recipient_type;
}

// Calls fn with each row of a table (released here), in table order.
template <typename Fn>
void ForEachRow(IMAPITable* t, Fn fn) {
  if (!t) return;
  SRowSet* rows = nullptr;
  // Reads ten rows at a time until an empty set comes back. The guard stops after 100 batches, so
  // a table that never ends cannot hang the test.
  for (int guard = 0; guard < 100 && t->QueryRows(10, 0, &rows) == S_OK && rows->cRows > 0; ++guard) {
    for (ULONG i = 0; i < rows->cRows; ++i) fn(rows->aRow[i]);
    FreeProws(rows);
    // Cleared so that a failing next call cannot leave a freed pointer for the FreeProws after the
    // loop, which is there for the final empty set.
    rows = nullptr;
  }
  FreeProws(rows);
  t->Release();
}

std::vector<Row> Recipients(IMessage* m) {
  std::vector<Row> out;
  IMAPITable* t = nullptr;
  EXPECT_EQ(S_OK, m->GetRecipientTable(0, &t));
  ForEachRow(t, [&](const SRow& row) {
    Row r;
    // Columns are found by tag and not by position, and a missing one leaves its field empty. The
    // text is copied, since the row set is freed once its rows have been visited.
    for (ULONG c = 0; c < row.cValues; ++c) {
      const SPropValue& v = row.lpProps[c];
      if (v.ulPropTag == PR_DISPLAY_NAME_W) r.name = v.Value.lpszW;
      if (v.ulPropTag == PR_ADDRTYPE_W) r.type = v.Value.lpszW;
      if (v.ulPropTag == PR_EMAIL_ADDRESS_W) r.address = v.Value.lpszW;
      if (v.ulPropTag == PR_RECIPIENT_TYPE) r.recipient_type = v.Value.l;
    }
    out.push_back(r);
  });
  return out;
}

void SetRecipient(NuvLUMRecipient* r, const char* name, const char* type, const char* address) {
  ASSERT_TRUE(r->Set(name, type, address));
}

// One stored attachment read back through the store calls. Data stays empty when none was stored,
// as for a mail that is waiting for its attachments.
struct Attached {
  std::u16string name;
  Bytes data;
  LONG status = 0;
};
class ConversionTest : public mail_test::MailFixture {
 protected:
  void SetUp() override {
    // The base class goes first because it supplies store_, from which the Outbox is opened.
    MailFixture::SetUp();
    ASSERT_EQ(S_OK, NuvMapi_OpenFolderByProp(nullptr, store_, PR_IPM_OUTBOX_ENTRYID, &outbox_));
  }
  void TearDown() override {
    // The messages are released before their folder, and the base class takes down the store last.
    for (IMessage* m : messages_) m->Release();
    if (outbox_) outbox_->Release();
    MailFixture::TearDown();
  }

  static std::vector<Attached> Attachments(IMessage* m) {
    std::vector<Attached> out;
    IMAPITable* t = nullptr;
    EXPECT_EQ(S_OK, m->GetAttachmentTable(0, &t));
    ForEachRow(t, [&](const SRow& row) {
      for (ULONG c = 0; c < row.cValues; ++c) {
        // The attachment number is the one column needed; it opens the attachment, and the rest is
        // read from the object itself.
        if (row.lpProps[c].ulPropTag != PR_ATTACH_NUM) continue;
        IAttach* a = nullptr;
        ASSERT_EQ(S_OK, m->OpenAttach(static_cast<ULONG>(row.lpProps[c].Value.l), nullptr, 0, &a));
        Attached at;
        at.name = Get(a, PR_ATTACH_FILENAME_W).text;
        at.data = StreamBytes(a, PR_ATTACH_DATA_BIN);
        at.status = Get(a, PR_MSG_STATUS).l;
        out.push_back(at);
        a->Release();
      }
    });
    return out;
  }
  // Takes over the caller's reference, which TearDown releases, so tests must not release a kept
  // message. Null passes through and is not recorded.
  IMessage* Keep(IMessage* m) {
    if (m) messages_.push_back(m);
    return m;
  }
  IMessage* NewMessage(IMAPIFolder* folder) {
    IMessage* m = nullptr;
    EXPECT_EQ(S_OK, folder->CreateMessage(nullptr, 0, &m));
    return Keep(m);
  }
  // The mail composed by the device's mail program, opened here.
  IMessage* ComposeWithTool(const std::string& args) {
    // The mail is made in another process, so only its entry id comes back, and the message is
    // opened again from the store by that id.
    Bytes id = mail_test::ComposeInOutbox(args);
    ULONG type = 0;
    IUnknown* obj = nullptr;
    EXPECT_EQ(S_OK, store_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<ENTRYID*>(id.data()), nullptr,
                                      MAPI_BEST_ACCESS, &type, &obj));
    return Keep(static_cast<IMessage*>(obj));
  }
  void AddRecipients(IMessage* m, const std::vector<Row>& rows) {
    // Four properties for each recipient in one block, sized up front so that the pointers put
    // into the list stay valid. The texts are borrowed from rows, which outlives the
    // ModifyRecipients call.
    std::vector<SPropValue> values(rows.size() * 4);
    // An ADRLIST ends in an array whose length varies, so the macro works out the bytes for this
    // many entries.
    Bytes list_bytes(CbNewADRLIST(rows.size()));
    ADRLIST* list = reinterpret_cast<ADRLIST*>(list_bytes.data());
    list->cEntries = static_cast<ULONG>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SPropValue* r = &values[i * 4];
      r[0].ulPropTag = PR_DISPLAY_NAME_W;
      r[0].Value.lpszW = const_cast<WCHAR*>(rows[i].name.c_str());
      r[1].ulPropTag = PR_ADDRTYPE_W;
      r[1].Value.lpszW = const_cast<WCHAR*>(rows[i].type.c_str());
      r[2].ulPropTag = PR_EMAIL_ADDRESS_W;
      r[2].Value.lpszW = const_cast<WCHAR*>(rows[i].address.c_str());
      r[3].ulPropTag = PR_RECIPIENT_TYPE;
      r[3].Value.l = rows[i].recipient_type;
      list->aEntries[i] = {0, 4, r};
    }
    ASSERT_EQ(S_OK, m->ModifyRecipients(MODRECIP_ADD, list));
  }
  void Attach(IMessage* m, const char16_t* name, const Bytes& data) {
    ULONG num = 0;
    IAttach* a = nullptr;
    ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
    SetText(a, PR_ATTACH_FILENAME_W, name);
    SetLong(a, PR_ATTACH_METHOD, ATTACH_BY_VALUE);
    // With no data the stream is never opened, and the attachment is left without a data property.
    if (!data.empty()) {
      EXPECT_EQ(S_OK, WriteStream(a, PR_ATTACH_DATA_BIN, data.data(), data.size()));
    }
    a->Release();
  }
  IMessage* FullMail();
  void SetBody(IMessage* m, const std::u16string& body) {
    // The size includes the closing NUL: "Yo" is written as 3 x 2 = 6 bytes.
    ASSERT_EQ(S_OK, WriteStream(m, PR_BODY_W, body.c_str(), (body.size() + 1) * sizeof(WCHAR)));
  }

  IMAPIFolder* outbox_ = nullptr;
  // Holds one reference for each kept message until TearDown.
  std::vector<IMessage*> messages_;
};

// ---- Mail classes and file names --------------------------------------------------

TEST(MailClass, TextToClassAndBack) {
  struct Case {
    const char16_t* text;
    TovMailClass mail_class;
  } cases[] = {
      {u"IPM.Note", kTovMailNote},
      {u"ipm.note", kTovMailNote},
      {u"IPM.NOTE", kTovMailNote},
      {u"IPM.Schedule.Meeting.Request", kTovMailMeetingRequest},
      {u"REPORT.IPM.Note.NDR", kTovMailNonDelivery},
      {u"IPM.Schedule.Meeting.Resp.Pos", kTovMailMeetingAccepted},
      {u"IPM.Schedule.Meeting.Resp.Neg", kTovMailMeetingDeclined},
      {u"IPM.Schedule.Meeting.Resp.Tent", kTovMailMeetingTentative},
      {u"IPM.Schedule.Meeting.Canceled", kTovMailMeetingCanceled},
      {u"REPORT.IPM.Note.DR", kTovMailDeliveryReport},
      {u"REPORT.IPM.Note.IPNRN", kTovMailReadReceipt},
      {u"REPORT.IPM.Note.IPNNRN", kTovMailNonReadReceipt},
      {u"IPM.Note.Custom", kTovMailNote},
      {u"", kTovMailNote},
      {nullptr, kTovMailNote},
  };
  // The match ignores case and wants the whole text, so "IPM.Note.Custom" counts as unknown.
  // Unknown, empty and null texts all become a plain note.
  for (const Case& c : cases) {
    EXPECT_EQ(MessageClassToType(c.text), c.mail_class);
  }
  EXPECT_EQ(std::u16string(TypeToMessageClass(9)), u"REPORT.IPM.Note.IPNNRN");
  EXPECT_EQ(std::u16string(TypeToMessageClass(1)), u"IPM.Schedule.Meeting.Request");
  // 10 is the first number past the known classes and 0xFFFFFFFF the largest possible; both must
  // fall back without reading outside a table.
  EXPECT_EQ(std::u16string(TypeToMessageClass(10)), u"IPM.Note");
  EXPECT_EQ(std::u16string(TypeToMessageClass(0xFFFFFFFFu)), u"IPM.Note");
}

TEST_F(ConversionTest, UnknownClassesAreWarnedOf) {
  // Tracing starts before the calls because the warning is the one sign of the fallback: the
  // return value is the same as for a real note.
  StartTrace();
  EXPECT_EQ(MessageClassToType(u"IPM.Note.Custom"), kTovMailNote);
  EXPECT_EQ(std::u16string(TypeToMessageClass(12)), u"IPM.Note");
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("Warning: Found unknown message class IPM.Note.Custom"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Warning: Found unknown message class 12"), std::string::npos) << trace;
}

TEST(MailClass, MessageMadeForEachClass) {
  struct Case {
    uint32_t mail_class;
    int type;
  } cases[] = {{0, SendMail},        {1, NewMeetingRequest}, {2, SendMail},      {3, MeetingResponse},
               {4, MeetingResponse}, {5, MeetingResponse},   {6, MeetingCancel}, {7, SendMail},
               {8, SendMail},        {9, SendMail},          {77, SendMail}};
  // Class 1 makes a request, 3 to 5 a response and 6 a cancellation. The others, the unknown 77
  // among them, are sent as ordinary mail, and there the record's mailClass stays 0 whatever class
  // was asked for.
  for (const Case& c : cases) {
    NuvLUMMessage* m = NewMessageForMailClass(c.mail_class);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, c.type) << c.mail_class;
    EXPECT_EQ(m->version, 6);
    if (c.type == SendMail) {
      auto* e = static_cast<NuvLUMEmailMessage*>(m);
      EXPECT_EQ(e->mailId, -1);
      EXPECT_EQ(e->email.mailClass, 0u);
    } else {
      auto* meeting = static_cast<NuvLUMMeetingMessage*>(m);
      EXPECT_EQ(meeting->mailId, -1);
      EXPECT_EQ(meeting->appointment.mailClass, c.mail_class);
    }
    // The caller owns the new message.
    delete m;
  }
}

TEST(AttachmentFileName, NameAndExtension) {
  struct Case {
    const char* name;
    const char* extension;
    std::string expected;
  } cases[] = {
      {"report", ".pdf", "report.pdf"},
      {nullptr, ".txt", "attach.txt"},
      {"", ".txt", "attach.txt"},
      {"notes", nullptr, "notes"},
      {nullptr, nullptr, "attach"},
      {"archive", ".tar.gz", "archive.tar.gz"},
      {"\xc3\xa9t\xc3\xa9", ".doc", "\xc3\xa9t\xc3\xa9.doc"},
  };
  for (const Case& c : cases) {
    // A null or empty name becomes "attach". The extension brings its own dot and is added
    // unchanged, so ".tar.gz" stays whole.
    NuvLUMAttachment a;
    if (c.name) {
      ASSERT_TRUE(LumAssignText(&a.name, c.name));
    }
    if (c.extension) {
      ASSERT_TRUE(LumAssignText(&a.extension, c.extension));
    }
    // One byte more than the longest name, for the NUL.
    char out[kTovAttachFileNameBytes + 1];
    AttachmentFileName(a, out);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

// Names over 255 bytes keep their extension and are cut between characters.
TEST(AttachmentFileName, LongNamesAreCutKeepingTheExtension) {
  NuvLUMAttachment a;
  std::string name(300, 'n');
  ASSERT_TRUE(LumAssignText(&a.name, name.c_str()));
  ASSERT_TRUE(LumAssignText(&a.extension, ".xlsx"));
  char out[kTovAttachFileNameBytes + 1];
  AttachmentFileName(a, out);
  // 255 bytes less the 5 of ".xlsx" leave 250 for the name.
  EXPECT_EQ(std::string(out), std::string(250, 'n') + ".xlsx");

  // Two-byte characters: 251 bytes left for the name take 125 of them.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
  ASSERT_TRUE(LumAssignText(&a.name, accented.c_str()));
  ASSERT_TRUE(LumAssignText(&a.extension, ".txt"));
  AttachmentFileName(a, out);
  EXPECT_EQ(std::string(out), accented.substr(0, 250) + ".txt");

  // An extension alone over the limit is cut to it, the name dropped.
  std::string ext = "." + std::string(300, 'e');
  ASSERT_TRUE(LumAssignText(&a.extension, ext.c_str()));
  AttachmentFileName(a, out);
  EXPECT_EQ(std::string(out), ext.substr(0, 255));
}

TEST(CopyRecipientStrings, DisplayNameFallsBackToTheAddress) {
  NuvLUMRecipientVector v;
  ASSERT_TRUE(v.SetSize(3));
  // The display name is turned into UTF-8, while the address is kept in the device's code page.
  ASSERT_TRUE(CopyRecipientStrings(nullptr, &v, 0, u"Ann \u00c9", u"SMTP", u"ann@example.org"));
  EXPECT_EQ(Text(v[0].displayName), "Ann \xc3\x89");  // UTF-8
  EXPECT_EQ(Text(v[0].addressType), "SMTP");
  EXPECT_EQ(Text(v[0].emailAddress), "ann@example.org");
  ASSERT_TRUE(CopyRecipientStrings(nullptr, &v, 1, nullptr, u"SMTP", u"b\u00e9@example.org"));
  // Since the fallback copies the address as it is, this name holds the single byte E9 and not the
  // UTF-8 pair C3 A9.
  EXPECT_EQ(Raw(v[1].displayName), Raw(v[1].emailAddress));  // the address, in the code page
  EXPECT_EQ(Text(v[1].emailAddress), "b\xe9@example.org");
  // Neither name nor address: an empty name.
  ASSERT_TRUE(CopyRecipientStrings(nullptr, &v, 2, nullptr, nullptr, nullptr));
  // An empty name still has its NUL, one byte in all, whereas a missing address or type has no
  // bytes.
  EXPECT_EQ(Raw(v[2].displayName), Bytes{0});
  EXPECT_TRUE(v[2].emailAddress.empty());
  EXPECT_TRUE(v[2].addressType.empty());
}

// ---- Outbox mail to wire messages ---------------------------------------------------

TEST_F(ConversionTest, ComposedMailBecomesASendMailFieldByField) {
  std::string attachment = root_.path() + "/notes.txt";
  FILE* f = std::fopen(attachment.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("abc", f);
  // Closed before the mail program runs, since that is another process and must find the bytes on
  // disk.
  std::fclose(f);
  IMessage* m = ComposeWithTool(
      "--to ann@example.org --cc cy@example.org --bcc bo@example.org --to dee@example.org "
      "--subject 'Caf\xc3\xa9 at 3' --body 'See you \xe2\x98\x95' --attach " +
      attachment);
  ASSERT_NE(m, nullptr);

  NuvLUMEmailMessage out(SendMail, 6);
  // The id is passed through as given, and negative values are valid.
  ASSERT_TRUE(WriteSendMailLUMMessage(nullptr, m, -7, &out));
  EXPECT_EQ(out.mailId, -7);
  const NuvLUMEmail& e = out.email;
  EXPECT_EQ(Text(e.subject), "Caf\xc3\xa9 at 3");
  EXPECT_EQ(Text(e.body), "See you \xe2\x98\x95");
  EXPECT_EQ(e.bodySize, 0u);  // not set from the store
  EXPECT_EQ(e.mailClass, 0u);
  FILETIME when = ParseTimestamp(Text(e.dateTime).c_str());
  // The mail got its time from the running program, so the exact value is unknown. A result other
  // than zero shows that the text can be parsed.
  EXPECT_NE(FileTimeToU64(when), 0u) << Text(e.dateTime);
  // The two To addresses were given with Cc and Bcc between them. Each lands in its own list, and
  // the order within a list is kept.
  ASSERT_EQ(e.to.Count(), 2);
  EXPECT_EQ(Text(e.to[0].emailAddress), "ann@example.org");
  EXPECT_EQ(Text(e.to[0].displayName), "ann@example.org");
  EXPECT_EQ(Text(e.to[0].addressType), "SMTP");
  EXPECT_EQ(Text(e.to[1].emailAddress), "dee@example.org");
  ASSERT_EQ(e.cc.Count(), 1);
  EXPECT_EQ(Text(e.cc[0].emailAddress), "cy@example.org");
  ASSERT_EQ(e.bcc.Count(), 1);
  EXPECT_EQ(Text(e.bcc[0].emailAddress), "bo@example.org");
  EXPECT_EQ(e.from.Count(), 0);  // the mail program set no sender
  ASSERT_EQ(e.attachments.Count(), 1);
  // The stored file name is split for the record, with the dot going to the extension.
  EXPECT_EQ(Text(e.attachments[0].name), "notes");
  EXPECT_EQ(Text(e.attachments[0].extension), ".txt");
  EXPECT_EQ(Raw(e.attachments[0].data), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(e.attachments[0].size, 3u);
}

TEST_F(ConversionTest, MailWithoutAttachmentsSendsAnEmptyVector) {
  IMessage* m = ComposeWithTool("--to ann@example.org --subject plain --body text");
  ASSERT_NE(m, nullptr);
  NuvLUMEmailMessage out(SendMail, 6);
  ASSERT_TRUE(WriteSendMailLUMMessage(nullptr, m, 12, &out));
  EXPECT_EQ(out.email.attachments.Count(), 0);
  EXPECT_EQ(Text(out.email.subject), "plain");
}

// The whole SendMail of a small mail, byte by byte, written from the layout.
TEST_F(ConversionTest, SmallSendMailGoldenBytes) {
  IMessage* m = NewMessage(outbox_);
  ASSERT_NE(m, nullptr);
  const FILETIME when = ParseTimestamp("Tue, 07 Jun 2005 14:03:09.250");
  SetText(m, PR_SUBJECT_W, u"Hi");
  SetText(m, PR_SENDER_NAME_W, u"Me");
  SetText(m, PR_SENDER_ADDRTYPE_W, u"SMTP");
  // The store keeps the sender as a quoted name followed by the address in angle brackets; the
  // conversion has to take the bare address out of it.
  SetText(m, PR_SENDER_EMAIL_ADDRESS_W, u"\"Me\"<me@x.org>");
  SetBody(m, u"Yo");
  AddRecipients(m, {{u"Ann", u"SMTP", u"a@x.org", 1}});
  Attach(m, u"a.b", {0x01, 0x02});
  // Set after the other changes, because the date sent is the mail's last modification time and a
  // later write could move it.
  SetTime(m, PR_LAST_MODIFICATION_TIME, when);

  NuvLUMEmailMessage out(SendMail, 6);
  ASSERT_TRUE(WriteSendMailLUMMessage(nullptr, m, 0x01020304, &out));
  uint8_t buffer[512];
  NuvBufferStream s(buffer, sizeof(buffer));
  ASSERT_EQ(out.Serialize(s, 6), 0);

  // The expected bytes are put together field by field, apart from the message's own Serialize. A
  // field moved or added there must therefore be changed here as well.
  WireWriter w;
  w.Header(3, 6).U32(0x01020304).U32(0);                      // mail id, flags
  w.Count(6, 1).Text6("Ann").Text6("SMTP").Text6("a@x.org");  // to
  w.Count(6, 0).Count(6, 0);                                  // cc, bcc
  w.Count(6, 1).Text6("Me").Text6("SMTP").Text6("me@x.org");  // from: the bare SMTP address
  w.Text6("Hi").Text6("Tue, 07 Jun 2005 14:03:09.250");
  w.Count(6, 1).U32(2).Text6("a").Text6(".b");  // one attachment: size, name, extension
  const uint8_t data[] = {0x01, 0x02};
  w.Blob(6, data, 2);
  w.U32(0).Text6("Yo").U32(0);  // bodySize, body, class
  EXPECT_EQ(Bytes(buffer, buffer + s.position()), w.bytes);
}

// A small mail with everything the conversion reads.
IMessage* ConversionTest::FullMail() {
  IMessage* m = NewMessage(outbox_);
  SetText(m, PR_SUBJECT_W, u"Hi");
  SetText(m, PR_SENDER_NAME_W, u"Me");
  SetText(m, PR_SENDER_ADDRTYPE_W, u"SMTP");
  SetText(m, PR_SENDER_EMAIL_ADDRESS_W, u"\"Me\"<me@x.org>");
  SetBody(m, u"Yo");
  // One To and one Cc recipient, so that the failure tests go through both lists.
  AddRecipients(m, {{u"Ann", u"SMTP", u"a@x.org", 1}, {u"Bo", u"SMTP", u"b@x.org", 2}});
  Attach(m, u"a.b", {0x01, 0x02});
  return m;
}

// Each store allocation in turn fails: the conversion says so and keeps
// nothing, until it has room enough to succeed.
TEST_F(ConversionTest, EachAllocationFailureFailsWithoutLeaks) {
  IMessage* m = FullMail();
  // The baseline is taken after the mail is built, so the mail's own buffers do not look like
  // leaks.
  const size_t before = MAPIBufferLiveCount();
  bool done = false;
  for (int n = 0; n < 500 && !done; ++n) {
    NuvLUMEmailMessage out(SendMail, 6);
    // Raising n moves the failure one allocation further into the conversion on each pass. It is
    // switched off again right after the call, so that the checks and the next pass are not hit.
    PlatformFailMapiAllocationAfter(n);
    done = WriteSendMailLUMMessage(nullptr, m, 1, &out);
    PlatformFailMapiAllocationAfter(-1);
    // Also checked on the pass that succeeds: the finished record must not hold on to store
    // buffers either.
    EXPECT_EQ(MAPIBufferLiveCount(), before) << n;
    if (done) {
      EXPECT_EQ(out.email.to.Count(), 1);
      EXPECT_EQ(out.email.attachments.Count(), 1);
    }
  }
  // Without this the test would pass even if all 500 tries had failed.
  EXPECT_TRUE(done);
}

TEST_F(ConversionTest, StoreFailuresAreReported) {
  IMessage* m = FullMail();
  struct Case {
    const char* call;
    bool converted;
    const char* line;
  } cases[] = {
      {"GetProps", false, "Error: Failed to get properties from MAPI"},
      {"OpenProperty", false, "Error: Failed to get body from MAPI"},
      // An attachment table that cannot be read is a mail without attachments.
      {"AttachmentTable.QueryRows", true, "WriteSendMailLUMMessage: Set attachments"},
  };
  StartTrace();
  for (const Case& c : cases) {
    // A fresh record for each case, so that nothing left by a failed conversion can reach the next
    // one.
    NuvLUMEmailMessage out(SendMail, 6);
    mail_test::FailNext(c.call, E_FAIL);
    EXPECT_EQ(WriteSendMailLUMMessage(nullptr, m, 1, &out), c.converted) << c.call;
    // Clears the scripted failure before the next case arms its own.
    PlatformScriptFailure(c.call, 0);
    EXPECT_NE(TraceText().find(c.line), std::string::npos) << c.call;
    if (c.converted) {
      EXPECT_EQ(out.email.attachments.Count(), 0);
    }
  }
}

// The store gives no name for a sender without one; the record's setter
// refuses a missing name, which failed the whole mail.
TEST_F(ConversionTest, RegressionSenderWithoutNameIsSentWithAnEmptyOne) {
  IMessage* m = NewMessage(outbox_);
  // Type and address are set but no name. The sender must still arrive as one entry, whose name is
  // a lone NUL.
  SetText(m, PR_SENDER_ADDRTYPE_W, u"SMTP");
  SetText(m, PR_SENDER_EMAIL_ADDRESS_W, u"me@x.org");
  SetBody(m, u"b");
  NuvLUMEmailMessage out(SendMail, 6);
  ASSERT_TRUE(WriteSendMailLUMMessage(nullptr, m, 1, &out));
  ASSERT_EQ(out.email.from.Count(), 1);
  EXPECT_EQ(Raw(out.email.from[0].displayName), Bytes{0});
  EXPECT_EQ(Text(out.email.from[0].emailAddress), "me@x.org");
}

TEST_F(ConversionTest, MeetingRequestBecomesAMeetingMessage) {
  IMessage* m = ComposeWithTool(
      "--class IPM.Schedule.Meeting.Request --to ann@example.org --subject Review "
      "--body Agenda --named Meeting:AllDay=bool:0");
  ASSERT_NE(m, nullptr);
  const FILETIME start = ParseTimestamp("Mon, 02 Jun 2025 09:00:00.000");
  const FILETIME end = ParseTimestamp("Mon, 02 Jun 2025 10:30:00.000");
  // The dates and the appointment id are written here, after the mail program has made the mail,
  // and must come out in the record as text and number.
  SetTime(m, PR_START_DATE, start);
  SetTime(m, PR_END_DATE, end);
  SetLong(m, PR_OWNER_APPT_ID, 4711);

  WCHAR* class_text = nullptr;
  ASSERT_EQ(S_OK, NuvMapi_GetMessageClass(m, &class_text));
  const TovMailClass mail_class = MessageClassToType(class_text);
  // The class text was allocated for the caller, who frees it with delete[]. It is not needed once
  // the number is known.
  delete[] class_text;
  ASSERT_EQ(mail_class, kTovMailMeetingRequest);
  NuvLUMMessage* made = NewMessageForMailClass(mail_class);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->type, NewMeetingRequest);
  auto* meeting = static_cast<NuvLUMMeetingMessage*>(made);
  ASSERT_TRUE(WriteMeetingLUMMessage(nullptr, m, -3, store_, meeting));
  EXPECT_EQ(meeting->mailId, -3);
  const NuvLUMAppointment& a = meeting->appointment;
  EXPECT_EQ(a.mailClass, 1u);
  EXPECT_EQ(Text(a.subject), "Review");
  EXPECT_EQ(Text(a.body), "Agenda");
  ASSERT_EQ(a.to.Count(), 1);
  // Status 1 and busy status 2 are set because the meeting has a recipient; the next test shows
  // them left alone without one.
  EXPECT_EQ(a.meetingStatus, 1);  // it has recipients
  EXPECT_EQ(a.busyStatus, 2);
  EXPECT_EQ(Text(a.startDate), "Mon, 02 Jun 2025 09:00:00.000");
  EXPECT_EQ(Text(a.endDate), "Mon, 02 Jun 2025 10:30:00.000");
  EXPECT_EQ(a.nMeetingContextId, 4711);
  EXPECT_FALSE(a.alldayevent);
  EXPECT_EQ(a.attachments.Count(), 0);  // meetings carry none
  delete made;
}

TEST_F(ConversionTest, MeetingWithoutRecipientsKeepsItsStatuses) {
  IMessage* m = ComposeWithTool("--class IPM.Schedule.Meeting.Canceled --subject Off --body none");
  ASSERT_NE(m, nullptr);
  NuvLUMMeetingMessage meeting(MeetingCancel, 6);
  // Values that the conversion does not write here, so finding them again shows that the fields
  // were not touched.
  meeting.appointment.meetingStatus = 5;
  meeting.appointment.busyStatus = 7;
  ASSERT_TRUE(WriteMeetingLUMMessage(nullptr, m, 1, store_, &meeting));
  EXPECT_EQ(meeting.appointment.meetingStatus, 5);
  EXPECT_EQ(meeting.appointment.busyStatus, 7);
}

// ---- Received records to store mail -----------------------------------------------

class ReceivedMailTest : public ConversionTest {
 protected:
  void SetUp() override {
    ConversionTest::SetUp();
    // Runs for each test, which then changes just the fields it is about.
    Fill(&mail_.email);
  }
  // The received mail written into a new Inbox mail.
  IMessage* Write(bool read = false) {
    IMessage* m = NewMessage(inbox_);
    EXPECT_TRUE(WriteMapiMailFromRecord(nullptr, m, mail_.email, read));
    return m;
  }
  void Fill(NuvLUMEmail* e) {
    ASSERT_TRUE(LumAssignText(&e->subject, "Caf\xc3\xa9"));
    ASSERT_TRUE(LumAssignText(&e->dateTime, "Tue, 07 Jun 2005 14:03:09.250"));
    ASSERT_TRUE(e->from.SetSize(1));
    SetRecipient(&e->from[0], "Cy Sender", "SMTP", "cy@example.org");
    ASSERT_TRUE(e->to.SetSize(2));
    SetRecipient(&e->to[0], "Ann", "SMTP", "ann@example.org");
    SetRecipient(&e->to[1], "Dee \xc3\x89", "SMTP", "dee@example.org");
    ASSERT_TRUE(e->cc.SetSize(1));
    SetRecipient(&e->cc[0], "Bob", "SMTP", "bob@example.org");
    // Four bytes and one byte of data. These are the 4 + 1 at the end of the expected sizes in the
    // tests below.
    ASSERT_TRUE(e->attachments.SetSize(2));
    const uint8_t one[] = {1, 2, 3, 4};
    ASSERT_TRUE(e->attachments[0].Set(4, u"report", 6, u".pdf", 4, one));
    const uint8_t two[] = {9};
    // The second attachment has no extension, so its stored name is just "x".
    ASSERT_TRUE(e->attachments[1].Set(1, u"x", 1, nullptr, 0, two));
    e->mailClass = 0;
  }
  // The body data the server sent, and the whole body's size.
  void Body(const std::string& data, uint32_t body_size) {
    if (!data.empty()) {
      // Assigned without a NUL, as raw bytes. A body_size above the length of data marks the body
      // as cut by the server, an equal one as complete.
      ASSERT_TRUE(mail_.email.body.Assign(data.data(), static_cast<uint32_t>(data.size())));
    }
    mail_.email.bodySize = body_size;
  }

  NuvLUMEmailMessage mail_{::NewMail, 6};
};

TEST_F(ReceivedMailTest, NewMailBecomesAStoreMailWithEverything) {
  // "Hello there" is 11 bytes, so nothing is missing and the mail is stored as complete.
  Body("Hello there", 11);
  IMessage* m = Write();

  EXPECT_EQ(Get(m, PR_SUBJECT_W).text, u"Caf\u00e9");
  EXPECT_EQ(Get(m, PR_MESSAGE_CLASS_W).text, u"IPM.Note");
  EXPECT_EQ(Get(m, PR_SENDER_NAME_W).text, u"Cy Sender");
  EXPECT_EQ(Get(m, PR_SENDER_EMAIL_ADDRESS_W).text, u"\"Cy Sender\"<cy@example.org>");
  EXPECT_EQ(Get(m, PR_SENDER_ADDRTYPE_W).text, u"SMTP");
  EXPECT_EQ(Get(m, PR_SERVICE_NAME_W).text, u"Kavro Mail");
  EXPECT_EQ(Get(m, PR_MESSAGE_FLAGS).l, 0x12);  // unmodified, has attachments, unread
  EXPECT_TRUE(Get(m, PR_HASATTACH).b);
  // On a complete mail these two properties are absent, not zero, so their presence alone tells a
  // mail that was cut short.
  EXPECT_FALSE(Has(m, PR_MSG_STATUS));
  EXPECT_FALSE(Has(m, PR_TRUNCATED_SIZE_FIXED));
  auto delivered = Get(m, PR_MESSAGE_DELIVERY_TIME);
  char date[80];
  FormatTimestamp(date, sizeof(date), delivered.ft);
  EXPECT_STREQ(date, "Tue, 07 Jun 2005 14:03:09.250");
  EXPECT_EQ(Wide(StreamBytes(m, PR_BODY_W)), u"Hello there");
  // The To recipients come first, in record order, then Cc. A record's list becomes the recipient
  // type: 1 for To, 2 for Cc.
  EXPECT_EQ(Recipients(m), (std::vector<Row>{{u"Ann", u"SMTP", u"ann@example.org", 1},
                                             {u"Dee \u00c9", u"SMTP", u"dee@example.org", 1},
                                             {u"Bob", u"SMTP", u"bob@example.org", 2}}));
  std::vector<Attached> at = Attachments(m);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].name, u"report.pdf");
  EXPECT_EQ(at[0].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(at[0].status, 0);
  EXPECT_EQ(at[1].name, u"x");
  EXPECT_EQ(at[1].data, (Bytes{9}));
}

// The server cut the body at the size limit: the mail is stored cut short,
// and its full size (what the device still lacks included) is recorded.
TEST_F(ReceivedMailTest, BodyCutAtTheSizeLimitKeepsItsFullSize) {
  std::string part(200, 'b');
  Body(part, 1000);
  IMessage* m = Write(true);

  EXPECT_EQ(Get(m, PR_MSG_STATUS).l, 0x100000);
  // (200 characters + 1) x 2, the 800 bytes held back x 2, the attachments.
  EXPECT_EQ(Get(m, PR_TRUNCATED_SIZE_FIXED).l, 402 + 1600 + 4 + 1);
  // The same flags as for an unread mail, 0x12, plus 1 because it was written as read.
  EXPECT_EQ(Get(m, PR_MESSAGE_FLAGS).l, 0x13);
  EXPECT_EQ(Wide(StreamBytes(m, PR_BODY_W)), std::u16string(200, u'b'));
  // The attachments of a mail stored cut short wait for their data.
  std::vector<Attached> at = Attachments(m);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].status, 0x04010000);
  // The record did carry this data, but it is not stored while the mail is incomplete.
  EXPECT_TRUE(at[0].data.empty());
}

// A body cut by the server may end inside a character; the strict decoder
// would turn the whole text into nothing.
TEST_F(ReceivedMailTest, RegressionBodyCutInsideACharacterKeepsTheTextBeforeIt) {
  Body("Caf\xc3", 7);  // of "Caf\xc3\xa9 x"
  IMessage* m = Write();
  // The lone first byte of the two-byte character is dropped and the text before it kept.
  EXPECT_EQ(Wide(StreamBytes(m, PR_BODY_W)), u"Caf");
  EXPECT_EQ(Get(m, PR_MSG_STATUS).l, 0x100000);
  // (3 characters + 1) x 2, 3 bytes held back x 2, the attachments.
  EXPECT_EQ(Get(m, PR_TRUNCATED_SIZE_FIXED).l, 8 + 6 + 4 + 1);
}

TEST_F(ReceivedMailTest, BodyNotSentYetIsStoredAsTheEmptyMarker) {
  Body("", 500);
  IMessage* m = Write();
  EXPECT_EQ(Get(m, PR_MSG_STATUS).l, 0x100000);
  // All 500 bytes are missing and count double, with nothing added for a terminator as there is no
  // text yet: 1000 + 5 = 1005.
  EXPECT_EQ(Get(m, PR_TRUNCATED_SIZE_FIXED).l, 1000 + 4 + 1);
  // The marker is five 16-bit characters, 8, 9, 10, 13 and 32, low byte first and with no NUL
  // behind them.
  EXPECT_EQ(StreamBytes(m, PR_BODY_W), (Bytes{8, 0, 9, 0, 10, 0, 13, 0, 32, 0}));
}

TEST_F(ReceivedMailTest, AttachmentWithoutDataMakesTheMailCutShort) {
  // The body is complete, 5 bytes of 5, so the missing attachment data must be what marks the mail
  // as cut short.
  Body("whole", 5);
  mail_.email.attachments[1].data.Clear();
  mail_.email.attachments[1].size = 300;
  IMessage* m = Write();
  EXPECT_EQ(Get(m, PR_MSG_STATUS).l, 0x100000);
  // (5 + 1) x 2 for the body, 4 for the attachment that has its data, and the announced 300 for
  // the one without: 316.
  EXPECT_EQ(Get(m, PR_TRUNCATED_SIZE_FIXED).l, 12 + 4 + 300);
}

// Store to record and back: what the device sends reads back the same.
TEST_F(ReceivedMailTest, RecordWrittenAndReadBackIsEqual) {
  // A whole body as text with its NUL, as the store hands it back.
  ASSERT_TRUE(LumAssignText(&mail_.email.body, "Body \xe2\x82\xac"));
  // Four letters, a space and three bytes for the euro sign make 8, and the NUL makes 9. The size
  // thus equals the data, and the body counts as whole.
  mail_.email.bodySize = 9;
  IMessage* m = Write();

  NuvLUMEmailMessage back(SendMail, 6);
  ASSERT_TRUE(WriteSendMailLUMMessage(nullptr, m, 1, &back));
  back.email.mailClass = mail_.email.mailClass;
  // The date sent is the mail's last change, here its writing.
  ASSERT_TRUE(LumAssignText(&mail_.email.dateTime, Text(back.email.dateTime).c_str()));
  EXPECT_EQ(Text(back.email.body), Text(mail_.email.body));
  EXPECT_TRUE(back.email.IsEqual(mail_.email));
}

TEST_F(ReceivedMailTest, DownloadedAttachmentsReplaceTheMissingData) {
  // With no body yet, the mail is stored as cut short and its attachments are left empty, which is
  // the state a download has to fill.
  Body("", 100);
  IMessage* m = Write();
  ASSERT_TRUE(Attachments(m)[0].data.empty());

  NuvLUMAttachmentVector downloaded;
  ASSERT_TRUE(downloaded.SetSize(1));
  const uint8_t one[] = {1, 2, 3, 4};
  ASSERT_TRUE(downloaded[0].Set(4, u"report", 6, u".pdf", 4, one));
  // The number of attachments must equal the number stored, as nothing else would tell which one
  // is missing.
  EXPECT_FALSE(TovTransprt_ReplaceMapiAttachmentTable(nullptr, m, downloaded));  // two stored, one sent

  ASSERT_TRUE(downloaded.SetSize(2));
  ASSERT_TRUE(downloaded[0].Set(4, u"report", 6, u".pdf", 4, one));
  const uint8_t two[] = {9};
  ASSERT_TRUE(downloaded[1].Set(1, u"x", 1, nullptr, 0, two));
  // The same two attachments in stored order. Afterwards the data is in place and the status is
  // back to 0, so they no longer wait for data.
  ASSERT_TRUE(TovTransprt_ReplaceMapiAttachmentTable(nullptr, m, downloaded));
  std::vector<Attached> at = Attachments(m);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(at[0].status, 0);
  EXPECT_EQ(at[1].data, (Bytes{9}));
}

TEST_F(ReceivedMailTest, AttachmentsForAMailStoredWithoutAnyAreRefused) {
  // Cleared before writing, so the stored mail has no attachment for the downloaded one to
  // replace. The call must refuse and must not add one.
  mail_.email.attachments.Clear();
  Body("b", 1);
  IMessage* m = Write();
  NuvLUMAttachmentVector downloaded;
  ASSERT_TRUE(downloaded.SetSize(1));
  const uint8_t one[] = {1};
  ASSERT_TRUE(downloaded[0].Set(1, u"x", 1, nullptr, 0, one));
  EXPECT_FALSE(TovTransprt_ReplaceMapiAttachmentTable(nullptr, m, downloaded));
  EXPECT_TRUE(Attachments(m).empty());
}

}  // namespace
