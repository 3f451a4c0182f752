#include "controller/poll_schedule.h"

#include "controller/resource_ids.h"
#include "controller/wide_format.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/time_zone.h"

namespace {

constexpr int32_t kMinutesPerDay = 1440;
constexpr uint32_t kInformationIcon = 0x40;
// Each day takes at most three steps (to the window's start, to its end, to
// midnight); the cap only guards against settings no day can walk through.
constexpr int kMaxSteps = 8 * 3 + 3;

struct Block {
  int32_t mins, default_mins, start, end;
};

Block BlockFor(const TovTransportSettings& s, int day) {
  if (day == 6 || day == 0)
    return {s.WeekendMins, s.WeekendDefaultMins, s.WeekendStartHr * 60 + s.WeekendStartMin,
            s.WeekendEndHr * 60 + s.WeekendEndMin};
  return {s.WeekMins, s.WeekDefaultMins, s.WeekStartHr * 60 + s.WeekStartMin, s.WeekEndHr * 60 + s.WeekEndMin};
}

}  // namespace

int32_t MinutesToNextPoll(const TovTransportSettings& settings, const SYSTEMTIME& local) {
  int32_t total = 0, interval = 0;
  int day = local.wDayOfWeek % 7;
  int32_t t = local.wHour * 60 + local.wMinute;
  for (int steps = 0; interval == 0 && total < kMinutesPerWeek && steps < kMaxSteps; ++steps) {
    Block b = BlockFor(settings, day);
    int32_t step;
    if (t < b.start) {
      interval = b.default_mins;
      step = b.start - t;
      t = b.start;
    } else if (t < b.end) {
      interval = b.mins;
      step = b.end - t;
      t = b.end;
    } else {
      interval = b.default_mins;
      step = kMinutesPerDay - t;
      t = 0;
      day = (day + 1) % 7;
    }
    // In the period that holds the start, an interval must fit its rest.
    if (total == 0 && interval > step) interval = 0;
    if (interval == 0) total += step;
  }
  return total != 0 ? total : interval;
}

TovPollSchedule::TovPollSchedule(const void* env, TovPaldHost* host, const TovTransportSettings* settings,
                                 HWND main_window, const WCHAR* program_path, void (*stop_power_off)(void* context),
                                 void* context)
    : env_(env),
      host_(host),
      settings_(settings),
      main_window_(main_window),
      program_path_(program_path),
      stop_power_off_(stop_power_off),
      context_(context) {}

void TovPollSchedule::StopPowerOffForASecond() {
  if (stop_power_off_) stop_power_off_(context_);
  SetTimer(main_window_, kPowerOffTimerId, kPowerOffTimerMs, nullptr);
}

void TovPollSchedule::SchedulePoll() {
  poll_registered = true;
  if (!settings_->PollingEnabled) {
    CancelPoll();
    return;
  }
  SetTimer(main_window_, kPollTimerId, kPollTimerMs, nullptr);
  SYSTEMTIME local = {};
  GetLocalTime(&local);
  int32_t minutes = MinutesToNextPoll(*settings_, local);
  if (minutes < 1 || minutes >= kMinutesPerWeek) {
    CancelPoll();
    StopPowerOffForASecond();
    return;
  }
  FILETIME local_ft = {};
  SystemTimeToFileTime(&local, &local_ft);
  FILETIME wake = TimeAdd(local_ft, TimeFromSeconds(static_cast<int64_t>(minutes) * 60));
  char when[64];
  FormatTimestamp(when, sizeof(when), wake);
  TraceLog(env_, 5, TRACE_AGENT, "TovController - scheduling poll at %s, polling interval %d\n", when, minutes);
  SYSTEMTIME wake_st = {};
  bool registered = FileTimeToSystemTime(&wake, &wake_st) && CeRunAppAtTime(program_path_, &wake_st);
  if (!registered)
    TraceLog(env_, 1, TRACE_AGENT, "TovController - failed to schedule poll at %s, polling interval %d\n", when,
             minutes);
  StopPowerOffForASecond();
  if (!next_poll_valid) {
    next_poll_time = TimeAdd(TimeNow(), TimeFromSeconds(static_cast<int64_t>(minutes) * 60));
    next_poll_valid = true;
    TraceLog(env_, 5, TRACE_AGENT, "TovController - scheduling WM_TIMER poll at the same time.\n");
  }
  if (registered)
    failure_shown_ = false;
  else
    ReportRegistrationFailure();
}

// Box 30310 once per run of failed registrations: timer 4 retries every
// 30 s, and a box each time would pile up in front of the person.
void TovPollSchedule::ReportRegistrationFailure() {
  if (failure_shown_ || !host_) return;
  failure_shown_ = true;
  const WCHAR* args[] = {u"Kavro Mail"};
  WCHAR text[kFormattedTextChars];
  FormatHostText(host_, IDS_WAKEUP_NOT_SCHEDULED, args, 1, text, kFormattedTextChars);
  host_->ShowMessageBox(text, kInformationIcon);
}

void TovPollSchedule::CancelPoll() {
  if (!poll_registered) return;
  TraceLog(env_, 5, TRACE_AGENT, "TovController - cancelling poll\n");
  // A far time first, then none: the notification system keeps no stale
  // wake-up even where removing alone would not take.
  SYSTEMTIME far = {2099, 12, 4, 31, 23, 59, 59, 99};
  CeRunAppAtTime(program_path_, &far);
  CeRunAppAtTime(program_path_, nullptr);
}
