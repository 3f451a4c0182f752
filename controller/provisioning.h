// Provisioning: on the first start of a device that has no address of its
// own, the controller makes one ("OTAP:" and a local id), a fresh payload
// key, and the provisioning code that carries both to the service.
//
// Binary form of the code (25 bytes):
//   offset 0, 7 bytes   the address as an unsigned 56-bit number, least
//                       significant byte first
//   offset 7, 16 bytes  the payload key, as stored
//   offset 23, 2 bytes  CRC-16 of bytes 0..22, least significant byte first
// Text form: the 25 bytes in base32 (RFC 4648 alphabet, most significant
// bit first, no padding): 40 characters in eight groups of five split by
// "-", 47 characters in all.
//
// The code is a secret: it never reaches a log line (the journal masks it).
// Threads: the controller's one thread (the local id uses the runtime
// library's generator).
#pragma once

#include <cstddef>
#include <cstdint>

#include "interfaces/pald_host.h"
#include "interfaces/transport_settings.h"

constexpr size_t kProvisioningAddressChars = 17;  // 16 digits and the NUL
constexpr size_t kProvisioningCodeBytes = 25;
constexpr size_t kProvisioningCodeText = 48;  // 47 characters and the NUL

struct ProvisioningRecord {
  char address[kProvisioningAddressChars];
  uint8_t key[16];
};

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no
// final XOR), one byte at a time through a table.
uint16_t Crc16(const uint8_t* bytes, size_t n);
// out: n * 8 / 5 characters with a "-" before every sixth, eleventh, ...
// character, and a NUL (room for n * 8 / 5 + (n * 8 / 5 - 1) / 5 + 1).
void Base32Encode(char* out, const uint8_t* bytes, size_t n);
// True when text is exactly n bytes in groups of five split by "-" (letters
// in either case); out is cleared first and holds what was read.
bool Base32Decode(const char* text, uint8_t* out, size_t n);

// An out_size below 48 gives an empty text.
void EncodeProvisioningCode(const ProvisioningRecord& record, char* out, size_t out_size);
// False (record untouched) for a malformed code, a wrong CRC or a number of
// more than 16 digits.
bool DecodeProvisioningCode(ProvisioningRecord* record, const char* code);

// Makes the local id, the key, the code and the address, stores them in the
// settings block and (through host, then directly) in the registry.
// 0, KIV_E_NO_MEMORY (no key buffer; nothing changed) or KIV_E_STORE (the
// product key did not open).
int StoreProvisioningData(const void* env, TovTransportSettings* settings, TovPaldHost* host);
