// Date texts of any bytes: parsing never reads past the text, and a date it
// accepts formats back to a text that parses to the same time. The first
// bytes also serve as a FILETIME and an output size for the formatter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/time_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = 0;

  FILETIME t = ParseTimestamp(text.get());
  if (FileTimeToU64(t) != 0) {
    char again[80];
    FormatTimestamp(again, sizeof again, t);
    if (TimeCompare(ParseTimestamp(again), t) != 0) abort();
  }

  if (size >= 9) {
    uint64_t raw;
    std::memcpy(&raw, data, 8);
    size_t out_size = data[8] % 100;
    std::unique_ptr<char[]> out(new char[out_size + 1]);
    out[out_size] = 'X';
    FormatTimestamp(out.get(), out_size, FileTimeFromU64(raw));
    if (out[out_size] != 'X') abort();
    if (out_size > 0 && std::strlen(out.get()) >= out_size) abort();
  }
  return 0;
}
