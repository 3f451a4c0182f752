// The device's end of a loopback exchange with the test peer, as the
// connection state machine would drive the transport object until the
// controller exists: connect and register, send queued payloads one at a
// time (each waits for the server's ack; an unacknowledged one is sent
// again after a reconnect), acknowledge what arrives, send keepalives on
// request, and report every transport event as one JSON line.
//
// Not thread-safe: everything runs on the event loop's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transport/platform_context.h"
#include "transport/tov_comms.h"

struct DeviceSideOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string own_address;   // the device's
  std::string peer_address;  // the server's
  std::string user;
  uint8_t key[16] = {};
  uint32_t sequence = 0;
  // Acknowledge received data packets (else the owner calls Acknowledge).
  bool auto_ack = true;
  // Keep every payload received and every event line for a test's checks;
  // off, counts only.
  bool keep_history = false;
};

class DeviceSide {
 public:
  DeviceSide(KivEnvironment* env, const DeviceSideOptions& options);
  ~DeviceSide();
  DeviceSide(const DeviceSide&) = delete;
  DeviceSide& operator=(const DeviceSide&) = delete;

  // Creates the transport object on first use, then connects (register, or
  // register no-resend). 0 or the transport's code.
  int Connect(bool no_resend = false);
  void Disconnect();
  // Queues one payload; it leaves once every earlier one is acknowledged.
  void Send(const std::vector<uint8_t>& payload);
  int Acknowledge() { return TovComms_SendAck(comms_); }
  int SendKeepalive();

  void SetSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  // With keep_history.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<std::vector<uint8_t>>& received() const { return received_; }
  // Events of one code so far.
  int Count(uint32_t code) const;
  size_t received_count() const { return received_count_; }
  const std::vector<uint32_t>& recv_errors() const { return recv_errors_; }
  bool registered() const { return registered_; }
  bool link_up() const { return link_up_; }
  size_t unsent() const { return outgoing_.size(); }
  int sends_acked() const { return sends_acked_; }
  TovComms* transport() { return comms_; }

 private:
  static int OnEvent(KivEnvironment* env, KivRecord* record);
  void Handle(KivRecord* record);
  void Emit(const std::string& json);
  void SendNext();

  KivEnvironment* env_;
  DeviceSideOptions options_;
  TovComms* comms_ = nullptr;
  std::function<void(const std::string&)> sink_;
  std::vector<std::string> lines_;
  std::map<uint32_t, int> event_counts_;
  std::vector<std::vector<uint8_t>> received_;
  size_t received_count_ = 0;
  std::vector<uint32_t> recv_errors_;
  std::deque<std::vector<uint8_t>> outgoing_;
  bool in_flight_ = false;
  bool registered_ = false;
  bool link_up_ = false;
  int sends_acked_ = 0;
};
