/*
 * Both writers push their output through a Sink, which stores what fits and counts everything, so
 * the returned length holds even for a cut text. JsonQuote checks and escapes bytes that are
 * already UTF-8. JsonUtf8FromWide joins surrogate pairs and encodes code points, but adds no
 * quotes or escapes.
 */
#include "platform/json_text.h"

#include <cstring>

namespace {

// Appends bytes within the room left; counts all of them.
struct Sink {
  char* out;
  size_t size;
  size_t used = 0;
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i, ++used) {
      // Keeps one byte for the terminator: with size 4 only indexes 0 to 2 are filled. A cut may
      // fall inside an escape or a UTF-8 sequence.
      if (used + 1 < size) out[used] = s[i];
    }
  }
  void Put(char c) { Put(&c, 1); }
  void End() {
    if (size == 0) return;
    out[used < size ? used : size - 1] = '\0';
  }
};

// Length of the well-formed UTF-8 sequence at s (n bytes left), else 0.
size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  uint32_t min;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4, min = 0x10000;
  else
    return 0;
  if (len > n) return 0;
  // Keeps the lead byte's payload bits: for len 3 the mask is 0x3F >> 2 = 0x0F.
  uint32_t cp = c & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void PutCodePoint(Sink* sink, uint32_t cp) {
  char b[4];
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    sink->Put(b, 1);
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    sink->Put(b, 2);
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    sink->Put(b, 3);
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    sink->Put(b, 4);
  }
}

}  // namespace

size_t JsonQuote(const char* utf8, size_t n, char* out, size_t out_size) {
  Sink sink{out, out_size};
  sink.Put('"');
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', static_cast<char>(c)};
      sink.Put(esc, 2);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      sink.Put(esc, 6);
      ++i;
    } else {
      size_t len = Utf8SequenceLength(s + i, n - i);
      if (len == 0) {
        sink.Put("\\ufffd", 6);
        ++i;
      } else {
        sink.Put(utf8 + i, len);
        i += len;
      }
    }
  }
  sink.Put('"');
  sink.End();
  return sink.used;
}

size_t JsonUtf8FromWide(const WCHAR* text, size_t n, char* out, size_t out_size) {
  Sink sink{out, out_size};
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    PutCodePoint(&sink, cp);
  }
  sink.End();
  return sink.used;
}
