// Windows of one process: the window directory, registered messages, the
// window calls, and the message loop with its timers under the test clock.
#include "platform/window.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/device_db.h"
#include "platform/last_error.h"
#include "platform/process_link.h"
#include "platform/ras.h"
#include "platform/window_control.h"
#include "support/device_root.h"

namespace {

// Bound for WaitFor, measured on the monotonic clock, so it still runs out while the test clock is
// frozen.
constexpr uint64_t kHardTimeoutMs = 5000;

// One message as a procedure received it. The comparison lets a test check a whole sequence, order
// included, in one expectation.
struct Seen {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  bool operator==(const Seen& o) const {
    return window == o.window && message == o.message && wparam == o.wparam && lparam == o.lparam;
  }
};
// Filled by RecordingProc and CountTimer and emptied before each test. It has no lock, so the
// tests read it on the thread whose windows fill it.
std::vector<Seen> g_seen;

// Leaves out WM_CREATE, so that expected sequences start after creation. WM_USER + 50 answers
// twice its wParam, a result that DefWindowProcW would not give by chance, which shows that a send
// really reached this procedure.
LRESULT RecordingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_CREATE) g_seen.push_back({window, message, wparam, lparam});
  if (message == WM_USER + 50) return static_cast<LRESULT>(wparam * 2);
  return DefWindowProcW(window, message, wparam, lparam);
}

// A class that is already registered keeps its first procedure, and proc is then ignored. Code
// that needs another procedure for the same name must unregister the class first, as SignalChild
// does.
void RegisterOnce(const WCHAR* class_name, WNDPROC proc) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = class_name;
  if (!GetClassInfoW(nullptr, class_name, nullptr)) RegisterClassW(&wc);
}

// The fixed place matters to the rectangle test: left 1, top 2, width 30 and height 40 give a
// bottom edge of 42.
HWND Make(const WCHAR* class_name, const WCHAR* title, DWORD style = 0, HWND parent = nullptr) {
  RegisterOnce(class_name, RecordingProc);
  return CreateWindowExW(0, class_name, title, style, 1, 2, 30, 40, parent, nullptr, nullptr, nullptr);
}

// Runs SQL on device.db behind the stand-in's back (rows the test plants).
void RunSql(const char* sql, std::initializer_list<int64_t> values) {
  static const DeviceDbSchema kNone = {"window-test", ""};
  DeviceDbTransaction txn(kNone, DeviceDbTransaction::kWrite);
  // A failed ASSERT here leaves just this helper. The calling test is marked as failed but runs
  // on.
  ASSERT_TRUE(txn.ok());
  DeviceDbStatement st(txn, sql);
  // SQL parameters count from 1, so the first value goes to ?1.
  int at = 1;
  for (int64_t v : values) st.BindInt(at++, v);
  ASSERT_TRUE(st.Run()) << sql;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), txn.Commit());
}

// Gives each test an empty record and clears up the windows, messages and clock it leaves behind.
// Windows that a test does not pass to Keep are its own to destroy.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  void TearDown() override {
    // Windows go first, since destroying one also drops its messages and timers. A window that the
    // test destroyed already just makes DestroyWindow return false.
    for (HWND w : made_) DestroyWindow(w);
    MSG msg;
    // Empties the thread's queue so that the next test does not meet leftovers. The tick is
    // released after this: while it is frozen, a timer without a window that is still armed can
    // come up here once but is not due again.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    PlatformFreezeTick(nullptr);
  }
  // Returns the handle, so that it can wrap the call that creates the window.
  HWND Keep(HWND w) {
    made_.push_back(w);
    return w;
  }
  // TearDown runs before the members are destroyed, so the device root still exists while the
  // windows are removed.
  TempDeviceRoot root_;
  std::vector<HWND> made_;
};

TEST_F(WindowTest, RegisteredNumbersIgnoreCaseStayInRangeAndSkipFixedOnes) {
  UINT a = RegisterWindowMessageW(u"WM_NUV_CLOSE_MSG");
  // Registered messages live in 0xC000 to 0xFFFF, clear of the system's numbers and the WM_USER
  // range.
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(a, RegisterWindowMessageW(u"wm_nuv_close_msg"));
  UINT b = RegisterWindowMessageW(u"Another");
  EXPECT_NE(a, b);
  EXPECT_EQ(0u, RegisterWindowMessageW(u""));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  // The next free number would be the dial-up event's: it is passed over.
  RunSql("INSERT INTO win_messages(number, name, fold) VALUES(?1, x'41', x'61')", {WM_RASDIALEVENT - 1});
  // The planted row is now the highest number, one below WM_RASDIALEVENT. The next would be that
  // event itself, so the result is one above it.
  EXPECT_EQ(WM_RASDIALEVENT + 1, RegisterWindowMessageW(u"After the dial-up event"));
  // Past the last number nothing is given.
  RunSql("INSERT INTO win_messages(number, name, fold) VALUES(?1, x'42', x'62')", {0xFFFF});
  // Most of the range is unused, yet the call fails: numbers are taken above the highest one
  // stored, and gaps are not filled.
  EXPECT_EQ(0u, RegisterWindowMessageW(u"One too many"));
  EXPECT_EQ(a, RegisterWindowMessageW(u"WM_NUV_CLOSE_MSG"));  // the known ones still answer
}

TEST_F(WindowTest, AnotherProcessGetsTheSameRegisteredNumber) {
  // The number itself is what travels between processes, so both sides must get the same one, here
  // even with the name in another case.
  UINT here = RegisterWindowMessageW(u"Shared Name");
  ForkedChild child([](int out) {
    Say(out, "%u", RegisterWindowMessageW(u"SHARED NAME"));
    return 0;
  });
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(std::to_string(here), line);
}

TEST_F(WindowTest, HandlesAreEvenAndTheDirectoryFindsWindowsByClassAndTitle) {
  HWND app = Keep(Make(u"TOVARINAPP", u"Kavro Mail"));
  HWND other = Keep(Make(u"TOVARINAPP", u"Other"));
  HWND child = Keep(Make(u"Child Class", u"Kavro Mail", WS_CHILD, app));
  HWND popup = Keep(Make(u"Popup Class", u"Box", WS_POPUP, app));
  for (HWND w : {app, other, child, popup}) {
    ASSERT_NE(nullptr, w);
    uintptr_t n = reinterpret_cast<uintptr_t>(w);
    // The low bit is kept free because a handle with that bit set must still name the same window.
    // The upper limit lets a handle travel as 32 bits.
    EXPECT_EQ(0u, n & 1);
    EXPECT_LE(n, 0xFFFFFFFFu);
  }
  EXPECT_EQ(app, FindWindowW(u"tovarinapp", u"Kavro Mail"));
  EXPECT_EQ(nullptr, FindWindowW(u"TOVARINAPP", u"kavro mail"));  // titles keep their case
  EXPECT_EQ(other, FindWindowW(u"TOVARINAPP", nullptr));         // the newest
  EXPECT_EQ(nullptr, FindWindowW(u"Child Class", nullptr));      // not top-level
  // A popup counts as top-level although it was given a parent. WS_CHILD is what takes a window
  // out of the search.
  EXPECT_EQ(popup, FindWindowW(nullptr, u"Box"));

  std::vector<HWND> listed;
  EnumWindows(
      [](HWND w, LPARAM p) {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&listed));
  // Newest first, and without the child window.
  EXPECT_EQ((std::vector<HWND>{popup, other, app}), listed);

  DWORD pid = 0;
  EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(app, &pid));
  EXPECT_EQ(static_cast<DWORD>(getpid()), pid);

  struct Row {
    std::u16string class_name, title;
    bool top_level;
    std::string module;
  };
  std::vector<Row> rows;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), PlatformForEachWindow(
                                                   [](void* c, const PlatformWindowRow& r) {
                                                     static_cast<std::vector<Row>*>(c)->push_back(
                                                         {r.class_name, r.title, r.top_level, r.module});
                                                     return true;
                                                   },
                                                   &rows));
  // This walk includes the child and runs in order of creation, the reverse of EnumWindows: row 2
  // is the child and row 3 the popup.
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ(u"Child Class", rows[2].class_name);
  EXPECT_FALSE(rows[2].top_level);
  EXPECT_TRUE(rows[3].top_level);
  EXPECT_NE(std::string::npos, rows[0].module.find("platform_window_test"));  // where the procedure is
}

TEST_F(WindowTest, RowsOfProcessesThatAreGoneAreIgnoredAndSwept) {
  // Makes a process id that is certainly dead. The child leaves by _exit so that it does not run
  // the test program's exit handlers, and waitpid reaps it, as a zombie would still hold the id.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  HWND live = Keep(Make(u"TOVARINAPP", u"Kavro Mail"));
  // A process id alone can be reused, so a row's owner is known by id and start time together.
  const uint64_t own_start = PlatformProcessStartTime(getpid());
  // A row of a dead process, and one of an earlier process that had this pid.
  const char* plant =
      "INSERT INTO win_windows(pid, start_time, thread, class, class_fold, title, top_level, module, visible,"
      " x, y, width, height) VALUES(?1, ?2, 1, x'5400', x'7400', x'4b00', 1, '', 0, 0, 0, 0, 0)";
  RunSql(plant, {gone, 12345});
  // The right id with a start time that is off by one must count as another process.
  RunSql(plant, {getpid(), static_cast<int64_t>(own_start + 1)});
  // The planted rows are top-level and were added after the live window. A search for anything
  // would give one of them if their owners were not checked.
  EXPECT_EQ(live, FindWindowW(nullptr, nullptr));
  EXPECT_EQ(nullptr, FindWindowW(u"T", nullptr));
  int rows = 0;
  // The count is above 0 after each increment, so the callback returns true and the walk goes on
  // to the end.
  PlatformForEachWindow([](void* c, const PlatformWindowRow&) { return ++*static_cast<int*>(c) > 0; }, &rows);
  EXPECT_EQ(1, rows);
  static const DeviceDbSchema kNone = {"window-test", ""};
  // Counts in the table itself, to show that the dead rows were deleted and not merely passed
  // over.
  DeviceDbTransaction txn(kNone, DeviceDbTransaction::kRead);
  DeviceDbStatement count(txn, "SELECT COUNT(*) FROM win_windows");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(1, count.ColumnInt(0));
}

TEST_F(WindowTest, DestroyingSendsWmDestroyFirstAndLeavesNoTrace) {
  HWND w = Make(u"TOVARINAPP", u"Kavro Mail");
  ASSERT_TRUE(PostMessageW(w, WM_USER + 1, 1, 1));
  // An interval of 0 makes the timer due at once, so it would show up in the PeekMessageW below if
  // it outlived the window.
  ASSERT_NE(0u, SetTimer(w, 7, 0, nullptr));
  ASSERT_TRUE(DestroyWindow(w));
  // Just WM_DESTROY: the message posted before it was never delivered.
  EXPECT_EQ((std::vector<Seen>{{w, WM_DESTROY, 0, 0}}), g_seen);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(nullptr, FindWindowW(u"TOVARINAPP", nullptr));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // neither the message nor the timer
  EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_FALSE(DestroyWindow(w));

  // The default procedure destroys a window on WM_CLOSE.
  HWND closing = Make(u"TOVARINAPP", u"Kavro Mail");
  g_seen.clear();
  SendMessageW(closing, WM_CLOSE, 0, 0);
  // WM_DESTROY is sent from inside the handling of WM_CLOSE, so both are recorded by the time
  // SendMessageW returns.
  EXPECT_EQ((std::vector<Seen>{{closing, WM_CLOSE, 0, 0}, {closing, WM_DESTROY, 0, 0}}), g_seen);
  EXPECT_FALSE(IsWindow(closing));
}

TEST_F(WindowTest, ForegroundVisibilityActiveWindowAndPlace) {
  HWND a = Keep(Make(u"TOVARINAPP", u"Kavro Mail"));
  HWND b = Keep(Make(u"Other", u"B", WS_VISIBLE));
  EXPECT_TRUE(SetForegroundWindow(a));
  EXPECT_EQ(a, GetForegroundWindow());
  // The handle OR 1 names the same window.
  EXPECT_TRUE(SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(b) | 1)));
  EXPECT_EQ(b, GetForegroundWindow());
  EXPECT_FALSE(SetForegroundWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFFFFF0))));

  // ShowWindow returns whether the window was visible before, not whether the call worked.
  // SetActiveWindow below likewise returns the window that was active before.
  EXPECT_FALSE(ShowWindow(a, SW_SHOW));  // it was hidden
  EXPECT_TRUE(IsWindowVisible(a));
  EXPECT_TRUE(ShowWindow(b, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(b));

  EXPECT_EQ(nullptr, SetActiveWindow(a));
  EXPECT_EQ(a, SetActiveWindow(b));
  EXPECT_EQ(b, GetActiveWindow());

  RECT r;
  ASSERT_TRUE(GetWindowRect(a, &r));
  EXPECT_EQ(1, r.left);
  EXPECT_EQ(42, r.bottom);
  ASSERT_TRUE(MoveWindow(a, 10, 20, 100, 50, TRUE));
  ASSERT_TRUE(GetWindowRect(a, &r));
  EXPECT_EQ(10, r.left);
  EXPECT_EQ(20, r.top);
  // The rectangle holds edges, not sizes: 10 + 100 = 110 and 20 + 50 = 70.
  EXPECT_EQ(110, r.right);
  EXPECT_EQ(70, r.bottom);
}

// ---- The loop and its timers, on the test clock ----

class LoopTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Frozen before a test arms a timer, so that due times count from start_ and move with
    // PlatformAdvanceTick alone.
    PlatformFreezeTick(&start_);
    window_ = Keep(Make(u"TOVARINAPP", u"Kavro Mail"));
    ASSERT_NE(nullptr, window_);
  }
  // The messages PeekMessageW gives now, dispatched, as (message, wParam).
  std::vector<std::pair<UINT, WPARAM>> Drain() {
    std::vector<std::pair<UINT, WPARAM>> got;
    MSG msg;
    // The guard ends the loop if a timer keeps coming due, so a broken timer fails the comparison
    // and does not hang the test.
    for (int guard = 0; guard < 100 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++guard)
      got.push_back({msg.message, msg.wParam});
    return got;
  }
  using Got = std::vector<std::pair<UINT, WPARAM>>;
  // 128 ms before the 32-bit tick wraps. Advancing by 100 stays below the wrap, and by 200 in all
  // reaches 72.
  DWORD start_ = 0xFFFFFF80u;  // the tick wraps during the tests
  HWND window_ = nullptr;
};

TEST_F(LoopTest, TimersFireInDueOrderAfterPostedMessagesAndReArm) {
  ASSERT_EQ(3u, SetTimer(window_, 3, 300, nullptr));
  ASSERT_EQ(1u, SetTimer(window_, 1, 100, nullptr));
  ASSERT_EQ(2u, SetTimer(window_, 2, 200, nullptr));
  ASSERT_EQ(9u, SetTimer(window_, 9, 0, nullptr));  // fires at the next retrieval
  ASSERT_TRUE(PostMessageW(window_, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessageW(window_, WM_USER + 2, 0, 0));
  MSG msg;
  // PM_NOREMOVE leaves the message queued, so the next call gives the same one again and the call
  // after that gives WM_USER + 2.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(WM_USER + 1, msg.message);  // a posted message comes before a due timer
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(WM_USER + 2, msg.message);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(WM_TIMER, msg.message);
  EXPECT_EQ(9u, msg.wParam);
  EXPECT_EQ(window_, msg.hwnd);
  // Timers repeat until they are killed. The second KillTimer returns false because the id is no
  // longer armed.
  ASSERT_TRUE(KillTimer(window_, 9));
  EXPECT_FALSE(KillTimer(window_, 9));
  EXPECT_EQ(Got{}, Drain());

  PlatformAdvanceTick(99);
  EXPECT_EQ(Got{}, Drain());
  PlatformAdvanceTick(1);
  // Due exactly at 100, not one tick later. Timer 1 is now armed again for 200.
  EXPECT_EQ((Got{{WM_TIMER, 1}}), Drain());
  // At 200 both 1 (re-armed at 100) and 2 are due: 2 was armed first. A
  // message posted meanwhile still comes before them.
  PlatformAdvanceTick(100);
  ASSERT_TRUE(PostMessageW(window_, WM_USER + 3, 0, 0));
  EXPECT_EQ((Got{{WM_USER + 3, 0}, {WM_TIMER, 2}, {WM_TIMER, 1}}), Drain());
  EXPECT_LT(GetTickCount(), start_);  // the tick wrapped on the way

  // Re-arming an id replaces its timer: 3 no longer fires at 300.
  ASSERT_EQ(3u, SetTimer(window_, 3, 1000, nullptr));
  PlatformAdvanceTick(100);
  EXPECT_EQ((Got{{WM_TIMER, 1}}), Drain());
  ASSERT_TRUE(KillTimer(window_, 1));
  ASSERT_TRUE(KillTimer(window_, 2));
  // The tick goes from 300 to 1199, one short of timer 3. Timers 1 and 2 had to be killed first,
  // or they would fire on the way.
  PlatformAdvanceTick(899);
  EXPECT_EQ(Got{}, Drain());
  PlatformAdvanceTick(1);
  EXPECT_EQ((Got{{WM_TIMER, 3}}), Drain());
}

// Records a null window, which tells its entries apart from those of RecordingProc.
void CountTimer(HWND, UINT, UINT_PTR id, DWORD) { g_seen.push_back({nullptr, WM_TIMER, id, 0}); }

TEST_F(LoopTest, ATimerWithoutAWindowGetsItsIdAndItsProcedureIsCalled) {
  UINT_PTR id = SetTimer(nullptr, 0, 10, CountTimer);
  ASSERT_NE(0u, id);
  // Without a window the caller's id does not choose the timer: a second call arms a new one and
  // leaves the first alone.
  EXPECT_NE(id, SetTimer(nullptr, 0, 10, CountTimer));
  PlatformAdvanceTick(10);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(nullptr, msg.hwnd);
  DispatchMessageW(&msg);
  // Both timers are due, but one message was taken and dispatched, so there is one entry.
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(WM_TIMER, g_seen[0].message);
}

TEST_F(LoopTest, RegressionPostedTimerMessageCallsNoAddressItCarries) {
  // A WM_TIMER that was posted, not armed, names no procedure to call.
  ASSERT_TRUE(PostMessageW(window_, WM_TIMER, 5, reinterpret_cast<LPARAM>(CountTimer)));
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  // The entry carries the window and the lParam untouched, so the window's procedure got the
  // message as plain data. CountTimer would have recorded a null window and 0.
  EXPECT_EQ((std::vector<Seen>{{window_, WM_TIMER, 5, reinterpret_cast<LPARAM>(CountTimer)}}), g_seen);
  // Nor does an armed timer's message with another procedure in it.
  ASSERT_EQ(5u, SetTimer(window_, 5, 0, nullptr));
  g_seen.clear();
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // Changed after retrieval, so the message no longer matches the timer that was armed without a
  // procedure.
  msg.lParam = reinterpret_cast<LPARAM>(CountTimer);
  DispatchMessageW(&msg);
  EXPECT_EQ(WM_TIMER, g_seen.at(0).message);
  EXPECT_NE(nullptr, g_seen.at(0).window);  // the window's procedure, not CountTimer
}

// Shared by the test and its loop thread. The atomics may be read while the loop runs. The plain
// members belong to the loop thread and may be read after join.
struct LoopThread {
  std::atomic<HWND> window{nullptr};
  std::atomic<int> got{0};
  std::atomic<bool> done{false};
  std::vector<Seen> seen;  // read after join
  // Starts as neither TRUE nor FALSE, so a loop that never stored its result cannot pass for one
  // ended by WM_QUIT.
  BOOL last = -1;
  WPARAM quit_code = 0;
  int64_t cpu_ns = 0;
};
// Has to be set before the loop thread creates its window and stay set until that thread is
// joined, since LoopProc follows it without a check.
LoopThread* g_loop = nullptr;
HWND g_main_window = nullptr;

LRESULT LoopProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) return 0;
  // Stored before the counter goes up, so a count that the test sees covers messages already
  // recorded.
  g_loop->seen.push_back({window, message, wparam, lparam});
  ++g_loop->got;
  if (message == WM_USER + 9) PostQuitMessage(3);
  if (message == WM_USER + 50) return static_cast<LRESULT>(wparam * 2);
  // Sends back to the main thread, which serves it while it waits for this answer.
  if (message == WM_USER + 51) return SendMessageW(g_main_window, WM_USER + 50, 5, 0) + 1;
  return 0;
}

// Measures the calling thread alone, so the loop thread must take both readings itself.
int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Checks once a millisecond and gives up after kHardTimeoutMs of real time. The frozen tick would
// never reach a deadline.
bool WaitFor(const std::function<bool()>& done) {
  const uint64_t end = PlatformMonotonicMs() + kHardTimeoutMs;
  while (!done()) {
    if (PlatformMonotonicMs() > end) return false;
    usleep(1000);
  }
  return true;
}

TEST_F(LoopTest, TheLoopBlocksUntilATimerIsDueOrAMessageComesFromAnotherThread) {
  LoopThread loop;
  g_loop = &loop;
  g_main_window = window_;
  std::thread thread([&] {
    RegisterOnce(u"Loop Class", LoopProc);
    HWND w = CreateWindowExW(0, u"Loop Class", u"Loop", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    SetTimer(w, 5, 50, nullptr);
    const int64_t cpu_start = ThreadCpuNs();
    // Published last, after the timer is armed. The test advances the tick once it sees the
    // window, so the 50 ms surely count from the frozen start.
    loop.window = w;
    MSG msg;
    BOOL rc;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error. Both end the loop, and last tells
    // which it was.
    while ((rc = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      // Killed at its first firing, so that the timer adds exactly one to the count.
      if (msg.message == WM_TIMER) KillTimer(w, 5);
      DispatchMessageW(&msg);
    }
    loop.cpu_ns = ThreadCpuNs() - cpu_start;
    loop.last = rc;
    loop.quit_code = msg.wParam;
    DestroyWindow(w);
    loop.done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return loop.window.load() != nullptr; }));
  HWND w = loop.window;
  usleep(100 * 1000);  // real time passes; the frozen tick does not
  EXPECT_EQ(0, loop.got.load());
  // One short of the 50 ms, so the loop must still be blocked.
  PlatformAdvanceTick(49);
  usleep(50 * 1000);
  EXPECT_EQ(0, loop.got.load());
  PlatformAdvanceTick(1);
  EXPECT_TRUE(WaitFor([&] { return loop.got.load() == 1; }));
  ASSERT_TRUE(PostMessageW(w, WM_USER + 7, 7, 0));
  EXPECT_TRUE(WaitFor([&] { return loop.got.load() == 2; }));
  EXPECT_EQ(42, SendMessageW(w, WM_USER + 50, 21, 0));
  g_seen.clear();
  // The loop thread sends WM_USER + 50 with 5 back to this thread, gets 10 and adds 1. If this
  // thread did not serve sends while it waits, the two would block each other.
  EXPECT_EQ(11, SendMessageW(w, WM_USER + 51, 0, 0));
  EXPECT_EQ((std::vector<Seen>{{window_, WM_USER + 50, 5, 0}}), g_seen);
  ASSERT_TRUE(PostMessageW(w, WM_USER + 9, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return loop.done.load(); }));
  thread.join();
  g_loop = nullptr;
  // The timer, then WM_USER + 7, + 50, + 51 and + 9, and last the WM_DESTROY from after the loop.
  ASSERT_EQ(6u, loop.seen.size());
  EXPECT_EQ(WM_DESTROY, loop.seen[5].message);
  EXPECT_EQ(WM_TIMER, loop.seen[0].message);
  EXPECT_EQ(WM_USER + 7, loop.seen[1].message);
  EXPECT_EQ(FALSE, loop.last);
  EXPECT_EQ(3u, loop.quit_code);
  // Blocked in poll() for a good 150 ms of real time, not spinning.
  EXPECT_LT(loop.cpu_ns, 50 * 1000000);
}

TEST_F(LoopTest, ASendToAWindowOfAThreadThatEndedAnswersZero) {
  std::atomic<HWND> w{nullptr};
  std::thread([&] {
    RegisterOnce(u"Gone Class", RecordingProc);
    w = CreateWindowExW(0, u"Gone Class", u"Gone", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }).join();
  ASSERT_NE(nullptr, w.load());
  // RecordingProc would have answered 2, so 0 shows that the procedure was not run on behalf of
  // the ended thread.
  EXPECT_EQ(0, SendMessageW(w, WM_USER + 50, 1, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
}

// ---- Termination signals ----

int g_out = -1;
// Set by SignalChild in the forked process, so the test's own copies stay 0.
UINT g_ready = 0;
UINT g_close = 0;

LRESULT SignalProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_ready) Say(g_out, "ready");
  // The second test keeps a message numbered 0 from counting as the close message before g_close
  // is registered.
  if (message == g_close && g_close) {
    Say(g_out, "close");
    PostQuitMessage(0);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A child whose loop runs with a window of class_name; it says "ready" from
// within the loop (the signals are its own by then) and "quit" after it.
int SignalChild(int out, const WCHAR* class_name) {
  g_out = out;
  g_ready = RegisterWindowMessageW(u"Test Ready");
  g_close = RegisterWindowMessageW(u"WM_NUV_CLOSE_MSG");
  UnregisterClassW(class_name, nullptr);  // the parent's procedure, if it had the class
  RegisterOnce(class_name, SignalProc);
  HWND w = CreateWindowExW(0, class_name, u"Kavro Mail", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // Posted before the loop starts, so it is handled as soon as the loop retrieves it.
  if (!w || !PostMessageW(w, g_ready, 0, 0)) return 1;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  Say(out, "quit");
  return 0;
}

TEST_F(WindowTest, SigtermReachesTheApplicationWindowAsItsCloseMessage) {
  ForkedChild child([](int out) { return SignalChild(out, u"TOVARINAPP"); });
  ASSERT_TRUE(child.Expect("ready")) << child.seen();
  kill(child.pid(), SIGTERM);
  // The order shows the path: the signal becomes a message, SignalProc says "close" and posts the
  // quit, and then the loop ends.
  EXPECT_TRUE(child.Expect("close")) << child.seen();
  EXPECT_TRUE(child.Expect("quit")) << child.seen();
  EXPECT_EQ(0, child.Wait());
}

TEST_F(WindowTest, SigintWithoutAnApplicationWindowEndsTheLoop) {
  ForkedChild child([](int out) { return SignalChild(out, u"Some Other Class"); });
  ASSERT_TRUE(child.Expect("ready")) << child.seen();
  kill(child.pid(), SIGINT);
  // With no window of the application's class there is nobody to tell, so the loop itself ends.
  // Reaching "quit" and exit code 0 shows that the signal did not kill the process.
  EXPECT_TRUE(child.Expect("quit")) << child.seen();
  EXPECT_EQ(0, child.Wait());
}

}  // namespace
