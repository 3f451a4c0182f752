// Registry values that hold secrets are kept sealed at rest in device.db:
// AES-256-GCM under the device key, a 32-byte file <root>/run/device.key
// (mode 0600, in the 0700 run folder) made on first use from the system's
// random generator. Readers get the value back as written; only the stored
// bytes differ.
//
// Sealed form (bytes):
//   offset 0   4 bytes   "TVS1"
//   offset 4   12 bytes  nonce, fresh for every seal
//   offset 16  n bytes   the value encrypted
//   offset 16+n 16 bytes GCM tag
// The associated data binds a sealed value to its place (the caller's
// bytes, here the value's folded name and type), so bytes moved to another
// value do not open.
//
// Threads: any thread; the key is read once per process and root.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSealOverhead = 4 + 12 + 16;

// out (new[], the caller's to free with SealedFree): the sealed bytes of
// plain. False, with the last error set, when the device key cannot be made
// or read, or the cipher fails.
bool SealBytes(const uint8_t* plain, size_t size, const void* aad, size_t aad_size, uint8_t** out, size_t* out_size);

enum SealedOpen { kSealedNot, kSealedOpened, kSealedBroken };
// kSealedNot: bytes are not in the sealed form (a value stored in the clear
// before sealing began): nothing is allocated. kSealedOpened: out holds the
// value (new[], free with SealedFree). kSealedBroken: the sealed form does
// not open (a wrong key, damaged bytes, bytes of another value).
SealedOpen OpenSealedBytes(const uint8_t* bytes, size_t size, const void* aad, size_t aad_size, uint8_t** out,
                           size_t* out_size);

// Wipes and frees a buffer from the calls above.
void SealedFree(uint8_t* bytes, size_t size);
