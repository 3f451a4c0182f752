// Runs a program, or a function in a forked child, in the background on the
// device root the test selected (the child inherits TOV_DEVICE_ROOT and the
// process's root), so that a test can talk to it while it runs: read the
// lines it writes to stdout with a deadline, signal it, and wait for its
// exit with a deadline. The child leads a process group of its own; when the
// object goes (the test ends, passed or not) whatever still runs in that
// group is killed by SIGKILL and the child is reaped.
//
//   BackgroundProcess child;
//   ASSERT_TRUE(child.StartFunction([] { ...; ChildWriteLine("ready"); pause(); return 0; }));
//   std::string line;
//   ASSERT_TRUE(child.ReadLine(&line, 5000));
//   child.Signal(SIGTERM);
//   ChildExit exit;
//   ASSERT_TRUE(child.WaitExit(5000, &exit));
//
// A forked function must not use gtest's assertions (they would count in
// the child only): it reports through its lines and its result, the exit
// code. Its stderr is the test's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ChildExit {
  bool exited = false;  // by exit or _exit, with code
  int code = -1;
  int signal = 0;       // the signal that ended it, when not exited
};

class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts program (a path, no shell) with args; false when it could not be
  // forked (a program that cannot be run ends with code 127).
  bool Start(const std::string& program, const std::vector<std::string>& args);
  // Forks and runs body in the child, which ends with _exit(body()).
  bool StartFunction(const std::function<int()>& body);

  // The next line of the child's output, without its newline. False when
  // none came within timeout_ms or the output ended.
  bool ReadLine(std::string* line, int timeout_ms);
  bool Signal(int signal_number);
  // False when the child did not end within timeout_ms (it keeps running).
  bool WaitExit(int timeout_ms, ChildExit* exit);
  // SIGKILL to the child's group, then reaps the child.
  void Kill();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  bool Fork(const std::function<void()>& in_child);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// For a forked function: writes one line to stdout at once (no buffering
// that a later _exit could lose).
void ChildWriteLine(const std::string& line);
// For a forked function: forks a process that only sleeps for seconds (or
// until killed) and returns its pid, -1 when it could not fork.
pid_t ChildForkSleeper(int seconds);
