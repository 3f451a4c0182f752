// The device runtime library's printf subset, for trace lines and other
// formatted text. Never depends on the host's locale or on host type sizes:
//
//   %[flags][width][.precision][length]conversion
//   flags       - (left-justify), 0 (pad numbers with zeros), + (sign),
//               space (blank before a non-negative signed number)
//   width       digits or * (an int argument; negative means "-")
//   precision   digits or * (negative means none): minimum digits for
//               numbers, maximum bytes for text
//   length      h: 16-bit number, narrow text for s/c
//               l: 32-bit number (as on the device), 16-bit text for s/c
//               ll, I64: 64-bit number
//   conversion  d i (signed), u x X (unsigned), c, s, S (16-bit text),
//               p (pointer, upper-case hex digits), % (a percent sign)
//
// 16-bit text (char16_t) is converted to the device code page; a character
// without a mapping becomes "?". A null text prints "(null)". A conversion
// that is not in the subset is copied to the output as written and takes no
// argument.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into out (size bytes, always NUL-terminated when size > 0) and
// returns the length the whole text needs, without the NUL, as vsnprintf
// does; a result >= size means the text was cut.
int DeviceVsnprintf(char* out, size_t size, const char* format, va_list args);
int DeviceSnprintf(char* out, size_t size, const char* format, ...);
