// One device against the test peer, as processes: a device root with the
// programs installed and a message store, the registry of a provisioned
// device that talks to the peer, the peer (testpeer) with a script, the
// controller (TovController /BACKGROUND), and the device tool for what a
// person does and for looking at the store. Every wait has a deadline; the
// peer's and the controller's process groups are killed when the object goes.
//
//   TempDeviceRoot root;
//   E2eDevice device(root);
//   ASSERT_TRUE(device.Prepare());
//   ASSERT_TRUE(device.StartPeer("push mail 101 Hello\n"));
//   ASSERT_TRUE(device.Provision());
//   ASSERT_TRUE(device.StartController());
//   ASSERT_TRUE(device.WaitFor([&] { return device.Subjects("Inbox").size() == 1; }, 10000));
//   ASSERT_TRUE(device.StopController(&exit));
//
// Paths come from the build: TOVCONTROLLER_PATH, TOVDEVICE_PATH, TESTPEER_PATH.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/background_process.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

constexpr char kE2eProductKey[] = "'HKLM\\SOFTWARE\\Pellimar\\Quorlin'";
constexpr char kE2eDeviceAddress[] = "device@handheld";
constexpr char kE2eServerAddress[] = "server@testpeer";
constexpr char kE2eKeyHex[] = "00112233445566778899aabbccddeeff";
constexpr int kE2eSequence = 7;
// The exit code of a process stopped at a crash point.
constexpr int kE2eCrashExit = 86;

struct E2eMail {
  std::string entry_id;
  std::string subject;
  unsigned flags = 0;
};

// A provisioned device's settings, as the registry holds them.
struct E2eProvision {
  std::string local_address = kE2eDeviceAddress;
  std::string enterprise_address = kE2eServerAddress;
  std::string key_hex = kE2eKeyHex;
  int sequence = kE2eSequence;
  int always_connect = 1;
};

class E2eDevice {
 public:
  explicit E2eDevice(const TempDeviceRoot& root) : root_(root) {}
  ~E2eDevice() {
    controller_.Kill();
    peer_.Kill();
  }
  E2eDevice(const E2eDevice&) = delete;
  E2eDevice& operator=(const E2eDevice&) = delete;

  const TempDeviceRoot& root() const { return root_; }

  // The device tool on this root; its exit code, with its stdout.
  int Tool(const std::string& args, std::string* out = nullptr) const {
    return RunProgram(TOVDEVICE_PATH, args, out);
  }

  // The programs into "\Windows", the message store, the Inbox's own setting
  // that moves a mail the server acknowledged to Sent Items.
  bool Prepare() {
    return Tool("install") == 0 && Tool("mail init") == 0 &&
           Tool("reg set 'HKCU\\Software\\Microsoft\\Inbox\\Settings' SaveSent dword 1") == 0;
  }

  // Starts the peer with a script; true once it reports its port.
  bool StartPeer(const std::string& script, int seconds = 100) {
    const std::string path = root_.HostPath("peer-script.txt");
    std::ofstream(path) << script;
    // The key from a file, as a real run passes it: a command line shows in ps.
    const std::string key_path = root_.HostPath("peer-key.txt");
    std::ofstream(key_path) << kE2eKeyHex << "\n";
    if (!peer_.Start(TESTPEER_PATH, {"--peer", kE2eDeviceAddress, "--own", kE2eServerAddress, "--key-file", key_path,
                                     "--seq", "3", "--script", path, "--seconds", std::to_string(seconds)}))
      return false;
    std::string line;
    if (!peer_.ReadLine(&line, 5000)) return false;
    lines_.push_back(line);
    const size_t at = line.find("\"port\":");
    if (at == std::string::npos) return false;
    port_ = std::atoi(line.c_str() + at + 7);
    return port_ > 0;
  }
  int port() const { return port_; }
  // Ends the peer (its lines so far stay).
  void StopPeer() {
    ReadPeer(0);
    peer_.Kill();
  }

  // The registry of a provisioned device whose server and cradle are the peer.
  bool Provision(const E2eProvision& p = E2eProvision()) {
    const std::string port = std::to_string(port_);
    const std::vector<std::string> values = {
        "LocalAddress sz " + (p.local_address.empty() ? std::string("''") : p.local_address),
        "EnterpriseAddress sz " + (p.enterprise_address.empty() ? std::string("''") : p.enterprise_address),
        "ServerIpAddress sz 127.0.0.1",
        "ServerPort dword " + port,
        "DockingAddress sz 127.0.0.1",
        "DockingPort dword " + port,
        "EncryptionKey binary " + p.key_hex,
        "DockedEncryptionKey binary " + p.key_hex,
        "SequenceNumber dword " + std::to_string(p.sequence),
        "AlwaysConnect dword " + std::to_string(p.always_connect),
        "StartupDelay dword 1",
        "KeepaliveInterval dword 0",
        "SyncCalendar dword 0",
        "SyncFolders dword 0",
        "StatusAtStartup dword 0",
        "TraceOptions sz 6",
    };
    for (const std::string& v : values)
      if (Tool(std::string("reg set ") + kE2eProductKey + " " + v) != 0) return false;
    return true;
  }

  // TovController /BACKGROUND; crash_at (when not empty) is its
  // TOV_CRASH_AT_STEP, steps_file its TOV_CRASH_STEPS_FILE.
  bool StartController(const std::string& crash_at = "", const std::string& steps_file = "") {
    SetOrClear("TOV_CRASH_AT_STEP", crash_at);
    SetOrClear("TOV_CRASH_STEPS_FILE", steps_file);
    const bool started = controller_.Start(TOVCONTROLLER_PATH, {"/BACKGROUND"});
    unsetenv("TOV_CRASH_AT_STEP");
    unsetenv("TOV_CRASH_STEPS_FILE");
    ++controller_starts_;
    return started;
  }
  bool controller_running() const { return controller_.running(); }
  int controller_starts() const { return controller_starts_; }

  // The controller's exit when it has ended (without waiting), else false.
  bool ControllerEnded(ChildExit* exit) { return controller_.running() && controller_.WaitExit(0, exit); }

  // The controller's main window is in the window directory.
  bool HasControllerWindow() const {
    std::string out;
    return Tool("windows", &out) == 0 && out.find("TOVARINAPP") != std::string::npos;
  }

  // "WM_NUV_CLOSE_MSG" from the device tool, then the controller's exit. A
  // controller that ended meanwhile (a crash point) gives its own exit; a
  // post that found no window yet is tried again.
  bool StopController(ChildExit* exit, int timeout_ms = 10000) {
    if (!controller_.running()) return false;
    const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
    while (Tool("post WM_NUV_CLOSE_MSG 0 0") != 0) {
      if (controller_.WaitExit(100, exit)) return true;
      if (PlatformMonotonicMs() >= end) return false;
    }
    return controller_.WaitExit(timeout_ms, exit);
  }

  // Takes the peer's lines that came (waiting at most wait_ms for the first).
  void ReadPeer(int wait_ms = 0) {
    std::string line;
    // The controller's output is only drained, so that it never blocks on it.
    while (controller_.running() && controller_.ReadLine(&line, 0)) {
    }
    int wait = wait_ms;
    while (peer_.ReadLine(&line, wait)) {
      lines_.push_back(line);
      wait = 0;
    }
  }
  const std::vector<std::string>& peer_lines() const { return lines_; }
  // Peer lines holding every one of the parts.
  int PeerCount(const std::vector<std::string>& parts) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return l.find(p) != std::string::npos; });
    }));
  }
  // What the peer received: data_received lines of a message, with a detail.
  int PeerReceived(const std::string& message, const std::string& detail = "") const {
    std::vector<std::string> parts = {"\"event\":\"data_received\"", "\"message\":\"" + message + "\""};
    if (!detail.empty()) parts.push_back(detail);
    return PeerCount(parts);
  }
  std::string PeerLog() const {
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

  // The messages of a folder ("Inbox", "Outbox", "Sent Items").
  std::vector<E2eMail> List(const std::string& folder) const {
    std::string out;
    std::vector<E2eMail> mails;
    if (Tool("mail ls '" + folder + "'", &out) != 0) return mails;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream cells(line);
      std::string cell;
      while (std::getline(cells, cell, '\t')) f.push_back(cell);
      if (f.size() < 3) continue;
      E2eMail m;
      m.entry_id = f[0];
      m.subject = f[1];
      m.flags = static_cast<unsigned>(std::strtoul(f[2].c_str(), nullptr, 16));
      mails.push_back(m);
    }
    return mails;
  }
  std::vector<std::string> Subjects(const std::string& folder) const {
    std::vector<std::string> s;
    for (const E2eMail& m : List(folder)) s.push_back(m.subject);
    std::sort(s.begin(), s.end());
    return s;
  }
  std::string EntryOf(const std::string& folder, const std::string& subject) const {
    for (const E2eMail& m : List(folder))
      if (m.subject == subject) return m.entry_id;
    return "";
  }

  // One registry value of the product key as the tool prints it (its last
  // column), or empty.
  std::string Setting(const std::string& name) const {
    std::string out;
    if (Tool(std::string("reg get ") + kE2eProductKey + " " + name, &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const size_t tab = out.rfind('\t');
    return tab == std::string::npos ? "" : out.substr(tab + 1);
  }

  // The controller's trace log.
  std::string ControllerLog() const {
    std::ifstream f(root_.HostPath("TovController.txt"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Polls until done holds, reading the peer meanwhile; false at the
  // deadline. on_tick runs before each look (a crash harness restarts the
  // controller there).
  bool WaitFor(const std::function<bool()>& done, int timeout_ms, const std::function<void()>& on_tick = nullptr) {
    const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
      ReadPeer(0);
      if (on_tick) on_tick();
      if (done()) return true;
      if (PlatformMonotonicMs() >= end) return false;
      ReadPeer(50);
    }
  }

 private:
  static void SetOrClear(const char* name, const std::string& value) {
    if (value.empty()) unsetenv(name);
    else setenv(name, value.c_str(), 1);
  }

  const TempDeviceRoot& root_;
  BackgroundProcess peer_;
  BackgroundProcess controller_;
  std::vector<std::string> lines_;
  int port_ = 0;
  int controller_starts_ = 0;
};
