// The one JSON text writer of the tree: a UTF-8 text as a quoted JSON
// string. Quotes and backslashes are escaped, control characters and DEL
// become \u00XX, well-formed UTF-8 passes through, and every byte that is
// not part of a well-formed sequence becomes \ufffd, so the output is always
// valid JSON whatever bytes come in (names and subjects come from outside).
//
// Threads: any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// Writes the quoted text and a terminator into out (out_size bytes, may be
// 0). Returns the length the whole quoted text needs (without terminator);
// when that is out_size or more, out holds a cut, terminated prefix.
size_t JsonQuote(const char* utf8, size_t n, char* out, size_t out_size);

// UTF-16 device text (n units) to UTF-8 in out (out_size bytes, terminated
// when out_size > 0); a lone surrogate becomes U+FFFD. Returns the length
// the whole text needs.
size_t JsonUtf8FromWide(const WCHAR* text, size_t n, char* out, size_t out_size);
