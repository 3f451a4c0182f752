/*
 * Places two kinds of message on the stream around the same appointment record: an id before it
 * and, for meetings, flags before and a property vector after. Serialize writes the header itself,
 * while Deserialize starts behind it and relies on the version member already being set.
 * Conversion between encodings is passed on to the record, and meetings also convert selected
 * property values.
 */
#include "messages/appointment_message.h"

#include <cstring>

#include "foundation/trace.h"
#include "messages/message_io.h"

// ---- NuvLUMAppointmentMessage -----------------------------------------------

NuvLUMAppointmentMessage::NuvLUMAppointmentMessage() : NuvLUMMessage(kNuvLUMUnassignedType, kNuvLUMCurrentVersion) {}
NuvLUMAppointmentMessage::NuvLUMAppointmentMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMAppointmentMessage::~NuvLUMAppointmentMessage() = default;

void NuvLUMAppointmentMessage::Log(int level) {
  TraceLog(nullptr, level, TRACE_NONE, "NuvLUM: NuvLUMAppointmentMessage (%s %d) appointment id %d", GetTypeName(),
           version, appointmentId);
  appointment.Log(level);
}

// The Exit trace is written after a failure too, so it does not mean that the message was written
// whole.
int NuvLUMAppointmentMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMAppointmentMessage: Serialize - Enter");
  int err = SerializeHeader(s, kNuvLUMCurrentVersion);
  if (err == 0) err = LumWriteI32(s, appointmentId);
  if (err == 0) err = appointment.Serialize(s, v);
  LumTrace("NuvLUMAppointmentMessage: Serialize - Exit");
  return err;
}

// Reads the body only. The version member decides which groups the record is expected to hold:
// with 4, for instance, reading ends after the exception flag.
int NuvLUMAppointmentMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMAppointmentMessage::Deserialize - Enter");
  int err = LumReadI32(s, &appointmentId);
  if (err == 0) err = appointment.Deserialize(s, version);
  return err;
}

void NuvLUMAppointmentMessage::FromUTF8() { appointment.FromUTF8(); }
void NuvLUMAppointmentMessage::ToUTF8() { appointment.ToUTF8(); }

// Version counts here, so the same appointment under versions 5 and 6 is not a duplicate. The
// record is compared in full, reminders and recipients included.
bool NuvLUMAppointmentMessage::IsEqual(const NuvLUMAppointmentMessage& other) const {
  return type == other.type && version == other.version && appointment.IsEqual(other.appointment, true) &&
         appointmentId == other.appointmentId;
}

// ---- NuvLUMMeetingMessage ---------------------------------------------------

namespace {

// Meeting properties whose values are texts for the user.
bool IsConvertedProperty(const NuvLUMProperty& p) {
  // Names must match exactly, case included. A property with another name keeps its bytes through
  // both conversions.
  static const char* const kNames[] = {"PR_VORLA_WHERE", "PR_VORLA_REQUIRED_ATTENDEES",
                                       "PR_VORLA_OPTIONAL_ATTENDEES", "PR_VORLA_RESOURCE_ATTENDEES"};
  for (const char* name : kNames) {
    if (std::strcmp(LumText(p.name), name) == 0) return true;
  }
  return false;
}

// Only values are converted, in place. Names stay untouched, so the same properties are picked on
// the way back.
void ConvertProperties(NuvLUMPropertyVector* properties, void (*convert)(NuvCharVector*)) {
  for (int32_t i = 0; i < properties->Count(); ++i) {
    if (IsConvertedProperty((*properties)[i])) convert(&(*properties)[i].value);
  }
}

}  // namespace

NuvLUMMeetingMessage::NuvLUMMeetingMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMMeetingMessage::~NuvLUMMeetingMessage() = default;

// Version v reaches the appointment record alone; the property vector keeps one fixed form.
int NuvLUMMeetingMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMMeetingMessage: Serialize - Enter");
  int err = SerializeHeader(s, kNuvLUMCurrentVersion);
  if (err == 0) err = LumWriteI32(s, mailId);
  if (err == 0) err = LumWriteU32(s, flags);
  if (err == 0) err = appointment.Serialize(s, v);
  if (err == 0) err = properties.Serialize(s, kNuvLUMCurrentVersion);
  LumTrace("NuvLUMMeetingMessage: Serialize - Exit");
  return err;
}

// The properties follow the record with no length or marker between them. The version member must
// therefore fit the form of the record, or the property count would be read from the wrong place.
int NuvLUMMeetingMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMMeetingMessage::Deserialize - Enter");
  int err = LumReadI32(s, &mailId);
  if (err == 0) err = LumReadU32(s, &flags);
  if (err == 0) err = appointment.Deserialize(s, version);
  if (err == 0) err = properties.Deserialize(s, kNuvLUMCurrentVersion);
  return err;
}

// The record's location and the PR_VORLA_WHERE property are separate copies of text, and both have
// to be converted.
void NuvLUMMeetingMessage::FromUTF8() {
  appointment.FromUTF8();
  ConvertProperties(&properties, LumConvertFromUtf8);
}

void NuvLUMMeetingMessage::ToUTF8() {
  appointment.ToUTF8();
  ConvertProperties(&properties, LumConvertToUtf8);
}
