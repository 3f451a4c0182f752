// The application window in one process, reached from another: found by
// class and title, sent and posted registered messages, answering even when
// its procedure destroys it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "forked_child.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/process_link.h"
#include "platform/window.h"
#include "support/device_root.h"

namespace {

int g_out = -1;
UINT g_posted = 0, g_ask = 0, g_ask_and_go = 0, g_ask_back = 0, g_hang = 0, g_close = 0;

LRESULT DemoProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_posted) {
    Say(g_out, "posted %lu %ld", static_cast<unsigned long>(wparam), static_cast<long>(lparam));
  } else if (message == g_ask) {
    return static_cast<LRESULT>(wparam + lparam);
  } else if (message == g_ask_and_go) {
    DestroyWindow(window);
    return 77;
  } else if (message == g_ask_back) {
    // Sends to the asking process's window while that process waits for this answer.
    return SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(wparam)), g_ask, 40, 2) + 1;
  } else if (message == g_hang) {
    Say(g_out, "hanging");
    for (;;) pause();
  } else if (message == g_close) {
    Say(g_out, "close");
    PostQuitMessage(0);
  } else if (message == WM_DESTROY) {
    Say(g_out, "destroyed");
    PostQuitMessage(0);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void RegisterMessages() {
  g_posted = RegisterWindowMessageW(u"Test Posted");
  g_ask = RegisterWindowMessageW(u"Test Ask");
  g_ask_and_go = RegisterWindowMessageW(u"Test Ask And Go");
  g_ask_back = RegisterWindowMessageW(u"Test Ask Back");
  g_hang = RegisterWindowMessageW(u"Test Hang");
  g_close = RegisterWindowMessageW(u"WM_NUV_CLOSE_MSG");
}

// The demo: a "TOVARINAPP" window titled "Kavro Mail" and its loop. It says
// "ready" once the loop runs and "quit" when it ends.
int Demo(int out) {
  g_out = out;
  RegisterMessages();
  UINT ready = RegisterWindowMessageW(u"Test Ready");
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DemoProc;
  wc.lpszClassName = u"TOVARINAPP";
  UnregisterClassW(wc.lpszClassName, nullptr);
  if (!RegisterClassW(&wc)) return 1;
  HWND w = CreateWindowExW(0, u"TOVARINAPP", u"Kavro Mail", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!w) return 2;
  PostMessageW(w, ready, 0, 0);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == ready) Say(out, "ready");
    DispatchMessageW(&msg);
  }
  Say(out, "quit");
  return 0;
}

LRESULT CallerProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_ask) return static_cast<LRESULT>(wparam * lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

class AcrossProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMessages();
    demo_ = new ForkedChild(Demo);
    ASSERT_TRUE(demo_->Expect("ready")) << demo_->seen();
    app_ = FindWindowW(u"TOVARINAPP", u"Kavro Mail");
    ASSERT_NE(nullptr, app_);
  }
  void TearDown() override { delete demo_; }
  TempDeviceRoot root_;
  ForkedChild* demo_ = nullptr;
  HWND app_ = nullptr;
};

TEST_F(AcrossProcessesTest, TheDemoWindowTakesPostsAnswersSendsAndClosesOnSigterm) {
  DWORD pid = 0;
  EXPECT_NE(0u, GetWindowThreadProcessId(app_, &pid));
  EXPECT_EQ(static_cast<DWORD>(demo_->pid()), pid);
  EXPECT_TRUE(IsWindow(app_));

  ASSERT_TRUE(PostMessageW(app_, g_posted, 12, -3));
  EXPECT_TRUE(demo_->Expect("posted 12 -3")) << demo_->seen();
  EXPECT_EQ(1234 + 1, SendMessageW(app_, g_ask, 1234, 1));

  // While this process waits for the answer, the demo's procedure sends to
  // a window here; that send is served meanwhile.
  WNDCLASSW wc = {};
  wc.lpfnWndProc = CallerProc;
  wc.lpszClassName = u"Caller";
  RegisterClassW(&wc);
  HWND caller = CreateWindowExW(0, u"Caller", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, caller);
  EXPECT_EQ(80 + 1, SendMessageW(app_, g_ask_back, reinterpret_cast<uintptr_t>(caller), 0));
  DestroyWindow(caller);

  kill(demo_->pid(), SIGTERM);
  EXPECT_TRUE(demo_->Expect("close")) << demo_->seen();
  EXPECT_TRUE(demo_->Expect("quit")) << demo_->seen();
  EXPECT_EQ(0, demo_->Wait());
  // Its row goes with its process.
  EXPECT_EQ(nullptr, FindWindowW(u"TOVARINAPP", u"Kavro Mail"));
  EXPECT_FALSE(PostMessageW(app_, g_posted, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
}

TEST_F(AcrossProcessesTest, TheAnswerComesWhenTheProcedureDestroysItsWindow) {
  EXPECT_EQ(77, SendMessageW(app_, g_ask_and_go, 0, 0));
  EXPECT_TRUE(demo_->Expect("destroyed")) << demo_->seen();
  EXPECT_TRUE(demo_->Expect("quit")) << demo_->seen();
  EXPECT_EQ(0, demo_->Wait());
  EXPECT_FALSE(IsWindow(app_));
}

TEST_F(AcrossProcessesTest, ABroadcastReachesTheDemoAndAWindowHere) {
  static int here = 0;
  WNDCLASSW wc = {};
  wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == g_posted) ++here;
    return DefWindowProcW(w, m, wp, lp);
  };
  wc.lpszClassName = u"Listener";
  RegisterClassW(&wc);
  HWND mine = CreateWindowExW(0, u"Listener", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, mine);
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, g_posted, 5, 6));
  EXPECT_TRUE(demo_->Expect("posted 5 6")) << demo_->seen();
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, mine, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  EXPECT_EQ(1, here);
  DestroyWindow(mine);
}

TEST_F(AcrossProcessesTest, RegressionMessagesCarryingAddressesDoNotCrossProcesses) {
  EXPECT_FALSE(PostMessageW(app_, WM_TIMER, 1, 0x1234));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0, SendMessageW(app_, WM_CREATE, 0, 0x1234));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A peer that writes the frame itself (handle u32, message u32, wParam
  // u64, lParam i64, little-endian) is not followed either.
  const uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(app_));
  const uint8_t timer_post[24] = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
                                  static_cast<uint8_t>(h >> 24), 0x13, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,
                                  0x34, 0x12, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(PlatformSendFrame(demo_->pid(), kFrameWindowPost, timer_post, sizeof timer_post));
  // The same layout with a registered message does arrive.
  uint8_t posted[24];
  memcpy(posted, timer_post, sizeof posted);
  posted[4] = static_cast<uint8_t>(g_posted);
  posted[5] = static_cast<uint8_t>(g_posted >> 8);
  posted[16] = 0xFE;
  posted[17] = 0xFF;
  memset(posted + 18, 0xFF, 6);
  ASSERT_TRUE(PlatformSendFrame(demo_->pid(), kFrameWindowPost, posted, sizeof posted));
  EXPECT_TRUE(demo_->Expect("posted 1 -2")) << demo_->seen();
  // The demo still answers: nothing reached its procedure.
  EXPECT_EQ(3, SendMessageW(app_, g_ask, 1, 2));
}

TEST_F(AcrossProcessesTest, ASendToAProcessThatDiesEndsWithoutWaitingOutTheBound) {
  std::thread killer([this] {
    if (demo_->Expect("hanging")) kill(demo_->pid(), SIGKILL);
  });
  const uint64_t start = PlatformMonotonicMs();
  EXPECT_EQ(0, SendMessageW(app_, g_hang, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  EXPECT_LT(PlatformMonotonicMs() - start, static_cast<uint64_t>(kSendMessageBoundMs / 2));
  killer.join();
  EXPECT_EQ(-1, demo_->Wait());  // killed: no exit code
  EXPECT_EQ(nullptr, FindWindowW(u"TOVARINAPP", nullptr));
  // A process that is gone has no socket to take a message.
  EXPECT_EQ(0, SendMessageW(app_, g_ask, 1, 1));
  EXPECT_FALSE(PostMessageW(app_, g_posted, 0, 0));
}

}  // namespace
