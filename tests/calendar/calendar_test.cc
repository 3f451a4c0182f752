/*
 * Tests a TovCalendar that stays off, even after Enable() has returned 1. The fixture owns the
 * maps, the update list and a fake host, and lends them to the calendar by pointer, so a test can
 * change a map directly and see what the calendar did to it. An empty host_.calls is the proof
 * that nothing was sent or shown. The cases cover notifications, received and queued messages, the
 * sync flags and the map file.
 */
#include "calendar/calendar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/map_test_support.h"
#include "messages/message_classes.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"

namespace {

const WCHAR kApptMapPath[] = u"TovApptMap.bin";
const WCHAR kOwnerMapPath[] = u"TovOwnerApptIdMap.bin";

// A message that counts its own destruction, to see who deletes it.
class CountedMessage : public NuvLUMModifyMessage {
 public:
  // The counter is the test's own variable and must outlive the message, since the destructor
  // writes to it.
  CountedMessage(int type, int* deleted) : NuvLUMModifyMessage(type, 6), deleted_(deleted) {}
  ~CountedMessage() override { ++*deleted_; }

 private:
  int* deleted_;
};

class CalendarTest : public ::testing::Test {
 protected:
  CalendarTest() : owner_map_(kOwnerMapPath) {}

  // Call this once per test: a second call would overwrite calendar_, and TearDown deletes only
  // the last one.
  TovCalendar* Make(int32_t age = 30, uint8_t delete_old = 1) {
    calendar_ = new TovCalendar(nullptr, &host_, &appointments_, &owner_map_, &updates_, kApptMapPath, age, delete_old);
    return calendar_;
  }
  // Runs before the fixture's members are destroyed, so the calendar goes while the maps, list and
  // host it points to still exist. A test that never called Make deletes null, which does nothing.
  void TearDown() override { delete calendar_; }

  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void AddAppointment(uint32_t key, uint32_t object_id) {
    NuvApptInfo v;
    v.object_id = object_id;
    ASSERT_TRUE(appointments_.Add(v, key));
  }

  // Declared first, so the temporary root is there before the other members are built and goes
  // after them.
  TempDeviceRoot root_;
  FakePaldHost host_;
  NuvAppointmentMap appointments_;
  TovOwnerApptIdMap owner_map_;
  NuvLUMAppointmentList updates_;
  TovCalendar* calendar_ = nullptr;
};

TEST_F(CalendarTest, ConstructionKeepsTheSettingsAndStartsIdle) {
  // 45 differs from Make's default of 30, so the check below shows that the argument got through.
  TovCalendar* c = Make(45, 1);
  EXPECT_EQ(c->maximum_calendar_age(), 45);
  EXPECT_EQ(c->delete_old_appointments(), 1);
  EXPECT_EQ(c->enabled(), 0);
  EXPECT_EQ(c->sync_expected(), 0);
  EXPECT_EQ(c->sync_running(), 0);
  EXPECT_EQ(std::u16string(c->map_path()), u"TovApptMap.bin");
  EXPECT_EQ(c->owner_map(), &owner_map_);
  EXPECT_EQ(c->updates(), &updates_);
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(CalendarTest, EnableSucceedsEveryTimeAndDisableFollows) {
  TovCalendar* c = Make();
  EXPECT_EQ(c->Enable(), 1);
  EXPECT_EQ(c->Enable(), 1);
  c->RefreshAppointmentMap();
  c->Disable();
  c->Disable();
  EXPECT_EQ(c->enabled(), 0);
  EXPECT_EQ(c->Enable(), 1);
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(CalendarTest, CalendarMessageTypes) {
  // Trying every number from 0 to 60 also checks the neighbours: 28 is a calendar type that is not
  // taken, 30 is neither.
  for (int type = 0; type <= 60; ++type) {
    bool calendar = type == 27 || type == 28 || type == 29 || type == 35 || type == 46 || type == 47;
    EXPECT_EQ(TovCalendar::IsCalendarMessage(type), calendar) << type;
    EXPECT_EQ(TovCalendar::TakesMessage(type), type == 27 || type == 29) << type;
  }
}

TEST_F(CalendarTest, WhileOffDatabaseNotificationsAreNotClaimed) {
  TovCalendar* c = Make();
  ASSERT_EQ(c->Enable(), 1);
  for (UINT m : {kDbCeoidCreated, kDbCeoidRecordDeleted, kDbCeoidChanged, 0x400u, 0x402u, 0x901u})
    EXPECT_FALSE(c->IsDbEvent(m)) << m;
  // Object 1234 is in the map and 5555 is not, so the two events below try a known and an unknown
  // object.
  AddAppointment(7, 1234);
  c->HandleDbEvent(kDbCeoidChanged, 1234, 99);
  c->HandleDbEvent(kDbCeoidCreated, 5555, 99);
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_EQ(appointments_.Count(), 1);
}

// Every calendar type from the server: result 1, nothing sent or shown.
TEST_F(CalendarTest, WhileOffReceivedCalendarMessagesAreConsumed) {
  TovCalendar* c = Make();
  ASSERT_EQ(c->Enable(), 1);
  for (int type : {27, 28, 29, 35, 46, 47}) {
    int deleted = 0;
    CountedMessage* m = new CountedMessage(type, &deleted);
    EXPECT_EQ(c->HandleLUMMessage(m), 1) << type;
    // Types 27 and 29 are the calendar's after the call, so deleting them here would free them
    // twice.
    if (!TovCalendar::TakesMessage(type)) delete m;
  }
  EXPECT_TRUE(host_.calls.empty());
}

// The caller gives up a NewAppointment or UpdateAppointment; with the
// calendar off nothing else would free it. The others stay the caller's.
TEST_F(CalendarTest, RegressionDisabledCalendarFreesTheMessageItTakes) {
  // Enable is not called here, unlike in the test before, so a calendar never enabled is covered
  // too.
  TovCalendar* c = Make();
  for (int type : {27, 28, 29, 35, 46, 47}) {
    int deleted = 0;
    CountedMessage* m = new CountedMessage(type, &deleted);
    c->HandleLUMMessage(m);
    if (TovCalendar::TakesMessage(type)) {
      EXPECT_EQ(deleted, 1) << type;
    } else {
      EXPECT_EQ(deleted, 0) << type;
      // Must follow the check, because this delete raises the counter itself.
      delete m;
    }
  }
}

TEST_F(CalendarTest, WhileOffQueuedChangesProduceNothing) {
  TovCalendar* c = Make();
  ASSERT_EQ(c->Enable(), 1);
  AddAppointment(-5, 42);
  // This message lives on the stack, so the calendar must not delete it.
  NuvLUMModifyMessage queued(ApptChangeDetected, 6);
  queued.id = 42;
  NuvLUMMessage* out = &queued;  // must come back null
  EXPECT_EQ(c->HandleDeferredEvent(&queued, &out), 1);
  EXPECT_EQ(out, nullptr);
  // Also a type the synchroniser does not queue: consumed while off.
  NuvLUMModifyMessage other(DeleteMail, 6);
  // Set again because the first call left it null; otherwise the null check below would prove
  // nothing.
  out = &other;
  EXPECT_EQ(c->HandleDeferredEvent(&other, &out), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_EQ(appointments_.Count(), 1);
  EXPECT_EQ(appointments_.Find(static_cast<uint32_t>(-5))->deleted, 0);
}

TEST_F(CalendarTest, SyncFlagsThroughPrepareFinishAndCancel) {
  TovCalendar* c = Make();
  c->PrepareCalendarSync();
  EXPECT_EQ(c->sync_expected(), 1);
  EXPECT_EQ(c->sync_running(), 0);
  for (int i = 0; i < TovCalendar::kCounterCount; ++i) EXPECT_EQ(c->counter(static_cast<TovCalendar::Counter>(i)), 0);
  EXPECT_EQ(c->ProgressPosition(), 0);

  // Finished without a running sync changes nothing and hides nothing.
  c->CalendarSyncFinished();
  EXPECT_EQ(c->sync_expected(), 1);
  EXPECT_TRUE(host_.calls.empty());

  // Canceled clears whatever the state.
  c->CalendarSyncCanceled();
  EXPECT_EQ(c->sync_expected(), 0);
  EXPECT_EQ(c->sync_running(), 0);
  c->CalendarSyncCanceled();
  // Two entries for two cancels: the second hides the progress again although both flags were
  // already clear.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"HideProgress", "HideProgress"}));
}

TEST_F(CalendarTest, SentMessagesAreNotCountedWithoutARunningSync) {
  TovCalendar* c = Make();
  // Leaves a sync expected but not running, the state in which sent messages must not move the
  // progress.
  c->PrepareCalendarSync();
  for (int type : {27, 28, 29, 35}) {
    NuvLUMModifyMessage m(type, 6);
    c->CountSentMessage(m);
  }
  EXPECT_EQ(c->ProgressPosition(), 0);
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(CalendarTest, AppointmentMapByObjectId) {
  TovCalendar* c = Make();
  AddAppointment(10, 100);
  // Keys are stored unsigned, so -3 is held as 4294967293 and must come back as that same value.
  AddAppointment(static_cast<uint32_t>(-3), 300);
  AddAppointment(11, 100 + 1);
  uint32_t key = 0;
  ASSERT_TRUE(c->FindAppointmentKey(300, &key));
  EXPECT_EQ(key, static_cast<uint32_t>(-3));
  EXPECT_FALSE(c->FindAppointmentKey(999, &key));

  EXPECT_TRUE(c->RemoveAppointmentByObjectId(300));
  EXPECT_FALSE(c->RemoveAppointmentByObjectId(300));
  EXPECT_FALSE(c->FindAppointmentKey(300, &key));
  EXPECT_EQ(appointments_.Count(), 2);

  ASSERT_TRUE(c->WriteAppointmentMap());
  // A second map filled from the file shows what was written, not what is still in memory.
  NuvAppointmentMap back;
  ASSERT_TRUE(back.ReadMapFile(kApptMapPath));
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.Find(10)->object_id, 100u);
  EXPECT_EQ(back.Find(11)->object_id, 101u);

  // An empty map deletes its file.
  ASSERT_TRUE(c->RemoveAppointmentByObjectId(100));
  ASSERT_TRUE(c->RemoveAppointmentByObjectId(101));
  ASSERT_TRUE(c->WriteAppointmentMap());
  EXPECT_FALSE(HostFileExists(root_.HostPath("TovApptMap.bin")));
}

}  // namespace
