// iCalendar components: the event, the appointment component that extends
// it, and the exception list of the appointment record. An exception
// component describes one modified instance of a recurring appointment:
// DTSTAMP holds the instance's original date at 00:00:00, DTSTART and DTEND
// its new times, SUMMARY, DESCRIPTION and LOCATION only where they differ
// from the series, ALLDAY and BUSYSTATUS always.
//
// Binary form (integers through the stream; kind and name are not written,
// the reader knows it reads an appointment component). Every member is
// always present, set or not:
//   CLASS CREATED DESCRIPTION DURATION DTSTAMP DTSTART LAST-MODIFIED
//   ORGANIZER RECURRENCE-ID        properties, name implied
//   SEQUENCE                       i32 (-1 unset)
//   STATUS SUMMARY UID URL         properties, name implied
//   attendees                      i32 count, each cal-address with its name
//   CATEGORIES CONTACT EXDATE EXRULE RDATE RRULE   properties, name implied
//   X-properties                   i32 count, each i16 value type (only TEXT,
//                                  10, is read) and the property with its name
// then for an appointment component:
//   LOCATION                       property, name implied
//   PRIORITY                       i32 (-1 unset)
//   DTEND ALLDAY REMINDER REMINDERMINUTES BUSYSTATUS   properties, name implied
// The exception list: i32 count, then each appointment component.
//
// Codes as for properties, and 2005 when the kind has no name. After a failed
// read the component keeps what it read; the owner deletes it. One thread.
#pragma once

#include <cstdint>

#include "foundation/char_vector.h"
#include "foundation/linked_set.h"
#include "foundation/stream.h"
#include "messages/ical_property.h"
#include "messages/ical_rrule.h"

enum NuvICalComponentKind {
  ICAL_COMPONENT_VTIMEZONE = 0,
  ICAL_COMPONENT_VALARM = 1,
  ICAL_COMPONENT_VEVENT = 2,
};

class NuvICalComponent {
 public:
  // The name is set from the kind (left empty for a kind without one).
  explicit NuvICalComponent(int32_t kind);
  virtual ~NuvICalComponent() = default;
  NuvICalComponent(const NuvICalComponent&) = delete;
  NuvICalComponent& operator=(const NuvICalComponent&) = delete;

  // "VTIMEZONE", "VALARM" or "VEVENT"; false for any other kind.
  virtual bool SetNameFromKind();
  // Writes nothing.
  virtual int Serialize(NuvStream& stream) const;
  // Reads nothing; 2005 when the kind has no name.
  virtual int Deserialize(NuvStream& stream);
  virtual bool IsEqual(const NuvICalComponent& other) const = 0;
  virtual int WriteText(NuvStream& stream) const = 0;

  int32_t kind() const { return kind_; }
  const NuvCharVector& name() const { return name_; }

 protected:
  int32_t kind_;
  NuvCharVector name_;
};

// The kinds are equal and a accepts b.
bool IsEqualComponent(const NuvICalComponent& a, const NuvICalComponent& b);

class NuvICalEvent : public NuvICalComponent {
 public:
  explicit NuvICalEvent(int32_t kind);
  ~NuvICalEvent() override;

  int Serialize(NuvStream& stream) const override;
  int Deserialize(NuvStream& stream) override;
  // Every member but DESCRIPTION, with parameters; attendees and
  // X-properties pairwise in list order.
  bool IsEqual(const NuvICalComponent& other) const override;
  int WriteText(NuvStream& stream) const override;

  // Each setter gives the member its property name first (false when that
  // fails), then returns what the member's SetValue returns.
  const NuvCharVector& GetDescription() const { return description.GetValue(); }
  bool SetDescription(const char* text);
  const NuvCharVector& GetSummary() const { return summary.GetValue(); }
  bool SetSummary(const char* text);
  const NuvICalDateTime& GetDtStamp() const { return dtStamp.GetValue(); }
  bool SetDtStamp(int day, int month, int year, int hour, int minute, int second);
  const NuvICalDateTime& GetDtStart() const { return dtStart.GetValue(); }
  bool SetDtStart(int day, int month, int year, int hour, int minute, int second);

  // Members in the order of the binary form; each starts unset, unnamed.
  NuvICalTextProperty classProperty;
  NuvICalDateTimeProperty created;
  NuvICalTextProperty description;
  NuvICalDurationProperty duration;
  NuvICalDateTimeProperty dtStamp;
  NuvICalDateTimeProperty dtStart;
  NuvICalDateTimeProperty lastModified;
  NuvICalCalAddressProperty organizer;
  NuvICalDateTimeProperty recurrenceId;
  int32_t sequence = -1;
  NuvICalStatusProperty status;
  NuvICalTextProperty summary;
  NuvICalTextProperty uid;
  NuvICalUriProperty url;
  NuvPtrList<NuvICalCalAddressProperty> attendees;  // owned, named
  NuvICalTextListProperty categories;
  NuvICalTextProperty contact;
  NuvICalDateTimeListProperty exDate;
  NuvICalRRuleProperty exRule;
  NuvICalDateTimeListProperty rDate;
  NuvICalRRuleProperty rRule;
  NuvPtrList<NuvICalXProperty> xProperties;  // owned, named

 protected:
  bool EventMembersEqual(const NuvICalEvent& other) const;
};

// A VEVENT with the appointment's own members; one modified instance of a
// recurring appointment.
class NuvICalAppointment : public NuvICalEvent {
 public:
  NuvICalAppointment();

  // Version 6; the form is the same in every version.
  int Serialize(NuvStream& stream) const override;
  int Deserialize(NuvStream& stream) override;
  bool IsEqual(const NuvICalComponent& other) const override;
  int WriteText(NuvStream& stream) const override;
  virtual int Serialize(NuvStream& stream, int version) const;
  virtual int Deserialize(NuvStream& stream, int version);

  const NuvCharVector& GetLocation() const { return location.GetValue(); }
  bool SetLocation(const char* text);
  const NuvICalDateTime& GetDtEnd() const { return dtEnd.GetValue(); }
  bool SetDtEnd(int day, int month, int year, int hour, int minute, int second);
  bool SetAllDay(bool allDay);
  bool SetBusyStatus(int busyStatus);

  NuvICalTextProperty location;
  int32_t priority = -1;
  NuvICalDateTimeProperty dtEnd;
  NuvICalBooleanProperty allDay;
  NuvICalBooleanProperty reminder;
  NuvICalIntegerProperty reminderMinutes;
  NuvICalIntegerProperty busyStatus;
};

struct NuvICalComponentEqual {
  static bool Equal(const NuvICalAppointment* a, const NuvICalAppointment* b) { return IsEqualComponent(*a, *b); }
};

// The appointment record's modified instances: a set of owned components
// that refuses one equal to a component it holds (so of two that differ only
// in DESCRIPTION it keeps the first).
class NuvICalExceptionList : public NuvSet<NuvICalAppointment*, NuvICalComponentEqual> {
 public:
  NuvICalExceptionList() = default;
  ~NuvICalExceptionList() { RemoveAll(true); }

  int Serialize(NuvStream& stream, int version) const;
  int Deserialize(NuvStream& stream, int version);
  // Same count, and every component of this list has an equal one in the other.
  bool IsEqual(const NuvICalExceptionList& other) const;
};
