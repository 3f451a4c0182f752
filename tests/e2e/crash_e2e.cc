// The whole exchange stopped at one durable step of the controller after
// another: a clean run counts its steps (TOV_CRASH_STEPS_FILE); each case
// runs the exchange again on a fresh device with TOV_CRASH_AT_STEP at its
// point, restarts the controller on the same root after the crash, and
// demands what a clean run leaves: every pushed mail in the Inbox once,
// the Outbox mail at the peer and in Sent Items once, the user's read and
// delete at the peer, device.db whole and every map file read to its end.
//
// CI runs kPoints cases spread evenly over the steps; with
// TOV_E2E_CRASH_ALL=1 case k also takes every step k + n * kPoints, so the
// cases together stop at every step.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_device.h"

namespace {

constexpr int kPoints = 40;
constexpr int kPhaseMs = 30000;

const char kScript[] = "push mail 101 First\npush mail 102 Second\npush mail 103 Third\n";
const char* const kMapFiles[] = {"TovMap.bin", "TovSent.bin", "TovFolderMap.bin", "TovApptMap.bin",
                                 "TovOwnerApptIdMap.bin"};

struct Outcome {
  int crashes = 0;               // exits at the crash point
  std::vector<int> other_exits;  // exits that were not asked for (code, or 1000 + signal)
  bool finished = false;
  std::string failure;           // the phase that did not finish in time
};

bool Contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// Restarts a controller that stopped at its crash point (without the point).
std::function<void()> Restarter(E2eDevice& device, Outcome* o) {
  return [&device, o] {
    ChildExit exit;
    if (!device.ControllerEnded(&exit)) return;
    if (exit.exited && exit.code == kE2eCrashExit) ++o->crashes;
    else o->other_exits.push_back(exit.exited ? exit.code : 1000 + exit.signal);
    device.StartController();
  };
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// The exchange on a prepared device. An empty crash_at is the clean run.
void Exchange(E2eDevice& device, const std::string& crash_at, const std::string& steps_file, Outcome* o) {
  ASSERT_TRUE(device.Prepare());
  ASSERT_TRUE(device.StartPeer(kScript));
  ASSERT_TRUE(device.Provision());
  ASSERT_EQ(0, device.Tool("mail compose Outbox --to bob@example.org --subject 'Outbox one' --body 'Sent once.'"));
  ASSERT_TRUE(device.StartController(crash_at, steps_file));
  const std::function<void()> restart = Restarter(device, o);

  // The pushed mails in (all acknowledged, so none is a stop's leftover that
  // the next start takes out), the Outbox mail out.
  if (!device.WaitFor(
          [&] {
            if (device.PeerCount({"\"event\":\"no_more_data_sent\""}) == 0) return false;
            const std::vector<std::string> inbox = device.Subjects("Inbox");
            return Contains(inbox, "First") && Contains(inbox, "Second") && Contains(inbox, "Third") &&
                   device.PeerReceived("SendMail", "\"subject\":\"Outbox one\"") >= 1;
          },
          kPhaseMs, restart)) {
    o->failure = "pushed mails and the Outbox mail";
    return;
  }

  // The person reads one mail and deletes another.
  const std::string first = device.EntryOf("Inbox", "First");
  const std::string second = device.EntryOf("Inbox", "Second");
  ASSERT_EQ(0, device.Tool("mail read " + first));
  ASSERT_NE(2, device.Tool("queue read " + first));  // 1: queued, but no controller took the notice
  ASSERT_EQ(0, device.Tool("mail delete " + second));
  ASSERT_NE(2, device.Tool("queue delete " + second));
  if (!device.WaitFor(
          [&] {
            return device.PeerReceived("MarkReadMail", "\"id\":101") >= 1 &&
                   device.PeerReceived("DeleteMail", "\"id\":102") >= 1 && Contains(device.Subjects("Sent Items"), "Outbox one") &&
                   device.List("Outbox").empty();
          },
          kPhaseMs, restart)) {
    o->failure = "the read, the delete and Sent Items";
    return;
  }

  // The orderly stop; a crash on the way out is restarted and stopped again.
  for (int attempt = 0; attempt < 3 && !o->finished; ++attempt) {
    ChildExit exit;
    if (!device.controller_running()) restart();
    ASSERT_TRUE(device.WaitFor([&] { return device.HasControllerWindow(); }, kPhaseMs, restart));
    ASSERT_TRUE(device.StopController(&exit));
    if (exit.exited && exit.code == kE2eCrashExit) {
      ++o->crashes;
      device.StartController();
      continue;
    }
    if (!exit.exited || exit.code != 0) o->other_exits.push_back(exit.exited ? exit.code : 1000 + exit.signal);
    o->finished = true;
  }
}

// What every run must leave, crashed or not.
void CheckWhatIsLeft(E2eDevice& device, const Outcome& o) {
  EXPECT_EQ("", o.failure) << device.PeerLog();
  EXPECT_TRUE(o.finished);
  EXPECT_TRUE(o.other_exits.empty()) << "first unasked exit: " << (o.other_exits.empty() ? 0 : o.other_exits[0]);
  EXPECT_EQ((std::vector<std::string>{"First", "Third"}), device.Subjects("Inbox"));
  EXPECT_EQ(std::vector<std::string>{"Second"}, device.Subjects("Deleted Items"));
  EXPECT_EQ(std::vector<std::string>{"Outbox one"}, device.Subjects("Sent Items"));
  EXPECT_TRUE(device.List("Outbox").empty());
  EXPECT_GE(device.PeerReceived("SendMail", "\"subject\":\"Outbox one\""), 1);
  EXPECT_GE(device.PeerReceived("MarkReadMail", "\"id\":101"), 1);
  EXPECT_GE(device.PeerReceived("DeleteMail", "\"id\":102"), 1);
  std::string out;
  EXPECT_EQ(0, device.Tool("db check", &out)) << out;
  for (const char* name : kMapFiles) {
    if (!FileExists(device.root().HostPath(std::string("Kavro Mail/") + name))) continue;
    EXPECT_EQ(0, device.Tool(std::string("map check 'Kavro Mail\\") + name + "'", &out)) << out;
  }
}

int ReadSteps(const std::string& path) {
  std::ifstream f(path);
  int steps = 0;
  f >> steps;
  return steps;
}

class CrashTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashTest, ExchangeStoppedAtADurableStepEndsAsACleanRunDoes) {
  // The clean run, which counts the steps.
  int steps = 0;
  {
    TempDeviceRoot root;
    E2eDevice device(root);
    Outcome clean;
    const std::string steps_file = root.HostPath("crash-steps.txt");
    Exchange(device, "", steps_file, &clean);
    CheckWhatIsLeft(device, clean);
    EXPECT_EQ(0, clean.crashes);
    steps = ReadSteps(steps_file);
    ASSERT_GT(steps, kPoints) << "a clean run takes more durable steps than there are cases";
  }
  std::vector<int> points = {1 + GetParam() * (steps - 1) / (kPoints - 1)};
  const char* all = getenv("TOV_E2E_CRASH_ALL");
  if (all && std::string(all) == "1") {
    points.clear();
    for (int n = 1 + GetParam(); n <= steps; n += kPoints) points.push_back(n);
  }
  for (int n : points) {
    SCOPED_TRACE("stopped at step " + std::to_string(n) + " of " + std::to_string(steps));
    TempDeviceRoot root;
    E2eDevice device(root);
    Outcome o;
    Exchange(device, std::to_string(n), "", &o);
    std::printf("stopped at step %d of %d: %d crash exit(s), %d start(s)\n", n, steps, o.crashes,
                device.controller_starts());
    CheckWhatIsLeft(device, o);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Points, CrashTest, ::testing::Range(0, kPoints));

}  // namespace
