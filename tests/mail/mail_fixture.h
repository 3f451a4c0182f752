// A store named "Kavro Mail" with its standard folders, a session on it
// through the helper library, and the Inbox; TearDown checks that no
// message-store object and no MAPI buffer was left behind and clears every
// scripted failure.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/system.h"
#include "foundation/trace.h"
#include "mail/mapi_helpers.h"
#include "messages/appointment.h"
#include "messages/records.h"
#include "platform/device_db.h"
#include "platform/mapi.h"
#include "platform/mapi_alloc_control.h"
#include "platform/mapi_control.h"
#include "platform/standin_script.h"
#include "platform/standin_script_control.h"
#include "platform/wide_text.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace mail_test {

using Bytes = std::vector<uint8_t>;

inline const char* const kScriptedCalls[] = {"GetProps", "SetProps", "OpenEntry", "OpenProperty",
                                             "AttachmentTable.QueryRows"};

inline std::u16string Text(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

#ifdef TOVDEVICE_PATH
// A mail the device's mail program (another process) composed in the
// Outbox: its entry id (empty when the program failed).
inline Bytes ComposeInOutbox(const std::string& args) {
  std::string out;
  EXPECT_EQ(0, RunProgram(TOVDEVICE_PATH, "mail compose Outbox " + args, &out));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  Bytes id;
  for (size_t i = 0; i + 1 < out.size(); i += 2)
    id.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
  return id;
}
#endif

// A meeting from Ann: subject "Planning", sent 20 December 2004, from 09:00
// to 10:00 on 1 January 2005, owner id 42.
inline void FillMeetingFromAnn(NuvLUMAppointment* a, uint32_t mail_class) {
  a->mailClass = mail_class;
  EXPECT_TRUE(LumAssignText(&a->subject, "Planning"));
  EXPECT_TRUE(LumAssignText(&a->dateTime, "Mon, 20 Dec 2004 10:00:00.000"));
  EXPECT_TRUE(a->from.SetSize(1));
  EXPECT_TRUE(a->from[0].Set("Ann", "SMTP", "ann@example.com"));
  EXPECT_TRUE(LumAssignText(&a->startDate, "Sat, 01 Jan 2005 09:00:00.000"));
  EXPECT_TRUE(LumAssignText(&a->endDate, "Sat, 01 Jan 2005 10:00:00.000"));
  a->nMeetingContextId = 42;
}

// The number of messages in folder; -1 when it cannot be counted.
inline int MessageCount(IMAPIFolder* folder) {
  int n = -1;
  EXPECT_EQ(S_OK, NuvMapi_GetMessageCount(nullptr, folder, &n));
  return n;
}

// Each run again with the n-th MAPI allocation failing, n = 0, 1, ... until
// it succeeds (within tries): nothing is left allocated or open either way,
// and with failures_reported a run that did not succeed returns a failure.
template <size_t N>
void RunUnderAllocationFailures(std::function<HRESULT()> (&runs)[N], int tries, bool failures_reported = true) {
  const size_t live = PlatformMapiLiveObjects();
  for (size_t which = 0; which < N; ++which) {
    bool succeeded = false;
    for (int n = 0; n < tries && !succeeded; ++n) {
      const size_t before = MAPIBufferLiveCount();
      PlatformFailMapiAllocationAfter(n);
      const HRESULT hr = runs[which]();
      PlatformFailMapiAllocationAfter(-1);
      succeeded = hr == S_OK;
      EXPECT_EQ(before, MAPIBufferLiveCount()) << "run " << which << " failing allocation " << n;
      EXPECT_EQ(live, PlatformMapiLiveObjects()) << "run " << which;
      if (!succeeded && failures_reported) {
        EXPECT_TRUE(FAILED(hr)) << "run " << which << " allocation " << n << " gave " << std::hex << hr;
      }
    }
    EXPECT_TRUE(succeeded) << "run " << which;
  }
}

// Fails the next `times` calls of call with code.
inline void FailNext(const char* call, HRESULT code, int times = 1) {
  ASSERT_EQ(0u, PlatformScriptFailure(call, code));
  ASSERT_EQ(0u, DeviceSettingSetInt((std::string("fail.") + call + ".times").c_str(), times));
}

class MailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mail ids hold the allocator's own MAPI session for the process.
    NuvMapiSession::Instance();
    initialised_ = PlatformMapiInitializeCount();
    buffers_ = MAPIBufferLiveCount();
    PlatformMapiSetManualDispatch(true);
    ASSERT_EQ(S_OK, PlatformMapiCreateStore(kNuvMapiServiceName));
    ASSERT_EQ(S_OK, NuvMapi_InitialiseSession(nullptr, &session_, &store_));
    ASSERT_EQ(S_OK, NuvMapi_OpenInbox(nullptr, store_, &inbox_));
  }

  void TearDown() override {
    TraceClose(nullptr);
    TraceSetDefaults(nullptr);
    PlatformFailMapiAllocationAfter(-1);
    PlatformSetMapiInitializeResult(S_OK);
    for (const char* call : kScriptedCalls) PlatformScriptFailure(call, 0);
    if (inbox_) inbox_->Release();
    NuvMapi_CloseSession(nullptr, session_, store_);
    PlatformMapiSetManualDispatch(false);
    EXPECT_EQ(0u, PlatformMapiLiveObjects()) << "objects left open";
    EXPECT_EQ(buffers_, MAPIBufferLiveCount()) << "buffers not freed";
    EXPECT_EQ(initialised_, PlatformMapiInitializeCount());
  }

  // Trace lines of every level from here on, read back by TraceText.
  void StartTrace() {
    TraceSetDefaults(nullptr);
    TraceSetLevel(nullptr, -1, 9);
    TraceOpenFile(nullptr, "mail.txt", -1, -1);
  }
  std::string TraceText() const {
    TraceFlushBuffer(nullptr);
    std::ifstream in(root_.HostPath("mail.txt"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A new mail in the Inbox (the caller releases it).
  IMessage* NewMail(IMAPIFolder* folder = nullptr) {
    IMessage* m = nullptr;
    NuvMailId id;
    EXPECT_EQ(S_OK, NuvMapi_CreateMessage(nullptr, folder ? folder : inbox_, &m, id));
    return m;
  }

  // The value of one property, or a PT_ERROR tag when it is missing.
  struct Prop {
    ULONG tag = 0;
    LONG l = 0;
    uint16_t b = 0;
    FILETIME ft = {0, 0};
    std::u16string text;
    Bytes bin;
  };
  static Prop Get(IMAPIProp* object, ULONG tag) {
    SPropTagArray tags = {1, {tag}};
    ULONG n = 0;
    SPropValue* v = nullptr;
    Prop out;
    HRESULT hr = object->GetProps(&tags, 0, &n, &v);
    EXPECT_TRUE(hr == S_OK || hr == MAPI_W_ERRORS_RETURNED) << std::hex << hr;
    if (!v) return out;
    out.tag = v->ulPropTag;
    if (out.tag == tag) {
      switch (PROP_TYPE(tag)) {
        case PT_LONG:
          out.l = v->Value.l;
          break;
        case PT_BOOLEAN:
          out.b = v->Value.b;
          break;
        case PT_SYSTIME:
          out.ft = v->Value.ft;
          break;
        case PT_UNICODE:
          out.text = v->Value.lpszW;
          break;
        case PT_BINARY:
          out.bin.assign(v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb);
          break;
        default:
          break;
      }
    }
    MAPIFreeBuffer(v);
    return out;
  }
  static bool Has(IMAPIProp* object, ULONG tag) { return Get(object, tag).tag == tag; }
  // The body text ("(null)" for none).
  static std::u16string BodyOf(IMessage* m) {
    WCHAR* text = nullptr;
    ULONG bytes = 0;
    EXPECT_EQ(S_OK, NuvMapi_GetBody(nullptr, m, &text, &bytes));
    std::u16string out = Text(text);
    if (text) MAPIFreeBuffer(text);
    return out;
  }

  static void Set(IMAPIProp* object, SPropValue value) { ASSERT_EQ(S_OK, object->SetProps(1, &value, nullptr)); }
  static void SetLong(IMAPIProp* object, ULONG tag, LONG l) {
    SPropValue v = {};
    v.ulPropTag = tag;
    v.Value.l = l;
    Set(object, v);
  }
  static void SetText(IMAPIProp* object, ULONG tag, const WCHAR* text) {
    SPropValue v = {};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<WCHAR*>(text);
    Set(object, v);
  }
  static void SetTime(IMAPIProp* object, ULONG tag, FILETIME ft) {
    SPropValue v = {};
    v.ulPropTag = tag;
    v.Value.ft = ft;
    Set(object, v);
  }

  // The raw bytes of a stream property; empty when it is missing.
  static Bytes StreamBytes(IMAPIProp* object, ULONG tag) {
    IUnknown* u = nullptr;
    if (object->OpenProperty(tag, &IID_IStream, 0, 0, &u) != S_OK) return {};
    IStream* s = static_cast<IStream*>(u);
    STATSTG st;
    EXPECT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
    Bytes out(static_cast<size_t>(st.cbSize.QuadPart));
    ULONG read = 0;
    if (!out.empty()) {
      EXPECT_EQ(S_OK, s->Read(out.data(), static_cast<ULONG>(out.size()), &read));
    }
    s->Release();
    return out;
  }


  TempDeviceRoot root_;
  size_t buffers_ = 0;
  int initialised_ = 0;
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;
  IMAPIFolder* inbox_ = nullptr;
};

}  // namespace mail_test
