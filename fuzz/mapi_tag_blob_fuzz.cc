// The tag list of a journalled notification is read back from device.db,
// which any process of the device may have written: a blob that is not a
// whole list is refused, and one that is writes back to the same bytes.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "platform/mapi_entry_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ULONG tags[kMapiMaxJournalTags];
  size_t count = 99;
  bool ok = MapiParseTagBlob(data, size, tags, kMapiMaxJournalTags, &count);
  if (!ok) {
    if (count != 0) abort();
    return 0;
  }
  if (count * 4 != size || count > kMapiMaxJournalTags) abort();
  uint8_t back[kMapiMaxJournalTags * 4];
  MapiWriteTagBlob(tags, count, back);
  if (size && memcmp(back, data, size) != 0) abort();
  // A smaller room refuses a longer list.
  if (count > 1 && MapiParseTagBlob(data, size, tags, count - 1, &count)) abort();
  return 0;
}
