/*
 * Checks the table that turns objects into HANDLE numbers. A test opens a Probe under one of two
 * kinds, then acquires, waits on, releases and closes it through the number. The kind's callbacks
 * count closes and answer waits, so the tests can tell when the table called them. Stale, foreign
 * and malformed numbers must be refused with ERROR_INVALID_HANDLE, and an object in use must
 * outlast its CloseHandle.
 */
#include "platform/handle.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "support/device_root.h"

namespace {

struct Probe {
  int closed = 0;
};

// Counts instead of freeing, as the probe is a member of the fixture; a missing or doubled close
// shows up as a wrong number.
void CloseProbe(void* object) { ++static_cast<Probe*>(object)->closed; }
// The answer depends on the timeout, which proves that the caller's value reaches the kind's wait
// function.
DWORD WaitProbe(void*, DWORD timeout_ms) { return timeout_ms == 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0; }

const PlatformHandleKind kProbeKind = {"probe", CloseProbe, WaitProbe};
// Shares the close function with the probe kind, so a refusal between the two must come from the
// kind itself.
const PlatformHandleKind kOtherKind = {"other", CloseProbe, nullptr};

class HandleTable : public ::testing::Test {
 protected:
  TempDeviceRoot root_;
  Probe probe_;
};

TEST_F(HandleTable, HandlesAreCheckedNumbersOfOneKind) {
  HANDLE h = PlatformHandleOpen(kProbeKind, &probe_);
  ASSERT_NE(h, nullptr);
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  EXPECT_EQ(v & 1u, 1u) << "odd, never a window handle";
  EXPECT_LT(v, uintptr_t{1} << 30);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);

  EXPECT_EQ(PlatformHandleAcquire(h, kProbeKind), &probe_);
  // Balances the successful acquire above; without it the CloseHandle below would leave closed at
  // 0.
  PlatformHandleRelease(h);
  // Clearing the error first makes sure the code read afterwards was set by the call under test.
  SetLastError(0);
  EXPECT_EQ(PlatformHandleAcquire(h, kOtherKind), nullptr) << "a probe is no other";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(probe_.closed, 1);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h)) << "closed twice";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(probe_.closed, 1);
  EXPECT_EQ(PlatformHandleAcquire(h, kProbeKind), nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
}

TEST_F(HandleTable, NumbersThatNameNoOpenHandleAreRefused) {
  HANDLE open = PlatformHandleOpen(kProbeKind, &probe_);
  ASSERT_NE(open, nullptr);
  uintptr_t v = reinterpret_cast<uintptr_t>(open);
  // Most entries are derived from the open handle's own number by changing one bit, so they test
  // the check on that bit rather than an empty slot.
  const HANDLE cases[] = {
      nullptr,
      INVALID_HANDLE_VALUE,
      reinterpret_cast<HANDLE>(v + 1),                      // even: a window's kind of number
      reinterpret_cast<HANDLE>(v ^ (uintptr_t{1} << 14)),   // the slot with another generation
      reinterpret_cast<HANDLE>(v | (uintptr_t{1} << 31)),   // beyond the table's numbers
      reinterpret_cast<HANDLE>(uintptr_t{3}),               // generation 0 is never given
  };
  for (HANDLE h : cases) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h)) << reinterpret_cast<uintptr_t>(h);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  }
  // The refused closes must not have reached the open probe, which is still closable by its real
  // number.
  EXPECT_EQ(probe_.closed, 0);
  EXPECT_TRUE(CloseHandle(open));
}

TEST_F(HandleTable, ObjectInUseIsClosedWhenItsLastUserReleasesIt) {
  HANDLE h = PlatformHandleOpen(kProbeKind, &probe_);
  ASSERT_EQ(PlatformHandleAcquire(h, kProbeKind), &probe_);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(probe_.closed, 0) << "still in use";
  EXPECT_EQ(PlatformHandleAcquire(h, kProbeKind), nullptr) << "but no longer open";
  PlatformHandleRelease(h);
  EXPECT_EQ(probe_.closed, 1);
  PlatformHandleRelease(h);  // one release too many changes nothing
  EXPECT_EQ(probe_.closed, 1);
}

TEST_F(HandleTable, KindWithoutWaitCannotBeWaitedOn) {
  HANDLE h = PlatformHandleOpen(kOtherKind, &probe_);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(h));
  // A null object gets no handle, since a null result from acquire has to mean refusal.
  EXPECT_EQ(PlatformHandleOpen(kOtherKind, nullptr), nullptr);
}

}  // namespace
