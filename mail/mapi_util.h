// Small pieces the message-store helpers share: strings in MAPI buffers,
// one-tag property reads and the text conversions of wire strings. Nothing
// here logs; the callers log their own failure lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi.h"

// A trace line of the helpers (category -1).
void NuvMapiLog(const void* ctx, int level, const char* format, ...);

// A copy of units 16-bit units of text with a terminator, in a new MAPI
// buffer. E_OUTOFMEMORY when it cannot be allocated.
HRESULT MapiStringCopyN(const WCHAR* text, size_t units, WCHAR** out);
// The whole text (a null text gives an empty copy).
HRESULT MapiStringCopy(const WCHAR* text, WCHAR** out);
// UTF-8 of a wire string, by its byte count (never by a NUL inside it),
// without a trailing incomplete sequence and decoded strictly (malformed
// text gives an empty string), in a new MAPI buffer.
HRESULT MapiStringFromUtf8(const char* text, size_t bytes, WCHAR** out);
// bytes of text in the device code page, as mbstowcs does; a byte without
// a character becomes '?'.
HRESULT MapiStringFromCodePage(const char* text, size_t bytes, WCHAR** out);
// Frees a MAPI buffer and clears the pointer.
void MapiFreeAndClear(WCHAR** text);

// The longest composed sender text, in units with its terminator.
constexpr size_t kMapiSenderTextUnits = 256;
// The sender text: a quote, the name, a quote, '<', the address, '>', chained
// to parent. A name that does not fit beside the address is shortened
// (*shortened set), never inside a surrogate pair; the address is kept whole.
HRESULT MapiComposeSenderText(const WCHAR* name, const WCHAR* address, void* parent, WCHAR** out, bool* shortened);

// The bytes of a wire string without the one NUL a text carries at its end.
size_t WireTextBytes(const char* data, uint32_t size);

// A zeroed array of n property values in a new MAPI buffer.
HRESULT MapiAllocateValues(ULONG n, SPropValue** values);

// GetProps of one tag. *value is the returned array (free it), or null. The
// result is that of GetProps.
HRESULT MapiGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value);
// True when the value holds the tag asked for (the property is present).
inline bool MapiPropPresent(const SPropValue* value, ULONG tag) { return value && value->ulPropTag == tag; }

// The id of a named property of PS_MAPI, made when new, with the given type
// in the low 16 bits. The result is that of the name array's allocation
// (*allocation_failed set) or of GetIDsFromNames.
HRESULT MapiNamedTag(IMsgStore* store, const WCHAR* name, ULONG type, ULONG* tag, bool* allocation_failed);
