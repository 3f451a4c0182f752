// Wire messages: the fixed header, the type codes and the base class of every
// message the device and the server exchange (and of every queued file).
//
// Header, in the stream's byte order (big-endian on the wire through
// NuvBufferStream, little-endian in files through NuvFileStream):
//   offset 0  1 byte   type code (low byte of type; read back as signed)
//   offset 1  4 bytes  NuvLUMMark 0x4C554D6D ("LUMm" on the wire)
//   offset 5  4 bytes  format version
//   offset 9  13 bytes only for version 1 and the types 5, 8, 16, 19, 21, 23,
//                      43: zero padding (two zero u32, five zero bytes)
// The body follows directly. Everything the system writes is version 6; the
// factory reads every version up to 6 (0 and negative included).
//
// Every serialiser and reader returns 0 or a status code (2006 for every
// stream or allocation failure) and stops at its first failing step. A
// message owns everything it carries; the factory's result belongs to the
// caller, who deletes it through the virtual destructor.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

// X(code, name, class the factory builds, version-1 padding). The name is
// the enum's and the text every trace line shows; codes not listed (0, 5,
// 13, 14, 17, 18, 50 and up) are "UnknownType" and the factory refuses them.
// A header-only message's class is NuvLUMMessage; BeginCalendarSync is a sync
// message below version 5 and header-only from 5 on (the factory's
// NuvLUMSyncOrHeaderMessage). The unassigned appointment type 5 is padded too.
#define NUV_LUM_MESSAGE_TYPE_TABLE(X)                                 \
  X(1, NewMail, NuvLUMEmailMessage, false)                            \
  X(2, DeleteMail, NuvLUMModifyMessage, false)                        \
  X(3, SendMail, NuvLUMEmailMessage, false)                           \
  X(4, MarkReadMail, NuvLUMModifyMessage, false)                      \
  X(6, MarkUnreadMail, NuvLUMModifyMessage, false)                    \
  X(7, UserSetting, NuvLUMPropertiesMessage, false)                   \
  X(8, RequestSync, NuvLUMMessage, true)                              \
  X(9, BeginSync, NuvLUMSyncMessage, false)                           \
  X(10, AttRequest, NuvLUMEmailMessage, false)                        \
  X(11, AttResponse, NuvLUMEmailMessage, false)                       \
  X(12, SendAck, NuvLUMModifyMessage, false)                          \
  X(15, SetEncryptionKey, NuvLUMEncryptionMessage, false)             \
  X(16, OutboxSyncDone, NuvLUMMessage, true)                          \
  X(19, InstallationRequest, NuvLUMMessage, true)                     \
  X(20, DisplayMessage, NuvLUMArrayMessage, false)                    \
  X(21, InboxSyncDone, NuvLUMMessage, true)                           \
  X(22, InstallationAccepted, NuvLUMMultiArrayMessage, false)         \
  X(23, InstallationRejected, NuvLUMMessage, true)                    \
  X(24, NewFolder, NuvLUMFolderMessage, false)                        \
  X(25, DeleteFolder, NuvLUMFolderMessage, false)                     \
  X(26, MoveMail, NuvLUMMoveMessage, false)                           \
  X(27, NewAppointment, NuvLUMAppointmentMessage, false)              \
  X(28, DeleteAppointment, NuvLUMModifyMessage, false)                \
  X(29, UpdateAppointment, NuvLUMAppointmentMessage, false)           \
  X(30, ReadDetected, NuvLUMMultiArrayMessage, false)                 \
  X(31, DeleteDetected, NuvLUMMultiArrayMessage, false)               \
  X(32, AttRequestDetected, NuvLUMMultiArrayMessage, false)           \
  X(33, MoveDetected, NuvLUMMultiArrayMessage, false)                 \
  X(34, UnreadDetected, NuvLUMMultiArrayMessage, false)               \
  X(35, AppointmentChangeAck, NuvLUMModifyMessage, false)             \
  X(36, NewMeetingRequest, NuvLUMMeetingMessage, false)               \
  X(37, FindAppointment, NuvLUMAppointmentMessage, false)             \
  X(38, ApptChangeDetected, NuvLUMModifyMessage, false)               \
  X(39, BeginCalendarSync, NuvLUMSyncOrHeaderMessage, false)          \
  X(40, CalendarSyncDone, NuvLUMMessage, false)                       \
  X(41, MeetingResponse, NuvLUMMeetingMessage, false)                 \
  X(42, MeetingCancel, NuvLUMMeetingMessage, false)                   \
  X(43, InstallationRequestNoCalendar, NuvLUMMessage, true)           \
  X(44, Provisioning, NuvLUMPropertiesMessage, false)                 \
  X(45, ProvisioningAck, NuvLUMPropertiesMessage, false)              \
  X(46, AppointmentDeleteAck, NuvLUMModifyMessage, false)             \
  X(47, CalendarSyncMap, NuvLUMCalendarSyncMessage, false)            \
  X(48, SendCalendarUpdates, NuvLUMCalendarUpdateMessage, false)      \
  X(49, InstallationRequestWithProps, NuvLUMPropertiesMessage, false)

enum NuvLUMMessageType {
#define NUV_LUM_MESSAGE_TYPE_ENUM(code, name, cls, padded) name = code,
  NUV_LUM_MESSAGE_TYPE_TABLE(NUV_LUM_MESSAGE_TYPE_ENUM)
#undef NUV_LUM_MESSAGE_TYPE_ENUM
};

// Type of an appointment message before its creator assigns 27 or 29.
constexpr int kNuvLUMUnassignedType = 5;

// "LUMm" read as a big-endian integer.
constexpr uint32_t NuvLUMMark = 0x4C554D6D;

// The format version that everything the system writes carries.
constexpr int kNuvLUMCurrentVersion = 6;

// Sizing refuses a message larger than this (the measuring stream's capacity).
constexpr int32_t kNuvLUMSizeLimit = NuvBufferStream::kMeasureCapacity;

class NuvLUMMessage {
 public:
  NuvLUMMessage(int type, int version);
  virtual ~NuvLUMMessage();

  // One trace line "LUMMessage type: %s".
  virtual void Log(int level);
  // Writes the header with the given version; derived classes then write
  // their body.
  virtual int Serialize(NuvStream& stream, int version);
  // Reads the body only (the factory has read the header) with this
  // message's own version. The base has no body.
  virtual int Deserialize(NuvStream& stream);
  // Convert the text fields from UTF-8 to the device code page and back.
  virtual void FromUTF8();
  virtual void ToUTF8();
  // CRC-32 of the version-6 wire form with the type byte set to 29.
  virtual uint32_t GetHash();
  // Writes the version-6 file form to a device file; 0 or a status code.
  virtual int DumpToFile(const char* path);

  // The factory: reads one whole message (header and body). Returns a new
  // message owned by the caller, or null; *error is set on every path.
  static NuvLUMMessage* Deserialize(NuvStream& stream, int* error);

  // Bytes that Serialize with this version produces; 0 when it fails,
  // including when the message is larger than kNuvLUMSizeLimit.
  uint32_t GetMessageSize(int version);

  const char* GetTypeName() const { return TypeToName(type); }
  static const char* TypeToName(int code);
  static bool HasVersion1Padding(int type);

  int type;     // NuvLUMMessageType; only the low byte goes on the wire
  int version;  // format version; body readers use it

 protected:
  // The header alone, with the version it is to carry.
  int SerializeHeader(NuvStream& stream, int header_version);
  // The form a dump writes: Serialize, except where a class carries a secret.
  virtual int SerializeForDump(NuvStream& stream, int version);

 private:
  NuvLUMMessage(const NuvLUMMessage&) = delete;
  NuvLUMMessage& operator=(const NuvLUMMessage&) = delete;
};
