// iCalendar parameters and properties. The calendar code builds them, the
// appointment record serialises them in a binary form of their own, reads
// them back, compares and destroys them; they are never parsed from text.
//
// Binary form of a property (integers through the stream; "string" is a
// byte string in its version-6 form, u32 size counting the NUL, then the
// bytes), whatever version the enclosing message has:
//   name              string, only when the caller does not imply it
//   parameter count   i32
//   each parameter    i16 kind (always 0), name (string), value (string)
//   value             by class:
//     text, status        value (string), isSet (u8)
//     date-time           six i16 (NuvICalDateTime)
//     boolean             value u8, isSet u8
//     integer             value i32, isSet u8
//     duration            negative u8, hours, minutes, seconds (i16 each)
//     URI, cal-address    first part (string), second part (string)
//     text list           i32 count, each value (string)
//     date-time list      dateOnly u8, i32 count, each NuvICalDateTime
//
// Codes: 2011 for a failed stream step of this code (kind, count, flag,
// number, text output) or a value without a text form; 2006 for an
// allocation failure or a byte string's own failure; 2004 for a parameter
// kind other than 0; 2007 for a refused or unlinkable parameter or element.
// After a failed read the object keeps what was read; its owner deletes it.
//
// Ownership: a property owns its name, parameters and values. One thread.
#pragma once

#include <cstdint>
#include <new>

#include "foundation/char_vector.h"
#include "foundation/hub.h"
#include "foundation/linked_set.h"
#include "foundation/stream.h"
#include "foundation/trace.h"
#include "messages/ical_value.h"

class NuvICalParameter {
 public:
  explicit NuvICalParameter(int32_t kind) : kind_(kind) {}
  virtual ~NuvICalParameter() = default;
  NuvICalParameter(const NuvICalParameter&) = delete;
  NuvICalParameter& operator=(const NuvICalParameter&) = delete;

  // Same kind, same name, then ValueEquals.
  virtual bool IsEqual(const NuvICalParameter& other) const;
  virtual bool IsNotEqual(const NuvICalParameter& other) const { return !IsEqual(other); }
  virtual bool SetName(const char* name);
  virtual const NuvCharVector& GetName() const { return name_; }
  // The name and what the class adds (the kind is the property's to write).
  virtual int Serialize(NuvStream& stream) const;
  virtual int Deserialize(NuvStream& stream);
  // NAME=value
  virtual int WriteText(NuvStream& stream) const;
  virtual bool ValueEquals(const NuvICalParameter& other) const = 0;
  virtual int WriteValueText(NuvStream& stream) const = 0;

  int32_t kind() const { return kind_; }

 protected:
  NuvCharVector name_;
  int32_t kind_;
};

// The only parameter class (kind 0). The one the system sets is "TZ" on a
// recurrence rule: the appointment's time-zone record as hex digits.
class NuvICalNameValueParameter : public NuvICalParameter {
 public:
  static constexpr int32_t kKind = 0;
  NuvICalNameValueParameter() : NuvICalParameter(kKind) {}

  // Name, then value, each with its NUL; false at the first null or
  // allocation failure.
  bool Set(const char* name, const char* value);
  const NuvCharVector& GetValue() const { return value_; }

  int Serialize(NuvStream& stream) const override;
  int Deserialize(NuvStream& stream) override;
  bool ValueEquals(const NuvICalParameter& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  NuvCharVector value_;
};

// The root of all properties: a name and a value type.
class NuvICalProperty {
 public:
  explicit NuvICalProperty(NuvICalValueType type) : valueType_(type) {}
  virtual ~NuvICalProperty() = default;
  NuvICalProperty(const NuvICalProperty&) = delete;
  NuvICalProperty& operator=(const NuvICalProperty&) = delete;

  // Same value type, same name, then ValueEquals; parameters are not compared.
  virtual bool IsEqual(const NuvICalProperty& other) const;
  virtual bool IsNotEqual(const NuvICalProperty& other) const { return !IsEqual(other); }
  // Copies the text with its NUL; a null text is false.
  virtual bool SetName(const char* name);
  virtual const NuvCharVector& GetName() const { return name_; }
  virtual NuvICalValueType GetValueType() const { return valueType_; }
  virtual bool IsSet() const = 0;
  virtual int Serialize(NuvStream& stream, bool nameKnown) const;
  virtual int Deserialize(NuvStream& stream, bool nameKnown);
  // NAME:value CR LF, nothing when not set.
  virtual int WriteText(NuvStream& stream) const;
  virtual bool Init(const NuvCharVector& name);
  virtual bool Init(const char* name);
  virtual bool ValueEquals(const NuvICalProperty& other) const = 0;
  virtual int WriteValueText(NuvStream& stream) const = 0;

 protected:
  bool SameNameAndType(const NuvICalProperty& other) const;
  // The name without its NUL.
  int WriteNameText(NuvStream& stream) const;

  NuvCharVector name_;
  NuvICalValueType valueType_;
};

typedef NuvSet<NuvICalParameter*> NuvICalParameterSet;

// The base of every typed property: adds a set of owned parameters.
class NuvICalXProperty : public NuvICalProperty {
 public:
  explicit NuvICalXProperty(NuvICalValueType type) : NuvICalProperty(type) {}
  ~NuvICalXProperty() override;

  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  // NAME;P=v;...:value CR LF, nothing when not set.
  int WriteText(NuvStream& stream) const override;
  // Same type and name, the same parameters as a set, then ValueEquals.
  virtual bool IsEqualWithParameters(const NuvICalXProperty& other) const;
  virtual bool IsNotEqualWithParameters(const NuvICalXProperty& other) const { return !IsEqualWithParameters(other); }

  // Takes ownership when true; false (the caller still owns it) when an equal
  // parameter is held or no node can be allocated.
  bool AddParameter(NuvICalParameter* parameter);
  // The first parameter of that name, or null.
  NuvICalParameter* FindParameter(const char* name) const;
  // Deletes the parameter FindParameter finds; false when none.
  bool RemoveParameter(const char* name);
  bool HasParameter(const char* name) const { return FindParameter(name) != nullptr; }
  const NuvICalParameterSet& parameters() const { return parameters_; }

 private:
  NuvICalParameterSet::Node* FindParameterNode(const char* name) const;

  NuvICalParameterSet parameters_;
};

// CLASS, DESCRIPTION, SUMMARY, UID, CONTACT, LOCATION and X-properties.
class NuvICalTextProperty : public NuvICalXProperty {
 public:
  NuvICalTextProperty() : NuvICalXProperty(ICAL_VALUE_TEXT) {}

  // Marks the value set (also for a null text), then copies the text with
  // its NUL; false for a null text or an allocation failure.
  bool SetValue(const char* text);
  const NuvCharVector& GetValue() const { return value_; }
  NuvCharVector& GetValue() { return value_; }

  bool IsSet() const override { return isSet_; }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  // The value bytes only, not the set flag.
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  NuvCharVector value_;
  bool isSet_ = false;
};

// STATUS; remembers the kind of its component (not serialised, not read).
class NuvICalStatusProperty : public NuvICalTextProperty {
 public:
  explicit NuvICalStatusProperty(int32_t componentKind = -1) : componentKind_(componentKind) {}
  int32_t componentKind() const { return componentKind_; }

 private:
  int32_t componentKind_;
};

// CREATED, DTSTAMP, DTSTART, LAST-MODIFIED, RECURRENCE-ID, DTEND.
class NuvICalDateTimeProperty : public NuvICalXProperty {
 public:
  NuvICalDateTimeProperty() : NuvICalXProperty(ICAL_VALUE_DATE_TIME) {}

  // Value type DATE-TIME, drops a "VALUE" parameter, then NuvICalDateTime::Set.
  bool SetValue(int day, int month, int year, int hour, int minute, int second);
  const NuvICalDateTime& GetValue() const { return value_; }
  NuvICalDateTime& GetValue() { return value_; }

  bool IsSet() const override { return value_.day != -1; }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  NuvICalDateTime value_;
};

// ALLDAY, REMINDER. The text line has no value text.
class NuvICalBooleanProperty : public NuvICalXProperty {
 public:
  NuvICalBooleanProperty() : NuvICalXProperty(ICAL_VALUE_BOOLEAN) {}

  bool SetValue(bool value);
  bool GetValue() const { return value_; }

  bool IsSet() const override { return isSet_; }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  bool value_ = false;
  bool isSet_ = false;
};

// REMINDERMINUTES, BUSYSTATUS. The text line has no value text.
class NuvICalIntegerProperty : public NuvICalXProperty {
 public:
  NuvICalIntegerProperty() : NuvICalXProperty(ICAL_VALUE_INTEGER) {}

  bool SetValue(int value);
  int32_t GetValue() const { return value_; }

  bool IsSet() const override { return isSet_; }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  int32_t value_ = -1;
  bool isSet_ = false;
};

// DURATION: "PT%02dH%02dM%02dS", "-PT..." when negative.
class NuvICalDurationProperty : public NuvICalXProperty {
 public:
  NuvICalDurationProperty() : NuvICalXProperty(ICAL_VALUE_DURATION) {}

  const NuvICalDuration& GetValue() const { return value_; }
  NuvICalDuration& GetValue() { return value_; }

  bool IsSet() const override { return value_.hours != -1; }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  NuvICalDuration value_;
};

// URL: the URI split at its first ':'.
class NuvICalUriProperty : public NuvICalXProperty {
 public:
  NuvICalUriProperty() : NuvICalXProperty(ICAL_VALUE_URI) {}

  bool IsSet() const override { return !firstPart_.empty(); }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

  // Each part is stored with its NUL; a null text is false.
  virtual bool SetFirst(const char* text);
  virtual const NuvCharVector& GetFirst() const { return firstPart_; }
  virtual bool SetSecond(const char* text);
  virtual const NuvCharVector& GetSecond() const { return secondPart_; }

 protected:
  explicit NuvICalUriProperty(NuvICalValueType type) : NuvICalXProperty(type) {}

 private:
  NuvCharVector firstPart_;
  NuvCharVector secondPart_;
};

// ORGANIZER and attendees.
class NuvICalCalAddressProperty : public NuvICalUriProperty {
 public:
  NuvICalCalAddressProperty() : NuvICalUriProperty(ICAL_VALUE_CAL_ADDRESS) {}
};

// CATEGORIES: owned byte strings in list order.
class NuvICalTextListProperty : public NuvICalXProperty {
 public:
  NuvICalTextListProperty() : NuvICalXProperty(ICAL_VALUE_TEXT) {}
  ~NuvICalTextListProperty() override { values_.RemoveAll(true); }

  const NuvPtrList<NuvCharVector>& values() const { return values_; }

  bool IsSet() const override { return !values_.IsEmpty(); }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  NuvPtrList<NuvCharVector> values_;
};

typedef NuvSet<NuvICalDateTime*> NuvICalDateTimeSet;

// EXDATE, RDATE (date-times) and the appointment record's date list (dates).
class NuvICalDateTimeListProperty : public NuvICalXProperty {
 public:
  // A list of calendar dates has value type DATE, else DATE-TIME.
  explicit NuvICalDateTimeListProperty(bool dateOnly = false)
      : NuvICalXProperty(dateOnly ? ICAL_VALUE_DATE : ICAL_VALUE_DATE_TIME), dateOnly_(dateOnly) {}
  ~NuvICalDateTimeListProperty() override { values_.RemoveAll(true); }

  // Takes ownership when true; false (the caller still owns it) for a value
  // whose dateOnly differs from the list's, one equal to a value held, or
  // when no node can be allocated.
  bool AddValue(NuvICalDateTime* value);
  bool dateOnly() const { return dateOnly_; }
  const NuvICalDateTimeSet& values() const { return values_; }

  bool IsSet() const override { return !values_.IsEmpty(); }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  // dateOnly and count equal, and every value held by the other (any order).
  bool ValueEquals(const NuvICalProperty& other) const override;
  int WriteValueText(NuvStream& stream) const override;

 private:
  bool dateOnly_;
  NuvICalDateTimeSet values_;
};

// The i32 read and write steps of the iCalendar readers: 0 or 2011.
int ICalWriteI32(NuvStream& stream, int32_t value);
int ICalReadI32(NuvStream& stream, int32_t* value);
int ICalWriteI16(NuvStream& stream, int16_t value);
int ICalReadI16(NuvStream& stream, int16_t* value);
int ICalWriteFlag(NuvStream& stream, bool value);
int ICalReadFlag(NuvStream& stream, bool* value);
// A count read from input: 2011 when negative or when count elements of at
// least min_bytes each cannot be in what the stream still holds.
int ICalCheckCount(const NuvStream& stream, int32_t count, int32_t min_bytes);
// One element of a counted list read into a new T, which the list then owns
// (list->AddEntry). A failed step deletes the element: 2006 when none can
// be allocated, what read returned, or 2007 when the list refuses it; the
// two texts are the trace lines of the first and the last.
template <typename T, typename List, typename Read>
int ICalReadElement(List* list, Read read, const char* alloc_failure, const char* add_failure) {
  T* element = new (std::nothrow) T();
  if (!element) {
    TraceLog(nullptr, 2, TRACE_NONE, "%s", alloc_failure);
    return ReportError(KIV_E_NO_MEMORY);
  }
  int err = read(element);
  if (err) {
    delete element;
    return err;
  }
  if (!list->AddEntry(element)) {
    TraceLog(nullptr, 2, TRACE_NONE, "%s", add_failure);
    delete element;
    return ReportError(KIV_E_PARAMETER);
  }
  return 0;
}
// A byte string in its version-6 form, as properties store their texts.
int ICalWriteString(NuvStream& stream, const NuvCharVector& text);
int ICalReadString(NuvStream& stream, NuvCharVector* text);
