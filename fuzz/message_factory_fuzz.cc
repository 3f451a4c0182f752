// Fuzzes the message factory with arbitrary bytes, in the wire form (buffer
// stream) and the file form (file stream over the same bytes). Whatever it
// accepts must write back, size and hash consistently: written in version 6
// (the form the system sends and queues) and read again, a message gives the
// same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/stream.h"
#include "messages/message.h"

namespace {

// The version-v bytes of m in a new buffer (null when it cannot be written).
uint8_t* WriteOut(NuvLUMMessage& m, int v, uint32_t* size) {
  *size = m.GetMessageSize(v);
  if (*size == 0) return nullptr;
  uint8_t* buf = new (std::nothrow) uint8_t[*size];
  if (!buf) return nullptr;
  NuvBufferStream s(static_cast<void*>(buf), static_cast<int32_t>(*size));
  if (m.Serialize(s, v) != 0 || static_cast<uint32_t>(s.position()) != *size) __builtin_trap();
  return buf;
}

// Written in version 6 the message must read back; from then on writing and
// reading must be stable. (The first pass may change the form: a type-39 sync
// message of an old version reads back as the header-only message it is in
// version 6.)
NuvLUMMessage* Normalised(NuvLUMMessage& m, uint8_t** bytes, uint32_t* size) {
  *bytes = WriteOut(m, kNuvLUMCurrentVersion, size);
  if (!*bytes) return nullptr;
  NuvBufferStream in(static_cast<const void*>(*bytes), static_cast<int32_t>(*size));
  int error = -1;
  NuvLUMMessage* again = NuvLUMMessage::Deserialize(in, &error);
  if (!again || error != 0) __builtin_trap();
  return again;
}

void Check(NuvLUMMessage* m) {
  m->GetHash();
  uint8_t *first, *second, *third;
  uint32_t n1, n2, n3;
  // Whatever the factory accepts can be written again: a message that reads
  // but will not write would be lost on its way to the queue.
  NuvLUMMessage* a = Normalised(*m, &first, &n1);
  if (!a) __builtin_trap();
  NuvLUMMessage* b = Normalised(*a, &second, &n2);
  if (!b) __builtin_trap();
  third = WriteOut(*b, kNuvLUMCurrentVersion, &n3);
  if (!third || n2 != n3 || std::memcmp(second, third, n2) != 0 || a->GetHash() != b->GetHash()) __builtin_trap();
  delete[] third;
  delete b;
  delete[] second;
  delete a;
  delete[] first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  int error = -1;
  NuvBufferStream wire(static_cast<const void*>(data), static_cast<int32_t>(size));
  NuvLUMMessage* m = NuvLUMMessage::Deserialize(wire, &error);
  if ((m == nullptr) == (error == 0)) __builtin_trap();
  if (m) Check(m);
  delete m;

  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  NuvFileStream file(f);
  m = NuvLUMMessage::Deserialize(file, &error);
  if ((m == nullptr) == (error == 0)) __builtin_trap();
  if (m) Check(m);
  delete m;
  std::fclose(f);
  return 0;
}
