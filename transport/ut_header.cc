/*
 * Translates between a UtHeader record and its big-endian wire bytes. Encoding first stores the
 * version and computed cbHeader into the record, checks the room, then writes the fixed fields and
 * the texts. A receiver peeks the length from a partly read header, then decodes the whole;
 * decoding advances one offset through the texts and accepts the header only if that offset ends
 * exactly at cbHeader. The functions share no state beyond the record passed in.
 */
#include "transport/ut_header.h"

#include <cstring>
#include <new>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "transport/big_endian.h"

namespace {

// Stops at 255 even when a field has no NUL, so the size calculation, the encoder and the dump
// agree on one length and stay inside the field.
int TextLength(const char* text) { return static_cast<int>(strnlen(text, kUtHeaderTextSize - 1)); }

// The fixed 10 bytes are the first 8 plus the NULs of abzTo and abzFrom. Version 5 with texts
// "ab", "c" and "" gives 10 + 2 + 1 + 1 + 4 = 18, which must match what UtHeader_EncodeVersion
// writes.
int SizeForVersion(const UtHeader* header, int version) {
  int size = kUtHeaderFixedBytes + TextLength(header->abzTo) + TextLength(header->abzFrom);
  if (version >= 4) size += TextLength(header->abzUser) + 1;
  if (version >= 5) size += 4;
  return size;
}

// Checks no room itself: the caller must have compared the buffer with the full header size first.
// Returns the bytes used, NUL included.
int PutText(uint8_t* out, const char* text) {
  int n = TextLength(text);
  std::memcpy(out, text, n);
  out[n] = 0;
  return n + 1;
}

// Copies one NUL-terminated field of at most 255 characters; false when the
// NUL is missing or the bytes run out first.
bool TakeText(const uint8_t* bytes, int length, int* offset, char* field) {
  int start = *offset;
  int room = length - start;
  if (room <= 0) return false;
  int limit = room < kUtHeaderTextSize - 1 ? room : kUtHeaderTextSize - 1;
  int n = 0;
  while (n < limit && bytes[start + n] != 0) ++n;
  std::memcpy(field, bytes + start, n);
  field[n] = 0;
  // The order matters: n equal to room means the bytes ran out, and reading bytes[start + n] would
  // pass the end. Otherwise a nonzero byte here means a text longer than 255. The offset stays put
  // on failure, though the field already holds the cut text.
  if (n >= room || bytes[start + n] != 0) return false;
  *offset = start + n + 1;
  return true;
}

int Malformed(const void* env, const char* what) {
  TraceLog(env, 3, TRACE_UT, "Badly formatted incoming packet: %s\n", what);
  return ReportError(KIV_E_NOT_FOUND);
}

}  // namespace

UtHeader* UtHeader_New(const void*) {
  UtHeader* header = new (std::nothrow) UtHeader;
  if (header) UtHeader_Init(header);
  return header;
}

// Setting the first byte is enough to make each text empty; the rest of the arrays stays
// uninitialised.
void UtHeader_Init(UtHeader* header) {
  header->nVersion = kUtHeaderVersion;
  header->nOpcode = 0;
  header->cbHeader = 0;
  header->cbPayload = 0;
  header->nSequenceNumber = 0;
  header->abzTo[0] = 0;
  header->abzFrom[0] = 0;
  header->abzUser[0] = 0;
}

void UtHeader_Free(const void*, UtHeader* header) { delete header; }

int UtHeader_Size(const UtHeader* header) { return SizeForVersion(header, static_cast<int>(header->nVersion)); }

int UtHeader_Encode(uint8_t* out, int out_size, UtHeader* header) {
  return UtHeader_EncodeVersion(out, out_size, header, kUtHeaderVersion);
}

// The caller sets opcode, payload length, sequence number and texts beforehand. The version and
// cbHeader in the record change even when the buffer turns out too small.
int UtHeader_EncodeVersion(uint8_t* out, int out_size, UtHeader* header, int version) {
  header->nVersion = static_cast<uint32_t>(version);
  header->cbHeader = static_cast<uint32_t>(UtHeader_Size(header));
  if (out_size < static_cast<int>(header->cbHeader)) return ReportError(KIV_E_PARAMETER);
  out[0] = static_cast<uint8_t>(header->nVersion);
  out[1] = static_cast<uint8_t>(header->nOpcode);
  // Three full texts at version 5 give 10 + 765 + 1 + 4 = 780, so cbHeader fits its 16 bits.
  PutU16(out + 2, header->cbHeader);
  PutU32(out + 4, header->cbPayload);
  int at = 8;
  if (version >= 5) {
    PutU32(out + 8, header->nSequenceNumber);
    at = 12;
  }
  at += PutText(out + at, header->abzTo);
  at += PutText(out + at, header->abzFrom);
  if (version >= 4) PutText(out + at, header->abzUser);
  return 0;
}

// The clamp keeps a peer's length within the receive buffer: 3 becomes 5 and 1000 becomes 520. A
// header cut this way still fails in UtHeader_Decode, whose offset cannot reach the stated 1000.
int UtHeader_PeekLength(const uint8_t* bytes) {
  int length = static_cast<int>(GetU16(bytes + 2));
  if (length < 5) return 5;
  if (length > kUtHeaderMaxBytes) return kUtHeaderMaxBytes;
  return length;
}

int UtHeader_Decode(const uint8_t* bytes, int length, UtHeader* header) {
  // Cleared before the first check, so a record from a failed decode never shows texts of an
  // earlier packet.
  header->abzTo[0] = header->abzFrom[0] = header->abzUser[0] = 0;
  if (length < 8) return Malformed(nullptr, "total length");
  header->nVersion = bytes[0];
  header->nOpcode = bytes[1];
  header->cbHeader = GetU16(bytes + 2);
  header->cbPayload = GetU32(bytes + 4);
  header->nSequenceNumber = 0;
  int at = 8;
  // A version 5 header of 8 to 11 bytes skips this block and leaves the offset at 8; the test
  // after the version check then rejects it.
  if (header->nVersion >= 5 && length >= 12) {
    header->nSequenceNumber = GetU32(bytes + 8);
    at = 12;
  }
  if (header->nVersion < 2 || header->nVersion > 5) {
    TraceLog(nullptr, 3, TRACE_UT, "Badly formatted incoming packet: bad version %d\n",
             static_cast<int>(header->nVersion));
    return ReportError(KIV_E_NOT_FOUND);
  }
  if (header->nVersion >= 5 && at != 12) return Malformed(nullptr, "total length");
  if (!TakeText(bytes, length, &at, header->abzTo)) return Malformed(nullptr, "header 'to'");
  if (!TakeText(bytes, length, &at, header->abzFrom)) return Malformed(nullptr, "header 'from'");
  if (header->nVersion >= 4 && !TakeText(bytes, length, &at, header->abzUser))
    return Malformed(nullptr, "header 'User'");
  // The texts must end where the header says it ends. Bytes held beyond cbHeader are not looked
  // at.
  if (at != static_cast<int>(header->cbHeader)) return Malformed(nullptr, "total length");
  return 0;
}

// Lets a caller refuse a text that the encoder would otherwise cut to 255 characters without an
// error.
bool UtHeader_CheckString(const char* text) { return strnlen(text, kUtHeaderTextSize) < kUtHeaderTextSize; }

// Both data opcodes share a name; the number that UtHeader_Dump prints beside it tells them apart.
const char* UtHeader_OpcodeName(uint32_t opcode) {
  switch (opcode) {
    case UT_OPCODE_DATA:
    case UT_OPCODE_DATA_NOACK:
      return "data";
    case UT_OPCODE_REGISTER:
      return "register";
    case UT_OPCODE_NO_MORE_DATA:
      return "no more data";
    case UT_OPCODE_ACK:
      return "ack";
    case UT_OPCODE_REGISTER_ACK:
      return "register ack";
    case UT_OPCODE_REGISTER_NORESEND:
      return "register NoResend";
    default:
      return "?";
  }
}

void UtHeader_Dump(const void* env, const UtHeader* header, int level) {
  TraceLog(env, level, TRACE_UT, "UtHeader: nVersion:  '%d'\n", static_cast<int>(header->nVersion));
  TraceLog(env, level, TRACE_UT, "UtHeader: nOpcode:   '%d' (%s)\n", static_cast<int>(header->nOpcode),
           UtHeader_OpcodeName(header->nOpcode));
  TraceLog(env, level, TRACE_UT, "UtHeader: cbHeader:  '%d'\n", static_cast<int>(header->cbHeader));
  TraceLog(env, level, TRACE_UT, "UtHeader: cbPayload: '%d'\n", static_cast<int>(header->cbPayload));
  TraceLog(env, level, TRACE_UT, "UtHeader: nSequenceNumber: '%d'\n", static_cast<int>(header->nSequenceNumber));
  // The precision bounds the read, so a field without a NUL is still printed within its array.
  TraceLog(env, level, TRACE_UT, "UtHeader: abzTo:     '%.*s'\n", TextLength(header->abzTo), header->abzTo);
  TraceLog(env, level, TRACE_UT, "UtHeader: abzFrom:   '%.*s'\n", TextLength(header->abzFrom), header->abzFrom);
  if (header->nVersion == 5)
    TraceLog(env, level, TRACE_UT, "UtHeader: abzUser:   '%.*s'\n", TextLength(header->abzUser), header->abzUser);
}
