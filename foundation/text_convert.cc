#include "foundation/text_convert.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/code_page.h"

namespace {

constexpr size_t kUnbounded = SIZE_MAX;

size_t Limit(int n) { return n < 0 ? kUnbounded : static_cast<size_t>(n); }

// ---- UTF-8 encoding -------------------------------------------------------

// Encoded bytes without the NUL; kUnbounded when an int cannot count them.
size_t EncodedLength(const WCHAR* text, size_t limit) {
  size_t bytes = 0;
  for (size_t i = 0; i < limit && text[i] != 0; ++i) {
    bytes += text[i] < 0x80 ? 1 : text[i] < 0x800 ? 2 : 3;
    if (bytes >= static_cast<size_t>(INT_MAX)) return kUnbounded;
  }
  return bytes;
}

void Encode(const WCHAR* text, size_t limit, char* out) {
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  for (size_t i = 0; i < limit && text[i] != 0; ++i) {
    unsigned c = text[i];
    if (c < 0x80) {
      *o++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  *o = 0;
}

// ---- UTF-8 decoding -------------------------------------------------------

bool IsHighSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// One sequence from p, with `left` bytes allowed. Any byte of 0x80 or more
// counts as a continuation byte. False for a bad lead byte, a missing
// continuation byte, a cut-off sequence or an overlong form.
bool ReadSequence(const unsigned char* p, size_t left, uint32_t* value, size_t* length) {
  uint32_t b = p[0];
  size_t len;
  uint32_t v;
  uint32_t least;
  if (b < 0x80) {
    *value = b;
    *length = 1;
    return true;
  }
  if ((b & 0xE0) == 0xC0) {
    len = 2, v = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, v = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, v = b & 0x07, least = 0x10000;
  } else {
    return false;
  }
  for (size_t k = 1; k < len; ++k) {
    if (k >= left || p[k] < 0x80) return false;
    v = (v << 6) | (p[k] & 0x3F);
  }
  if (v < least || v > 0x10FFFF) return false;
  *value = v;
  *length = len;
  return true;
}

// Decodes (writing only when out is set); false for invalid input. *units
// excludes the NUL.
bool Decode(const unsigned char* p, size_t limit, WCHAR* out, size_t* units) {
  size_t count = 0;
  auto put = [&](uint32_t u) {
    if (out) out[count] = static_cast<WCHAR>(u);
    ++count;
  };
  size_t i = 0;
  while (i < limit && p[i] != 0) {
    uint32_t v;
    size_t len;
    if (!ReadSequence(p + i, limit - i, &v, &len)) return false;
    i += len;
    if (IsHighSurrogate(v)) {
      // A pair written as two three-byte sequences, as the encoder does.
      uint32_t low;
      size_t len2;
      if (len != 3 || i >= limit || !ReadSequence(p + i, limit - i, &low, &len2) || len2 != 3 ||
          !IsLowSurrogate(low))
        return false;
      i += len2;
      put(v);
      put(low);
    } else if (IsLowSurrogate(v) || v == 0xFFFE || v == 0xFFFF) {
      return false;
    } else if (v >= 0x10000) {
      v -= 0x10000;
      put(0xD800 | (v >> 10));
      put(0xDC00 | (v & 0x3FF));
    } else {
      put(v);
    }
    if (count >= static_cast<size_t>(INT_MAX)) return false;
  }
  *units = count;
  return true;
}

}  // namespace

int WideToUtf8(const WCHAR* text, int n, char* out) {
  if (!text) return 0;
  size_t len = EncodedLength(text, Limit(n));
  if (len == kUnbounded) return 0;
  if (out) Encode(text, Limit(n), out);
  return static_cast<int>(len + 1);
}

int Utf8ToWide(const char* text, int n, WCHAR* out) {
  if (out) out[0] = 0;
  if (!text) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t units;
  // Check the whole text before writing, so that no part of it is output.
  if (!Decode(p, Limit(n), nullptr, &units)) return 0;
  if (out) {
    Decode(p, Limit(n), out, &units);
    out[units] = 0;
  }
  return static_cast<int>(units + 1);
}

int Utf8CompleteLength(const char* text, int n) {
  if (!text) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t len = 0;
  for (size_t limit = Limit(n); len < limit && p[len] != 0 && len < static_cast<size_t>(INT_MAX);) ++len;
  // Walks the sequences by their lead bytes, as the decoder does (a byte
  // after a lead counts as a continuation byte whatever its top bits).
  size_t i = 0;
  size_t last = len;  // start of the last whole sequence
  while (i < len) {
    size_t want = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : p[i] >= 0xC0 ? 2 : 1;
    if (len - i < want) {
      len = i;  // cut inside this sequence
      break;
    }
    last = i;
    i += want;
  }
  // A high surrogate in its three-byte form at the end has lost its low half.
  if (last < len && len - last == 3 && (p[last] & 0x0F) == 0x0D && (p[last + 1] & 0x30) == 0x20 &&
      p[last] >= 0xE0 && p[last] < 0xF0)
    return static_cast<int>(last);
  return static_cast<int>(len);
}

int WideToUtf8Length(const WCHAR* text, int n) {
  int bytes = WideToUtf8(text, n, nullptr);
  return bytes > 0 ? bytes - 1 : 0;
}

int Utf8ToWideLength(const char* text, int n) {
  int units = Utf8ToWide(text, n, nullptr);
  return units > 0 ? units - 1 : 0;
}

char* WideToUtf8Alloc(const WCHAR* text, int n) {
  int bytes = WideToUtf8(text, n, nullptr);
  if (bytes <= 0) return nullptr;
  char* out = new (std::nothrow) char[static_cast<size_t>(bytes)];
  if (out) WideToUtf8(text, n, out);
  return out;
}

WCHAR* Utf8ToWideAlloc(const char* text, int n) {
  if (!text) return nullptr;
  int units = Utf8ToWide(text, n, nullptr);
  WCHAR* out = new (std::nothrow) WCHAR[units > 0 ? static_cast<size_t>(units) : 1];
  if (!out) return nullptr;
  out[0] = 0;
  if (units > 0) Utf8ToWide(text, n, out);
  return out;
}

bool Utf8ToWideBuffer(const char* text, int n, WCHAR* out) {
  if (!text || !out) return false;
  return Utf8ToWide(text, n, out) > 0;
}

bool WideToCodePage(char* out, const WCHAR* text, size_t out_size, char replacement) {
  if (!out || !text) return false;
  size_t pos = 0;
  for (; *text != 0 && pos < out_size; ++text) {
    const WCHAR one[2] = {*text, 0};
    char bytes[kDeviceMbCurMax];
    size_t got = DeviceWcsToMbs(bytes, one, sizeof bytes);
    if (got == static_cast<size_t>(-1) || got == 0) {
      bytes[0] = replacement;
      got = 1;
    }
    if (got > out_size - pos) {
      out[pos] = 0;
      return false;
    }
    std::memcpy(out + pos, bytes, got);
    pos += got;
  }
  return true;
}

// ---- Mail address splitter ------------------------------------------------

namespace {

// Reads an address text as the splitter sees it: comment depth (parentheses
// outside quotes), the quoted state (double quotes at depth 0) and backslash
// escapes at depth 0.
class AddressReader {
 public:
  enum Kind { kEnd, kPlain, kEscaped, kQuote, kComment };

  explicit AddressReader(const char* p) : p_(p) {}

  const char* position() const { return p_; }
  bool quoted() const { return quoted_; }

  // The next piece; for kPlain and kEscaped *c is its character (0 for a
  // backslash that ends the text, which is never read past).
  Kind Next(char* c) {
    if (*p_ == 0) return kEnd;
    char ch = *p_++;
    if (ch == '\\' && depth_ == 0) {
      *c = *p_;
      if (*p_ != 0) ++p_;
      return kEscaped;
    }
    if (ch == '"' && depth_ == 0) {
      quoted_ = !quoted_;
      return kQuote;
    }
    if (!quoted_ && ch == '(') {
      ++depth_;
      return kComment;
    }
    if (!quoted_ && ch == ')' && depth_ > 0) {
      --depth_;
      return kComment;
    }
    if (depth_ > 0) return kComment;
    *c = ch;
    return kPlain;
  }

 private:
  const char* p_;
  int depth_ = 0;
  bool quoted_ = false;
};

const char* FindOpeningBracket(const char* input) {
  AddressReader r(input);
  for (;;) {
    const char* here = r.position();
    char c;
    AddressReader::Kind k = r.Next(&c);
    if (k == AddressReader::kEnd) return nullptr;
    if (k == AddressReader::kPlain && c == '<' && !r.quoted()) return here;
  }
}

// Drops trailing blanks and control characters and terminates.
void Finish(char* out, size_t n) {
  while (n > 0 && static_cast<unsigned char>(out[n - 1]) <= 32) --n;
  out[n] = 0;
}

}  // namespace

void SplitMailAddress(const char* input, char* display_name, char* address) {
  if (display_name) *display_name = 0;
  if (address) *address = 0;
  if (!input || !display_name || !address) return;

  const char* bracket = FindOpeningBracket(input);
  size_t n = 0;
  if (bracket) {
    // Quote marks and escaping backslashes go, the text they guard stays.
    AddressReader r(input);
    char c;
    while (r.position() < bracket) {
      AddressReader::Kind k = r.Next(&c);
      if ((k == AddressReader::kPlain || k == AddressReader::kEscaped) && c != 0) display_name[n++] = c;
    }
  }
  Finish(display_name, n);

  // The address keeps quote marks and escapes as written.
  AddressReader r(bracket ? bracket + 1 : input);
  n = 0;
  for (;;) {
    char c;
    AddressReader::Kind k = r.Next(&c);
    if (k == AddressReader::kEnd) break;
    if (k == AddressReader::kPlain) {
      if (c == '>' && !r.quoted()) break;
      address[n++] = c;
    } else if (k == AddressReader::kEscaped) {
      address[n++] = '\\';
      if (c != 0) address[n++] = c;
    } else if (k == AddressReader::kQuote) {
      address[n++] = '"';
    }
  }
  Finish(address, n);
}
