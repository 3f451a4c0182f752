// A small writer (a map file and a registry value, rewritten round after
// round) stopped at each durable step of its run in turn: whatever step it
// stopped before, each file holds one whole version, the old or the new,
// and device.db is sound.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "foundation/map_file.h"
#include "platform/crash_point_control.h"
#include "platform/device_db.h"
#include "platform/device_fs.h"
#include "platform/registry.h"
#include "support/background_process.h"
#include "support/device_root.h"

namespace {

constexpr int kRounds = 3;
constexpr int kDeadlineMs = 20000;
const WCHAR kMapPath[] = u"Owners.bin";
const WCHAR kMapTemp[] = u"Owners.bin.tmp";
const WCHAR kKey[] = u"SOFTWARE\\Pellimar\\Quorlin";
const WCHAR kValue[] = u"Round";

// Round r's map holds keys 1..r, each value naming its round, large enough
// to need more than one buffer of the file stream.
std::string ValueOf(int round, uint32_t key) {
  return "round " + std::to_string(round) + " key " + std::to_string(key) + std::string(3000, 'x');
}

// The writer, in a forked child. Round by round: the map file, then the
// registry value.
int WriteRounds() {
  for (int round = 1; round <= kRounds; ++round) {
    NuvMap<NuvCharVector> map;
    for (uint32_t key = 1; key <= static_cast<uint32_t>(round); ++key) {
      NuvCharVector value;
      std::string text = ValueOf(round, key);
      if (!value.Assign(text.data(), static_cast<uint32_t>(text.size())) || !map.Add(value, key)) return 10;
    }
    if (!map.WriteMapFile(kMapPath)) return 11;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return 12;
    DWORD v = static_cast<DWORD>(round);
    LONG rc = RegSetValueExW(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return 13;
  }
  return 0;
}

// The round whose map the file holds whole: 0 when there is none, -1 when
// the file is not one whole round.
int MapRound() {
  if (GetFileAttributesW(kMapPath) == INVALID_FILE_ATTRIBUTES) return 0;
  NuvMap<NuvCharVector> map;
  if (!map.ReadMapFile(kMapPath)) return -1;
  int round = map.Count();
  for (uint32_t key = 1; key <= static_cast<uint32_t>(round); ++key) {
    NuvCharVector* v = map.Find(key);
    if (!v || std::string(v->data(), v->size()) != ValueOf(round, key)) return -1;
  }
  return round;
}

// The round the registry holds: 0 when none; -1 when it is no round.
int RegistryRound() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD v = 0, type = 0, size = sizeof(v);
  LONG rc = RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(v) || v > kRounds) return -1;
  return static_cast<int>(v);
}

std::string IntegrityOfDeviceDb() {
  char path[kHostPathMax];
  if (!DeviceDbPath(path, sizeof(path))) return "no path";
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return result;
}

class CrashWriteTest : public ::testing::Test {
 protected:
  // Back to the state before the writer's first round.
  void Reset() {
    DeleteFileW(kMapPath);
    DeleteFileW(kMapTemp);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    remove(steps_file_.c_str());
  }

  // Runs the writer, stopped at step (0: not stopped).
  ChildExit Run(uint64_t step) {
    BackgroundProcess child;
    ChildExit exit;
    std::string at = std::to_string(step);
    bool started = child.StartFunction([&] {
      // Set in the child, before its first step: the test's own process
      // never runs with a crash step set.
      if (step) setenv("TOV_CRASH_AT_STEP", at.c_str(), 1);
      setenv("TOV_CRASH_STEPS_FILE", steps_file_.c_str(), 1);
      return WriteRounds();
    });
    EXPECT_TRUE(started);
    if (started) {
      EXPECT_TRUE(child.WaitExit(kDeadlineMs, &exit));
    }
    return exit;
  }

  uint64_t StepsRecorded() {
    std::ifstream in(steps_file_);
    uint64_t n = 0;
    in >> n;
    return n;
  }

  TempDeviceRoot root_;
  std::string steps_file_ = root_.HostPath("steps.txt");
};

TEST_F(CrashWriteTest, WriterStoppedAtEachStepLeavesEveryFileWholeOldOrNew) {
  Reset();
  ChildExit clean = Run(0);
  ASSERT_TRUE(clean.exited);
  ASSERT_EQ(clean.code, 0);
  const uint64_t steps = StepsRecorded();
  // Each round: the map's commit, rename and folder sync, and at least the
  // registry's commit.
  ASSERT_GE(steps, static_cast<uint64_t>(4 * kRounds));
  ASSERT_LT(steps, 1000u);
  RecordProperty("steps", static_cast<int>(steps));
  EXPECT_EQ(MapRound(), kRounds);
  EXPECT_EQ(RegistryRound(), kRounds);

  std::set<std::pair<int, int>> states;
  for (uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    Reset();
    ChildExit stopped = Run(n);
    EXPECT_TRUE(stopped.exited);
    EXPECT_EQ(stopped.code, kPlatformCrashExitCode);
    EXPECT_EQ(StepsRecorded(), n - 1);
    int map = MapRound();
    int reg = RegistryRound();
    EXPECT_GE(map, 0) << "map file not whole";
    EXPECT_GE(reg, 0) << "registry value not whole";
    // The registry trails the map by at most the round in progress.
    EXPECT_TRUE(reg == map || reg == map - 1) << "map " << map << ", registry " << reg;
    EXPECT_EQ(IntegrityOfDeviceDb(), "ok");
    states.insert({map, reg});
  }
  // The stops fell between the writes: every state between the two whole
  // ends was met, up to the last write (its own stop is the last step).
  EXPECT_EQ(states.size(), static_cast<size_t>(2 * kRounds)) << "states met";

  Reset();
  ChildExit past_the_end = Run(steps + 1);
  EXPECT_EQ(past_the_end.code, 0);
  EXPECT_EQ(StepsRecorded(), steps);
}

}  // namespace
