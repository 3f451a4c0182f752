// Payload opening of any bytes: as a cipher text under a fixed key, as the
// plaintext of a container (encrypted here first, so that the container and
// zlib paths are reached), and the sealing round trip (with compress() or
// with one kept deflate stream over all inputs). Nothing may crash,
// read out of bounds or leak; what opens must be what was sealed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport/ut_payload.h"

namespace {

const uint8_t kKey[16] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kIv[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 121, 98, 219};

UtAesContext* Key() {
  static UtAesContext* key = [] {
    UtAesContext* k = nullptr;
    if (!NewAesContext(nullptr, kKey, &k)) abort();
    return k;
  }();
  return key;
}

// One kept stream over all inputs, as a transport object keeps it.
UtDeflater* Deflater() {
  static UtDeflater* deflater = [] {
    UtDeflater* d = nullptr;
    if (!NewDeflater(nullptr, &d)) abort();
    return d;
  }();
  return deflater;
}

void Open(const uint8_t* cipher, int length, int version) {
  uint8_t* plain = nullptr;
  int plain_length = -1;
  int e = Ut_Decrypt_Payload(nullptr, cipher, length, &plain, &plain_length, version, Key());
  if (e != 0 && (plain != nullptr || plain_length != 0)) abort();
  if (e == 0 && (plain == nullptr || plain_length < 0 || plain_length > kUtPayloadLimit)) abort();
  std::free(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0];
  const int n = static_cast<int>(size - 1);
  std::unique_ptr<uint8_t[]> rest(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(rest.get(), data + 1, n);

  switch (mode % 4) {
    case 0:  // a cipher text from the wire
      Open(rest.get(), n, mode & 0x80 ? 4 : 5);
      break;
    case 1: {  // a container from the wire, sealed as the peer would
      int size_out = CipherBufferSize(n);
      std::unique_ptr<uint8_t[]> cipher(new uint8_t[size_out]);
      if (EncryptWithIv(nullptr, rest.get(), n, kIv, mode, cipher.get(), size_out, Key()) != 0) abort();
      Open(cipher.get(), size_out, 5);
      break;
    }
    case 2: {  // the container alone
      int plain = CompressedPlainSize(rest.get(), n);
      if (plain > 0 && plain <= (1 << 20)) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[plain]);
        nuv_comp_decbuf(nullptr, rest.get(), n, out.get(), plain);
      }
      break;
    }
    default: {  // sealing and opening again gives the same bytes
      if (n == 0) break;
      uint8_t* cipher = nullptr;
      int cipher_length = 0;
      UtDeflater* deflater = (mode & 0x80) ? Deflater() : nullptr;
      if (Ut_Encrypt_Payload(nullptr, rest.get(), n, &cipher, &cipher_length, Key(), deflater) != 0) abort();
      uint8_t* plain = nullptr;
      int plain_length = 0;
      if (Ut_Decrypt_Payload(nullptr, cipher, cipher_length, &plain, &plain_length, 5, Key()) != 0) abort();
      if (plain_length != n || std::memcmp(plain, rest.get(), n) != 0) abort();
      std::free(cipher);
      std::free(plain);
      break;
    }
  }
  return 0;
}
