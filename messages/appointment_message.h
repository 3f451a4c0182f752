// The appointment and meeting messages. Both always write 6 in their header,
// whatever version their body is written with: a body written below version
// 5 (no flags or iCalendar parts) is then read back as version 6, so only
// versions 5 and 6 round-trip. Kept so: it is what peers have always seen.
//
//   AppointmentMessage (27, 29, 37)  appointmentId u32 | appointment record (v)
//   MeetingMessage (36, 41, 42)      mailId u32 | flags u32 | appointment
//                                    record (v) | u32 property count (no
//                                    presence byte in any version) | each
//                                    property in its version-6 form
#pragma once

#include <cstdint>

#include "messages/appointment.h"
#include "messages/message.h"
#include "messages/records.h"

class NuvLUMAppointmentMessage : public NuvLUMMessage {
 public:
  // Type 5 (unassigned) and version 6: the creator sets 27 or 29.
  NuvLUMAppointmentMessage();
  NuvLUMAppointmentMessage(int type, int version);
  ~NuvLUMAppointmentMessage() override;

  void Log(int level) override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;
  void FromUTF8() override;
  void ToUTF8() override;

  // Same type, version and appointmentId, and appointments fully equal.
  bool IsEqual(const NuvLUMAppointmentMessage& other) const;

  NuvLUMAppointment appointment;
  int32_t appointmentId = -1;
};

class NuvLUMMeetingMessage : public NuvLUMMessage {
 public:
  static constexpr uint32_t kFlagRead = 1;

  NuvLUMMeetingMessage(int type, int version);
  ~NuvLUMMeetingMessage() override;

  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;
  // The appointment and the values of the location and attendee properties.
  void FromUTF8() override;
  void ToUTF8() override;

  NuvLUMAppointment appointment;
  NuvLUMPropertyVector properties;
  int32_t mailId = -1;
  uint32_t flags = 0;  // bit 0: read
};
