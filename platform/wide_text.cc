/*
 * Measures, compares and copies zero-terminated 16-bit text and converts it to and from UTF-8 and
 * ASCII. Callers own both buffers: sizes count units of the destination, terminator included, and
 * nothing is allocated. The UTF-8 converters and WStrAppendN refuse text that does not fit, while
 * WStrCopyN and the ASCII pair cut it and still terminate.
 */
#include "platform/wide_text.h"

#include <string.h>

// A null s counts as empty text, length 0.
size_t WStrLen(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

// Orders by unsigned unit value, not by language; a text that is a prefix of the other sorts
// first, because its terminator 0 is the smaller unit.
int WStrCmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

int WStrICmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    WCHAR x = WCharFoldAscii(*a), y = WCharFoldAscii(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

bool WStrFromUtf8(const char* in, WCHAR* out, size_t size) {
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p;) {
    uint32_t c;
    int extra;
    if (*p < 0x80) {
      c = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      c = *p & 0x1Fu;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      c = *p & 0x0Fu;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      c = *p & 0x07u;
      extra = 3;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // The terminator fails this test too, so a sequence cut short at the end of in is refused
      // rather than read past.
      if ((*p & 0xC0) != 0x80) return false;
      c = (c << 6) | (*p & 0x3Fu);
    }
    size_t units = c >= 0x10000 ? 2 : 1;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || o + units + 1 > size) return false;
    if (units == 2) {
      // Above U+FFFF a pair is needed: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and
      // 0xDE00.
      out[o++] = static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
      out[o++] = static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[o++] = static_cast<WCHAR>(c);
    }
  }
  out[o] = 0;
  return true;
}

bool WStrCopyN(WCHAR* dst, const WCHAR* src, size_t n) {
  if (n == 0) return false;
  size_t i = 0;
  for (; i + 1 < n && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return src[i] == 0;
}

bool WStrAppendN(WCHAR* dst, const WCHAR* src, size_t n) {
  size_t a = WStrLen(dst), b = WStrLen(src);
  if (a + b + 1 > n) return false;
  for (size_t i = 0; i <= b; ++i) dst[a + i] = src[i];
  return true;
}

void WStrFromAscii(WCHAR* dst, const char* src, size_t n) {
  if (n == 0) return;
  size_t i = 0;
  for (; i + 1 < n && src[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    dst[i] = c < 0x80 ? c : u'?';
  }
  dst[i] = 0;
}

void WStrToAscii(char* dst, const WCHAR* src, size_t n) {
  if (n == 0) return;
  size_t i = 0;
  for (; i + 1 < n && src[i]; ++i) dst[i] = src[i] < 0x80 ? static_cast<char>(src[i]) : '?';
  dst[i] = 0;
}

bool WStrToUtf8(const WCHAR* in, char* out, size_t out_size) {
  size_t o = 0;
  for (size_t i = 0; in[i]; ++i) {
    uint32_t c = in[i];
    // A high unit followed by a low one is one character; in[i + 1] is at worst the terminator,
    // which fails the test.
    if (c >= 0xD800 && c <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    char buf[4];
    size_t n;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    // n bytes plus one for the terminator: a three-byte character at o = 0 needs out_size 4.
    if (o + n + 1 > out_size) return false;
    memcpy(out + o, buf, n);
    o += n;
  }
  out[o] = 0;
  return true;
}
