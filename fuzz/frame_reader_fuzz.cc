// The frame reader of the process link takes the bytes of any process of
// the device's uid. The first byte picks how the rest is cut into reads (1
// to 256 bytes each); whatever the bytes, the reader must not crash or read
// out of bounds, the frames it gives must write back to exactly the bytes
// they came from, and the cut must not change what it gives.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <new>
#include <string>

#include "platform/frame_reader.h"

namespace {

void Append(void* context, PlatformFrameKind kind, const uint8_t* body, size_t size) {
  uint8_t header[kFrameHeaderSize];
  PlatformFrameHeader(kind, size, header);
  std::string* out = static_cast<std::string*>(context);
  out->append(reinterpret_cast<const char*>(header), sizeof header);
  out->append(reinterpret_cast<const char*>(body), size);
}

// The frames of data read in pieces of step bytes, written back.
std::string ReadBack(const uint8_t* data, size_t size, size_t step, bool* failed) {
  PlatformFrameReader* reader = new (std::nothrow) PlatformFrameReader;
  if (!reader) abort();
  std::string out;
  for (size_t at = 0; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    if (!reader->Feed(data + at, n, Append, &out)) break;
  }
  *failed = reader->failed();
  delete reader;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;
  bool failed_cut = false, failed_whole = false;
  std::string cut = ReadBack(data, size, step, &failed_cut);
  std::string whole = ReadBack(data, size, size ? size : 1, &failed_whole);
  if (cut != whole || failed_cut != failed_whole) abort();
  if (cut.size() > size || memcmp(cut.data(), data, cut.size()) != 0) abort();
  return 0;
}
