// The device code page both ways over arbitrary input: the bytes as a
// code-page text and as 16-bit text. A conversion writes no more than it is
// allowed, counts what it writes as the measuring call said, and what
// converts one way converts back to the same units.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/code_page.h"

namespace {

constexpr size_t kFailed = static_cast<size_t>(-1);
constexpr WCHAR kCanary = 0xA5A5;

// Bytes to 16-bit text and back.
void FromBytes(const uint8_t* data, size_t size, size_t limit) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  size_t len = std::strlen(text.data());
  size_t need = DeviceMbsToWcs(nullptr, text.data(), 0);
  std::vector<WCHAR> wide(len + 2, kCanary);
  size_t room = limit < len + 1 ? limit : len + 1;
  size_t got = DeviceMbsToWcs(wide.data(), text.data(), room);
  if (wide[room] != kCanary) abort();
  // A byte without a character fails the call, unless the room ran out first.
  if (need == kFailed) {
    if (got != kFailed && got != room) abort();
    return;
  }
  if (need != len) abort();  // one unit per byte
  if (got != (room <= len ? room : len)) abort();
  if (room <= len) return;
  for (size_t i = 0; i < len; ++i) {
    unsigned char byte;
    WCHAR c;
    if (!DeviceByteToChar(static_cast<unsigned char>(text[i]), &c) || c != wide[i]) abort();
    if (!DeviceCharToByte(c, &byte) || byte != static_cast<unsigned char>(text[i])) abort();
  }
  std::vector<char> back(len + 1, 'x');
  if (DeviceWcsToMbs(back.data(), wide.data(), len + 1) != len || std::memcmp(back.data(), text.data(), len + 1) != 0)
    abort();
}

// 16-bit text (two bytes a unit, little-endian) to bytes and back.
void FromWide(const uint8_t* data, size_t size, size_t limit) {
  std::vector<WCHAR> wide;
  for (size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
  wide.push_back(0);
  size_t len = 0;
  while (wide[len] != 0) ++len;
  size_t need = DeviceWcsToMbs(nullptr, wide.data(), 0);
  size_t room = limit < len + 1 ? limit : len + 1;
  std::vector<char> bytes(len + 2, '\x5A');
  size_t got = DeviceWcsToMbs(bytes.data(), wide.data(), room);
  if (bytes[room] != '\x5A') abort();
  if (need == kFailed) {
    if (got != kFailed && got != room) abort();
    return;
  }
  if (need != len) abort();  // one byte per character
  if (got != (room <= len ? room : len)) abort();
  if (room <= len) return;
  if (bytes[len] != 0) abort();
  std::vector<WCHAR> back(len + 1, kCanary);
  if (DeviceMbsToWcs(back.data(), bytes.data(), len + 1) != len) abort();
  for (size_t i = 0; i <= len; ++i)
    if (back[i] != wide[i]) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte limits the room of the converting calls (255: enough).
  size_t limit = data[0] == 255 ? static_cast<size_t>(-1) / 2 : data[0];
  FromBytes(data + 1, size - 1, limit);
  FromWide(data + 1, size - 1, limit);
  return 0;
}
