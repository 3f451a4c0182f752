// NuvCharVector::Deserialize over a buffer stream of arbitrary bytes. The
// first byte picks the version; the vector is read again and again, so that
// kept allocations are exercised, and every value read must be terminated
// and serialise back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/char_vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  int version = data[0] & 1 ? 1 : 2;
  NuvBufferStream in(data + 1, static_cast<int32_t>(size - 1));
  NuvCharVector v;
  const int32_t header = version == 1 ? 5 : 4;
  const int32_t skip = version == 1 ? 1 : 0;  // any nonzero presence byte reads as 1
  for (;;) {
    int32_t start = in.position();
    if (v.Deserialize(in, version) != 0 || in.position() == start) break;
    if (v.data() && v.data()[v.size()] != 0) abort();
    int32_t used = in.position() - start;
    if (used <= header) continue;  // an empty form leaves the vector as it was
    static uint8_t out[1 << 16];
    NuvBufferStream s(out, sizeof out);
    if (v.Serialize(s, version) != 0 || s.position() != used) abort();
    if (std::memcmp(out + skip, data + 1 + start + skip, static_cast<size_t>(used - skip)) != 0) abort();
  }
  return 0;
}
