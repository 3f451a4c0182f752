// The text conversions of the message records: a message read from the
// bytes is converted from UTF-8 to the device code page and back (every
// record it carries, through FromUTF8 / ToUTF8) and must still write and
// read again; and the bytes as one text go through LumConvertFromUtf8 and
// LumConvertToUtf8, which must give a UTF-8 text of Windows-1252 characters
// back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/char_vector.h"
#include "foundation/stream.h"
#include "foundation/text_convert.h"
#include "messages/message.h"
#include "messages/records.h"
#include "platform/code_page.h"

namespace {

// Writes m in version 6 and reads it back; false when it will not write.
bool WritesAndReads(NuvLUMMessage& m) {
  uint32_t size = m.GetMessageSize(kNuvLUMCurrentVersion);
  if (size == 0) return false;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  if (!buf) return true;
  NuvBufferStream out(static_cast<void*>(buf.get()), static_cast<int32_t>(size));
  if (m.Serialize(out, kNuvLUMCurrentVersion) != 0) return false;
  NuvBufferStream in(static_cast<const void*>(buf.get()), static_cast<int32_t>(size));
  int error = -1;
  std::unique_ptr<NuvLUMMessage> back(NuvLUMMessage::Deserialize(in, &error));
  return back && error == 0;
}

// True when text (n bytes, no NUL inside) is UTF-8 in the form the encoder
// writes (the decoder also takes any byte of 0x80 or more as a continuation
// byte, which does not come back the same) of characters that all have a
// byte in the device code page.
bool AllInCodePage(const char* text, int n) {
  if (n == 0 || std::memchr(text, 0, static_cast<size_t>(n))) return false;
  int units = Utf8ToWideLength(text, n);
  if (units <= 0) return false;
  std::unique_ptr<WCHAR[]> wide(Utf8ToWideAlloc(text, n));
  if (!wide) return false;
  for (int i = 0; i < units; ++i) {
    unsigned char byte;
    if (!DeviceCharToByte(wide[i], &byte)) return false;
  }
  std::unique_ptr<char[]> again(WideToUtf8Alloc(wide.get(), units));
  return again && std::strlen(again.get()) == static_cast<size_t>(n) && std::memcmp(again.get(), text, n) == 0;
}

void CheckOneText(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int n = static_cast<int>(size);
  NuvCharVector v;
  if (!v.Assign(text, static_cast<uint32_t>(size))) return;
  LumConvertFromUtf8(&v);
  LumConvertToUtf8(&v);
  if (AllInCodePage(text, n)) {
    // Through the code page and back: the same text.
    if (std::strlen(LumText(v)) != size || std::memcmp(LumText(v), text, size) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  CheckOneText(data, size);

  int error = -1;
  NuvBufferStream wire(static_cast<const void*>(data), static_cast<int32_t>(size));
  std::unique_ptr<NuvLUMMessage> m(NuvLUMMessage::Deserialize(wire, &error));
  if (!m) return 0;
  bool writes = WritesAndReads(*m);
  m->FromUTF8();
  if (writes && !WritesAndReads(*m)) abort();
  m->ToUTF8();
  if (writes && !WritesAndReads(*m)) abort();
  return 0;
}
