/*
 * Checks how a message is sealed and opened again. nuv_comp_compbuf first packs it into a
 * container of "UtCm", a four-byte big-endian length and the data, where length 0 means stored and
 * any other value means a zlib stream. AES-128-CBC then encrypts a length byte L, the container
 * and zero padding, with the IV in front; opening runs these steps backwards. Results are held
 * against fixed bytes, zlib itself and the packet_ref reference. The random source is shared state
 * that a script can replace, so the fixture resets it after each of its tests.
 */
#include "transport/ut_payload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "support/packet_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time; a lone last digit is dropped, and an empty string gives no bytes.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Random(size_t n, uint32_t seed) {
  // std::mt19937 yields the same sequence on every platform for one seed, so a failing size can be
  // rerun with identical bytes.
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

Bytes MailText(size_t n) {
  static const char kWords[] = "Subject: quarterly figures\r\nDear team, the meeting moves to Thursday. ";
  Bytes b(n);
  // The 70-byte text repeats without its NUL, so longer inputs consist largely of repeats that
  // deflate can shorten.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(kWords[i % (sizeof kWords - 1)]);
  return b;
}

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                         0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(NewAesContext(nullptr, kKey, &key_)); }
  void TearDown() override {
    UtPayload_SetRandomSourceForTest(nullptr);
    FreeAesContext(nullptr, &key_);
    EXPECT_EQ(nullptr, key_);
  }

  // Fixes both random inputs so that the output can be compared byte for byte. Only the high
  // nibble of random_byte survives; the low nibble of L becomes the input size mod 16, so 0x5A
  // with 16 bytes gives L = 0x50.
  Bytes EncryptKnown(const Bytes& in, uint8_t random_byte) {
    Bytes out(CipherBufferSize(static_cast<int>(in.size())));
    EXPECT_EQ(0, EncryptWithIv(nullptr, in.data(), static_cast<int>(in.size()), kIv, random_byte, out.data(),
                               static_cast<int>(out.size()), key_));
    return out;
  }

  Bytes Decrypt(const Bytes& cipher, int* code = nullptr, int version = 5) {
    uint8_t* plain = nullptr;
    // Starts at -1 so that the failure check below proves the callee wrote 0. A failure returns an
    // empty vector, so a caller that must tell it from an empty message has to read code.
    int length = -1;
    int e = Ut_Decrypt_Payload(nullptr, cipher.data(), static_cast<int>(cipher.size()), &plain, &length, version,
                               key_);
    if (code) *code = e;
    Bytes out;
    if (e == 0) out.assign(plain, plain + length);
    else EXPECT_TRUE(plain == nullptr && length == 0);
    std::free(plain);
    return out;
  }

  UtAesContext* key_ = nullptr;
};

TEST_F(PayloadTest, AesKnownAnswerThroughTheFirstBlock) {
  // FIPS-197 C.1: with a zero IV and L = 0x00 (n = 16, nibble 0) the first
  // plain block is 00 11 22 .. ff.
  uint8_t zero_iv[16] = {};
  // With a zero IV, the first XOR of CBC changes nothing, so the first cipher block is plain AES
  // of L and the first 15 input bytes. The last byte, 77, spills into a second block, and the
  // output is the IV plus two blocks, 48 bytes.
  Bytes in = Hex("112233445566778899aabbccddeeff77");
  Bytes out(48);
  ASSERT_EQ(0, EncryptWithIv(nullptr, in.data(), 16, zero_iv, 0x00, out.data(), 48, key_));
  EXPECT_EQ(Hex("69c4e0d86a7b0430d8cdb78070b4c55a"), Bytes(out.begin() + 16, out.begin() + 32));
}

TEST_F(PayloadTest, StoredContainerUnderKnownKeyAndIvGoldenBytes) {
  // "hi there" is stored (under 60 bytes): "UtCm", length 0, the bytes.
  const char kText[] = "hi there";
  Bytes container(CompressBound(8));
  // length is the room on entry and the bytes used on return, here 8 + 8 = 16.
  int length = static_cast<int>(container.size());
  ASSERT_EQ(0, nuv_comp_compbuf(nullptr, reinterpret_cast<const uint8_t*>(kText), 8, container.data(), &length));
  container.resize(length);
  EXPECT_EQ(Hex("5574436d000000006869207468657265"), container);

  // n = 16, random byte 0x5A: L = 0x50; two blocks, 48 bytes in all.
  // Expected bytes from openssl enc -aes-128-cbc -nopad over 50 || container || 15 zeros.
  Bytes expect = Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                     "0a9c163a649732e8e20e6c600e31165e"
                     "7f65b0663f81565af735227dae991216");
  EXPECT_EQ(expect, EncryptKnown(container, 0x5A));
  EXPECT_EQ(Bytes(kText, kText + 8), Decrypt(expect));
}

// The random source a test scripts: the bytes of g_script in turn, then
// failure.
Bytes g_script;
size_t g_script_at = 0;
int ScriptedRandom(uint8_t* out, int count) {
  // All or nothing: a request larger than what is left returns 0 and leaves the position alone.
  // The position never passes the end, so the unsigned subtraction cannot wrap.
  if (g_script.size() - g_script_at < static_cast<size_t>(count)) return 0;
  std::memcpy(out, g_script.data() + g_script_at, count);
  g_script_at += count;
  return 1;
}
void Script(const Bytes& bytes) {
  g_script = bytes;
  g_script_at = 0;
  UtPayload_SetRandomSourceForTest(ScriptedRandom);
}

TEST_F(PayloadTest, SealedPayloadUnderAScriptedRandomSourceIsTheGoldenBytes) {
  // The IV a0 .. af and the byte 5A behind it: the golden bytes above, now
  // through the whole sealing path.
  Script(packet_ref::Cat(Bytes(kIv, kIv + 16), {0x5A}));
  const char kText[] = "hi there";
  uint8_t* cipher = nullptr;
  int length = 0;
  ASSERT_EQ(0, Ut_Encrypt_Payload(nullptr, reinterpret_cast<const uint8_t*>(kText), 8, &cipher, &length, key_));
  EXPECT_EQ(Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                "0a9c163a649732e8e20e6c600e31165e"
                "7f65b0663f81565af735227dae991216"),
            Bytes(cipher, cipher + length));
  std::free(cipher);

  // Keys come from the same source.
  Script(Hex("00112233445566778899aabbccddeeff"));
  uint8_t* key = nullptr;
  // A last argument of 1 asks for a random key and draws the 16 scripted bytes; 0 gives a key of
  // zeros, as the KeyBuffers test shows.
  ASSERT_EQ(0, NewKeyBuffer(nullptr, &key, 1));
  EXPECT_EQ(Hex("00112233445566778899aabbccddeeff"), Bytes(key, key + kUtKeyBytes));
  FreeKeyBuffer(nullptr, &key);

  // A source that fails seals nothing.
  Script({});
  // cipher still holds the pointer freed above and length the old 48, so the checks below show
  // that the failing call overwrote both.
  EXPECT_EQ(KIV_E_NO_MEMORY,
            Ut_Encrypt_Payload(nullptr, reinterpret_cast<const uint8_t*>(kText), 8, &cipher, &length, key_));
  EXPECT_EQ(nullptr, cipher);
  EXPECT_EQ(0, length);
}

TEST_F(PayloadTest, ChainingAgreesWithOpenSslCbc) {
  // L takes the first byte, so the first block holds only 15 bytes of data and later blocks end at
  // 31, 47 and so on; many of the sizes sit on either side of these edges.
  for (int n : {0, 1, 14, 15, 16, 17, 30, 31, 32, 33, 47, 48, 100, 1000, 4095, 4096, 4111, 70000}) {
    Bytes in = Random(n, n);
    uint8_t random_byte = static_cast<uint8_t>(0x30 + n);
    Bytes ours = EncryptKnown(in, random_byte);
    // One block for the IV and n / 16 + 1 for L and the data: 15 bytes give 32 and 16 bytes give
    // 48.
    ASSERT_EQ(static_cast<size_t>((n / 16 + 2) * 16), ours.size()) << n;
    EXPECT_EQ(packet_ref::Seal(in, kKey, kIv, random_byte), ours) << n;

    // The spare byte keeps the vector non-empty for n = 0; the room passed to decbuf is still
    // exactly n.
    Bytes plain(n + 1);
    // The length follows from the total size and the low nibble of L as (blocks - 2) * 16 +
    // nibble: 48 bytes with nibble 0 mean 16.
    EXPECT_EQ(n, CipherPlainLength(nullptr, ours.data(), static_cast<int>(ours.size()), key_));
    ASSERT_EQ(0, decbuf(nullptr, ours.data(), static_cast<int>(ours.size()), plain.data(), n, key_)) << n;
    plain.resize(n);
    EXPECT_EQ(in, plain) << n;
  }
}

TEST_F(PayloadTest, CipherSizesFollowTheLengthNibble) {
  struct {
    int n, size;
  } cases[] = {{0, 32}, {15, 32}, {16, 48}, {31, 48}, {32, 64}};
  for (auto c : cases) {
    EXPECT_EQ(c.size, CipherBufferSize(c.n));
    Bytes in = Random(c.n, 7);
    Bytes out(c.size);
    // encbuf picks its own IV and high nibble, so the output differs from run to run and only the
    // lengths can be compared.
    ASSERT_EQ(0, encbuf(nullptr, in.data(), c.n, out.data(), c.size, key_));
    EXPECT_EQ(c.n, CipherPlainLength(nullptr, out.data(), c.size, key_));
  }
  // n = 0: the one plain block is L (nibble 0) and 15 zero bytes.
  EXPECT_EQ(packet_ref::Seal({}, kKey, kIv, 0xC7), EncryptKnown({}, 0xC7));
}

TEST_F(PayloadTest, EncbufDrawsAFreshIvAndNibbleEachTime) {
  Bytes in = MailText(40), a(CipherBufferSize(40)), b(CipherBufferSize(40));
  ASSERT_EQ(0, encbuf(nullptr, in.data(), 40, a.data(), static_cast<int>(a.size()), key_));
  ASSERT_EQ(0, encbuf(nullptr, in.data(), 40, b.data(), static_cast<int>(b.size()), key_));
  // The IV leads the output, so comparing the first blocks compares the IVs; two random 16-byte
  // values practically never match.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
}

TEST_F(PayloadTest, EncbufRefusesAShortOutput) {
  Bytes in = Random(40, 1), out(64);
  // 40 bytes need (40 / 16 + 2) * 16 = 64, so 63 is one short, 15 cannot even hold the IV, and 40
  // leaves no room for the IV and padding.
  EXPECT_EQ(KIV_E_PARAMETER, encbuf(nullptr, in.data(), 40, out.data(), 63, key_));
  EXPECT_EQ(KIV_E_PARAMETER, encbuf(nullptr, in.data(), 40, out.data(), 15, key_));
  EXPECT_EQ(KIV_E_PARAMETER, encbuf(nullptr, in.data(), 40, out.data(), 40, key_));
}

TEST_F(PayloadTest, DecbufRefusesBadSizesAndShortOutput) {
  Bytes in = Random(40, 2);
  Bytes cipher = EncryptKnown(in, 0);
  Bytes out(64);
  // A valid cipher text is a multiple of 16 and at least 32, the IV and one block; 16 is a
  // multiple but carries no data block.
  for (int size : {0, 15, 16, 31, 33, 47, 63}) {
    Bytes exact(cipher.begin(), cipher.begin() + size);
    exact.shrink_to_fit();
    EXPECT_EQ(KIV_E_PARAMETER, decbuf(nullptr, exact.data(), size, out.data(), 64, key_)) << size;
    EXPECT_EQ(-1, CipherPlainLength(nullptr, exact.data(), size, key_)) << size;
  }
  // 40 bytes: 15 + 16 in the middle, 9 in the last block.
  EXPECT_EQ(KIV_E_PARAMETER, decbuf(nullptr, cipher.data(), 64, out.data(), 39, key_));
  // Room for 39 runs out in the last block, room for 30 already in the middle one, which ends at
  // byte 31, so the limit must hold in both places.
  EXPECT_EQ(KIV_E_PARAMETER, decbuf(nullptr, cipher.data(), 64, out.data(), 30, key_));
  EXPECT_EQ(0, decbuf(nullptr, cipher.data(), 64, out.data(), 40, key_));
}

TEST(ContainerTest, ShortInputIsStored) {
  Bytes in = MailText(59), out(CompressBound(59));
  int length = static_cast<int>(out.size());
  ASSERT_EQ(0, nuv_comp_compbuf(nullptr, in.data(), 59, out.data(), &length));
  ASSERT_EQ(67, length);
  EXPECT_EQ(Hex("5574436d00000000"), Bytes(out.begin(), out.begin() + 8));
  EXPECT_EQ(in, Bytes(out.begin() + 8, out.begin() + 67));
  // A zero length field means the plain size is the container's size less its 8-byte front: 67 - 8
  // = 59.
  EXPECT_EQ(59, CompressedPlainSize(out.data(), 67));
}

TEST(ContainerTest, IncompressibleInputIsStoredAndTextIsCompressed) {
  Bytes noise = Random(1000, 3), out(CompressBound(1000));
  int length = static_cast<int>(out.size());
  ASSERT_EQ(0, nuv_comp_compbuf(nullptr, noise.data(), 1000, out.data(), &length));
  // When deflate does not make the input smaller the container falls back to the stored form, so
  // the noise costs just 8 extra bytes.
  EXPECT_EQ(1008, length);
  EXPECT_EQ(Hex("5574436d00000000"), Bytes(out.begin(), out.begin() + 8));

  Bytes text = MailText(1000);
  // The call above left 1008 in length, so it is set back to the full room; otherwise the next
  // call would be told of less than it has.
  length = static_cast<int>(out.size());
  ASSERT_EQ(0, nuv_comp_compbuf(nullptr, text.data(), 1000, out.data(), &length));
  EXPECT_LT(length, 200);
  // 0x03e8 is 1000, the size before compression.
  EXPECT_EQ(Hex("5574436d000003e8"), Bytes(out.begin(), out.begin() + 8));
  // A zlib stream with header and checksum, as compress() makes it.
  Bytes back(1000);
  uLongf back_length = 1000;
  ASSERT_EQ(Z_OK, uncompress(back.data(), &back_length, out.data() + 8, length - 8));
  EXPECT_EQ(text, back);
  EXPECT_EQ(1000, CompressedPlainSize(out.data(), length));

  Bytes expanded(1000);
  EXPECT_EQ(0, nuv_comp_decbuf(nullptr, out.data(), length, expanded.data(), 1000));
  EXPECT_EQ(text, expanded);
}

// One kept stream over messages of every size in turn (so each reset is
// exercised), text and noise alike: the container holds compress()'s bytes.
TEST(ContainerTest, KeptDeflateStreamGivesTheBytesOfCompress) {
  UtDeflater* deflater = nullptr;
  ASSERT_TRUE(NewDeflater(nullptr, &deflater));
  // The list ends with 60 right after 1 MiB, so a small message follows the largest one through
  // the same deflater, where leftover state would alter the bytes.
  const size_t kSizes[] = {0, 1, 59, 60, 61, 100, 512, 1000, 4096, 16383, 65535, 65536, 100000, 1 << 20, 60};
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n : kSizes) {
      Bytes in = pass == 0 ? MailText(n) : Random(n, static_cast<uint32_t>(n));
      Bytes kept(CompressBound(static_cast<int>(n))), fresh(kept.size());
      int kept_length = static_cast<int>(kept.size()), fresh_length = kept_length;
      ASSERT_EQ(0, nuv_comp_compbuf(nullptr, in.data(), static_cast<int>(n), kept.data(), &kept_length, deflater));
      // No deflater is passed here, so this call does not depend on the kept stream and gives the
      // bytes to compare with.
      ASSERT_EQ(0, nuv_comp_compbuf(nullptr, in.data(), static_cast<int>(n), fresh.data(), &fresh_length));
      kept.resize(kept_length);
      fresh.resize(fresh_length);
      EXPECT_EQ(fresh, kept) << pass << " " << n;
      // Text of 100 bytes and more shrinks: the reference's compress() bytes.
      if (pass == 0 && n >= 100) {
        // The text starts to repeat only after 70 bytes, so 60 and 61 hold no full repeat and are
        // checked just against the fresh call.
        EXPECT_EQ(packet_ref::Container(in, true), kept) << n;
      }
      EXPECT_EQ(in, packet_ref::Expand(kept)) << pass << " " << n;
    }
  }
  FreeDeflater(nullptr, &deflater);
  EXPECT_EQ(nullptr, deflater);
}

TEST(ContainerTest, CompressRefusesTooSmallARoom) {
  Bytes in = MailText(100), out(CompressBound(100));
  // Either form of this text takes at most 108 bytes and would fit in 119, so the refusal shows
  // that the room is judged by CompressBound and not by the actual result.
  int length = CompressBound(100) - 1;
  EXPECT_EQ(KIV_E_NO_MEMORY, nuv_comp_compbuf(nullptr, in.data(), 100, out.data(), &length));
  EXPECT_EQ(120, CompressBound(100));
  EXPECT_EQ(2022, CompressBound(2000));
  EXPECT_EQ(-1, CompressBound(-1));
}

TEST(ContainerTest, MalformedContainersAreRefused) {
  Bytes text = MailText(500), packed(CompressBound(500));
  int length = static_cast<int>(packed.size());
  ASSERT_EQ(0, nuv_comp_compbuf(nullptr, text.data(), 500, packed.data(), &length));
  packed.resize(length);
  Bytes out(600);

  EXPECT_EQ(KIV_E_PARAMETER, nuv_comp_decbuf(nullptr, packed.data(), 7, out.data(), 600));
  Bytes bad_mark = packed;
  bad_mark[3] = 'n';
  EXPECT_EQ(KIV_E_PARAMETER, nuv_comp_decbuf(nullptr, bad_mark.data(), length, out.data(), 600));
  EXPECT_EQ(0, CompressedPlainSize(bad_mark.data(), length));
  EXPECT_EQ(0, CompressedPlainSize(packed.data(), 7));
  // The size field says 500, so 499 is refused as lack of room, with a different code from that of
  // a damaged container.
  EXPECT_EQ(KIV_E_NO_MEMORY, nuv_comp_decbuf(nullptr, packed.data(), length, out.data(), 499));

  Bytes corrupt = packed;
  corrupt[length / 2] ^= 0xFF;
  // The flipped byte lies inside the zlib stream, so it breaks either the decoding or the Adler-32
  // check.
  EXPECT_EQ(KIV_E_PARAMETER, nuv_comp_decbuf(nullptr, corrupt.data(), length, out.data(), 500));
  // Losing 3 bytes cuts into the four-byte Adler-32 at the end, so the stream counts as unfinished
  // even if all the text has been expanded.
  EXPECT_EQ(KIV_E_PARAMETER, nuv_comp_decbuf(nullptr, packed.data(), length - 3, out.data(), 500));
}

TEST(ContainerTest, RegressionInflatedLengthDifferentFromRecordIsRefused) {
  Bytes text = MailText(500), packed(CompressBound(500));
  int length = static_cast<int>(packed.size());
  ASSERT_EQ(0, nuv_comp_compbuf(nullptr, text.data(), 500, packed.data(), &length));
  // Record 600 while the stream expands to 500: the expansion is short.
  packed[6] = 0x02;
  // Bytes 4 to 7 hold the size, high byte first: 0x01F4 becomes 0x0258, which is 600, and below
  // 0x0190, which is 400.
  packed[7] = 0x58;
  Bytes out(600);
  EXPECT_EQ(KIV_E_PARAMETER, nuv_comp_decbuf(nullptr, packed.data(), length, out.data(), 600));
  // Record 400: the stream does not fit.
  packed[6] = 0x01;
  packed[7] = 0x90;
  // The room equals the false size in both calls, so the refusal comes from the stream and not
  // from the room check, which would give KIV_E_NO_MEMORY.
  EXPECT_EQ(KIV_E_PARAMETER, nuv_comp_decbuf(nullptr, packed.data(), length, out.data(), 400));
}

TEST_F(PayloadTest, PayloadRoundTrip) {
  // n = 0 makes an empty stored container, which the receiver refuses (below).
  for (size_t n : {size_t(1), size_t(59), size_t(60), size_t(1024), size_t(65536), size_t(1 << 20)}) {
    // Long text is compressed and noise is stored, so both container forms make the trip.
    for (const Bytes& in : {MailText(n), Random(n, static_cast<uint32_t>(n))}) {
      uint8_t* cipher = nullptr;
      int cipher_length = 0;
      ASSERT_EQ(0, Ut_Encrypt_Payload(nullptr, in.data(), static_cast<int>(n), &cipher, &cipher_length, key_));
      Bytes c(cipher, cipher + cipher_length);
      std::free(cipher);
      int code = -1;
      Bytes back = Decrypt(c, &code);
      ASSERT_EQ(0, code) << n;
      EXPECT_EQ(in, back) << n;
    }
  }
}

TEST_F(PayloadTest, RegressionMissingKeyIsRefusedNotDereferenced) {
  // A key set-up that failed leaves the transport with no key context.
  const Bytes in = MailText(100);
  uint8_t* cipher = nullptr;
  int cipher_length = 0;
  EXPECT_EQ(KIV_E_PARAMETER, Ut_Encrypt_Payload(nullptr, in.data(), 100, &cipher, &cipher_length, nullptr));
  EXPECT_EQ(nullptr, cipher);

  // Sealing with a real key gives a well-formed cipher text to pass along with the null key.
  ASSERT_EQ(0, Ut_Encrypt_Payload(nullptr, in.data(), 100, &cipher, &cipher_length, key_));
  uint8_t* plain = nullptr;
  int plain_length = 0;
  EXPECT_EQ(KIV_E_PARAMETER, Ut_Decrypt_Payload(nullptr, cipher, cipher_length, &plain, &plain_length, 6, nullptr));
  EXPECT_EQ(nullptr, plain);
  std::free(cipher);
}

TEST_F(PayloadTest, OlderVersionsAreNotExpanded) {
  Bytes message = MailText(100);
  Bytes cipher = EncryptKnown(message, 0x10);
  int code = -1;
  // At version 4 the decrypted bytes are the message itself; version 5 looks for "UtCm" first and
  // finds "Subj".
  EXPECT_EQ(message, Decrypt(cipher, &code, 4));
  EXPECT_EQ(0, code);
  // Version 5 expects a container and finds none.
  Decrypt(cipher, &code, 5);
  EXPECT_EQ(KIV_E_PROTOCOL, code);
}

TEST_F(PayloadTest, DecryptRefusesMalformedPayloads) {
  // The empty container leaves 8 - 8 = 0 plain bytes, the figure CompressedPlainSize also gives
  // for a bad mark or a short input, and all three end in KIV_E_PROTOCOL. In the size rows
  // 0x00a00001 is 10485761, one above 10 MiB, and 0xfffffff0 would turn into -16 if read as a
  // signed 32-bit number. The corrupt stream has a valid zlib front, but ff then selects a block
  // type that deflate reserves.
  struct Row {
    const char* why;
    Bytes plain;  // encrypted under the test key before decrypting
    int expect;
  } rows[] = {
      {"empty stored container", Hex("5574436d00000000"), KIV_E_PROTOCOL},
      {"no container mark", MailText(30), KIV_E_PROTOCOL},
      {"shorter than a container", Hex("5574436d"), KIV_E_PROTOCOL},
      {"expanded size above the payload limit", Hex("5574436d00a00001789c030000000001"), KIV_E_PARAMETER},
      {"expanded size near 4 GiB", Hex("5574436dfffffff0789c030000000001"), KIV_E_PARAMETER},
      {"corrupt zlib stream", Hex("5574436d00000010789cffffffffffffffff"), KIV_E_PARAMETER},
  };
  for (const Row& r : rows) {
    int code = -1;
    Decrypt(EncryptKnown(r.plain, 0x40), &code);
    EXPECT_EQ(r.expect, code) << r.why;
  }
  // Each size is below 32 or not a multiple of 16, so the random content cannot matter.
  for (int size : {0, 16, 17, 31, 33}) {
    int code = -1;
    Bytes junk = Random(size, size);
    junk.shrink_to_fit();
    Decrypt(junk, &code);
    EXPECT_EQ(KIV_E_PARAMETER, code) << size;
  }
}

TEST_F(PayloadTest, WrongKeyIsRefused) {
  uint8_t other[16] = {9};
  UtAesContext* wrong = nullptr;
  ASSERT_TRUE(NewAesContext(nullptr, other, &wrong));
  Bytes in = MailText(2000);
  uint8_t* cipher = nullptr;
  int cipher_length = 0;
  ASSERT_EQ(0, Ut_Encrypt_Payload(nullptr, in.data(), 2000, &cipher, &cipher_length, wrong));
  uint8_t* plain = nullptr;
  int plain_length = 0;
  int e = Ut_Decrypt_Payload(nullptr, cipher, cipher_length, &plain, &plain_length, 5, key_);
  // A wrong key yields noise that changes with each random IV. It nearly always lacks the mark,
  // which gives KIV_E_PROTOCOL; in the rare case of a match a bad size or stream gives
  // KIV_E_PARAMETER, so both codes are accepted.
  EXPECT_TRUE(e == KIV_E_PROTOCOL || e == KIV_E_PARAMETER) << e;
  EXPECT_EQ(nullptr, plain);
  std::free(cipher);
  FreeAesContext(nullptr, &wrong);
}

TEST(KeyTest, KeyBuffers) {
  uint8_t* zero = nullptr;
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  ASSERT_EQ(0, NewKeyBuffer(nullptr, &zero, 0));
  ASSERT_EQ(0, NewKeyBuffer(nullptr, &a, 1));
  ASSERT_EQ(0, NewKeyBuffer(nullptr, &b, 1));
  EXPECT_EQ(Bytes(16, 0), Bytes(zero, zero + 16));
  EXPECT_NE(Bytes(a, a + 16), Bytes(b, b + 16));
  FreeKeyBuffer(nullptr, &zero);
  FreeKeyBuffer(nullptr, &a);
  FreeKeyBuffer(nullptr, &b);
  // The pointer is passed by address and set to null, so the second call below sees null and not
  // the freed block.
  EXPECT_EQ(nullptr, a);
  FreeKeyBuffer(nullptr, &a);  // freeing a null buffer is harmless
}

TEST(CursorTest, CursorsMoveAtMostWhatRemains) {
  uint8_t buffer[5] = {};
  BufferWriter w{buffer, 5, 0};
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(3, w.Write(src, 3));
  // 5 - 3 = 2 bytes are left, so the call writes a part and returns the short count; a caller that
  // needs all three must compare it. The full buffer then takes 0.
  EXPECT_EQ(2, w.Write(src, 3));
  EXPECT_EQ(0, w.Write(src, 3));
  // The reader keeps its own position, separate from the writer's, and starts at 0 again.
  BufferReader r{buffer, 5, 0};
  uint8_t dst[8] = {};
  EXPECT_EQ(4, r.Read(dst, 4));
  EXPECT_EQ(1, r.Read(dst, 4));
  EXPECT_EQ(0, r.Read(dst, 4));
}

}  // namespace
