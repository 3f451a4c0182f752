// Transport headers of any bytes: decoding never reads past the bytes held,
// and a header it accepts encodes back to exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport/ut_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  // An exact-size copy, so that a read past the end is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  int length = static_cast<int>(size);

  if (length >= kUtHeaderFixedBytes) {
    int peek = UtHeader_PeekLength(bytes.get());
    if (peek < 5 || peek > kUtHeaderMaxBytes) abort();
  }
  UtHeader h;
  if (UtHeader_Decode(bytes.get(), length, &h) != 0) return 0;
  if (h.nVersion < 2 || h.nVersion > 5 || h.cbHeader > static_cast<uint32_t>(length)) abort();
  if (!UtHeader_CheckString(h.abzTo) || !UtHeader_CheckString(h.abzFrom) || !UtHeader_CheckString(h.abzUser))
    abort();
  uint8_t out[kUtHeaderMaxBytes + 800];
  UtHeader copy = h;
  if (UtHeader_EncodeVersion(out, sizeof out, &copy, static_cast<int>(h.nVersion)) != 0) abort();
  if (copy.cbHeader != h.cbHeader || std::memcmp(out, bytes.get(), h.cbHeader) != 0) abort();
  return 0;
}
