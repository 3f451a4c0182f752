// The test peer and the loopback demo as programs: an idle loop sleeps in
// the network wait, and a run ends on SIGTERM or at --seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/device_root.h"

namespace {

const char kKey[] = "000102030405060708090a0b0c0d0e0f";

struct Child {
  pid_t pid = -1;
  uint64_t started_ms = 0;
};

struct Outcome {
  bool exited = false;
  int code = -1;
  uint64_t wall_ms = 0;
  uint64_t cpu_ms = 0;  // user and system
};

// Starts a program with stdout into a file.
Child Spawn(const std::string& program, std::vector<std::string> args, const std::string& out_path) {
  Child run;
  run.started_ms = PlatformMonotonicMs();
  run.pid = fork();
  if (run.pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return run;
}

// Waits up to timeout_ms for the program to end; kills it after that.
Outcome Finish(const Child& run, int timeout_ms) {
  Outcome o;
  const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t got = wait4(run.pid, &status, WNOHANG, &usage);
    if (got == run.pid) {
      o.wall_ms = PlatformMonotonicMs() - run.started_ms;
      o.exited = WIFEXITED(status);
      o.code = o.exited ? WEXITSTATUS(status) : -1;
      o.cpu_ms = static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                 static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
      return o;
    }
    if (got < 0 || PlatformMonotonicMs() > end) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      return o;
    }
    usleep(10000);
  }
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TestPeerProgram, RegressionIdlePeerSleepsAndStopsOnSigterm) {
  TempDeviceRoot root;
  const std::string out = root.HostPath("peer.out");
  Child run = Spawn(TESTPEER_PATH, {"--peer", "device@hand", "--key", kKey}, out);
  ASSERT_GT(run.pid, 0);
  usleep(1500 * 1000);
  ASSERT_EQ(0, kill(run.pid, SIGTERM));
  const uint64_t signalled = PlatformMonotonicMs();
  Outcome o = Finish(run, 5000);
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(0, o.code);
  EXPECT_LT(PlatformMonotonicMs() - signalled, 2000u);
  // A loop on a zero-wait slice keeps a core busy the whole time.
  EXPECT_LT(o.cpu_ms * 4, o.wall_ms) << o.cpu_ms << " ms of CPU in " << o.wall_ms << " ms";
  EXPECT_NE(std::string::npos, FileText(out).find("\"event\":\"listening\""));
}

TEST(TestPeerProgram, RegressionSecondsEndAnIdlePeerThatSlept) {
  TempDeviceRoot root;
  Child run = Spawn(TESTPEER_PATH, {"--peer", "device@hand", "--key", kKey, "--seconds", "1"}, root.HostPath("peer.out"));
  ASSERT_GT(run.pid, 0);
  Outcome o = Finish(run, 6000);
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(0, o.code);
  EXPECT_GE(o.wall_ms, 900u);
  EXPECT_LT(o.cpu_ms * 4, o.wall_ms) << o.cpu_ms << " ms of CPU in " << o.wall_ms << " ms";
}

// atoi and strtoul took "abc" as 0 (a free port, a run without end), "-1"
// as a wrapped sequence and "8080x" as 8080.
TEST(TestPeerProgram, RegressionMalformedNumbersAreRefused) {
  TempDeviceRoot root;
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "abc"}, {"--port", "8080x"}, {"--port", "70000"},       {"--seq", "-1"},
      {"--seq", "4294967296"}, {"--seq", "0x10"}, {"--seconds", "abc"}, {"--seconds", "99999999999999999999"}};
  for (const std::vector<std::string>& extra : cases) {
    SCOPED_TRACE(extra[0] + " " + extra[1]);
    std::vector<std::string> args = {"--peer", "device@hand", "--key", kKey};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = Finish(Spawn(TESTPEER_PATH, args, root.HostPath("peer.out")), 5000);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(2, o.code);
  }
  // The demo's limit: "-1" wrapped the end time, "abc" was 0, a typo was ignored.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--seconds", "-1"}, {"--seconds", "abc"}, {"--seconds", "0"}, {"--secs", "5"}, {"--seconds"}}) {
    SCOPED_TRACE(args[0]);
    Outcome o = Finish(Spawn(LOOPBACK_DEMO_PATH, args, root.HostPath("demo.out")), 5000);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(2, o.code);
  }
}

TEST(LoopbackDemoProgram, RegressionExchangeFinishesWithoutSpinning) {
  TempDeviceRoot root;
  const std::string out = root.HostPath("demo.out");
  Child run = Spawn(LOOPBACK_DEMO_PATH, {"--seconds", "20"}, out);
  ASSERT_GT(run.pid, 0);
  Outcome o = Finish(run, 30000);
  ASSERT_TRUE(o.exited);
  EXPECT_EQ(0, o.code);
  const std::string text = FileText(out);
  EXPECT_NE(std::string::npos, text.find("\"finished\":true")) << text;
  EXPECT_LT(o.cpu_ms * 2, o.wall_ms) << o.cpu_ms << " ms of CPU in " << o.wall_ms << " ms";
}

}  // namespace
