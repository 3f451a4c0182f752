// A text cut anywhere, as a server cuts a long body or name: the cut text's
// complete length never passes the cut, and when the whole text is valid
// UTF-8 its cut decodes to the leading part of the whole text's units.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/text_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;  // every cut is decoded from the start: keep it quadratic in little
  const char* text = reinterpret_cast<const char*>(data);
  int n = static_cast<int>(size);
  size_t len = strnlen(text, size);
  int complete = Utf8CompleteLength(text, n);
  if (complete < 0 || static_cast<size_t>(complete) > len) abort();

  int whole_units = Utf8ToWide(text, n, nullptr);
  if (whole_units == 0 && len > 0) return 0;  // not valid as a whole: the decoder's to refuse
  std::unique_ptr<WCHAR[]> whole(new WCHAR[size + 1]);
  Utf8ToWide(text, n, whole.get());
  std::unique_ptr<WCHAR[]> part(new WCHAR[size + 1]);
  for (size_t cut = 0; cut <= len; ++cut) {
    int keep = Utf8CompleteLength(text, static_cast<int>(cut));
    if (keep < 0 || static_cast<size_t>(keep) > cut) abort();
    if (cut - static_cast<size_t>(keep) > 6) abort();  // at most one pair in its three-byte form
    int units = Utf8ToWide(text, keep, part.get());
    if (keep > 0 && units == 0) abort();  // a cut valid text is never refused
    for (int i = 0; i + 1 < units; ++i)
      if (part[i] != whole[i]) abort();
  }
  return 0;
}
