/*
 * Fills text arguments into a wide format in one pass, so percent signs inside an argument are
 * copied as plain text and never expanded.
 */
#include "controller/wide_format.h"

namespace {

// Appends src to out at *at, leaving room for the terminator.
void Put(WCHAR* out, size_t out_chars, size_t* at, const WCHAR* src) {
  // With out_chars 4, copying stops at *at 3, which leaves out[3] for the terminator.
  for (; src && *src && *at + 1 < out_chars; ++src) out[(*at)++] = *src;
}

}  // namespace

void FormatWideTexts(WCHAR* out, size_t out_chars, const WCHAR* format, const WCHAR* const* args, size_t count) {
  if (!out || out_chars == 0) return;
  size_t at = 0, next = 0;
  for (const WCHAR* p = format; p && *p && at + 1 < out_chars; ++p) {
    if (p[0] == u'%' && p[1] == u'%') {
      out[at++] = u'%';
      ++p;
    } else if (p[0] == u'%' && (p[1] == u's' || (p[1] == u'l' && p[2] == u's'))) {
      Put(out, out_chars, &at, next < count ? args[next] : nullptr);
      ++next;
      // Leaves p on the conversion's last unit, since the loop's own ++p steps past it.
      p += p[1] == u'l' ? 2 : 1;
    } else {
      out[at++] = *p;
    }
  }
  out[at] = 0;
}

void FormatHostText(TovPaldHost* host, uint32_t string_id, const WCHAR* const* args, size_t count, WCHAR* out,
                    size_t out_chars) {
  WCHAR* format = host ? host->LoadResourceString(string_id) : nullptr;
  FormatWideTexts(out, out_chars, format ? format : u"", args, count);
  delete[] format;
}
