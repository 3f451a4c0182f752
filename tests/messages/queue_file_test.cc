// The queue writer: names by type, the file form, the wait for a new second
// on the real clock, writes that fail or stop midway leave nothing a reader
// would take.
#include "messages/queue_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system.h"
#include "messages/message_classes.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/crash_point_control.h"
#include "platform/device_fs.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "support/background_process.h"
#include "support/device_root.h"
#include "support/queue_files.h"

namespace {

constexpr int kDeadlineMs = 20000;

uint64_t CreationUnits(const std::string& name) {
  HANDLE f = CreateFileW(QueuePath(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, f);
  FILETIME created = {};
  EXPECT_TRUE(GetFileTime(f, &created, nullptr, nullptr));
  CloseHandle(f);
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<NuvLUMModifyMessage> Modify(int type, int32_t id) {
  std::unique_ptr<NuvLUMModifyMessage> m(new NuvLUMModifyMessage(type, kNuvLUMCurrentVersion));
  m->id = id;
  return m;
}

class QueueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\Kavro Mail\\Messages", nullptr));
  }
  void TearDown() override { PlatformSetClockOffsetMs(0); }
  TempDeviceRoot root_;
};

TEST_F(QueueFileTest, FileIsTheMessagesFileFormUnderItsTypesPrefix) {
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, Modify(DeleteMail, 0x01020304).get(), false));
  std::vector<std::string> names = QueueNames(root_);
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(0u, names[0].rfind("tov", 0)) << names[0];
  EXPECT_EQ(".tmp", names[0].substr(names[0].size() - 4));
  // type 2 | mark "LUMm" as a little-endian word | version 6 | id.
  const std::string golden("\x02\x6D\x4D\x55\x4C\x06\x00\x00\x00\x04\x03\x02\x01", 13);
  EXPECT_EQ(golden, HostFile(root_.HostPath("Kavro Mail/Messages/" + names[0])));

  NuvLUMPropertiesMessage settings(UserSetting, kNuvLUMCurrentVersion);
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, &settings, false));
  names = QueueNames(root_);
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ(0u, names[0].rfind("tos", 0)) << "a UserSetting is a \"tos\" file";
}

TEST_F(QueueFileTest, WriteWithoutTheFolderFailsAndLeavesNothing) {
  ASSERT_TRUE(RemoveDirectoryW(u"\\Kavro Mail\\Messages"));
  EXPECT_FALSE(WriteLUMMessageFile(nullptr, Modify(DeleteMail, 1).get(), false));
  EXPECT_TRUE(QueueNames(root_).empty());
}

TEST_F(QueueFileTest, TwoWritesWithTheWaitFlagFallInDifferentSecondsOfTheRealClock) {
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, Modify(DeleteMail, 1).get(), true));
  int64_t first = QueueLastWriteSecond();
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, Modify(DeleteMail, 2).get(), true));
  EXPECT_GT(QueueLastWriteSecond(), first);
  std::vector<std::string> names = QueueNames(root_);
  ASSERT_EQ(2u, names.size());
  std::unique_ptr<NuvLUMMessage> a(ReadQueued(names[0]));
  ASSERT_TRUE(a);
  std::string first_name = static_cast<NuvLUMModifyMessage*>(a.get())->id == 1 ? names[0] : names[1];
  std::string second_name = first_name == names[0] ? names[1] : names[0];
  EXPECT_GE(CreationUnits(second_name) / 10000000, CreationUnits(first_name) / 10000000 + 1)
      << "the second file is created in a later second";
}

TEST_F(QueueFileTest, RegressionWaitComparesTheWholeTimeNotTheSecondsField) {
  // Start just after a second begins, so that a wait for the seconds field
  // to change would last most of a second.
  uint64_t give_up = PlatformMonotonicMs() + 3000;
  for (;;) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t units = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    if (units % 10000000 < 1000000) break;
    ASSERT_LT(PlatformMonotonicMs(), give_up);
    usleep(5000);
  }
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, Modify(DeleteMail, 1).get(), true));
  // A minute later by the clock: the same seconds field, another second.
  PlatformSetClockOffsetMs(60000);
  uint64_t start = PlatformMonotonicMs();
  ASSERT_TRUE(WriteLUMMessageFile(nullptr, Modify(DeleteMail, 2).get(), true));
  EXPECT_LT(PlatformMonotonicMs() - start, 500u);
}

TEST_F(QueueFileTest, LeftoversOfADeadWriterAreRemovedAndWholeFilesKept) {
  auto touch = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root_.HostPath("Kavro Mail/Messages/" + name), std::ios::binary) << bytes;
  };
  touch("tov1A.tmp", "");             // reserved, never renamed over
  touch("~tov1A.tmp", "\x02partial");
  touch("~tos2B.tmp", "");            // its reserved name already gone
  touch("tov3C.tmp", "whole");        // not empty: never taken for a reservation
  touch("~tov3C.tmp", "");
  EXPECT_EQ(3, RemoveQueueLeftovers(nullptr));
  EXPECT_EQ(std::vector<std::string>{"tov3C.tmp"}, QueueNames(root_));
  EXPECT_EQ(0, RemoveQueueLeftovers(nullptr));
}

// The writer run in a child stopped at one durable step (0: not stopped);
// the steps it took, through the steps file.
ChildExit WriteInChild(const TempDeviceRoot& root, uint64_t stop_at, uint64_t* steps) {
  std::string steps_file = root.HostPath("steps.txt");
  BackgroundProcess child;
  EXPECT_TRUE(child.StartFunction([&] {
    if (stop_at) setenv("TOV_CRASH_AT_STEP", std::to_string(stop_at).c_str(), 1);
    setenv("TOV_CRASH_STEPS_FILE", steps_file.c_str(), 1);
    std::unique_ptr<NuvLUMModifyMessage> m = Modify(MarkReadMail, 0x5A5A5A5A);
    return WriteLUMMessageFile(nullptr, m.get(), false) ? 0 : 3;
  }));
  ChildExit exit;
  EXPECT_TRUE(child.WaitExit(kDeadlineMs, &exit));
  if (steps) {
    *steps = 0;
    std::ifstream(steps_file) >> *steps;
  }
  return exit;
}

TEST_F(QueueFileTest, RegressionWriterStoppedAtEachDurableStepLeavesNoFileOrTheWholeFile) {
  uint64_t steps = 0;
  ChildExit clean = WriteInChild(root_, 0, &steps);
  ASSERT_TRUE(clean.exited);
  ASSERT_EQ(0, clean.code);
  ASSERT_GE(steps, 3u) << "commit, rename and folder sync";
  ASSERT_EQ(1u, QueueNames(root_).size());
  DeleteFileW(QueuePath(QueueNames(root_)[0]).c_str());

  for (uint64_t n = 1; n <= steps; ++n) {
    ChildExit stopped = WriteInChild(root_, n, nullptr);
    ASSERT_TRUE(stopped.exited) << n;
    ASSERT_EQ(kPlatformCrashExitCode, stopped.code) << "step " << n;
    // What the reader does under the mutex before it picks a file.
    RemoveQueueLeftovers(nullptr);
    std::vector<std::string> names = QueueNames(root_);
    ASSERT_LE(names.size(), 1u) << "step " << n;
    for (const std::string& name : names) {
      EXPECT_EQ(0u, name.rfind("tov", 0)) << name;
      std::unique_ptr<NuvLUMMessage> m(ReadQueued(name));
      ASSERT_TRUE(m) << "step " << n << ": " << name << " is not whole";
      EXPECT_EQ(MarkReadMail, m->type);
      DeleteFileW(QueuePath(name).c_str());
    }
    // Once the rename is made the file is there.
    if (n == steps) {
      EXPECT_EQ(1u, names.size()) << "stopped at the folder sync, after the rename";
    }
  }
}

}  // namespace
