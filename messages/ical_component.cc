/*
 * Serialises, reads, compares and prints iCalendar event and appointment components, and the
 * counted list of exceptions built from them. Each component describes its properties in small
 * tables of pointer and name, and shared helpers walk these tables, so one ordering governs the
 * binary form, the text and the comparison. Plain integers and variable lists sit between the
 * tables and are handled by hand, in the same place in each operation. An appointment runs the
 * event part first and then adds its own members.
 */
#include "messages/ical_component.h"

#include <cstdio>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "messages/records.h"

namespace {

// The text goes through "%s", so a percent sign in it is not taken as a format.
void LogFailure(const char* text) { TraceLog(nullptr, 2, TRACE_NONE, "%s", text); }

// A fixed member of a component: its property and the name it gets on reading.
struct Member {
  // Points into the component and owns nothing, so a table must not outlive the component it was
  // built from.
  NuvICalXProperty* property;
  const char* name;
};

// Unset members are written as well, since the reader tells members apart by position alone. True
// leaves out the name. The array size N is deduced, so the helper follows a table that grows.
template <size_t N>
int WriteMembers(NuvStream& s, const Member (&members)[N]) {
  for (const Member& m : members) {
    int err = m.property->Serialize(s, true);
    if (err) return err;
  }
  return 0;
}

// Names are implied in the form; a member that holds a value gets its name back.
template <size_t N>
int ReadMembers(NuvStream& s, const Member (&members)[N]) {
  for (const Member& m : members) {
    int err = m.property->Deserialize(s, true);
    if (err) return err;
    // Runs after Deserialize because the name is not in the stream and IsSet is known only once
    // the value has been read. Without it a component that was read could not print its property
    // names.
    if (m.property->IsSet() && !m.property->SetName(m.name)) return ReportError(KIV_E_NO_MEMORY);
  }
  return 0;
}

// Compares position by position, property parameters included, and stops at the first difference.
template <size_t N>
bool MembersEqual(const Member (&a)[N], const Member (&b)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (a[i].property->IsNotEqualWithParameters(*b[i].property)) return false;
  }
  return true;
}

// There is no IsSet test here: what an unset member prints is left to its own WriteText.
template <size_t N>
int WriteMembersText(NuvStream& s, const Member (&members)[N]) {
  for (const Member& m : members) {
    int err = m.property->WriteText(s);
    if (err) return err;
  }
  return 0;
}

// NAME:value CR LF, only for values of 0 or more.
int WriteIntegerLine(NuvStream& s, const char* name, int32_t value) {
  // PRIORITY with 5 gives "PRIORITY:5" and CR LF, 12 bytes. The names used here have 8 characters,
  // so even a ten-digit value needs 22 bytes with the terminator and fits the buffer. The count n
  // leaves the terminator out, so it is not written to the stream.
  if (value < 0) return 0;
  char line[64];
  int n = std::snprintf(line, sizeof line, "%s:%d\r\n", name, value);
  return ICalWriteTextBytes(s, line, n);
}

// The count goes first because the reader has no end marker. Elements carry their names, unlike
// table members, since position says nothing about them. With withType set, a 16-bit value type
// precedes each element, and ReadNamedList must be called with the matching typed argument.
template <typename T>
int WriteNamedList(NuvStream& s, const NuvPtrList<T>& list, bool withType) {
  int err = ICalWriteI32(s, list.Count());
  for (typename NuvPtrList<T>::Node* n = list.Head(); n && !err; n = list.Next(n)) {
    if (withType) err = ICalWriteI16(s, static_cast<int16_t>(n->value->GetValueType()));
    if (!err) err = n->value->Serialize(s, false);
  }
  return err;
}

// Order matters: the same two attendees in swapped order are unequal. As the counts are equal,
// both walks end together.
template <typename T>
bool NamedListsEqual(const NuvPtrList<T>& a, const NuvPtrList<T>& b) {
  if (a.Count() != b.Count()) return false;
  typename NuvPtrList<T>::Node* y = b.Head();
  for (typename NuvPtrList<T>::Node* x = a.Head(); x && y; x = a.Next(x), y = b.Next(y)) {
    if (!x->value->IsEqualWithParameters(*y->value)) return false;
  }
  return true;
}

// Text needs no count, as each property writes its own content line.
template <typename T>
int WriteListText(NuvStream& s, const NuvPtrList<T>& list) {
  int err = 0;
  for (typename NuvPtrList<T>::Node* n = list.Head(); n && !err; n = list.Next(n)) err = n->value->WriteText(s);
  return err;
}

// Smallest serialised forms, for refusing counts the input cannot hold.
// An attendee: name, parameter count, both parts.
constexpr int32_t kMinAttendeeBytes = 4 + 4 + 4 + 4;
// An X-property: value type, name, parameter count, value, flag.
constexpr int32_t kMinXPropertyBytes = 2 + 4 + 4 + 4 + 1;

// Reads a counted list of properties that carry their names; with typed,
// each is preceded by its value type, of which only TEXT is known.
template <typename T, typename Base>
int ReadNamedList(NuvStream& s, NuvPtrList<Base>* list, bool typed, int32_t min_bytes, const char* add_failure) {
  int32_t count = 0;
  int err = ICalReadI32(s, &count);
  // Checked before anything is allocated, so a corrupt count cannot start a huge loop. With 32
  // bytes left and the 16-byte minimum of an attendee, at most two can be present.
  if (!err) err = ICalCheckCount(s, count, min_bytes);
  for (int32_t i = 0; i < count && !err; ++i) {
    // Preset to TEXT so that an untyped list passes the check below without reading a type.
    int16_t type = ICAL_VALUE_TEXT;
    if (typed && (err = ICalReadI16(s, &type)) != 0) return err;
    // An element has no length field, so one of unknown type cannot be skipped and the whole read
    // ends here.
    if (type != ICAL_VALUE_TEXT) {
      LogFailure("iCalendar component deserialize: Unrecognised property type.");
      return ReportError(KIV_E_NOT_FOUND);
    }
    // T is the class created and Base the one the list stores, which lets X-properties be read as
    // text properties into a list of their base type. Elements added before an error stay in the
    // list.
    err = ICalReadElement<T>(
        list, [&](T* p) { return p->Deserialize(s, false); },
        "iCalendar component deserialize: Failed to allocate memory during deserialize.", add_failure);
  }
  return err;
}

int ReadAttendees(NuvStream& s, NuvPtrList<NuvICalCalAddressProperty>* list) {
  return ReadNamedList<NuvICalCalAddressProperty>(
      s, list, false, kMinAttendeeBytes, "iCalendar component deserialize: Failed to add attendee during deserialize.");
}

// The typed argument is true because Serialize writes X-properties with their value type;
// attendees have none.
int ReadXProperties(NuvStream& s, NuvPtrList<NuvICalXProperty>* list) {
  return ReadNamedList<NuvICalTextProperty>(
      s, list, true, kMinXPropertyBytes, "iCalendar component deserialize: Failed to add parameter during deserialize.");
}

}  // namespace

// ---- root -----------------------------------------------------------------

NuvICalComponent::NuvICalComponent(int32_t kind) : kind_(kind) { SetNameFromKind(); }

// The kind indexes the name table, so the order of the names has to follow the kind constants with
// VEVENT last. The range is tested before the lookup, and a kind outside it leaves the name
// unassigned.
bool NuvICalComponent::SetNameFromKind() {
  static const char* const kNames[] = {"VTIMEZONE", "VALARM", "VEVENT"};
  if (kind_ < 0 || kind_ > ICAL_COMPONENT_VEVENT) return false;
  return LumAssignText(&name_, kNames[kind_]);
}

// The root adds no bytes, not even its kind. A reader must already know which component class to
// create.
int NuvICalComponent::Serialize(NuvStream&) const { return 0; }

// Assigns the name again, because the constructor drops the result of doing so. Any failure,
// whether from the kind or from the assignment, is reported as a bad name.
int NuvICalComponent::Deserialize(NuvStream&) { return SetNameFromKind() ? 0 : ReportError(KIV_E_BAD_NAME); }

// The kind is tested here because the IsEqual methods of the event classes do not compare it.
bool IsEqualComponent(const NuvICalComponent& a, const NuvICalComponent& b) {
  return a.kind() == b.kind() && a.IsEqual(b);
}

// ---- event ----------------------------------------------------------------

namespace {
// The member tables, in the order of the binary form. A table of a const
// component is only used by the const operations.
constexpr size_t kDescriptionIndex = 2;  // in head; not compared

struct EventMembers {
  // Casts const away so that one table serves both uses. Const callers must stick to helpers that
  // do not change the properties.
  explicit EventMembers(const NuvICalEvent& c) : EventMembers(const_cast<NuvICalEvent&>(c)) {}
  // Moving an entry changes the binary form and the text order, and kDescriptionIndex must keep
  // pointing at DESCRIPTION. A new entry needs a larger array, and in head also a higher loop
  // bound in EventMembersEqual. An array slot without an entry would hold a null property, which
  // the helpers dereference.
  explicit EventMembers(NuvICalEvent& e)
      : head{{&e.classProperty, "CLASS"}, {&e.created, "CREATED"},           {&e.description, "DESCRIPTION"},
             {&e.duration, "DURATION"},   {&e.dtStamp, "DTSTAMP"},           {&e.dtStart, "DTSTART"},
             {&e.lastModified, "LAST-MODIFIED"}, {&e.organizer, "ORGANIZER"}, {&e.recurrenceId, "RECURRENCE-ID"}},
        middle{{&e.status, "STATUS"}, {&e.summary, "SUMMARY"}, {&e.uid, "UID"}, {&e.url, "URL"}},
        tail{{&e.categories, "CATEGORIES"}, {&e.contact, "CONTACT"}, {&e.exDate, "EXDATE"},
             {&e.exRule, "EXRULE"},         {&e.rDate, "RDATE"},     {&e.rRule, "RRULE"}} {}
  Member head[9];
  Member middle[4];
  Member tail[6];
};

struct AppointmentMembers {
  explicit AppointmentMembers(const NuvICalAppointment& c) : AppointmentMembers(const_cast<NuvICalAppointment&>(c)) {}
  // Location has a table of its own because priority lies between it and the remaining members in
  // the stream.
  explicit AppointmentMembers(NuvICalAppointment& a)
      : location{{&a.location, "LOCATION"}},
        tail{{&a.dtEnd, "DTEND"},
             {&a.allDay, "ALLDAY"},
             {&a.reminder, "REMINDER"},
             {&a.reminderMinutes, "REMINDERMINUTES"},
             {&a.busyStatus, "BUSYSTATUS"}} {}
  Member location[1];
  Member tail[5];
};
}  // namespace

NuvICalEvent::NuvICalEvent(int32_t kind) : NuvICalComponent(kind), status(kind), exDate(false), rDate(false) {}

// The two lists hold pointers to elements the event owns, so they are deleted here. The other
// properties are direct members and clean up after themselves.
NuvICalEvent::~NuvICalEvent() {
  attendees.RemoveAll(true);
  xProperties.RemoveAll(true);
}

// The sequence is head, sequence number, middle, attendees, tail, X-properties. Nothing in the
// stream marks these groups, so a change here needs the same change in Deserialize.
int NuvICalEvent::Serialize(NuvStream& s) const {
  EventMembers m(*this);
  int err = NuvICalComponent::Serialize(s);
  if (!err) err = WriteMembers(s, m.head);
  if (!err) err = ICalWriteI32(s, sequence);
  if (!err) err = WriteMembers(s, m.middle);
  if (!err) err = WriteNamedList(s, attendees, false);
  if (!err) err = WriteMembers(s, m.tail);
  if (!err) err = WriteNamedList(s, xProperties, true);
  return err;
}

// The table points at this object's own members, so the helpers fill the component directly and an
// error leaves it partly filled. The attendee and X-property lists are not emptied first.
int NuvICalEvent::Deserialize(NuvStream& s) {
  EventMembers m(*this);
  int err = NuvICalComponent::Deserialize(s);
  if (!err) err = ReadMembers(s, m.head);
  if (!err) err = ICalReadI32(s, &sequence);
  if (!err) err = ReadMembers(s, m.middle);
  if (!err) err = ReadAttendees(s, &attendees);
  if (!err) err = ReadMembers(s, m.tail);
  if (!err) err = ReadXProperties(s, &xProperties);
  return err;
}

bool NuvICalEvent::EventMembersEqual(const NuvICalEvent& o) const {
  EventMembers a(*this), b(o);
  for (size_t i = 0; i < 9; ++i) {
    // Description is passed over, so two events that differ only in their description count as
    // equal.
    if (i != kDescriptionIndex && a.head[i].property->IsNotEqualWithParameters(*b.head[i].property)) return false;
  }
  return sequence == o.sequence && MembersEqual(a.middle, b.middle) && NamedListsEqual(attendees, o.attendees) &&
         MembersEqual(a.tail, b.tail) && NamedListsEqual(xProperties, o.xProperties);
}

// The cast yields null for a component that is not an event, which makes the result false. A
// derived appointment passes the cast, and then only the event members are compared.
bool NuvICalEvent::IsEqual(const NuvICalComponent& other) const {
  const NuvICalEvent* o = dynamic_cast<const NuvICalEvent*>(&other);
  return o && EventMembersEqual(*o);
}

// Keeps the order of the binary form but writes property lines only, with no BEGIN or END line. A
// negative sequence gives no line.
int NuvICalEvent::WriteText(NuvStream& s) const {
  EventMembers m(*this);
  int err = WriteMembersText(s, m.head);
  if (!err) err = WriteIntegerLine(s, "SEQUENCE", sequence);
  if (!err) err = WriteMembersText(s, m.middle);
  if (!err) err = WriteListText(s, attendees);
  if (!err) err = WriteMembersText(s, m.tail);
  if (!err) err = WriteListText(s, xProperties);
  return err;
}

// Init supplies the name before the value is set. If it fails, SetValue is not called and the
// result is false.
bool NuvICalEvent::SetDescription(const char* text) { return description.Init("DESCRIPTION") && description.SetValue(text); }
bool NuvICalEvent::SetSummary(const char* text) { return summary.Init("SUMMARY") && summary.SetValue(text); }

// Day comes first: 9 March 2024 at 14:30 is passed as 9, 3, 2024, 14, 30, 0. This is the reverse
// of the year-first order in iCalendar text.
bool NuvICalEvent::SetDtStamp(int day, int month, int year, int hour, int minute, int second) {
  return dtStamp.Init("DTSTAMP") && dtStamp.SetValue(day, month, year, hour, minute, second);
}

bool NuvICalEvent::SetDtStart(int day, int month, int year, int hour, int minute, int second) {
  return dtStart.Init("DTSTART") && dtStart.SetValue(day, month, year, hour, minute, second);
}

// ---- appointment component ------------------------------------------------

NuvICalAppointment::NuvICalAppointment() : NuvICalEvent(ICAL_COMPONENT_VEVENT) {}

// The versionless form passes 6, though the overload below ignores the number and writes the same
// bytes for any version.
int NuvICalAppointment::Serialize(NuvStream& s) const { return Serialize(s, 6); }
int NuvICalAppointment::Deserialize(NuvStream& s) { return Deserialize(s, 6); }

// The version is accepted so that the exception list can pass its own on. Which versions contain
// exceptions at all is decided by the appointment record.
int NuvICalAppointment::Serialize(NuvStream& s, int) const {
  AppointmentMembers m(*this);
  int err = NuvICalEvent::Serialize(s);
  if (!err) err = WriteMembers(s, m.location);
  if (!err) err = ICalWriteI32(s, priority);
  if (!err) err = WriteMembers(s, m.tail);
  return err;
}

// The event part must be read first, as its bytes precede location, priority and the tail.
int NuvICalAppointment::Deserialize(NuvStream& s, int) {
  AppointmentMembers m(*this);
  int err = NuvICalEvent::Deserialize(s);
  if (!err) err = ReadMembers(s, m.location);
  if (!err) err = ICalReadI32(s, &priority);
  if (!err) err = ReadMembers(s, m.tail);
  return err;
}

// The null test has to precede the second table, which is built from *o. A plain event is never
// equal to an appointment from this side.
bool NuvICalAppointment::IsEqual(const NuvICalComponent& other) const {
  const NuvICalAppointment* o = dynamic_cast<const NuvICalAppointment*>(&other);
  if (!o || !EventMembersEqual(*o)) return false;
  AppointmentMembers a(*this), b(*o);
  return MembersEqual(a.location, b.location) && priority == o->priority && MembersEqual(a.tail, b.tail);
}

// As with the sequence number, a negative priority is left out of the text, while the binary form
// still stores it.
int NuvICalAppointment::WriteText(NuvStream& s) const {
  AppointmentMembers m(*this);
  int err = NuvICalEvent::WriteText(s);
  if (!err) err = WriteMembersText(s, m.location);
  if (!err) err = WriteIntegerLine(s, "PRIORITY", priority);
  if (!err) err = WriteMembersText(s, m.tail);
  return err;
}

bool NuvICalAppointment::SetLocation(const char* text) { return location.Init("LOCATION") && location.SetValue(text); }

bool NuvICalAppointment::SetDtEnd(int day, int month, int year, int hour, int minute, int second) {
  return dtEnd.Init("DTEND") && dtEnd.SetValue(day, month, year, hour, minute, second);
}

bool NuvICalAppointment::SetAllDay(bool value) { return allDay.Init("ALLDAY") && allDay.SetValue(value); }

bool NuvICalAppointment::SetBusyStatus(int value) {
  return busyStatus.Init("BUSYSTATUS") && busyStatus.SetValue(value);
}

// ---- exception list -------------------------------------------------------

namespace {
// A fresh appointment component is its smallest form: every member unset.
int32_t MinComponentBytes() {
  // Measured once by serialising an empty component into a counting stream that has no buffer, so
  // the figure follows the member tables when they change. If measuring fails, 1 is used, which
  // still ties the count to the bytes available.
  static const int32_t size = [] {
    NuvICalAppointment fresh;
    NuvBufferStream counter(static_cast<void*>(nullptr), NuvBufferStream::kMeasureCapacity);
    return fresh.Serialize(counter) == 0 ? counter.position() : 1;
  }();
  return size;
}
}  // namespace

// The first failing component ends the loop, by which time the full count is already in the
// stream.
int NuvICalExceptionList::Serialize(NuvStream& s, int version) const {
  int err = ICalWriteI32(s, Count());
  for (Node* n = Head(); n && !err; n = Next(n)) err = n->value->Serialize(s, version);
  return err;
}

int NuvICalExceptionList::Deserialize(NuvStream& s, int version) {
  int32_t count = 0;
  int err = ICalReadI32(s, &count);
  // Tests the count against the smallest possible component before any is created.
  if (!err) err = ICalCheckCount(s, count, MinComponentBytes());
  for (int32_t i = 0; i < count && !err; ++i) {
    // Each pass creates one component and has it read itself. Those added before an error remain
    // in the list, so the caller has to treat the list as incomplete when the result is nonzero.
    err = ICalReadElement<NuvICalAppointment>(
        this, [&](NuvICalAppointment* c) { return c->Deserialize(s, version); },
        "NuvICalExceptionList: Failed to allocate memory in deserialize.",
        "NuvICalExceptionList: Failed to add value during deserialize.");
  }
  return err;
}

bool NuvICalExceptionList::IsEqual(const NuvICalExceptionList& o) const { return HasSameElements(o); }
