/*
 * Tests the MAPI buffer allocator and the initialise counter. Buffers made by MAPIAllocateMore
 * belong to the chain of a first allocation and go when that one is freed, which the tests observe
 * through the live buffer count. Control functions inject an allocation failure or an initialise
 * result.
 */
#include "platform/mapi_alloc.h"
#include "platform/mapi_alloc_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(MapiAlloc, ChainedBuffersAreFreedWithTheirParent) {
  // Counts are compared with this starting value, so buffers already live in the process do not
  // matter.
  size_t before = MAPIBufferLiveCount();
  void* parent = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(24, &parent));
  void* more[3] = {};
  ASSERT_EQ(S_OK, MAPIAllocateMore(100, parent, &more[0]));
  ASSERT_EQ(S_OK, MAPIAllocateMore(0, parent, &more[1]));
  // A buffer chained to a chained one still goes with the first parent.
  ASSERT_EQ(S_OK, MAPIAllocateMore(8, more[0], &more[2]));
  EXPECT_EQ(before + 4, MAPIBufferLiveCount());
  memset(parent, 1, 24);
  memset(more[0], 2, 100);
  for (void* p : more) EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16) << "payload alignment";

  EXPECT_EQ(0u, MAPIFreeBuffer(more[0]));  // chained: left to the parent
  EXPECT_EQ(before + 4, MAPIBufferLiveCount());
  EXPECT_EQ(0u, MAPIFreeBuffer(parent));
  EXPECT_EQ(before, MAPIBufferLiveCount());
  EXPECT_EQ(0u, MAPIFreeBuffer(nullptr));
}

TEST(MapiAlloc, RefusesMissingArgumentsAndInjectedFailures) {
  size_t before = MAPIBufferLiveCount();
  // A non-null start value shows that the failing call itself clears the output.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateMore(4, nullptr, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateBuffer(4, nullptr));

  // The argument is the number of allocations that still succeed: with 1, the first call works,
  // the second fails and the third works again.
  PlatformFailMapiAllocationAfter(1);
  void* a = nullptr;
  void* b = reinterpret_cast<void*>(1);
  EXPECT_EQ(S_OK, MAPIAllocateBuffer(4, &a));
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, MAPIAllocateMore(4, a, &b));
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(S_OK, MAPIAllocateMore(4, a, &b));  // only one fails
  MAPIFreeBuffer(a);
  EXPECT_EQ(before, MAPIBufferLiveCount());
}

TEST(MapiAlloc, ThreadsChainingToOneParentLoseNothing) {
  size_t before = MAPIBufferLiveCount();
  void* parent = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(1, &parent));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([parent] {
      for (int i = 0; i < 500; ++i) {
        void* more = nullptr;
        ASSERT_EQ(S_OK, MAPIAllocateMore(16, parent, &more));
      }
    });
  for (auto& t : threads) t.join();
  // One parent plus 4 threads times 500 chained buffers makes 2001; a lost link or count under
  // contention would give another number here or after the free.
  EXPECT_EQ(before + 2001, MAPIBufferLiveCount());
  MAPIFreeBuffer(parent);
  EXPECT_EQ(before, MAPIBufferLiveCount());
}

TEST(MapiAlloc, InitializeResultAndBalance) {
  int before = PlatformMapiInitializeCount();
  EXPECT_EQ(S_OK, MAPIInitialize(nullptr));
  EXPECT_EQ(before + 1, PlatformMapiInitializeCount());
  MAPIUninitialize();
  PlatformSetMapiInitializeResult(E_FAIL);
  EXPECT_EQ(E_FAIL, MAPIInitialize(nullptr));
  EXPECT_EQ(before, PlatformMapiInitializeCount());
  // The injected result is process-wide, so it is put back for the tests that follow.
  PlatformSetMapiInitializeResult(S_OK);
}

}  // namespace
