/*
 * Turns payloads into sealed packets and back. Outgoing data is wrapped in a container (mark,
 * length field, zlib stream or stored bytes), then encrypted with AES-128 in CBC mode behind a
 * leading IV block; incoming data takes the reverse path, with the sizes checked before each
 * buffer is allocated. The first plain byte, called L here, carries the length modulo 16 in its
 * low four bits, which replaces cipher padding. The cipher contexts and the optional deflater are
 * kept between messages and changed by each one, so one context or deflater must not serve two
 * calls at once.
 */
#include "transport/ut_payload.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "transport/big_endian.h"

// Each context keeps its expanded key; a message only supplies a new IV. A const UtAesContext
// still has its chain state changed, because const covers the two pointers and not what they point
// to.
struct UtAesContext {
  EVP_CIPHER_CTX* encrypt;
  EVP_CIPHER_CTX* decrypt;
};

// zlib's internal state points back at this stream, so the record must stay at its address and
// must not be copied once initialised.
struct UtDeflater {
  z_stream stream;
};

namespace {

const uint8_t kContainerMark[4] = {'U', 't', 'C', 'm'};
// Inputs shorter than this are stored: compression would only add bytes.
constexpr int kCompressMinimum = 60;

// Null selects RAND_bytes. A replacement must follow the same convention and return 1 for success.
int (*g_random_fill)(uint8_t* out, int count) = nullptr;

// Malloc that never hands out null for a zero size, so that an empty result
// is told apart from a failure.
uint8_t* AllocBytes(int size) { return static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)); }

// Sets the cipher and key but no IV; StartChain must supply one before any data goes through.
EVP_CIPHER_CTX* NewBlockCipher(const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, nullptr)
                   : EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, nullptr);
  // With padding on, decryption would hold back the last block until a final call, and encryption
  // would add bytes that the format does not have.
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Starts a chain under the key already set; padding stays off, so every
// whole block given comes out at once.
bool StartChain(EVP_CIPHER_CTX* ctx, const uint8_t* iv, bool encrypt) {
  // Null cipher and key arguments keep the existing key schedule and replace only the IV. This
  // also drops whatever chain the previous message left, finished or not.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv)
                   : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
  return ok == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// Decrypts whole blocks, continuing the chain.
bool DecryptBlocks(const UtAesContext* key, const uint8_t* in, int blocks, uint8_t* out) {
  int n = 0;
  int want = blocks * kUtBlockBytes;
  return EVP_DecryptUpdate(key->decrypt, out, &n, in, want) == 1 && n == want;
}

// The first plain block of a cipher text of at least two blocks; the chain
// is left ready for the second.
bool DecryptFirst(const UtAesContext* key, const uint8_t* cipher, uint8_t* first) {
  // The first 16 bytes of a cipher text are its IV, so the first encrypted block starts at offset
  // 16.
  return StartChain(key->decrypt, cipher, false) && DecryptBlocks(key, cipher + kUtBlockBytes, 1, first);
}

// The least is 32 bytes, an IV and one block, since even an empty payload has its L byte. 48
// passes; 16 and 40 do not.
bool WholeCipherText(int size) { return size >= 2 * kUtBlockBytes && size % kUtBlockBytes == 0; }

}  // namespace

// Leaves null in out on failure, which Ut_Encrypt_Payload and Ut_Decrypt_Payload refuse as a
// missing key.
bool NewAesContext(const void*, const uint8_t* key, UtAesContext** out) {
  *out = nullptr;
  UtAesContext* context = new (std::nothrow) UtAesContext{nullptr, nullptr};
  if (!context) return false;
  context->encrypt = NewBlockCipher(key, true);
  context->decrypt = NewBlockCipher(key, false);
  if (!context->encrypt || !context->decrypt) {
    // Handles a half-built context too: EVP_CIPHER_CTX_free accepts null for the side that was not
    // created.
    FreeAesContext(nullptr, &context);
    return false;
  }
  *out = context;
  return true;
}

void FreeAesContext(const void*, UtAesContext** context) {
  if (!*context) return;
  // Freeing a cipher context also wipes its key schedule.
  EVP_CIPHER_CTX_free((*context)->encrypt);
  EVP_CIPHER_CTX_free((*context)->decrypt);
  delete *context;
  *context = nullptr;
}

bool NewDeflater(const void*, UtDeflater** out) {
  *out = nullptr;
  UtDeflater* deflater = new (std::nothrow) UtDeflater;
  if (!deflater) return false;
  // Zeroed allocator pointers tell deflateInit to use zlib's own allocation functions; left
  // uninitialised, they would be called.
  std::memset(&deflater->stream, 0, sizeof deflater->stream);
  // compress()'s parameters: the default level, window and memory level.
  if (deflateInit(&deflater->stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
    delete deflater;
    return false;
  }
  *out = deflater;
  return true;
}

void FreeDeflater(const void*, UtDeflater** deflater) {
  if (!*deflater) return;
  // Releases the memory zlib allocated behind the stream, which delete would not reach.
  deflateEnd(&(*deflater)->stream);
  delete *deflater;
  *deflater = nullptr;
}

void UtPayload_SetRandomSourceForTest(int (*fill)(uint8_t* out, int count)) { g_random_fill = fill; }

int RandomBytes(const void* env, uint8_t* out, int count) {
  if (count <= 0) return 0;
  // Success is exactly 1; RAND_bytes reports failure as 0 or -1, so a test for nonzero would
  // accept an unfilled buffer.
  if ((g_random_fill ? g_random_fill(out, count) : RAND_bytes(out, count)) != 1) {
    TraceLog(env, 2, TRACE_UT, "RandomBytes: the system's random generator failed\n");
    return ReportError(KIV_E_NO_MEMORY);
  }
  return 0;
}

// Mode 1 fills the buffer with random bytes; any other mode returns it zeroed for the caller to
// fill. The caller releases it with FreeKeyBuffer.
int NewKeyBuffer(const void* env, uint8_t** out, int mode) {
  *out = nullptr;
  uint8_t* key = static_cast<uint8_t*>(std::calloc(kUtKeyBytes, 1));
  if (!key) return ReportError(KIV_E_NO_MEMORY);
  if (mode == 1) {
    int e = RandomBytes(env, key, kUtKeyBytes);
    if (e) {
      std::free(key);
      return e;
    }
  }
  *out = key;
  return 0;
}

void FreeKeyBuffer(const void*, uint8_t** buffer) {
  if (!*buffer) return;
  // A plain memset just before free may be optimised away, leaving the key in the heap.
  OPENSSL_cleanse(*buffer, kUtKeyBytes);
  std::free(*buffer);
  *buffer = nullptr;
}

// Writes what fits and returns that count: with length 10 and position 8, a request for 5 writes
// 2. A full buffer returns 0, so callers must compare the result with count.
int BufferWriter::Write(const uint8_t* bytes, int count) {
  int room = length - position;
  int n = count < room ? count : room;
  if (n <= 0) return 0;
  std::memcpy(buffer + position, bytes, n);
  position += n;
  return n;
}

// The counterpart of Write: a short count means the end is near, and 0 that nothing is left or
// nothing was asked for.
int BufferReader::Read(uint8_t* bytes, int count) {
  int left = length - position;
  int n = count < left ? count : left;
  if (n <= 0) return 0;
  std::memcpy(bytes, buffer + position, n);
  position += n;
  return n;
}

// For 5000 bytes the bound is 5000 + 5 + 20 = 5025. The allowance must also cover the container
// header, which nuv_comp_compbuf takes from the same room. The sum is made in 64 bits so that a
// length near INT_MAX yields -1 instead of wrapping.
int CompressBound(int n) {
  if (n < 0) return -1;
  int64_t bound = static_cast<int64_t>(n) + n / 1000 + 20;
  return bound > INT_MAX ? -1 : static_cast<int>(bound);
}

// Returns 0 for a short buffer, a wrong mark or a stored container with an empty body;
// Ut_Decrypt_Payload rejects all three alike.
int CompressedPlainSize(const uint8_t* in, int length) {
  if (length < kUtContainerHeaderBytes || std::memcmp(in, kContainerMark, 4) != 0) return 0;
  uint32_t size = GetU32(in + 4);
  // A zero length field marks stored data, whose size is simply what follows the header.
  if (size == 0) return length - kUtContainerHeaderBytes;
  // Sizes beyond int are far above any limit; keep them above it.
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

namespace {

// One whole stream through the kept deflater, which is reset for the next
// message whatever happened. compress()'s results: Z_OK, Z_BUF_ERROR when
// the room ran out, or zlib's error.
int KeptDeflate(UtDeflater* deflater, const uint8_t* in, int in_length, uint8_t* out, uLongf* out_length) {
  z_stream* z = &deflater->stream;
  // The cast is needed because zlib may declare next_in without const; deflate only reads through
  // it.
  z->next_in = const_cast<Bytef*>(in);
  z->avail_in = static_cast<uInt>(in_length);
  z->next_out = out;
  z->avail_out = static_cast<uInt>(*out_length);
  // One call with Z_FINISH must complete the stream. Z_OK here means that output room ran out,
  // which is why it is turned into Z_BUF_ERROR below.
  int ret = deflate(z, Z_FINISH);
  *out_length = z->total_out;
  // The output count has to be taken before this, since the reset clears total_out.
  int reset = deflateReset(z);
  if (ret == Z_STREAM_END) return reset == Z_OK ? Z_OK : reset;
  return ret == Z_OK ? Z_BUF_ERROR : ret;
}

}  // namespace

// On entry out_length is the room in out, on success the bytes used. The room must be at least
// CompressBound(in_length), even for input that ends up stored.
int nuv_comp_compbuf(const void* env, const uint8_t* in, int in_length, uint8_t* out, int* out_length,
                     UtDeflater* deflater) {
  int bound = CompressBound(in_length);
  if (bound < 0 || *out_length < bound) {
    TraceLog(env, 2, TRACE_UT, "nuv_comp_compbuf - buffer too small\n");
    return ReportError(KIV_E_NO_MEMORY);
  }
  std::memcpy(out, kContainerMark, 4);
  // Provisional: the length stays if the body is compressed and is replaced by zero if it is
  // stored.
  PutU32(out + 4, static_cast<uint32_t>(in_length));
  uint8_t* body = out + kUtContainerHeaderBytes;
  bool store = in_length < kCompressMinimum;
  uLongf body_length = static_cast<uLongf>(*out_length - kUtContainerHeaderBytes);
  if (!store) {
    int ret = deflater ? KeptDeflate(deflater, in, in_length, body, &body_length)
                       : compress(body, &body_length, in, static_cast<uLong>(in_length));
    // Running out of room is no error here, only a sign that the data does not shrink, so it is
    // stored instead.
    if (ret == Z_BUF_ERROR) {
      store = true;
    } else if (ret != Z_OK) {
      TraceLog(env, 2, TRACE_UT, "nuv_comp_compbuf - failed to compress data (ret=%d)\n", ret);
      return ReportError(KIV_E_NO_MEMORY);
    } else if (body_length > static_cast<uLongf>(in_length)) {
      // A 100-byte input whose stream takes 111 bytes is sent as it was; a stream of equal length
      // is kept.
      store = true;
    }
  }
  if (store) {
    // Zero tells the reader that the body is raw. The copy then overwrites anything a failed or
    // oversized compression left there.
    PutU32(out + 4, 0);
    if (in_length > 0) std::memcpy(body, in, in_length);
    body_length = static_cast<uLongf>(in_length);
  }
  *out_length = kUtContainerHeaderBytes + static_cast<int>(body_length);
  TraceLog(env, 7, TRACE_UT, "nuv_comp_compbuf - Compressed %d to %d bytes\n", in_length, *out_length);
  return 0;
}

int nuv_comp_decbuf(const void* env, const uint8_t* in, int in_length, uint8_t* out, int out_capacity) {
  if (in_length < kUtContainerHeaderBytes || std::memcmp(in, kContainerMark, 4) != 0)
    return ReportError(KIV_E_PARAMETER);
  uint32_t field = GetU32(in + 4);
  int body_length = in_length - kUtContainerHeaderBytes;
  uint32_t size = field ? field : static_cast<uint32_t>(body_length);
  // The negative test comes first because a negative capacity cast to unsigned would look huge and
  // pass.
  if (out_capacity < 0 || static_cast<uint32_t>(out_capacity) < size) {
    TraceLog(env, 2, TRACE_UT, "nuv_comp_decbuf - buffer too small\n");
    return ReportError(KIV_E_NO_MEMORY);
  }
  if (!field) {
    if (body_length > 0) std::memcpy(out, in + kUtContainerHeaderBytes, body_length);
    return 0;
  }
  // Given to uncompress as the room available and changed by it to the bytes produced, so the
  // write is bounded by the real buffer and not by the recorded length.
  uLongf expanded = static_cast<uLongf>(out_capacity);
  int ret = uncompress(out, &expanded, in + kUtContainerHeaderBytes, static_cast<uLong>(body_length));
  if (ret != Z_OK) {
    TraceLog(env, 2, TRACE_UT, "nuv_comp_decbuf - failed to decompress data (ret=%d)\n", ret);
    // Only zlib's own lack of memory is reported as such; damaged, truncated or overlong streams
    // count as bad input.
    return ReportError(ret == Z_MEM_ERROR ? KIV_E_NO_MEMORY : KIV_E_PARAMETER);
  }
  // The recorded length is the sender's word; a stream that expands to
  // anything else is corrupt.
  if (expanded != size) {
    TraceLog(env, 2, TRACE_UT, "nuv_comp_decbuf - expanded to %d bytes instead of %d\n", static_cast<int>(expanded),
             static_cast<int>(size));
    return ReportError(KIV_E_PARAMETER);
  }
  return 0;
}

// Room for the IV plus L and n bytes rounded up to whole blocks. 0 and 15 both give 32, since 15
// bytes and L fill one block; 16 gives 48.
int CipherBufferSize(int n) {
  if (n < 0) return -1;
  int64_t size = (static_cast<int64_t>(n) / kUtBlockBytes + 2) * kUtBlockBytes;
  return size > INT_MAX ? -1 : static_cast<int>(size);
}

// Takes off the IV and the last block and adds the low four bits of L: 48 bytes with a remainder
// of 4 give 48 - 32 + 4 = 20. It decrypts one block and moves the chain, which decbuf starts
// afresh.
int CipherPlainLength(const void*, const uint8_t* cipher, int size, const UtAesContext* key) {
  if (!WholeCipherText(size)) return -1;
  uint8_t first[kUtBlockBytes];
  if (!DecryptFirst(key, cipher, first)) return -1;
  int length = size - 2 * kUtBlockBytes + (first[0] & 0x0F);
  OPENSSL_cleanse(first, sizeof first);
  return length;
}

// Draws 17 random bytes, 16 for the IV and one for the unused upper half of L, so equal payloads
// under one key get different cipher texts.
int encbuf(const void* env, const uint8_t* in, int n, uint8_t* out, int out_size, const UtAesContext* key) {
  uint8_t random[kUtBlockBytes + 1];
  int e = RandomBytes(env, random, sizeof random);
  if (e) return e;
  return EncryptWithIv(env, in, n, random, random[kUtBlockBytes], out, out_size, key);
}

// Draws nothing random itself: the caller must give a fresh IV for each message. The input and
// output must not overlap, because the output is written ahead of input still to be read.
int EncryptWithIv(const void* env, const uint8_t* in, int n, const uint8_t* iv, uint8_t random_byte, uint8_t* out,
                  int out_size, const UtAesContext* key) {
  if (n < 0) return ReportError(KIV_E_PARAMETER);
  const int size = CipherBufferSize(n);
  if (size < 0 || out_size < size) {
    TraceLog(env, 2, TRACE_UT, "encbuf: main loop: Error writing to output buffer\n");
    return ReportError(KIV_E_PARAMETER);
  }
  // Plain-stream block j is input bytes [16 j - 1, 16 j + 15) (byte 0 is L),
  // so the blocks between the first and the last are encrypted straight from
  // the input in one call; the two ends are put together here.
  const int blocks = size / kUtBlockBytes - 1;
  // Worked through for n = 40: size is 64 and blocks is 3. The first block holds L and bytes 0 to
  // 14, the bulk call takes bytes 15 to 30, and the last block holds bytes 31 to 39 and seven
  // zeros.
  uint8_t edge[kUtBlockBytes];
  std::memset(edge, 0, sizeof edge);
  // Only the low four bits carry meaning. For n = 20 and a random byte of 0xA7, L is 0xA4.
  edge[0] = static_cast<uint8_t>((random_byte & 0xF0) | (n & 0x0F));
  const int head = n < kUtBlockBytes - 1 ? n : kUtBlockBytes - 1;
  if (head > 0) std::memcpy(edge + 1, in, head);
  if ((n + 1) % kUtBlockBytes) TraceLog(env, 9, TRACE_UT, "encbuf: i= %d\n", (n + 1) % kUtBlockBytes);
  std::memcpy(out, iv, kUtBlockBytes);
  uint8_t* cipher = out + kUtBlockBytes;
  int produced = 0;
  // The encrypt calls from here on must run in stream order, since CBC feeds each cipher block
  // into the next.
  bool ok = StartChain(key->encrypt, iv, true) &&
            EVP_EncryptUpdate(key->encrypt, cipher, &produced, edge, kUtBlockBytes) == 1 && produced == kUtBlockBytes;
  if (ok && blocks > 2) {
    const int bulk = (blocks - 2) * kUtBlockBytes;
    ok = EVP_EncryptUpdate(key->encrypt, cipher + kUtBlockBytes, &produced, in + kUtBlockBytes - 1, bulk) == 1 &&
         produced == bulk;
  }
  if (ok && blocks > 1) {
    const int from = (blocks - 1) * kUtBlockBytes - 1;
    // Clears the first block's bytes, which would otherwise end up as filler behind the tail.
    std::memset(edge, 0, sizeof edge);
    // The count is n modulo 16 plus 1, so it lies between 1 and 16 and never overruns the edge
    // block.
    std::memcpy(edge, in + from, n - from);
    ok = EVP_EncryptUpdate(key->encrypt, cipher + (blocks - 1) * kUtBlockBytes, &produced, edge, kUtBlockBytes) == 1 &&
         produced == kUtBlockBytes;
  }
  OPENSSL_cleanse(edge, sizeof edge);
  if (!ok) {
    TraceLog(env, 2, TRACE_UT, "encbuf: main loop: Error writing to output buffer\n");
    return ReportError(KIV_E_PARAMETER);
  }
  return 0;
}

// Reverses EncryptWithIv. All size checks come before the first output byte, but a cipher failure
// later on can leave out partly written.
int decbuf(const void* env, const uint8_t* in, int size, uint8_t* out, int out_size, const UtAesContext* key) {
  if (size < kUtBlockBytes) {
    TraceLog(env, 2, TRACE_UT, "Error reading from input buffer\n");
    return ReportError(KIV_E_PARAMETER);
  }
  if (!WholeCipherText(size)) {
    TraceLog(env, 2, TRACE_UT, "The input file is corrupt\n");
    return ReportError(KIV_E_PARAMETER);
  }
  // Plain-stream byte s is output byte s - 1 (byte 0 is L): block j lands at
  // 16 j - 1, so the blocks between the first and the last are decrypted
  // straight into the output in one call.
  const int blocks = size / kUtBlockBytes - 1;
  uint8_t edge[kUtBlockBytes];
  if (!DecryptFirst(key, in, edge)) {
    TraceLog(env, 2, TRACE_UT, "The input file is corrupt\n");
    return ReportError(KIV_E_PARAMETER);
  }
  const int remainder = edge[0] & 0x0F;
  // With 64 input bytes and a remainder of 8, blocks is 3 and total is 16 * 2 + 8 = 40. The last
  // block then starts at output byte 31, which is middle.
  const int total = kUtBlockBytes * (blocks - 1) + remainder;  // output bytes
  const int middle = blocks == 1 ? 0 : kUtBlockBytes * (blocks - 1) - 1;
  int result = 0;
  if (middle > out_size) {
    TraceLog(env, 2, TRACE_UT, "decbuf: Error writing to output buffer\n");
    result = ReportError(KIV_E_PARAMETER);
  } else if (total > out_size) {
    TraceLog(env, 2, TRACE_UT, "Error writing to output buffer\n");
    result = ReportError(KIV_E_PARAMETER);
  }
  if (!result) {
    // Below 15 only when there is a single block; the bytes after the payload in that block are
    // filler and are not copied.
    int head = total < kUtBlockBytes - 1 ? total : kUtBlockBytes - 1;
    if (head > 0) std::memcpy(out, edge + 1, head);
    // Continues the chain that DecryptFirst left after block one, so nothing may restart the
    // decrypt context in between.
    if (blocks > 2 && !DecryptBlocks(key, in + 2 * kUtBlockBytes, blocks - 2, out + kUtBlockBytes - 1)) {
      TraceLog(env, 2, TRACE_UT, "The input file is corrupt\n");
      result = ReportError(KIV_E_PARAMETER);
    }
  }
  if (!result && blocks > 1) {
    // The last block goes through edge because it can hold up to 15 filler bytes, for which the
    // output has no room. Its remainder + 1 payload bytes are then copied.
    if (DecryptBlocks(key, in + blocks * kUtBlockBytes, 1, edge)) {
      std::memcpy(out + middle, edge, remainder + 1);
    } else {
      TraceLog(env, 2, TRACE_UT, "The input file is corrupt\n");
      result = ReportError(KIV_E_PARAMETER);
    }
  }
  // The edge block holds plain text on the success and failure paths that meet here.
  OPENSSL_cleanse(edge, sizeof edge);
  return result;
}

// On success the caller owns the cipher buffer and releases it with free; on failure the outputs
// stay null and 0. A null deflater is allowed and selects compress().
int Ut_Encrypt_Payload(const void* env, const uint8_t* data, int length, uint8_t** cipher, int* cipher_length,
                       const UtAesContext* key, UtDeflater* deflater) {
  *cipher = nullptr;
  *cipher_length = 0;
  // No key: a failed key set-up leaves none, and nothing may go out unsealed.
  if (!key) return ReportError(KIV_E_PARAMETER);
  int bound = CompressBound(length);
  // Tests the worst case before allocating. The actual container is no longer than the bound, so
  // the later CipherBufferSize call cannot return -1.
  if (bound < 0 || CipherBufferSize(bound) < 0) return ReportError(KIV_E_PARAMETER);
  TraceLog(env, 7, TRACE_UT, "Ut_Encrypt_Payload: Compressed text size %d\n", bound);
  uint8_t* container = AllocBytes(bound);
  if (!container) return ReportError(KIV_E_NO_MEMORY);
  int container_length = bound;
  int e = nuv_comp_compbuf(env, data, length, container, &container_length, deflater);
  if (e) {
    std::free(container);
    return e;
  }
  // Sized from the actual container, so data that compressed well gets a smaller packet than the
  // bound would suggest.
  int size = CipherBufferSize(container_length);
  TraceLog(env, 7, TRACE_UT, "Ut_Encrypt_Payload: Encrypted text size %d\n", size);
  uint8_t* out = AllocBytes(size);
  if (!out) {
    std::free(container);
    return ReportError(KIV_E_NO_MEMORY);
  }
  e = encbuf(env, container, container_length, out, size, key);
  std::free(container);
  if (e) {
    std::free(out);
    return e;
  }
  *cipher = out;
  *cipher_length = size;
  return 0;
}

// On success the caller owns the plain buffer and releases it with free. The version is the one
// from the packet's header and decides whether a container is expected.
int Ut_Decrypt_Payload(const void* env, const uint8_t* cipher, int cipher_length, uint8_t** plain,
                       int* plain_length, int version, const UtAesContext* key) {
  *plain = nullptr;
  *plain_length = 0;
  TraceLog(env, 7, TRACE_UT, "Ut_Decrypt_Payload: Enter\n");
  if (!key) return ReportError(KIV_E_PARAMETER);
  // The length is the peer's word: check it before anything is decrypted.
  int decrypted_length = CipherPlainLength(env, cipher, cipher_length, key);
  if (decrypted_length < 0) {
    TraceLog(env, 2, TRACE_UT, "Ut_Decrypt_Payload: Failed to decrypt payload %d\n", KIV_E_PARAMETER);
    return ReportError(KIV_E_PARAMETER);
  }
  uint8_t* decrypted = AllocBytes(decrypted_length);
  if (!decrypted) {
    TraceLog(env, 2, TRACE_UT, "Ut_Decrypt_Payload: Failed to allocate memory for plain text %d\n", decrypted_length);
    return ReportError(KIV_E_NO_MEMORY);
  }
  int e = decbuf(env, cipher, cipher_length, decrypted, decrypted_length, key);
  if (e) {
    TraceLog(env, 2, TRACE_UT, "Ut_Decrypt_Payload: Failed to decrypt payload %d\n", e);
    std::free(decrypted);
    return e;
  }
  // Packets before version 5 hold the payload directly, without a container. An empty one gives
  // length 0 with a non-null buffer, thanks to AllocBytes.
  if (version < 5) {
    *plain = decrypted;
    *plain_length = decrypted_length;
    TraceLog(env, 7, TRACE_UT, "Ut_Decrypt_Payload: Exit\n");
    return 0;
  }
  int size = CompressedPlainSize(decrypted, decrypted_length);
  if (size == 0) {
    TraceLog(env, 2, TRACE_UT, "Ut_Decrypt_Payload: Invalid compressed data\n");
    std::free(decrypted);
    return ReportError(KIV_E_PROTOCOL);
  }
  // The size may be just a claim in the container, so it is held against the limit before it
  // decides how much is allocated.
  if (size > kUtPayloadLimit) {
    TraceLog(env, 2, TRACE_UT, "Ut_Decrypt_Payload: Decompressed size %d above the limit\n", size);
    std::free(decrypted);
    return ReportError(KIV_E_PARAMETER);
  }
  uint8_t* expanded = AllocBytes(size);
  if (!expanded) {
    TraceLog(env, 2, TRACE_UT, "Ut_Decrypt_Payload: Failed to allocate memory for decompressed data\n");
    std::free(decrypted);
    return ReportError(KIV_E_NO_MEMORY);
  }
  // The claimed size is also the capacity, so a stream that expands beyond it fails inside
  // uncompress instead of writing past the buffer.
  e = nuv_comp_decbuf(env, decrypted, decrypted_length, expanded, size);
  std::free(decrypted);
  if (e) {
    TraceLog(env, 2, TRACE_UT, "Ut_Decrypt_Payload: Decompression failed err %d\n", e);
    std::free(expanded);
    return e;
  }
  *plain = expanded;
  *plain_length = size;
  TraceLog(env, 7, TRACE_UT, "Ut_Decrypt_Payload: Exit\n");
  return 0;
}
