// Test helpers for the iCalendar objects: golden bytes spelled out field by
// field in either byte order, and round trips through the wire form (buffer
// stream, big-endian) and the file form (file stream, little-endian).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/stream.h"

namespace ical_test {

enum class Order { kBig, kLittle };

inline const char* OrderName(Order o) { return o == Order::kBig ? "buffer" : "file"; }

// Bytes written by hand from the layout tables.
class Golden {
 public:
  explicit Golden(Order order) : order_(order) {}
  Golden& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Golden& I16(int v) {
    uint16_t u = static_cast<uint16_t>(v);
    if (order_ == Order::kBig) {
      bytes_.push_back(static_cast<uint8_t>(u >> 8));
      bytes_.push_back(static_cast<uint8_t>(u));
    } else {
      bytes_.push_back(static_cast<uint8_t>(u));
      bytes_.push_back(static_cast<uint8_t>(u >> 8));
    }
    return *this;
  }
  Golden& I32(int64_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    int shifts[4] = {24, 16, 8, 0};
    for (int i = 0; i < 4; ++i) {
      int s = order_ == Order::kBig ? shifts[i] : shifts[3 - i];
      bytes_.push_back(static_cast<uint8_t>(u >> s));
    }
    return *this;
  }
  // A byte string in its version-6 form: u32 size counting the NUL, then
  // the text and its NUL. A null text is the empty string (size 0).
  Golden& Str(const char* text) {
    if (!text) return I32(0);
    size_t n = std::strlen(text) + 1;
    I32(static_cast<int64_t>(n));
    bytes_.insert(bytes_.end(), text, text + n);
    return *this;
  }
  // Six i16: day, month, year, hour (-2 for a date only), minute, second.
  Golden& DateTime(int d, int mo, int y, int h, int mi, int s) { return I16(d).I16(mo).I16(y).I16(h).I16(mi).I16(s); }
  Golden& UnsetDateTime() { return DateTime(-1, -1, -1, -1, -1, -1); }
  Golden& Append(const Golden& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  Order order() const { return order_; }

 private:
  Order order_;
  std::vector<uint8_t> bytes_;
};

using WriteFn = std::function<int(NuvStream&)>;
using ReadFn = std::function<int(NuvStream&)>;

inline std::vector<uint8_t> FileContents(FILE* f) {
  std::vector<uint8_t> out;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Writes through a stream of the given order; the result code goes to *rc.
inline std::vector<uint8_t> WriteBytesOf(Order order, const WriteFn& write, int* rc) {
  if (order == Order::kBig) {
    std::vector<uint8_t> buf(1 << 16);
    NuvBufferStream s(buf.data(), static_cast<int32_t>(buf.size()));
    *rc = write(s);
    buf.resize(static_cast<size_t>(s.position()));
    return buf;
  }
  FILE* f = std::tmpfile();
  if (!f) {
    *rc = -1;
    return {};
  }
  NuvFileStream s(f);
  *rc = write(s);
  std::fflush(f);
  std::vector<uint8_t> out = FileContents(f);
  std::fclose(f);
  return out;
}

// Reads from the bytes through a stream of the given order; *consumed gets
// how many bytes the reader took (when not null).
inline int ReadBytesWith(Order order, const std::vector<uint8_t>& bytes, const ReadFn& read,
                         long* consumed = nullptr) {
  if (order == Order::kBig) {
    NuvBufferStream s(static_cast<const void*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    int rc = read(s);
    if (consumed) *consumed = s.position();
    return rc;
  }
  FILE* f = std::tmpfile();
  if (!f) return -1;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  NuvFileStream s(f);
  int rc = read(s);
  if (consumed) *consumed = std::ftell(f);
  std::fclose(f);
  return rc;
}

// The text that a WriteText-style call produces through a buffer stream.
inline std::string TextOf(const WriteFn& write, int* rc) {
  std::vector<uint8_t> b = WriteBytesOf(Order::kBig, write, rc);
  return std::string(b.begin(), b.end());
}

inline std::string Hex(const std::vector<uint8_t>& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Every prefix of the bytes shorter than the whole must fail to read, and
// never crash; the reader builds a fresh object each time.
inline void ExpectEveryTruncationFails(Order order, const std::vector<uint8_t>& bytes, const ReadFn& read) {
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    EXPECT_NE(0, ReadBytesWith(order, cut, read)) << OrderName(order) << " prefix of " << n << " bytes";
  }
}

class BothOrders : public ::testing::TestWithParam<Order> {};

}  // namespace ical_test
