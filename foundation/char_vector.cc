#include "foundation/char_vector.h"

#include <cstring>
#include <new>

#include "foundation/hub.h"
#include "foundation/text_convert.h"
#include "foundation/trace.h"
#include "platform/code_page.h"
#include "platform/wide_text.h"

namespace {

constexpr size_t kFailed = static_cast<size_t>(-1);

// n bytes and the hidden NUL after them; null when the allocation fails.
char* NewBytes(size_t n) {
  char* p = new (std::nothrow) char[n + 1];
  if (p) p[n] = 0;
  return p;
}

int NoMemory() { return ReportError(KIV_E_NO_MEMORY); }

}  // namespace

NuvCharVector::~NuvCharVector() { delete[] data_; }

void NuvCharVector::Clear() {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

void NuvCharVector::Adopt(char* data, uint32_t size) {
  delete[] data_;
  data_ = data;
  size_ = size;
}

bool NuvCharVector::Assign(const void* bytes, uint32_t n) {
  if (n == 0 || !bytes) {
    Clear();
    return true;
  }
  // The copy is made before the old data goes, so bytes may point into it.
  char* d = NewBytes(n);
  if (!d) {
    Clear();
    NoMemory();
    return false;
  }
  std::memcpy(d, bytes, n);
  Adopt(d, n);
  return true;
}

bool NuvCharVector::AssignUtf8(const WCHAR* text, int n) {
  if (!text) return false;
  Clear();
  int bytes = WideToUtf8(text, n, nullptr);
  if (bytes <= 0) return false;
  char* d = NewBytes(static_cast<size_t>(bytes));
  if (!d) {
    NoMemory();
    return false;
  }
  WideToUtf8(text, n, d);
  Adopt(d, static_cast<uint32_t>(bytes));
  return true;
}

bool NuvCharVector::AssignCodePage(const WCHAR* text) {
  if (!text) return true;
  return AssignCodePageWhole(text);
}

bool NuvCharVector::AssignCodePage(const WCHAR* text, size_t max_chars) {
  if (!text) return true;
  size_t len = 0;
  while (len < max_chars && text[len] != 0) ++len;
  if (len < max_chars) return AssignCodePageWhole(text);
  // Cut at max_chars: the converter wants a terminated text.
  WCHAR* part = new (std::nothrow) WCHAR[len + 1];
  if (!part) {
    NoMemory();
    return false;
  }
  std::memcpy(part, text, len * sizeof(WCHAR));
  part[len] = 0;
  bool ok = AssignCodePageWhole(part);
  delete[] part;
  return ok;
}

bool NuvCharVector::AssignCodePageWhole(const WCHAR* text) {
  size_t n = DeviceWcsToMbs(nullptr, text, 0);
  if (n == kFailed) {
    // Characters without a mapping: convert one by one with "?" for each,
    // rather than lose the whole text.
    size_t room = WStrLen(text) * kDeviceMbCurMax;
    char* replaced = new (std::nothrow) char[room + 1]();
    if (!replaced) {
      NoMemory();
      return false;
    }
    WideToCodePage(replaced, text, room, '?');
    bool ok = Assign(replaced, static_cast<uint32_t>(std::strlen(replaced) + 1));
    delete[] replaced;
    return ok;
  }
  if (n >= UINT32_MAX) return false;
  Clear();
  char* d = NewBytes(n + 1);
  if (!d) {
    NoMemory();
    return false;
  }
  DeviceWcsToMbs(d, text, n);  // every character maps: the count above said so
  d[n] = 0;
  Adopt(d, static_cast<uint32_t>(n + 1));
  return true;
}

bool NuvCharVector::Equals(const NuvCharVector& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

WCHAR* NuvCharVector::ConvertToWideChar() const {
  if (size_ == 0) return nullptr;
  WCHAR* out = new (std::nothrow) WCHAR[static_cast<size_t>(size_) + 1];
  if (!out) {
    NoMemory();
    return nullptr;
  }
  // data_ is terminated by the hidden NUL even when it holds raw bytes.
  size_t len = DeviceMbsToWcs(out, data_, static_cast<size_t>(size_) + 1);
  if (len == 0) {
    TraceLog(nullptr, 3, TRACE_NONE, "NuvCharVector::ConvertToWideChar - mbstowcs failed %d\n", static_cast<int>(len));
    delete[] out;
    return nullptr;
  }
  if (len > size_) {
    TraceLog(nullptr, 3, TRACE_NONE, "NuvCharVector::ConvertToWideChar - nLen < m_size %d\n", static_cast<int>(len));
    delete[] out;
    return nullptr;
  }
  out[len] = 0;
  return out;
}

int NuvCharVector::Serialize(NuvStream& stream, int version) const {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvCharVector::Serialize -> Enter\n");
  if (version == 1 && size_ == 0) return WriteU8(stream, 0) ? 0 : NoMemory();
  int err = 0;
  if ((version == 1 && !WriteU8(stream, 1)) || !WriteU32(stream, size_) ||
      !stream.Write(data_, static_cast<int32_t>(size_)))
    err = NoMemory();
  TraceLog(nullptr, 9, TRACE_NONE, "NuvCharVector::Serialize -> Exit nErr %d\n", err);
  return err;
}

int NuvCharVector::Deserialize(NuvStream& stream, int version) {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvCharVector::Deserialize -> Enter\n");
  bool absent = false;
  int err = ReadBody(stream, version, &absent);
  if (!absent) TraceLog(nullptr, 9, TRACE_NONE, "NuvCharVector::Deserialize -> Exit nErr %d\n", err);
  return err;
}

int NuvCharVector::ReadBody(NuvStream& stream, int version, bool* absent) {
  if (version == 1) {
    uint8_t present;
    if (!ReadU8(stream, &present)) return NoMemory();
    if (present == 0) {
      *absent = true;
      return 0;
    }
  }
  int32_t size;
  if (!ReadI32(stream, &size)) return NoMemory();
  if (size == 0) return 0;
  // Refused before anything is allocated: a size the input cannot hold.
  if (!CountFits(stream, size)) return NoMemory();
  if (static_cast<uint32_t>(size) > size_) {
    Clear();
    char* d = NewBytes(static_cast<size_t>(size));
    if (!d) return NoMemory();
    data_ = d;
  }
  // A smaller size keeps the allocation, which still has room for the NUL.
  size_ = static_cast<uint32_t>(size);
  data_[size_] = 0;
  if (!stream.Read(data_, size)) {
    Clear();  // never leave half old, half new bytes behind
    return NoMemory();
  }
  return 0;
}

int SerializeChar(const char* value, NuvStream& stream, int) { return stream.Write(*value) ? 0 : NoMemory(); }
int SerializeInt(const int32_t* value, NuvStream& stream, int) { return stream.Write(*value) ? 0 : NoMemory(); }
int DeserializeChar(char* value, NuvStream& stream, int) { return stream.Read(value) ? 0 : NoMemory(); }
int DeserializeInt(int32_t* value, NuvStream& stream, int) { return stream.Read(value) ? 0 : NoMemory(); }
