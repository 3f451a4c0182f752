// The reference writer of transport packets for the transport tests, the
// fuzz targets' inputs and seeds, and the benchmarks. It knows nothing of the
// code under test: headers are laid out as the header table gives them,
// containers are zlib's compress() output, and sealing is OpenSSL's own
// AES-128-CBC over the plain stream, so that what the transport writes can
// be checked against it and what it reads can be made with it.
//
// Layouts (integers big-endian):
//   header   u8 version, u8 opcode, u16 header size, u32 payload size,
//            u32 sequence (version 5 on), then NUL-ended texts: to, from and
//            (version 4 on) user
//   UtCm     "UtCm", u32 original length (0: stored), zlib stream or bytes
//   sealed   IV (16), then CBC over L, the bytes and a zero fill to a whole
//            block; L = random high nibble | length mod 16
// Plain functions without gtest or shared state, so that the fuzz targets
// and the benchmarks link them as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace packet_ref {

using Bytes = std::vector<uint8_t>;

struct HeaderFields {
  uint8_t version = 5;
  uint8_t opcode = 0;
  uint32_t payload = 0;
  uint32_t sequence = 0;
  std::string to;
  std::string from;
  std::string user;
};

Bytes Header(const HeaderFields& h);
// The container of plain: compressed with compress() at its default level,
// or stored.
Bytes Container(const Bytes& plain, bool compressed);
// IV, then CBC under key over the plain stream with L's high nibble taken
// from random_byte. Empty when OpenSSL fails.
Bytes Seal(const Bytes& plain, const uint8_t key[16], const uint8_t iv[16], uint8_t random_byte);
// The plain bytes of a sealed payload (L's low nibble gives the length);
// empty when it is no whole cipher text.
Bytes Open(const Bytes& sealed, const uint8_t key[16]);
// The original bytes of a container; empty when it is none or is corrupt.
Bytes Expand(const Bytes& container);
Bytes Cat(const Bytes& a, const Bytes& b);

}  // namespace packet_ref
