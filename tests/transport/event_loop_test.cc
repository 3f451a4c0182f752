/*
 * Runs slices of the event loop against a fake network wait and a tick the tests control, then
 * checks which records ran, in what order, and how long each wait was asked to be. Record
 * callbacks append their names to g_ran, while FakeWait notes each wait in the FakeNetwork behind
 * g_net, moves the tick and may post more work. The fixture ties these together before a test and
 * frees leftover records after it. Only one test lets the real tick run.
 */
#include "transport/event_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/time_util.h"
#include "loop_support.h"

namespace {

// Names of the records in the order they ran. Global because record callbacks are plain functions;
// SetUp clears it.
std::vector<std::string> g_ran;

// The record belongs to the callback once it runs, so it is freed here, after its name has been
// read.
int Note(KivEnvironment* env, KivRecord* record) {
  g_ran.push_back(static_cast<const char*>(record->user_context));
  KivRecordFree(env, record);
  return 0;
}

// An unblock only counts while a slice is running, so it has to come from inside a callback.
int NoteAndUnblock(KivEnvironment* env, KivRecord* record) {
  KivUnblock(env);
  return Note(env, record);
}

// Notes itself with the tick it ran at and checks it was due.
int NoteDue(KivEnvironment* env, KivRecord* record) {
  EXPECT_FALSE(TickBefore(KivNow(env), record->due_tick)) << static_cast<const char*>(record->user_context);
  // These tests use a non-zero code to mark the record that ends the loop.
  if (record->code) KivUnblock(env);
  return Note(env, record);
}

// The name is stored as a pointer, not copied, so it has to outlive the record. The callers pass
// literals.
KivRecord* Make(KivEnvironment* env, const char* name, KivRecordCallback callback = Note) {
  KivRecord* r = KivRecordNew(env);
  r->user_context = const_cast<char*>(name);
  r->callback = callback;
  return r;
}

// A stand-in for the network wait: notes each call and its wait, moves the
// tick on (by the wait, as a sleep would, or by a fixed step) and may post.
// The tick stands still otherwise, so what a slice does never depends on
// how fast the test runs.
struct FakeNetwork {
  int polls = 0;
  std::vector<uint32_t> waits;
  uint32_t step_ms = 0;
  bool sleep = false;
  std::function<void(KivEnvironment*)> on_poll;
  uint32_t tick = 0;

  // The sum wraps at 2^32 like a real tick, which the wrap test relies on.
  void Advance(uint32_t ms) {
    tick += ms;
    PlatformFreezeTick(&tick);
  }
};
FakeNetwork* g_net = nullptr;

// The tick moves before on_poll runs, so work posted there arrives at the time the wait ended.
int FakeWait(KivEnvironment* env, uint32_t wait_ms) {
  g_net->polls++;
  g_net->waits.push_back(wait_ms);
  g_net->Advance(g_net->sleep ? wait_ms : g_net->step_ms);
  if (g_net->on_poll) g_net->on_poll(env);
  return 0;
}

class EventLoopTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    g_ran.clear();
    g_net = &net_;
    StartTickAt(GetTickCount());
    // Goes in only after g_net is set, because FakeWait uses it without a check.
    env_.wait_function = FakeWait;
    TraceSetLevel(&env_, TRACE_JORV_SCHED, 6);
  }
  void TearDown() override {
    while (env_.posted) KivRecordFree(&env_, env_.posted);
    while (env_.timers) KivRecordFree(&env_, env_.timers);
    g_net = nullptr;
    // The frozen tick lives in net_, so the real one is put back before the fixture goes away.
    PlatformFreezeTick(nullptr);
    LoopTest::TearDown();
  }
  // Holds the tick at `tick` until the fake network moves it.
  void StartTickAt(uint32_t tick) {
    // The hub is updated as well, so that a timer scheduled before the first slice counts from
    // this tick.
    net_.tick = tick;
    PlatformFreezeTick(&net_.tick);
    HubUpdateTick(GetHub(&env_));
  }

  using Names = std::vector<std::string>;
  FakeNetwork net_;
};

TEST_F(EventLoopTest, ZeroTimeoutRunsTwoDispatchCyclesAndOnePoll) {
  KivPost(&env_, Make(&env_, "before"));
  net_.on_poll = [](KivEnvironment* env) { KivPost(env, Make(env, "from-poll")); };
  bool did = false;
  EXPECT_EQ(0, KivBlock(&env_, 0, &did));
  EXPECT_TRUE(did);
  EXPECT_EQ(1, net_.polls);
  EXPECT_EQ(std::vector<uint32_t>{0}, net_.waits);
  // "before" runs in the first dispatch, the single poll posts "from-poll", and the second
  // dispatch still runs it although the time was up from the start.
  EXPECT_EQ(Names({"before", "from-poll"}), g_ran);
  EXPECT_EQ(KIV_BLOCK_IDLE, env_.block_state);
}

TEST_F(EventLoopTest, SliceLogLines) {
  KivBlock(&env_, 0, nullptr);
  std::string log = TraceText();
  EXPECT_EQ(1, Count(log, "Block: begin   (0ms)\n"));
  EXPECT_EQ(1, Count(log, "Block: timeout (+"));
}

TEST_F(EventLoopTest, UnblockEndsTheSliceRightAfterItsRecord) {
  KivPost(&env_, Make(&env_, "A", NoteAndUnblock));
  KivPost(&env_, Make(&env_, "B"));
  bool did = false;
  EXPECT_EQ(0, KivBlock(&env_, 5000, &did));
  EXPECT_TRUE(did);
  EXPECT_EQ(Names({"A"}), g_ran);
  // The unblock takes effect before the next record and before any poll, so B stays posted.
  EXPECT_EQ(0, net_.polls);
  EXPECT_EQ(KIV_BLOCK_IDLE, env_.block_state);
  EXPECT_EQ(1, Count(TraceText(), "Block: unblock (took:"));
  // B waits for the next slice.
  KivBlock(&env_, 0, nullptr);
  EXPECT_EQ(Names({"A", "B"}), g_ran);
}

TEST_F(EventLoopTest, UnblockOutsideARunningLoopIsLost) {
  EXPECT_EQ(0, KivUnblock(&env_));
  EXPECT_EQ(KIV_BLOCK_IDLE, env_.block_state);
  KivBlock(&env_, 0, nullptr);
  // A remembered unblock would have ended this slice before its poll.
  EXPECT_EQ(1, net_.polls);
}

TEST_F(EventLoopTest, NegativeTimeoutIsRefusedWithoutRunning) {
  KivPost(&env_, Make(&env_, "A"));
  // The smallest and the largest value with the top bit set, which are negative when read as
  // signed.
  for (uint32_t timeout : {0x80000000u, 0xFFFFFFFFu}) {
    bool did = true;
    EXPECT_EQ(KIV_E_PARAMETER, KivBlock(&env_, timeout, &did));
    EXPECT_FALSE(did);
  }
  EXPECT_EQ(KIV_E_PARAMETER, KivBlockEx(&env_, 0x80000000u, true, 1, 0, nullptr));
  EXPECT_TRUE(g_ran.empty());
  EXPECT_EQ(0, net_.polls);
  // One line from KivBlock and one from KivBlockEx, which refuses the value even when told to run
  // forever.
  EXPECT_EQ(2, Count(TraceText(), "KivBlock called with a 'negative' timeout (0x80000000); this is a parameter error.\n"));
  EXPECT_EQ(1, Count(TraceText(), "(0xffffffff)"));
}

TEST_F(EventLoopTest, ABusySliceStopsOnceTheDeadlinePasses) {
  // Every poll produces work and moves the clock 100 ms: a 250 ms slice
  // polls at +0, +100 and +200 and stops after dispatching at +300.
  net_.step_ms = 100;
  int posted = 0;
  net_.on_poll = [&posted](KivEnvironment* env) {
    ++posted;
    KivPost(env, Make(env, "work"));
  };
  StartTickAt(1000);
  bool did = false;
  EXPECT_EQ(0, KivBlock(&env_, 250, &did));
  EXPECT_TRUE(did);
  EXPECT_EQ(3, net_.polls);
  // The first poll asks for no wait either, although nothing is posted yet and the whole 250 ms
  // are left.
  EXPECT_EQ(std::vector<uint32_t>({0, 0, 0}), net_.waits);
  EXPECT_EQ(3, static_cast<int>(g_ran.size()));
}

TEST_F(EventLoopTest, WithoutPollFlagTheLoopRunsOnUntilTwoIdleCycles) {
  // Flags 0: waits up to the deadline, and past it keeps going while the
  // last two cycles did something.
  net_.step_ms = 100;
  net_.on_poll = [this](KivEnvironment* env) {
    if (net_.polls <= 4) KivPost(env, Make(env, "work"));
  };
  StartTickAt(5000);
  EXPECT_EQ(0, KivBlockEx(&env_, 250, false, 1, 0, nullptr));
  EXPECT_EQ(6, net_.polls);
  // The first waits are the time left at +0, +100 and +200; from +300 on the deadline has passed
  // and they are 0. Polls 1 to 4 post work, polls 5 and 6 do not, and those two idle cycles end
  // the loop.
  EXPECT_EQ(std::vector<uint32_t>({250, 150, 50, 0, 0, 0}), net_.waits);
  EXPECT_EQ(4, static_cast<int>(g_ran.size()));
}

TEST_F(EventLoopTest, ForeverWaitsForTheNextTimerUntilUnblocked) {
  net_.sleep = true;
  StartTickAt(100000);
  KivRecord* t = Make(&env_, "timer", NoteDue);
  t->code = 1;  // unblocks
  KivScheduleTimer(&env_, t, 300);
  bool did = false;
  EXPECT_EQ(0, KivBlockEx(&env_, 0, true, 1, 0, &did));
  EXPECT_TRUE(did);
  EXPECT_EQ(Names({"timer"}), g_ran);
  // One wait of just the timer's delay: the fake sleep moves the tick by 300, and the timer is
  // due.
  EXPECT_EQ(std::vector<uint32_t>{300}, net_.waits);
}

TEST_F(EventLoopTest, ForeverWithoutTimerWaitsUpToTheHorizon) {
  net_.sleep = true;
  net_.on_poll = [](KivEnvironment* env) { KivPost(env, Make(env, "stop", NoteAndUnblock)); };
  EXPECT_EQ(0, KivBlockEx(&env_, 0, true, 1, 0, nullptr));
  EXPECT_EQ(std::vector<uint32_t>{kKivBlockHorizonMs}, net_.waits);
  // Without a timer the next due time is simply now plus the horizon.
  EXPECT_EQ(KivNow(&env_) + kKivBlockHorizonMs, KivNextDue(&env_));
}

TEST_F(EventLoopTest, TimersFireInDueOrderAcrossTheTickWrap) {
  net_.sleep = true;
  // 100 ticks before the wrap, so the timers fall due at 4294967246 (before-wrap), 20, 50 and 300.
  // A plain comparison of the numbers would run before-wrap last.
  StartTickAt(0u - 100u);
  KivScheduleTimer(&env_, Make(&env_, "after-wrap", NoteDue), 150);
  KivScheduleTimer(&env_, Make(&env_, "before-wrap", NoteDue), 50);
  KivRecord* last = Make(&env_, "last", NoteDue);
  last->code = 1;
  KivScheduleTimer(&env_, last, 400);
  KivScheduleTimer(&env_, Make(&env_, "just-after", NoteDue), 120);
  EXPECT_EQ(0, KivBlockEx(&env_, 0, true, 1, 0, nullptr));
  EXPECT_EQ(Names({"before-wrap", "just-after", "after-wrap", "last"}), g_ran);
  EXPECT_LT(KivNow(&env_), 1000u);  // the tick did wrap
}

TEST_F(EventLoopTest, WithoutNetworkTheSliceSpinsUntilItsTimeout) {
  PlatformFreezeTick(nullptr);  // the real tick ends the slice
  // With no wait function nothing would move a frozen tick, and the slice would not end.
  env_.wait_function = nullptr;
  const uint64_t start = PlatformMonotonicMs();
  bool did = true;
  EXPECT_EQ(0, KivBlock(&env_, 5, &did));
  EXPECT_FALSE(did);
  // One millisecond less than the timeout, as the tick and this clock need not change at the same
  // instant.
  EXPECT_GE(PlatformMonotonicMs() - start, 4u);
}

TEST_F(EventLoopTest, SiblingRecordsRunAndTheirTimersCount) {
  KivEnvironment b;
  ASSERT_EQ(0, KivEnvironmentInit(&b, &env_, 1));
  KivPost(&b, Make(&b, "in-b"));
  KivPost(&env_, Make(&env_, "in-a"));
  KivScheduleTimer(&b, Make(&b, "b-timer"), 70);
  // The sibling's timer counts for env_ too, or env_ would sleep past it.
  EXPECT_EQ(KivNow(&env_) + 70, KivNextDue(&env_));
  KivBlock(&env_, 0, nullptr);
  // env_'s record runs first although the sibling's was posted before it.
  EXPECT_EQ(Names({"in-a", "in-b"}), g_ran);
  while (b.timers) KivRecordFree(&b, b.timers);
  KivEnvironmentDeinit(&b);
}

}  // namespace
