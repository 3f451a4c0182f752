/*
 * Starts real programs through CreateProcessW and ShellExecuteExW and follows them by handle: exit
 * codes, waits, opening by pid and termination. The test program reports what it sees as one line
 * in TestProg.log, which the tests split into fields and compare with their own view of the root
 * and the clock. Further cases cover how a program is looked up, which error a failed start gives,
 * and device programs that count as started and ended though nothing runs. Each started process
 * gives its caller handles that must be closed.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "installed_root.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/device_fs.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/process.h"

namespace {

const char16_t kProgram[] = u"\\Windows\\TovTestProg.exe";

class Processes : public InstalledRoot {
 protected:
  // The offsets hold for the whole process, so left in place they would shift the clock for the
  // tests that follow.
  void TearDown() override {
    PlatformSetClockOffsetMs(0);
    PlatformSetTickOffset(0);
  }

  // The exit code once the process has ended (at most 10 s).
  DWORD WaitForExit(HANDLE process) {
    uint64_t deadline = PlatformMonotonicMs() + 10000;
    // Gives back STILL_ACTIVE if the process outlives the deadline, so a hang shows as a wrong
    // exit code and does not block the run.
    DWORD code = STILL_ACTIVE;
    while (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE && PlatformMonotonicMs() < deadline)
      usleep(10000);
    return code;
  }

  // A failed start is only recorded here, so the caller has to check hProcess before using it.
  PROCESS_INFORMATION Start(const char16_t* command_line) {
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(kProgram, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi))
        << GetLastError();
    return pi;
  }

  // Takes the structure by const reference, so the caller's copy keeps the old handle values after
  // they are closed; one test uses them to check stale handles.
  void Close(const PROCESS_INFORMATION& pi) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
};

TEST_F(Processes, StartedProgramSeesTheSameRootAndClockAndItsExitCodeIsRead) {
  const int64_t kTenDays = 10LL * 24 * 3600 * 1000;
  PlatformSetClockOffsetMs(kTenDays);
  // Sets the tick count to 0xFFFF0000, which is 65,536 ms before a 32-bit count starts again at 0.
  PlatformSetTickOffset(0xFFFF0000u - static_cast<DWORD>(PlatformMonotonicMs()));  // just before the wrap
  PROCESS_INFORMATION pi = Start(u"exit 5");
  ASSERT_NE(nullptr, pi.hProcess);
  EXPECT_NE(0u, pi.dwProcessId);
  EXPECT_EQ(5u, WaitForExit(pi.hProcess));
  Close(pi);

  std::vector<std::string> lines = Lines("TestProg.log");
  ASSERT_EQ(1u, lines.size());
  std::vector<std::string> f = Fields(lines[0]);
  ASSERT_EQ(5u, f.size()) << lines[0];
  EXPECT_EQ("exit 5", f[0]);
  EXPECT_EQ(root_.path(), f[1]);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The difference of the unsigned values is cast to signed, so a child clock that is ahead gives
  // a negative gap. Dividing by 10,000 turns units of 100 ns into milliseconds.
  int64_t clock_gap = static_cast<int64_t>(FileTimeToU64(now) - std::stoull(f[2])) / 10000;
  // One minute allows for a slow start, while a child that had missed the ten-day offset would be
  // 864,000,000 ms away.
  EXPECT_LT(llabs(clock_gap), 60000) << "the child's clock is " << clock_gap << " ms away";
  // Unsigned subtraction stays right across the wrap: 0x10 minus 0xFFFFFFF0 gives 0x20.
  DWORD tick_gap = GetTickCount() - static_cast<DWORD>(std::stoul(f[3]));
  EXPECT_LT(tick_gap, 60000u);
  EXPECT_EQ("\\Windows\\TovTestProg.exe", f[4]);
}

TEST_F(Processes, RunningProcessIsStillActiveOpenedByPidAndTerminated) {
  PROCESS_INFORMATION pi = Start(u"sleep");
  ASSERT_NE(nullptr, pi.hProcess);
  // The log line shows that the program is really running, not just created.
  WaitForLines("TestProg.log", 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(STILL_ACTIVE, code);

  HANDLE opened = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pi.dwProcessId);
  ASSERT_NE(nullptr, opened);
  WCHAR path[MAX_PATH];
  // The process handle is passed where a module handle is expected, and the result is the device
  // path of that process's program.
  ASSERT_NE(0u, GetModuleFileNameW(reinterpret_cast<HMODULE>(opened), path, MAX_PATH));
  EXPECT_EQ(std::u16string(kProgram), std::u16string(path));
  EXPECT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(STILL_ACTIVE, code);

  // A short wait on a running process must time out; after the termination the same handle becomes
  // signalled.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(pi.hProcess, 50));
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 3));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
  EXPECT_EQ(3u, WaitForExit(pi.hProcess));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 10000));
  // Through the handle opened by pid the test asks only that the process has ended, while the
  // creator's handle must give the exact code 3.
  EXPECT_NE(STILL_ACTIVE, WaitForExit(opened));
  // The process the handle was opened for is gone: nothing is killed.
  EXPECT_FALSE(TerminateProcess(opened, 1));
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
  CloseHandle(opened);
  Close(pi);
  // pi still holds the closed handle values, and they must be refused, not looked up.
  EXPECT_FALSE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(pi.hThread, 0));
}

TEST_F(Processes, MissingOrNonExecutableProgramsFail) {
  // An empty file with the right ending exists but is no program, hence another error than for a
  // missing file.
  FILE* f = DeviceFopen("\\Windows\\text.exe", "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  struct Case {
    const char16_t* program;
    DWORD error;
  } cases[] = {
      {u"\\Windows\\missing.exe", ERROR_FILE_NOT_FOUND},
      {u"\\Windows\\text.exe", ERROR_BAD_EXE_FORMAT},
      {u"\\Windows", ERROR_FILE_NOT_FOUND},
      {u"..\\x.exe", ERROR_INVALID_NAME},
  };
  // A folder is reported like a missing file, and a path that climbs out with ".." is refused as a
  // name.
  for (const Case& c : cases) {
    PROCESS_INFORMATION pi;
    EXPECT_FALSE(CreateProcessW(c.program, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(c.error, GetLastError());
  }
  // 0x7FFFFFF0 is 2,147,483,632, far above the largest pid Linux hands out, so no process can have
  // it.
  EXPECT_EQ(nullptr, OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFFFFF0u));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(Processes, BareProgramNameIsLookedUpInTheRootThenInWindows) {
  PROCESS_INFORMATION pi;
  // The name differs in case from the installed file, so the lookup must ignore case as well as
  // add the folder.
  ASSERT_TRUE(CreateProcessW(u"tovtestprog.EXE", u"exit 9", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(9u, WaitForExit(pi.hProcess));
  Close(pi);
  FILE* f = DeviceFopen("\\TovTestProg.exe", "w");  // a file of that name in the root is no program
  ASSERT_NE(nullptr, f);
  fclose(f);
  // The search stops at the file in the root, though it cannot run. Falling through to "\Windows"
  // would have started the real program.
  EXPECT_FALSE(CreateProcessW(u"TovTestProg.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_EXE_FORMAT), GetLastError());
}

TEST_F(Processes, DeviceProgramsWithoutStandInSucceedAsEndedProcesses) {
  PROCESS_INFORMATION pi;
  // No program runs for this name, yet the caller gets a handle that behaves like a process that
  // ended with code 0.
  ASSERT_TRUE(CreateProcessW(u"tmail.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(0u, WaitForExit(pi.hProcess));
  Close(pi);
  ASSERT_TRUE(CreateProcessW(u"\\Windows\\ctlpnl.exe", u"tovcplwce.cpl,0,0", nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, nullptr, &pi));
  Close(pi);

  SHELLEXECUTEINFO info = {};
  info.cbSize = sizeof(info);
  // Without this flag ShellExecuteExW does not hand back a process handle, and there would be
  // nothing to wait for.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"peghelp.exe";
  info.lpParameters = u"quorlinhelp.htm#Main_Contents";
  info.lpDirectory = u"\\Windows";
  ASSERT_TRUE(ShellExecuteExW(&info));
  ASSERT_NE(nullptr, info.hProcess);
  EXPECT_EQ(0u, WaitForExit(info.hProcess));
  CloseHandle(info.hProcess);

  // A bare name of a real program is found in "\Windows" and started.
  info.lpFile = u"TovTestProg.exe";
  info.lpParameters = u"exit 4";
  info.lpDirectory = nullptr;
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(4u, WaitForExit(info.hProcess));
  CloseHandle(info.hProcess);

  // An unknown name is an error; the success without a running program is for particular device
  // programs.
  info.fMask = 0;
  info.lpFile = u"nothere.exe";
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(Processes, LaunchWithoutStandInIsJournalledWithTheSecretMasked) {
  SHELLEXECUTEINFO info = {};
  info.cbSize = sizeof(info);
  info.lpFile = u"https://provider.example/quorlinlite/startPage.do?ac=SECRET1234CODE";
  ASSERT_TRUE(ShellExecuteExW(&info));
  std::string out;
  int rc = Tool("ui journal", &out);
  // Exit code 2 is taken to mean that the build has no journal, so the test is skipped and not
  // failed.
  if (rc == 2) GTEST_SKIP() << "no UI journal in this build";
  ASSERT_EQ(0, rc);
  EXPECT_NE(std::string::npos, out.find("launch")) << out;
  // The page name must stay readable while the value of the ac parameter must not appear, so
  // masking the whole address would fail as well.
  EXPECT_NE(std::string::npos, out.find("startPage.do")) << out;
  EXPECT_EQ(std::string::npos, out.find("SECRET1234CODE")) << out;
}

}  // namespace
