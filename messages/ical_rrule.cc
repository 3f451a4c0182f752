/*
 * Keeps a recurrence rule as numeric fields plus one optional until date that the object owns, and
 * moves both through a stream. The fields carry no tags, so Serialize and Deserialize must keep
 * the same order and widths. Reset gives the constructor and Init their common starting state, and
 * replacing the date goes through SetUntil, which frees the old one.
 */
#include "messages/ical_rrule.h"

#include <new>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"

// Reset reaches SetUntil, which compares and may delete until_, so this relies on the class's null
// initializer having run first.
NuvICalRRuleProperty::NuvICalRRuleProperty() : NuvICalXProperty(ICAL_VALUE_RECUR) { Reset(0, 0); }

NuvICalRRuleProperty::~NuvICalRRuleProperty() { delete until_; }

void NuvICalRRuleProperty::Reset(int32_t count, int16_t interval) {
  frequency_ = kNone;
  ruleWord2_ = 1;
  SetUntil(nullptr);
  count_ = count;
  interval_ = interval;
  for (int16_t& v : byValues_) v = -1;
}

bool NuvICalRRuleProperty::Init(const char* name) {
  Reset(-1, -1);
  return SetName(name);
}

void NuvICalRRuleProperty::SetUntil(NuvICalDateTime* until) {
  // Passing the pointer already held must not free it, or until_ would dangle.
  if (until_ != until) delete until_;
  until_ = until;
}

int16_t NuvICalRRuleProperty::GetByValue(int index) const {
  return index >= 0 && index < kByValueCount ? byValues_[index] : -1;
}

bool NuvICalRRuleProperty::SetByValue(int16_t value, int index) {
  if (index < 0 || index >= kByValueCount) return false;
  byValues_[index] = value;
  return true;
}

int NuvICalRRuleProperty::Serialize(NuvStream& s, bool nameKnown) const {
  int err = NuvICalXProperty::Serialize(s, nameKnown);
  if (!err) err = ICalWriteI32(s, frequency_);
  if (!err) err = ICalWriteI32(s, ruleWord2_);
  if (!err) err = ICalWriteI32(s, count_);
  if (!err) err = ICalWriteI16(s, interval_);
  for (int i = 0; i < kByValueCount && !err; ++i) err = ICalWriteI16(s, byValues_[i]);
  if (!err) err = ICalWriteI16(s, until_ ? 1 : 0);
  if (!err && until_) err = until_->Serialize(s);
  return err;
}

int NuvICalRRuleProperty::Deserialize(NuvStream& s, bool nameKnown) {
  int err = NuvICalXProperty::Deserialize(s, nameKnown);
  if (!err) err = ICalReadI32(s, &frequency_);
  if (!err) err = ICalReadI32(s, &ruleWord2_);
  if (!err) err = ICalReadI32(s, &count_);
  if (!err) err = ICalReadI16(s, &interval_);
  for (int i = 0; i < kByValueCount && !err; ++i) err = ICalReadI16(s, &byValues_[i]);
  int16_t flag = 0;
  if (!err) err = ICalReadI16(s, &flag);
  if (err) return err;
  // The old date goes only after the flag has been read; a failure from here on leaves the rule
  // without one.
  SetUntil(nullptr);
  if (flag == 0) return 0;
  NuvICalDateTime* until = new (std::nothrow) NuvICalDateTime();
  if (!until) {
    TraceLog(nullptr, 2, TRACE_NONE, "iCalendar RRule Property: Failed to allocate memory during deserialize.");
    return ReportError(KIV_E_NO_MEMORY);
  }
  // Until the read succeeds the new date belongs to this function, hence the delete on failure.
  err = until->Deserialize(s);
  if (err) {
    delete until;
    return err;
  }
  SetUntil(until);
  return 0;
}

bool NuvICalRRuleProperty::ValueEquals(const NuvICalProperty& o) const {
  const NuvICalRRuleProperty* p = dynamic_cast<const NuvICalRRuleProperty*>(&o);
  if (!p || frequency_ != p->frequency_ || ruleWord2_ != p->ruleWord2_ || count_ != p->count_ ||
      interval_ != p->interval_) {
    return false;
  }
  for (int i = 0; i < kByValueCount; ++i) {
    if (byValues_[i] != p->byValues_[i]) return false;
  }
  // If either date is missing, the rules match only when both are; past this line both pointers
  // are non-null.
  if (!until_ || !p->until_) return !until_ && !p->until_;
  return until_->IsEqual(*p->until_);
}

int NuvICalRRuleProperty::WriteValueText(NuvStream&) const { return ReportError(KIV_E_ICAL); }
