// SplitMailAddress over arbitrary text: both outputs fit buffers exactly as
// long as the input and are terminated within them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/text_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::unique_ptr<char[]> input(new char[size + 1]);
  std::memcpy(input.get(), data, size);
  input[size] = 0;
  size_t n = std::strlen(input.get()) + 1;
  // Exactly as long as the input, so that any overrun is seen.
  std::unique_ptr<char[]> exact(new char[n]);
  std::memcpy(exact.get(), input.get(), n);
  std::unique_ptr<char[]> name(new char[n]);
  std::unique_ptr<char[]> address(new char[n]);
  SplitMailAddress(exact.get(), name.get(), address.get());
  if (std::strlen(name.get()) >= n || std::strlen(address.get()) >= n) abort();
  return 0;
}
