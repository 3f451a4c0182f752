// What the controller's tests share: a device root with the built programs
// installed, a mail store made and the product key written; the controller's
// log, message boxes, status lines and timed registrations read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/system.h"
#include "platform/notify_control.h"
#include "platform/registry.h"
#include "platform/ui_journal_control.h"
#include "platform/window.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace controller_test {

inline void SetText(const WCHAR* name, const WCHAR* text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, 0, nullptr, &key, nullptr));
  RegWriteString(key, name, text);
  RegCloseKey(key);
}

inline void SetDword(const WCHAR* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, 0, nullptr, &key, nullptr));
  RegWriteDword(key, name, value);
  RegCloseKey(key);
}

// A registry text, "" when missing.
inline std::u16string GetText(const WCHAR* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"";
  WCHAR buffer[256] = {};
  DWORD type = 0, size = sizeof(buffer) - 2;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : std::u16string();
}

// The programs and the language library into "\Windows" (rows for test
// modules not built are refused; what the controller needs is there).
inline void InstallPrograms(const TempDeviceRoot& root) {
  RunProgram(TOVDEVICE_PATH, "install");
  ASSERT_EQ(0, access(root.HostPath("Windows/tovlang.dll").c_str(), F_OK));
}

inline void MakeMailStore() { ASSERT_EQ(0, RunProgram(TOVDEVICE_PATH, "mail init")); }

// A device that was set up and provisioned: server, address, key; no
// connection kept up and no poll, so that nothing dials on its own; every
// trace line written.
inline void WriteProductKey() {
  SetText(u"ServerIpAddress", u"127.0.0.1");
  SetDword(u"ServerPort", 7);
  SetText(u"LocalAddress", u"OTAP:1234567890");
  SetDword(u"AlwaysConnect", 0);
  SetDword(u"PollingEnabled", 0);
  SetText(u"TraceOptions", u"9");
}

inline std::string ReadHostFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string ControllerLog(const TempDeviceRoot& root) { return ReadHostFile(root.HostPath("TovController.txt")); }

// The journal's rows of one kind ("messagebox", "launch", ...): their texts.
inline std::vector<std::string> JournalTexts(const char* kind) {
  struct Collect {
    const char* kind;
    std::vector<std::string> texts;
  } c{kind, {}};
  PlatformUiJournalForEach(
      0,
      [](void* context, const UiJournalRow& row) {
        Collect* c = static_cast<Collect*>(context);
        if (std::string(row.kind) == c->kind) c->texts.push_back(row.text);
        return true;
      },
      &c);
  return c.texts;
}

// Timed registrations whose program path holds name.
inline int TimedEventsOf(const char* name) {
  struct Count {
    const char* name;
    int n;
  } c{name, 0};
  PlatformForEachTimedEvent(
      [](void* context, const PlatformTimedEvent& row) {
        Count* c = static_cast<Count*>(context);
        if (std::string(row.app).find(c->name) != std::string::npos) ++c->n;
        return true;
      },
      &c);
  return c.n;
}

// The controller's main window, waited for up to timeout_ms; null when none.
inline HWND WaitForControllerWindow(int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (HWND w = FindWindowW(u"TOVARINAPP", u"Kavro Mail")) return w;
    usleep(20000);
  }
  return nullptr;
}

}  // namespace controller_test
