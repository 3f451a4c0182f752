// Byte layouts of the message store that cross processes or reach callers:
// entry ids, and the tag list of a journalled "modified" notification. Both
// come back from outside (callers pass ids in, device.db rows are read back)
// so the parsers refuse anything but the exact layout.
//
// Entry id of an object (28 bytes):
//   offset 0,  4 bytes: flags, all zero
//   offset 4, 16 bytes: the store's uid (random when the store is made)
//   offset 20, 8 bytes: the object's id, little-endian, 1 .. 2^63-1
// The store's own entry id is the first 20 bytes alone.
//
// Tag blob: n tags, each 4 bytes little-endian, n <= kMapiMaxJournalTags;
// the empty blob is the empty list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

constexpr size_t kMapiUidSize = 16;
constexpr size_t kMapiStoreEntryIdSize = 20;
constexpr size_t kMapiObjectEntryIdSize = 28;
constexpr size_t kMapiMaxJournalTags = 256;

struct MapiUid {
  uint8_t bytes[kMapiUidSize];
};

enum MapiEntryIdKind { kMapiEntryIdMalformed, kMapiEntryIdStore, kMapiEntryIdObject };

// What the bytes are; *object is 0 for a store's id.
MapiEntryIdKind MapiParseEntryId(const void* bytes, size_t size, MapiUid* uid, int64_t* object);
// Writes kMapiObjectEntryIdSize bytes (object > 0) or kMapiStoreEntryIdSize (object 0); returns the count.
size_t MapiWriteEntryId(const MapiUid& uid, int64_t object, uint8_t* out);

// False for a blob that is not a whole list of at most max tags.
bool MapiParseTagBlob(const void* bytes, size_t size, ULONG* tags, size_t max, size_t* count);
// Writes 4 * count bytes.
void MapiWriteTagBlob(const ULONG* tags, size_t count, uint8_t* out);
