/*
 * Converts entry ids and journal tag lists to bytes and back, one byte at a time, so the layout
 * does not depend on the machine's byte order. The parsers zero their id or count before any
 * check, so a refused input never leaves an old value there.
 */
#include "platform/mapi_entry_id.h"

#include <string.h>

MapiEntryIdKind MapiParseEntryId(const void* bytes, size_t size, MapiUid* uid, int64_t* object) {
  *object = 0;
  if (!bytes || (size != kMapiStoreEntryIdSize && size != kMapiObjectEntryIdSize)) return kMapiEntryIdMalformed;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  if (b[0] | b[1] | b[2] | b[3]) return kMapiEntryIdMalformed;
  memcpy(uid->bytes, b + 4, kMapiUidSize);
  if (size == kMapiStoreEntryIdSize) return kMapiEntryIdStore;
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | b[20 + i];
  // Ids are kept as signed 64-bit numbers and 0 means the store itself, so neither 0 nor a value
  // with the top bit set can name an object.
  if (id == 0 || id > static_cast<uint64_t>(INT64_MAX)) return kMapiEntryIdMalformed;
  *object = static_cast<int64_t>(id);
  return kMapiEntryIdObject;
}

size_t MapiWriteEntryId(const MapiUid& uid, int64_t object, uint8_t* out) {
  memset(out, 0, 4);
  memcpy(out + 4, uid.bytes, kMapiUidSize);
  if (object <= 0) return kMapiStoreEntryIdSize;
  uint64_t id = static_cast<uint64_t>(object);
  // Lowest byte first: object 258 is written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[20 + i] = static_cast<uint8_t>(id >> (8 * i));
  return kMapiObjectEntryIdSize;
}

bool MapiParseTagBlob(const void* bytes, size_t size, ULONG* tags, size_t max, size_t* count) {
  *count = 0;
  if (size % 4 != 0 || size / 4 > max || size / 4 > kMapiMaxJournalTags) return false;
  if (size > 0 && !bytes) return false;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size / 4; ++i)
    tags[i] = static_cast<ULONG>(b[4 * i]) | static_cast<ULONG>(b[4 * i + 1]) << 8 |
              static_cast<ULONG>(b[4 * i + 2]) << 16 | static_cast<ULONG>(b[4 * i + 3]) << 24;
  *count = size / 4;
  return true;
}

void MapiWriteTagBlob(const ULONG* tags, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(tags[i] >> (8 * k));
}
