// The payload pipeline (compress and encrypt, then decrypt and expand) on
// mail-sized inputs, against plain zlib plus OpenSSL's AES-128-CBC on the
// same bytes in the same run. Counters: bytes per second of input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/ut_payload.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Mail-like text: words drawn from a small vocabulary with a few numbers,
// so that it compresses about as well as real mail bodies do.
std::vector<uint8_t> MailBody(size_t n) {
  static const char* kWords[] = {"the", "meeting", "report", "on", "Thursday", "please", "find", "attached",
                                 "figures", "for", "quarter", "regards", "and", "we", "will", "review",
                                 "budget", "team", "project", "status", "next", "week", "thanks", "call"};
  std::mt19937 gen(42);
  std::string text = "From: a.person@example.com\r\nSubject: figures\r\n\r\n";
  while (text.size() < n) {
    text += kWords[gen() % (sizeof kWords / sizeof kWords[0])];
    text += (gen() % 11 == 0) ? ".\r\n" : " ";
    if (gen() % 17 == 0) text += std::to_string(gen() % 100000) + " ";
  }
  return std::vector<uint8_t>(text.begin(), text.begin() + n);
}

// As the transport object runs it: its expanded key and kept deflate stream.
void BM_SystemPipeline(benchmark::State& state) {
  std::vector<uint8_t> mail = MailBody(static_cast<size_t>(state.range(0)));
  UtAesContext* key = nullptr;
  UtDeflater* deflater = nullptr;
  if (!NewAesContext(nullptr, kKey, &key) || !NewDeflater(nullptr, &deflater)) {
    state.SkipWithError("no key");
    return;
  }
  for (auto _ : state) {
    uint8_t* cipher = nullptr;
    int cipher_length = 0;
    uint8_t* plain = nullptr;
    int plain_length = 0;
    if (Ut_Encrypt_Payload(nullptr, mail.data(), static_cast<int>(mail.size()), &cipher, &cipher_length, key,
                           deflater) ||
        Ut_Decrypt_Payload(nullptr, cipher, cipher_length, &plain, &plain_length, 5, key) ||
        plain_length != static_cast<int>(mail.size())) {
      state.SkipWithError("pipeline failed");
      break;
    }
    benchmark::DoNotOptimize(plain);
    std::free(cipher);
    std::free(plain);
  }
  FreeDeflater(nullptr, &deflater);
  FreeAesContext(nullptr, &key);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The plain pair: compress(), then AES-128-CBC with PKCS padding under a
// fresh random IV; and back.
void BM_PlainZlibCbc(benchmark::State& state) {
  std::vector<uint8_t> mail = MailBody(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    uLongf packed_length = compressBound(mail.size());
    uint8_t* packed = static_cast<uint8_t*>(std::malloc(packed_length));
    compress(packed, &packed_length, mail.data(), mail.size());
    uint8_t iv[16];
    RAND_bytes(iv, sizeof iv);
    uint8_t* cipher = static_cast<uint8_t*>(std::malloc(packed_length + 32));
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv);
    EVP_EncryptUpdate(ctx, cipher, &n, packed, static_cast<int>(packed_length));
    EVP_EncryptFinal_ex(ctx, cipher + n, &tail);
    int cipher_length = n + tail;
    std::free(packed);

    uint8_t* decrypted = static_cast<uint8_t*>(std::malloc(cipher_length));
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv);
    EVP_DecryptUpdate(ctx, decrypted, &n, cipher, cipher_length);
    EVP_DecryptFinal_ex(ctx, decrypted + n, &tail);
    uLongf expanded_length = mail.size();
    uint8_t* expanded = static_cast<uint8_t*>(std::malloc(expanded_length));
    if (uncompress(expanded, &expanded_length, decrypted, n + tail) != Z_OK || expanded_length != mail.size()) {
      state.SkipWithError("plain pair failed");
      break;
    }
    benchmark::DoNotOptimize(expanded);
    std::free(cipher);
    std::free(decrypted);
    std::free(expanded);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The cipher alone (no zlib) against OpenSSL's own CBC.
void BM_SystemCipher(benchmark::State& state) {
  std::vector<uint8_t> mail = MailBody(static_cast<size_t>(state.range(0)));
  UtAesContext* key = nullptr;
  if (!NewAesContext(nullptr, kKey, &key)) {
    state.SkipWithError("no key");
    return;
  }
  int n = static_cast<int>(mail.size());
  std::vector<uint8_t> cipher(CipherBufferSize(n)), plain(n);
  for (auto _ : state) {
    if (encbuf(nullptr, mail.data(), n, cipher.data(), static_cast<int>(cipher.size()), key) ||
        decbuf(nullptr, cipher.data(), static_cast<int>(cipher.size()), plain.data(), n, key)) {
      state.SkipWithError("cipher failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  FreeAesContext(nullptr, &key);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainCbc(benchmark::State& state) {
  std::vector<uint8_t> mail = MailBody(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> cipher(mail.size() + 32), plain(mail.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    uint8_t iv[16];
    RAND_bytes(iv, sizeof iv);
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv);
    EVP_EncryptUpdate(ctx, cipher.data(), &n, mail.data(), static_cast<int>(mail.size()));
    EVP_EncryptFinal_ex(ctx, cipher.data() + n, &tail);
    int length = n + tail;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv);
    EVP_DecryptUpdate(ctx, plain.data(), &n, cipher.data(), length);
    EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail);
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The container alone: compress() building and freeing zlib's state for
// every message, against one kept stream reset between messages.
void ContainerOf(benchmark::State& state, bool kept) {
  std::vector<uint8_t> mail = MailBody(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(CompressBound(static_cast<int>(mail.size())));
  UtDeflater* deflater = nullptr;
  if (kept && !NewDeflater(nullptr, &deflater)) {
    state.SkipWithError("no deflater");
    return;
  }
  for (auto _ : state) {
    int length = static_cast<int>(out.size());
    if (nuv_comp_compbuf(nullptr, mail.data(), static_cast<int>(mail.size()), out.data(), &length, deflater) != 0) {
      state.SkipWithError("compression failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  FreeDeflater(nullptr, &deflater);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_ContainerKeptStream(benchmark::State& state) { ContainerOf(state, true); }
void BM_ContainerCompress(benchmark::State& state) { ContainerOf(state, false); }

// Pairs of one size run next to each other: the allocator's state (its
// trim threshold grows after a large block is freed) carries over from one
// benchmark to the next and would otherwise favour whichever runs later.
BENCHMARK(BM_SystemPipeline)->Arg(512);
BENCHMARK(BM_PlainZlibCbc)->Arg(512);
BENCHMARK(BM_SystemPipeline)->Arg(1 << 10);
BENCHMARK(BM_PlainZlibCbc)->Arg(1 << 10);
BENCHMARK(BM_SystemPipeline)->Arg(64 << 10);
BENCHMARK(BM_PlainZlibCbc)->Arg(64 << 10);
BENCHMARK(BM_SystemPipeline)->Arg(1 << 20);
BENCHMARK(BM_PlainZlibCbc)->Arg(1 << 20);
BENCHMARK(BM_ContainerKeptStream)->Arg(512);
BENCHMARK(BM_ContainerCompress)->Arg(512);
BENCHMARK(BM_ContainerKeptStream)->Arg(64 << 10);
BENCHMARK(BM_ContainerCompress)->Arg(64 << 10);
BENCHMARK(BM_SystemCipher)->Arg(64 << 10);
BENCHMARK(BM_PlainCbc)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
