// NuvCharVector: the counted byte string in which messages hold their texts
// and binary blobs. A vector assigned from text holds the text's bytes and
// its NUL, and the size counts that NUL ("abc" has size 4); one assigned from
// raw bytes holds exactly those bytes. An empty vector has null data and size
// 0. Beyond its size every allocation keeps one more NUL that is neither
// counted nor serialised, so data() is always a C string, even for bytes
// read from the wire.
//
// Serialised form (integers in the stream's byte order):
//   version 1 only: presence, 1 byte (0 = empty, nothing follows; 1 = present)
//   size, 32 bits
//   the size bytes (the NUL included for text)
//
// Also here: the primitive serialisers that message code uses for single
// fields (0 on success, 2006 when the stream operation fails; the version is
// not used).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/stream.h"
#include "platform/types.h"

class NuvCharVector {
 public:
  NuvCharVector() = default;
  ~NuvCharVector();
  NuvCharVector(const NuvCharVector&) = delete;
  NuvCharVector& operator=(const NuvCharVector&) = delete;

  void Clear();
  // Copies n bytes; n 0 or null bytes leaves the vector empty (true). False,
  // with an empty vector, when the allocation fails.
  bool Assign(const void* bytes, uint32_t n);
  // UTF-8 of n units (-1: up to the NUL), with the NUL. A null text is false
  // and leaves the vector unchanged.
  bool AssignUtf8(const WCHAR* text, int n);
  // Device code page of at most max_chars units (stopping at a NUL), with the
  // NUL; a character without a mapping becomes "?". A null text is true and
  // leaves the vector unchanged.
  bool AssignCodePage(const WCHAR* text, size_t max_chars);
  bool AssignCodePage(const WCHAR* text);
  // A new wide string (array new; the caller deletes it) from the device code
  // page; null for an empty vector, a vector holding only a NUL, or bytes
  // without a mapping.
  WCHAR* ConvertToWideChar() const;

  int Serialize(NuvStream& stream, int version) const;
  int Deserialize(NuvStream& stream, int version);
  // Least bytes of the serialised form: the presence byte of an empty
  // version-1 string, else the size word.
  static int32_t MinWireBytes(int version) { return version == 1 ? 1 : 4; }

  const char* data() const { return data_; }
  char* data() { return data_; }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Same size and bytes; two empty vectors are equal.
  bool Equals(const NuvCharVector& other) const;

 private:
  // Takes a buffer from NewBytes(size).
  void Adopt(char* data, uint32_t size);
  int ReadBody(NuvStream& stream, int version, bool* absent);
  bool AssignCodePageWhole(const WCHAR* text);

  char* data_ = nullptr;
  uint32_t size_ = 0;
};

int SerializeChar(const char* value, NuvStream& stream, int version);
int SerializeInt(const int32_t* value, NuvStream& stream, int version);
int DeserializeChar(char* value, NuvStream& stream, int version);
int DeserializeInt(int32_t* value, NuvStream& stream, int version);
