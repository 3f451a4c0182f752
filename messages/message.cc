#include "messages/message.h"

#include <cstdio>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "messages/crc_stream.h"
#include "platform/device_fs.h"

namespace {

// Names of the codes 0..49, as every trace line and error text shows them.
const char* const kTypeNames[] = {
    "UnknownType",                    // 0
    "NewMail",                        // 1
    "DeleteMail",                     // 2
    "SendMail",                       // 3
    "MarkReadMail",                   // 4
    "UnknownType",                    // 5
    "MarkUnreadMail",                 // 6
    "UserSetting",                    // 7
    "RequestSync",                    // 8
    "BeginSync",                      // 9
    "AttRequest",                     // 10
    "AttResponse",                    // 11
    "SendAck",                        // 12
    "UnknownType",                    // 13
    "UnknownType",                    // 14
    "SetEncryptionKey",               // 15
    "OutboxSyncDone",                 // 16
    "UnknownType",                    // 17
    "UnknownType",                    // 18
    "InstallationRequest",            // 19
    "DisplayMessage",                 // 20
    "InboxSyncDone",                  // 21
    "InstallationAccepted",           // 22
    "InstallationRejected",           // 23
    "NewFolder",                      // 24
    "DeleteFolder",                   // 25
    "MoveMail",                       // 26
    "NewAppointment",                 // 27
    "DeleteAppointment",              // 28
    "UpdateAppointment",              // 29
    "ReadDetected",                   // 30
    "DeleteDetected",                 // 31
    "AttRequestDetected",             // 32
    "MoveDetected",                   // 33
    "UnreadDetected",                 // 34
    "AppointmentChangeAck",           // 35
    "NewMeetingRequest",              // 36
    "FindAppointment",                // 37
    "ApptChangeDetected",             // 38
    "BeginCalendarSync",              // 39
    "CalendarSyncDone",               // 40
    "MeetingResponse",                // 41
    "MeetingCancel",                  // 42
    "InstallationRequestNoCalendar",  // 43
    "Provisioning",                   // 44
    "ProvisioningAck",                // 45
    "AppointmentDeleteAck",           // 46
    "CalendarSyncMap",                // 47
    "SendCalendarUpdates",            // 48
    "InstallationRequestWithProps",   // 49
};
constexpr int kTypeNameCount = static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0]));
static_assert(kTypeNameCount == 50, "one name per code 0..49");

}  // namespace

NuvLUMMessage::NuvLUMMessage(int type_code, int format_version) : type(type_code), version(format_version) {}

NuvLUMMessage::~NuvLUMMessage() = default;

const char* NuvLUMMessage::TypeToName(int code) {
  if (code < 0 || code >= kTypeNameCount) return "UnknownType";
  return kTypeNames[code];
}

bool NuvLUMMessage::HasVersion1Padding(int type_code) {
  switch (type_code) {
    case 5:
    case RequestSync:
    case OutboxSyncDone:
    case InstallationRequest:
    case InboxSyncDone:
    case InstallationRejected:
    case InstallationRequestNoCalendar:
      return true;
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
  if (std::fclose(file) != 0 && err == 0) err = ReportError(KIV_E_NO_MEMORY);
  return err;
}
