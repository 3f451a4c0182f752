// Payload compression and encryption of the server link.
//
// Compressed container UtCm (UtCmContainer), integers big-endian:
//   0  4  mark "UtCm" (55 74 43 6D)
//   4  4  original length; 0 = the bytes are stored, not compressed
//   8  .. zlib stream as compress() makes it, or the original bytes when
//         stored
//
// Payload cipher format (PayloadCipherFormat) of n plain bytes:
//   0   16      initialisation vector, random
//   16  16 x k  CBC blocks over the plain stream L, P[0..n), zero fill;
//               block i = AES-128(key, Pi XOR Ci-1), C0 = the IV
// L's high nibble is random, its low nibble n mod 16, so k = n / 16 + 1 and
// the cipher text is (n / 16 + 2) x 16 bytes; the receiver recovers
// n = size - 32 + (L mod 16).
//
// That is plain CBC over the plain stream, so each direction is one
// OpenSSL call (EVP AES-128-CBC, no padding) with the IV. Keys, IVs and the
// random nibble come from RAND_bytes unless a test has replaced the source.
// Buffers handed out are malloc'ed (they end up in records, which free them)
// and owned by the caller. All functions work on caller-owned buffers and
// may run on any thread; an expanded key or a deflater is used by one thread
// at a time.
#pragma once

#include <cstdint>

constexpr int kUtKeyBytes = 16;
constexpr int kUtBlockBytes = 16;
constexpr int kUtContainerHeaderBytes = 8;
// Payloads above this are refused before anything is allocated for them.
constexpr int kUtPayloadLimit = 0xA00000;

// The expanded key (m_pProcessedAesKey): AES-128 schedules for both
// directions.
struct UtAesContext;

bool NewAesContext(const void* env, const uint8_t* key, UtAesContext** out);
void FreeAesContext(const void* env, UtAesContext** context);

// A kept deflate stream (one per transport object), reset between messages:
// compress()'s bytes at the same level without building and freeing zlib's
// state (about 256 KiB) for every message.
struct UtDeflater;

// False when zlib's state cannot be had.
bool NewDeflater(const void* env, UtDeflater** out);
void FreeDeflater(const void* env, UtDeflater** deflater);

// Bytes from the operating system's generator; 0, or 2006 when it fails.
int RandomBytes(const void* env, uint8_t* out, int count);
// Tests replace the generator (RAND_bytes' contract: 1 when the bytes are
// filled), so that a sealed payload can be compared byte for byte; null
// restores RAND_bytes.
void UtPayload_SetRandomSourceForTest(int (*fill)(uint8_t* out, int count));
// 16 bytes, random for mode 1, else zero. 0 or 2006.
int NewKeyBuffer(const void* env, uint8_t** out, int mode);
void FreeKeyBuffer(const void* env, uint8_t** buffer);

// Bounded cursors through which encbuf and decbuf move bytes: each moves at
// most what remains and returns the count moved.
struct BufferWriter {
  uint8_t* buffer;
  int length;
  int position;
  int Write(const uint8_t* bytes, int count);
};
struct BufferReader {
  const uint8_t* buffer;
  int length;
  int position;
  int Read(uint8_t* bytes, int count);
};

// Container room to reserve for n input bytes; -1 when n is out of range.
int CompressBound(int n);
// The original length a container records (length - 8 when stored); 0 for
// bytes that are no container.
int CompressedPlainSize(const uint8_t* in, int length);
// Packs in into a container at out; *out_length gives the room and gets the
// container's length. With a deflater its stream is used (and reset), else
// compress(); the bytes are the same. 0 or 2006.
int nuv_comp_compbuf(const void* env, const uint8_t* in, int in_length, uint8_t* out, int* out_length,
                     UtDeflater* deflater = nullptr);
// Unpacks a container into exactly CompressedPlainSize bytes. 0, 2006 or 2007.
int nuv_comp_decbuf(const void* env, const uint8_t* in, int in_length, uint8_t* out, int out_capacity);

// (n / 16 + 2) x 16; -1 when n is out of range.
int CipherBufferSize(int n);
// size - 32 + (L mod 16); -1 when size is no whole cipher text (below 32 or
// not a multiple of 16).
int CipherPlainLength(const void* env, const uint8_t* cipher, int size, const UtAesContext* key);
// 0, 2006 (no random bytes) or 2007.
int encbuf(const void* env, const uint8_t* in, int n, uint8_t* out, int out_size, const UtAesContext* key);
// encbuf with the IV and the random byte behind L given.
int EncryptWithIv(const void* env, const uint8_t* in, int n, const uint8_t* iv, uint8_t random_byte, uint8_t* out,
                  int out_size, const UtAesContext* key);
// 0 or 2007.
int decbuf(const void* env, const uint8_t* in, int size, uint8_t* out, int out_size, const UtAesContext* key);

// Compresses and encrypts; *cipher is new (malloc) and the caller's. 0, 2006
// or 2007; on failure *cipher is null and *cipher_length 0.
int Ut_Encrypt_Payload(const void* env, const uint8_t* data, int length, uint8_t** cipher, int* cipher_length,
                       const UtAesContext* key, UtDeflater* deflater = nullptr);
// Decrypts and, from header version 5 on, expands. *plain is new (malloc)
// and the caller's. 0, 2006, 2007 or 2009 (the plaintext is no container).
int Ut_Decrypt_Payload(const void* env, const uint8_t* cipher, int cipher_length, uint8_t** plain,
                       int* plain_length, int version, const UtAesContext* key);
