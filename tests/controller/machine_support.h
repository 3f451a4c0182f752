// Harness for the connection state machine: a scriptable connection object
// (link state, "comes up after N queries", docked), a fake mail-store port,
// and a fixture that runs the real TovPaldState on a platform context with
// the network module, under the platform's frozen test clock, so every step
// sees exactly the tick the test set. Transport events can be handed to the
// machine's record callback directly, for cases about the machine alone.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controller/state_machine.h"
#include "foundation/stream.h"
#include "foundation/trace.h"
#include "interfaces/store_port.h"
#include "messages/message.h"
#include "platform/clock.h"
#include "platform/clock_control.h"
#include "platform/device_fs.h"
#include "support/device_root.h"
#include "support/fake_pald_host.h"
#include "tools/testpeer/test_peer.h"
#include "transport/connection_manager.h"
#include "transport/event_loop.h"
#include "transport/network.h"

// Link state 0 until Connect; then 1 for comes_up_after queries, then
// up_state; after Disconnect, down_state (1 keeps a closing link busy).
class FakeConnection : public ConnectionManager {
 public:
  bool connect_result = true;
  int comes_up_after = 0;
  ConnectionManagerState up_state = CONNECTION_MANAGER_CONNECTED;
  ConnectionManagerState down_state = CONNECTION_MANAGER_NOT_CONNECTED;
  bool docked = false;
  bool transport_exists = false;
  int connects = 0;
  int disconnects = 0;

  bool Init(ConnectionManagerParams *params) override {
    TakeParams(params);
    return true;
  }
  bool Connect() override {
    ++connects;
    if (!connect_result) return false;
    requested_ = true;
    queries_ = 0;
    return true;
  }
  void Disconnect() override {
    ++disconnects;
    requested_ = false;
  }
  bool IsConnected(ConnectionManagerState *state) override {
    if (!requested_) {
      *state = down_state;
    } else {
      *state = queries_ < comes_up_after ? CONNECTION_MANAGER_CONNECTING : up_state;
      ++queries_;
    }
    return true;
  }
  bool IsDocked(bool *out) override {
    *out = docked;
    return true;
  }
  void SetTransportLan() override {}
  void SetTransportNoDocking() override {}
  bool TransportExists() override { return transport_exists; }
  // The link drops (as the network would).
  void Drop() { requested_ = false; }

 private:
  bool requested_ = false;
  int queries_ = 0;
};

// A TCP listener on every local address that accepts nothing and answers
// nothing: a server whose registration never comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The recording host, with a hook at the new-mail notice.
class RecordingHost : public FakePaldHost {
 public:
  std::function<void()> on_notify;
  bool NotifyNewMail() override {
    bool r = FakePaldHost::NotifyNewMail();
    if (on_notify) on_notify();
    return r;
  }
};

// The mail store as the state machine sees it: Outbox mails are wire
// messages; received messages are recorded by type.
class FakeMailStore : public TovPaldMailStore {
 public:
  std::deque<std::vector<uint8_t>> outbox;
  std::vector<int> applied;  // types of the messages applied
  std::vector<std::string> calls;
  bool apply_result = true;
  bool calendar_expected = false;
  bool calendar_running = false;
  int sent = 0;
  FakePaldHost *host = nullptr;
  // Runs inside ProcessLUMMessage (as the store's handlers would).
  std::function<void(NuvLUMMessage *)> on_apply;  // its calls interleave with ours when set

  int32_t CountSendMail() override { return static_cast<int32_t>(outbox.size()); }
  bool GetSendMailMessage(NuvLUMMessage **out) override {
    *out = nullptr;
    if (outbox.empty()) return true;
    NuvBufferStream stream(static_cast<const void *>(outbox.front().data()),
                           static_cast<int32_t>(outbox.front().size()));
    int error = 0;
    *out = NuvLUMMessage::Deserialize(stream, &error);
    return error == 0 && *out;
  }
  bool ProcessMAPIEvent(NuvLUMMessage *queued, int32_t *id, NuvLUMMessage **out) override {
    *id = 0;
    *out = queued;
    return true;
  }
  bool HandleSentMessage() override {
    Note("HandleSentMessage");
    if (!outbox.empty()) outbox.pop_front();
    ++sent;
    return true;
  }
  bool HandleSendComplete(int32_t, int) override { return Note("HandleSendComplete"), true; }
  bool ProcessLUMMessage(NuvLUMMessage **message, bool docked, bool *new_mail) override {
    Note("ProcessLUMMessage " + std::to_string((*message)->type) + (docked ? " docked" : ""));
    applied.push_back((*message)->type);
    if (on_apply) on_apply(*message);
    *new_mail = (*message)->type == NewMail;
    return apply_result;
  }
  bool IsCalendarSyncExpected() override { return calendar_expected; }
  bool IsCalendarSyncRunning() override { return calendar_running; }

 private:
  void Note(const std::string &call) {
    calls.push_back(call);
    if (host) host->calls.push_back("store " + call);
  }
};

const uint8_t kWirelessKey[16] = {'W', 'I', 'R', 'E', 'L', 'E', 'S', 'S', 'K', 'E', 'Y', '-', '0', '0', '0', '1'};
const uint8_t kDockedKey[16] = {'D', 'O', 'C', 'K', 'E', 'D', 'K', 'E', 'Y', '-', '-', '-', '0', '0', '0', '2'};

class MachineFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(0, KivEnvironmentInit(&env_, nullptr, 0));
    TraceOpenFile(&env_, "trace.txt", -1, -1);
    TraceSetLevel(&env_, -1, 9);
    ASSERT_EQ(0, KivTicInit(&env_));
    // Near the 32-bit wrap, so that every deadline crosses it.
    const DWORD start = 0xFFFFFFFFu - 100000u;
    PlatformFreezeTick(&start);
    Pump();
    ASSERT_TRUE(CreateDataFolders(&env_));
    std::memset(&settings_, 0, sizeof settings_);
    settings_.AlwaysConnect = 0;
    std::strcpy(settings_.RasEntryName, "net");
    std::strcpy(settings_.RasPassword, "RASPASSWORD-SECRET");
    std::strcpy(settings_.ProvisioningCode, "PROVCODE-SECRET");
    std::strcpy(settings_.LocalAddress, "device@hand");
    std::strcpy(settings_.EnterpriseAddress, "server@peer");
    std::strcpy(settings_.DesktopAddress, "alice");
    std::strcpy(settings_.ServerIpAddress, "127.0.0.1");
    std::strcpy(settings_.DockingAddress, "127.0.0.1");
    std::memcpy(settings_.EncryptionKey, kWirelessKey, 16);
    std::memcpy(settings_.DockedEncryptionKey, kDockedKey, 16);
    settings_.SequenceNumber = 7;
    settings_.SendTimeoutMin = 60000;
    settings_.SendDataRate = 20;
    settings_.PowerOnDelay = 2;
    store_ = FakeMailStore();
    host_ = RecordingHost();
    store_.host = &host_;
    conn_ = new FakeConnection;
    sm_ = std::make_unique<TovPaldState>(&env_, conn_);
    sm_->SetHost(&host_);
    sm_->SetMailStore(&store_);
    sm_->SetSettings(&settings_);
    ASSERT_EQ(0, sm_->Init());
  }
  void TearDown() override {
    sm_.reset();
    peers_.clear();
    if (peer_env_up_) {
      KivTicDeinit(&peer_env_);
      KivEnvironmentDeinit(&peer_env_);
      peer_env_up_ = false;
    }
    KivTicDeinit(&env_);
    KivEnvironmentDeinit(&env_);
    PlatformFreezeTick(nullptr);
  }

  // Re-reads AlwaysConnect and the rest after a test changed the block.
  void Apply() { sm_->SetSettings(&settings_); }
  // One slice of the event loop (refreshes the cached tick).
  void Pump() { KivBlock(&env_, 0, nullptr); }
  void Advance(uint32_t ms) {
    PlatformAdvanceTick(ms);
    Pump();
  }
  // One tick of timer 1: the slice, then one step.
  int Step() {
    Pump();
    return sm_->ProcessState();
  }
  // Hands one transport event to the machine's record callback.
  void Event(uint32_t code, uint32_t status = 0, uintptr_t extra = 0) {
    KivRecord *r = KivRecordNew(&env_);
    ASSERT_NE(nullptr, r);
    r->code = code;
    r->status = status;
    r->extra = extra;
    r->user_context = sm_.get();
    TovPaldState::CommsRecordCallback(&env_, r);
  }
  // A received payload, as the transport hands it over.
  void DataEvent(uint32_t code, const std::vector<uint8_t> &bytes) {
    KivRecord *r = KivRecordNew(&env_);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(0, KivRecordReserve(&env_, r, static_cast<int32_t>(bytes.size())));
    std::memcpy(r->data, bytes.data(), bytes.size());
    r->read_offset = 0;
    r->end_offset = static_cast<int32_t>(bytes.size());
    r->code = code;
    r->user_context = sm_.get();
    TovPaldState::CommsRecordCallback(&env_, r);
  }
  // A server peer on a sibling platform context with its own network.
  TestPeer *AddPeer(const TestPeerScript &script, const uint8_t key[16]) {
    if (!peer_env_up_) {
      EXPECT_EQ(0, KivEnvironmentInit(&peer_env_, &env_, 1));
      EXPECT_EQ(0, KivTicInit(&peer_env_));
      peer_env_up_ = true;
    }
    TestPeerOptions po;
    po.own_address = "server@peer";
    po.peer_address = "device@hand";
    std::memcpy(po.key, key, 16);
    po.keep_history = true;
    peers_.push_back(std::make_unique<TestPeer>(&peer_env_, po, script));
    EXPECT_EQ(0, peers_.back()->Start());
    settings_.ServerPort = peers_.back()->port();
    settings_.DockingPort = peers_.back()->port();
    return peers_.back().get();
  }
  // Ticks in real time (the test clock stays put): both slices, then one
  // step, until done holds; false after the hard time-out.
  template <typename F>
  bool RunUntil(F done, int timeout_ms = 10000) {
    const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(timeout_ms);
    while (!done()) {
      if (PlatformMonotonicMs() > end) return false;
      KivBlock(&env_, 0, nullptr);
      if (peer_env_up_) KivBlock(&peer_env_, 0, nullptr);
      sm_->ProcessState();
      ::usleep(1000);  // real time: the test clock is frozen
    }
    return true;
  }

  // Steps until the state is s; false after max steps.
  bool StepUntil(TovPaldStateId s, int max = 50) {
    for (int i = 0; i < max && sm_->GetState() != s; ++i) Step();
    return sm_->GetState() == s;
  }
  // Host calls since index from that start with prefix.
  std::vector<std::string> Calls(const std::string &prefix, size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < host_.calls.size(); ++i)
      if (host_.calls[i].rfind(prefix, 0) == 0) out.push_back(host_.calls[i]);
    return out;
  }
  bool Called(const std::string &call, size_t from = 0) const {
    return std::find(host_.calls.begin() + static_cast<long>(from), host_.calls.end(), call) != host_.calls.end();
  }
  std::string TraceText() const {
    std::ifstream in(root_.HostPath("trace.txt"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDeviceRoot root_;
  KivEnvironment env_;
  KivEnvironment peer_env_;
  bool peer_env_up_ = false;
  TovTransportSettings settings_;
  RecordingHost host_;
  std::vector<std::unique_ptr<TestPeer>> peers_;
  FakeMailStore store_;
  FakeConnection *conn_ = nullptr;  // owned by sm_
  std::unique_ptr<TovPaldState> sm_;
};
