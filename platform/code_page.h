// The device code page: a fixed single-byte table (Windows-1252), so that
// conversions never depend on the host's locale. The two calls behave like
// the device runtime library's wcstombs / mbstowcs on 16-bit text:
//
// - With a null output they return the count the whole input needs (bytes,
//   or wide units), without the terminating NUL; n is ignored.
// - With an output they convert up to the input's NUL, writing at most n
//   bytes (or units); the NUL is written only when it fits. They return the
//   count written without the NUL.
// - A character that has no mapping makes them return (size_t)-1 (errno is
//   EILSEQ); what came before it may already be written.
//
// The five byte values that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) have no character, and no character maps to them.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Longest byte sequence of one character in the device code page family.
constexpr size_t kDeviceMbCurMax = 5;

size_t DeviceWcsToMbs(char* out, const WCHAR* in, size_t n);
size_t DeviceMbsToWcs(WCHAR* out, const char* in, size_t n);

// One character each way; false when it has no mapping.
bool DeviceCharToByte(WCHAR c, unsigned char* byte);
bool DeviceByteToChar(unsigned char byte, WCHAR* c);
