/*
 * Turns every write into bytes for one running checksum, which depends on the bytes and their
 * order but not on how calls divide them: the 32-bit value 0x01020304 counts the same as the four
 * chars 1, 2, 3, 4.
 */
#include "messages/crc_stream.h"

#include <zlib.h>

// zlib takes and returns the finished form, so one result is the next call's start and 0 is the
// correct initial value.
void NuvCrcStream::Add(const uint8_t* bytes, uint32_t count) {
  crc_ = static_cast<uint32_t>(crc32(crc_, bytes, count));
}

bool NuvCrcStream::Write(bool value) {
  uint8_t b = value ? 1 : 0;
  Add(&b, 1);
  return true;
}

bool NuvCrcStream::Write(char value) {
  uint8_t b = static_cast<uint8_t>(value);
  Add(&b, 1);
  return true;
}

bool NuvCrcStream::Write(int16_t value) {
  // Made unsigned before shifting: -2 becomes 0xFFFE and adds FF, then FE.
  uint16_t v = static_cast<uint16_t>(value);
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  Add(b, 2);
  return true;
}

bool NuvCrcStream::Write(int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
  Add(b, 4);
  return true;
}

bool NuvCrcStream::Write(const void* bytes, int32_t count) {
  // Must come before Add: zlib's crc32 returns its initial value for a null buffer, which would
  // discard the checksum so far. A null pointer therefore succeeds even with a negative count.
  if (!bytes) return true;
  if (count < 0) return false;
  Add(static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(count));
  return true;
}

bool NuvCrcStream::Read(bool*) { return false; }
bool NuvCrcStream::Read(int16_t*) { return false; }
bool NuvCrcStream::Read(int32_t*) { return false; }
bool NuvCrcStream::Read(char*) { return false; }
bool NuvCrcStream::Read(void*, int32_t) { return false; }
