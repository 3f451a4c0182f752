/*
 * The template is walked once and each write goes through one bounded append, so a long name or
 * number is cut at the buffer's end without measuring it first.
 */
#include "mail/box_text.h"

void FormatBoxText(const WCHAR* text, const WCHAR* name, const int64_t* number, WCHAR* out, size_t units) {
  if (units == 0) return;
  size_t n = 0;
  auto put = [&](WCHAR c) {
    if (n + 1 < units) out[n++] = c;
  };
  bool name_done = false;
  bool number_done = number == nullptr;
  for (const WCHAR* p = text ? text : u""; *p; ++p) {
    if (p[0] != u'%') {
      put(*p);
      continue;
    }
    const size_t l = p[1] == u'l' ? 1 : 0;
    const WCHAR conversion = p[1 + l];
    if (conversion == u'%' && l == 0) {
      put(u'%');
      ++p;
    } else if (conversion == u's' && !name_done) {
      for (const WCHAR* a = name ? name : u""; *a; ++a) put(*a);
      p += 1 + l;
      name_done = true;
    } else if ((conversion == u'd' || conversion == u'u') && !number_done) {
      WCHAR digits[24];
      size_t d = 0;
      const bool negative = *number < 0;
      // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN, which no int64_t
      // can hold.
      uint64_t v = negative ? 0 - static_cast<uint64_t>(*number) : static_cast<uint64_t>(*number);
      do {
        digits[d++] = static_cast<WCHAR>(u'0' + v % 10);
        v /= 10;
      } while (v);
      if (negative) put(u'-');
      while (d) put(digits[--d]);
      p += 1 + l;
      number_done = true;
    } else {
      // Only the percent sign is copied here; the letters after it follow as plain text, so a
      // second "%s" stays as written.
      put(*p);
    }
  }
  out[n] = 0;
}
