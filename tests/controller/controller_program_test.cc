// TovController as a program on a temporary device root: start-up, the
// single-instance rule, the start-up failures, the two ways it is ended,
// and a fatal fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "controller/provisioning.h"
#include "controller_support.h"
#include "platform/crash_point_control.h"
#include "platform/last_error.h"
#include "platform/notify.h"
#include "platform/window.h"
#include "support/background_process.h"
#include "support/device_root.h"
#include "support/test_window.h"
#include "support/tool_runner.h"
#include "../platform/forked_child.h"

using namespace controller_test;

namespace {

constexpr int kStartMs = 10000;
constexpr int kEndMs = 10000;

const char kVersionLine[] = "PALD Version 26.5(4201)";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The window comes first in the start-up; the time-change registration is
// among its last steps.
bool WaitForStartupEnd() {
  for (int waited = 0; waited < kStartMs; waited += 20) {
    if (TimedEventsOf("TovCtrlHelper.exe") == 1) {
      // The registration comes a few steps before the end; the window
      // answers only once the message loop runs.
      HWND window = FindWindowW(u"TOVARINAPP", u"Kavro Mail");
      SetLastError(0);
      SendMessageW(window, 0, 0, 0);
      return window && GetLastError() == 0;
    }
    usleep(20000);
  }
  return false;
}

class ControllerProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(InstallPrograms(root_)); }

  void Start() { ASSERT_TRUE(child_.Start(TOVCONTROLLER_PATH, {"/BACKGROUND"})); }

  ChildExit WaitEnd() {
    ChildExit exit;
    EXPECT_TRUE(child_.WaitExit(kEndMs, &exit));
    return exit;
  }

  // A provisioned device with its mail store, and the power driver stand-in
  // as "\Windows\TOVPWR.DLL".
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(MakeMailStore());
    ASSERT_NO_FATAL_FAILURE(WriteProductKey());
    ASSERT_EQ(0, link(root_.HostPath("Windows/TovPwrTest.dll").c_str(), root_.HostPath("Windows/TOVPWR.DLL").c_str()));
  }

  // Started, its window found, then ended by SIGTERM or by the close
  // message from the device tool; what every orderly end
  // leaves: exit 0, the last log line, nothing registered.
  void RunAndEnd(bool by_signal) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NE(nullptr, WaitForControllerWindow(kStartMs));
    ASSERT_TRUE(WaitForStartupEnd());
    if (by_signal)
      EXPECT_TRUE(child_.Signal(SIGTERM));
    else
      EXPECT_EQ(0, RunProgram(TOVDEVICE_PATH, "post WM_NUV_CLOSE_MSG 0 0"));
    ChildExit exit = WaitEnd();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(0, exit.code);
    const std::string log = ControllerLog(root_);
    EXPECT_TRUE(Has(log, "Tov - quitting")) << log;
    EXPECT_EQ(0, TimedEventsOf("TovCtrlHelper.exe"));
    // The loop ended with the window, so there is none to withdraw from the
    // driver: it is closed and deregistered.
    const std::string driver = ReadHostFile(root_.HostPath("PowerDriver.log"));
    EXPECT_EQ("init\nopen\nioctl 3 4 ", driver.substr(0, 20));
    EXPECT_FALSE(Has(driver, "ioctl 4")) << driver;
    EXPECT_EQ("close\ndeinit\n", driver.substr(driver.size() - 13)) << driver;
  }

  TempDeviceRoot root_;
  BackgroundProcess child_;
};

TEST_F(ControllerProgram, CloseMessageFromTheDeviceToolEndsIt) {
  RunAndEnd(false);
}

TEST_F(ControllerProgram, SigtermEndsIt) {
  RunAndEnd(true);
}

// The window handed to the driver is the main window's own number.
// A termination request while start-up still runs (here: a lock just after
// a power-on waits out PowerOnDelay) is held for the loop, which ends the
// program in order: nothing start-up registered is left.
TEST_F(ControllerProgram, RegressionSigtermDuringStartupEndsInOrder) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  SetDword(u"SecurityLocked", 1);
  SetDword(u"PowerOnDelay", 2);
  ASSERT_NO_FATAL_FAILURE(Start());
  bool in_startup = false;
  for (int waited = 0; waited < kStartMs && !in_startup; waited += 20) {
    in_startup = Has(ControllerLog(root_), "Tov - Security Lock");
    if (!in_startup) usleep(20000);
  }
  ASSERT_TRUE(in_startup) << ControllerLog(root_);
  EXPECT_EQ(1, TimedEventsOf("TovCtrlHelper.exe"));
  EXPECT_TRUE(child_.Signal(SIGTERM));
  ChildExit exit = WaitEnd();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(0, exit.code);
  EXPECT_TRUE(Has(ControllerLog(root_), "Tov - quitting")) << ControllerLog(root_);
  EXPECT_EQ(0, TimedEventsOf("TovCtrlHelper.exe"));
  EXPECT_TRUE(Has(ReadHostFile(root_.HostPath("PowerDriver.log")), "deinit"));
}

TEST_F(ControllerProgram, PowerDriverGetsTheMainWindow) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Start());
  HWND window = WaitForControllerWindow(kStartMs);
  ASSERT_NE(nullptr, window);
  ASSERT_TRUE(WaitForStartupEnd());
  char expected[32];
  snprintf(expected, sizeof(expected), "ioctl 3 4 %08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(window)));
  EXPECT_TRUE(Has(ReadHostFile(root_.HostPath("PowerDriver.log")), expected));
  child_.Signal(SIGTERM);
  WaitEnd();
}

// A second start finds the first by its window: it posts the poll there
// and ends with 0 before it needs anything of its own, not even the
// language library.
TEST_F(ControllerProgram, SecondStartPostsPollToTheFirstAndEnds) {
  ASSERT_EQ(0, unlink(root_.HostPath("Windows/tovlang.dll").c_str()));
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"TOVARINAPP";
  RegisterClassW(&wc);
  HWND first = CreateWindowW(u"TOVARINAPP", u"Kavro Mail", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, first);
  const UINT poll = RegisterWindowMessageW(u"WM_POLL_MSG");

  ASSERT_NO_FATAL_FAILURE(Start());
  ChildExit exit = WaitEnd();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(0, exit.code);

  bool got_poll = false;
  MSG msg;
  for (int i = 0; i < 100 && !got_poll; ++i) {
    while (PeekMessageW(&msg, first, 0, 0, PM_REMOVE))
      if (msg.message == poll) {
        got_poll = true;
        EXPECT_EQ(0u, msg.wParam);
        EXPECT_EQ(0, msg.lParam);
      }
    if (!got_poll) usleep(20000);
  }
  EXPECT_TRUE(got_poll);
  EXPECT_TRUE(IsWindowVisible(first));
  EXPECT_NE(0, access(root_.HostPath("TovController.txt").c_str(), F_OK));
  DestroyWindow(first);
}

// The same between two real controllers: the running one logs the poll.
TEST_F(ControllerProgram, SecondStartReachesTheRunningController) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(nullptr, WaitForControllerWindow(kStartMs));
  ASSERT_TRUE(WaitForStartupEnd());
  BackgroundProcess second;
  ASSERT_TRUE(second.Start(TOVCONTROLLER_PATH, {"/BACKGROUND"}));
  ChildExit exit;
  ASSERT_TRUE(second.WaitExit(kEndMs, &exit));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(0, exit.code);
  bool logged = false;
  for (int waited = 0; waited < kEndMs && !logged; waited += 20) {
    logged = Has(ControllerLog(root_), "WM_POLL_MSG, 0 0");
    if (!logged) usleep(20000);
  }
  EXPECT_TRUE(logged) << ControllerLog(root_);
  EXPECT_NE(nullptr, FindWindowW(u"TOVARINAPP", u"Kavro Mail"));  // the first runs on
  child_.Signal(SIGTERM);
  WaitEnd();
}

TEST_F(ControllerProgram, MissingProductKeyEndsAfterTheLogAndFoldersWithoutABox) {
  ASSERT_NO_FATAL_FAILURE(MakeMailStore());
  ASSERT_NO_FATAL_FAILURE(Start());
  ChildExit exit = WaitEnd();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(0, exit.code);
  const std::string log = ControllerLog(root_);
  EXPECT_TRUE(Has(log, kVersionLine)) << log;
  EXPECT_TRUE(Has(log, "Tov - failed to get comms paramaters")) << log;
  struct stat st;
  EXPECT_EQ(0, stat(root_.HostPath("Kavro Mail/Messages").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(JournalTexts("messagebox").empty());
}

// Every start-up failure that can be brought about from outside: the box it
// shows (or none), whether the program goes on, and that whatever it had
// registered is gone once it ended.
TEST_F(ControllerProgram, StartupFailures) {
  enum Setup { kNoLanguage, kNoMailStore, kFolderIsAFile, kMutexUnusable, kNoPowerDriver };
  const struct Row {
    const char* name;
    Setup setup;
    const char* box;  // "" for none
    bool goes_on;
    const char* log;
    const char* status_line;
    bool quit_logged;  // the trace options (every level) were read before the end
  } rows[] = {
      {"language library missing", kNoLanguage, "", false, "", "", false},
      {"mail store not opened", kNoMailStore, "Kavro Mail could not open the mail store and will close.", false,
       "Tov - cannot intialise MAPI", "", true},
      {"data folders not made", kFolderIsAFile, "", false, kVersionLine, "", false},
      {"file mutex not made", kMutexUnusable,
       "The shared file lock could not be created. Kavro Mail will go on without it.", true,
       "Tov - cannot create file mutex", "", true},
      {"power driver missing", kNoPowerDriver, "", true, "TovController - Cannot load power management driver",
       "The power management driver could not be loaded.", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDeviceRoot root;
    ASSERT_NO_FATAL_FAILURE(InstallPrograms(root));
    if (row.setup != kNoMailStore) {
      ASSERT_NO_FATAL_FAILURE(MakeMailStore());
    }
    ASSERT_NO_FATAL_FAILURE(WriteProductKey());
    if (row.setup != kNoPowerDriver) {
      ASSERT_EQ(0, link(root.HostPath("Windows/TovPwrTest.dll").c_str(), root.HostPath("Windows/TOVPWR.DLL").c_str()));
    }
    switch (row.setup) {
      case kNoLanguage:
        ASSERT_EQ(0, unlink(root.HostPath("Windows/tovlang.dll").c_str()));
        break;
      case kFolderIsAFile:
        ASSERT_TRUE(std::ofstream(root.HostPath("Kavro Mail")).good());
        break;
      case kMutexUnusable:
        // The named mutex's lock file cannot be opened when a folder holds its name.
        mkdir(root.HostPath("run").c_str(), 0700);  // made already by the tool's first call
        ASSERT_EQ(0, mkdir(root.HostPath("run/mutex-4b6176726f204d61696c2046696c65204d75746578.lock").c_str(), 0700));
        break;
      default:
        break;
    }
    BackgroundProcess child;
    ASSERT_TRUE(child.Start(TOVCONTROLLER_PATH, {"/BACKGROUND"}));
    if (row.goes_on) {
      ASSERT_NE(nullptr, WaitForControllerWindow(kStartMs));
      ASSERT_TRUE(WaitForStartupEnd());
      std::string dialogs;
      EXPECT_EQ(0, RunProgram(TOVDEVICE_PATH, "ui dialogs", &dialogs));
      EXPECT_EQ(*row.status_line != 0, Has(dialogs, "The power management driver could not be loaded.")) << dialogs;
      EXPECT_EQ(0, RunProgram(TOVDEVICE_PATH, "post WM_NUV_CLOSE_MSG 0 0"));
    }
    ChildExit exit;
    ASSERT_TRUE(child.WaitExit(kEndMs, &exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(0, exit.code);
    const std::vector<std::string> boxes = JournalTexts("messagebox");
    if (*row.box) {
      ASSERT_EQ(1u, boxes.size());
      EXPECT_EQ(row.box, boxes[0]);
    } else {
      EXPECT_TRUE(boxes.empty()) << boxes[0];
    }
    const std::string log = ControllerLog(root);
    if (*row.log) {
      EXPECT_TRUE(Has(log, row.log)) << log;
    }
    if (row.setup == kNoLanguage) {
      EXPECT_TRUE(log.empty()) << log;
    }
    EXPECT_EQ(row.quit_logged, Has(log, "Tov - quitting")) << log;
    if (row.setup == kFolderIsAFile) {
      EXPECT_FALSE(Has(log, "Transport Settings")) << log;  // ended before the settings
    }
    EXPECT_EQ(0, TimedEventsOf("TovCtrlHelper.exe"));
    if (row.setup != kNoPowerDriver && row.goes_on) {
      const std::string driver = ReadHostFile(root.HostPath("PowerDriver.log"));
      EXPECT_TRUE(Has(driver, "deinit")) << driver;
    } else {
      EXPECT_NE(0, access(root.HostPath("PowerDriver.log").c_str(), F_OK));
    }
  }
}

// Stands for the window procedure's structured-exception wrapper: each
// fatal signal's line (with the device's exception code) reaches the log and
// the process ends at once, without the shutdown.
TEST_F(ControllerProgram, RegressionFatalSignalLogsTheExceptionAndEnds) {
  const struct {
    int signal_number;
    const char* line;
  } rows[] = {
      {SIGSEGV, "Exception c0000005 occured at address 00000000\n"},
      {SIGBUS, "Exception c0000005 occured at address 00000000\n"},
      {SIGFPE, "Exception c0000094 occured at address 00000000\n"},
      {SIGILL, "Exception c000001d occured at address 00000000\n"},
  };
  ASSERT_NO_FATAL_FAILURE(Prepare());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // The ended controller's registration stays; withdraw it, so that the
    // wait below sees this start's own and the signal never comes during
    // the start-up (or before the program is even running).
    WCHAR helper[MAX_PATH];
    GetInstallFilePath(helper, kTimedEventProgram);
    ASSERT_TRUE(CeRunAppAtEvent(helper, NOTIFICATION_EVENT_NONE));
    ASSERT_EQ(0, TimedEventsOf("TovCtrlHelper.exe"));
    BackgroundProcess child;
    ASSERT_TRUE(child.Start(TOVCONTROLLER_PATH, {"/BACKGROUND"}));
    ASSERT_NE(nullptr, WaitForControllerWindow(kStartMs));
    ASSERT_TRUE(WaitForStartupEnd());
    ASSERT_TRUE(child.Signal(row.signal_number));
    ChildExit exit;
    ASSERT_TRUE(child.WaitExit(kEndMs, &exit));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(128 + row.signal_number, exit.code);
    const std::string log = ControllerLog(root_);
    EXPECT_TRUE(Has(log, row.line)) << log;
    EXPECT_FALSE(Has(log, "Tov - quitting")) << log;
    // Nothing was withdrawn; the next start takes over what is left.
    EXPECT_EQ(1, TimedEventsOf("TovCtrlHelper.exe"));
  }
}

// Deep enough to run out of stack; the flag keeps the compiler from seeing
// a recursion without end.
volatile bool g_recurse = true;
__attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return (g_recurse ? Overflow(depth + 1) : 0) + frame[0];
}

// A stack overflow is the fault that leaves the handler no stack of the
// thread's own: its line reaches the log all the same.
TEST_F(ControllerProgram, RegressionStackOverflowLogsTheException) {
  ForkedChild child([](int) {
    InstallFaultHandler();
    return Overflow(0);
  });
  EXPECT_EQ(128 + SIGSEGV, child.Wait(kEndMs));
  const std::string log = ControllerLog(root_);
  EXPECT_TRUE(Has(log, "Exception c0000005 occured at address ")) << log;
}

// Starts TovController /BACKGROUND with one variable added to its
// environment (none when name is null).
bool StartWith(BackgroundProcess* child, const char* name, const std::string& value) {
  return child->StartFunction([name, value] {
    if (name) setenv(name, value.c_str(), 1);
    execl(TOVCONTROLLER_PATH, TOVCONTROLLER_PATH, "/BACKGROUND", static_cast<char*>(nullptr));
    return 127;
  });
}

// A first start (no address yet) on a fresh device, ended at once.
void PrepareFirstStart(const TempDeviceRoot& root) {
  ASSERT_NO_FATAL_FAILURE(InstallPrograms(root));
  ASSERT_NO_FATAL_FAILURE(MakeMailStore());
  ASSERT_NO_FATAL_FAILURE(WriteProductKey());
  SetText(u"LocalAddress", u"");
}

// Runs until the start-up is through (or the program ended before), then
// ends it; the exit.
ChildExit RunThrough(const TempDeviceRoot& root, const char* name, const std::string& value) {
  BackgroundProcess child;
  ChildExit exit;
  EXPECT_TRUE(StartWith(&child, name, value));
  for (int waited = 0; waited < kStartMs; waited += 20) {
    if (child.WaitExit(20, &exit)) return exit;
    if (Has(ControllerLog(root), "InitialSecurityState")) break;
  }
  RunProgram(TOVDEVICE_PATH, "post WM_NUV_CLOSE_MSG 0 0");
  EXPECT_TRUE(child.WaitExit(kEndMs, &exit));
  return exit;
}

// A first start stopped at a durable step (an even spread of them; all of
// them with TOV_CRASH_ALL_STEPS=1), then started again: the second start
// goes through and ends cleanly, the device is provisioned with a code that
// holds its address, and nothing it registered is left.
TEST(ControllerStartupCrash, AFirstStartStoppedAtAnyStepStartsAgain) {
  int steps = 0;
  {
    TempDeviceRoot root;
    ASSERT_NO_FATAL_FAILURE(PrepareFirstStart(root));
    const std::string count_file = root.HostPath("steps.txt");
    ChildExit exit = RunThrough(root, "TOV_CRASH_STEPS_FILE", count_file);
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(0, exit.code);
    std::ifstream(count_file) >> steps;
  }
  if (steps == 0) GTEST_SKIP() << "this build's crash points count no steps";
  const int every = getenv("TOV_CRASH_ALL_STEPS") ? 1 : std::max(1, steps / 30);
  for (int n = 1; n <= steps; n += every) {
    SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(steps));
    TempDeviceRoot root;
    ASSERT_NO_FATAL_FAILURE(PrepareFirstStart(root));
    ChildExit crashed = RunThrough(root, "TOV_CRASH_AT_STEP", std::to_string(n));
    EXPECT_TRUE(crashed.exited && (crashed.code == kPlatformCrashExitCode || crashed.code == 0)) << crashed.code;
    unlink(root.HostPath("TovController.txt").c_str());

    ChildExit again = RunThrough(root, nullptr, "");
    EXPECT_TRUE(again.exited);
    EXPECT_EQ(0, again.code);
    EXPECT_TRUE(Has(ControllerLog(root), "Tov - quitting"));
    const std::u16string address = GetText(u"LocalAddress");
    ASSERT_EQ(u"OTAP:", address.substr(0, 5));
    ProvisioningRecord record = {};
    std::string code;
    for (char16_t c : GetText(u"ProvisioningCode")) code += static_cast<char>(c);
    ASSERT_TRUE(DecodeProvisioningCode(&record, code.c_str()));
    std::string digits;
    for (char16_t c : address.substr(5)) digits += static_cast<char>(c);
    EXPECT_EQ(digits, record.address);
    EXPECT_EQ(0, TimedEventsOf("TovCtrlHelper.exe"));
  }
}

}  // namespace
