// NuvCrcStream: a write-only stream that feeds every byte written into a
// CRC-32 (reflected, polynomial 0xEDB88320, as zlib's crc32) instead of
// storing it. Integers go in most significant byte first, so the checksum is
// that of the wire form. Every read fails. Used for the messages' state hash.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

class NuvCrcStream : public NuvStream {
 public:
  NuvCrcStream() = default;

  bool Write(bool value) override;
  bool Write(int16_t value) override;
  bool Write(int32_t value) override;
  bool Write(char value) override;
  bool Write(const void* bytes, int32_t count) override;
  bool Read(bool* value) override;
  bool Read(int16_t* value) override;
  bool Read(int32_t* value) override;
  bool Read(char* value) override;
  bool Read(void* bytes, int32_t count) override;
  int64_t BytesLeft() const override { return 0; }

  // The CRC-32 of everything written so far (the register inverted).
  uint32_t Value() const { return crc_; }

 private:
  void Add(const uint8_t* bytes, uint32_t count);
  uint32_t crc_ = 0;  // zlib's finished form: the register XOR 0xFFFFFFFF
};
