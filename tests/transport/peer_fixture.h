// The transport fixture with a test peer as server@peer and a device side
// as device@hand (user alice) on the peer's port.
#pragma once

#include <cstring>
#include <memory>

#include "comms_fixture.h"
#include "tools/testpeer/device_side.h"
#include "tools/testpeer/test_peer.h"

class PeerFixture : public CommsFixture {
 protected:
  void TearDown() override {
    device_.reset();
    peer_.reset();
    CommsFixture::TearDown();
  }

  static TestPeerOptions PeerOptions(const uint8_t key[16], bool keep_history) {
    TestPeerOptions po;
    po.own_address = "server@peer";
    po.peer_address = "device@hand";
    std::memcpy(po.key, key, 16);
    po.keep_history = keep_history;
    return po;
  }

  // A device side on the peer's port (a new transport object, as the state
  // machine opens one per connection).
  void NewDevice(const uint8_t key[16], uint32_t sequence, bool auto_ack, bool keep_history) {
    device_.reset();
    DeviceSideOptions d;
    d.port = peer_->port();
    d.own_address = "device@hand";
    d.peer_address = "server@peer";
    d.user = "alice";
    d.sequence = sequence;
    d.auto_ack = auto_ack;
    d.keep_history = keep_history;
    std::memcpy(d.key, key, 16);
    device_ = std::make_unique<DeviceSide>(&env_, d);
  }

  // Waits for the register ack itself: the registered state may already be
  // gone again when the peer closes the link at once.
  void ConnectAndRegister(bool no_resend = false) {
    const int before = device_->Count(TRANSPORT_CONNECTED);
    ASSERT_EQ(0, device_->Connect(no_resend));
    ASSERT_TRUE(RunUntil([&] { return device_->Count(TRANSPORT_CONNECTED) > before; }));
  }

  std::unique_ptr<TestPeer> peer_;
  std::unique_ptr<DeviceSide> device_;
};
