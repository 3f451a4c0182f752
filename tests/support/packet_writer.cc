/*
 * Builds and takes apart transport packets in memory. Header works alone, Expand undoes Container,
 * and Open undoes Seal, the last two sharing one AES helper that runs in either direction. Failure
 * comes back as an empty vector, but Open and Expand also return one for an empty plain text, so a
 * caller that cares must tell the two apart.
 */
#include "support/packet_writer.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

namespace packet_ref {

namespace {

void PutU32(Bytes* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void PutText(Bytes* b, const std::string& text) {
  b->insert(b->end(), text.begin(), text.end());
  b->push_back(0);
}

// CBC without padding over whole blocks; empty on failure.
Bytes Cbc(bool encrypt, const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t n) {
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int produced = 0;
  // Padding has to be off before the update: with it on, decryption holds back the last block and
  // produced falls short of n.
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &produced, in, static_cast<int>(n)) == 1 &&
            produced == static_cast<int>(n);
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : Bytes();
}

}  // namespace

Bytes Header(const HeaderFields& h) {
  Bytes b = {h.version, h.opcode, 0, 0};
  PutU32(&b, h.payload);
  if (h.version >= 5) PutU32(&b, h.sequence);
  PutText(&b, h.to);
  PutText(&b, h.from);
  if (h.version >= 4) PutText(&b, h.user);
  // The size goes in last because the texts vary in length. It counts the whole header: version 5
  // with three empty texts gives 4 + 4 + 4 + 3 = 15.
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

Bytes Container(const Bytes& plain, bool compressed) {
  Bytes out = {'U', 't', 'C', 'm'};
  if (!compressed) {
    PutU32(&out, 0);
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  PutU32(&out, static_cast<uint32_t>(plain.size()));
  // compressBound gives the worst case; compress then sets n to the length really used, and just
  // those bytes are copied.
  uLongf n = compressBound(plain.size());
  Bytes z(n);
  if (compress(z.data(), &n, plain.data(), plain.size()) != Z_OK) return Bytes();
  out.insert(out.end(), z.begin(), z.begin() + n);
  return out;
}

Bytes Seal(const Bytes& plain, const uint8_t key[16], const uint8_t iv[16], uint8_t random_byte) {
  Bytes stream;
  stream.push_back(static_cast<uint8_t>((random_byte & 0xF0) | (plain.size() & 15)));
  stream.insert(stream.end(), plain.begin(), plain.end());
  // L takes one byte, so 15 plain bytes fill one block and 16 need two.
  stream.resize((plain.size() / 16 + 1) * 16, 0);
  Bytes cipher = Cbc(true, key, iv, stream.data(), stream.size());
  if (cipher.empty()) return Bytes();
  Bytes out(iv, iv + 16);
  return Cat(out, cipher);
}

Bytes Open(const Bytes& sealed, const uint8_t key[16]) {
  if (sealed.size() < 32 || sealed.size() % 16 != 0) return Bytes();
  Bytes stream = Cbc(false, key, sealed.data(), sealed.data() + 16, sealed.size() - 16);
  if (stream.empty()) return Bytes();
  // For 20 plain bytes the sealed size is 48 and L's low nibble is 4, so 48 - 32 + 4 = 20.
  size_t length = sealed.size() - 32 + (stream[0] & 15);
  return Bytes(stream.begin() + 1, stream.begin() + 1 + static_cast<long>(length));
}

Bytes Expand(const Bytes& container) {
  if (container.size() < 8 || std::memcmp(container.data(), "UtCm", 4) != 0) return Bytes();
  uint32_t size = GetU32(container.data() + 4);
  if (size == 0) return Bytes(container.begin() + 8, container.end());
  Bytes out(size);
  uLongf n = size;
  // A stream longer than the stated size fails in uncompress; a shorter one is caught by n !=
  // size.
  if (uncompress(out.data(), &n, container.data() + 8, container.size() - 8) != Z_OK || n != size) return Bytes();
  return out;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace packet_ref
