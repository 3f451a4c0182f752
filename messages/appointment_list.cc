/*
 * Keeps received appointment messages and finds the first one that matches a candidate, treating
 * dates as equal within the same minute. IsAppointmentMember and RemoveAppointment share one
 * search, so with the same arguments and an unchanged list the second takes out the entry that the
 * first reported. Adding uses the stricter message equality instead, so entries that match the
 * same candidate can be held side by side.
 */
#include "messages/appointment_list.h"

#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "messages/records.h"
#include "platform/clock.h"

namespace {

// The time of a date text with its seconds and milliseconds dropped.
uint64_t ToTheMinute(const char* text) {
  // A null text is parsed as an empty one. 10:15:05.250 and 10:15:59.900 both become 10:15:00.000,
  // while 10:15:59 and 10:16:00 stay different although one second apart: the time is cut, not
  // rounded. If the conversion to SYSTEMTIME fails, the parsed time is used uncut.
  FILETIME t = ParseTimestamp(text ? text : "");
  SYSTEMTIME st;
  if (FileTimeToSystemTime(&t, &st)) {
    st.wSecond = 0;
    st.wMilliseconds = 0;
    SystemTimeToFileTime(&st, &t);
  }
  return FileTimeToU64(t);
}

// Reminder settings, sensitivity and the recurrence parts are not checked by the terms written
// here, and neither are the message's type and version.
bool EntryMatches(const NuvLUMAppointmentMessage& e, const NuvLUMAppointmentMessage& c, const char* ownName,
                  bool commonOnly) {
  const NuvLUMAppointment& ea = e.appointment;
  const NuvLUMAppointment& ca = c.appointment;
  return ea.IsEqualExceptRecipients(ca, ownName, commonOnly) && ea.location.Equals(ca.location) &&
         NuvLUMAppointmentList::CompareDateStrings(LumText(ea.startDate), LumText(ca.startDate)) &&
         NuvLUMAppointmentList::CompareDateStrings(LumText(ea.endDate), LumText(ca.endDate)) &&
         ea.busyStatus == ca.busyStatus && ea.alldayevent == ca.alldayevent && e.appointmentId == c.appointmentId;
}

}  // namespace

// Passing true deletes the messages along with their nodes. Messages handed out by
// RemoveAppointment are no longer in the list and so are not affected.
NuvLUMAppointmentList::~NuvLUMAppointmentList() { entries_.RemoveAll(true); }

bool NuvLUMAppointmentList::CompareDateStrings(const char* a, const char* b) {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMAppointmentList::CompareDateStrings");
  return ToTheMinute(a) == ToTheMinute(b);
}

// Null is refused before the set compares the message with its entries.
bool NuvLUMAppointmentList::AddAppointment(NuvLUMAppointmentMessage* message) {
  return message && entries_.AddEntry(message);
}

NuvLUMAppointmentList::Entries::Node* NuvLUMAppointmentList::FindMatch(const NuvLUMAppointmentMessage& candidate,
                                                                       const char* ownName, bool commonOnly) const {
  for (Entries::Node* n = entries_.Head(); n; n = entries_.Next(n)) {
    if (EntryMatches(*n->value, candidate, ownName, commonOnly)) return n;
  }
  return nullptr;
}

bool NuvLUMAppointmentList::IsAppointmentMember(const NuvLUMAppointmentMessage& candidate, const char* ownName,
                                                bool commonOnly) const {
  TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMAppointmentList::IsAppointmentMember");
  bool found = FindMatch(candidate, ownName, commonOnly) != nullptr;
  TraceLog(nullptr, 5, TRACE_NONE, "NuvLUMAppointmentList::IsAppointmentMember returned %d", found ? 1 : 0);
  return found;
}

NuvLUMAppointmentMessage* NuvLUMAppointmentList::RemoveAppointment(const NuvLUMAppointmentMessage& candidate,
                                                                   const char* ownName, bool commonOnly) {
  Entries::Node* n = FindMatch(candidate, ownName, commonOnly);
  if (!n) return nullptr;
  // The pointer is taken before Erase, because the node must not be read afterwards.
  NuvLUMAppointmentMessage* message = n->value;
  entries_.Erase(n);
  return message;
}
