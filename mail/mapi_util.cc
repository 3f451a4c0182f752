/*
 * Supplies the string, property and logging helpers for MAPI code, clearing outputs before work
 * that can fail. The plain string makers share one allocator that sizes and terminates the buffer,
 * so success yields a terminated string even for null input. Their buffers are freed one by one,
 * while the composed sender text is tied to a parent buffer.
 */
#include "mail/mapi_util.h"

#include <cstdarg>
#include <cstring>

#include "foundation/text_convert.h"
#include "foundation/trace.h"
#include "platform/code_page.h"
#include "platform/wide_text.h"

namespace {

HRESULT AllocateUnits(size_t units, WCHAR** out) {
  *out = nullptr;
  // The limit keeps the byte count within a ULONG. One more unit is added for the terminator, so 3
  // units of 16 bits take 8 bytes.
  if (units >= 0x7FFFFFFFu / sizeof(WCHAR)) return E_OUTOFMEMORY;
  void* p = nullptr;
  SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>((units + 1) * sizeof(WCHAR)), &p);
  if (sc != S_OK) return sc;
  *out = static_cast<WCHAR*>(p);
  (*out)[units] = 0;
  return S_OK;
}

}  // namespace

void NuvMapiLog(const void* ctx, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogV(ctx, level, TRACE_NONE, format, args);
  va_end(args);
}

HRESULT MapiStringCopyN(const WCHAR* text, size_t units, WCHAR** out) {
  HRESULT hr = AllocateUnits(units, out);
  // With zero units text may be null, so the copy is skipped.
  if (hr == S_OK && units) memcpy(*out, text, units * sizeof(WCHAR));
  return hr;
}

HRESULT MapiStringCopy(const WCHAR* text, WCHAR** out) { return MapiStringCopyN(text, text ? WStrLen(text) : 0, out); }

HRESULT MapiStringFromUtf8(const char* text, size_t bytes, WCHAR** out) {
  *out = nullptr;
  int n = 0;
  // The conversion helpers take int lengths, hence the cap. The same n serves for measuring and
  // converting, so the buffer fits what is written.
  if (text && bytes) n = Utf8CompleteLength(text, bytes > 0x7FFFFFFEu ? 0x7FFFFFFE : static_cast<int>(bytes));
  int units = n > 0 ? Utf8ToWideLength(text, n) : 0;
  HRESULT hr = AllocateUnits(static_cast<size_t>(units), out);
  if (hr == S_OK && units > 0) Utf8ToWide(text, n, *out);
  return hr;
}

HRESULT MapiStringFromCodePage(const char* text, size_t bytes, WCHAR** out) {
  if (!text) bytes = 0;
  HRESULT hr = AllocateUnits(bytes, out);
  if (hr != S_OK) return hr;
  // Single-byte code page: one unit per byte.
  for (size_t i = 0; i < bytes; ++i) {
    WCHAR c;
    (*out)[i] = DeviceByteToChar(static_cast<unsigned char>(text[i]), &c) ? c : u'?';
  }
  return S_OK;
}

void MapiFreeAndClear(WCHAR** text) {
  if (*text) MAPIFreeBuffer(*text);
  *text = nullptr;
}

size_t WireTextBytes(const char* data, uint32_t size) {
  if (!data || size == 0) return 0;
  // A single closing zero is dropped: "abc" gives 3 whether it is sent as 3 bytes or as 4 with its
  // zero.
  return data[size - 1] == 0 ? size - 1 : size;
}

HRESULT MapiAllocateValues(ULONG n, SPropValue** values) {
  *values = nullptr;
  void* p = nullptr;
  SCODE sc = MAPIAllocateBuffer(static_cast<ULONG>(n * sizeof(SPropValue)), &p);
  if (sc != S_OK) return sc;
  memset(p, 0, n * sizeof(SPropValue));
  *values = static_cast<SPropValue*>(p);
  return S_OK;
}

HRESULT MapiGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value) {
  *value = nullptr;
  SPropTagArray tags = {1, {tag}};
  ULONG count = 0;
  HRESULT hr = object->GetProps(&tags, 0, &count, value);
  // An array without entries is freed, so a non-null value has an entry to read. Under
  // MAPI_W_ERRORS_RETURNED that entry can be an error, so callers must check the result or the tag
  // before using it.
  if (*value && count == 0) {
    MAPIFreeBuffer(*value);
    *value = nullptr;
  }
  return hr;
}

HRESULT MapiNamedTag(IMsgStore* store, const WCHAR* name, ULONG type, ULONG* tag, bool* allocation_failed) {
  *tag = 0;
  *allocation_failed = false;
  void* p = nullptr;
  SCODE sc = MAPIAllocateBuffer(sizeof(MAPINAMEID), &p);
  if (sc != S_OK) {
    *allocation_failed = true;
    return sc;
  }
  MAPINAMEID* id = static_cast<MAPINAMEID*>(p);
  id->lpguid = const_cast<GUID*>(&PS_MAPI);
  id->ulKind = MNID_STRING;
  id->Kind.lpwstrName = const_cast<WCHAR*>(name);
  SPropTagArray* tags = nullptr;
  // MAPI_CREATE makes the store assign an id to a name it does not know yet.
  HRESULT hr = store->GetIDsFromNames(1, &id, MAPI_CREATE, &tags);
  if (SUCCEEDED(hr)) {
    // A name that could not be mapped can come back from a successful call as a PT_ERROR tag. A
    // good tag gets the caller's type put in.
    if (tags && tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR) {
      *tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], type);
      hr = S_OK;
    } else {
      hr = MAPI_E_NOT_FOUND;
    }
  }
  if (tags) MAPIFreeBuffer(tags);
  MAPIFreeBuffer(id);
  return hr;
}

// The sender text: a quote, the name, a quote, '<', the address, '>'. A name
// that does not fit beside the address is shortened, never split inside a
// surrogate pair; the address is kept whole.
HRESULT MapiComposeSenderText(const WCHAR* name, const WCHAR* address, void* parent, WCHAR** out, bool* shortened) {
  *out = nullptr;
  size_t name_units = name ? WStrLen(name) : 0;
  size_t address_units = address ? WStrLen(address) : 0;
  size_t room = kMapiSenderTextUnits - 5;  // quotes, brackets and the terminator
  // The test guards an unsigned subtraction: an address that fills the room leaves 0 units for the
  // name, not a huge number.
  size_t keep = address_units >= room ? 0 : room - address_units;
  *shortened = name_units > keep;
  if (*shortened) {
    name_units = keep;
    // A high surrogate at the cut has lost its partner, so it is dropped too.
    if (name_units > 0 && name[name_units - 1] >= 0xD800 && name[name_units - 1] <= 0xDBFF) --name_units;
  }
  size_t units = name_units + address_units + 4;
  void* p = nullptr;
  // The text is freed together with parent and must not be freed on its own.
  SCODE sc = MAPIAllocateMore(static_cast<ULONG>((units + 1) * sizeof(WCHAR)), parent, &p);
  if (sc != S_OK) return sc;
  WCHAR* text = static_cast<WCHAR*>(p);
  size_t at = 0;
  text[at++] = u'"';
  if (name_units) memcpy(text + at, name, name_units * sizeof(WCHAR));
  at += name_units;
  text[at++] = u'"';
  text[at++] = u'<';
  if (address_units) memcpy(text + at, address, address_units * sizeof(WCHAR));
  at += address_units;
  text[at++] = u'>';
  text[at] = 0;
  *out = text;
  return S_OK;
}
