/*
 * Wraps the stream primitives, which report success as a bool, into steps that return 0 or an
 * error code. Padding, skipping and redaction are built on the same primitives.
 */
#include "messages/message_io.h"

#include <cstdarg>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"

namespace {
// Each stream failure gets this one code, so callers cannot tell a short read from a failed write.
int Failed() { return ReportError(KIV_E_NO_MEMORY); }
const uint8_t kZeros[64] = {};
}  // namespace

void LumTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogV(nullptr, 9, TRACE_NONE, format, args);
  va_end(args);
}

int LumWriteI32(NuvStream& s, int32_t v) { return WriteI32(s, v) ? 0 : Failed(); }
int LumWriteU32(NuvStream& s, uint32_t v) { return WriteU32(s, v) ? 0 : Failed(); }
int LumWriteBool32(NuvStream& s, bool v) { return WriteU32(s, v ? 1 : 0) ? 0 : Failed(); }
int LumReadI32(NuvStream& s, int32_t* v) { return ReadI32(s, v) ? 0 : Failed(); }
int LumReadU32(NuvStream& s, uint32_t* v) { return ReadU32(s, v) ? 0 : Failed(); }

int LumReadBool32(NuvStream& s, bool* v) {
  uint32_t x;
  if (!ReadU32(s, &x)) return Failed();
  *v = x != 0;
  return 0;
}

// Works in chunks of up to 64 bytes: n = 100 writes 64, then 36. Zero or a negative n writes
// nothing and succeeds.
int LumWriteZeros(NuvStream& s, int32_t n) {
  while (n > 0) {
    int32_t chunk = n < static_cast<int32_t>(sizeof(kZeros)) ? n : static_cast<int32_t>(sizeof(kZeros));
    if (!WriteBytes(s, kZeros, chunk)) return Failed();
    n -= chunk;
  }
  return 0;
}

// Reads into a scratch buffer, so skipping past the end of the stream is an error.
int LumSkip(NuvStream& s, int32_t n) {
  uint8_t sink[16];
  while (n > 0) {
    int32_t chunk = n < static_cast<int32_t>(sizeof(sink)) ? n : static_cast<int32_t>(sizeof(sink));
    if (!ReadBytes(s, sink, chunk)) return Failed();
    n -= chunk;
  }
  return 0;
}

int LumWriteRedacted(NuvStream& s, const NuvCharVector& v, int version) {
  // Version 1 puts a presence byte first. An empty string is that single 0 byte, without a count;
  // later versions write a count of 0.
  if (version == 1) {
    if (v.empty()) return WriteU8(s, 0) ? 0 : Failed();
    if (!WriteU8(s, 1)) return Failed();
  }
  if (!WriteU32(s, v.size())) return Failed();
  return LumWriteZeros(s, static_cast<int32_t>(v.size()));
}
