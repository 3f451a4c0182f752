/*
 * Checks the hub, the context that holds trace settings, the error prefix and a cached tick, along
 * with the error texts and hooks built around it. HubTest opens a trace file under a temporary
 * device root, and the logging test compares that file's text. GetHub returns the built-in hub
 * unless another is linked, and this state outlives a single test, so whatever a test links or
 * sets has to be undone before the next one.
 */
#include "foundation/hub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/time_util.h"
#include "foundation/trace.h"
#include "platform/clock.h"
#include "support/device_root.h"

namespace {

constexpr char kLog[] = "hub.txt";

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceSetDefaults(nullptr);
    TraceSetOptions(nullptr, "tsf0");
    TraceOpenFile(nullptr, kLog, -1, -1);
  }
  // The prefix lives in the hub and not in the fixture; left set, it would show up in the log
  // lines of later tests.
  void TearDown() override {
    GetHub()->error_prefix[0] = '\0';
    TraceClose(nullptr);
    TraceSetDefaults(nullptr);
  }
  // Reads the file while the trace still has it open, so a line counts only once it has reached
  // the file.
  std::string Log() const {
    std::ifstream in(root_.HostPath(kLog), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDeviceRoot root_;
};

std::string Tid() { return std::to_string(static_cast<int>(GetCurrentThreadId())); }

TEST_F(HubTest, ErrorTexts) {
  struct Row {
    int code;
    const char* text;
  };
  const Row rows[] = {
      {2001, "syntax error"},     {2002, ""},
      {2003, "network error"},    {2004, "name not found"},
      {2005, "bad name"},         {2006, "not enough memory"},
      {2007, "error code 2007"},  {2008, "error code 2008"},
      {2009, "error code 2009"},  {2010, "error code 2010"},
      {2011, "error code 2011"},  {2013, "error code 2013"},
      {1999, "error code 1999"},  {0, "error code 0"},
      {-5, "error code -5"},      {3054, "error code 3054"},
      {INT32_MIN, "error code -2147483648"},
  };
  for (const Row& r : rows) EXPECT_STREQ(ErrorText(nullptr, r.code), r.text) << r.code;
}

TEST_F(HubTest, ErrorTextOfOneThreadIsNotOverwrittenByAnother) {
  // Both codes have no text of their own and need one composed with the number. The pointer must
  // still read 2010 after the other thread has composed its text.
  const char* mine = ErrorText(nullptr, 2010);
  std::string theirs;
  std::thread other([&theirs] { theirs = ErrorText(nullptr, 1999); });
  other.join();
  EXPECT_STREQ(mine, "error code 2010");
  EXPECT_EQ(theirs, "error code 1999");
}

TEST_F(HubTest, LogErrorText) {
  // Neither call writes a line. Code 2002 has an empty text, but 0 has one ("error code 0"), so a
  // silent 0 does not follow from the text being empty.
  LogErrorText(nullptr, 0);
  LogErrorText(nullptr, 2002);
  EXPECT_EQ(Log(), "");

  LogErrorText(nullptr, 2004);
  std::strcpy(GetHub()->error_prefix, "TovComms: ");
  LogErrorText(nullptr, 2009);
  EXPECT_EQ(Log(), "2: tid " + Tid() + ": name not found\n2: tid " + Tid() + ": TovComms: error code 2009\n");

  // Level 2: gone when the default level is 1.
  TraceSetLevel(nullptr, -1, 1);
  LogErrorText(nullptr, 2001);
  EXPECT_EQ(Log().find("syntax error"), std::string::npos);
}

TEST_F(HubTest, ReportErrorHooks) {
  struct Row {
    int code;
    uint64_t error_hooks, oom_hooks;
  };
  const Row rows[] = {{0, 0, 0}, {2006, 1, 1}, {2001, 1, 0}, {2002, 1, 0}, {-1, 1, 0}, {3001, 1, 0}};
  for (const Row& r : rows) {
    // The counters run on across tests, so each row compares differences and not totals.
    uint64_t errors = ErrorHookCount(), ooms = OutOfMemoryHookCount();
    EXPECT_EQ(ReportError(r.code), r.code);
    EXPECT_EQ(ErrorHookCount() - errors, r.error_hooks) << r.code;
    EXPECT_EQ(OutOfMemoryHookCount() - ooms, r.oom_hooks) << r.code;
  }
  uint64_t errors = ErrorHookCount(), ooms = OutOfMemoryHookCount();
  // Called directly, the out-of-memory hook also counts as an error, the same pair that code 2006
  // gives through ReportError.
  OutOfMemoryHook();
  EXPECT_EQ(ErrorHookCount() - errors, 1u);
  EXPECT_EQ(OutOfMemoryHookCount() - ooms, 1u);
}

TEST_F(HubTest, LinkedContextHidesTheBuiltInSettings) {
  TraceSetLevel(nullptr, -1, 4);
  TheHub* builtin = GetHub();
  EXPECT_EQ(builtin->initialised, 1);

  static TheHub outside;  // zero, as an outside context starts
  KivTheHub_SetLink(&outside);
  EXPECT_EQ(ResolveHub(), &outside);
  EXPECT_EQ(GetHub(), &outside);
  EXPECT_EQ(outside.initialised, 1);
  // The level 4 set above belongs to the built-in hub; the linked one starts from its own
  // defaults.
  EXPECT_NE(GetHub()->default_level, 4);
  TraceSetDefaults(nullptr);
  TraceSetLevel(nullptr, -1, 7);
  EXPECT_EQ(outside.default_level, 7);
  EXPECT_EQ(builtin->default_level, 4);

  // Unlinked before HubTerm, so that TearDown and later tests reach the built-in hub and not one
  // that has been shut down.
  KivTheHub_SetLink(nullptr);
  EXPECT_EQ(GetHub(), builtin);
  EXPECT_EQ(GetHub()->default_level, 4);
  HubTerm(&outside);
  EXPECT_EQ(outside.initialised, 0);
}

TEST_F(HubTest, TermThenGetInitialisesAfresh) {
  TheHub hub{};
  EXPECT_EQ(HubInit(&hub), 0);
  EXPECT_EQ(hub.initialised, 1);
  EXPECT_EQ(HubInit(&hub), 0);  // a no-op the second time
  HubTerm(&hub);
  EXPECT_EQ(hub.initialised, 0);
  EXPECT_EQ(HubInit(&hub), 0);
  EXPECT_EQ(hub.initialised, 1);
  // Read before the update, so the hub's tick may equal it but must not lie before it.
  uint32_t before = GetTickCount();
  uint32_t tick = HubUpdateTick(&hub);
  EXPECT_EQ(hub.cached_tick, tick);
  EXPECT_FALSE(TickBefore(tick, before));
  HubTerm(&hub);
}

}  // namespace
