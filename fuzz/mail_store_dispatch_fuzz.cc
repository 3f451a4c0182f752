// The mail store's received-message dispatch fed with wire messages: the
// input is a run of serialised messages, each read by the message factory
// and, when it is of version 6 (the only one the state machine hands on),
// applied with ProcessLUMMessage (the queue's own control messages with
// ProcessMAPIEvent), in order, over a fresh message store and
// fresh map files in a device root of its own for every input. Nothing may
// crash, read out of bounds or leak; every message-store object and MAPI
// buffer must be given back once the store is gone. The first byte's low
// bit is the docked flag.
//
// CalendarSyncDone is not applied: it only queues itself, waiting for a new
// second of the clock, which would make every input take a second.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/mail_id_source.h"
#include "foundation/stream.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "fuzz/fuzz_root.h"
#include "interfaces/store_owner.h"
#include "mail/mail_store.h"
#include "mail/mapi_helpers.h"
#include "messages/message.h"
#include "messages/message_classes.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"
#include "platform/mapi_control.h"
#include "support/fake_pald_host.h"

namespace {

constexpr int kMaxMessages = 24;

class Ids : public TovPaldMailIdSource {
 public:
  int32_t NextSendMailId() override { return --next_; }
  int32_t next_ = 0;
};

class Owner : public TovMailStoreOwner {
 public:
  bool StoreUserSettings(NuvLUMPropertiesMessage*) override { return true; }
  bool SendClientCapabilities(int) override { return true; }
  void InboxSyncDone() override {}
  void OutboxSyncDone() override {}
  void CalendarSyncDone() override {}
};

// A device root of its own below the process's fuzz root, made empty.
bool FreshRoot(std::string* path) {
  *path = std::string(FuzzDeviceRoot()) + "/input-XXXXXX";
  if (!mkdtemp(&(*path)[0])) return false;
  DeviceDbClose();
  PlatformSetDeviceRoot(path->c_str());
  return true;
}

void DropRoot(const std::string& path) {
  DeviceDbClose();
  PlatformSetDeviceRoot(FuzzDeviceRoot());
  nftw(path.c_str(), fuzz_root::RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// The control messages that only the device's own queue holds: the Inbox
// transport's notes about one mail, and the calendar's deferred event.
bool FromQueue(int type) {
  return type == NuvLUMMessageType::ReadDetected || type == NuvLUMMessageType::DeleteDetected ||
         type == NuvLUMMessageType::UnreadDetected || type == NuvLUMMessageType::AttRequestDetected ||
         type == NuvLUMMessageType::MoveDetected || type == NuvLUMMessageType::ApptChangeDetected;
}

void Apply(TovMailStore* store, const uint8_t* data, size_t size, bool docked) {
  size_t at = 0;
  for (int n = 0; n < kMaxMessages && at < size; ++n) {
    NuvBufferStream wire(static_cast<const void*>(data + at), static_cast<int32_t>(size - at));
    int error = -1;
    NuvLUMMessage* m = NuvLUMMessage::Deserialize(wire, &error);
    if (!m) return;
    if (wire.position() <= 0) __builtin_trap();
    at += static_cast<size_t>(wire.position());
    if (m->version != kNuvLUMCurrentVersion || m->type == NuvLUMMessageType::CalendarSyncDone) {
      delete m;
      continue;
    }
    if (FromQueue(m->type)) {
      // The queue's pick: the store takes the message.
      int32_t server_mail_id = 0;
      NuvLUMMessage* out = nullptr;
      store->ProcessMAPIEvent(m, &server_mail_id, &out);
      delete out;
      continue;
    }
    bool new_mail = false;
    store->ProcessLUMMessage(&m, docked, &new_mail);
    delete m;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 18)) return 0;
  NuvMapiSession::Instance();  // the process's own session, held to the end
  PlatformMapiSetManualDispatch(true);
  std::string root;
  if (!FreshRoot(&root)) return 0;
  const size_t buffers = MAPIBufferLiveCount();
  if (FAILED(PlatformMapiCreateStore(kNuvMapiServiceName)) || !CreateDirectoryW(u"\\Kavro Mail", nullptr) ||
      !CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr))
    __builtin_trap();
  {
    FakePaldHost host;
    Owner owner;
    Ids ids;
    TovMailStore store(nullptr, &host, &owner, &ids, nullptr, 300);
    if (!store.OpenMailStore()) __builtin_trap();
    Apply(&store, data + 1, size - 1, (data[0] & 1) != 0);
  }
  TraceClose(nullptr);
  if (PlatformMapiLiveObjects() != 0 || MAPIBufferLiveCount() != buffers) __builtin_trap();
  DropRoot(root);
  return 0;
}
