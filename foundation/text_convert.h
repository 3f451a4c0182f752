// Text conversions between the device's 16-bit text, UTF-8 on the wire and
// the device code page, and the mail address splitter. Narrow texts are byte
// strings. A count of -1 (any negative count) means "up to the NUL".
//
// UTF-8 decoding is strict: any malformed input yields an empty text and a
// count of 0, never part of the text. The encoder rejects nothing; it writes
// each UTF-16 unit on its own (a surrogate pair becomes two three-byte
// sequences, the form peers have always received). The decoder takes that
// paired form back, and also four-byte sequences, as surrogate pairs.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Encodes until n units are used or a NUL unit is met. Returns the bytes
// including one terminating NUL, and writes them (with the NUL) when out is
// given; 0 for a null text.
int WideToUtf8(const WCHAR* text, int n, char* out);
// Decodes until n bytes are used or a NUL byte is met. Returns the UTF-16
// units including one terminating NUL, and writes them when out is given;
// 0 (out, when given, holds an empty text) for invalid or null input.
int Utf8ToWide(const char* text, int n, WCHAR* out);

// The bytes of the first n bytes of text (-1: up to the NUL) without a
// trailing incomplete sequence: a lead byte whose continuation bytes were cut
// off, or a high surrogate in its three-byte form without its low half. For
// a text cut short by its sender, so that the strict decoder keeps everything
// before the cut. Sequences are found by their lead bytes as the decoder
// finds them; whether they are valid is the decoder's to say. 0 for a null
// text.
int Utf8CompleteLength(const char* text, int n);

// Counts without the NUL; 0 for a null (or, decoding, invalid) text.
int WideToUtf8Length(const WCHAR* text, int n);
int Utf8ToWideLength(const char* text, int n);

// New strings (array new; the caller deletes them) with their NUL; null for a
// null text or a failed allocation. Invalid UTF-8 gives an empty wide string.
char* WideToUtf8Alloc(const WCHAR* text, int n);
WCHAR* Utf8ToWideAlloc(const char* text, int n);
// Into a buffer sized Utf8ToWideLength + 1; false for a null text, a null
// buffer or invalid UTF-8.
bool Utf8ToWideBuffer(const char* text, int n, WCHAR* out);

// Device code page, one character at a time; a character without a mapping
// becomes the replacement byte. Stops at the text's NUL or when out_size
// bytes are used and returns true (the caller writes the final NUL). When a
// character's bytes do not fit in what is left, writes a NUL at the current
// position and returns false.
bool WideToCodePage(char* out, const WCHAR* text, size_t out_size, char replacement);

// Splits "display name <address>" (with quotes, comments and backslash
// escapes) into two caller buffers, each at least as long as the input.
void SplitMailAddress(const char* input, char* display_name, char* address);
