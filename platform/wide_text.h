// Length, compare and copy helpers for 16-bit device text (char16_t).
#pragma once

#include "platform/types.h"

// ASCII letters to lower case; every other unit as it is.
inline WCHAR WCharFoldAscii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }

size_t WStrLen(const WCHAR* s);
int WStrCmp(const WCHAR* a, const WCHAR* b);
// Case-insensitive for ASCII letters, as the platform compares names.
int WStrICmp(const WCHAR* a, const WCHAR* b);
// UTF-8 to UTF-16 in out (size units, terminated); false for bad UTF-8, a
// surrogate code point or text that does not fit.
bool WStrFromUtf8(const char* in, WCHAR* out, size_t size);
// Copies at most n - 1 units and always terminates (n > 0). Returns false when cut.
bool WStrCopyN(WCHAR* dst, const WCHAR* src, size_t n);
// Appends src to dst within a buffer of n units; false (dst unchanged) when it does not fit.
bool WStrAppendN(WCHAR* dst, const WCHAR* src, size_t n);
// ASCII-only conversions for literals and host file names (non-ASCII becomes '?').
void WStrFromAscii(WCHAR* dst, const char* src, size_t n);
void WStrToAscii(char* dst, const WCHAR* src, size_t n);
// UTF-16 to UTF-8 in out (out_size bytes, terminated); false when it does not
// fit or holds a lone surrogate.
bool WStrToUtf8(const WCHAR* in, char* out, size_t out_size);
