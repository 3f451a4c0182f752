// A message box's template comes from the language library, a file on the
// device: filling it in must stay inside the output it is given, always
// terminate it, and never take a value for a conversion it was not handed.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "mail/box_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t units = 1 + data[0] % 64;
  const bool with_number = data[1] & 1;
  const size_t count = (size - 2) / 2;
  WCHAR* text = static_cast<WCHAR*>(malloc((count + 1) * sizeof(WCHAR)));
  WCHAR* out = static_cast<WCHAR*>(malloc(units * sizeof(WCHAR)));
  if (!text || !out) abort();
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<WCHAR>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
  text[count] = 0;
  const int64_t number = with_number ? static_cast<int64_t>(INT64_MIN) : 0;
  FormatBoxText(text, u"Kavro Mail", with_number ? &number : nullptr, out, units);
  size_t n = 0;
  while (n < units && out[n]) ++n;
  if (n == units) abort();  // not terminated
  free(out);
  free(text);
  return 0;
}
