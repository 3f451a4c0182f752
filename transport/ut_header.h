// The transport header that precedes every packet on the server link.
//
// Wire layout, integers big-endian, texts 8-bit and NUL-terminated:
//   0  u8   nVersion         5 in every header we send
//   1  u8   nOpcode          UtOpcode
//   2  u16  cbHeader         whole header, texts included
//   4  u32  cbPayload        payload bytes after the header
//   8  u32  nSequenceNumber  version 5 and later only
//   then abzTo, abzFrom and (version 4 and later) abzUser, each at most
//   255 characters and a NUL.
// cbHeader = 10 + |abzTo| + |abzFrom| (+ |abzUser| + 1 from version 4)
// (+ 4 from version 5).
//
// Plain data and flat functions; no state beyond the record itself.
#pragma once

#include <cstdint>

enum UtOpcode {
  UT_OPCODE_DATA = 0,
  UT_OPCODE_REGISTER = 1,
  UT_OPCODE_NO_MORE_DATA = 2,
  UT_OPCODE_ACK = 3,
  UT_OPCODE_REGISTER_ACK = 4,
  UT_OPCODE_DATA_NOACK = 5,
  UT_OPCODE_REGISTER_NORESEND = 6,
  UT_OPCODE_KEEPALIVE = 7,
};

constexpr int kUtHeaderVersion = 5;
constexpr int kUtHeaderFixedBytes = 10;   // a header is never shorter than this
constexpr int kUtHeaderMaxBytes = 520;    // receive buffer; longer headers are cut
constexpr int kUtHeaderTextSize = 256;    // 255 characters and a NUL

struct UtHeader {
  uint32_t nVersion;
  uint32_t nOpcode;
  uint32_t cbHeader;
  uint32_t cbPayload;
  uint32_t nSequenceNumber;
  char abzTo[kUtHeaderTextSize];
  char abzFrom[kUtHeaderTextSize];
  char abzUser[kUtHeaderTextSize];
};

// Null when the record cannot be allocated.
UtHeader* UtHeader_New(const void* env);
void UtHeader_Init(UtHeader* header);
void UtHeader_Free(const void* env, UtHeader* header);

// Encoded length for the record's own version.
int UtHeader_Size(const UtHeader* header);

// Encodes as version 5 (or the given version); stores the version and
// cbHeader into the record first. 0, or 2007 when out is smaller than
// UtHeader_Size.
int UtHeader_Encode(uint8_t* out, int out_size, UtHeader* header);
int UtHeader_EncodeVersion(uint8_t* out, int out_size, UtHeader* header, int version);

// cbHeader of a partly read header (at least 10 bytes held), kept within
// 5 .. 520.
int UtHeader_PeekLength(const uint8_t* bytes);

// 0, or 2004 (KIV_E_NOT_FOUND) for a malformed header. Never reads past
// length; the record may hold the fields read before a failure.
int UtHeader_Decode(const uint8_t* bytes, int length, UtHeader* header);

// True when the text fits a header field (shorter than 256 characters).
bool UtHeader_CheckString(const char* text);

// Name of an opcode as the dump prints it.
const char* UtHeader_OpcodeName(uint32_t opcode);
void UtHeader_Dump(const void* env, const UtHeader* header, int level);
