/*
 * Formats printf-style text into a byte buffer, with 16-bit strings converted to the device code
 * page on the way. DeviceVsnprintf parses a conversion into a Spec and a Length, takes the
 * argument and passes it to a Put function, which sends padding and characters to one Sink. The
 * Sink stores what fits but counts everything, so the result is the full length even when the text
 * was cut or no buffer was given.
 */
#include "platform/format.h"

#include <climits>
#include <cstdint>

#include "platform/code_page.h"
#include "platform/types.h"

namespace {

// Writes what fits (leaving room for the NUL) and counts everything.
class Sink {
 public:
  Sink(char* out, size_t size) : out_(out), size_(size) {}
  void Put(char c) {
    // Written as pos_ + 1 so that the last byte stays free for the terminator and a size of 0
    // stores nothing.
    if (out_ && pos_ + 1 < size_) out_[pos_] = c;
    ++pos_;
  }
  void Repeat(char c, size_t n) {
    while (n-- > 0) Put(c);
  }
  void Finish() {
    // After a cut, pos_ lies beyond the buffer and the terminator takes the last byte: "hello"
    // with size 4 leaves "hel" and a length of 5.
    if (out_ && size_ > 0) out_[pos_ < size_ ? pos_ : size_ - 1] = '\0';
  }
  size_t length() const { return pos_; }

 private:
  char* out_;
  size_t size_;
  size_t pos_ = 0;
};

enum class Length { kDefault, kShort, kLong, kLongLong };

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  size_t width = 0;
  long precision = -1;  // -1: none
};

// Widths and precisions beyond this are taken as this; keeps the counts sane.
constexpr long kMaxField = 1L << 20;

// Reads digits and moves *p past them, even those beyond the limit. No digits give 0, so "%.s" has
// precision 0. Growth stops once v reaches kMaxField, which keeps the multiplication from
// overflowing.
long ReadField(const char** p) {
  long v = 0;
  while (**p >= '0' && **p <= '9') {
    if (v < kMaxField) v = v * 10 + (**p - '0');
    ++*p;
  }
  return v < kMaxField ? v : kMaxField;
}

void PutPadded(Sink* sink, const Spec& spec, size_t len, bool before) {
  // Called on both sides of the text with opposite values of before; the comparison lets only one
  // of the two calls pad.
  if (spec.width > len && spec.left != before) sink->Repeat(' ', spec.width - len);
}

void PutNumber(Sink* sink, const Spec& spec, uint64_t magnitude, bool negative, bool is_signed, unsigned base,
               bool upper) {
  const char* digit_chars = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Filled from the last digit backwards; the longest case is 20 decimal digits of a 64-bit value.
  char digits[24];
  size_t n = 0;
  // Zero with an explicit precision of 0 prints no digits at all.
  if (magnitude != 0 || spec.precision != 0) {
    do {
      digits[n++] = digit_chars[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }
  char sign = 0;
  if (negative)
    sign = '-';
  else if (is_signed && spec.plus)
    sign = '+';
  else if (is_signed && spec.space)
    sign = ' ';
  size_t zeros = spec.precision > static_cast<long>(n) ? static_cast<size_t>(spec.precision) - n : 0;
  size_t len = n + zeros + (sign ? 1 : 0);
  size_t pad = spec.width > len ? spec.width - len : 0;
  // The zero flag turns padding into zeros after the sign: "%+06d" of 42 has 3 units to fill and
  // gives "+00042". A precision or left alignment cancels it: "%06.3d" of -5 gives "  -005".
  if (!spec.left && spec.zero && spec.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!spec.left) sink->Repeat(' ', pad);
  if (sign) sink->Put(sign);
  sink->Repeat('0', zeros);
  while (n > 0) sink->Put(digits[--n]);
  if (spec.left) sink->Repeat(' ', pad);
}

void PutNarrow(Sink* sink, const Spec& spec, const char* s) {
  if (!s) s = "(null)";
  size_t n = 0;
  while ((spec.precision < 0 || static_cast<long>(n) < spec.precision) && s[n]) ++n;
  PutPadded(sink, spec, n, true);
  for (size_t i = 0; i < n; ++i) sink->Put(s[i]);
  PutPadded(sink, spec, n, false);
}

bool IsHighSurrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One device character from 16-bit text at s; advances past it (a surrogate
// pair is one character, and has no byte in the code page).
char NextNarrowChar(const WCHAR** s) {
  WCHAR c = *(*s)++;
  // Looking one unit ahead needs terminated text: after a lone high surrogate at the end, the next
  // unit is the NUL.
  if (IsHighSurrogate(c) && IsLowSurrogate(**s)) {
    ++*s;
    return '?';
  }
  unsigned char b;
  return DeviceCharToByte(c, &b) ? static_cast<char>(b) : '?';
}

void PutWide(Sink* sink, const Spec& spec, const WCHAR* s) {
  if (!s) return PutNarrow(sink, spec, nullptr);
  // Every device character is one byte, so the length is known before output.
  size_t n = 0;
  // The precision counts device characters, not 16-bit units, so a surrogate pair uses up one and
  // is never split.
  for (const WCHAR* q = s; *q && (spec.precision < 0 || static_cast<long>(n) < spec.precision); ++n)
    NextNarrowChar(&q);
  PutPadded(sink, spec, n, true);
  for (size_t i = 0; i < n; ++i) sink->Put(NextNarrowChar(&s));
  PutPadded(sink, spec, n, false);
}

void PutChar(Sink* sink, const Spec& spec, char c) {
  PutPadded(sink, spec, 1, true);
  sink->Put(c);
  PutPadded(sink, spec, 1, false);
}

}  // namespace

int DeviceVsnprintf(char* out, size_t size, const char* format, va_list args) {
  Sink sink(out, size);
  for (const char* p = format ? format : ""; *p; ++p) {
    if (*p != '%') {
      sink.Put(*p);
      continue;
    }
    const char* start = p++;
    Spec spec;
    for (;; ++p) {
      if (*p == '-')
        spec.left = true;
      else if (*p == '0')
        spec.zero = true;
      else if (*p == '+')
        spec.plus = true;
      else if (*p == ' ')
        spec.space = true;
      else
        break;
    }
    if (*p == '*') {
      ++p;
      // A negative width argument means left alignment: -8 acts like "-8" written in the format.
      long w = va_arg(args, int);
      if (w < 0) {
        spec.left = true;
        w = -w;
      }
      spec.width = static_cast<size_t>(w < kMaxField ? w : kMaxField);
    } else {
      spec.width = static_cast<size_t>(ReadField(&p));
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        long v = va_arg(args, int);
        // A negative precision argument counts as none given, which is different from 0.
        spec.precision = v < 0 ? -1 : (v < kMaxField ? v : kMaxField);
      } else {
        spec.precision = ReadField(&p);
      }
    }
    Length length = Length::kDefault;
    if (*p == 'h') {
      length = Length::kShort;
      ++p;
    } else if (*p == 'l') {
      ++p;
      length = Length::kLong;
      if (*p == 'l') {
        length = Length::kLongLong;
        ++p;
      }
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      length = Length::kLongLong;
      p += 3;
    }
    // For numbers a single 'l' changes nothing: "%ld" is read as a 32-bit int like "%d". It
    // matters only for characters and strings.
    const bool wide = length == Length::kLong;
    switch (*p) {
      case 'd':
      case 'i': {
        int64_t v;
        if (length == Length::kLongLong)
          v = va_arg(args, long long);
        else if (length == Length::kShort)
          v = static_cast<int16_t>(va_arg(args, int));
        else
          v = static_cast<int32_t>(va_arg(args, int));
        // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude
        // does not fit in int64_t.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        PutNumber(&sink, spec, magnitude, v < 0, true, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint64_t v;
        if (length == Length::kLongLong)
          v = va_arg(args, unsigned long long);
        else if (length == Length::kShort)
          v = static_cast<uint16_t>(va_arg(args, unsigned));
        else
          v = static_cast<uint32_t>(va_arg(args, unsigned));
        PutNumber(&sink, spec, v, false, false, *p == 'u' ? 10 : 16, *p == 'X');
        break;
      }
      case 'p': {
        Spec hex = spec;
        const long digits = static_cast<long>(2 * sizeof(void*));
        // Pads to the full pointer width, two digits a byte, in upper case and without "0x". As a
        // precision is now set, the zero flag has no effect.
        if (hex.precision < digits) hex.precision = digits;
        PutNumber(&sink, hex, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, false, 16, true);
        break;
      }
      case 'c':
        if (wide) {
          // The second unit ends the text for the look-ahead in NextNarrowChar. A NUL character is
          // still output and counted.
          WCHAR text[2] = {static_cast<WCHAR>(va_arg(args, int)), 0};
          const WCHAR* q = text;
          PutChar(&sink, spec, text[0] ? NextNarrowChar(&q) : '\0');
        } else {
          PutChar(&sink, spec, static_cast<char>(va_arg(args, int)));
        }
        break;
      case 's':
      case 'S':
        // 's' is narrow unless 'l' is given; 'S' is wide unless 'h' is given.
        if (wide || (*p == 'S' && length != Length::kShort))
          PutWide(&sink, spec, va_arg(args, const WCHAR*));
        else
          PutNarrow(&sink, spec, va_arg(args, const char*));
        break;
      case '%':
        sink.Put('%');
        break;
      default:
        // Not in the subset: copied as written, no argument taken.
        for (const char* q = start; q < p; ++q) sink.Put(*q);
        if (*p)
          sink.Put(*p);
        else
          --p;  // the format ended inside the conversion
        break;
    }
  }
  sink.Finish();
  // A result of size or more tells the caller that the text was cut.
  return sink.length() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(sink.length());
}

int DeviceSnprintf(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = DeviceVsnprintf(out, size, format, args);
  va_end(args);
  return n;
}
