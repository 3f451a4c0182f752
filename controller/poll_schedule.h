// The poll schedule: when the controller polls the server besides keeping a
// connection up. A week has two blocks of the settings (weekdays, and
// Saturday with Sunday), each an interval inside a daily window of local
// time and another outside it; an interval of 0 means no poll then. While
// the device is awake, timer 4 of the main window posts the poll; for a
// sleeping device the notification system starts the timed-event program
// (TovCtrlHelper) at the same time with "AppRunAtTime".
//
// TovPollSchedule holds the controller's poll fields (next poll time, next
// poll valid, poll due now, poll registered) and works on the controller's
// settings block (the schedule and PollingEnabled), its main window (timers
// 4 and 5) and its timed-event program path, none of which it owns. The
// controller owns one as a member, reads and clears the fields from timer 4
// and "WM_POLL_MSG", and hands in how StopPowerOff reaches the state
// machine.
//
// SchedulePoll, one call:
//   1. poll registered := 1; without polling enabled, CancelPoll and stop;
//   2. arm timer 4 (30 s); minutes := MinutesToNextPoll(local now);
//   3. a poll within the week: register the wake-up at local now + minutes
//      (a failure is logged every time, and box 30310 shows once per run of
//      failures), stop power-off for a second (timer 5), and fix the next
//      timer-4 poll at UTC now + minutes unless one is already fixed;
//   4. none: CancelPoll, and stop power-off for a second all the same.
//
// Threads: the controller's one thread.
#pragma once

#include <cstdint>

#include "interfaces/pald_host.h"
#include "interfaces/transport_settings.h"
#include "platform/types.h"
#include "platform/window.h"

constexpr int32_t kMinutesPerWeek = 10080;
constexpr UINT_PTR kPollTimerId = 4;
constexpr UINT kPollTimerMs = 30000;
constexpr UINT_PTR kPowerOffTimerId = 5;
constexpr UINT kPowerOffTimerMs = 1000;

// Minutes from local (day of week 0 = Sunday .. 6 = Saturday, hour, minute)
// to the next poll of the schedule in settings: the interval when it fits in
// the rest of the current period, else the start of the first later period
// with an interval. kMinutesPerWeek or more: no period has one.
int32_t MinutesToNextPoll(const TovTransportSettings& settings, const SYSTEMTIME& local);

class TovPollSchedule {
 public:
  // program_path: the controller's timed-event program path, read at every
  // registration. stop_power_off(context) posts StopPowerOff to the state
  // machine.
  TovPollSchedule(const void* env, TovPaldHost* host, const TovTransportSettings* settings, HWND main_window,
                  const WCHAR* program_path, void (*stop_power_off)(void* context), void* context);

  void SchedulePoll();
  // Removes the wake-up registration, once a schedule has been made.
  void CancelPoll();
  // The main window is made after the controller's members.
  void set_main_window(HWND main_window) { main_window_ = main_window; }

  // The controller's fields.
  FILETIME next_poll_time = {0, 0};  // UTC; timer 4 posts the poll after it
  bool next_poll_valid = false;
  bool poll_due_now = false;
  bool poll_registered = false;  // set by every SchedulePoll, never cleared

 private:
  void StopPowerOffForASecond();
  void ReportRegistrationFailure();

  const void* env_;
  TovPaldHost* host_;
  const TovTransportSettings* settings_;
  HWND main_window_;
  const WCHAR* program_path_;
  void (*stop_power_off_)(void* context);
  void* context_;
  bool failure_shown_ = false;  // box 30310 shown in this run of failures
};
