/*
 * Pins down how NuvCharVector holds bytes, converts them to and from wide text, and travels
 * through a stream. Two NULs matter throughout: the text conversions store a NUL that is part of
 * size(), while a further hidden one sits just past the counted bytes. Serialised data goes
 * through a buffer stream, which puts integers high byte first, or a file stream, which puts them
 * low byte first, and the tables run through both. Stream failures must give the same error code
 * and leave a filled vector as it was. The trace tests share the process-wide trace state, so
 * their fixture opens and closes it around each test.
 */
#include "foundation/char_vector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/hub.h"
#include "foundation/trace.h"
#include "support/device_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies just the counted bytes, so a NUL that shows up in a comparison is one that size()
// includes. An empty vector has null data and gives an empty result.
Bytes Held(const NuvCharVector& v) {
  if (!v.data()) return {};
  return Bytes(v.data(), v.data() + v.size());
}

// The hidden NUL after the counted bytes.
void ExpectTerminated(const NuvCharVector& v) {
  // An empty vector has no allocation, so there is no terminator to look at.
  if (v.data()) {
    EXPECT_EQ(v.data()[v.size()], 0) << "no NUL after the bytes";
  }
}

// Passes the length explicitly, so NULs inside the string are kept. An empty string leaves the
// vector with null data, which the golden tables rely on for their empty rows.
void Fill(NuvCharVector* v, const std::string& bytes) {
  ASSERT_TRUE(v->Assign(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// A file stream over a temporary file, with the bytes written so far.
class TempFile {
 public:
  // The file has no name to clean up: tmpfile() removes it when it is closed.
  TempFile() : f_(std::tmpfile()) {}
  ~TempFile() {
    if (f_) std::fclose(f_);
  }
  FILE* get() const { return f_; }
  // Rewinding first pushes out what is still buffered and starts the read at byte 0. The position
  // is left at the end, so call this after the last write.
  Bytes Contents() const {
    Bytes out;
    std::rewind(f_);
    // An int, because a data byte of 0xFF must stay distinct from EOF.
    int c;
    while ((c = std::fgetc(f_)) != EOF) out.push_back(static_cast<uint8_t>(c));
    return out;
  }
  // Swaps in a new file holding the given bytes, positioned at the first one. A pointer taken from
  // get() earlier is dead afterwards, so a stream must be built after this call.
  void Reset(const Bytes& b) {
    std::fclose(f_);
    f_ = std::tmpfile();
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f_);
    std::rewind(f_);
  }

 private:
  FILE* f_;
};

// ---- assignment ---------------------------------------------------------------

TEST(CharVector, StartsEmpty) {
  NuvCharVector v;
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_TRUE(v.empty());
}

TEST(CharVector, AssignCopiesExactlyTheBytes) {
  NuvCharVector v;
  const char raw[] = {'a', 0, 'b'};
  ASSERT_TRUE(v.Assign(raw, 3));
  EXPECT_EQ(Held(v), (Bytes{'a', 0, 'b'}));
  ExpectTerminated(v);

  // From its own bytes: the copy is made before the old data goes.
  ASSERT_TRUE(v.Assign(v.data() + 2, 1));
  EXPECT_EQ(Held(v), (Bytes{'b'}));

  // Zero length and a null source both succeed and drop the old bytes. The refill in between gives
  // the null case something to clear.
  EXPECT_TRUE(v.Assign(raw, 0));
  EXPECT_EQ(v.data(), nullptr);
  Fill(&v, "x");
  EXPECT_TRUE(v.Assign(nullptr, 5));
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.size(), 0u);
}

TEST(CharVector, AssignUtf8) {
  const struct {
    const char* name;
    std::u16string wide;
    // Counts UTF-16 units, not output bytes; -1 takes the text up to its NUL. With "abc" and 2 the
    // result is "ab" plus NUL, so size() is 3.
    int n;
    // Includes the counted NUL, so an empty text gives one byte and not an empty vector.
    Bytes want;
  } cases[] = {
      {"A umlaut", u"\u00C4", -1, {0xC3, 0x84, 0x00}},
      {"empty text", u"", -1, {0x00}},
      {"counted", u"abc", 2, {'a', 'b', 0x00}},
      {"euro", u"\u20AC", -1, {0xE2, 0x82, 0xAC, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NuvCharVector v;
    Fill(&v, "old");
    ASSERT_TRUE(v.AssignUtf8(c.wide.c_str(), c.n));
    EXPECT_EQ(Held(v), c.want);
    ExpectTerminated(v);
  }
  NuvCharVector v;
  Fill(&v, "keep");
  // A null text is an error here and keeps the old bytes, unlike Assign, where null clears the
  // vector and succeeds.
  EXPECT_FALSE(v.AssignUtf8(nullptr, -1));
  EXPECT_EQ(Held(v), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(CharVector, AssignCodePage) {
  const struct {
    const char* name;
    std::u16string wide;
    // Limits the UTF-16 units read, before any conversion. The emoji is a surrogate pair, so it
    // counts as two units and turns into two question marks.
    size_t max_chars;
    Bytes want;
  } cases[] = {
      {"ascii", u"abc", 100, {'a', 'b', 'c', 0}},
      {"euro and e acute", u"\u20AC\u00E9", 100, {0x80, 0xE9, 0}},
      {"empty", u"", 100, {0}},
      {"cut at max", u"abcd", 2, {'a', 'b', 0}},
      {"max of zero", u"abcd", 0, {0}},
      // Characters without a mapping become "?" instead of losing the text.
      {"CJK", std::u16string{u'a', 0x4E2D, u'b'}, 100, {'a', '?', 'b', 0}},
      {"emoji", std::u16string{0xD83D, 0xDE00}, 100, {'?', '?', 0}},
      {"hole", u"\u0081", 100, {'?', 0}},
      {"cut before the unmappable", std::u16string{u'a', 0x4E2D}, 1, {'a', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NuvCharVector v;
    Fill(&v, "old");
    ASSERT_TRUE(v.AssignCodePage(c.wide.c_str(), c.max_chars));
    EXPECT_EQ(Held(v), c.want);
    ExpectTerminated(v);
    // Where the limit covers the whole text, the call without a limit must give the same bytes.
    // The cut rows are skipped, since their results would differ.
    if (c.max_chars >= c.wide.size()) {
      NuvCharVector whole;
      ASSERT_TRUE(whole.AssignCodePage(c.wide.c_str()));
      EXPECT_EQ(Held(whole), c.want);
    }
  }
  NuvCharVector v;
  Fill(&v, "keep");
  // Null succeeds and changes nothing, so a true result does not prove that the vector holds the
  // new text.
  EXPECT_TRUE(v.AssignCodePage(nullptr));
  EXPECT_TRUE(v.AssignCodePage(nullptr, 4));
  EXPECT_EQ(Held(v), (Bytes{'k', 'e', 'e', 'p'}));
}

// Callers may pass a fixed-width field that has no terminator. The array has exactly three units,
// so looking for a NUL before checking the limit would read past its end.
TEST(CharVector, AssignCodePageReadsNoFurtherThanMaxChars) {
  // Exactly max_chars units and no NUL after them.
  std::unique_ptr<WCHAR[]> text(new WCHAR[3]{u'x', u'y', u'z'});
  NuvCharVector v;
  ASSERT_TRUE(v.AssignCodePage(text.get(), 3));
  EXPECT_EQ(Held(v), (Bytes{'x', 'y', 'z', 0}));
}

TEST(CharVector, ConvertToWideChar) {
  const struct {
    const char* name;
    std::string bytes;
    std::u16string want;
  } cases[] = {
      {"text", std::string("ab\0", 3), u"ab"},
      {"code page", std::string("\x80\xE9\0", 3), u"\u20AC\u00E9"},
      // Raw bytes without a NUL: the hidden NUL keeps the read in bounds.
      {"raw bytes", "hi", u"hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NuvCharVector v;
    Fill(&v, c.bytes);
    // The caller owns the returned array and must free it with delete[].
    std::unique_ptr<WCHAR[]> w(v.ConvertToWideChar());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w.get()), c.want);
  }
}

TEST(CharVector, ConvertToWideCharRefusals) {
  NuvCharVector v;
  EXPECT_EQ(v.ConvertToWideChar(), nullptr) << "empty";
  Fill(&v, std::string(1, '\0'));
  EXPECT_EQ(v.ConvertToWideChar(), nullptr) << "only a NUL";
  // The length of 3 takes in the literal's own NUL: 'a', 0x81, 0. One byte without a character
  // refuses the whole text; the part before it is not returned.
  Fill(&v, std::string("a\x81", 3));
  EXPECT_EQ(v.ConvertToWideChar(), nullptr) << "byte without a character";
}

// ---- serialised form ------------------------------------------------------------

enum class Order { kBig, kLittle };

// The order picks the stream class, as the vector itself is called the same way for both. The
// buffer holds 64 bytes, so longer test data needs a larger one. Failures use EXPECT because
// ASSERT cannot be used in a function that returns a value.
Bytes SerializeTo(Order order, const NuvCharVector& v, int version) {
  if (order == Order::kBig) {
    uint8_t buf[64];
    NuvBufferStream s(buf, sizeof buf);
    EXPECT_EQ(v.Serialize(s, version), 0);
    return Bytes(buf, buf + s.position());
  }
  TempFile f;
  NuvFileStream s(f.get());
  EXPECT_EQ(v.Serialize(s, version), 0);
  return f.Contents();
}

int DeserializeFrom(Order order, const Bytes& b, NuvCharVector* v, int version) {
  if (order == Order::kBig) {
    NuvBufferStream s(b.data(), static_cast<int32_t>(b.size()));
    return v->Deserialize(s, version);
  }
  TempFile f;
  // Must come before the stream is built, because it replaces the FILE that get() returns.
  f.Reset(b);
  NuvFileStream s(f.get());
  return v->Deserialize(s, version);
}

// One row serves both directions: writing held must give wire, and reading wire must give held
// back. Version 1 puts a presence byte in front of the size, and an empty vector is then that
// single 0 byte; the later versions here write a four-byte size of 0 instead.
struct GoldenCase {
  const char* name;
  std::string held;
  int version;
  Order order;
  Bytes wire;
};

// Written by hand from the layout: [presence (v1)] size bytes.
const GoldenCase kGolden[] = {
    {"v1 empty, wire", "", 1, Order::kBig, {0x00}},
    {"v1 empty, file", "", 1, Order::kLittle, {0x00}},
    {"v2 empty, wire", "", 2, Order::kBig, {0x00, 0x00, 0x00, 0x00}},
    {"v2 empty, file", "", 2, Order::kLittle, {0x00, 0x00, 0x00, 0x00}},
    {"v1 text, wire", std::string("ab\0", 3), 1, Order::kBig, {0x01, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 0x00}},
    {"v1 text, file", std::string("ab\0", 3), 1, Order::kLittle, {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00}},
    {"v2 text, wire", std::string("ab\0", 3), 2, Order::kBig, {0x00, 0x00, 0x00, 0x03, 'a', 'b', 0x00}},
    {"v2 text, file", std::string("ab\0", 3), 2, Order::kLittle, {0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00}},
    {"v6 raw, wire", "\x01\x02", 6, Order::kBig, {0x00, 0x00, 0x00, 0x02, 0x01, 0x02}},
    {"v6 raw, file", "\x01\x02", 6, Order::kLittle, {0x02, 0x00, 0x00, 0x00, 0x01, 0x02}},
};

TEST(CharVectorSerialize, GoldenBytesBothOrders) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    NuvCharVector v;
    Fill(&v, c.held);
    EXPECT_EQ(SerializeTo(c.order, v, c.version), c.wire);
  }
}

TEST(CharVectorDeserialize, GoldenBytesBothOrders) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    // A new vector per row matters: the empty forms do not clear the target, so a reused one would
    // still show the previous row's bytes.
    NuvCharVector v;
    ASSERT_EQ(DeserializeFrom(c.order, c.wire, &v, c.version), 0);
    EXPECT_EQ(Held(v), Bytes(c.held.begin(), c.held.end()));
    ExpectTerminated(v);
  }
}

TEST(CharVectorSerialize, FullStreamFailsWith2006) {
  NuvCharVector v;
  Fill(&v, std::string("ab\0", 3));
  // The full form takes 1 + 4 + 3 = 8 bytes. Capacity 0 fails at the presence byte, 1 at the size,
  // 4 one byte short of the size's end, and 7 at the last data byte.
  for (int32_t capacity : {0, 1, 4, 7}) {
    SCOPED_TRACE(capacity);
    uint8_t buf[8];
    NuvBufferStream s(buf, capacity);
    uint64_t before = OutOfMemoryHookCount();
    EXPECT_EQ(v.Serialize(s, 1), KIV_E_NO_MEMORY);
    // The count must rise by exactly one: the error is reported once, not again at each level it
    // passes through.
    EXPECT_EQ(OutOfMemoryHookCount(), before + 1) << "not passed through ReportError";
  }
  NuvCharVector empty;
  uint8_t buf[1];
  NuvBufferStream full(buf, 0);
  // Even an empty vector needs room: one byte in version 1 and four in version 2.
  EXPECT_EQ(empty.Serialize(full, 1), KIV_E_NO_MEMORY);
  EXPECT_EQ(empty.Serialize(full, 2), KIV_E_NO_MEMORY);
}

TEST(CharVectorSerialize, MeasuringCountsTheBytes) {
  NuvCharVector v;
  Fill(&v, std::string("abc\0", 4));
  // With a null buffer nothing is stored and just the position advances, which lets a caller learn
  // the length before allocating.
  NuvBufferStream s(static_cast<void*>(nullptr), NuvBufferStream::kMeasureCapacity);
  ASSERT_EQ(v.Serialize(s, 1), 0);
  // Presence byte, size field, then the four counted bytes including the NUL.
  EXPECT_EQ(s.position(), 1 + 4 + 4);
}

struct WireCase {
  const char* name;
  int version;
  Bytes wire;
};

// Reading an empty value succeeds without clearing the target. A caller that reuses a vector must
// empty it first, or it will take the old bytes for the ones just read.
TEST(CharVectorDeserialize, EmptyFormsLeaveTheVectorAlone) {
  const WireCase cases[] = {
      {"v1 presence 0", 1, {0x00}},
      {"v1 size 0", 1, {0x01, 0x00, 0x00, 0x00, 0x00}},
      {"v2 size 0", 2, {0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NuvCharVector v;
    Fill(&v, "abc");
    const char* before = v.data();
    EXPECT_EQ(DeserializeFrom(Order::kBig, c.wire, &v, c.version), 0);
    EXPECT_EQ(v.data(), before);
    EXPECT_EQ(Held(v), (Bytes{'a', 'b', 'c'}));
  }
}

TEST(CharVectorDeserialize, SmallerSizeReusesTheAllocation) {
  NuvCharVector v;
  Fill(&v, "0123456789");
  const char* before = v.data();
  ASSERT_EQ(DeserializeFrom(Order::kBig, {0x00, 0x00, 0x00, 0x03, 'x', 'y', 'z'}, &v, 2), 0);
  // Three bytes fit where ten were, so the same block is kept and the hidden NUL moves up to index
  // 3.
  EXPECT_EQ(v.data(), before);
  EXPECT_EQ(Held(v), (Bytes{'x', 'y', 'z'}));
  ExpectTerminated(v);
  // Larger than the current size again: a new allocation.
  ASSERT_EQ(DeserializeFrom(Order::kBig, {0x00, 0x00, 0x00, 0x04, 'a', 'b', 'c', 'd'}, &v, 2), 0);
  // Just the contents are compared here, since a new block may happen to get the old address.
  EXPECT_EQ(Held(v), (Bytes{'a', 'b', 'c', 'd'}));
  ExpectTerminated(v);
}

// Regression: text read from the wire without its NUL was not a C string.
TEST(CharVectorDeserialize, WireTextWithoutNulIsStillTerminated) {
  // The size stays 2, as the added NUL is not counted; it merely makes data() usable as a C
  // string.
  NuvCharVector v;
  ASSERT_EQ(DeserializeFrom(Order::kBig, {0x00, 0x00, 0x00, 0x02, 'h', 'i'}, &v, 2), 0);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_STREQ(v.data(), "hi");
}

// The size is checked against what the stream still holds before the vector is touched. The row
// claiming 3 bytes with 2 present shows why: 3 would fit into the block holding "keep", so reading
// first would overwrite it. Sizes with the top bit set, such as 0xFFFFFFFF, must be refused too.
TEST(CharVectorDeserialize, TruncatedAndAbsurdInputsAreRefused) {
  const WireCase cases[] = {
      {"nothing", 1, {}},
      {"presence only", 1, {0x01}},
      {"size cut off", 1, {0x01, 0x00, 0x00}},
      {"bytes cut off", 2, {0x00, 0x00, 0x00, 0x05, 'a', 'b'}},
      {"size one past the end", 2, {0x00, 0x00, 0x00, 0x03, 'a', 'b'}},
      {"absurd size", 2, {0x7F, 0xFF, 0xFF, 0xFF}},
      {"absurd size with some bytes", 1, {0x01, 0x40, 0x00, 0x00, 0x00, 'a', 'b', 'c'}},
      {"negative size", 2, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"most negative size", 2, {0x80, 0x00, 0x00, 0x00, 'a'}},
  };
  for (Order order : {Order::kBig, Order::kLittle}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (order == Order::kBig ? ", wire" : ", file"));
      // Works on a copy, because the same row is used again for the other order.
      Bytes wire = c.wire;
      // The file form has the size in the other byte order.
      size_t at = c.version == 1 ? 1 : 0;
      // Reverses the size field in place, so 00 00 00 05 becomes 05 00 00 00. In version 1 the
      // field starts after the presence byte. Rows too short to hold a full size are left as they
      // are.
      if (order == Order::kLittle && wire.size() >= at + 4) {
        std::swap(wire[at], wire[at + 3]);
        std::swap(wire[at + 1], wire[at + 2]);
      }
      NuvCharVector v;
      Fill(&v, "keep");
      const char* before = v.data();
      uint64_t hooks = OutOfMemoryHookCount();
      EXPECT_EQ(DeserializeFrom(order, wire, &v, c.version), KIV_E_NO_MEMORY);
      EXPECT_EQ(OutOfMemoryHookCount(), hooks + 1);
      // Refused before anything was freed or allocated.
      EXPECT_EQ(v.data(), before);
      EXPECT_EQ(Held(v), (Bytes{'k', 'e', 'e', 'p'}));
    }
  }
}

// ---- primitive serialisers ----------------------------------------------------

TEST(PrimitiveSerializers, BothOrdersAndBack) {
  const int32_t value = 0x01020304;
  const char ch = '\xA5';
  // Exactly one int and one char, so both the writing and the reading stream are used up after the
  // two calls.
  uint8_t buf[5];
  NuvBufferStream out(buf, sizeof buf);
  ASSERT_EQ(SerializeInt(&value, out, 6), 0);
  ASSERT_EQ(SerializeChar(&ch, out, 6), 0);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0x01, 0x02, 0x03, 0x04, 0xA5}));

  TempFile f;
  NuvFileStream fs(f.get());
  ASSERT_EQ(SerializeInt(&value, fs, 6), 0);
  ASSERT_EQ(SerializeChar(&ch, fs, 6), 0);
  EXPECT_EQ(f.Contents(), (Bytes{0x04, 0x03, 0x02, 0x01, 0xA5}));

  NuvBufferStream in(buf, sizeof buf);
  int32_t i = 0;
  char c = 0;
  ASSERT_EQ(DeserializeInt(&i, in, 6), 0);
  ASSERT_EQ(DeserializeChar(&c, in, 6), 0);
  EXPECT_EQ(i, value);
  EXPECT_EQ(c, ch);
  // All five bytes are consumed by now, so reading or writing even one more must fail.
  EXPECT_EQ(DeserializeChar(&c, in, 6), KIV_E_NO_MEMORY);
  EXPECT_EQ(DeserializeInt(&i, in, 6), KIV_E_NO_MEMORY);
  EXPECT_EQ(SerializeChar(&ch, in, 6), KIV_E_NO_MEMORY);
  EXPECT_EQ(SerializeInt(&value, in, 6), KIV_E_NO_MEMORY);
}

}  // namespace

// ---- trace lines ----------------------------------------------------------------

class CharVectorTrace : public ::testing::Test {
 protected:
  // The trace is shared by the whole process, so each test starts from the defaults and with its
  // own log file under root_.
  void SetUp() override {
    TraceSetDefaults(nullptr);
    TraceOpenFile(nullptr, "TovController.txt", -1, -1);
  }
  // Runs before root_ is destroyed, so the log is closed while its directory is still there, and
  // later tests do not inherit the settings.
  void TearDown() override {
    TraceClose(nullptr);
    TraceSetDefaults(nullptr);
  }
  // Lines may still sit in the trace buffer, so they are flushed before the file is read. A log
  // that cannot be opened gives an empty string, which makes the searches for expected lines fail.
  std::string Log() const {
    TraceFlushBuffer(nullptr);
    std::string text;
    if (FILE* f = std::fopen(root_.HostPath("TovController.txt").c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }
  TempDeviceRoot root_;
};

TEST_F(CharVectorTrace, SerialiseAndReadAreTracedAtLevel9) {
  NuvCharVector v;
  Fill(&v, "abc");
  uint8_t buf[16];
  NuvBufferStream out(buf, sizeof buf);
  ASSERT_EQ(v.Serialize(out, 2), 0);
  // Limited to the 7 bytes written, a size of four and three of data, so the unset rest of buf is
  // out of reach.
  NuvBufferStream in(buf, out.position());
  ASSERT_EQ(v.Deserialize(in, 2), 0);
  // Two bytes cannot hold the four-byte size. The failed read must still write its exit line, with
  // the error number in it.
  NuvBufferStream short_in(buf, 2);
  ASSERT_EQ(v.Deserialize(short_in, 2), KIV_E_NO_MEMORY);
  std::string log = Log();
  EXPECT_NE(log.find("NuvCharVector::Serialize -> Enter\n"), std::string::npos) << log;
  EXPECT_NE(log.find("NuvCharVector::Serialize -> Exit nErr 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("NuvCharVector::Deserialize -> Enter\n"), std::string::npos) << log;
  EXPECT_NE(log.find("NuvCharVector::Deserialize -> Exit nErr 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("NuvCharVector::Deserialize -> Exit nErr 2006\n"), std::string::npos) << log;
}

// The version 1 empty form is done after the presence byte and returns without an exit line. The
// Enter lines are checked as well, since an empty log would also contain no "Exit".
TEST_F(CharVectorTrace, EmptyVersion1FormsLogNoExitLine) {
  NuvCharVector v;
  uint8_t buf[4];
  NuvBufferStream out(buf, sizeof buf);
  ASSERT_EQ(v.Serialize(out, 1), 0);
  NuvBufferStream in(buf, out.position());
  ASSERT_EQ(v.Deserialize(in, 1), 0);
  std::string log = Log();
  EXPECT_NE(log.find("NuvCharVector::Serialize -> Enter\n"), std::string::npos) << log;
  EXPECT_NE(log.find("NuvCharVector::Deserialize -> Enter\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Exit"), std::string::npos) << log;
}

TEST_F(CharVectorTrace, ConvertToWideCharFailuresAreTracedAtLevel3) {
  TraceSetLevel(nullptr, -1, 3);
  NuvCharVector v;
  // A lone NUL converts to zero characters, which is logged as a failed conversion with the result
  // 0.
  Fill(&v, std::string(1, '\0'));
  EXPECT_EQ(v.ConvertToWideChar(), nullptr);
  // Three bytes are held, so fewer than two converted characters counts as a text cut short. That
  // is a different message from the one above, though both return null.
  Fill(&v, std::string("a\x81", 3));
  EXPECT_EQ(v.ConvertToWideChar(), nullptr);
  std::string log = Log();
  EXPECT_NE(log.find("NuvCharVector::ConvertToWideChar - mbstowcs failed 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("NuvCharVector::ConvertToWideChar - nLen < m_size -1\n"), std::string::npos) << log;
}
