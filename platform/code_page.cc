#include "platform/code_page.h"

#include <cerrno>

namespace {

// Windows-1252 bytes 0x80-0x9F; 0 marks a byte with no character. The rest
// of the table is the identity (ASCII and Latin-1).
constexpr WCHAR kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

constexpr size_t kFailed = static_cast<size_t>(-1);

// The runtime library's loop: stop at the NUL or when n units are written;
// the NUL only when it fits; an unmappable unit fails the whole call.
template <typename Src, typename Dst, typename Map>
size_t Convert(Dst* out, const Src* in, size_t n, Map map) {
  size_t count = 0;
  for (; *in != 0; ++in) {
    if (out && count == n) return count;
    Dst d;
    if (!map(*in, &d)) {
      errno = EILSEQ;
      return kFailed;
    }
    if (out) out[count] = d;
    ++count;
  }
  if (out && count < n) out[count] = 0;
  return count;
}

}  // namespace

bool DeviceByteToChar(unsigned char byte, WCHAR* c) {
  if (byte < 0x80 || byte >= 0xA0) {
    *c = byte;
    return true;
  }
  WCHAR w = kHigh[byte - 0x80];
  if (w == 0) return false;
  *c = w;
  return true;
}

bool DeviceCharToByte(WCHAR c, unsigned char* byte) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *byte = static_cast<unsigned char>(c);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] != 0 && kHigh[i] == c) {
      *byte = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

size_t DeviceWcsToMbs(char* out, const WCHAR* in, size_t n) {
  return Convert(out, in, n, [](WCHAR c, char* b) {
    unsigned char u;
    if (!DeviceCharToByte(c, &u)) return false;
    *b = static_cast<char>(u);
    return true;
  });
}

size_t DeviceMbsToWcs(WCHAR* out, const char* in, size_t n) {
  return Convert(out, in, n, [](char b, WCHAR* c) { return DeviceByteToChar(static_cast<unsigned char>(b), c); });
}
