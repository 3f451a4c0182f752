/*
 * Checks the trace logger through its public calls and through the hub fields those calls change.
 * A line travels from TraceLog past a level threshold to the console, a named file or a memory
 * buffer, and the cases read the result back from a temporary device root. The clock is frozen at
 * a known instant, so whole log lines can be compared as text. The state sits in one shared hub,
 * so set-up resets it and tear-down closes the log before resetting it again.
 */
#include "foundation/trace.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hub.h"
#include "foundation/time_util.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "support/device_root.h"

namespace {

// Sun, 02 Jan 2005 09:05:03.042 UTC, worked out by hand.
constexpr uint64_t kStart = 127491303030420000ULL;
// The same instant as kStart in the form a line prints it, without the square brackets, which the
// expected texts add. The last seven digits of kStart, 0420000, are 0.042 s in units of 100 ns.
constexpr char kStartText[] = "Sun, 02 Jan 2005 09:05:03.042";
constexpr char kLog[] = "TovController.txt";
// Stands at the top of a file begun by rotation; a file begun by TraceOpenFile starts empty.
// Lengths taken from it use sizeof minus one to leave out the NUL.
constexpr char kHeader[] = "Logfile continuing - Build no: [26.5(4201)]\n\n";
constexpr char kMarker[] = "... initial trace output truncated ...\n";

// Time stands still after this call until the next one, so lines logged one after another carry
// the same timestamp.
void SetClock(uint64_t t) {
  FILETIME ft = FileTimeFromU64(t);
  PlatformFreezeClock(&ft);
}

// Must run on the thread that does the logging, since the line carries that thread's id. The test
// with several threads therefore matches digits instead of using this.
std::string Tid() { return std::to_string(static_cast<int>(GetCurrentThreadId())); }

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is frozen before the defaults are applied because TraceSetDefaults records the
    // current time as start_time. In the other order the age tests would count from the real time.
    SetClock(kStart);
    TraceSetDefaults(nullptr);
  }
  void TearDown() override {
    // Closing comes before the reset because the close needs the file name and the buffer, if
    // there is one, to write out what is still held in memory. The defaults leave both pointers
    // null.
    TraceClose(nullptr);
    TraceSetDefaults(nullptr);
    PlatformFreezeClock(nullptr);
  }

  // The trace calls get null as their first argument and their effects are looked up here, so null
  // has to lead them to this same hub.
  TheHub* hub() { return GetHub(); }

  // Gives an empty string for a missing file as well as for an empty one, so tests that must tell
  // the two apart use Exists or RootNames. Binary mode keeps the line ends as written.
  std::string Read(const std::string& name) const {
    std::ifstream in(root_.HostPath(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) const { return std::ifstream(root_.HostPath(name)).good(); }
  // Replaces whatever the file held. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before the trace code next touches the file.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(root_.HostPath(name), std::ios::binary) << text;
  }
  std::vector<std::string> RootNames() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(root_.path().c_str())) {
      // Skipping names that start with a dot drops "." and ".." too. readdir promises no order,
      // hence the sort before callers compare the whole list.
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // As a member it exists before SetUp and is destroyed after TearDown, so a buffer written out by
  // the final TraceClose still finds its directory.
  TempDeviceRoot root_;
};

// --- Threshold and levels ---------------------------------------------------

TEST_F(TraceTest, ThresholdRules) {
  struct Row {
    const char* options;  // applied after the default level is set to 2
    int level, category;
    bool written;
  };
  // A line is written when its level is not above the threshold, which is the category's own level
  // or, when that is -1, the default. With "Ut=9" and default 2, level 8 passes for category 16
  // (Ut) because 8 <= 9, but fails for category 5 (Store) because 8 > 2.
  const Row rows[] = {
      {"", 3, -1, false},  // above the default
      {"", 2, -1, true},
      {"", 2, 5, true},  // a category at -1 uses the default
      {"", 3, 5, false},
      {"Ut=9", 8, 16, true},
      {"Ut=9", 8, 5, false},
      {"Ut=9", 9, 16, true},
      {"Ut=9,Ut=-1", 8, 16, false},
      {"Store=1", 2, 5, false},  // a category may be stricter than the default
      {"Store=1", 2, -1, true},
      {"9", 9, -1, true},
      {"", 2, 20, true},  // out of range: no category
      {"", 3, 20, false},
      {"", 2, -7, true},
      {"", 2, 1000000, true},
  };
  for (const Row& r : rows) {
    TraceSetDefaults(nullptr);
    // Set before the options so that a bare number among them, such as "9", replaces the 2.
    TraceSetLevel(nullptr, -1, 2);
    ASSERT_EQ(TraceSetOptions(nullptr, r.options), 0) << r.options;
    // Opening moves the previous row's file aside and starts an empty one, so the check below sees
    // this row's output alone.
    TraceOpenFile(nullptr, kLog, -1, -1);
    TraceLog(nullptr, r.level, r.category, "line\n");
    EXPECT_EQ(!Read(kLog).empty(), r.written) << r.options << " level " << r.level << " category " << r.category;
    TraceClose(nullptr);
  }
}

TEST_F(TraceTest, RegressionCategoryOutOfRangeIsLoggedWithoutCategory) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  // Valid categories run from 0 to 19, so 20 is the first one past the end, and -2 lies just below
  // the -1 that means no category. Such numbers must not index the level table. The line still
  // appears, without a category part, because level 2 passes the default of 9.
  TraceLog(nullptr, 2, 20, "twenty\n");
  TraceLog(nullptr, 2, -2, "minus two\n");
  TraceLog(nullptr, 2, 1 << 30, "huge\n");
  std::string p = std::string("[") + kStartText + "] 2: tid " + Tid() + ": ";
  EXPECT_EQ(Read(kLog), p + "twenty\n" + p + "minus two\n" + p + "huge\n");
  EXPECT_STREQ(TraceCategoryName(nullptr, 20), "");
  EXPECT_STREQ(TraceCategoryName(nullptr, -1), "");
  EXPECT_STREQ(TraceCategoryName(nullptr, -5), "");
}

TEST_F(TraceTest, CategoryNames) {
  // The position in this list is the category number. The option text uses the same words, as in
  // "Ut=9", so a changed name changes what TraceSetOptions accepts.
  const char* names[] = {"Unknown", "Agent",   "SMSvc",  "SMSCentre", "KivProto",    "Store",      "Tic",
                         "Jorv_Sock", "SMSvp", "RAS",    "Jorv_Sched", "TBroker",    "Serial",     "Phone",
                         "Split_Agent", "EmailProto", "Ut", "TicSms", "LUM", "NewDelete"};
  for (int c = 0; c < 20; ++c) EXPECT_STREQ(TraceCategoryName(nullptr, c), names[c]);
}

TEST_F(TraceTest, SetLevelStoresOnlyValidPairs) {
  struct Row {
    int category, level;
    int want_default, want_tic;
  };
  // After the reset the default is 9 and Tic (category 6) is -1, so a refused pair shows as 9 and
  // -1. The default takes 1 to 9. A category takes those and also -1, which makes it follow the
  // default; the default itself cannot be -1, having nothing to follow.
  const Row rows[] = {
      {-1, 5, 5, -1},  {-1, 1, 1, -1},  {6, 3, 9, 3},    {6, -1, 9, -1},   {-1, -1, 9, -1},
      {-1, 0, 9, -1},  {-1, 10, 9, -1}, {6, 0, 9, -1},   {6, 10, 9, -1},   {20, 5, 9, -1},
      {-2, 5, 9, -1},
  };
  for (const Row& r : rows) {
    TraceSetDefaults(nullptr);
    TraceSetLevel(nullptr, r.category, r.level);
    EXPECT_EQ(hub()->default_level, r.want_default) << r.category << "," << r.level;
    EXPECT_EQ(hub()->category_levels[TRACE_TIC], r.want_tic) << r.category << "," << r.level;
  }
}

TEST_F(TraceTest, Defaults) {
  // Moves several fields off their defaults first, so that the checks see them restored and not
  // merely untouched. The clock is moved too, to show that start_time is taken afresh.
  TraceSetOptions(nullptr, "s1,ts0,tsf0,3,Tic=4");
  SetClock(kStart + 12345);
  TraceSetDefaults(nullptr);
  const TheHub* h = hub();
  EXPECT_EQ(h->console_echo, 0);
  EXPECT_EQ(h->log_file_name, nullptr);
  EXPECT_EQ(h->size_limit, -1);
  EXPECT_EQ(h->age_limit_days, -1);
  EXPECT_EQ(FileTimeToU64(h->start_time), kStart + 12345);
  EXPECT_EQ(h->bytes_written, 0);
  EXPECT_EQ(h->buffer_mode, 0);
  EXPECT_EQ(h->buffer, nullptr);
  EXPECT_EQ(h->buffer_capacity, 1000000);
  EXPECT_EQ(h->buffer_used, 0);
  EXPECT_EQ(h->default_level, 9);
  for (int c = 0; c < 20; ++c) EXPECT_EQ(h->category_levels[c], -1);
  EXPECT_EQ(h->console_timestamps, 1);
  EXPECT_EQ(h->file_timestamps, 1);
}

// --- "TraceOptions" ---------------------------------------------------------

TEST_F(TraceTest, OptionGrammar) {
  struct Row {
    const char* text;
    int code;
  };
  // Items are separated by a comma, and spaces may follow the comma but not stand before it or at
  // the start. A trailing comma is accepted, a leading one is not. Levels are judged by value, so
  // "05" is 5 while "0" and "10" are out of range. Names are case-sensitive, and "TicSms=3" must
  // not be taken for "Tic" followed by stray text.
  const Row rows[] = {
      {"", 0},
      {"5", 0},
      {"5, s1", 0},
      {"5,    s1", 0},
      {" 5", 2001},
      {"5 ,s1", 2001},
      {"0", 2001},
      {"10", 2001},
      {"05", 0},
      {"Tic=0", 2001},
      {"Tic=10", 2001},
      {"Tic=-1", 0},
      {"Tic=9", 0},
      {"Tic=-2", 2001},
      {"Tic=", 2001},
      {"Tic=--1", 2001},
      {"Tic", 2001},
      {"tic=3", 2001},
      {"TicSms=3", 0},
      {"b", 0},
      {"b,s1", 0},
      {"bx", 2001},
      {"b ", 2001},
      {"s0", 0},
      {"s1", 0},
      {"s2", 2001},
      {"ts0,ts1,tsf0,tsf1", 0},
      {"tsf2", 2001},
      {"5,Ut=9,Tic=-1,s1", 0},
      {"5,", 0},
      {",5", 2001},
      {"Bogus=3", 2001},
      {"5\t", 2001},
  };
  for (const Row& r : rows) {
    TraceSetDefaults(nullptr);
    EXPECT_EQ(TraceSetOptions(nullptr, r.text), r.code) << '"' << r.text << '"';
  }
  // Null options count as an empty list and succeed.
  EXPECT_EQ(TraceSetOptions(nullptr, nullptr), 0);
}

TEST_F(TraceTest, OptionEffects) {
  TraceSetLevel(nullptr, -1, 2);
  // "Tic=-1" stores -1, so Tic goes on following the default, which the same list has just moved
  // from 2 to 5.
  ASSERT_EQ(TraceSetOptions(nullptr, "5,Ut=9,Tic=-1,s1"), 0);
  EXPECT_EQ(hub()->default_level, 5);
  EXPECT_EQ(hub()->category_levels[TRACE_UT], 9);
  EXPECT_EQ(hub()->category_levels[TRACE_TIC], -1);
  EXPECT_EQ(hub()->console_echo, 1);

  // Three separate switches: s for echo to the console, ts for timestamps on the console, tsf for
  // timestamps in the file.
  ASSERT_EQ(TraceSetOptions(nullptr, "s0,ts0,tsf0"), 0);
  EXPECT_EQ(hub()->console_echo, 0);
  EXPECT_EQ(hub()->console_timestamps, 0);
  EXPECT_EQ(hub()->file_timestamps, 0);
  ASSERT_EQ(TraceSetOptions(nullptr, "ts1,tsf1"), 0);
  EXPECT_EQ(hub()->console_timestamps, 1);
  EXPECT_EQ(hub()->file_timestamps, 1);
}

TEST_F(TraceTest, OptionItemsBeforeAnErrorStayApplied) {
  // The hook count may already be above zero from earlier work, so the test compares against its
  // value beforehand.
  uint64_t hooks = ErrorHookCount();
  EXPECT_EQ(TraceSetOptions(nullptr, "3,s1,Bogus"), 2001);
  EXPECT_EQ(ErrorHookCount(), hooks + 1);  // passed through ReportError
  EXPECT_EQ(hub()->default_level, 3);
  EXPECT_EQ(hub()->console_echo, 1);

  TraceSetDefaults(nullptr);
  EXPECT_EQ(TraceSetOptions(nullptr, "Ut=4x"), 2001);  // valid value, wrong character after it
  EXPECT_EQ(hub()->category_levels[TRACE_UT], 4);
  // Items take effect from left to right and reading stops at the first error, with nothing
  // undone. The 7 is applied, the semicolon is refused, and "Tic=2" behind it is never reached.
  EXPECT_EQ(TraceSetOptions(nullptr, "7;Tic=2"), 2001);
  EXPECT_EQ(hub()->default_level, 7);
  EXPECT_EQ(hub()->category_levels[TRACE_TIC], -1);
}

// --- Line format ------------------------------------------------------------

TEST_F(TraceTest, GoldenFileLines) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  TraceLog(nullptr, 6, TRACE_UT, "TovComms::Connect - port %d, %s\n", 4001, "up");
  // TRACE_NONE leaves the category part out of the line. The argument of %ls is a string of 16-bit
  // characters.
  TraceLog(nullptr, 2, TRACE_NONE, "NuvMapi_Open - %ls\n", u"Inbox");
  TraceSetOptions(nullptr, "tsf0");
  // The argument of %ld is 32 bits wide here, so the formatter must take that width even where the
  // host's long is wider.
  TraceLog(nullptr, 9, TRACE_NEWDELETE, "%ld bytes\n", int32_t{-12});
  const std::string tid = Tid();
  EXPECT_EQ(Read(kLog), std::string("[") + kStartText + "] 6: Ut: tid " + tid + ": TovComms::Connect - port 4001, up\n" +
                            "[" + kStartText + "] 2: tid " + tid + ": NuvMapi_Open - Inbox\n" +
                            "9: NewDelete: tid " + tid + ": -12 bytes\n");
  // The count covers the whole line, prefix included. It starts at 0 from the defaults, and
  // opening the file adds no header that would have to be counted.
  EXPECT_EQ(hub()->bytes_written, static_cast<int64_t>(Read(kLog).size()));
}

TEST_F(TraceTest, GoldenConsoleLines) {
  TraceSetOptions(nullptr, "s1");
  testing::internal::CaptureStdout();
  TraceLog(nullptr, 4, TRACE_TIC, "no file %d\n", 1);
  TraceSetOptions(nullptr, "ts0");
  TraceLog(nullptr, 3, TRACE_NONE, "plain\n");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string tid = Tid();
  EXPECT_EQ(out, std::string("[") + kStartText + "] 4: Tic: tid " + tid + ": no file 1\n3: tid " + tid + ": plain\n");
  // Echo off: nothing on the console.
  TraceSetOptions(nullptr, "s0");
  testing::internal::CaptureStdout();
  TraceLog(nullptr, 1, TRACE_TIC, "quiet\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(TraceTest, NoFileNameMeansConsoleOnlyAndNoRotation) {
  // With both limits at 0 and the clock 100 days on, a trace with a file would be due to rotate.
  // Rotation renews start_time, so its unchanged value shows that none took place.
  hub()->size_limit = 0;
  hub()->age_limit_days = 0;
  SetClock(kStart + 86400ULL * 10000000ULL * 100);
  TraceLog(nullptr, 1, TRACE_UT, "nowhere\n");
  EXPECT_EQ(FileTimeToU64(hub()->start_time), kStart);
  EXPECT_TRUE(RootNames().empty());
}

TEST_F(TraceTest, LongLineIsWrittenWhole) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  std::string text(5000, 'q');
  TraceLog(nullptr, 1, TRACE_UT, "%s\n", text.c_str());
  std::string got = Read(kLog);
  // Guards the subtraction below: with a shorter text the unsigned result would wrap and substr
  // would throw.
  ASSERT_GE(got.size(), text.size() + 1);
  EXPECT_EQ(got.substr(got.size() - text.size() - 1), text + "\n");
}

TEST_F(TraceTest, LinesOfSeveralThreadsNeverInterleave) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The threads only log; the checks run on the main thread after all of them have joined.
      // With 4 threads of 200 lines, a lost line shows in the count of 800 and a torn one fails
      // the pattern, which must match the line from end to end.
      for (int i = 0; i < 200; ++i) TraceLog(nullptr, 5, TRACE_STORE, "thread %d line %d %s\n", t, i, "xxxxxxxxxxxxxxxxxxxx");
    });
  for (std::thread& t : threads) t.join();
  std::istringstream lines(Read(kLog));
  std::regex shape(R"(\[Sun, 02 Jan 2005 09:05:03\.042\] 5: Store: tid \d+: thread [0-3] line \d+ x{20})");
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

// --- Files and rotation -----------------------------------------------------

TEST_F(TraceTest, OpenFileStartsEmptyAndKeepsOnePreviousFile) {
  Write(kLog, "previous run\n");
  Write(std::string(kLog) + ".old", "ancient\n");
  // A value that opening would not produce, to show that the count carries over. A caller that
  // needs a fresh count has to reset it, as TraceSetDefaults does.
  hub()->bytes_written = 77;
  TraceOpenFile(nullptr, kLog, 5242880, -1);
  EXPECT_EQ(Read(kLog), "");
  EXPECT_EQ(Read(std::string(kLog) + ".old"), "previous run\n");
  EXPECT_EQ(RootNames(), (std::vector<std::string>{"TovController.txt", "TovController.txt.old"}));
  EXPECT_STREQ(hub()->log_file_name, kLog);
  EXPECT_EQ(hub()->size_limit, 5242880);
  EXPECT_EQ(hub()->age_limit_days, -1);
  EXPECT_EQ(hub()->bytes_written, 77);  // not reset by opening
  EXPECT_EQ(FileTimeToU64(hub()->start_time), kStart);
}

TEST_F(TraceTest, RotationBySize) {
  TraceOpenFile(nullptr, kLog, 5242880, -1);
  TraceLog(nullptr, 3, TRACE_UT, "before\n");
  Write(std::string(kLog) + ".old", "ancient\n");
  const std::string before = Read(kLog);
  // The limit is compared with this counter and not with the file's real size, so the test can set
  // it by hand. The check comes before the line is written: 5242879 is below 5242880, so "still"
  // goes to the current file although it carries the count past the limit.
  hub()->bytes_written = 5242879;  // one short: no rotation yet
  TraceLog(nullptr, 3, TRACE_UT, "still\n");
  EXPECT_EQ(Read(std::string(kLog) + ".old"), "ancient\n");

  // Reaching the limit is enough. The next line moves the file to ".old", replacing "ancient", and
  // starts a new one whose count includes the header.
  hub()->bytes_written = 5242880;  // reached
  SetClock(kStart + 10000000);
  TraceLog(nullptr, 3, TRACE_UT, "after\n");
  const std::string want = std::string(kHeader) + "[Sun, 02 Jan 2005 09:05:04.042] 3: Ut: tid " + Tid() + ": after\n";
  EXPECT_EQ(Read(kLog), want);
  EXPECT_EQ(hub()->bytes_written, static_cast<int64_t>(want.size()));
  EXPECT_EQ(FileTimeToU64(hub()->start_time), kStart + 10000000);
  std::string old = Read(std::string(kLog) + ".old");
  EXPECT_EQ(old.substr(0, before.size()), before);
  EXPECT_NE(old.find("still\n"), std::string::npos);
  EXPECT_EQ(RootNames(), (std::vector<std::string>{"TovController.txt", "TovController.txt.old"}));
}

TEST_F(TraceTest, RotationBySizeCountsWhatWasWritten) {
  TraceSetOptions(nullptr, "tsf0");
  const std::string text(40, 'a');
  const std::string line = "1: tid " + Tid() + ": " + text + "\n";
  // Two lines reach the limit; the third goes to a fresh file.
  TraceOpenFile(nullptr, kLog, static_cast<int>(2 * line.size()), -1);
  for (int i = 0; i < 3; ++i) TraceLog(nullptr, 1, TRACE_NONE, "%s\n", text.c_str());
  EXPECT_EQ(Read(std::string(kLog) + ".old"), line + line);
  EXPECT_EQ(Read(kLog), kHeader + line);
  EXPECT_EQ(hub()->bytes_written, static_cast<int64_t>(sizeof kHeader - 1 + line.size()));
}

TEST_F(TraceTest, RotationByAge) {
  TraceOpenFile(nullptr, kLog, -1, 2);
  TraceLog(nullptr, 3, TRACE_UT, "day zero\n");
  const uint64_t two_days = 2ULL * 86400 * 10000000;
  SetClock(kStart + two_days);  // exactly the limit: not older
  TraceLog(nullptr, 3, TRACE_UT, "day two\n");
  EXPECT_FALSE(Exists(std::string(kLog) + ".old"));

  // One unit of 100 ns over two days. The comparison is strict, so exactly two days did not
  // rotate.
  SetClock(kStart + two_days + 1);
  TraceLog(nullptr, 3, TRACE_UT, "rotated\n");
  std::string old = Read(std::string(kLog) + ".old");
  EXPECT_NE(old.find("day zero\n"), std::string::npos);
  EXPECT_NE(old.find("day two\n"), std::string::npos);
  std::string current = Read(kLog);
  EXPECT_EQ(current.substr(0, sizeof kHeader - 1), kHeader);
  EXPECT_NE(current.find("rotated\n"), std::string::npos);
  EXPECT_EQ(FileTimeToU64(hub()->start_time), kStart + two_days + 1);

  // The age counts from the rotation now.
  SetClock(kStart + two_days + two_days);
  TraceLog(nullptr, 3, TRACE_UT, "same file\n");
  EXPECT_NE(Read(kLog).find("same file\n"), std::string::npos);
  EXPECT_NE(Read(kLog).find("rotated\n"), std::string::npos);
}

TEST_F(TraceTest, NoLimitsNeverRotate) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  hub()->bytes_written = INT64_C(1) << 40;
  SetClock(kStart + 86400ULL * 10000000ULL * 10000);
  TraceLog(nullptr, 3, TRACE_UT, "one\n");
  TraceLog(nullptr, 3, TRACE_UT, "two\n");
  EXPECT_FALSE(Exists(std::string(kLog) + ".old"));
  EXPECT_EQ(Read(kLog).find("Logfile continuing"), std::string::npos);
}

TEST_F(TraceTest, RegressionBytesWrittenDoesNotWrapAt32Bits) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  // One more line takes the total past what 32 bits can hold. A counter of that width could turn
  // negative and would then never reach a size limit.
  hub()->bytes_written = INT32_MAX;
  TraceLog(nullptr, 3, TRACE_UT, "past two gigabytes\n");
  EXPECT_GT(hub()->bytes_written, static_cast<int64_t>(INT32_MAX));
}

TEST_F(TraceTest, FileThatCannotBeOpenedIsReportedOnce) {
  TraceOpenFile(nullptr, "bad|name.txt", -1, -1);
  // Capture starts after TraceOpenFile, so the one message expected must come from the two
  // TraceLog calls. The first sets open_failure_reported, which keeps the second quiet.
  testing::internal::CaptureStdout();
  TraceLog(nullptr, 1, TRACE_UT, "lost\n");
  TraceLog(nullptr, 1, TRACE_UT, "lost too\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open log file \"bad|name.txt\"\n");
  EXPECT_EQ(hub()->open_failure_reported, 1);
}

TEST_F(TraceTest, RegressionReopeningWithTheCurrentNameUsesNoFreedText) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  TraceLog(nullptr, 3, TRACE_UT, "first\n");
  // The argument is the hub's own stored name. The new name has to be taken from it before the old
  // text is released, or the call would read freed memory.
  TraceOpenFile(nullptr, hub()->log_file_name, -1, -1);
  EXPECT_STREQ(hub()->log_file_name, kLog);
  EXPECT_NE(Read(std::string(kLog) + ".old").find("first\n"), std::string::npos);
}

TEST_F(TraceTest, CloseReleasesTheNameAndLinesGoToTheConsoleOnly) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  TraceClose(nullptr);
  EXPECT_EQ(hub()->log_file_name, nullptr);
  TraceSetOptions(nullptr, "s1,ts0");
  testing::internal::CaptureStdout();
  TraceLog(nullptr, 3, TRACE_UT, "after close\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "3: Ut: tid " + Tid() + ": after close\n");
  EXPECT_EQ(Read(kLog), "");
}

// --- Buffer mode ------------------------------------------------------------

TEST_F(TraceTest, BufferModeWritesTheFileOnlyAtClose) {
  // A limit of 10 bytes is shorter than a single line, yet nothing rotates: lines kept in the
  // buffer do not count towards bytes_written.
  TraceOpenFile(nullptr, kLog, 10, -1);
  ASSERT_EQ(TraceSetOptions(nullptr, "b"), 0);
  ASSERT_NE(hub()->buffer, nullptr);
  EXPECT_EQ(hub()->buffer_mode, 1);
  TraceLog(nullptr, 3, TRACE_UT, "one\n");
  TraceLog(nullptr, 3, TRACE_UT, "two\n");
  EXPECT_EQ(Read(kLog), "");
  EXPECT_EQ(hub()->bytes_written, 0);
  const std::string p = std::string("[") + kStartText + "] 3: Ut: tid " + Tid() + ": ";
  EXPECT_EQ(std::string(hub()->buffer), p + "one\n" + p + "two\n");
  // The 4 is the length of "one\n" and of "two\n". The closing NUL of the buffer is not counted.
  EXPECT_EQ(hub()->buffer_used, static_cast<int32_t>(2 * (p.size() + 4)));
  TraceClose(nullptr);
  EXPECT_EQ(Read(kLog), p + "one\n" + p + "two\n");
  EXPECT_EQ(hub()->buffer, nullptr);
  EXPECT_EQ(hub()->log_file_name, nullptr);
}

TEST_F(TraceTest, BufferModeWithoutFileNameKeepsNothing) {
  ASSERT_EQ(TraceSetOptions(nullptr, "b"), 0);
  TraceLog(nullptr, 3, TRACE_UT, "nowhere\n");
  // A line with no file to go to is not buffered either, and the buffer stays a valid empty
  // string.
  EXPECT_EQ(hub()->buffer_used, 0);
  EXPECT_STREQ(hub()->buffer, "");
}

TEST_F(TraceTest, BufferRestartsWithTheTruncationMarker) {
  TraceSetOptions(nullptr, "tsf0");
  TraceOpenFile(nullptr, kLog, -1, -1);
  ASSERT_EQ(TraceSetOptions(nullptr, "b"), 0);
  const std::string line = "3: Ut: tid " + Tid() + ": next\n";
  struct Row {
    int32_t used;
    bool restarts;
  };
  // The capacity is 1000000 and 1024 bytes are kept free as a margin. At 998976 used the margin is
  // just met and the line is appended; one byte more makes the buffer start over.
  const Row rows[] = {{998976, false}, {998977, true}};
  for (const Row& r : rows) {
    // The text, its NUL and buffer_used must agree, so all three are set together when the filling
    // is faked.
    std::memset(hub()->buffer, 'x', r.used);
    hub()->buffer[r.used] = '\0';
    hub()->buffer_used = r.used;
    TraceLog(nullptr, 3, TRACE_UT, "next\n");
    if (r.restarts) {
      // A restart throws the old text away instead of writing it to the file. The marker, 39
      // characters long, takes its place, followed by the new line.
      EXPECT_EQ(std::string(hub()->buffer), kMarker + line);
      EXPECT_EQ(hub()->buffer_used, static_cast<int32_t>(39 + line.size()));
    } else {
      EXPECT_EQ(hub()->buffer_used, static_cast<int32_t>(r.used + line.size()));
      EXPECT_EQ(std::string(hub()->buffer + r.used), line);
    }
  }
  EXPECT_EQ(sizeof kMarker - 1, 39u);
  EXPECT_EQ(Read(kLog), "");
  TraceClose(nullptr);
  EXPECT_EQ(Read(kLog), kMarker + line);
}

TEST_F(TraceTest, RegressionOverlongLineIsCutToTheRoomLeftInTheBuffer) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  ASSERT_EQ(TraceSetOptions(nullptr, "b"), 0);
  const int32_t capacity = hub()->buffer_capacity;
  const int32_t used = capacity - 1024;  // at the margin: no restart
  std::memset(hub()->buffer, 'x', used);
  hub()->buffer[used] = '\0';
  hub()->buffer_used = used;
  std::string text(5000, 'q');
  // There are 1024 bytes left, one of them for the NUL, so 1023 characters of the line fit. The
  // cut takes the line end with it, which is why the last character is a 'q'.
  TraceLog(nullptr, 3, TRACE_UT, "%s\n", text.c_str());
  EXPECT_EQ(hub()->buffer_used, capacity - 1);
  EXPECT_EQ(hub()->buffer[capacity - 1], '\0');
  EXPECT_EQ(hub()->buffer[capacity - 2], 'q');
  // A line longer than the whole buffer after a restart.
  std::string huge(2 * capacity, 'z');
  // The buffer is now full, so this call restarts it first. The marker stays whole at the front
  // and the line is cut to the rest.
  TraceLog(nullptr, 3, TRACE_UT, "%s\n", huge.c_str());
  EXPECT_EQ(hub()->buffer_used, capacity - 1);
  EXPECT_EQ(std::string(hub()->buffer, 39), kMarker);
}

TEST_F(TraceTest, RegressionSecondBufferOptionKeepsTheBuffer) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  ASSERT_EQ(TraceSetOptions(nullptr, "b"), 0);
  TraceLog(nullptr, 3, TRACE_UT, "kept\n");
  // A second "b" must neither allocate again nor reset the count, or the lines held so far would
  // be lost before the close.
  char* buffer = hub()->buffer;
  int32_t used = hub()->buffer_used;
  ASSERT_EQ(TraceSetOptions(nullptr, "b,b"), 0);
  EXPECT_EQ(hub()->buffer, buffer);
  EXPECT_EQ(hub()->buffer_used, used);
  TraceClose(nullptr);
  EXPECT_NE(Read(kLog).find("kept\n"), std::string::npos);
}

TEST_F(TraceTest, FlushWritesAndEmptiesTheBuffer) {
  TraceOpenFile(nullptr, kLog, -1, -1);
  ASSERT_EQ(TraceSetOptions(nullptr, "b,tsf0"), 0);
  TraceLog(nullptr, 3, TRACE_NONE, "a\n");
  // Two flushes to the same file must add up: the second appends after the first and does not
  // start the file again.
  TraceFlushBuffer(nullptr);
  TraceLog(nullptr, 3, TRACE_NONE, "b\n");
  TraceFlushBuffer(nullptr);
  const std::string p = "3: tid " + Tid() + ": ";
  EXPECT_EQ(Read(kLog), p + "a\n" + p + "b\n");
  EXPECT_EQ(hub()->buffer_used, 0);

  // A file that cannot be opened: the buffer is emptied all the same.
  TraceOpenFile(nullptr, "bad|name.txt", -1, -1);
  TraceLog(nullptr, 3, TRACE_NONE, "c\n");
  // Shows that the line did reach the buffer; without this the zero after the flush would prove
  // nothing.
  ASSERT_GT(hub()->buffer_used, 0);
  TraceFlushBuffer(nullptr);
  EXPECT_EQ(hub()->buffer_used, 0);
  EXPECT_STREQ(hub()->buffer, "");
}

}  // namespace
