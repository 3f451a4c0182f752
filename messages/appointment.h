// NuvLUMAppointment: the appointment record that appointment and meeting
// messages carry: every field of the e-mail record, then the calendar
// fields and the iCalendar objects of a recurring appointment.
//
// Layout (v = the message's version; the e-mail part and every byte string
// always in their version-6 form, integers u32):
//   1. the e-mail record (version 6)
//   2. location, startDate, endDate
//   3. busyStatus, alldayevent (0/1), meetingStatus, reminder (0/1),
//      reminderMinutes, sensitivity
//   4. categories, globalID, attendeeCriticalTime, ownerCriticalTime
//   5. v >= 3: recurring (0/1), exception (0/1)
//   6. v >= 5: the recurrence rule and the date list, each with its property
//      name; the exception list (version v); nMeetingContextId
// Readers take any nonzero flag as true. The record owns its strings,
// vectors and iCalendar objects.
#pragma once

#include <cstdint>

#include "foundation/char_vector.h"
#include "foundation/stream.h"
#include "messages/ical_component.h"
#include "messages/ical_property.h"
#include "messages/ical_rrule.h"
#include "messages/records.h"

class NuvLUMAppointment : public NuvLUMEmail {
 public:
  NuvLUMAppointment();
  ~NuvLUMAppointment();

  // False at the first difference. With full false the recipients, reminder,
  // reminderMinutes, globalID and the two critical times are not compared.
  bool IsEqual(const NuvLUMAppointment& other, bool full) const;
  bool IsEqual(const NuvLUMAppointment& other) const { return IsEqual(other, true); }

  // The e-mail part, location, categories and, of every exception
  // component, its location, description and summary where set.
  void FromUTF8();
  void ToUTF8();
  void Log(int level) const;

  int Serialize(NuvStream& stream, int version) const;
  int Deserialize(NuvStream& stream, int version);

  NuvCharVector location;
  NuvCharVector startDate;
  NuvCharVector endDate;
  int32_t busyStatus = 0;
  bool alldayevent = false;
  int32_t meetingStatus = 0;
  bool reminder = true;
  int32_t reminderMinutes = 0;
  int32_t sensitivity = 0;
  NuvCharVector categories;
  NuvCharVector globalID;
  NuvCharVector attendeeCriticalTime;
  NuvCharVector ownerCriticalTime;
  int32_t nMeetingContextId = -1;
  bool recurring = false;
  bool exception = false;
  NuvICalRRuleProperty recurrenceRule;  // unset
  NuvICalDateTimeListProperty dateList{true};  // calendar dates
  NuvICalExceptionList exceptionList;
};
