// Helpers for tests of the dial-up module, the transport record and the
// connection objects: a platform context in a temporary device root, a
// phone-book entry "Work" on device "Hayes Modem" scripted per test, a
// state record that counts the messages it receives, and the RAS
// connections the stand-in holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop_support.h"
#include "platform/ras.h"
#include "platform/ras_control.h"
#include "platform/tapi.h"

constexpr char kEntry[] = "Work";
constexpr char kDevice[] = "Hayes Modem";

struct RasRow {
  std::string entry;
  std::string device_type;
  RASCONNSTATE state;
};

inline std::vector<RasRow> RasConnections() {
  std::vector<RasRow> rows;
  PlatformRasForEachConnection(
      [](void* context, const RasConnectionInfo& info) {
        static_cast<std::vector<RasRow>*>(context)->push_back({info.entry_name, info.device_type, info.state});
        return true;
      },
      &rows);
  return rows;
}

inline bool HasConnection(const char* entry) {
  for (const RasRow& row : RasConnections())
    if (row.entry == entry) return true;
  return false;
}

class DialupTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    state_record_ = KivRecordNew(&env_);
    ASSERT_NE(nullptr, state_record_);
    state_record_->callback = CountMessage;
    state_record_->user_context = &messages_;
  }
  void TearDown() override {
    KivRecordFree(&env_, state_record_);
    LoopTest::TearDown();
  }

  static int CountMessage(KivEnvironment*, KivRecord* record) {
    static_cast<std::vector<uint32_t>*>(record->user_context)->push_back(record->code);
    return 0;  // the record stays with the test
  }

  void ScriptWork(RasDialOutcome outcome, int64_t error = 0, int64_t dial_ms = 0, int64_t drop_after_ms = 0) {
    RasEntryScript script = {kDevice, "modem", outcome, error, dial_ms, drop_after_ms};
    ASSERT_EQ(ERROR_SUCCESS, PlatformRasScriptEntry(kEntry, script));
  }

  // Runs what is posted (the state record) without waiting for timers.
  void RunPosted() { KivBlock(&env_, 0, nullptr); }

  KivRecord* state_record_ = nullptr;
  std::vector<uint32_t> messages_;
};
