/*
 * Turns typed calendar properties into a binary stream and back, compares them, and writes them as
 * text lines of name, parameters and value. A typed class's Serialize first calls the X-property
 * layer, which writes the name (unless implied) and the parameters, then adds its own value;
 * Deserialize must read the same steps in the same order, as the stream holds no tags to
 * resynchronise on. Steps are chained on err, so the first failure stops the rest and its code is
 * returned. Text output and equality run the other way: the base classes drive them and call the
 * virtual WriteValueText and ValueEquals for the typed part.
 */
#include "messages/ical_property.h"

#include <cstdio>
#include <cstring>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "messages/records.h"

namespace {
// Properties and their values always travel in the version-6 string form.
constexpr int kStringVersion = 6;
// Smallest serialised parameter: kind, empty name, empty value.
constexpr int32_t kMinParameterBytes = 2 + 4 + 4;
}  // namespace

// ---- shared steps ---------------------------------------------------------

int ICalWriteI32(NuvStream& s, int32_t v) { return WriteI32(s, v) ? 0 : ReportError(KIV_E_ICAL); }
int ICalReadI32(NuvStream& s, int32_t* v) { return ReadI32(s, v) ? 0 : ReportError(KIV_E_ICAL); }
int ICalWriteI16(NuvStream& s, int16_t v) { return WriteI16(s, v) ? 0 : ReportError(KIV_E_ICAL); }
int ICalReadI16(NuvStream& s, int16_t* v) { return ReadI16(s, v) ? 0 : ReportError(KIV_E_ICAL); }
int ICalWriteFlag(NuvStream& s, bool v) { return WriteU8(s, v ? 1 : 0) ? 0 : ReportError(KIV_E_ICAL); }

// A nonzero byte counts as true, so 2 reads the same as 1. On a failed read *v keeps its earlier
// value.
int ICalReadFlag(NuvStream& s, bool* v) {
  uint8_t b;
  if (!ReadU8(s, &b)) return ReportError(KIV_E_ICAL);
  *v = b != 0;
  return 0;
}

// The product is taken in 64 bits because a hostile or damaged count can overflow 32: 2147483647
// elements of 10 bytes need 21474836470. Callers run this before their loop, so a huge count fails
// here instead of after many allocations. A count of 0 passes if the stream accepts 0 bytes.
int ICalCheckCount(const NuvStream& s, int32_t count, int32_t min_bytes) {
  if (count < 0 || !CountFits(s, static_cast<int64_t>(count) * min_bytes)) return ReportError(KIV_E_ICAL);
  return 0;
}

// The string's own error code is passed on as it is, unlike the number steps above, which turn a
// failure into KIV_E_ICAL.
int ICalWriteString(NuvStream& s, const NuvCharVector& text) { return text.Serialize(s, kStringVersion); }
int ICalReadString(NuvStream& s, NuvCharVector* text) { return text->Deserialize(s, kStringVersion); }

namespace {
// The text of a byte string without its terminating NUL.
int WriteVectorText(NuvStream& s, const NuvCharVector& v) {
  // An empty vector has no bytes to scan, so it is left before data() is used and counts as
  // success.
  if (v.empty()) return 0;
  // strnlen stops at the first NUL but never runs past size(), so a vector read from a stream
  // without a NUL is still bounded. A stored "AB" with its NUL has size 3 and gives 2 bytes of
  // text.
  return ICalWriteTextBytes(s, v.data(), static_cast<int32_t>(strnlen(v.data(), v.size())));
}
}  // namespace

// ---- parameters -----------------------------------------------------------

bool NuvICalParameter::IsEqual(const NuvICalParameter& o) const {
  // The cheap kind and name tests come first. The parameter set of a property relies on equality
  // covering the value too, so two parameters with one name and different values are not equal.
  return kind_ == o.kind_ && name_.Equals(o.name_) && ValueEquals(o);
}

bool NuvICalParameter::SetName(const char* name) { return LumAssignText(&name_, name); }

// The kind is absent here because the reader needs it before it can pick a class to construct;
// NuvICalXProperty::Serialize writes it just ahead of this call.
int NuvICalParameter::Serialize(NuvStream& s) const { return ICalWriteString(s, name_); }
int NuvICalParameter::Deserialize(NuvStream& s) { return ICalReadString(s, &name_); }

int NuvICalParameter::WriteText(NuvStream& s) const {
  int err = WriteVectorText(s, name_);
  if (!err) err = ICalWriteTextString(s, "=");
  if (!err) err = WriteValueText(s);
  return err;
}

// The value is not touched when the name fails. When only the value fails, the new name is already
// in place, so false does not mean the parameter is unchanged.
bool NuvICalNameValueParameter::Set(const char* name, const char* value) {
  return SetName(name) && LumAssignText(&value_, value);
}

int NuvICalNameValueParameter::Serialize(NuvStream& s) const {
  int err = NuvICalParameter::Serialize(s);
  return err ? err : ICalWriteString(s, value_);
}

int NuvICalNameValueParameter::Deserialize(NuvStream& s) {
  int err = NuvICalParameter::Deserialize(s);
  return err ? err : ICalReadString(s, &value_);
}

// The cast gives null for another parameter class, which then compares as different rather than
// being read as the wrong type.
bool NuvICalNameValueParameter::ValueEquals(const NuvICalParameter& o) const {
  const NuvICalNameValueParameter* p = dynamic_cast<const NuvICalNameValueParameter*>(&o);
  return p && value_.Equals(p->value_);
}

int NuvICalNameValueParameter::WriteValueText(NuvStream& s) const { return WriteVectorText(s, value_); }

// ---- root -----------------------------------------------------------------

bool NuvICalProperty::SameNameAndType(const NuvICalProperty& o) const {
  // Shared by IsEqual and IsEqualWithParameters, so both agree on what identifies a property. The
  // value type matters even when names match: a DATE and a DATE-TIME property are never equal.
  return valueType_ == o.valueType_ && name_.Equals(o.name_);
}

bool NuvICalProperty::IsEqual(const NuvICalProperty& o) const { return SameNameAndType(o) && ValueEquals(o); }

bool NuvICalProperty::SetName(const char* name) { return LumAssignText(&name_, name); }

// Nothing in the stream records whether the name was written, so writer and reader must pass the
// same nameKnown. With a mismatch the reader would take the parameter count for a string size, or
// the reverse.
int NuvICalProperty::Serialize(NuvStream& s, bool nameKnown) const {
  return nameKnown ? 0 : ICalWriteString(s, name_);
}

// When the name is implied, name_ stays as it was; the caller sets it separately if it is needed.
int NuvICalProperty::Deserialize(NuvStream& s, bool nameKnown) {
  return nameKnown ? 0 : ICalReadString(s, &name_);
}

int NuvICalProperty::WriteNameText(NuvStream& s) const { return WriteVectorText(s, name_); }

// An unset property produces no line and returns 0. The binary form has no such test: Serialize
// writes unset properties in full, which keeps every field at its expected place.
int NuvICalProperty::WriteText(NuvStream& s) const {
  if (!IsSet()) return 0;
  int err = WriteNameText(s);
  if (!err) err = ICalWriteTextString(s, ":");
  if (!err) err = WriteValueText(s);
  if (!err) err = ICalWriteTextString(s, "\r\n");
  return err;
}

// Passes only the pointer on, so the vector must contain its terminating NUL; its size is not
// used.
bool NuvICalProperty::Init(const NuvCharVector& name) { return Init(name.data()); }
bool NuvICalProperty::Init(const char* name) { return SetName(name); }

// ---- X-property -----------------------------------------------------------

NuvICalXProperty::~NuvICalXProperty() { parameters_.RemoveAll(true); }

// Null is refused before the set sees it, because comparing elements would dereference it.
bool NuvICalXProperty::AddParameter(NuvICalParameter* p) { return p && parameters_.AddEntry(p); }

// Names are compared byte for byte, so "tz" does not find "TZ". Parameters with an empty name are
// skipped and cannot be found. The node is returned rather than the parameter so that
// RemoveParameter can unlink it without a second search.
NuvICalParameterSet::Node* NuvICalXProperty::FindParameterNode(const char* name) const {
  if (!name) return nullptr;
  for (NuvICalParameterSet::Node* n = parameters_.Head(); n; n = parameters_.Next(n)) {
    const NuvCharVector& pn = n->value->GetName();
    if (!pn.empty() && std::strcmp(pn.data(), name) == 0) return n;
  }
  return nullptr;
}

NuvICalParameter* NuvICalXProperty::FindParameter(const char* name) const {
  NuvICalParameterSet::Node* n = FindParameterNode(name);
  return n ? n->value : nullptr;
}

// Removes one match only; another parameter of the same name with a different value remains. A
// pointer obtained earlier from FindParameter for this entry is dangling afterwards.
bool NuvICalXProperty::RemoveParameter(const char* name) {
  NuvICalParameterSet::Node* n = FindParameterNode(name);
  if (!n) return false;
  parameters_.Erase(n, true);
  return true;
}

int NuvICalXProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteI32(s, parameters_.Count());
  for (NuvICalParameterSet::Node* n = parameters_.Head(); n && !err; n = parameters_.Next(n)) {
    err = ICalWriteI16(s, static_cast<int16_t>(n->value->kind()));
    if (!err) err = n->value->Serialize(s);
  }
  return err;
}

// Parameters are added to those already held, so the object should start without any. An equal
// parameter, whether held before or repeated in the input, is refused and ends the read with
// KIV_E_PARAMETER.
int NuvICalXProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalProperty::Deserialize(s, nameKnown);
  // Starts at 0 so that the loop below does not depend on a count that was never read.
  int32_t count = 0;
  if (!err) err = ICalReadI32(s, &count);
  if (!err) err = ICalCheckCount(s, count, kMinParameterBytes);
  for (int32_t i = 0; i < count && !err; ++i) {
    int16_t kind;
    err = ICalReadI16(s, &kind);
    if (err) break;
    // An unknown kind has no known layout, so its bytes cannot be skipped to reach the next
    // parameter; the read has to stop.
    if (kind != NuvICalNameValueParameter::kKind) {
      err = ReportError(KIV_E_NOT_FOUND);
      break;
    }
    err = ICalReadElement<NuvICalNameValueParameter>(
        &parameters_, [&](NuvICalNameValueParameter* p) { return p->Deserialize(s); },
        "iCalendar XProperty: Failed to allocate memory during deserialize.",
        "iCalendar XProperty: Failed to add parameter during deserialize.");
  }
  return err;
}

// Repeats the base line layout instead of calling it, because the parameters belong between the
// name and the colon. Name N with parameter P=v and value x gives "N;P=v:x" and CR LF.
int NuvICalXProperty::WriteText(NuvStream& s) const {
  if (!IsSet()) return 0;
  int err = WriteNameText(s);
  for (NuvICalParameterSet::Node* n = parameters_.Head(); n && !err; n = parameters_.Next(n)) {
    err = ICalWriteTextString(s, ";");
    if (!err) err = n->value->WriteText(s);
  }
  if (!err) err = ICalWriteTextString(s, ":");
  if (!err) err = WriteValueText(s);
  if (!err) err = ICalWriteTextString(s, "\r\n");
  return err;
}

// Parameters match as a set, so their order does not matter. The plain IsEqual ignores them, and
// callers choose which comparison they want.
bool NuvICalXProperty::IsEqualWithParameters(const NuvICalXProperty& o) const {
  return SameNameAndType(o) && parameters_.HasSameElements(o.parameters_) && ValueEquals(o);
}

// ---- text -----------------------------------------------------------------

bool NuvICalTextProperty::SetValue(const char* text) {
  isSet_ = true;
  return LumAssignText(&value_, text);
}

// The flag follows the text because an empty value alone would not tell a reader whether the
// property was set.
int NuvICalTextProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteString(s, value_);
  if (!err) err = ICalWriteFlag(s, isSet_);
  return err;
}

int NuvICalTextProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  if (!err) err = ICalReadString(s, &value_);
  if (!err) err = ICalReadFlag(s, &isSet_);
  return err;
}

bool NuvICalTextProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalTextProperty* p = dynamic_cast<const NuvICalTextProperty*>(&o);
  return p && value_.Equals(p->value_);
}

int NuvICalTextProperty::WriteValueText(NuvStream& s) const { return WriteVectorText(s, value_); }

// ---- date-time ------------------------------------------------------------

bool NuvICalDateTimeProperty::SetValue(int day, int month, int year, int hour, int minute, int second) {
  valueType_ = ICAL_VALUE_DATE_TIME;
  RemoveParameter("VALUE");
  return value_.Set(day, month, year, hour, minute, second);
}

// No set flag is written: IsSet is derived from the day, which travels with the value. The value
// type is not written either, so a reader keeps the one its object already has.
int NuvICalDateTimeProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  return err ? err : value_.Serialize(s);
}

int NuvICalDateTimeProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  return err ? err : value_.Deserialize(s);
}

bool NuvICalDateTimeProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalDateTimeProperty* p = dynamic_cast<const NuvICalDateTimeProperty*>(&o);
  return p && value_.IsEqual(p->value_);
}

int NuvICalDateTimeProperty::WriteValueText(NuvStream& s) const { return value_.WriteText(s); }

// ---- boolean and integer --------------------------------------------------

bool NuvICalBooleanProperty::SetValue(bool value) {
  value_ = value;
  isSet_ = true;
  return true;
}

int NuvICalBooleanProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteFlag(s, value_);
  if (!err) err = ICalWriteFlag(s, isSet_);
  return err;
}

int NuvICalBooleanProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  if (!err) err = ICalReadFlag(s, &value_);
  if (!err) err = ICalReadFlag(s, &isSet_);
  return err;
}

// The set flag takes part here, unlike for text: an unset property holding false differs from one
// explicitly set to false.
bool NuvICalBooleanProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalBooleanProperty* p = dynamic_cast<const NuvICalBooleanProperty*>(&o);
  return p && value_ == p->value_ && isSet_ == p->isSet_;
}

// Returns success without output, so a set ALLDAY gives the line "ALLDAY:" with nothing after the
// colon.
int NuvICalBooleanProperty::WriteValueText(NuvStream&) const { return 0; }

bool NuvICalIntegerProperty::SetValue(int value) {
  value_ = value;
  isSet_ = true;
  return true;
}

int NuvICalIntegerProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteI32(s, value_);
  if (!err) err = ICalWriteFlag(s, isSet_);
  return err;
}

int NuvICalIntegerProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  if (!err) err = ICalReadI32(s, &value_);
  if (!err) err = ICalReadFlag(s, &isSet_);
  return err;
}

// The flag is compared as well because the default -1 can also be set explicitly, and the two
// cases must stay distinct.
bool NuvICalIntegerProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalIntegerProperty* p = dynamic_cast<const NuvICalIntegerProperty*>(&o);
  return p && value_ == p->value_ && isSet_ == p->isSet_;
}

int NuvICalIntegerProperty::WriteValueText(NuvStream&) const { return 0; }

// ---- duration -------------------------------------------------------------

int NuvICalDurationProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteFlag(s, value_.negative);
  if (!err) err = ICalWriteI16(s, value_.hours);
  if (!err) err = ICalWriteI16(s, value_.minutes);
  if (!err) err = ICalWriteI16(s, value_.seconds);
  return err;
}

int NuvICalDurationProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  if (!err) err = ICalReadFlag(s, &value_.negative);
  if (!err) err = ICalReadI16(s, &value_.hours);
  if (!err) err = ICalReadI16(s, &value_.minutes);
  if (!err) err = ICalReadI16(s, &value_.seconds);
  return err;
}

bool NuvICalDurationProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalDurationProperty* p = dynamic_cast<const NuvICalDurationProperty*>(&o);
  return p && value_.negative == p->value_.negative && value_.hours == p->value_.hours &&
         value_.minutes == p->value_.minutes && value_.seconds == p->value_.seconds;
}

int NuvICalDurationProperty::WriteValueText(NuvStream& s) const {
  // Three 16-bit numbers take at most 6 characters each, so with "-PT" and the three letters the
  // text needs at most 24 characters plus the NUL. It is never cut, and n is exactly the length to
  // write.
  char text[48];
  // A negative duration of 1 hour, 30 minutes and 0 seconds becomes "-PT01H30M00S"; %02d pads to
  // two digits but does not shorten larger values.
  int n = std::snprintf(text, sizeof text, value_.negative ? "-PT%02dH%02dM%02dS" : "PT%02dH%02dM%02dS", value_.hours,
                        value_.minutes, value_.seconds);
  return ICalWriteTextBytes(s, text, n);
}

// ---- URI and cal-address --------------------------------------------------

bool NuvICalUriProperty::SetFirst(const char* text) { return LumAssignText(&firstPart_, text); }
bool NuvICalUriProperty::SetSecond(const char* text) { return LumAssignText(&secondPart_, text); }

int NuvICalUriProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteString(s, firstPart_);
  if (!err) err = ICalWriteString(s, secondPart_);
  return err;
}

int NuvICalUriProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  if (!err) err = ICalReadString(s, &firstPart_);
  if (!err) err = ICalReadString(s, &secondPart_);
  return err;
}

bool NuvICalUriProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalUriProperty* p = dynamic_cast<const NuvICalUriProperty*>(&o);
  return p && firstPart_.Equals(p->firstPart_) && secondPart_.Equals(p->secondPart_);
}

// Puts back the colon at which the URI was split, as neither stored part holds it: "cid" and "abc"
// give "cid:abc". The colon is written even when the second part is empty.
int NuvICalUriProperty::WriteValueText(NuvStream& s) const {
  int err = WriteVectorText(s, firstPart_);
  if (!err) err = ICalWriteTextString(s, ":");
  if (!err) err = WriteVectorText(s, secondPart_);
  return err;
}

// ---- text list ------------------------------------------------------------

int NuvICalTextListProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteI32(s, values_.Count());
  for (NuvPtrList<NuvCharVector>::Node* n = values_.Head(); n && !err; n = values_.Next(n)) {
    err = ICalWriteString(s, *n->value);
  }
  return err;
}

int NuvICalTextListProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  int32_t count = 0;
  if (!err) err = ICalReadI32(s, &count);
  // Each string takes at least 4 bytes, its size field, so 1000 entries need at least 4000 bytes
  // left in the stream.
  if (!err) err = ICalCheckCount(s, count, 4);
  for (int32_t i = 0; i < count && !err; ++i) {
    err = ICalReadElement<NuvCharVector>(
        &values_, [&](NuvCharVector* v) { return ICalReadString(s, v); },
        "iCalendar Text list XProperty: Failed to allocate memory in deserialize.",
        "iCalendar Text list XProperty: Failed to add value during deserialize.");
  }
  return err;
}

// Order matters here, unlike in the date-time list: A,B differs from B,A. The counts are compared
// first, so both walks end together and no tail goes unchecked.
bool NuvICalTextListProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalTextListProperty* p = dynamic_cast<const NuvICalTextListProperty*>(&o);
  if (!p || values_.Count() != p->values_.Count()) return false;
  NuvPtrList<NuvCharVector>::Node* b = p->values_.Head();
  for (NuvPtrList<NuvCharVector>::Node* a = values_.Head(); a && b; a = values_.Next(a), b = p->values_.Next(b)) {
    if (!a->value->Equals(*b->value)) return false;
  }
  return true;
}

int NuvICalTextListProperty::WriteValueText(NuvStream& s) const {
  int err = 0;
  for (NuvPtrList<NuvCharVector>::Node* n = values_.Head(); n && !err; n = values_.Next(n)) {
    // The comma goes before each value except the first, so there is none at the end, and a single
    // value gets none.
    if (n != values_.Head()) err = ICalWriteTextString(s, ",");
    if (!err) err = WriteVectorText(s, *n->value);
  }
  return err;
}

// ---- date-time list -------------------------------------------------------

bool NuvICalDateTimeListProperty::AddValue(NuvICalDateTime* v) {
  // The type test keeps the list uniform, since one dateOnly flag and one value type describe all
  // its values. On false the caller must still delete v.
  if (!v || v->dateOnly != dateOnly_) return false;
  return values_.AddEntry(v);
}

int NuvICalDateTimeListProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteFlag(s, dateOnly_);
  if (!err) err = ICalWriteI32(s, values_.Count());
  for (NuvICalDateTimeSet::Node* n = values_.Head(); n && !err; n = values_.Next(n)) err = n->value->Serialize(s);
  return err;
}

int NuvICalDateTimeListProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  int32_t count = 0;
  if (!err) err = ICalReadFlag(s, &dateOnly_);
  if (!err) err = ICalReadI32(s, &count);
  // Each value is six 16-bit numbers, 12 bytes, so a count of 3 needs at least 36 bytes left.
  if (!err) err = ICalCheckCount(s, count, 12);
  for (int32_t i = 0; i < count && !err; ++i) {
    // The list is a set, so a date repeated in the input is refused; the new element is deleted
    // and the whole read fails with KIV_E_PARAMETER instead of skipping it.
    err = ICalReadElement<NuvICalDateTime>(
        &values_, [&](NuvICalDateTime* v) { return v->Deserialize(s); },
        "iCalendar DateTime list XProperty: Failed to allocate memory in deserialize.",
        "iCalendar DateTime list XProperty: Failed to add value during deserialize.");
  }
  return err;
}

bool NuvICalDateTimeListProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalDateTimeListProperty* p = dynamic_cast<const NuvICalDateTimeListProperty*>(&o);
  // Values are matched as a set, so two lists filled in a different order are equal.
  return p && dateOnly_ == p->dateOnly_ && values_.HasSameElements(p->values_);
}

int NuvICalDateTimeListProperty::WriteValueText(NuvStream& s) const {
  int err = 0;
  for (NuvICalDateTimeSet::Node* n = values_.Head(); n && !err; n = values_.Next(n)) {
    if (n != values_.Head()) err = ICalWriteTextString(s, ",");
    if (!err) err = n->value->WriteText(s);
  }
  return err;
}
