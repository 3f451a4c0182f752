// A function run in a forked child on the test's device root: it writes
// lines to the fd it is given, the test reads them with a deadline, and the
// child is killed and reaped when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/clock.h"

class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int(int out)>& fn) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      _exit(fn(p[1]));
    }
    close(p[1]);
    fd_ = p[0];
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }

  // The child's next line (without its newline); false at its end or after
  // timeout_ms.
  bool ReadLine(std::string* line, int timeout_ms = 5000) {
    const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
      size_t at = buffer_.find('\n');
      if (at != std::string::npos) {
        *line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return true;
      }
      uint64_t now = PlatformMonotonicMs();
      if (fd_ < 0 || now >= end) return false;
      pollfd fd{fd_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(end - now)) <= 0) continue;
      char buf[256];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // The next line must be expected.
  bool Expect(const std::string& expected, int timeout_ms = 5000) {
    std::string line;
    if (!ReadLine(&line, timeout_ms)) return false;
    seen_ = line;
    return line == expected;
  }
  const std::string& seen() const { return seen_; }

  // The child's exit code; -1 when it did not exit within timeout_ms (or
  // was killed by a signal).
  int Wait(int timeout_ms = 5000) {
    const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
    while (pid_ > 0 && !reaped_) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (PlatformMonotonicMs() >= end) return -1;
      usleep(2000);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string buffer_;
  std::string seen_;
};

// printf to a child's line fd.
inline void Say(int fd, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string text = std::string(line) + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
  }
}
