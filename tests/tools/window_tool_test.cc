// tovdevice as another program of the device: it lists the windows and
// posts, sends and broadcasts registered messages to the application window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/window.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

// Exit code 1 means that no such window was found, 2 that the arguments were wrong.
int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

// Guards g_got, which the window's thread fills while the test's thread reads it.
std::mutex g_mutex;
std::vector<std::string> g_got;
// Set before the window's thread starts and just read while it runs, so it needs no lock.
UINT g_nudge = 0;

LRESULT AppProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_nudge) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_got.push_back(std::to_string(wparam) + " " + std::to_string(lparam));
    // A result that depends on the argument shows that the window's own answer comes back to the
    // sender: 5 gives 50.
    return static_cast<LRESULT>(wparam * 10);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The application window on a thread of its own, whose loop serves the
// tool's sends while the test waits for the tool.
class WindowToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and would carry over from the test before. The window's thread isn't
    // running yet, so no lock is taken.
    g_got.clear();
    g_nudge = RegisterWindowMessageW(u"TOV_TEST_NUDGE");
    quit_ = RegisterWindowMessageW(u"Test Quit");
    loop_ = std::thread([this] {
      WNDCLASSW wc = {};
      wc.lpfnWndProc = AppProc;
      wc.lpszClassName = u"TOVARINAPP";
      RegisterClassW(&wc);
      // Created on this thread because a window's messages go to the queue of the thread that made
      // it.
      HWND w = CreateWindowExW(0, u"TOVARINAPP", u"Kavro Mail", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      window_ = w;
      MSG msg;
      const uint64_t end = PlatformMonotonicMs() + 60000;  // hard time-out of the loop
      SetTimer(w, 1, 100, nullptr);  // wakes the loop, so that it sees its time-out
      // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the loop. The quit
      // message is not dispatched.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != quit_ && PlatformMonotonicMs() < end)
        DispatchMessageW(&msg);
      // A window must be destroyed by its own thread, and before its class is unregistered.
      DestroyWindow(w);
      UnregisterClassW(u"TOVARINAPP", nullptr);
    });
    const uint64_t end = PlatformMonotonicMs() + 5000;
    while (!window_ && PlatformMonotonicMs() < end) usleep(1000);
    // Still null after five seconds means that the window wasn't created.
    ASSERT_NE(nullptr, window_.load());
  }
  void TearDown() override {
    if (window_) PostMessageW(window_, quit_, 0, 0);
    // Needed on every path: destroying a thread object that is still joinable ends the program.
    // Without a window to post to, this waits for the loop to end by itself.
    loop_.join();
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_got;
  }
  // Post and broadcast may return before the window has handled the message, so the tests wait for
  // the count.
  bool WaitForGot(size_t n) {
    const uint64_t end = PlatformMonotonicMs() + 5000;
    while (Got().size() < n)
      if (PlatformMonotonicMs() > end) return false;
      else usleep(1000);
    return true;
  }

  TempDeviceRoot root_;
  std::thread loop_;
  std::atomic<HWND> window_{nullptr};
  UINT quit_ = 0;
};

TEST_F(WindowToolTest, ListsTheApplicationWindow) {
  std::string out;
  ASSERT_EQ(0, Tool("windows", &out));
  char handle[16];
  // The handle is listed as 0x and eight hex digits, followed by the process id.
  snprintf(handle, sizeof handle, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window_.load())));
  EXPECT_NE(std::string::npos, out.find(std::string(handle) + "\t" + std::to_string(getpid()))) << out;
  EXPECT_NE(std::string::npos, out.find("\tTOVARINAPP\tKavro Mail\ttop-level\t")) << out;
}

TEST_F(WindowToolTest, PostsSendsAndBroadcastsByRegisteredName) {
  // The name is in lower case here and still reaches the message registered in capitals.
  ASSERT_EQ(0, Tool("post tov_test_nudge TOVARINAPP 'Kavro Mail' 3 -4"));
  // Waiting here fixes the order of the list before the next message goes out.
  ASSERT_TRUE(WaitForGot(1));
  std::string out;
  ASSERT_EQ(0, Tool("send TOV_TEST_NUDGE 5 0x10", &out));  // the application window by default
  // The window answers 5 * 10. The send has been handled by the time its result is printed, so no
  // wait is needed.
  EXPECT_EQ("50\n", out);
  ASSERT_EQ(0, Tool("broadcast TOV_TEST_NUDGE 7 8"));
  ASSERT_TRUE(WaitForGot(3));
  // Numbers may be negative or hex: -4 arrives as it is, 0x10 as 16.
  EXPECT_EQ((std::vector<std::string>{"3 -4", "5 16", "7 8"}), Got());
}

TEST_F(WindowToolTest, FailuresAndUsageErrorsHaveTheirExitCodes) {
  EXPECT_EQ(1, Tool("post TOV_TEST_NUDGE NoSuchClass Nobody 1 2"));
  // The class exists but the title doesn't match, and both have to.
  EXPECT_EQ(1, Tool("send TOV_TEST_NUDGE TOVARINAPP 'Other Title' 1 2"));
  EXPECT_EQ(2, Tool("post TOV_TEST_NUDGE 1"));
  // A broadcast goes to no particular window, so a class and a title are too many arguments.
  EXPECT_EQ(2, Tool("broadcast TOV_TEST_NUDGE TOVARINAPP 'Kavro Mail' 1 2"));
  EXPECT_EQ(2, Tool("send TOV_TEST_NUDGE 1 two"));
  EXPECT_EQ(2, Tool("windows extra"));
  // None of the failed commands may have reached the window.
  EXPECT_TRUE(Got().empty());
}

}  // namespace
