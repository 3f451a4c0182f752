// NuvVector: the counted array of the library. It owns its elements (one
// new[] array) and serialises as
//   version 1:   u8 presence (0: empty, nothing follows; 1: present),
//                u32 count, then each element in its version-1 form;
//   other versions: u32 count, then each element.
// A reader meeting a presence byte 0 or a count of 0 or less leaves the vector
// as it was. A count above the current one replaces the array with count
// fresh elements; otherwise the array is reused. Counts read from input are
// refused (2006) when the stream cannot hold that many elements, before any
// allocation.
//
// The element serialiser SER is a policy with
//   static int Serialize(const T&, NuvStream&, int version);
//   static int Deserialize(T&, NuvStream&, int version);
//   static int32_t MinBytes(int version); // least bytes one element takes
//   static constexpr bool kTraceReads;    // log read entry and exit
// NuvMemberSerializer calls the element's own Serialize/Deserialize;
// NuvIntSerializer writes 32-bit integers.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/stream.h"
#include "foundation/trace.h"

// An element type may declare static int32_t MinWireBytes(int version), the
// least bytes its serialised form takes; a count read from input is then
// checked against that, so that a few input bytes cannot ask for many large
// elements. Without it one byte per element is assumed.
template <typename T, typename = void>
struct NuvHasMinWireBytes : std::false_type {};
template <typename T>
struct NuvHasMinWireBytes<T, std::void_t<decltype(T::MinWireBytes(0))>> : std::true_type {};

template <typename T>
struct NuvMemberSerializer {
  static int32_t MinBytes(int version) {
    if constexpr (NuvHasMinWireBytes<T>::value)
      return T::MinWireBytes(version);
    else
      return 1;
  }
  static constexpr bool kTraceReads = false;
  // Element serialisers of the records are not all const.
  static int Serialize(const T& v, NuvStream& s, int version) { return const_cast<T&>(v).Serialize(s, version); }
  static int Deserialize(T& v, NuvStream& s, int version) { return v.Deserialize(s, version); }
};

template <typename T>
struct NuvIntSerializer {
  static_assert(sizeof(T) == 4, "32-bit elements only");
  static int32_t MinBytes(int) { return 4; }
  static constexpr bool kTraceReads = true;
  static int Serialize(const T& v, NuvStream& s, int) {
    return WriteI32(s, static_cast<int32_t>(v)) ? KIV_OK : KIV_E_NO_MEMORY;
  }
  static int Deserialize(T& v, NuvStream& s, int) {
    int32_t x;
    if (!ReadI32(s, &x)) return KIV_E_NO_MEMORY;
    v = static_cast<T>(x);
    return KIV_OK;
  }
};

template <typename T, typename SER = NuvMemberSerializer<T>>
class NuvVector {
 public:
  NuvVector() = default;
  ~NuvVector() { Clear(); }
  NuvVector(const NuvVector&) = delete;
  NuvVector& operator=(const NuvVector&) = delete;

  int32_t Count() const { return count_; }
  T* Data() { return array_; }
  const T* Data() const { return array_; }
  T& operator[](int32_t i) { return array_[i]; }
  const T& operator[](int32_t i) const { return array_[i]; }

  // Frees the array; n > 0 allocates n default elements. False (and empty)
  // when the allocation fails. n <= 0 leaves the vector empty.
  bool SetSize(int32_t n) {
    Clear();
    if (n <= 0) return true;
    array_ = new (std::nothrow) T[static_cast<size_t>(n)];
    if (!array_) return false;
    count_ = n;
    return true;
  }

  // Keeps the first n elements (0 <= n <= Count()); the others stay
  // allocated, unseen, until Clear or SetSize.
  void Truncate(int32_t n) {
    if (n >= 0 && n < count_) count_ = n;
  }

  void Clear() {
    delete[] array_;
    array_ = nullptr;
    count_ = 0;
  }

  int Serialize(NuvStream& s, int version) const {
    TraceLog(nullptr, 9, TRACE_NONE, "NuvVector<T,SER>::Serialize -> Enter version %d, size %d", version, count_);
    int err = KIV_OK;
    if (version == 1 && count_ <= 0) {
      if (!WriteU8(s, 0)) err = KIV_E_NO_MEMORY;
    } else if (version == 1 && !WriteU8(s, 1)) {
      err = KIV_E_NO_MEMORY;
    } else if (!WriteI32(s, count_ < 0 ? 0 : count_)) {
      err = KIV_E_NO_MEMORY;
    } else {
      for (int32_t i = 0; i < count_ && err == KIV_OK; ++i) err = SER::Serialize(array_[i], s, version);
    }
    TraceLog(nullptr, 9, TRACE_NONE, "NuvVector<T,SER>::Serialize -> Exit nErr %d", err);
    return err == KIV_OK ? err : ReportError(err);
  }

  int Deserialize(NuvStream& s, int version) {
    if (SER::kTraceReads) TraceLog(nullptr, 9, TRACE_NONE, "NuvVector<T,SER>::Deserialize -> Enter version %d", version);
    int err = ReadBody(s, version);
    if (SER::kTraceReads) TraceLog(nullptr, 9, TRACE_NONE, "NuvVector<T,SER>::Deserialize -> Exit nErr %d", err);
    return err == KIV_OK ? err : ReportError(err);
  }

 private:
  int ReadBody(NuvStream& s, int version) {
    if (version == 1) {
      uint8_t present;
      if (!ReadU8(s, &present)) return KIV_E_NO_MEMORY;
      if (present == 0) return KIV_OK;
    }
    int32_t n;
    if (!ReadI32(s, &n)) return KIV_E_NO_MEMORY;
    TraceLog(nullptr, 9, TRACE_NONE, "NuvVector<T,SER>::Deserialize -> size %d", n);
    if (n <= 0) return KIV_OK;
    if (!CountFits(s, static_cast<int64_t>(n) * SER::MinBytes(version))) return KIV_E_NO_MEMORY;
    if (n > count_) {
      if (!SetSize(n)) return KIV_E_NO_MEMORY;
    } else {
      count_ = n;
    }
    for (int32_t i = 0; i < n; ++i) {
      int err = SER::Deserialize(array_[i], s, version);
      if (err != KIV_OK) return err;
    }
    return KIV_OK;
  }

  T* array_ = nullptr;
  int32_t count_ = 0;
};

// The integer vectors of the message bodies and the maps' key exports.
typedef NuvVector<int32_t, NuvIntSerializer<int32_t>> NuvIntVector;
typedef NuvVector<uint32_t, NuvIntSerializer<uint32_t>> NuvU32Vector;
