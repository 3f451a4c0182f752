/*
 * Compares, converts, logs and serialises an appointment record, with the e-mail base handled
 * first in each operation and the calendar fields after it. Serialize and Deserialize mirror each
 * other field by field: the stream carries no tags for the calendar fields, so order and version
 * alone tell the reader what comes next. Errors travel as an int, where the first nonzero result
 * skips the remaining steps and is returned. The text conversions work in place and reach into the
 * exception components as well.
 */
#include "messages/appointment.h"

#include "foundation/trace.h"
#include "messages/message.h"
#include "messages/message_io.h"

namespace {

// Used for the e-mail part and the byte strings in both directions, so their form does not vary
// with the version a caller passes to Serialize or Deserialize.
constexpr int kRecordVersion = kNuvLUMCurrentVersion;

int WriteText6(NuvStream& s, const NuvCharVector& v) { return v.Serialize(s, kRecordVersion); }
int ReadText6(NuvStream& s, NuvCharVector* v) { return v->Deserialize(s, kRecordVersion); }

// An unset property is skipped, so its value is not touched. The converter works on the stored
// value itself, through the reference that GetValue returns.
void ConvertProperty(NuvICalTextProperty* p, void (*convert)(NuvCharVector*)) {
  if (p->IsSet()) convert(&p->GetValue());
}

// Changes the listed components in place. Their other properties, such as uid or organizer, keep
// their bytes.
void ConvertExceptions(NuvICalExceptionList* list, void (*convert)(NuvCharVector*)) {
  for (NuvICalExceptionList::Node* n = list->Head(); n; n = list->Next(n)) {
    ConvertProperty(&n->value->location, convert);
    ConvertProperty(&n->value->description, convert);
    ConvertProperty(&n->value->summary, convert);
  }
}

}  // namespace

NuvLUMAppointment::NuvLUMAppointment() {
  TraceLog(nullptr, 6, TRACE_NONE, "NuvLUMAppointment: Creating new LUM appointment");
}

NuvLUMAppointment::~NuvLUMAppointment() {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMAppointment::~NuvLUMAppointment");
}

// Both modes share the calendar checks below and differ in the base comparison and the fields
// guarded by full. For example, records that differ only in reminderMinutes, 15 against 30, are
// equal with full false and unequal with full true. Dates are compared here as stored bytes, so
// two texts for the same minute with different seconds do not match, unlike in
// NuvLUMAppointmentList.
bool NuvLUMAppointment::IsEqual(const NuvLUMAppointment& other, bool full) const {
  bool same = full ? NuvLUMEmail::IsEqual(other) : IsEqualExceptRecipients(other, nullptr, true);
  if (!same) return false;
  if (!location.Equals(other.location) || !startDate.Equals(other.startDate) ||
      !endDate.Equals(other.endDate))
    return false;
  if (busyStatus != other.busyStatus || alldayevent != other.alldayevent || meetingStatus != other.meetingStatus)
    return false;
  if (full && (reminder != other.reminder || reminderMinutes != other.reminderMinutes)) return false;
  if (sensitivity != other.sensitivity) return false;
  if (!categories.Equals(other.categories)) return false;
  if (full && (!globalID.Equals(other.globalID) ||
               !attendeeCriticalTime.Equals(other.attendeeCriticalTime) ||
               !ownerCriticalTime.Equals(other.ownerCriticalTime)))
    return false;
  // From here on the checks apply in both modes, so a changed recurrence rule or exception makes
  // the records differ even when full is false.
  if (nMeetingContextId != other.nMeetingContextId) return false;
  if (recurring != other.recurring || exception != other.exception) return false;
  if (!recurrenceRule.IsEqual(other.recurrenceRule) || !dateList.IsEqual(other.dateList)) return false;
  return exceptionList.IsEqual(other.exceptionList);
}

// Nothing in this class records which encoding its texts are in, so the caller has to pair this
// with ToUTF8. Dates, globalID and the critical times are left as they are.
void NuvLUMAppointment::FromUTF8() {
  NuvLUMEmail::FromUTF8();
  LumConvertFromUtf8(&location);
  LumConvertFromUtf8(&categories);
  ConvertExceptions(&exceptionList, LumConvertFromUtf8);
}

void NuvLUMAppointment::ToUTF8() {
  NuvLUMEmail::ToUTF8();
  LumConvertToUtf8(&location);
  LumConvertToUtf8(&categories);
  ConvertExceptions(&exceptionList, LumConvertToUtf8);
}

void NuvLUMAppointment::Log(int level) const {
  NuvLUMEmail::Log(level);
  TraceLog(nullptr, level, TRACE_NONE, "NuvLUM: Appointment data - location %s, startDate %s, endDate %s",
           LumLogText(location), LumLogText(startDate), LumLogText(endDate));
  TraceLog(nullptr, level, TRACE_NONE, "NuvLUM: Appointment data - busyStatus %d, alldayevent %d, meetingStatus %d",
           busyStatus, alldayevent ? 1 : 0, meetingStatus);
  TraceLog(nullptr, level, TRACE_NONE, "NuvLUM: Appointment data - reminder %d, reminderMinutes %d, sensitivity %d",
           reminder ? 1 : 0, reminderMinutes, sensitivity);
  // globalID is logged by its size, not its contents.
  TraceLog(nullptr, level, TRACE_NONE, "NuvLUM: Appointment data - categories %s, globalID %d, nMeetingContextId %d",
           LumLogText(categories), static_cast<int>(globalID.size()), nMeetingContextId);
  TraceLog(nullptr, level, TRACE_NONE,
           "NuvLUM: Appointment data - attendeeCriticalTime %s, ownerCriticalTime %s, recurring %d, exception %d",
           LumLogText(attendeeCriticalTime), LumLogText(ownerCriticalTime), recurring ? 1 : 0, exception ? 1 : 0);
}

// The version v picks only the trailing groups: 2 ends after ownerCriticalTime, 4 adds the two
// flags, 5 adds the recurrence parts too. A failure part way leaves the bytes already written in
// the stream.
int NuvLUMAppointment::Serialize(NuvStream& s, int v) const {
  int err = NuvLUMEmail::Serialize(s, kRecordVersion);
  if (err == 0) err = WriteText6(s, location);
  if (err == 0) err = WriteText6(s, startDate);
  if (err == 0) err = WriteText6(s, endDate);
  if (err == 0) err = LumWriteI32(s, busyStatus);
  if (err == 0) err = LumWriteBool32(s, alldayevent);
  if (err == 0) err = LumWriteI32(s, meetingStatus);
  if (err == 0) err = LumWriteBool32(s, reminder);
  if (err == 0) err = LumWriteI32(s, reminderMinutes);
  if (err == 0) err = LumWriteI32(s, sensitivity);
  if (err == 0) err = WriteText6(s, categories);
  if (err == 0) err = WriteText6(s, globalID);
  if (err == 0) err = WriteText6(s, attendeeCriticalTime);
  if (err == 0) err = WriteText6(s, ownerCriticalTime);
  if (v >= 3) {
    if (err == 0) err = LumWriteBool32(s, recurring);
    if (err == 0) err = LumWriteBool32(s, exception);
  }
  if (v >= 5) {
    // False makes the rule and the date list carry their property names. The fixed members inside
    // a component pass true instead, because there the position implies the name.
    if (err == 0) err = recurrenceRule.Serialize(s, false);
    if (err == 0) err = dateList.Serialize(s, false);
    if (err == 0) err = exceptionList.Serialize(s, v);
    if (err == 0) err = LumWriteI32(s, nMeetingContextId);
  }
  return err;
}

// Must be given the version the record was written with, since a wrong one shifts everything that
// follows it in the stream. Values are read straight into the fields, so after an error those
// before the failing one are already replaced. With v below 5 the recurrence parts and
// nMeetingContextId keep what they held before the call.
int NuvLUMAppointment::Deserialize(NuvStream& s, int v) {
  int err = NuvLUMEmail::Deserialize(s, kRecordVersion);
  if (err == 0) err = ReadText6(s, &location);
  if (err == 0) err = ReadText6(s, &startDate);
  if (err == 0) err = ReadText6(s, &endDate);
  if (err == 0) err = LumReadI32(s, &busyStatus);
  if (err == 0) err = LumReadBool32(s, &alldayevent);
  if (err == 0) err = LumReadI32(s, &meetingStatus);
  if (err == 0) err = LumReadBool32(s, &reminder);
  if (err == 0) err = LumReadI32(s, &reminderMinutes);
  if (err == 0) err = LumReadI32(s, &sensitivity);
  if (err == 0) err = ReadText6(s, &categories);
  if (err == 0) err = ReadText6(s, &globalID);
  if (err == 0) err = ReadText6(s, &attendeeCriticalTime);
  if (err == 0) err = ReadText6(s, &ownerCriticalTime);
  if (v >= 3) {
    if (err == 0) err = LumReadBool32(s, &recurring);
    if (err == 0) err = LumReadBool32(s, &exception);
  }
  if (v >= 5) {
    if (err == 0) err = recurrenceRule.Deserialize(s, false);
    if (err == 0) err = dateList.Deserialize(s, false);
    if (err == 0) err = exceptionList.Deserialize(s, v);
    if (err == 0) err = LumReadI32(s, &nMeetingContextId);
  }
  // Logged only after a complete read, so a half-filled record does not appear in the trace as
  // received.
  if (err == 0) {
    TraceLog(nullptr, 8, TRACE_NONE, "NuvLUMAppointment::Deserialize - location %s, start %s, end %s",
             LumLogText(location), LumLogText(startDate), LumLogText(endDate));
  }
  return err;
}
