/*
 * Makes a device's first identity and key, and converts the pair to and from a typed code.
 * StoreProvisioningData draws a local id and a key, has EncodeProvisioningCode pack them, and
 * decodes the result again to get the address in its final form before saving everything. The
 * packed bytes are 7 of address number, then the key, then a CRC at offset 23, written as Base32
 * in groups of five characters. Encoder and decoder must agree on this layout and on the alphabet.
 * Buffers that held the packed key are wiped after use.
 */
#include "controller/provisioning.h"

#include <inttypes.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/system.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "transport/ut_payload.h"

namespace {

// The position in this string is the 5-bit value, and AlphabetValue computes the reverse by
// arithmetic, so the two have to change together.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kGroupChars = 5;
constexpr size_t kAddressDigits = kProvisioningAddressChars - 1;
constexpr size_t kNumberBytes = 7;
constexpr size_t kCrcOffset = 23;

// Holds the CRC of each possible top byte for polynomial 0x1021, so Crc16 takes one step per byte
// instead of eight. Entry 1 is 0x1021: its single bit leaves the top only at the eighth shift.
struct CrcTable {
  uint16_t v[256];
  CrcTable() {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
      v[i] = crc;
    }
  }
};
const CrcTable kCrcTable;

// Lower case counts as upper case, so a code may be typed either way. 'A' gives 0, '2' gives 26,
// and 0, 1, 8, 9 and the dash give -1.
int AlphabetValue(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return 26 + (c - '2');
  return -1;
}

// A 15-bit step of the runtime library's generator, whatever its range.
uint32_t Rand15() { return static_cast<uint32_t>(rand()) & 0x7FFF; }

// The 32-bit number of the local id, from 15-bit steps, seeded with the
// time (the two halves of the UTC FILETIME).
uint32_t LocalIdNumber() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  srand(now.dwLowDateTime ^ now.dwHighDateTime);
  // low fills bits 0 to 14. Of the two draws in high, one lands in bits 15 to 29 and the other
  // gives only its lowest two bits, to bits 30 and 31; the rest is shifted out.
  uint32_t low = Rand15();
  uint32_t high = (Rand15() << 15) | Rand15();  // two 15-bit steps for the upper bits
  return low | (high << 15);
}

// Narrow ASCII text to wide, within n units (terminated).
void Widen(WCHAR* out, const char* text, size_t n) {
  size_t i = 0;
  // The unsigned cast keeps bytes above 0x7F from being sign-extended. n must be at least 1, as
  // the terminator is written in any case.
  for (; text[i] && i + 1 < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[i] = 0;
}

}  // namespace

uint16_t Crc16(const uint8_t* bytes, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    uint8_t index = static_cast<uint8_t>((bytes[i] ^ (crc >> 8)) & 0xFF);
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable.v[index]);
  }
  return crc;
}

// Takes bits from the top of each byte: 0x41 starts with 01000, which is 8 or 'I', and its last
// three bits join the next byte. Leftover bits short of five are dropped. The caller provides the
// room: 25 bytes become 40 characters, 7 dashes and the terminator, 48 in all.
void Base32Encode(char* out, const uint8_t* bytes, size_t n) {
  size_t bits = n * 8;
  size_t chars = 0;
  for (size_t bit = 0; bit + kGroupChars <= bits; bit += 5) {
    unsigned v = 0;
    for (size_t k = 0; k < 5; ++k) {
      size_t b = bit + k;
      v = (v << 1) | ((bytes[b / 8] >> (7 - b % 8)) & 1);
    }
    if (chars > 0 && chars % kGroupChars == 0) *out++ = '-';
    *out++ = kAlphabet[v];
    ++chars;
  }
  *out = '\0';
}

// Succeeds only if the text fills exactly n bytes. On failure out may hold part of the result, so
// callers must not use it.
bool Base32Decode(const char* text, uint8_t* out, size_t n) {
  memset(out, 0, n);
  unsigned position = 0;
  size_t index = 0;
  size_t in_group = 0;
  for (const char* p = text; *p; ++p) {
    if (index >= n) return false;
    if (in_group == kGroupChars) {
      // A dash is required after each five characters and must be followed by another character,
      // so a trailing dash fails.
      if (*p != '-' || p[1] == '\0') return false;
      ++p;
      in_group = 0;
    }
    int v = AlphabetValue(*p);
    if (v < 0) return false;
    // From bit 4 on, five bits no longer fit in the byte. At position 5 the value 10110 puts 101
    // into the last three bits of this byte and 10 into the top two of the next.
    if (position >= 4) {
      if (index + 1 >= n) return false;
      out[index] = static_cast<uint8_t>(out[index] | (v >> (position - 3)));
      out[index + 1] = static_cast<uint8_t>(out[index + 1] | ((v << (11 - position)) & 0xFF));
    } else {
      out[index] = static_cast<uint8_t>(out[index] | (v << (3 - position)));
    }
    position += 5;
    if (position > 7) {
      position -= 8;
      ++index;
    }
    ++in_group;
  }
  return index == n;
}

void EncodeProvisioningCode(const ProvisioningRecord& record, char* out, size_t out_size) {
  if (out_size < kProvisioningCodeText) {
    if (out_size) out[0] = '\0';
    return;
  }
  char address[kProvisioningAddressChars];
  memcpy(address, record.address, sizeof(address));
  address[kAddressDigits] = '\0';
  uint64_t number = static_cast<uint64_t>(strtoll(address, nullptr, 10));
  uint8_t bytes[kProvisioningCodeBytes];
  // Lowest byte first: 1000, or 0x3E8, is stored as E8 03 and five zeros. The 7 bytes hold any
  // 15-digit number, but leading zeros of the address are lost here.
  for (size_t i = 0; i < kNumberBytes; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
  memcpy(bytes + kNumberBytes, record.key, sizeof(record.key));
  uint16_t crc = Crc16(bytes, kCrcOffset);
  bytes[kCrcOffset] = static_cast<uint8_t>(crc & 0xFF);
  bytes[kCrcOffset + 1] = static_cast<uint8_t>(crc >> 8);
  Base32Encode(out, bytes, sizeof(bytes));
  OPENSSL_cleanse(bytes, sizeof(bytes));
}

// The record is written only after the text, the CRC and the address length have all passed, so a
// bad code leaves it unchanged.
bool DecodeProvisioningCode(ProvisioningRecord* record, const char* code) {
  uint8_t bytes[kProvisioningCodeBytes];
  bool ok = Base32Decode(code, bytes, sizeof(bytes));
  if (ok) {
    uint16_t stored = static_cast<uint16_t>(bytes[kCrcOffset] | (bytes[kCrcOffset + 1] << 8));
    ok = stored == Crc16(bytes, kCrcOffset);
  }
  char address[32];
  if (ok) {
    uint64_t number = 0;
    for (size_t i = 0; i < kNumberBytes; ++i) number |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    int len = snprintf(address, sizeof(address), "%" PRId64, static_cast<int64_t>(number));
    // Seven bytes can hold a number of 17 digits, so the length is checked before the copy into
    // the record.
    ok = len > 0 && static_cast<size_t>(len) <= kAddressDigits;
  }
  if (ok) {
    memcpy(record->address, address, strlen(address) + 1);
    memcpy(record->key, bytes + kNumberBytes, sizeof(record->key));
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return ok;
}

int StoreProvisioningData(const void* env, TovTransportSettings* settings, TovPaldHost* host) {
  char local_id[32];
  // The text is always 15 characters, a prefix of five and ten padded digits. Number 42 gives
  // 009990000000042, and the address becomes OTAP:9990000000042 after the round trip below.
  snprintf(local_id, sizeof(local_id), "00999%010u", LocalIdNumber());

  uint8_t* key = nullptr;
  // When no key can be made, the function returns before any setting has changed.
  if (NewKeyBuffer(env, &key, 1) != 0 || !key) return KIV_E_NO_MEMORY;
  memcpy(settings->EncryptionKey, key, kSettingsKeyBytes);
  memcpy(settings->DockedEncryptionKey, key, kSettingsKeyBytes);
  settings->SequenceNumber = 0;
  FreeKeyBuffer(env, &key);

  ProvisioningRecord record = {};
  memcpy(record.address, local_id, kAddressDigits);
  record.address[kAddressDigits] = '\0';
  memcpy(record.key, settings->EncryptionKey, sizeof(record.key));
  EncodeProvisioningCode(record, settings->ProvisioningCode, sizeof(settings->ProvisioningCode));
  DecodeProvisioningCode(&record, settings->ProvisioningCode);  // the address loses its leading zeros
  snprintf(settings->LocalAddress, sizeof(settings->LocalAddress), "OTAP:%s", record.address);
  OPENSSL_cleanse(&record, sizeof(record));

  // Called once the settings hold the new key and the sequence number 0, so the host does not
  // store the old pair.
  host->StoreKeyAndSequence();

  HKEY product = nullptr;
  // On this failure the settings in memory keep the new key, code and address, although none of
  // the values below has been written.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &product) != ERROR_SUCCESS) {
    TraceLog(env, 1, TRACE_AGENT, "TovController - failed to store provisioning data\n");
    return ReportError(KIV_E_STORE);
  }
  // LocalAddress last: a start-up provisions while it is empty, so a run cut
  // short before it makes the next start provision again, and one cut short
  // after it finds the code and the docked key already there.
  WCHAR text[kSettingsTextChars];
  RegWriteBinary(product, u"DockedEncryptionKey", settings->DockedEncryptionKey, kSettingsKeyBytes);
  Widen(text, settings->ProvisioningCode, kProvisioningCodeChars);
  RegWriteString(product, u"ProvisioningCode", text);
  OPENSSL_cleanse(text, sizeof(text));
  Widen(text, settings->LocalAddress, kSettingsTextChars);
  RegWriteString(product, u"LocalAddress", text);
  RegCloseKey(product);
  return 0;
}
