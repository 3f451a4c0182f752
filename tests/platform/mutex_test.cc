/*
 * Exercises CreateMutexW, WaitForSingleObject and ReleaseMutex between handles, threads and
 * processes that share one device root. Named mutexes are backed by lock files in the root's run
 * folder, so the tests look at the calls' results and also at the files and descriptors behind
 * them. A mutex is recursive for the thread that owns it, so whether it is held is probed from a
 * second thread. The process tests have a child write a line once it has reached the wanted state,
 * and the parent reads that line before it acts. A child must be started after the temporary root
 * is in place, or the two would not meet on the same lock file.
 */
#include "platform/mutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/device_fs.h"
#include "platform/last_error.h"
#include "support/background_process.h"
#include "support/device_root.h"

namespace {

constexpr WCHAR kFileMutex[] = u"Kavro Mail File Mutex";
// The hex of the name's UTF-8 bytes, written out by hand.
constexpr char kFileMutexLock[] = "run/mutex-4b6176726f204d61696c2046696c65204d75746578.lock";
// Upper bound for steps that should finish much sooner; a passing run does not use it up.
constexpr int kDeadlineMs = 10000;

// The last error is preset to 0xDEAD, so an ERROR_SUCCESS read afterwards was written by
// CreateMutexW and is not left over. It is read right after the call, before anything else can
// change it.
HANDLE Create(const WCHAR* name, BOOL owner = FALSE, DWORD* error = nullptr) {
  SetLastError(0xDEAD);
  HANDLE h = CreateMutexW(nullptr, owner, name);
  if (error) *error = GetLastError();
  return h;
}

// What another thread of this process gets from a wait of 0 ms (releasing
// again what it got).
DWORD OtherThreadTries(HANDLE h) {
  // WAIT_FAILED is none of the results the tests expect, so a thread that never stored its result
  // would show up as a failure.
  DWORD result = WAIT_FAILED;
  // A wait in the calling thread would prove nothing: if that thread owns the mutex, the wait just
  // adds a recursion level.
  std::thread t([&] {
    result = WaitForSingleObject(h, 0);
    if (result == WAIT_OBJECT_0) ReleaseMutex(h);
  });
  // The join comes before the read of result, which is a plain variable written by the other
  // thread.
  t.join();
  return result;
}

// Descriptors of this process that name a host path, and whether every one
// of them is closed on exec.
int OpenDescriptorsOf(const std::string& path, bool* all_cloexec) {
  *all_cloexec = true;
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    // One byte of the buffer is kept back for the terminator, because readlink does not write one.
    char link[kHostPathMax];
    std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(fd_path.c_str(), link, sizeof(link) - 1);
    // The "." and ".." entries are no symbolic links, so readlink fails on them and they drop out
    // here.
    if (n <= 0) continue;
    link[n] = 0;
    if (path != link) continue;
    ++count;
    // The entry's name is the descriptor number. A descriptor whose flags cannot be read counts as
    // not closed on exec, so the doubt fails the test.
    int flags = fcntl(atoi(e->d_name), F_GETFD);
    if (flags < 0 || !(flags & FD_CLOEXEC)) *all_cloexec = false;
  }
  closedir(d);
  return count;
}

TEST(Mutex, SecondCreateOfANameOpensTheSameMutex) {
  TempDeviceRoot root;
  DWORD error;
  HANDLE first = Create(kFileMutex, FALSE, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE second = Create(kFileMutex, TRUE, &error);  // owner ignored: it exists
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  // Ownership belongs to the thread and the mutex, not to the handle: the wait goes through first
  // and the release through second.
  ASSERT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(OtherThreadTries(second), WAIT_TIMEOUT) << "one mutex behind both handles";
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_EQ(OtherThreadTries(first), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));

  // Both handles are closed by now, so the same name makes a new mutex and ERROR_ALREADY_EXISTS
  // would mean that state was left behind.
  HANDLE again = Create(kFileMutex, FALSE, &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << "gone with its last handle";
  CloseHandle(again);
}

TEST(Mutex, LockFileIsNamedByTheHexOfTheUtf8NameInAPrivateRunFolder) {
  TempDeviceRoot root;
  // Each expected name is the lower-case hex of the UTF-8 bytes: U+00C4 becomes c3 84 and U+20AC
  // becomes e2 82 ac, which gives c384e282ac. The backslash turns into 5c.
  const struct {
    const WCHAR* name;
    const char* lock;
  } cases[] = {
      {kFileMutex, kFileMutexLock},
      {u"\u00c4\u20ac", "run/mutex-c384e282ac.lock"},  // two and three bytes
      {u"a\\b", "run/mutex-615c62.lock"},                // no separator reaches the host
  };
  for (const auto& c : cases) {
    HANDLE h = Create(c.name);
    ASSERT_NE(h, nullptr);
    struct stat st;
    // The file is looked up while the handle is still open; the test makes no claim about it after
    // CloseHandle.
    EXPECT_EQ(stat(root.HostPath(c.lock).c_str(), &st), 0) << c.lock;
    CloseHandle(h);
  }
  struct stat run;
  ASSERT_EQ(stat(root.HostPath("run").c_str(), &run), 0);
  EXPECT_EQ(run.st_mode & 0777, 0700u);
}

TEST(Mutex, NamesThatCannotNameALockFileAreRefused) {
  TempDeviceRoot root;
  // An ASCII character takes one byte in UTF-8, so this name is exactly at the limit and must
  // still work, while too_long is one byte over it.
  std::u16string longest(kMutexNameMaxBytes, u'x');
  std::u16string too_long(kMutexNameMaxBytes + 1, u'x');
  // The euro sign takes three bytes. With a limit of 100 this would be 34 units but 102 bytes, so
  // a check that counted UTF-16 units would let it through.
  std::u16string too_long_utf8(kMutexNameMaxBytes / 3 + 1, u'\u20ac');  // few units, many bytes
  // A high surrogate followed by 'b' is half a pair and has no UTF-8 form, hence another error
  // than for a long name. The array needs its own closing 0.
  const WCHAR lone_surrogate[] = {u'a', 0xD800, u'b', 0};
  const struct {
    const WCHAR* name;
    DWORD error;
  } refused[] = {
      {too_long.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {too_long_utf8.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {lone_surrogate, ERROR_INVALID_NAME},
  };
  for (const auto& c : refused) {
    DWORD error;
    EXPECT_EQ(Create(c.name, FALSE, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  HANDLE h = Create(longest.c_str());
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
}

TEST(Mutex, RecursiveForItsThreadAndOwnedByNoOther) {
  TempDeviceRoot root;
  HANDLE h = Create(kFileMutex);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  // The owner's second wait succeeds at once even with a timeout of 0 and adds a level, so two
  // releases are needed below.
  ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(OtherThreadTries(h), WAIT_TIMEOUT);

  bool cloexec = false;
  // The descriptor is looked for while the mutex is held, when the lock file has to be open. A
  // result of -1 (no /proc) fails the check too.
  EXPECT_GE(OpenDescriptorsOf(root.HostPath(kFileMutexLock), &cloexec), 1);
  EXPECT_TRUE(cloexec) << "no program the platform starts inherits the lock";

  // Ends as 0 only if the foreign release succeeded. The error is fetched inside the thread,
  // because Win32 keeps the last error per thread.
  DWORD released_by_other = 1;
  std::thread t([&] {
    SetLastError(0);
    released_by_other = ReleaseMutex(h) ? 0 : GetLastError();
  });
  t.join();
  EXPECT_EQ(released_by_other, static_cast<DWORD>(ERROR_NOT_OWNER));

  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_EQ(OtherThreadTries(h), WAIT_TIMEOUT) << "one level is still held";
  EXPECT_TRUE(ReleaseMutex(h));
  EXPECT_EQ(OtherThreadTries(h), WAIT_OBJECT_0);
  // The two waits are now balanced by two releases, so a third must fail with ERROR_NOT_OWNER and
  // not push the count below zero.
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Mutex, InitialOwnerAndFiniteWaits) {
  TempDeviceRoot root;
  // With owner set, the creating thread holds the new mutex without any wait, and one ReleaseMutex
  // gives it up.
  HANDLE h = Create(kFileMutex, TRUE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(OtherThreadTries(h), WAIT_TIMEOUT);

  DWORD waited = WAIT_FAILED;
  std::thread t([&] { waited = WaitForSingleObject(h, 50); });
  t.join();
  EXPECT_EQ(waited, WAIT_TIMEOUT);

  // A finite wait that the owner ends in time gets the mutex.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = WaitForSingleObject(h, kDeadlineMs) == WAIT_OBJECT_0;
    if (got) ReleaseMutex(h);
  });
  // Gives the waiter time to block first. If it starts later it finds the mutex free and still
  // gets it, so the outcome does not hang on this delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ReleaseMutex(h));
  waiter.join();
  EXPECT_TRUE(got);
  CloseHandle(h);
}

TEST(Mutex, UnnamedMutexesAreSeparate) {
  TempDeviceRoot root;
  DWORD error;
  // Both creates must report ERROR_SUCCESS, and a is owned while b is free: if the two shared one
  // mutex, the probe of b below would time out.
  HANDLE a = Create(nullptr, TRUE, &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = Create(u"", FALSE, &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(OtherThreadTries(a), WAIT_TIMEOUT);
  EXPECT_EQ(OtherThreadTries(b), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(a));
  CloseHandle(a);
  CloseHandle(b);
}

// How a child that holds the file mutex stops holding it.
enum class ChildEnd { kReleasesAndLives, kExitsWithoutRelease, kIsKilled };

// gtest builds the fixture, and with it the root, before the test body runs, so the child started
// there shares the parent's root.
class MutexAcrossProcesses : public ::testing::TestWithParam<ChildEnd> {
 protected:
  TempDeviceRoot root_;
};

TEST_P(MutexAcrossProcesses, ChildHoldingTheMutexBlocksTheParentUntilItLetsGo) {
  const ChildEnd end = GetParam();
  BackgroundProcess child;
  // The value returned here becomes the child's exit code. Only the kReleasesAndLives child calls
  // ReleaseMutex; the others leave the lock to end with their process.
  ASSERT_TRUE(child.StartFunction([end] {
    HANDLE h = CreateMutexW(nullptr, FALSE, kFileMutex);
    if (!h || WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 1;
    ChildWriteLine("held");
    usleep(300 * 1000);  // long enough for the parent to be seen waiting
    if (end == ChildEnd::kExitsWithoutRelease) return 0;
    if (end == ChildEnd::kReleasesAndLives && ReleaseMutex(h)) ChildWriteLine("released");
    sleep(30);  // until killed
    return 0;
  }));
  std::string line;
  // Once "held" has arrived the child owns the mutex, so the timeout expected below cannot come
  // from a race with its start.
  ASSERT_TRUE(child.ReadLine(&line, kDeadlineMs));
  ASSERT_EQ(line, "held");

  HANDLE h = Create(kFileMutex);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  std::atomic<bool> done{false};
  DWORD result = WAIT_FAILED;
  // The waiter blocks without a limit, so nothing but the child letting go can end its wait. It
  // sets done last, after result is stored and the mutex is released.
  std::thread waiter([&] {
    result = WaitForSingleObject(h, INFINITE);
    if (result == WAIT_OBJECT_0) ReleaseMutex(h);
    done = true;
  });
  // 100 ms is well inside the 300 ms for which the child keeps the mutex after reporting it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "the parent got a mutex that the child holds";
  if (end == ChildEnd::kIsKilled) child.Signal(SIGKILL);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!done) child.Kill();  // lets the waiter end so that the test can fail cleanly
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);

  ChildExit exit;
  // After a plain release the child must still be running, which shows that the parent got the
  // mutex from the release and not from the child's death.
  if (end == ChildEnd::kReleasesAndLives) {
    EXPECT_TRUE(child.ReadLine(&line, kDeadlineMs));
    EXPECT_EQ(line, "released");
    EXPECT_TRUE(child.running());
  } else {
    ASSERT_TRUE(child.WaitExit(kDeadlineMs, &exit));
    if (end == ChildEnd::kIsKilled) EXPECT_EQ(exit.signal, SIGKILL);
    else EXPECT_EQ(exit.code, 0);
  }
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Ends, MutexAcrossProcesses,
                         ::testing::Values(ChildEnd::kReleasesAndLives, ChildEnd::kExitsWithoutRelease,
                                           ChildEnd::kIsKilled));

TEST(MutexProcesses, OpenInAnotherProcessIsAlreadyThere) {
  TempDeviceRoot root;
  BackgroundProcess child;
  // This child opens the name but never waits on it: the mutex exists without an owner.
  ASSERT_TRUE(child.StartFunction([] {
    if (!CreateMutexW(nullptr, FALSE, kFileMutex)) return 1;
    ChildWriteLine("open");
    sleep(30);
    return 0;
  }));
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line, kDeadlineMs));
  DWORD error;
  HANDLE h = Create(kFileMutex, TRUE, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(OtherThreadTries(h), WAIT_OBJECT_0) << "initial owner is ignored for an existing mutex";
  CloseHandle(h);

  // The parent's handle is closed already, so the child's death takes away the last user of the
  // name and the next create starts afresh.
  child.Kill();
  h = Create(kFileMutex, FALSE, &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << "its last holder is gone";
  CloseHandle(h);
}

TEST(MutexProcesses, ForkedChildDoesNotInheritAHeldLock) {
  TempDeviceRoot root;
  // This process holds it; a child forked now neither owns it nor can take it.
  HANDLE h = Create(kFileMutex, TRUE);
  ASSERT_NE(h, nullptr);
  BackgroundProcess child;
  // Different exit codes tell which check failed. The child has a copy of the handle, but the
  // ownership stays with the parent's thread.
  ASSERT_TRUE(child.StartFunction([h] {
    if (ReleaseMutex(h) || GetLastError() != ERROR_NOT_OWNER) return 1;
    if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) return 2;
    return 0;
  }));
  ChildExit exit;
  ASSERT_TRUE(child.WaitExit(kDeadlineMs, &exit));
  EXPECT_EQ(exit.code, 0);
  // Succeeds only if the child's attempts left the parent's ownership untouched.
  EXPECT_TRUE(ReleaseMutex(h));

  // A holder that forks and dies: its grandchild must not keep the lock.
  // (The child has the name open from this process, so it waits itself.)
  ASSERT_TRUE(child.StartFunction([h] {
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 1;
    // The grandchild's pid goes to the parent, which has to probe it and end it later, as it
    // outlives the child.
    ChildWriteLine(std::to_string(ChildForkSleeper(30)));
    sleep(30);
    return 0;
  }));
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line, kDeadlineMs));
  pid_t grandchild = static_cast<pid_t>(std::stol(line));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.WaitExit(kDeadlineMs, &exit));
  // Signal 0 delivers nothing and just tells whether the process exists. Without this check the
  // next wait could succeed merely because the grandchild had died too.
  EXPECT_EQ(kill(grandchild, 0), 0) << "the grandchild still runs";
  // If the grandchild had kept the lock through an inherited descriptor, this wait would run into
  // its deadline.
  EXPECT_EQ(WaitForSingleObject(h, kDeadlineMs), WAIT_OBJECT_0);
  kill(grandchild, SIGKILL);
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

}  // namespace
