// The test helper that runs other processes: lines with deadlines, signals,
// exits, and no process left behind.
#include "support/background_process.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/device_root.h"

namespace {

TEST(BackgroundProcess, LinesSignalsAndExits) {
  TempDeviceRoot root;
  BackgroundProcess child;
  ASSERT_TRUE(child.StartFunction([] {
    ChildWriteLine(std::string("root ") + getenv("TOV_DEVICE_ROOT"));
    // Written straight to the descriptor, so the bytes arrive without a flush. With no newline
    // they must not count as a line while the child still runs.
    ssize_t n = write(STDOUT_FILENO, "partial", 7);
    (void)n;
    sleep(30);
    return 0;
  }));
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line, 10000));
  EXPECT_EQ(line, "root " + root.path());
  EXPECT_FALSE(child.ReadLine(&line, 50)) << "no whole line within the deadline";
  EXPECT_FALSE(child.WaitExit(20, nullptr)) << "still running";
  ASSERT_TRUE(child.Signal(SIGTERM));
  ChildExit exit;
  ASSERT_TRUE(child.WaitExit(10000, &exit));
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.signal, SIGTERM);
  // The timed-out read above did not lose "partial"; it is handed out once the output has ended.
  ASSERT_TRUE(child.ReadLine(&line, 10000)) << "the last line without its newline";
  EXPECT_EQ(line, "partial");
  EXPECT_FALSE(child.ReadLine(&line, 10000)) << "the output ended";

  // The same object is started again after its first child was reaped, so the ended output and old
  // exit state must not carry over.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo started; exit 3"}));
  ASSERT_TRUE(child.ReadLine(&line, 10000));
  EXPECT_EQ(line, "started");
  ASSERT_TRUE(child.WaitExit(10000, &exit));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 3);
}

TEST(BackgroundProcess, WhatStillRunsAtTheEndIsKilled) {
  TempDeviceRoot root;
  pid_t child_pid = -1;
  pid_t grandchild = -1;
  {
    // The inner scope ends while both processes still sleep, so the destructor has to stop them.
    BackgroundProcess child;
    ASSERT_TRUE(child.StartFunction([] {
      ChildWriteLine(std::to_string(ChildForkSleeper(30)));
      sleep(30);
      return 0;
    }));
    child_pid = child.pid();
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, 10000));
    grandchild = static_cast<pid_t>(std::stol(line));
  }
  // Signal 0 only asks whether the process exists. A zombie would still be found, so -1 shows that
  // it was also waited for.
  EXPECT_EQ(kill(child_pid, 0), -1) << "reaped";
  // The grandchild was killed with its group; it may linger as a zombie of
  // init until reaped, so its state is read rather than signalled.
  for (int i = 0; i < 500; ++i) {
    std::string stat_path = "/proc/" + std::to_string(grandchild) + "/stat";
    FILE* f = fopen(stat_path.c_str(), "r");
    if (!f) break;
    char state = 0;
    int ignored_pid;
    char name[64];
    // The stat line begins with pid, name in parentheses and state letter; %63s leaves room for
    // the NUL in name.
    bool zombie = fscanf(f, "%d %63s %c", &ignored_pid, name, &state) == 3 && state == 'Z';
    fclose(f);
    if (zombie) break;
    usleep(2000);
    // Reached after 500 tries of 2 ms, about one second.
    if (i == 499) ADD_FAILURE() << "grandchild " << grandchild << " still runs";
  }
}

}  // namespace
