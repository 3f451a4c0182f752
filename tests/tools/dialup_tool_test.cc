// tovdevice scripts the data link as another program on the device would:
// what it sets, the stand-ins here answer with, and what happens here, it
// lists.
#include <gtest/gtest.h>

#include <string>

#include "platform/connmgr.h"
#include "platform/connmgr_control.h"
#include "platform/ras.h"
#include "platform/standin_script_control.h"
#include "platform/tapi.h"
#include "platform/wide_text.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

class DialupToolTest : public ::testing::Test {
 protected:
  // Dials the entry "Work" without a notifier, so the tests follow its progress by asking Status.
  // The handle goes to the caller, who passes it on to Status or RasHangUp.
  DWORD Dial(HRASCONN* c) {
    RASDIALPARAMSW p = {};
    p.dwSize = sizeof p;
    WStrCopyN(p.szEntryName, u"Work", RAS_MaxEntryName + 1);
    return RasDial(nullptr, nullptr, &p, 0, nullptr, c);
  }
  // RAS needs dwSize set to know the structure's version. A failed query marks the test as failed
  // but still returns the zeroed structure.
  RASCONNSTATUSW Status(HRASCONN c) {
    RASCONNSTATUSW s = {};
    s.dwSize = sizeof s;
    EXPECT_EQ(ERROR_SUCCESS, RasGetConnectStatus(c, &s));
    return s;
  }
  TempDeviceRoot root_;
};

TEST_F(DialupToolTest, EntriesAndConnectionsScriptedByTheTool) {
  // dial_ms=-1 leaves the dial pending until the tool says otherwise, which lets the test see the
  // state before the connection. The quotes make one argument of the device name with its space.
  ASSERT_EQ(0, Tool("ras entry Work 'device=Hayes Modem' outcome=busy dial_ms=-1"));
  std::string out;
  ASSERT_EQ(0, Tool("ras show Work", &out));
  EXPECT_EQ("Work\tdevice=Hayes Modem\ttype=modem\toutcome=busy\terror=0\tdial_ms=-1\tdrop_after_ms=0\n", out);
  // A later change keeps what it does not name.
  ASSERT_EQ(0, Tool("ras entry Work outcome=connect"));
  ASSERT_EQ(0, Tool("ras show Work", &out));
  EXPECT_EQ("Work\tdevice=Hayes Modem\ttype=modem\toutcome=connect\terror=0\tdial_ms=-1\tdrop_after_ms=0\n", out);

  HRASCONN c = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, Dial(&c));
  // Still at the first state, as nothing has moved the dial on yet.
  EXPECT_EQ(RASCS_OpenPort, Status(c).rasconnstate);
  ASSERT_EQ(0, Tool("ras up Work"));
  EXPECT_EQ(RASCS_Connected, Status(c).rasconnstate);
  ASSERT_EQ(0, Tool("ras cradle on"));
  ASSERT_EQ(0, Tool("ras list", &out));
  // The cradle shows up as a second connection of type direct beside the dialled one.
  EXPECT_EQ("1\tWork\tmodem\tHayes Modem\tconnected\t0\n2\t`USB\tdirect\tSerial Cable on USB\tconnected\t0\n", out);
  ASSERT_EQ(0, Tool("ras drop Work 691"));
  // After a drop the handle still answers, with the error the tool gave; only "ras gone" below
  // makes it invalid.
  RASCONNSTATUSW s = Status(c);
  EXPECT_EQ(RASCS_Disconnected, s.rasconnstate);
  EXPECT_EQ(691u, s.dwError);
  ASSERT_EQ(0, Tool("ras gone Work"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), RasHangUp(c));
  ASSERT_EQ(0, Tool("ras cradle off"));
  ASSERT_EQ(0, Tool("ras add Office modem 'Other Modem'"));
  ASSERT_EQ(0, Tool("ras list", &out));
  // The new connection gets number 3 although 1 and 2 have gone, so numbers are not used again.
  EXPECT_EQ("3\tOffice\tmodem\tOther Modem\tconnected\t0\n", out);

  EXPECT_EQ(1, Tool("ras drop Nothing"));
  EXPECT_EQ(1, Tool("ras show Nothing"));
  // Exit code 1 above means that the named thing does not exist; 2 here means that the argument
  // itself cannot be read.
  EXPECT_EQ(2, Tool("ras entry Work outcome=sometimes"));
  EXPECT_EQ(2, Tool("ras entry Work dial_ms=soon"));
  ASSERT_EQ(0, Tool("ras remove-entry Work"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY), Dial(&c));
}

TEST_F(DialupToolTest, LinesConnectionManagerFailuresAndCounts) {
  ASSERT_EQ(0, Tool("line set 'Hayes Modem' 2"));
  ASSERT_EQ(0, Tool("line version 'Hayes Modem' 0x00010004"));
  std::string out;
  ASSERT_EQ(0, Tool("line list", &out));
  EXPECT_EQ("0\tHayes Modem\tcalls=2\tversion=0x00010004\n", out);
  EXPECT_EQ(1, Tool("line version Nothing 0x00020000"));
  HLINEAPP app = 0;
  DWORD devices = 0;
  // The callback does nothing, as the test needs only the device count, which is the one line set
  // by the tool.
  ASSERT_EQ(0, lineInitialize(&app, nullptr, [](DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {}, u"Test", &devices));
  EXPECT_EQ(1u, devices);
  lineShutdown(app);
  ASSERT_EQ(0, Tool("line clear"));
  ASSERT_EQ(0, Tool("line list", &out));
  EXPECT_EQ("", out);

  ASSERT_EQ(0, Tool("connmgr status waiting", &out));
  EXPECT_EQ("0x40\n", out);
  EXPECT_EQ(CONNMGR_STATUS_WAITINGCONNECTION, PlatformConnMgrStatus());
  // A status can be given as a number as well as by name; "waiting" printed 0x40 above.
  ASSERT_EQ(0, Tool("connmgr status 0x42"));
  EXPECT_EQ(CONNMGR_STATUS_WAITINGFORNETWORK, PlatformConnMgrStatus());
  EXPECT_EQ(2, Tool("connmgr status soon"));
  CONNMGR_CONNECTIONINFO info = {};
  info.cbSize = sizeof info;
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  info.guidDestNet = IID_DestNetInternet;
  HANDLE c = nullptr;
  ASSERT_EQ(S_OK, ConnMgrEstablishConnection(&info, &c));
  // The connection established in this process is counted by the tool in its own process.
  ASSERT_EQ(0, Tool("connmgr held", &out));
  EXPECT_EQ("1\n", out);

  // 0x80004005 is E_FAIL, returned by each call until the failure is switched off.
  ASSERT_EQ(0, Tool("fail ConnMgrConnectionStatus 0x80004005"));
  DWORD status = 0;
  EXPECT_EQ(E_FAIL, ConnMgrConnectionStatus(c, &status));
  ASSERT_EQ(0, Tool("fail ConnMgrConnectionStatus off"));
  EXPECT_EQ(S_OK, ConnMgrConnectionStatus(c, &status));
  ASSERT_EQ(0, Tool("calls", &out));
  // ConnMgrConnectionStatus counts 2 because the call that was made to fail is counted like the
  // one that succeeded.
  EXPECT_EQ("ConnMgrConnectionStatus\t2\nConnMgrEstablishConnection\t1\nlineInitialize\t1\nlineShutdown\t1\n", out);
  ASSERT_EQ(0, Tool("calls reset"));
  EXPECT_EQ(0, PlatformCallCount("ConnMgrConnectionStatus"));
}

}  // namespace
