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

enum NuvLUMMessageType {
  NewMail = 1,
  DeleteMail = 2,
  SendMail = 3,
  MarkReadMail = 4,
  // 5: an appointment message whose type is not assigned yet.
  MarkUnreadMail = 6,
  UserSetting = 7,
  RequestSync = 8,
  BeginSync = 9,
  AttRequest = 10,
  AttResponse = 11,
  SendAck = 12,
  SetEncryptionKey = 15,
  OutboxSyncDone = 16,
  InstallationRequest = 19,
  DisplayMessage = 20,
  InboxSyncDone = 21,
  InstallationAccepted = 22,
  InstallationRejected = 23,
  NewFolder = 24,
  DeleteFolder = 25,
  MoveMail = 26,
  NewAppointment = 27,
  DeleteAppointment = 28,
  UpdateAppointment = 29,
  ReadDetected = 30,
  DeleteDetected = 31,
  AttRequestDetected = 32,
  MoveDetected = 33,
  UnreadDetected = 34,
  AppointmentChangeAck = 35,
  NewMeetingRequest = 36,
  FindAppointment = 37,
  ApptChangeDetected = 38,
  BeginCalendarSync = 39,
  CalendarSyncDone = 40,
  MeetingResponse = 41,
  MeetingCancel = 42,
  InstallationRequestNoCalendar = 43,
  Provisioning = 44,
  ProvisioningAck = 45,
  AppointmentDeleteAck = 46,
  CalendarSyncMap = 47,
  SendCalendarUpdates = 48,
  InstallationRequestWithProps = 49,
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
