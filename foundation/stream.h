// Serialisation streams. Every serialiser is written once against NuvStream
// and produces the wire form (NuvBufferStream: big-endian, over memory) or the
// file form (NuvFileStream: little-endian, over an open FILE*) depending on the
// stream it is given. Each operation returns true when done; a serialiser that
// gets false stops and returns 2006. A stream is used by one thread at a time.
//
// BytesLeft() tells how many bytes remain to be read (-1 when unknown), so
// that a reader can refuse a count read from input that the input cannot hold
// before it allocates anything.
#pragma once

#include <cstdint>
#include <cstdio>

class NuvStream {
 public:
  virtual ~NuvStream() = default;
  virtual bool Write(bool value) = 0;
  virtual bool Write(int16_t value) = 0;
  virtual bool Write(int32_t value) = 0;
  virtual bool Write(char value) = 0;
  virtual bool Write(const void* bytes, int32_t count) = 0;
  virtual bool Read(bool* value) = 0;
  virtual bool Read(int16_t* value) = 0;
  virtual bool Read(int32_t* value) = 0;
  virtual bool Read(char* value) = 0;
  virtual bool Read(void* bytes, int32_t count) = 0;
  virtual int64_t BytesLeft() const = 0;
};

// Typed helpers: a bare Write(x) picks an overload by C++ promotion rules,
// which is easy to get wrong for unsigned and 8-bit values.
inline bool WriteU8(NuvStream& s, uint8_t v) { return s.Write(static_cast<char>(v)); }
inline bool WriteI8(NuvStream& s, int8_t v) { return s.Write(static_cast<char>(v)); }
inline bool WriteU16(NuvStream& s, uint16_t v) { return s.Write(static_cast<int16_t>(v)); }
inline bool WriteI16(NuvStream& s, int16_t v) { return s.Write(v); }
inline bool WriteU32(NuvStream& s, uint32_t v) { return s.Write(static_cast<int32_t>(v)); }
inline bool WriteI32(NuvStream& s, int32_t v) { return s.Write(v); }
inline bool WriteBool(NuvStream& s, bool v) { return s.Write(v); }
inline bool WriteBytes(NuvStream& s, const void* p, int32_t n) { return s.Write(p, n); }

inline bool ReadU8(NuvStream& s, uint8_t* v) {
  char c;
  if (!s.Read(&c)) return false;
  *v = static_cast<uint8_t>(c);
  return true;
}
inline bool ReadI8(NuvStream& s, int8_t* v) {
  char c;
  if (!s.Read(&c)) return false;
  *v = static_cast<int8_t>(c);
  return true;
}
inline bool ReadU16(NuvStream& s, uint16_t* v) {
  int16_t x;
  if (!s.Read(&x)) return false;
  *v = static_cast<uint16_t>(x);
  return true;
}
inline bool ReadI16(NuvStream& s, int16_t* v) { return s.Read(v); }
inline bool ReadU32(NuvStream& s, uint32_t* v) {
  int32_t x;
  if (!s.Read(&x)) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}
inline bool ReadI32(NuvStream& s, int32_t* v) { return s.Read(v); }
inline bool ReadBool(NuvStream& s, bool* v) { return s.Read(v); }
inline bool ReadBytes(NuvStream& s, void* p, int32_t n) { return s.Read(p, n); }

// True when a count read from input is possible: not negative and no larger
// than what the stream still holds (when it knows).
inline bool CountFits(const NuvStream& s, int64_t count) {
  if (count < 0) return false;
  int64_t left = s.BytesLeft();
  return left < 0 || count <= left;
}

// Over a caller's buffer, integers big-endian. A null buffer counts bytes
// only (size measuring), with the same room checks against the capacity.
class NuvBufferStream : public NuvStream {
 public:
  // Capacity used when measuring a message.
  static constexpr int32_t kMeasureCapacity = 104857600;

  NuvBufferStream(void* buffer, int32_t capacity) : buffer_(static_cast<uint8_t*>(buffer)), capacity_(capacity) {}
  NuvBufferStream(const void* buffer, int32_t capacity)
      : buffer_(static_cast<uint8_t*>(const_cast<void*>(buffer))), capacity_(capacity) {}

  bool Write(bool value) override;
  bool Write(int16_t value) override;
  bool Write(int32_t value) override;
  bool Write(char value) override;
  bool Write(const void* bytes, int32_t count) override;
  bool Read(bool* value) override;
  bool Read(int16_t* value) override;
  bool Read(int32_t* value) override;
  bool Read(char* value) override;
  bool Read(void* bytes, int32_t count) override;
  int64_t BytesLeft() const override;

  int32_t position() const { return position_; }
  int32_t capacity() const { return capacity_; }
  void set_position(int32_t p) { position_ = p; }

 private:
  bool HasRoom(int32_t n) const;
  uint8_t* buffer_;
  int32_t capacity_;
  int32_t position_ = 0;
};

// Over an open runtime-library file (not owned), integers little-endian.
// A short read or write fails, so a truncated file never reads back as valid.
// BytesLeft() asks the runtime library once (which costs its read buffer) and
// from then on counts the stream's own reads; so while reading, the file is
// moved only through the stream. A write forgets the count.
class NuvFileStream : public NuvStream {
 public:
  explicit NuvFileStream(FILE* file) : file_(file) {}

  bool Write(bool value) override;
  bool Write(int16_t value) override;
  bool Write(int32_t value) override;
  bool Write(char value) override;
  bool Write(const void* bytes, int32_t count) override;
  bool Read(bool* value) override;
  bool Read(int16_t* value) override;
  bool Read(int32_t* value) override;
  bool Read(char* value) override;
  bool Read(void* bytes, int32_t count) override;
  int64_t BytesLeft() const override;

  FILE* file() const { return file_; }

 private:
  bool Counted(bool ok, int64_t n);
  bool Written(bool ok);
  FILE* file_;
  // Known once BytesLeft() has asked: the end of the file and the position.
  mutable int64_t end_ = -1;
  mutable int64_t position_ = -1;
};
