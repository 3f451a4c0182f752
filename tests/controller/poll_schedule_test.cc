// The poll schedule: the minutes to the next poll over a week of periods,
// and the wake-up registration as the notification system's table shows it
// under a frozen clock in a zone one hour east of UTC.
#include "controller/poll_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/resource_ids.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/notify.h"
#include "platform/notify_control.h"
#include "platform/time_zone.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"
#include "support/test_window.h"
#include "trace_capture.h"

namespace {

// Weekdays 08:00-18:00 every 15 minutes, nothing outside; weekend nothing.
TovTransportSettings OfficeHours() {
  // Starting from zero leaves WeekDefaultMins and the weekend interval at 0, and an interval of 0
  // means no poll in that span.
  TovTransportSettings s = {};
  s.WeekMins = 15;
  s.WeekStartHr = 8;
  s.WeekEndHr = 18;
  s.PollingEnabled = 1;
  return s;
}

SYSTEMTIME Local(int day_of_week, int hour, int minute) {
  SYSTEMTIME st = {};
  st.wYear = 2026;
  st.wMonth = 12;
  // Day 0 to 6 maps to 13 to 19 December, so Tuesday (2) is the 15th. The date and wDayOfWeek have
  // to agree, because SystemTimeToFileTime ignores the weekday field and works from the date
  // alone.
  st.wDay = 13 + day_of_week;  // 2026-12-13 is a Sunday
  st.wDayOfWeek = static_cast<WORD>(day_of_week);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  return st;
}

enum { kSun = 0, kMon = 1, kTue = 2, kFri = 5, kSat = 6 };

// Each row gives a local start and the minutes expected. Friday 17:50 plus 15 minutes would pass
// 18:00, so the next poll is Monday 08:00: 62 hours 10 minutes, or 3730. Sunday 17:00 to Saturday
// 10:00 is 137 hours, or 8220. An interval may end exactly on the window's end: 17:45 plus 15
// gives 18:00 and still counts.
TEST(MinutesToNextPoll, ScheduleCases) {
  TovTransportSettings office = OfficeHours();
  TovTransportSettings none = {};
  // The window's end before its start: only the interval outside counts.
  TovTransportSettings reversed = OfficeHours();
  // If 18 to 8 were taken as a window running past midnight, Tuesday 19:00 would give 15. The
  // expected 60 shows that the hours do not wrap.
  reversed.WeekStartHr = 18;
  reversed.WeekEndHr = 8;
  reversed.WeekDefaultMins = 60;
  // Weekend 10:00-16:00 every 30 minutes; weekdays nothing.
  TovTransportSettings weekend = {};
  weekend.WeekendMins = 30;
  weekend.WeekendStartHr = 10;
  weekend.WeekendEndHr = 16;
  // Two hours outside the window do not fit into the hour before it.
  TovTransportSettings long_default = OfficeHours();
  // At 07:00 a 120-minute step would land at 09:00, past the window's start, so the answer is cut
  // to the 60 minutes left until 08:00. At 19:00 the full 120 fits.
  long_default.WeekDefaultMins = 120;
  struct Case {
    const char* name;
    const TovTransportSettings* settings;
    SYSTEMTIME local;
    int32_t expected;
  } cases[] = {
      {"Tuesday 10:00", &office, Local(kTue, 10, 0), 15},
      {"Tuesday 17:50 to Wednesday 08:00", &office, Local(kTue, 17, 50), 850},
      {"Friday 17:50 to Monday 08:00", &office, Local(kFri, 17, 50), 3730},
      {"Saturday 12:00 to Monday 08:00", &office, Local(kSat, 12, 0), 2640},
      {"an interval ending exactly at the window's end", &office, Local(kTue, 17, 45), 15},
      {"end before start, inside the hours", &reversed, Local(kTue, 19, 0), 60},
      {"end before start, early", &reversed, Local(kTue, 6, 0), 60},
      {"Sunday is weekend", &weekend, Local(kSun, 11, 0), 30},
      {"Saturday is weekend", &weekend, Local(kSat, 11, 0), 30},
      {"Monday to Saturday 10:00", &weekend, Local(kMon, 11, 0), 7140},
      {"Sunday evening to Saturday 10:00", &weekend, Local(kSun, 17, 0), 8220},
      {"a default interval that does not fit before the window", &long_default, Local(kTue, 7, 0), 60},
      {"the default interval after the window", &long_default, Local(kTue, 19, 0), 120},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, MinutesToNextPoll(*c.settings, c.local)) << c.name;
  // Without any interval the result is a week or more, which is how a caller recognises that there
  // is no next poll.
  for (int day = 0; day < 7; ++day) EXPECT_LE(kMinutesPerWeek, MinutesToNextPoll(none, Local(day, 12, 0))) << day;
}

// No result is checked here. The test passes when each call returns, so a search that ran on
// without end for hours outside 0 to 24 would show up as a hang.
TEST(MinutesToNextPoll, SettingsOutOfRangeStillEnd) {
  TovTransportSettings odd = {};
  odd.WeekStartHr = -5;
  odd.WeekEndHr = 30;
  odd.WeekendStartHr = 1000;
  odd.WeekendEndHr = -1000;
  for (int day = 0; day < 7; ++day) MinutesToNextPoll(odd, Local(day, 23, 59));
}

struct Registration {
  std::string app;
  FILETIME at;
};

// Collects the table's rows that carry no event, which are the ones registered by time. The lambda
// captures nothing so that it can serve as a plain function pointer, and the vector therefore
// travels through the void pointer.
std::vector<Registration> Registrations() {
  std::vector<Registration> rows;
  // This has to be EXPECT rather than ASSERT, since a fatal assertion needs a function that
  // returns void.
  EXPECT_EQ(ERROR_SUCCESS, PlatformForEachTimedEvent(
                               [](void* c, const PlatformTimedEvent& r) {
                                 if (!r.event) static_cast<std::vector<Registration>*>(c)->push_back({r.app, r.at});
                                 return true;
                               },
                               &rows));
  return rows;
}

// Converts the fields as they stand, without a zone shift. A local SYSTEMTIME thus gives a local
// FILETIME, and the tests can tell 11:15 local from 10:15 UTC.
FILETIME Ft(const SYSTEMTIME& st) {
  FILETIME ft = {};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

bool Same(FILETIME a, FILETIME b) { return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime; }

class SchedulePollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TIME_ZONE_INFORMATION zone = {};
    zone.Bias = -60;  // local = UTC + 1 h
    ASSERT_TRUE(SetTimeZoneInformation(&zone));
    SetUtc(10, 0);  // Tuesday 11:00 local
    main_ = MakeTestWindow(u"PollTestMain");
    ASSERT_NE(nullptr, main_);
    settings_ = OfficeHours();
    host_.strings[IDS_WAKEUP_NOT_SCHEDULED] = u"%s could not schedule its next wake-up.";
  }
  // GoogleTest runs this even after a failed ASSERT in SetUp, so the clock does not stay frozen
  // for the next test.
  void TearDown() override {
    DestroyWindow(main_);
    PlatformFreezeClock(nullptr);
  }
  void SetUtc(int hour, int minute) {
    FILETIME now = Ft(Local(kTue, hour, minute));
    PlatformFreezeClock(&now);
  }
  int Boxes() const {
    int n = 0;
    // The search is pinned to position 0, so a call that merely contains the words further on is
    // not counted.
    for (const std::string& c : host_.calls) n += c.rfind("ShowMessageBox ", 0) == 0;
    return n;
  }

  static void CountStop(void* c) { ++*static_cast<int*>(c); }

  TempDeviceRoot root_;
  FakePaldHost host_;
  HWND main_ = nullptr;
  TovTransportSettings settings_ = {};
  WCHAR path_[260] = u"\\Program Files\\Kavro\\TovCtrlHelper.exe";
  int stops_ = 0;
  // Built before SetUp makes the window, hence the null window; tests that may show a box build
  // their own schedule with main_. It keeps pointers to settings_ and path_, so a test changes its
  // behaviour by editing those members in place, and they must be declared above it.
  TovPollSchedule schedule_{nullptr, &host_, &settings_, nullptr, path_, CountStop, &stops_};
};

TEST_F(SchedulePollTest, RegistersAtLocalNowPlusTheMinutesAndFixesTheTimerPollOnce) {
  TovPollSchedule s(nullptr, &host_, &settings_, main_, path_, CountStop, &stops_);
  s.SchedulePoll();
  std::vector<Registration> rows = Registrations();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("\\Program Files\\Kavro\\TovCtrlHelper.exe", rows[0].app);
  EXPECT_TRUE(Same(Ft(Local(kTue, 11, 15)), rows[0].at));  // local, not UTC
  EXPECT_TRUE(s.poll_registered);
  ASSERT_TRUE(s.next_poll_valid);
  EXPECT_TRUE(Same(Ft(Local(kTue, 10, 15)), s.next_poll_time));  // UTC
  EXPECT_EQ(1, stops_);

  // A later tick moves the wake-up on; the timer's poll stays where it was.
  SetUtc(10, 1);
  s.SchedulePoll();
  rows = Registrations();
  ASSERT_EQ(1u, rows.size());
  EXPECT_TRUE(Same(Ft(Local(kTue, 11, 16)), rows[0].at));
  // next_poll_valid is still set from the first call, so the second leaves next_poll_time at 10:15
  // UTC while the wake-up moves from 11:15 to 11:16 local.
  EXPECT_TRUE(Same(Ft(Local(kTue, 10, 15)), s.next_poll_time));
  EXPECT_EQ(2, stops_);
  EXPECT_EQ(0, Boxes());

  // Polling disabled: the registration goes, and power-off is not held.
  settings_.PollingEnabled = 0;
  s.SchedulePoll();
  EXPECT_TRUE(Registrations().empty());
  EXPECT_EQ(2, stops_);
}

TEST_F(SchedulePollTest, AScheduleWithoutIntervalsRegistersNothingAndStillHoldsPowerOff) {
  TovPollSchedule s(nullptr, &host_, &settings_, main_, path_, CountStop, &stops_);
  s.SchedulePoll();
  ASSERT_EQ(1u, Registrations().size());
  settings_ = {};
  settings_.PollingEnabled = 1;
  // The first call set this flag. Clearing it by hand lets the check below show that a schedule
  // without intervals does not set it again.
  s.next_poll_valid = false;
  s.SchedulePoll();
  EXPECT_TRUE(Registrations().empty());
  EXPECT_FALSE(s.next_poll_valid);
  EXPECT_EQ(2, stops_);
}

TEST_F(SchedulePollTest, RegressionFailureBoxShowsOncePerRunOfFailuresAndEveryFailureIsLogged) {
  TraceCapture trace(root_, 1);
  TovPollSchedule s(nullptr, &host_, &settings_, main_, path_, CountStop, &stops_);
  WCHAR saved = path_[0];
  // The schedule reads this same buffer, so ending the string at its first character makes each
  // later registration fail until the character is put back.
  path_[0] = 0;  // no program path: the notification system refuses it
  for (int tick = 0; tick < 3; ++tick) s.SchedulePoll();
  EXPECT_EQ(1, Boxes());
  EXPECT_EQ("ShowMessageBox Kavro Mail could not schedule its next wake-up. 64", host_.calls.back());
  EXPECT_TRUE(s.next_poll_valid);  // timer 4 still polls while awake
  EXPECT_EQ(3, stops_);
  path_[0] = saved;
  // One success ends the run of failures, so the next failure shows a second box. The log gets
  // three lines from the loop and one from the last call, four in all.
  s.SchedulePoll();
  EXPECT_EQ(1u, Registrations().size());
  path_[0] = 0;
  s.SchedulePoll();
  EXPECT_EQ(2, Boxes());  // a new run of failures
  std::string log = trace.Finish();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("failed to schedule poll at", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(4u, lines) << log;
}

TEST_F(SchedulePollTest, CancelPollBeforeAnyScheduleMakesNoCallAndAfterOneRemovesTheWakeUp) {
  SYSTEMTIME later = Local(kTue, 20, 0);
  // Registers the same program directly, behind the schedule's back. CancelPoll goes by its own
  // poll_registered flag, which is still false, and so leaves this wake-up alone.
  ASSERT_TRUE(CeRunAppAtTime(path_, &later));
  schedule_.CancelPoll();
  ASSERT_EQ(1u, Registrations().size());
  EXPECT_TRUE(Same(Ft(later), Registrations()[0].at));
  schedule_.SchedulePoll();
  ASSERT_EQ(1u, Registrations().size());
  schedule_.CancelPoll();
  EXPECT_TRUE(Registrations().empty());
  EXPECT_TRUE(schedule_.poll_registered);  // never cleared
}

}  // namespace
