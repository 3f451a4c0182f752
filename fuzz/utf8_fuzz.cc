// The UTF-8 decoder over arbitrary bytes, counted and NUL-terminated: it
// either refuses the input with an empty text or gives units that encode and
// decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/text_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  int n = static_cast<int>(size);

  int units = Utf8ToWide(text, n, nullptr);
  std::unique_ptr<WCHAR[]> wide(new WCHAR[size + 1]);
  wide[0] = 0x5A5A;
  if (Utf8ToWide(text, n, wide.get()) != units) abort();
  if (units == 0) {
    if (wide[0] != 0) abort();
    return 0;
  }
  if (wide[units - 1] != 0) abort();
  if (Utf8ToWideLength(text, n) != units - 1) abort();

  // The same bytes, terminated instead of counted.
  std::unique_ptr<char[]> copy(new char[size + 1]);
  std::memcpy(copy.get(), data, size);
  copy[size] = 0;
  if (Utf8ToWide(copy.get(), -1, nullptr) != units) abort();

  std::unique_ptr<char[]> utf8(WideToUtf8Alloc(wide.get(), -1));
  if (!utf8) abort();
  std::unique_ptr<WCHAR[]> back(Utf8ToWideAlloc(utf8.get(), -1));
  if (!back) abort();
  for (int i = 0; i < units; ++i)
    if (back[i] != wide[i]) abort();
  return 0;
}
