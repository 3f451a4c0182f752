#include "platform/wide_text.h"

size_t WStrLen(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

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
