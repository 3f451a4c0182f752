// Entry ids come back from callers, files and the server (mail ids hold
// them): parsing refuses anything but the exact layout, a parsed id writes
// back to the same bytes, and the store answers any bytes without crashing.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "platform/device_fs.h"
#include "platform/mapi.h"
#include "platform/mapi_control.h"
#include "platform/mapi_entry_id.h"

namespace {

IMsgStore* Store() {
  static IMsgStore* store = nullptr;
  static IMAPISession* session = nullptr;
  if (store) return store;
  static char root[] = "/tmp/tov-fuzz-mapi-XXXXXX";
  if (!mkdtemp(root)) abort();
  PlatformSetDeviceRoot(root);
  if (PlatformMapiCreateStore(u"Kavro Mail") != S_OK || MAPIInitialize(nullptr) != S_OK) abort();
  if (MAPILogonEx(0, nullptr, nullptr, 0, &session) != S_OK) abort();
  IMAPITable* table = nullptr;
  SRowSet* rows = nullptr;
  if (session->GetMsgStoresTable(0, &table) != S_OK || table->QueryRows(1, 0, &rows) != S_OK || rows->cRows != 1)
    abort();
  const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
  if (session->OpenMsgStore(0, id.cb, reinterpret_cast<ENTRYID*>(id.lpb), nullptr, 0, &store) != S_OK) abort();
  FreeProws(rows);
  table->Release();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapiUid uid;
  int64_t object = -1;
  MapiEntryIdKind kind = MapiParseEntryId(data, size, &uid, &object);
  if (kind != kMapiEntryIdMalformed) {
    uint8_t back[kMapiObjectEntryIdSize];
    size_t n = MapiWriteEntryId(uid, object, back);
    if (n != size || memcmp(back, data, n) != 0) abort();
  } else if (object != 0) {
    abort();
  }
  // Copied, so that the store reads only the given bytes.
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(copy, data, size);
  ULONG type = 0;
  IUnknown* obj = nullptr;
  HRESULT hr = Store()->OpenEntry(static_cast<ULONG>(size), reinterpret_cast<ENTRYID*>(copy), nullptr, 0, &type, &obj);
  if (hr == S_OK) obj->Release();
  else if (obj) abort();
  free(copy);
  return 0;
}
