// NuvLUMAppointmentList: the appointment messages that the device has just
// received from the server and written into its calendar. When the calendar
// then reports the change that this write caused, the synchroniser asks the
// list whether an equal appointment is in it: if so the change is an echo,
// the entry is taken out and nothing is sent.
//
// The comparison tolerates what the round trip through the calendar changes:
// seconds in the dates, and one extra recipient that is the device user.
// An entry E matches a candidate C when all hold:
//   1. E's record IsEqualExceptRecipients(C's record, own name, common only);
//   2. location equal in size and bytes;
//   3. startDate and endDate equal by CompareDateStrings;
//   4. busyStatus and alldayevent equal;
//   5. appointmentId equal.
// Walks go from the head in order; the first matching entry is the one found.
//
// The list owns the messages it holds. One thread (the controller's).
#pragma once

#include "foundation/linked_set.h"
#include "messages/appointment_message.h"

class NuvLUMAppointmentList {
 public:
  NuvLUMAppointmentList() = default;
  ~NuvLUMAppointmentList();
  NuvLUMAppointmentList(const NuvLUMAppointmentList&) = delete;
  NuvLUMAppointmentList& operator=(const NuvLUMAppointmentList&) = delete;

  // Equal when both date texts name the same minute.
  static bool CompareDateStrings(const char* a, const char* b);

  // Appends the message, which the list then owns; false (the caller keeps
  // it) when an equal message (NuvLUMAppointmentMessage::IsEqual) is held or
  // no node can be allocated.
  bool AddAppointment(NuvLUMAppointmentMessage* message);
  bool IsAppointmentMember(const NuvLUMAppointmentMessage& candidate, const char* ownName, bool commonOnly) const;
  // Unlinks the first matching entry and hands its message to the caller;
  // null when none matches.
  NuvLUMAppointmentMessage* RemoveAppointment(const NuvLUMAppointmentMessage& candidate, const char* ownName,
                                              bool commonOnly);

  int32_t Count() const { return entries_.Count(); }
  bool IsEmpty() const { return entries_.IsEmpty(); }
  // The message at the head, or null when the list is empty.
  const NuvLUMAppointmentMessage* Head() const { return entries_.IsEmpty() ? nullptr : entries_.Head()->value; }

 private:
  typedef NuvSet<NuvLUMAppointmentMessage*> Entries;

  Entries::Node* FindMatch(const NuvLUMAppointmentMessage& candidate, const char* ownName, bool commonOnly) const;

  Entries entries_;
};
