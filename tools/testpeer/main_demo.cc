// loopback_demo: the test peer and a device-side transport over loopback in
// one process, printing the exchange as JSON lines (side, event, details).
//
// The device registers and sends two SendMail messages; the peer pushes two
// NewMail messages and keepalives, withholds the ack of the device's second
// mail and closes the link; the device connects again and sends that mail
// once more; the peer finishes with no-more-data and the device disconnects.
//
//   loopback_demo [--seconds N]   (a hard limit; 10 by default)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "messages/message.h"
#include "platform/clock.h"
#include "tools/testpeer/device_side.h"
#include "tools/testpeer/test_peer.h"
#include "transport/event_loop.h"
#include "transport/network.h"

namespace {

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Prints an event line and has the loop look at the exchange again at once.
std::function<void(const std::string&)> PrintAndWake(KivEnvironment* env) {
  return [env](const std::string& line) {
    Print(line);
    KivUnblock(env);
  };
}

}  // namespace

int main(int argc, char** argv) {
  long long seconds = 10;
  // A day at most, so that the end time cannot wrap; anything else is refused.
  if (argc != 1 && (argc != 3 || std::strcmp(argv[1], "--seconds") != 0 || !ParseWholeNumber(argv[2], 1, 86400, &seconds))) {
    std::fprintf(stderr, "usage: loopback_demo [--seconds N]   (N from 1 to 86400)\n");
    return 2;
  }

  KivEnvironment env;
  if (KivEnvironmentInit(&env, nullptr, 0) != 0 || KivTicInit(&env) != 0) {
    std::fprintf(stderr, "loopback_demo: cannot start the network\n");
    return 1;
  }
  uint8_t key[16];
  if (RAND_bytes(key, sizeof key) != 1) return 1;

  TestPeerOptions peer_options;
  peer_options.own_address = "server@testpeer";
  peer_options.peer_address = "device@handheld";
  std::memcpy(peer_options.key, key, sizeof key);
  TestPeerScript script;
  script.pushes.push_back(BuildMailMessage(NewMail, 101, "Quarterly figures", "The meeting moves to Thursday."));
  script.pushes.push_back(BuildMailMessage(NewMail, 102, "Lunch?", "Shall we try the new place on Friday?"));
  script.ack = TestPeerAckPolicy::kCloseAfter;
  script.ack_n = 2;
  script.keepalive_ms = 300;

  int status = 0;
  {
    TestPeer peer(&env, peer_options, script);
    peer.SetSink(PrintAndWake(&env));
    if (peer.Start() != 0) {
      std::fprintf(stderr, "loopback_demo: the peer cannot listen\n");
      status = 1;
    } else {
      DeviceSideOptions device_options;
      device_options.port = peer.port();
      device_options.own_address = "device@handheld";
      device_options.peer_address = "server@testpeer";
      device_options.user = "demo";
      device_options.sequence = 7;
      std::memcpy(device_options.key, key, sizeof key);
      DeviceSide device(&env, device_options);
      device.SetSink(PrintAndWake(&env));
      device.Send(BuildMailMessage(SendMail, -1, "To the team", "Figures attached."));
      device.Send(BuildMailMessage(SendMail, -2, "Re: Lunch?", "Friday suits me."));
      device.Connect();

      bool keepalive_sent = false, finished = false;
      const uint64_t end = PlatformMonotonicMs() + static_cast<uint64_t>(seconds) * 1000;
      RunTestPeerLoop(&env, end, [&] {
        if (device.registered() && !keepalive_sent) keepalive_sent = device.SendKeepalive() == 0;
        // The link went: connect again, as the state machine would.
        if (!device.link_up() && device.Count(TRANSPORT_DISCONNECTED) > 0 && !device.transport()->m_hTC)
          device.Connect();
        if (device.Count(TRANSPORT_NO_MORE_DATA) > 0 && device.unsent() == 0 && peer.done_pushing()) {
          device.Disconnect();
          finished = true;
        }
        return finished;
      });
      // Let the peer see the close.
      RunTestPeerLoop(&env, PlatformMonotonicMs() + 200, [] { return false; });
      std::printf("{\"summary\":{\"device_sends_acked\":%d,\"peer_pushes_acked\":%d,\"peer_registrations\":%zu,"
                  "\"finished\":%s}}\n",
                  device.sends_acked(), peer.pushes_acked(), peer.registrations().size(), finished ? "true" : "false");
      if (!finished) status = 1;
    }
  }
  KivTicDeinit(&env);
  KivEnvironmentDeinit(&env);
  return status;
}
