// NuvICalRRuleProperty: a recurrence rule (the RECUR value) held as binary
// fields rather than as rule text. The appointment record carries one, with
// a "TZ" parameter naming the zone whose wall time the appointment's dates
// are given in; the event component has two more that stay empty.
//
// Binary form, after the X-property part (name unless implied, parameters):
//   frequency     i32   0 none, 4 DAILY, 5 WEEKLY, 6 MONTHLY, 7 YEARLY
//   ruleWord2     i32   1 in every rule built; carried and compared
//   count         i32   > 0: the series ends after that many occurrences
//   interval      i16
//   byValues      10 x i16, index 0 first (3 week of month, 4 weekday mask,
//                 5 day of month, 8 month of year; the others -1)
//   until flag    i16   1 when an until date follows, 0 when not (on reading
//                 any nonzero value means one follows)
//   until         six i16 (NuvICalDateTime), only when the flag says so
//
// The rule has no text form: it never counts as set, so no component gives
// it a name on reading and no text writer writes it.
#pragma once

#include <cstdint>

#include "messages/ical_property.h"

class NuvICalRRuleProperty : public NuvICalXProperty {
 public:
  static constexpr int kByValueCount = 10;
  enum Frequency { kNone = 0, kDaily = 4, kWeekly = 5, kMonthly = 6, kYearly = 7 };
  enum ByIndex { kByWeekOfMonth = 3, kByWeekdayMask = 4, kByDayOfMonth = 5, kByMonth = 8 };

  NuvICalRRuleProperty();
  ~NuvICalRRuleProperty() override;

  bool IsSet() const override { return false; }
  int Serialize(NuvStream& stream, bool nameKnown) const override;
  int Deserialize(NuvStream& stream, bool nameKnown) override;
  // Resets every field (count and interval to -1, no until), then the name.
  bool Init(const char* name) override;
  using NuvICalXProperty::Init;
  bool ValueEquals(const NuvICalProperty& other) const override;
  // No text form: writes nothing, 2011.
  int WriteValueText(NuvStream& stream) const override;

  int32_t GetFrequency() const { return frequency_; }
  void SetFrequency(int32_t f) { frequency_ = f; }
  int32_t GetRuleWord2() const { return ruleWord2_; }
  // The owned until date, or null.
  const NuvICalDateTime* GetUntil() const { return until_; }
  // Takes ownership (null: no until).
  void SetUntil(NuvICalDateTime* until);
  int32_t GetCount() const { return count_; }
  void SetCount(int32_t c) { count_ = c; }
  int16_t GetInterval() const { return interval_; }
  void SetInterval(int16_t i) { interval_ = i; }
  // Index 0..9; -1 (get) or false (set) outside it.
  int16_t GetByValue(int index) const;
  bool SetByValue(int16_t value, int index);

 private:
  void Reset(int32_t count, int16_t interval);

  int32_t frequency_ = kNone;
  int32_t ruleWord2_ = 1;
  NuvICalDateTime* until_ = nullptr;
  int32_t count_ = 0;
  int16_t interval_ = 0;
  int16_t byValues_[kByValueCount];
};
