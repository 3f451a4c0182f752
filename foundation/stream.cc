/*
 * Moves bools, characters, 16- and 32-bit integers and byte blocks to and from memory or a C file.
 * The memory stream tests the room first, then shifts bytes at its position and advances, so a
 * refused operation leaves the position where it was. The file stream sends its integers through
 * two little-endian helpers and passes each result through Counted or Written. Those two maintain
 * a cached position and end that BytesLeft fills by seeking, that reads advance and that writes
 * discard.
 */
#include "foundation/stream.h"

#include <cstring>

#include "foundation/trace.h"

namespace {
void LogWriteOff(const char* op) {
  TraceLog(nullptr, 2, -1, "NuvBufferStream::Write(%s) - Trying to write off the end of the buffer\n", op);
}
void LogReadOff(const char* op) {
  TraceLog(nullptr, 2, -1, "NuvBufferStream::Read(%s) - Trying to read off the end of the buffer\n", op);
}
}  // namespace

// ---- NuvBufferStream ------------------------------------------------------

bool NuvBufferStream::HasRoom(int32_t n) const {
  // The subtraction is done in 64 bits, so a position set beyond the capacity gives a negative
  // room and not a wrapped one. With capacity 10 and position 8 the room is 2: n = 2 fits, n = 3
  // does not. A negative n is refused because the casts to size_t would make it huge.
  int64_t room = static_cast<int64_t>(capacity_) - position_;
  return n >= 0 && room >= n;
}

int64_t NuvBufferStream::BytesLeft() const {
  int64_t room = static_cast<int64_t>(capacity_) - position_;
  // Clamped to 0 because CountFits takes a negative result to mean unknown and would then accept a
  // count of any size.
  return room < 0 ? 0 : room;
}

bool NuvBufferStream::Write(bool value) {
  if (!HasRoom(1)) return LogWriteOff("bool"), false;
  // Without a buffer only the position moves, so position() after a measuring pass is the size of
  // the message.
  if (buffer_) buffer_[position_] = value ? 1 : 0;
  position_ += 1;
  return true;
}

bool NuvBufferStream::Write(char value) {
  if (!HasRoom(1)) return LogWriteOff("char"), false;
  if (buffer_) buffer_[position_] = static_cast<uint8_t>(value);
  position_ += 1;
  return true;
}

bool NuvBufferStream::Write(int16_t value) {
  if (!HasRoom(2)) return LogWriteOff("short"), false;
  if (buffer_) {
    // Shifting an unsigned copy keeps the sign out of the bytes: -2 becomes 0xFFFE and is stored
    // as FF FE.
    uint16_t v = static_cast<uint16_t>(value);
    buffer_[position_] = static_cast<uint8_t>(v >> 8);
    buffer_[position_ + 1] = static_cast<uint8_t>(v);
  }
  position_ += 2;
  return true;
}

bool NuvBufferStream::Write(int32_t value) {
  if (!HasRoom(4)) return LogWriteOff("int"), false;
  if (buffer_) {
    uint32_t v = static_cast<uint32_t>(value);
    buffer_[position_] = static_cast<uint8_t>(v >> 24);
    buffer_[position_ + 1] = static_cast<uint8_t>(v >> 16);
    buffer_[position_ + 2] = static_cast<uint8_t>(v >> 8);
    buffer_[position_ + 3] = static_cast<uint8_t>(v);
  }
  position_ += 4;
  return true;
}

bool NuvBufferStream::Write(const void* bytes, int32_t count) {
  // Null succeeds whatever the count and does not move the position, so a block is measured only
  // when its pointer is not null.
  if (!bytes) return true;
  if (!HasRoom(count)) return false;
  if (buffer_ && count > 0) std::memcpy(buffer_ + position_, bytes, static_cast<size_t>(count));
  position_ += count;
  return true;
}

bool NuvBufferStream::Read(bool* value) {
  // Reading needs real bytes, so a null buffer fails here although the writes accept it. *value is
  // untouched on failure.
  if (!HasRoom(1) || !buffer_) return LogReadOff("bool"), false;
  *value = buffer_[position_] != 0;
  position_ += 1;
  return true;
}

bool NuvBufferStream::Read(char* value) {
  if (!HasRoom(1) || !buffer_) return LogReadOff("char"), false;
  *value = static_cast<char>(buffer_[position_]);
  position_ += 1;
  return true;
}

bool NuvBufferStream::Read(int16_t* value) {
  // The bytes FF FE combine to 65534 as an int, which the cast narrows back to -2.
  if (!HasRoom(2) || !buffer_) return LogReadOff("short"), false;
  *value = static_cast<int16_t>((buffer_[position_] << 8) | buffer_[position_ + 1]);
  position_ += 2;
  return true;
}

bool NuvBufferStream::Read(int32_t* value) {
  if (!HasRoom(4) || !buffer_) return LogReadOff("int"), false;
  // Each shifted byte is widened to uint32_t first, since a leading byte of 0x80 or more shifted
  // by 24 would overflow an int.
  const uint8_t* p = buffer_ + position_;
  *value = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | p[3]);
  position_ += 4;
  return true;
}

bool NuvBufferStream::Read(void* bytes, int32_t count) {
  if (!bytes) return true;
  // A read of zero bytes succeeds even without a buffer.
  if (!HasRoom(count) || (!buffer_ && count > 0)) return false;
  if (count > 0) std::memcpy(bytes, buffer_ + position_, static_cast<size_t>(count));
  position_ += count;
  return true;
}

// ---- NuvFileStream --------------------------------------------------------

namespace {
// Lowest byte first: 0x0102 with width 2 goes out as 02 01. The width must not exceed 4, the size
// of b.
bool PutLittle(FILE* f, uint32_t v, int width) {
  uint8_t b[4];
  for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return f && std::fwrite(b, 1, static_cast<size_t>(width), f) == static_cast<size_t>(width);
}
// Reverses PutLittle. *v is set only after a full read, so callers keep their old value on a short
// one.
bool GetLittle(FILE* f, uint32_t* v, int width) {
  uint8_t b[4];
  if (!f || std::fread(b, 1, static_cast<size_t>(width), f) != static_cast<size_t>(width)) return false;
  uint32_t x = 0;
  for (int i = 0; i < width; ++i) x |= static_cast<uint32_t>(b[i]) << (8 * i);
  *v = x;
  return true;
}
}  // namespace

// A position of -1 means nothing has been measured and stays so. After a failure the position
// equals the end, BytesLeft gives 0 and CountFits refuses every count above 0.
bool NuvFileStream::Counted(bool ok, int64_t n) {
  // A failed read may still have consumed bytes: count the file as used up.
  if (position_ >= 0) position_ = ok ? position_ + n : end_;
  return ok;
}

// Even a failed write may have moved the file or its end, so the next BytesLeft has to measure
// again.
bool NuvFileStream::Written(bool ok) {
  position_ = -1;
  return ok;
}

bool NuvFileStream::Write(bool value) { return Written(PutLittle(file_, value ? 1 : 0, 1)); }
bool NuvFileStream::Write(char value) { return Written(PutLittle(file_, static_cast<uint8_t>(value), 1)); }
bool NuvFileStream::Write(int16_t value) { return Written(PutLittle(file_, static_cast<uint16_t>(value), 2)); }
bool NuvFileStream::Write(int32_t value) { return Written(PutLittle(file_, static_cast<uint32_t>(value), 4)); }

bool NuvFileStream::Write(const void* bytes, int32_t count) {
  if (!bytes) return true;
  if (count < 0 || !file_) return false;
  // A count of 0 compares 0 with 0 and succeeds, but still drops the cached position.
  return Written(std::fwrite(bytes, 1, static_cast<size_t>(count), file_) == static_cast<size_t>(count));
}

bool NuvFileStream::Read(bool* value) {
  uint32_t v = 0;
  if (!Counted(GetLittle(file_, &v, 1), 1)) return false;
  *value = v != 0;
  return true;
}
bool NuvFileStream::Read(char* value) {
  uint32_t v = 0;
  if (!Counted(GetLittle(file_, &v, 1), 1)) return false;
  *value = static_cast<char>(v);
  return true;
}
bool NuvFileStream::Read(int16_t* value) {
  uint32_t v = 0;
  if (!Counted(GetLittle(file_, &v, 2), 2)) return false;
  *value = static_cast<int16_t>(v);
  return true;
}
bool NuvFileStream::Read(int32_t* value) {
  uint32_t v = 0;
  if (!Counted(GetLittle(file_, &v, 4), 4)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool NuvFileStream::Read(void* bytes, int32_t count) {
  if (!bytes) return true;
  if (count < 0 || !file_) return false;
  return Counted(std::fread(bytes, 1, static_cast<size_t>(count), file_) == static_cast<size_t>(count), count);
}

int64_t NuvFileStream::BytesLeft() const {
  if (!file_) return -1;
  if (position_ < 0) {
    // Measures by seeking to the end and back, so the caller continues at the same offset. The
    // cache is stored only after both seeks worked; otherwise position_ stays negative and the
    // next call tries again.
    long here = std::ftell(file_);
    if (here < 0 || std::fseek(file_, 0, SEEK_END) != 0) return -1;
    long end = std::ftell(file_);
    if (std::fseek(file_, here, SEEK_SET) != 0 || end < here) return -1;
    end_ = end;
    position_ = here;
  }
  // A 100-byte file first asked at offset 20 gives 80, and 76 after a 4-byte read, with no further
  // seek.
  return end_ - position_;
}
