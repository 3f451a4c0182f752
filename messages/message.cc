/*
 * Implements what all messages share: type names, the header, and sizing, hashing and dumping
 * built on virtual serialization. GetMessageSize, GetHash and DumpToFile each run the serializer
 * into a different kind of stream, so a derived class that overrides Serialize gets its body
 * measured, hashed and dumped without further code.
 */
#include "messages/message.h"

#include <cstdio>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "messages/crc_stream.h"
#include "platform/device_fs.h"

NuvLUMMessage::NuvLUMMessage(int type_code, int format_version) : type(type_code), version(format_version) {}

NuvLUMMessage::~NuvLUMMessage() = default;

const char* NuvLUMMessage::TypeToName(int type_code) {
  switch (type_code) {
// Each table row expands to one case returning the name as a string, so a new row needs no edit
// here.
#define NUV_LUM_MESSAGE_TYPE_NAME(code, name, cls, padded) \
  case code:                                               \
    return #name;
    NUV_LUM_MESSAGE_TYPE_TABLE(NUV_LUM_MESSAGE_TYPE_NAME)
#undef NUV_LUM_MESSAGE_TYPE_NAME
    default:
      return "UnknownType";
  }
}

bool NuvLUMMessage::HasVersion1Padding(int type_code) {
  switch (type_code) {
    // This type has no table row, so it needs its own case; adding a row for it would produce a
    // duplicate case label.
    case kNuvLUMUnassignedType:
      return true;
#define NUV_LUM_MESSAGE_TYPE_PADDING(code, name, cls, padded) \
  case code:                                                  \
    return padded;
    NUV_LUM_MESSAGE_TYPE_TABLE(NUV_LUM_MESSAGE_TYPE_PADDING)
#undef NUV_LUM_MESSAGE_TYPE_PADDING
    default:
      return false;
  }
}

void NuvLUMMessage::Log(int level) { TraceLog(nullptr, level, TRACE_NONE, "LUMMessage type: %s", GetTypeName()); }

int NuvLUMMessage::SerializeHeader(NuvStream& stream, int header_version) {
  TraceLog(nullptr, 5, TRACE_NONE, "NuvLUMMessage: Serializing %s message, version %d", GetTypeName(), header_version);
  if (!WriteU8(stream, static_cast<uint8_t>(type)) || !WriteU32(stream, NuvLUMMark) ||
      !WriteI32(stream, header_version)) {
    return ReportError(KIV_E_NO_MEMORY);
  }
  // Two u32 and five single bytes make 13, so the body then starts at offset 22 instead of 9.
  if (header_version == 1 && HasVersion1Padding(type)) {
    if (!WriteU32(stream, 0) || !WriteU32(stream, 0)) return ReportError(KIV_E_NO_MEMORY);
    for (int i = 0; i < 5; ++i) {
      if (!WriteU8(stream, 0)) return ReportError(KIV_E_NO_MEMORY);
    }
  }
  return 0;
}

int NuvLUMMessage::Serialize(NuvStream& stream, int format_version) { return SerializeHeader(stream, format_version); }

int NuvLUMMessage::Deserialize(NuvStream&) { return 0; }

void NuvLUMMessage::FromUTF8() {}
void NuvLUMMessage::ToUTF8() {}

int NuvLUMMessage::SerializeForDump(NuvStream& stream, int format_version) { return Serialize(stream, format_version); }

uint32_t NuvLUMMessage::GetMessageSize(int format_version) {
  // With no buffer behind it, the stream only counts: its position after Serialize is the size.
  NuvBufferStream counter(static_cast<void*>(nullptr), kNuvLUMSizeLimit);
  if (Serialize(counter, format_version) != 0) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvLUMMessage:GetMessageSize failed to serialise %s message.", GetTypeName());
    return 0;
  }
  return static_cast<uint32_t>(counter.position());
}

uint32_t NuvLUMMessage::GetHash() {
  // The hash is the server's fingerprint of an appointment: always the
  // version-6 wire form, as if the message were an UpdateAppointment.
  NuvCrcStream crc;
  // Serialize reads the type member, so it is swapped for the call and must be restored on failure
  // too. Messages differing only in type, such as 27 and 29, thus hash alike, and the object must
  // not be used elsewhere meanwhile.
  int saved_type = type;
  type = UpdateAppointment;
  int err = Serialize(crc, kNuvLUMCurrentVersion);
  type = saved_type;
  if (err != 0) TraceLog(nullptr, 3, TRACE_NONE, "NuvLUMMessage::GetHash - Serialize failed err (%d)", err);
  return crc.Value();
}

int NuvLUMMessage::DumpToFile(const char* path) {
  if (!path) return ReportError(KIV_E_PARAMETER);
  FILE* file = DeviceFopen(path, "wb");
  if (!file) return ReportError(KIV_E_NO_MEMORY);
  NuvFileStream stream(file);
  int err = SerializeForDump(stream, kNuvLUMCurrentVersion);
  if (err != 0) TraceLog(nullptr, 3, TRACE_NONE, "NuvLUMMessage::DumpToFile - Serialize failed err (%d)", err);
  // Closing flushes buffered data, so it can fail after every write succeeded; an earlier
  // serialization error takes precedence over it.
  if (std::fclose(file) != 0 && err == 0) err = ReportError(KIV_E_NO_MEMORY);
  return err;
}
