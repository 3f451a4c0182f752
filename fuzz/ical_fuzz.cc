// iCalendar objects read from any bytes: the first byte picks the object
// and the byte order (even: wire form over a buffer stream, odd: file form
// over a file stream); the rest is its serialised form. A read never crashes
// or reads out of bounds; an object that reads back whole writes a form that
// reads again into an equal object with the same bytes, and its text
// writer runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/stream.h"
#include "messages/ical_component.h"
#include "messages/ical_property.h"
#include "messages/ical_rrule.h"

namespace {

// Reads from the bytes through the chosen stream; true when it succeeded.
template <typename Read>
bool ReadFrom(bool file, const uint8_t* data, size_t size, Read read) {
  if (!file) {
    NuvBufferStream s(static_cast<const void*>(data), static_cast<int32_t>(size));
    return read(s) == 0;
  }
  // An in-memory file: the file form without touching the disk. Every
  // object needs some bytes, so an empty input has nothing to read.
  if (size == 0) return false;
  std::vector<uint8_t> copy(data, data + size);
  FILE* f = fmemopen(copy.data(), size, "rb");
  if (!f) return false;
  NuvFileStream s(f);
  bool ok = read(s) == 0;
  std::fclose(f);
  return ok;
}

template <typename Write>
std::vector<uint8_t> Written(Write write) {
  NuvBufferStream counter(static_cast<void*>(nullptr), NuvBufferStream::kMeasureCapacity);
  if (write(counter) != 0) abort();
  std::vector<uint8_t> out(static_cast<size_t>(counter.position()));
  NuvBufferStream s(out.data(), static_cast<int32_t>(out.size()));
  if (write(s) != 0 || s.position() != counter.position()) abort();
  return out;
}

template <typename Write>
void WriteTextOf(Write write) {
  std::vector<uint8_t> out(1 << 16);
  NuvBufferStream s(out.data(), static_cast<int32_t>(out.size()));
  write(s);
}

// Reads T, and when it reads, writes it and reads that again into an equal T.
template <typename T, typename Make, typename Read, typename Write, typename Equal, typename Text>
void RoundTrip(bool file, const uint8_t* data, size_t size, Make make, Read read, Write write, Equal equal,
               Text text) {
  std::unique_ptr<T> a(make());
  if (!ReadFrom(file, data, size, [&](NuvStream& s) { return read(*a, s); })) return;
  text(*a);
  std::vector<uint8_t> bytes = Written([&](NuvStream& s) { return write(*a, s); });
  std::unique_ptr<T> b(make());
  if (!ReadFrom(false, bytes.data(), bytes.size(), [&](NuvStream& s) { return read(*b, s); })) abort();
  if (!equal(*a, *b)) abort();
  // Equality skips some members (DESCRIPTION); the bytes show any loss.
  if (Written([&](NuvStream& s) { return write(*b, s); }) != bytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const int pick = data[0] >> 1;
  const bool file = data[0] & 1;
  ++data;
  --size;
  auto text = [](const auto& p) { WriteTextOf([&](NuvStream& s) { return p.WriteText(s); }); };

  switch (pick % 5) {
    case 0:
      RoundTrip<NuvICalAppointment>(
          file, data, size, [] { return new NuvICalAppointment(); },
          [](NuvICalAppointment& c, NuvStream& s) { return c.Deserialize(s); },
          [](const NuvICalAppointment& c, NuvStream& s) { return c.Serialize(s); },
          [](const NuvICalAppointment& a, const NuvICalAppointment& b) { return IsEqualComponent(a, b); }, text);
      break;
    case 1:
      RoundTrip<NuvICalExceptionList>(
          file, data, size, [] { return new NuvICalExceptionList(); },
          [](NuvICalExceptionList& l, NuvStream& s) { return l.Deserialize(s, 6); },
          [](const NuvICalExceptionList& l, NuvStream& s) { return l.Serialize(s, 6); },
          [](const NuvICalExceptionList& a, const NuvICalExceptionList& b) { return a.IsEqual(b); },
          [](const NuvICalExceptionList&) {});
      break;
    case 2:
      RoundTrip<NuvICalRRuleProperty>(
          file, data, size, [] { return new NuvICalRRuleProperty(); },
          [](NuvICalRRuleProperty& r, NuvStream& s) { return r.Deserialize(s, false); },
          [](const NuvICalRRuleProperty& r, NuvStream& s) { return r.Serialize(s, false); },
          [](const NuvICalRRuleProperty& a, const NuvICalRRuleProperty& b) { return a.IsEqualWithParameters(b); },
          text);
      break;
    case 3:
      RoundTrip<NuvICalDateTimeListProperty>(
          file, data, size, [] { return new NuvICalDateTimeListProperty(true); },
          [](NuvICalDateTimeListProperty& l, NuvStream& s) { return l.Deserialize(s, false); },
          [](const NuvICalDateTimeListProperty& l, NuvStream& s) { return l.Serialize(s, false); },
          [](const NuvICalDateTimeListProperty& a, const NuvICalDateTimeListProperty& b) {
            return a.IsEqualWithParameters(b);
          },
          text);
      break;
    default:
      RoundTrip<NuvICalTextListProperty>(
          file, data, size, [] { return new NuvICalTextListProperty(); },
          [](NuvICalTextListProperty& l, NuvStream& s) { return l.Deserialize(s, false); },
          [](const NuvICalTextListProperty& l, NuvStream& s) { return l.Serialize(s, false); },
          [](const NuvICalTextListProperty& a, const NuvICalTextListProperty& b) {
            return a.IsEqualWithParameters(b);
          },
          text);
      break;
  }
  return 0;
}
