/*
 * Checks the registrations that start a program at a time or at an event, from CeRunAppAtTime and
 * CeRunAppAtEvent through the stored rows to the program's log. Rows() reads the stored table back
 * for exact comparison, while Tool() runs the device tool whose run-due and time change commands
 * do the starting. The test program appends a line to TestProg.log, which shows how often it ran
 * and with which argument. The last test stops run-due at every durable step in turn to show that
 * a registration is neither lost nor run twice.
 */
#include <string>
#include <vector>

#include <stdio.h>

#include <fstream>

#include "installed_root.h"
#include "platform/crash_point_control.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/notify.h"
#include "platform/notify_control.h"
#include "platform/time_zone.h"

namespace {

const char16_t kProgram[] = u"\\Windows\\TovTestProg.exe";

// One stored registration in comparable form. The app text is compared exactly, so the tests also
// see which spelling of a path was kept.
struct Row {
  std::string app;
  LONG event;
  uint64_t at;
  bool operator==(const Row& o) const { return app == o.app && event == o.event && at == o.at; }
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            PlatformForEachTimedEvent(
                [](void* c, const PlatformTimedEvent& r) {
                  // The time is set to 0 for event rows, so a comparison does not depend on
                  // whatever time such a row carries.
                  static_cast<std::vector<Row>*>(c)->push_back(
                      Row{r.app, r.event, r.event ? 0 : FileTimeToU64(r.at)});
                  return true;
                },
                &rows));
  return rows;
}

SYSTEMTIME LocalPlusMinutes(int minutes) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  // A FILETIME counts units of 100 ns, so a minute is 600,000,000 of them and 30 minutes are
  // 18,000,000,000. Adding there carries into hours, days and months, which adding to wMinute
  // would not.
  ft = FileTimeFromU64(FileTimeToU64(ft) + static_cast<int64_t>(minutes) * 600000000LL);
  FileTimeToSystemTime(&ft, &st);
  // Cut to a whole second, so the expected value has no fraction to differ in.
  st.wMilliseconds = 0;
  return st;
}

uint64_t U64(const SYSTEMTIME& st) {
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  return FileTimeToU64(ft);
}

class Notify : public InstalledRoot {};

TEST_F(Notify, TimeRegistrationIsOneRowReplacedByTheNextAndRemovedByANullTime) {
  SYSTEMTIME first = LocalPlusMinutes(30), second = LocalPlusMinutes(60);
  ASSERT_TRUE(CeRunAppAtTime(kProgram, &first));
  // Another spelling of the same path, so the row must be replaced and not joined by a second one;
  // it then shows the new spelling and the new time.
  ASSERT_TRUE(CeRunAppAtTime(u"\\WINDOWS\\tovtestprog.exe", &second));
  EXPECT_EQ((std::vector<Row>{{"\\WINDOWS\\tovtestprog.exe", 0, U64(second)}}), Rows());

  SYSTEMTIME bad = first;
  bad.wMonth = 13;
  EXPECT_FALSE(CeRunAppAtTime(kProgram, &bad));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // The refused call must leave the earlier row in place.
  EXPECT_EQ(1u, Rows().size());

  ASSERT_TRUE(CeRunAppAtTime(kProgram, nullptr));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Lines("TestProg.log").empty()) << "nothing starts at registration";
}

TEST_F(Notify, RunDueStartsEachDueProgramOnceWithAppRunAtTime) {
  SYSTEMTIME past = LocalPlusMinutes(-1), future = LocalPlusMinutes(60);
  ASSERT_TRUE(CeRunAppAtTime(kProgram, &past));
  ASSERT_TRUE(CeRunAppAtTime(u"\\Windows\\Later.exe", &future));
  std::string out;
  ASSERT_EQ(0, Tool("timed run-due", &out));
  EXPECT_EQ("started 1\n", out);
  // The tool can return before the started program has written its log, so the line is waited for.
  std::vector<std::string> lines = WaitForLines("TestProg.log", 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("AppRunAtTime", Fields(lines[0])[0]);
  EXPECT_EQ((std::vector<Row>{{"\\Windows\\Later.exe", 0, U64(future)}}), Rows());

  // The due row went away with the first run, so a second run finds nothing to start.
  ASSERT_EQ(0, Tool("timed run-due", &out));
  EXPECT_EQ("started 0\n", out);
  ASSERT_EQ(0, Tool("timed list", &out));
  EXPECT_NE(std::string::npos, out.find("time ")) << out;
  EXPECT_NE(std::string::npos, out.find("\\Windows\\Later.exe")) << out;
}

TEST_F(Notify, TimeChangeStartsEventRegistrantsUntilNoneRemovesThem) {
  SYSTEMTIME future = LocalPlusMinutes(60);
  ASSERT_TRUE(CeRunAppAtTime(kProgram, &future));
  ASSERT_TRUE(CeRunAppAtEvent(kProgram, NOTIFICATION_EVENT_TIME_CHANGE));
  // Registering the same event twice keeps one row; with the time row that makes two.
  ASSERT_TRUE(CeRunAppAtEvent(kProgram, NOTIFICATION_EVENT_TIME_CHANGE));
  EXPECT_EQ(2u, Rows().size());
  std::string out;
  ASSERT_EQ(0, Tool("time change", &out));
  EXPECT_NE(std::string::npos, out.find("started 1")) << out;
  std::vector<std::string> lines = WaitForLines("TestProg.log", 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("AppRunAfterTimeChange", Fields(lines[0])[0]);

  // NONE withdraws the event registrations; the time registration stays.
  ASSERT_TRUE(CeRunAppAtEvent(u"\\windows\\TOVTESTPROG.EXE", NOTIFICATION_EVENT_NONE));
  EXPECT_EQ((std::vector<Row>{{"\\Windows\\TovTestProg.exe", 0, U64(future)}}), Rows());
  // No event row is left, so the time change starts nothing. The remaining time row does not count
  // for it.
  EXPECT_EQ(0, PlatformTimeChange());
}

// run-due removes a registration in one commit before it starts the program:
// stopped at any durable step, the program has not started and the next
// run-due starts it, so it runs once in all.
TEST_F(Notify, RunDueStoppedAtEachDurableStepStillStartsTheProgramOnce) {
  // Puts every round in the same state: no log, so its lines count from zero, and one registration
  // that is already due.
  auto arm = [&] {
    remove(root_.HostPath("TestProg.log").c_str());
    SYSTEMTIME past = LocalPlusMinutes(-1);
    ASSERT_TRUE(CeRunAppAtTime(kProgram, &past));
  };
  auto tool_with = [](const std::string& env) { return RunProgram("env " + env + " " TOVDEVICE_PATH, "timed run-due"); };
  arm();
  const std::string steps_file = root_.HostPath("steps.txt");
  // An undisturbed run records how many durable steps there are, so the loop below follows the
  // code if that number changes.
  ASSERT_EQ(0, tool_with("TOV_CRASH_STEPS_FILE=" + steps_file));
  uint64_t steps = 0;
  std::ifstream(steps_file) >> steps;
  // With no steps the loop would not run and the test would pass without testing anything.
  ASSERT_GE(steps, 1u);
  ASSERT_EQ(1u, Lines("TestProg.log").size());
  for (uint64_t step = 1; step <= steps; ++step) {
    arm();
    EXPECT_EQ(kPlatformCrashExitCode, tool_with("TOV_CRASH_AT_STEP=" + std::to_string(step))) << step;
    EXPECT_TRUE(Lines("TestProg.log").empty()) << step;
    ASSERT_EQ(0, Tool("timed run-due"));
    // Exactly one line: none would mean that the stopped run lost the registration, two that it
    // had started the program already.
    EXPECT_EQ(1u, Lines("TestProg.log").size()) << step;
    EXPECT_TRUE(Rows().empty()) << step;
  }
}

}  // namespace
