// The scripted stand-ins of the data link: windows and their queues, RAS,
// telephony lines and the Connection Manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/connmgr.h"
#include "platform/connmgr_control.h"
#include "platform/last_error.h"
#include "platform/ras.h"
#include "platform/ras_control.h"
#include "platform/standin_script_control.h"
#include "platform/tapi.h"
#include "platform/tapi_control.h"
#include "platform/wide_text.h"
#include "platform/window.h"
#include "support/device_root.h"

namespace {

// A message as RecordingProc received it, except that for WM_CREATE lparam holds the creation
// parameter instead of the structure's address.
struct Seen {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
// Shared by all windows that use RecordingProc. Tests clear it right before the step whose
// messages they count, or the WM_CREATE of their own windows would be counted too.
std::vector<Seen> g_seen;

LRESULT RecordingProc(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  // The CREATESTRUCTW only lasts for the duration of the message, so the parameter inside it is
  // kept rather than a pointer that would soon dangle.
  if (message == WM_CREATE) lparam = reinterpret_cast<LPARAM>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
  g_seen.push_back({message, wparam, lparam});
  return 0;
}

// Answering WM_CREATE with -1 makes the creation of the window fail.
LRESULT RefusingProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_CREATE ? -1 : 0; }

// Registers the class only the first time its name is seen, since classes outlast the test that
// made them. For a name already registered, proc is ignored and the window gets the procedure of
// the existing class.
HWND MakeWindow(const WCHAR* class_name, WNDPROC proc, void* param = nullptr) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = proc;
  // Room for exactly one 32-bit value, at index 0.
  wc.cbWndExtra = 4;
  wc.lpszClassName = class_name;
  if (!GetClassInfoW(nullptr, class_name, nullptr)) RegisterClassW(&wc);
  return CreateWindowW(class_name, class_name, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, param);
}

TEST(Window, ClassesWindowsAndLongs) {
  g_seen.clear();
  int param = 0;
  HWND w = MakeWindow(u"Test Class", RecordingProc, &param);
  ASSERT_NE(nullptr, w);
  // WM_CREATE is delivered during CreateWindowW itself, so it is recorded without any message
  // loop.
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(WM_CREATE, g_seen[0].message);
  EXPECT_EQ(reinterpret_cast<LPARAM>(&param), g_seen[0].lparam);

  WNDCLASSW wc = {};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = u"TEST CLASS";  // names compare without case
  EXPECT_EQ(0, RegisterClassW(&wc));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(nullptr, CreateWindowW(u"No Such Class", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, MakeWindow(u"Refusing", RefusingProc));

  // SetWindowLongW returns the previous value, so the first store in a slot returns 0 although it
  // succeeds.
  EXPECT_EQ(0, SetWindowLongW(w, GWL_USERDATA, 42));
  EXPECT_EQ(42, GetWindowLongW(w, GWL_USERDATA));
  EXPECT_EQ(0, SetWindowLongW(w, 0, 7));
  EXPECT_EQ(7, GetWindowLongW(w, 0));
  // A 4-byte value at index 1 would cover bytes 1 to 4, while the extra bytes end at 3. The 0
  // returned could also be a previous value, so only the last error shows the failure.
  EXPECT_EQ(0, SetWindowLongW(w, 1, 7));  // past the 4 extra bytes
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_INDEX), GetLastError());

  g_seen.clear();
  EXPECT_TRUE(DestroyWindow(w));
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(WM_DESTROY, g_seen[0].message);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(DestroyWindow(w));
  // The slot held 42 before the window was destroyed, so 0 together with the last error shows that
  // the value is no longer reachable.
  EXPECT_EQ(0, GetWindowLongW(w, GWL_USERDATA));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
}

TEST(Window, PostedMessagesWaitInTheOwningThreadsQueue) {
  // Messages go to a, b and a in turn, so that the filters below have to pass over older messages
  // instead of taking the head of the queue.
  HWND a = MakeWindow(u"Test Class", RecordingProc);
  HWND b = MakeWindow(u"Test Class", RecordingProc);
  ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 1, 2));
  ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 3, 4));
  ASSERT_TRUE(PostMessageW(a, WM_USER + 3, 5, 6));

  // Starts as true so that the check fails unless the thread really ran and found its own queue
  // empty. The join comes before the read, which keeps the two threads from touching the flag at
  // once.
  bool other_thread_saw = true;
  std::thread([&] { other_thread_saw = PeekMessageW(nullptr, nullptr, 0, 0, PM_NOREMOVE); }).join();
  EXPECT_FALSE(other_thread_saw);

  MSG msg;
  // Picks by window: a's older message is passed over, and PM_NOREMOVE leaves b's message queued
  // for the end of the test.
  ASSERT_TRUE(PeekMessageW(&msg, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(WM_USER + 2, msg.message);
  // Picks by message number with no window given, taking the newest of the three.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  EXPECT_EQ(5u, msg.wParam);
  g_seen.clear();
  // WM_USER + 3 is already gone, so the one message left for a is WM_USER + 1.
  ASSERT_TRUE(PeekMessageW(&msg, a, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(WM_USER + 1, g_seen[0].message);
  EXPECT_FALSE(PeekMessageW(&msg, a, 0, 0, PM_REMOVE));

  // A window that goes takes its messages with it.
  DestroyWindow(b);
  DestroyWindow(a);
  // The message for b was only peeked at, so it stayed queued until b was destroyed. An empty
  // queue here proves that destroying the window discarded it.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessageW(a, WM_USER, 0, 0));
}

// Gives each test a fresh device root in which Script defines the phonebook entry "Work", Params
// builds the dial request for it and Status reads a connection back.
class RasStandInTest : public ::testing::Test {
 protected:
  // An error of 0 leaves the code to the outcome's own default. The ASSERT only leaves this
  // helper, so after a failure the calling test still carries on.
  void Script(RasDialOutcome outcome, int64_t error = 0, int64_t dial_ms = 0, int64_t drop_after_ms = 0) {
    RasEntryScript script = {"Hayes Modem", "modem", outcome, error, dial_ms, drop_after_ms};
    ASSERT_EQ(ERROR_SUCCESS, PlatformRasScriptEntry("Work", script));
  }
  RASDIALPARAMSW Params(const WCHAR* entry = u"Work") {
    RASDIALPARAMSW p = {};
    // The size has to be set before the call, because RasDial refuses a structure whose dwSize it
    // does not accept.
    p.dwSize = sizeof p;
    // The limits count the terminating null, hence the + 1.
    WStrCopyN(p.szEntryName, entry, RAS_MaxEntryName + 1);
    WStrCopyN(p.szUserName, u"user", UNLEN + 1);
    // ThePasswordOfADialIsNotKept searches the stored files for this same text, so the two must
    // change together.
    WStrCopyN(p.szPassword, u"Pa55-w0rd-secret", PWLEN + 1);
    return p;
  }
  // The call's result is dropped unless rc is given, so a test that expects a failure must pass
  // it.
  RASCONNSTATUSW Status(HRASCONN c, DWORD* rc = nullptr) {
    RASCONNSTATUSW s = {};
    s.dwSize = sizeof s;
    DWORD r = RasGetConnectStatus(c, &s);
    if (rc) *rc = r;
    return s;
  }
  // Returns the raw bytes of a file under the root, or an empty string when it cannot be opened,
  // so an absent file simply adds nothing to a search.
  std::string HostFile(const std::string& name) {
    std::ifstream in(root_.HostPath(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDeviceRoot root_;
};

TEST_F(RasStandInTest, DialOutcomes) {
  // Here error is what the script asks for, dial_result is what RasDial returns, and state_error
  // is what the status reports afterwards. The last two can differ: a busy line lets RasDial
  // return 0 and shows ERROR_LINE_BUSY only in the status.
  struct Row {
    const char* what;
    RasDialOutcome outcome;
    int64_t error;
    DWORD dial_result;
    RASCONNSTATE state;
    DWORD state_error;
  };
  // With error 0 a failing dial reports ERROR_NO_ANSWER and a dropped one
  // ERROR_REMOTE_DISCONNECTION; a scripted code such as 680 replaces that default.
  const Row rows[] = {
      {"connects", kRasDialConnects, 0, 0, RASCS_Connected, 0},
      {"busy", kRasDialBusy, 0, 0, RASCS_Disconnected, ERROR_LINE_BUSY},
      {"fails", kRasDialFails, ERROR_AUTHENTICATION_FAILURE, ERROR_AUTHENTICATION_FAILURE, RASCS_Disconnected,
       ERROR_AUTHENTICATION_FAILURE},
      {"fails as usual", kRasDialFails, 0, ERROR_NO_ANSWER, RASCS_Disconnected, ERROR_NO_ANSWER},
      {"drops", kRasDialDrops, 0, 0, RASCS_Disconnected, ERROR_REMOTE_DISCONNECTION},
      {"drops with its error", kRasDialDrops, 680, 0, RASCS_Disconnected, 680},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Script(row.outcome, row.error);
    RASDIALPARAMSW p = Params();
    HRASCONN c = nullptr;
    EXPECT_EQ(row.dial_result, RasDial(nullptr, nullptr, &p, 0, nullptr, &c));
    ASSERT_NE(nullptr, c);  // also for a failed dial: it must be hung up
    // The script leaves both delays at 0, so the first status read already finds the final state.
    RASCONNSTATUSW s = Status(c);
    EXPECT_EQ(row.state, s.rasconnstate);
    EXPECT_EQ(row.state_error, s.dwError);
    EXPECT_EQ(0, WStrCmp(s.szDeviceType, u"modem"));
    EXPECT_EQ(0, WStrCmp(s.szDeviceName, u"Hayes Modem"));
    EXPECT_EQ(ERROR_SUCCESS, RasHangUp(c));
    // Hanging up ends the handle even when the connection was already down, so a second hang-up
    // and a status read are both refused.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RasHangUp(c));
    DWORD rc = 0;
    Status(c, &rc);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), rc);
  }
}

TEST_F(RasStandInTest, ScriptsRunOnTheClockAndOutsideCallsOverrideThem) {
  // A dial lasting 60 seconds keeps this connection at RASCS_OpenPort for the whole test unless
  // something else moves it.
  Script(kRasDialConnects, 0, 60000);
  RASDIALPARAMSW p = Params();
  HRASCONN slow = nullptr;
  // RasDial reports success while the dial is still under way; the progress is only visible
  // through the status.
  ASSERT_EQ(ERROR_SUCCESS, RasDial(nullptr, nullptr, &p, 0, nullptr, &slow));
  EXPECT_EQ(RASCS_OpenPort, Status(slow).rasconnstate);
  EXPECT_EQ(RASCS_OpenPort, Status(slow).rasconnstate);  // reads do not move it on

  // Up before its drop time, down after it. The margins are wide both ways,
  // so a test held up by a loaded machine reads the same states.
  Script(kRasDialConnects, 0, 0, 60000);
  HRASCONN lasting = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RasDial(nullptr, nullptr, &p, 0, nullptr, &lasting));
  EXPECT_EQ(RASCS_Connected, Status(lasting).rasconnstate);
  Script(kRasDialConnects, 0, 0, 1);
  HRASCONN brief = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RasDial(nullptr, nullptr, &p, 0, nullptr, &brief));
  // 20 ms is well past the drop time of 1 ms.
  usleep(20 * 1000);
  RASCONNSTATUSW s = Status(brief);
  EXPECT_EQ(RASCS_Disconnected, s.rasconnstate);
  EXPECT_EQ(static_cast<DWORD>(ERROR_REMOTE_DISCONNECTION), s.dwError);

  // The connections are all the entry's: told to come up, they are up.
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState("Work", RASCS_Connected, 0));
  // The 60 seconds of the dial have not passed, so it is the call above, not the clock, that
  // brought this connection up.
  EXPECT_EQ(RASCS_Connected, Status(slow).rasconnstate);
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState("Work", RASCS_Disconnected, 638));
  EXPECT_EQ(638u, Status(slow).dwError);
  // The entry name has no connection to change, which is reported as an error rather than ignored.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), PlatformRasSetConnectionState("None", RASCS_Connected, 0));
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasRemoveConnection("Work"));
  DWORD rc = 0;
  // Removing the connection from outside invalidates the program's handle just as RasHangUp would.
  Status(slow, &rc);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), rc);
}

TEST_F(RasStandInTest, TheNotifierWindowHearsOfEachNewState) {
  g_seen.clear();
  HWND w = MakeWindow(u"Test Class", RecordingProc);
  // With a dial time of -1 the connection stays at RASCS_OpenPort until it is told otherwise, so
  // the test decides when the second event comes.
  Script(kRasDialDrops, 0, -1);
  RASDIALPARAMSW p = Params();
  HRASCONN c = nullptr;
  // RAS_NOTIFIER_WINDOW tells RasDial that the next argument is a window handle and not a
  // callback.
  ASSERT_EQ(ERROR_SUCCESS, RasDial(nullptr, nullptr, &p, RAS_NOTIFIER_WINDOW, w, &c));
  Status(c);
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetConnectionState("Work", RASCS_Disconnected, 678));
  Status(c);
  // Drops the recorded WM_CREATE. The RAS events are unaffected, because they wait in the thread's
  // queue until the loop below dispatches them.
  g_seen.clear();
  MSG msg;
  while (PeekMessageW(&msg, w, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  // One message for each new state; the two status reads in between add no repeats.
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(WM_RASDIALEVENT, g_seen[0].message);
  EXPECT_EQ(static_cast<WPARAM>(RASCS_OpenPort), g_seen[0].wparam);
  EXPECT_EQ(static_cast<WPARAM>(RASCS_Disconnected), g_seen[1].wparam);
  // The wparam carries the new state and the lparam its error, here the 678 set from outside
  // instead of the script's default.
  EXPECT_EQ(678, g_seen[1].lparam);
  RasHangUp(c);
  DestroyWindow(w);
}

TEST_F(RasStandInTest, SizesRoomAndUnknownEntries) {
  Script(kRasDialConnects);
  RASDIALPARAMSW p = Params(u"Nowhere");
  HRASCONN c = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY), RasDial(nullptr, nullptr, &p, 0, nullptr, &c));
  // An unknown entry yields no connection at all, unlike a failed dial of a known entry, which
  // leaves a handle to hang up.
  EXPECT_EQ(nullptr, c);
  p = Params();
  p.dwSize = 1464 + 4;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasDial(nullptr, nullptr, &p, 0, nullptr, &c));
  RASCONNSTATUSW s = {};
  s.dwSize = 100;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasGetConnectStatus(c, &s));

  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(ERROR_SUCCESS, PlatformRasAddConnection(name, "modem", "m"));
  RASCONNW conns[4] = {};
  conns[0].dwSize = sizeof(RASCONNW);
  // Exactly enough room for the three connections. The count starts at 9 so that the 3 must have
  // been written by the call.
  DWORD bytes = 3 * sizeof(RASCONNW), count = 9;
  ASSERT_EQ(ERROR_SUCCESS, RasEnumConnections(conns, &bytes, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(0, WStrCmp(conns[2].szEntryName, u"C"));
  // The cradle counts as a fourth connection, so the room that was just enough is now one record
  // short. The call then reports the bytes needed for four and a count of 0.
  ASSERT_EQ(ERROR_SUCCESS, PlatformRasSetCradle(true));
  bytes = 3 * sizeof(RASCONNW);
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasEnumConnections(conns, &bytes, &count));
  EXPECT_EQ(4 * sizeof(RASCONNW), bytes);
  EXPECT_EQ(0u, count);
  // The buffer now has room for all four, so the refusal comes from the record size alone.
  conns[0].dwSize = 52;
  bytes = sizeof conns;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasEnumConnections(conns, &bytes, &count));

  RASENTRYW entry = {};
  entry.dwSize = sizeof entry;
  // Too small on purpose: the failing call replaces it with the size needed, and the next call
  // passes that value back and succeeds.
  DWORD entry_bytes = 8;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL),
            RasGetEntryProperties(nullptr, u"Work", &entry, &entry_bytes, nullptr, nullptr));
  EXPECT_EQ(sizeof entry, entry_bytes);
  ASSERT_EQ(ERROR_SUCCESS, RasGetEntryProperties(nullptr, u"Work", &entry, &entry_bytes, nullptr, nullptr));
  EXPECT_EQ(0, WStrCmp(entry.szDeviceName, u"Hayes Modem"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY),
            RasGetEntryProperties(nullptr, u"Nowhere", &entry, &entry_bytes, nullptr, nullptr));
}

TEST_F(RasStandInTest, ScriptedFailuresAndCounts) {
  Script(kRasDialConnects);
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("RasDial", 633));
  RASDIALPARAMSW p = Params();
  HRASCONN c = nullptr;
  // The scripted failure wins over the entry's own script, which would connect, and no handle is
  // given out.
  EXPECT_EQ(633u, RasDial(nullptr, nullptr, &p, 0, nullptr, &c));
  EXPECT_EQ(nullptr, c);
  // A code of 0 takes the scripted failure away again.
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("RasDial", 0));
  EXPECT_EQ(ERROR_SUCCESS, RasDial(nullptr, nullptr, &p, 0, nullptr, &c));
  // Refused calls count too: one failed and one successful dial make 2.
  EXPECT_EQ(2, PlatformCallCount("RasDial"));
  EXPECT_EQ(0, PlatformCallCount("RasHangUp"));
  ASSERT_EQ(ERROR_SUCCESS, PlatformResetCallCounts());
  EXPECT_EQ(0, PlatformCallCount("RasDial"));
}

TEST_F(RasStandInTest, ThePasswordOfADialIsNotKept) {
  Script(kRasDialConnects);
  RASDIALPARAMSW p = Params();
  HRASCONN c = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RasDial(nullptr, nullptr, &p, 0, nullptr, &c));
  Status(c);
  // The write-ahead log is searched as well, since SQLite may hold recent writes there before they
  // reach the main file.
  const std::string stored = HostFile("device.db") + HostFile("device.db-wal");
  // Finding the device name proves that the search sees stored text; without it, a missing
  // password would prove nothing.
  EXPECT_NE(std::string::npos, stored.find("Hayes Modem"));
  EXPECT_EQ(std::string::npos, stored.find("Pa55-w0rd-secret"));
  const char16_t wide[] = u"Pa55-w0rd-secret";
  // The password was passed as UTF-16, so that form is searched for too. Subtracting 2 drops the
  // terminating null and leaves the 32 bytes of 16 characters.
  EXPECT_EQ(std::string::npos, stored.find(std::string(reinterpret_cast<const char*>(wide), sizeof wide - 2)));
}

// SetUp and TearDown bracket each test with lineInitialize and lineShutdown on app_. A test that
// shuts the application down itself initialises it again, so that TearDown has a live handle to
// close.
class TapiStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, lineInitialize(&app_, nullptr, Ignore, u"Test", &devices_));
  }
  void TearDown() override { lineShutdown(app_); }
  static void Ignore(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {}

  TempDeviceRoot root_;
  HLINEAPP app_ = 0;
  DWORD devices_ = 0;
};

TEST_F(TapiStandInTest, LinesNegotiateDescribeThemselvesAndCountTheirCalls) {
  EXPECT_EQ(0u, devices_);
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine("Hayes Modem", 0));
  // The second argument is the number of active calls, checked further down. The 200-character
  // name is there to outgrow a small buffer.
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine(std::string(200, 'x').c_str(), 3));
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLineVersion("Hayes Modem", 0x00010004));
  // The number of devices is handed out by lineInitialize, so the application starts again to
  // learn of the two new lines.
  lineShutdown(app_);
  ASSERT_EQ(0, lineInitialize(&app_, nullptr, Ignore, u"Test", &devices_));
  EXPECT_EQ(2u, devices_);

  DWORD version = 0;
  LINEEXTENSIONID ext;
  // The line's version 1.4 lies between the 1.3 and 2.0 offered, so it becomes the agreed version.
  // Below, a lower bound of 1.5 leaves no overlap.
  ASSERT_EQ(0, lineNegotiateAPIVersion(app_, 0, TAPI_VERSION_1_3, TAPI_VERSION_2_0, &version, &ext));
  EXPECT_EQ(0x00010004u, version);
  EXPECT_EQ(LINEERR_INCOMPATIBLEAPIVERSION,
            lineNegotiateAPIVersion(app_, 0, 0x00010005, TAPI_VERSION_2_0, &version, &ext));
  EXPECT_EQ(LINEERR_BADDEVICEID, lineNegotiateAPIVersion(app_, 2, TAPI_VERSION_1_3, TAPI_VERSION_2_0, &version, &ext));

  // The fixed part alone is too little; the name does not fit a small buffer.
  alignas(LINEDEVCAPS) BYTE buffer[1024] = {};
  LINEDEVCAPS* caps = reinterpret_cast<LINEDEVCAPS*>(buffer);
  caps->dwTotalSize = sizeof(LINEDEVCAPS) - 4;
  EXPECT_EQ(LINEERR_STRUCTURETOOSMALL, lineGetDevCaps(app_, 1, version, 0, caps));
  // Enough for the fixed part but not for the name. The call succeeds, leaves the name out with a
  // size of 0, and reports in dwNeededSize the room for 201 characters of 2 bytes, the null
  // included.
  caps->dwTotalSize = 292;
  ASSERT_EQ(0, lineGetDevCaps(app_, 1, version, 0, caps));
  EXPECT_EQ(sizeof(LINEDEVCAPS) + 201 * 2, caps->dwNeededSize);
  EXPECT_EQ(0u, caps->dwLineNameSize);
  caps->dwTotalSize = sizeof buffer;
  ASSERT_EQ(0, lineGetDevCaps(app_, 0, version, 0, caps));
  // Eleven characters and the null, at 2 bytes each, make 24 bytes.
  EXPECT_EQ(12u * 2, caps->dwLineNameSize);
  EXPECT_EQ(0, WStrCmp(reinterpret_cast<const WCHAR*>(buffer + caps->dwLineNameOffset), u"Hayes Modem"));

  HLINE line = 0;
  ASSERT_EQ(0, lineOpen(app_, 1, &line, version, 0, 0, LINECALLPRIVILEGE_NONE, 0, nullptr));
  alignas(LINEDEVSTATUS) BYTE status_buffer[512] = {};
  LINEDEVSTATUS* status = reinterpret_cast<LINEDEVSTATUS*>(status_buffer);
  status->dwTotalSize = sizeof status_buffer;
  ASSERT_EQ(0, lineGetLineDevStatus(line, status));
  EXPECT_EQ(3u, status->dwNumActiveCalls);
  // Setting a line under a name already in use updates that line, and the handle opened earlier
  // sees the new count.
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine(std::string(200, 'x').c_str(), 0));  // the call ends
  ASSERT_EQ(0, lineGetLineDevStatus(line, status));
  EXPECT_EQ(0u, status->dwNumActiveCalls);
  EXPECT_EQ(0, lineClose(line));
  EXPECT_EQ(LINEERR_INVALLINEHANDLE, lineGetLineDevStatus(line, status));
  EXPECT_EQ(LINEERR_INVALLINEHANDLE, lineClose(line));

  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiClearLines());
  EXPECT_EQ(LINEERR_BADDEVICEID, lineGetDevCaps(app_, 0, version, 0, caps));
}

TEST_F(TapiStandInTest, AShutDownApplicationIsRefused) {
  ASSERT_EQ(ERROR_SUCCESS, PlatformTapiSetLine("Hayes Modem", 0));
  EXPECT_EQ(0, lineShutdown(app_));
  DWORD version = 0;
  LINEEXTENSIONID ext;
  EXPECT_EQ(LINEERR_INVALAPPHANDLE, lineNegotiateAPIVersion(app_, 0, TAPI_VERSION_1_3, TAPI_VERSION_2_0, &version, &ext));
  EXPECT_EQ(LINEERR_INVALAPPHANDLE, lineShutdown(app_));
  // The scripted code is returned as it stands, so it has to be one that lineInitialize itself
  // could give.
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("lineInitialize", LINEERR_NOMEM));
  EXPECT_EQ(LINEERR_NOMEM, lineInitialize(&app_, nullptr, Ignore, u"Test", &devices_));
  ASSERT_EQ(ERROR_SUCCESS, PlatformScriptFailure("lineInitialize", 0));
  // Leaves a live application behind for TearDown.
  ASSERT_EQ(0, lineInitialize(&app_, nullptr, Ignore, u"Test", &devices_));
}

TEST(ConnMgrStandIn, MapRequestQueryRelease) {
  TempDeviceRoot root;
  GUID destination = {};
  EXPECT_EQ(S_OK, ConnMgrMapURL(u"HTTP://www.example.com/", &destination, nullptr));
  // Both http and https lead to the Internet network, and the upper-case scheme above shows that
  // case does not matter; ftp is refused.
  EXPECT_TRUE(IsEqualGUID(IID_DestNetInternet, destination));
  EXPECT_EQ(S_OK, ConnMgrMapURL(u"https://x/", &destination, nullptr));
  EXPECT_EQ(E_INVALIDARG, ConnMgrMapURL(u"ftp://x/", &destination, nullptr));

  CONNMGR_CONNECTIONINFO info = {};
  info.cbSize = sizeof info;
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  info.guidDestNet = destination;
  HANDLE c = nullptr;
  info.cbSize = 64 + 4;
  EXPECT_EQ(E_INVALIDARG, ConnMgrEstablishConnection(&info, &c));
  info.cbSize = sizeof info;
  // Without this flag the destination counts as not given, even though guidDestNet is still filled
  // in.
  info.dwParams = 0;
  EXPECT_EQ(E_INVALIDARG, ConnMgrEstablishConnection(&info, &c));
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  ASSERT_EQ(S_OK, ConnMgrEstablishConnection(&info, &c));
  // Only the third request was accepted; the two refused ones hold nothing.
  EXPECT_EQ(1, PlatformConnMgrHeldCount());

  DWORD status = 0xFF;
  ASSERT_EQ(S_OK, ConnMgrConnectionStatus(c, &status));
  EXPECT_EQ(CONNMGR_STATUS_CONNECTED, status);
  // Takes no handle, yet the connection already held reports the new status at the next query.
  ASSERT_EQ(ERROR_SUCCESS, PlatformConnMgrSetStatus(CONNMGR_STATUS_WAITINGCONNECTION));
  ASSERT_EQ(S_OK, ConnMgrConnectionStatus(c, &status));
  EXPECT_EQ(CONNMGR_STATUS_WAITINGCONNECTION, status);

  EXPECT_EQ(S_OK, ConnMgrReleaseConnection(c, 0));
  EXPECT_EQ(0, PlatformConnMgrHeldCount());
  EXPECT_EQ(E_INVALIDARG, ConnMgrReleaseConnection(c, 0));
  EXPECT_EQ(E_INVALIDARG, ConnMgrConnectionStatus(c, &status));
  // The refused second release is counted along with the first.
  EXPECT_EQ(2, PlatformCallCount("ConnMgrReleaseConnection"));
}

}  // namespace
