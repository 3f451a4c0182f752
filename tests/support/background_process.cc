/*
 * Forks a child with its stdout on a pipe and lets the parent read its lines, signal it and await
 * its end with deadlines. Start and StartFunction differ only in what they have Fork run in the
 * child. pid_ is positive from a successful Fork until WaitExit or Kill reaps the child, and a new
 * start is refused in that time. The pipe and pending_ outlast the child, so its last lines can be
 * read after WaitExit; the next Fork drops them.
 */
#include "support/background_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Monotonic, so setting the system clock does not move a deadline.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void ChildWriteLine(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  // write may take only part of the text, so the rest is sent in further rounds.
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The sleeper stays in its parent's process group and keeps its stdout open, so a reader of that
// pipe sees no end of output while it sleeps.
pid_t ChildForkSleeper(int seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    sleep(static_cast<unsigned>(seconds));
    _exit(0);
  }
  return pid;
}

BackgroundProcess::~BackgroundProcess() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
}

bool BackgroundProcess::Fork(const std::function<void()>& in_child) {
  if (pid_ > 0) return false;
  int fds[2];
  // The flag keeps both ends out of an executed program; the copy that dup2 puts on stdout does
  // not carry it.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fflush(nullptr);  // nothing of the test's buffers is written twice
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    in_child();
    // Reached when in_child returns, as it does after a failed execv.
    _exit(127);
  }
  setpgid(pid, pid);  // either side may get there first
  // With this end still open in the parent, read would never report the end of the output.
  close(fds[1]);
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = fds[0];
  pending_.clear();
  pid_ = pid;
  return true;
}

bool BackgroundProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return Fork([&] { execv(program.c_str(), argv.data()); });
}

bool BackgroundProcess::StartFunction(const std::function<int()>& body) {
  return Fork([&] { _exit(body()); });
}

bool BackgroundProcess::ReadLine(std::string* line, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      // What follows the newline stays: after "a\nb\n" arrives in one read, the next call returns
      // "b" without polling.
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[512];
    ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The output ended: a last line without its newline still counts.
      close(out_fd_);
      out_fd_ = -1;
      if (pending_.empty()) return false;
      *line = pending_;
      pending_.clear();
      return true;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool BackgroundProcess::Signal(int signal_number) { return pid_ > 0 && kill(pid_, signal_number) == 0; }

bool BackgroundProcess::WaitExit(int timeout_ms, ChildExit* exit) {
  if (pid_ <= 0) return false;
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (exit) {
        exit->exited = WIFEXITED(status);
        exit->code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        exit->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    // Tested after waitpid, so a timeout of 0 still looks once.
    if (NowMs() >= deadline) return false;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void BackgroundProcess::Kill() {
  if (pid_ <= 0) return;
  // The negative number addresses the whole group; the second kill reaches the child itself even
  // outside that group.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}
