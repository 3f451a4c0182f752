/*
 * Drives the platform context's two record lists, posted records and timers, by dispatching one
 * step at a time and comparing which callbacks ran and in what order. Callbacks append a name to
 * one shared log, so a test's expected list grows with each drain. Time is moved by setting the
 * cached tick, so no test waits for a timer. Further tests cover the record's data buffer and the
 * module slots. The sibling tests link several environments into a ring and check that the shared
 * trace log lasts until the last of them is deinitialised.
 */
#include "transport/platform_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/hub.h"
#include "loop_support.h"

namespace {

// Names in the order their callbacks ran. It outlives each fixture object, so SetUp has to clear
// it.
std::vector<std::string> g_ran;

// Notes the record's name (user context) and frees it.
int Note(KivEnvironment* env, KivRecord* record) {
  // The name is copied into a std::string here, so the log does not depend on the record, which is
  // freed below.
  g_ran.push_back(static_cast<const char*>(record->user_context));
  // Read before the free, since the record is gone afterwards. Returning it lets a test choose its
  // callback's result by setting the record's status.
  int status = static_cast<int>(record->status);
  KivRecordFree(env, record);
  return status;
}

// Notes itself, then posts the record held in its extra word.
int NoteAndPost(KivEnvironment* env, KivRecord* record) {
  // The post must come before Note, because Note frees the record that holds the extra word.
  KivPost(env, reinterpret_cast<KivRecord*>(record->extra));
  return Note(env, record);
}

class PlatformContextTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    g_ran.clear();
  }
  // Freeing a listed record unlinks it, so each loop moves the head on until the list is null.
  // This has to happen before the base TearDown deinitialises the environment.
  void TearDown() override {
    // Whatever a test left behind goes, so that ASan sees no leak.
    while (env_.posted) KivRecordFree(&env_, env_.posted);
    while (env_.timers) KivRecordFree(&env_, env_.timers);
    LoopTest::TearDown();
  }

  // The record keeps the name's pointer, so the name must outlive the record; the tests pass
  // string literals. With Note as callback a record frees itself when it runs, and a test frees by
  // hand only what it has taken off a list or never listed.
  KivRecord* Make(const char* name, const void* owner = nullptr, KivRecordCallback callback = Note) {
    KivRecord* r = KivRecordNew(&env_);
    r->user_context = const_cast<char*>(name);
    r->owner = const_cast<void*>(owner);
    r->callback = callback;
    return r;
  }
  // Dispatches until a step runs nothing; returns the names that ran.
  std::vector<std::string> DrainAll() {
    // Starts true so that at least one step is tried. The result is the whole log since it was
    // last cleared, not just what this call ran.
    bool did = true;
    while (did) KivDispatchOne(&env_, &did);
    return g_ran;
  }
  // Walks the circular list once from head and checks each back link on the way. The limit of 1000
  // ends the walk if a damaged ring never returns to its head.
  static int RingLength(const KivRecord* head) {
    if (!head) return 0;
    int n = 0;
    const KivRecord* r = head;
    do {
      ++n;
      EXPECT_EQ(r, r->next->prev);
      r = r->next;
    } while (r != head && n < 1000);
    return n;
  }

  using Names = std::vector<std::string>;
};

TEST_F(PlatformContextTest, PostedRecordsRunInOrderOnePerStep) {
  KivRecord* c = Make("C");
  KivRecord* a = Make("A", nullptr, NoteAndPost);
  // NoteAndPost casts this word back to a record pointer, so it must hold a record that is not yet
  // listed.
  a->extra = reinterpret_cast<uintptr_t>(c);
  KivPost(&env_, a);
  KivPost(&env_, Make("B"));
  EXPECT_EQ(KIV_RECORD_QUEUED, a->state);

  bool did = false;
  EXPECT_FALSE(KivDispatchOne(&env_, &did));
  EXPECT_TRUE(did);
  EXPECT_EQ(Names({"A"}), g_ran);
  // C, posted by A's callback, runs after B.
  EXPECT_EQ(Names({"A", "B", "C"}), DrainAll());
  EXPECT_EQ(nullptr, env_.posted);
}

TEST_F(PlatformContextTest, TimersRunByDueTimeAndEqualTicksInScheduleOrder) {
  SetNow(1000);
  // Due ticks are 1100, 1050 and 1100. T2 goes ahead of T1, while T3 ties with T1 and must stay
  // behind it. At 1049 nothing is due; at 1050 T2 is, so a timer runs on its due tick itself.
  KivScheduleTimer(&env_, Make("T1"), 100);
  KivScheduleTimer(&env_, Make("T2"), 50);
  KivScheduleTimer(&env_, Make("T3"), 100);
  EXPECT_EQ(3, RingLength(env_.timers));
  uint32_t due = 0;
  ASSERT_TRUE(KivEnvironmentNextDue(&env_, &due));
  EXPECT_EQ(1050u, due);

  SetNow(1049);
  EXPECT_TRUE(DrainAll().empty());
  SetNow(1050);
  EXPECT_EQ(Names({"T2"}), DrainAll());
  SetNow(1100);
  EXPECT_EQ(Names({"T2", "T1", "T3"}), DrainAll());
  EXPECT_FALSE(KivEnvironmentNextDue(&env_, &due));
}

TEST_F(PlatformContextTest, TimersOrderAcrossTheTickWrap) {
  // 240 ms before the wrap: one timer falls due 16 ms before it, one 16 ms
  // after; in either scheduling order the earlier runs first.
  for (bool after_first : {false, true}) {
    g_ran.clear();
    // The tick is 2^32 - 240. Adding 224 gives 2^32 - 16, and adding 256 wraps round to 16. A
    // plain unsigned comparison would put 16 first, so the head check below fails unless the order
    // allows for the wrap.
    SetNow(0u - 240u);
    if (after_first) KivScheduleTimer(&env_, Make("after"), 256);
    KivScheduleTimer(&env_, Make("before"), 224);
    if (!after_first) KivScheduleTimer(&env_, Make("after"), 256);
    EXPECT_EQ(0u - 16u, env_.timers->due_tick);

    SetNow(0u - 17u);
    EXPECT_TRUE(DrainAll().empty());
    SetNow(0u - 16u);
    EXPECT_EQ(Names({"before"}), DrainAll());
    SetNow(15);
    EXPECT_EQ(Names({"before"}), DrainAll());
    SetNow(16);
    EXPECT_EQ(Names({"before", "after"}), DrainAll());
  }
}

TEST_F(PlatformContextTest, PostedRecordRunsBeforeADueTimer) {
  SetNow(500);
  // A delay of 0 is due at once, so both records are ready on the first step and the posted one
  // must win.
  KivScheduleTimer(&env_, Make("timer"), 0);
  KivPost(&env_, Make("posted"));
  bool did = false;
  KivDispatchOne(&env_, &did);
  EXPECT_EQ(Names({"posted"}), g_ran);
  KivDispatchOne(&env_, &did);
  EXPECT_TRUE(did);
  EXPECT_EQ(Names({"posted", "timer"}), g_ran);
}

TEST_F(PlatformContextTest, ReschedulingMovesTheTimerAndNeverDuplicatesIt) {
  SetNow(0);
  KivRecord* x = Make("X");
  KivScheduleTimer(&env_, x, 100);
  KivScheduleTimer(&env_, Make("Y"), 50);
  // X moves from due tick 100 to 10, ahead of Y at 50, and then to 70, behind Y. The ring length
  // stays 2 throughout, so the old link is removed each time.
  KivScheduleTimer(&env_, x, 10);
  EXPECT_EQ(2, RingLength(env_.timers));
  EXPECT_EQ(x, env_.timers);
  KivScheduleTimer(&env_, x, 70);
  EXPECT_EQ(2, RingLength(env_.timers));
  SetNow(200);
  EXPECT_EQ(Names({"Y", "X"}), DrainAll());
}

TEST_F(PlatformContextTest, CancelTimerMakesItIdle) {
  SetNow(0);
  KivRecord* t = Make("T");
  KivScheduleTimer(&env_, t, 5);
  KivCancelTimer(&env_, t);
  EXPECT_EQ(KIV_RECORD_IDLE, t->state);
  EXPECT_EQ(nullptr, env_.timers);
  KivCancelTimer(&env_, t);  // idle: nothing happens
  SetNow(100);
  EXPECT_TRUE(DrainAll().empty());
  // Cancelling unlinks the timer without freeing it, so the record is still the test's to free.
  KivRecordFree(&env_, t);
}

TEST_F(PlatformContextTest, CancelOwnerFreesExactlyItsRecordsWithoutRunningThem) {
  int owner = 0, other = 0;
  SetNow(0);
  KivPost(&env_, Make("mine1", &owner));
  KivPost(&env_, Make("theirs1", &other));
  KivPost(&env_, Make("mine2", &owner));
  KivScheduleTimer(&env_, Make("mine-timer", &owner), 5);
  KivScheduleTimer(&env_, Make("theirs-timer", &other), 5);

  // Takes the posted ring from three to one and the timers from two to one. A record unlinked but
  // not freed would be out of TearDown's reach and show up as a leak.
  KivCancelOwner(&env_, &owner);
  EXPECT_EQ(1, RingLength(env_.posted));
  EXPECT_EQ(1, RingLength(env_.timers));
  SetNow(5);
  EXPECT_EQ(Names({"theirs1", "theirs-timer"}), DrainAll());
}

TEST_F(PlatformContextTest, CancelOwnerEmptiesAListWhollyOwned) {
  int owner = 0;
  // Here the list head itself is cancelled, so the head must end as null and not point at a freed
  // record.
  for (const char* n : {"a", "b", "c"}) KivPost(&env_, Make(n, &owner));
  KivCancelOwner(&env_, &owner);
  EXPECT_EQ(nullptr, env_.posted);
}

TEST_F(PlatformContextTest, CancelOwnerWithNullOwnerDoesNothing) {
  // This record's owner is null too, so comparing owners without a null check would cancel it.
  KivPost(&env_, Make("unowned"));
  KivCancelOwner(&env_, nullptr);
  EXPECT_EQ(Names({"unowned"}), DrainAll());
}

TEST_F(PlatformContextTest, PostingAQueuedRecordAgainLinksItOnce) {
  KivRecord* a = Make("A");
  KivPost(&env_, a);
  KivPost(&env_, Make("B"));
  // A keeps its place at the head; a second post does not move it behind B.
  KivPost(&env_, a);
  EXPECT_EQ(2, RingLength(env_.posted));
  EXPECT_EQ(Names({"A", "B"}), DrainAll());
  EXPECT_EQ(1, Count(TraceText(), "KivPost: record is already queued; not posted again"));
}

TEST_F(PlatformContextTest, ARecordIsNeverInBothLists) {
  SetNow(0);
  KivRecord* t = Make("T");
  KivScheduleTimer(&env_, t, 5);
  // The list a record is already in wins: T stays a timer and Q stays posted. At tick 5 both are
  // ready, and Q runs first because posted records go before timers.
  KivPost(&env_, t);
  EXPECT_EQ(nullptr, env_.posted);
  KivRecord* q = Make("Q");
  KivPost(&env_, q);
  KivScheduleTimer(&env_, q, 5);
  EXPECT_EQ(1, RingLength(env_.timers));
  EXPECT_EQ(1, RingLength(env_.posted));
  SetNow(5);
  EXPECT_EQ(Names({"Q", "T"}), DrainAll());
}

TEST_F(PlatformContextTest, FreeingAListedRecordUnlinksIt) {
  SetNow(0);
  KivRecord* a = Make("A");
  KivRecord* t = Make("T");
  KivPost(&env_, a);
  KivPost(&env_, Make("B"));
  KivScheduleTimer(&env_, t, 1);
  KivRecordFree(&env_, a);
  KivRecordFree(&env_, t);
  KivRecordFree(&env_, nullptr);
  SetNow(10);
  EXPECT_EQ(Names({"B"}), DrainAll());
}

TEST_F(PlatformContextTest, CallbackFailuresAreLoggedExcept2002) {
  KivRecord* oom = Make("oom");
  oom->status = KIV_E_NO_MEMORY;
  KivRecord* failed = Make("failed");
  failed->status = KIV_E_FAILED;
  KivPost(&env_, oom);
  KivPost(&env_, failed);
  DrainAll();
  std::string log = TraceText();
  EXPECT_EQ(1, Count(log, "not enough memory\n"));
  EXPECT_NE(std::string::npos, log.find("2: tid"));
  // One newline in the whole log means that the KIV_E_FAILED callback added no line.
  EXPECT_EQ(1, Count(log, "\n"));
}

TEST_F(PlatformContextTest, DefaultCallbackFreesTheRecord) {
  KivRecord* r = KivRecordNew(&env_);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(KIV_RECORD_IDLE, r->state);
  EXPECT_EQ(KivRecordDefaultCallback, r->callback);
  EXPECT_EQ(0u, r->code);
  EXPECT_EQ(nullptr, r->data);
  KivPost(&env_, r);
  bool did = false;
  KivDispatchOne(&env_, &did);  // ASan reports a leak if it was not freed
  EXPECT_TRUE(did);
}

TEST_F(PlatformContextTest, ReserveKeepsUnreadBytesAtTheirOffsets) {
  KivRecord* r = Make("r");
  ASSERT_EQ(0, KivRecordReserve(&env_, r, 8));
  EXPECT_EQ(8, r->capacity);
  EXPECT_EQ(0, r->read_offset);
  EXPECT_EQ(0, r->end_offset);
  std::memcpy(r->data, "abcdefgh", 8);
  // Three bytes count as read, leaving the five bytes "defgh" unread. Growing to 64 must keep them
  // at offset 3, so that offsets held by a caller stay valid.
  r->read_offset = 3;
  r->end_offset = 8;

  uint8_t* before = r->data;
  ASSERT_EQ(0, KivRecordReserve(&env_, r, 6));  // fits: untouched
  EXPECT_EQ(before, r->data);

  ASSERT_EQ(0, KivRecordReserve(&env_, r, 64));
  EXPECT_EQ(64, r->capacity);
  EXPECT_EQ(3, r->read_offset);
  EXPECT_EQ(8, r->end_offset);
  EXPECT_EQ("defgh", std::string(reinterpret_cast<char*>(r->data) + 3, 5));
  KivRecordFree(&env_, r);
}

TEST_F(PlatformContextTest, ModuleSlots) {
  int module = 0;
  KivSetModule(&env_, 6, &module);
  EXPECT_EQ(&module, KivGetModule(&env_, 6));
  EXPECT_EQ(nullptr, KivGetModule(&env_, 9));
  // Slot numbers 20 and -1 are out of range: the set is dropped and the get gives null, the same
  // answer as for the empty slot 9.
  KivSetModule(&env_, 20, &module);
  EXPECT_EQ(nullptr, KivGetModule(&env_, 20));
  EXPECT_EQ(nullptr, KivGetModule(&env_, -1));
  KivSetModule(&env_, 6, nullptr);
}

// Siblings: rings of environments sharing one program.
class SiblingTest : public LoopTest {};

TEST_F(SiblingTest, RingsFormAndFallApart) {
  EXPECT_TRUE(KivEnvironmentIsStandalone(&env_));
  EXPECT_EQ(1, env_.use_count);
  KivEnvironment b, c;
  ASSERT_EQ(0, KivEnvironmentInit(&b, &env_, 1));
  EXPECT_FALSE(KivEnvironmentIsStandalone(&env_));
  EXPECT_EQ(&b, env_.next_sibling);
  EXPECT_EQ(&env_, b.next_sibling);
  // Inserting before env_ in a ring puts c at the tail, so three environments link up in the order
  // they were initialised.
  ASSERT_EQ(0, KivEnvironmentInit(&c, &env_, 2));
  // Inserted before the sibling given: env_ -> b -> c -> env_.
  EXPECT_EQ(&c, b.next_sibling);
  EXPECT_EQ(&env_, c.next_sibling);
  EXPECT_EQ(&c, env_.prev_sibling);

  KivEnvironmentDeinit(&b);
  EXPECT_EQ(0, b.use_count);
  EXPECT_EQ(&c, env_.next_sibling);
  EXPECT_EQ(&env_, c.prev_sibling);
  KivEnvironmentDeinit(&c);
  EXPECT_TRUE(KivEnvironmentIsStandalone(&env_));
  EXPECT_EQ(nullptr, env_.prev_sibling);
}

TEST_F(SiblingTest, ASecondEnvironmentKeepsTheTraceSettingsAndTheLogOpen) {
  TraceSetLevel(&env_, TRACE_TIC, 7);
  KivEnvironment b;
  ASSERT_EQ(0, KivEnvironmentInit(&b, &env_, 1));
  EXPECT_EQ(7, GetHub(&env_)->category_levels[TRACE_TIC]);
  EXPECT_EQ(2, GetHub(&env_)->default_level);
  // b leaves while env_ remains, so the log must stay open and keep both levels, 7 for the
  // category and 2 as default.
  KivEnvironmentDeinit(&b);
  EXPECT_NE(nullptr, GetHub(&env_)->log_file_name);
  LogErrorText(&env_, KIV_E_NO_MEMORY);
  EXPECT_EQ(1, Count(TraceText(), "not enough memory"));
}

TEST_F(SiblingTest, TheLastEnvironmentClosesTheLog) {
  KivEnvironment b;
  ASSERT_EQ(0, KivEnvironmentInit(&b, &env_, 1));
  KivEnvironmentDeinit(&env_);  // b is left standalone
  EXPECT_TRUE(KivEnvironmentIsStandalone(&b));
  EXPECT_NE(nullptr, GetHub(&b)->log_file_name);
  KivEnvironmentDeinit(&b);
  // No environment is left to reach the hub through, so it is resolved directly.
  EXPECT_EQ(nullptr, ResolveHub()->log_file_name);
  EXPECT_EQ(0, ResolveHub()->initialised);
  // The fixture deinitialises env_ again; give it a fresh one.
  ASSERT_EQ(0, KivEnvironmentInit(&env_, nullptr, 0));
}

TEST_F(SiblingTest, MailCloseSessionWritesItsLine) {
  TraceSetLevel(&env_, TRACE_EMAILPROTO, 5);
  KivMailCloseSession(&env_);
  EXPECT_EQ(1, Count(TraceText(), "EmailProto: tid "));
  EXPECT_EQ(1, Count(TraceText(), "KivMailCloseSession: Unsupported platform\n"));
}

}  // namespace
