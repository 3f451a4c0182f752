// A hand-written writer of expected message bytes for the tests. It knows
// nothing of the code under test: every helper appends bytes exactly as the
// layout tables describe them, in big-endian (wire) or little-endian (file)
// order, so the tests can pin the bytes a serialiser must produce.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class WireWriter {
 public:
  explicit WireWriter(bool big_endian = true) : big_endian_(big_endian) {}

  WireWriter& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  WireWriter& Zeros(int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(0);
    return *this;
  }
  WireWriter& I16(int16_t v) { return Int(static_cast<uint16_t>(v), 2); }
  WireWriter& U32(uint32_t v) { return Int(v, 4); }
  WireWriter& I32(int32_t v) { return Int(static_cast<uint32_t>(v), 4); }
  WireWriter& Raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  WireWriter& Raw(const std::vector<uint8_t>& b) { return Raw(b.data(), b.size()); }

  // Byte string of the given format version: in version 1 a presence byte
  // (0 and nothing more for an empty one), then u32 size and the bytes.
  WireWriter& Blob(int version, const void* p, size_t n) {
    if (version == 1) {
      if (n == 0) return U8(0);
      U8(1);
    }
    U32(static_cast<uint32_t>(n));
    return Raw(p, n);
  }
  // A text byte string: the text and its NUL; null means an empty string.
  WireWriter& Text(int version, const char* text) {
    if (!text) return Blob(version, nullptr, 0);
    return Blob(version, text, std::strlen(text) + 1);
  }
  WireWriter& Text6(const char* text) { return Text(6, text); }

  // Counted array: presence byte in version 1 (0 and nothing more when
  // empty), then u32 count; the caller appends the elements.
  WireWriter& Count(int version, uint32_t count) {
    if (version == 1) {
      if (count == 0) return U8(0);
      U8(1);
    }
    return U32(count);
  }
  WireWriter& IntVector(int version, const std::vector<int32_t>& values) {
    Count(version, static_cast<uint32_t>(values.size()));
    for (int32_t v : values) I32(v);
    return *this;
  }

  // Message header: type byte, the mark "LUMm" as a u32, the version, and
  // the version-1 padding of the header-only types.
  WireWriter& Header(int type, int version) {
    U8(static_cast<uint8_t>(type));
    U32(0x4C554D6D);
    I32(version);
    if (version == 1 && IsPaddedType(type)) Zeros(13);
    return *this;
  }
  static bool IsPaddedType(int type) {
    return type == 5 || type == 8 || type == 16 || type == 19 || type == 21 || type == 23 || type == 43;
  }

  bool big_endian() const { return big_endian_; }
  std::vector<uint8_t> bytes;

 private:
  WireWriter& Int(uint32_t v, int width) {
    for (int i = 0; i < width; ++i) {
      int shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
      bytes.push_back(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }
  bool big_endian_;
};

// Bitwise CRC-32 (reflected, polynomial 0xEDB88320), for checking hashes
// without trusting any table.
inline uint32_t ReferenceCrc32(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return crc ^ 0xFFFFFFFFu;
}
