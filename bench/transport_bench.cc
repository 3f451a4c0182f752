// Stop-and-wait SendMail messages through the transport object to the test
// peer over loopback (each waits for the peer's ack before the next leaves),
// against a plain TCP ping-pong of the same message bytes in the same run:
// compress() and EVP AES-128-CBC per message behind a header from the
// reference packet writer, one send, an ack header as the answer.
// The transport is measured without a trace file and with one at level 9.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/trace.h"
#include "messages/message.h"
#include "platform/clock.h"
#include "platform/device_fs.h"
#include "support/packet_writer.h"
#include "tools/testpeer/test_peer.h"
#include "transport/event_loop.h"
#include "transport/network.h"

namespace {

// Shared by the device, the test peer and both ends of the plain pair; the two ends of a link must
// hold the same key to read each other.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// Bounds each single wait, for the link or for one ack, and not the whole benchmark.
constexpr uint64_t kWaitLimitMs = 10000;

std::string MailText(size_t n) {
  static const char* kWords[] = {"the", "meeting", "report", "on", "Thursday", "please", "find", "attached",
                                 "figures", "for", "quarter", "regards", "and", "we", "will", "review",
                                 "budget", "team", "project", "status", "next", "week", "thanks", "call"};
  // The fixed seed gives the same text on every run, so both sides of the comparison compress
  // identical bytes.
  std::mt19937 gen(7);
  std::string text;
  while (text.size() < n) {
    text += kWords[gen() % (sizeof kWords / sizeof kWords[0])];
    text += (gen() % 11 == 0) ? ".\r\n" : " ";
    if (gen() % 17 == 0) text += std::to_string(gen() % 100000) + " ";
  }
  // The loop stops at or past n, usually in the middle of a word's overshoot; cutting back makes
  // the body exactly n bytes.
  text.resize(n);
  return text;
}

std::vector<uint8_t> Message(size_t body_bytes) {
  return BuildMailMessage(SendMail, -1, "Figures for the quarter", MailText(body_bytes));
}

// Written by OnDeviceEvent and read by the conditions given to RunUntil. It reaches the callback
// as the user context set with the target parameters, so it must outlive the transport object.
struct Device {
  TovComms* comms = nullptr;
  int acks = 0;
  bool registered = false;
};

// The callback releases the record itself, so everything needed from it is read before
// KivRecordFree.
int OnDeviceEvent(KivEnvironment* env, KivRecord* record) {
  Device* d = static_cast<Device*>(record->user_context);
  if (record->code == TRANSPORT_CONNECTED) d->registered = true;
  if (record->code == TRANSPORT_ACK_RECEIVED) ++d->acks;
  KivRecordFree(env, record);
  KivUnblock(env);  // the waiting loop looks at the counts again
  return 0;
}

// Runs the loop, sleeping in the network wait, until done; every device
// event ends a run.
template <class Done>
bool RunUntil(KivEnvironment* env, Done done) {
  // The condition is tested before the clock, so one that already holds succeeds even after the
  // deadline. The clock is read only between waits, so a failing run may overstay the limit by the
  // length of one wait.
  const uint64_t end = PlatformMonotonicMs() + kWaitLimitMs;
  while (!done()) {
    if (PlatformMonotonicMs() > end) return false;
    KivBlockEx(env, 100, false, 1, 0, nullptr);
  }
  return true;
}

// One iteration: one message out, its ack back.
void TransportStopAndWait(benchmark::State& state, bool trace_file) {
  BenchRoot root;
  KivEnvironment env;
  KivEnvironmentInit(&env, nullptr, 0);
  KivTicInit(&env);
  TraceSetDefaults(&env);
  if (trace_file) {
    TraceSetLevel(&env, -1, 9);
    TraceOpenFile(&env, "TovTrace.txt", -1, -1);
  } else {
    TraceSetLevel(&env, -1, 1);
  }
  const std::vector<uint8_t> mail = Message(static_cast<size_t>(state.range(0)));
  {
    // The inner block ends the life of the peer, which holds a pointer to the environment, before
    // that environment is taken down below.
    TestPeerOptions peer_options;
    peer_options.own_address = "server@bench";
    peer_options.peer_address = "device@bench";
    std::memcpy(peer_options.key, kKey, sizeof kKey);
    TestPeer peer(&env, peer_options, TestPeerScript());
    Device d;
    if (peer.Start() != 0 || TovComms_new(&env, &d.comms) != 0) {
      state.SkipWithError("no transport");
      return;
    }
    // Set before connecting, so that the event reporting the connection finds its handler.
    TovComms_SetCallback(d.comms, OnDeviceEvent);
    TovComms_SetTcpTargetParameters(d.comms, "device@bench", "server@bench", "bench", "127.0.0.1", peer.port(), 0,
                                    &d);
    // The steps run in this order and stop at the first failure. A successful connect call alone
    // is not enough: sending starts only once TRANSPORT_CONNECTED has set registered.
    if (TovComms_Initialise(d.comms) != 0 || TovComms_SetAesKey(d.comms, kKey) != 0 ||
        TovComms_ConnectTransport(d.comms) != 0 || !RunUntil(&env, [&] { return d.registered; })) {
      state.SkipWithError("no link");
    } else {
      for (auto _ : state) {
        // The count is taken before sending, so an ack handled during the send call is not missed.
        // With 4 acks so far, the wait ends when the count becomes 5.
        const int before = d.acks;
        if (TovComms_SendData(d.comms, mail.data(), static_cast<int32_t>(mail.size()), UT_OPCODE_DATA) != 0 ||
            !RunUntil(&env, [&] { return d.acks != before; })) {
          state.SkipWithError("message not acknowledged");
          break;
        }
      }
    }
    // The loop gets one more turn after the delete, while the peer and the Device that callbacks
    // point to still exist.
    TovComms_Delete(d.comms);
    KivBlock(&env, 0, nullptr);
  }
  TraceClose(&env);
  TraceSetDefaults(&env);
  TraceSetLevel(&env, -1, 1);
  KivTicDeinit(&env);
  KivEnvironmentDeinit(&env);
  // Counts the whole uncompressed message, which is the body plus its other fields, as the plain
  // pair does; header and cipher bytes are left out on both sides.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TransportStopAndWait(benchmark::State& state) { TransportStopAndWait(state, false); }
void BM_TransportStopAndWaitTraceFile(benchmark::State& state) { TransportStopAndWait(state, true); }

// The plain pair, both ends blocking on their own thread.
bool SendAll(int fd, const uint8_t* p, size_t n) {
  // send may accept only part of the buffer, so the pointer and the remainder move on by what was
  // taken. MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
  // would end the process.
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    // Zero means the other end has closed; this is also how the peer thread learns that the
    // benchmark is over.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Without this, Nagle's algorithm could hold back a small segment while earlier data is
// unacknowledged, and the delay would be measured as transfer time.
void NoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The reference header of a data packet, then the 16-byte IV and the CBC of
// the compress() output.
std::vector<uint8_t> SealPlain(EVP_CIPHER_CTX* ctx, const std::vector<uint8_t>& mail) {
  // compressBound gives the worst case for the buffer; compress then overwrites packed_length with
  // the length really used.
  uLongf packed_length = compressBound(mail.size());
  std::vector<uint8_t> packed(packed_length);
  compress(packed.data(), &packed_length, mail.data(), mail.size());
  // Room for the IV, the packed bytes and up to 16 bytes of padding. With 1000 packed bytes the
  // cipher text is 1008 long, so the 1032 bytes reserved are cut to 1024 below.
  std::vector<uint8_t> sealed(16 + packed_length + 16);
  RAND_bytes(sealed.data(), 16);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, sealed.data());
  EVP_EncryptUpdate(ctx, sealed.data() + 16, &n, packed.data(), static_cast<int>(packed_length));
  EVP_EncryptFinal_ex(ctx, sealed.data() + 16 + n, &tail);
  sealed.resize(16 + static_cast<size_t>(n + tail));
  packet_ref::HeaderFields h;
  // The payload length covers the IV as well as the cipher text, since the peer reads both as one
  // block after the header.
  h.payload = static_cast<uint32_t>(sealed.size());
  h.to = "server@bench";
  h.from = "device@bench";
  h.user = "bench";
  return packet_ref::Cat(packet_ref::Header(h), sealed);
}

bool OpenPlain(EVP_CIPHER_CTX* ctx, const std::vector<uint8_t>& sealed, size_t plain_size) {
  // Decryption may need one block more than its input; the input is 16 bytes shorter than sealed,
  // so this size just suffices.
  std::vector<uint8_t> packed(sealed.size());
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, sealed.data());
  EVP_DecryptUpdate(ctx, packed.data(), &n, sealed.data() + 16, static_cast<int>(sealed.size() - 16));
  if (EVP_DecryptFinal_ex(ctx, packed.data() + n, &tail) != 1) return false;
  std::vector<uint8_t> plain(plain_size);
  // The container does not carry the plain size here, so the caller supplies it, and any other
  // length counts as failure.
  uLongf plain_length = plain_size;
  return uncompress(plain.data(), &plain_length, packed.data(), static_cast<uLong>(n + tail)) == Z_OK &&
         plain_length == plain_size;
}

void BM_PlainTcpPingPong(benchmark::State& state) {
  const std::vector<uint8_t> mail = Message(static_cast<size_t>(state.range(0)));
  PlainPair pair;
  if (!pair.Open()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const int client = pair.client, server = pair.server;
  NoDelay(client);
  NoDelay(server);
  // Set by the peer thread and read by the timing thread, hence atomic.
  std::atomic<bool> failed{false};
  std::thread peer([&] {
    // Each thread has its own cipher context, because one context cannot be used by two threads at
    // once.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    packet_ref::HeaderFields ack;
    ack.opcode = 3;
    const std::vector<uint8_t> answer = packet_ref::Header(ack);
    for (;;) {
      uint8_t fixed[10];
      if (!RecvAll(server, fixed, sizeof fixed)) break;
      // Bytes 2 and 3 hold the header length, high byte first, including the ten bytes already
      // read: 0 and 45 leave 35 to read. Bytes 4 to 7 hold the payload length in the same order.
      std::vector<uint8_t> rest(((size_t(fixed[2]) << 8) | fixed[3]) - sizeof fixed);
      std::vector<uint8_t> sealed((uint32_t(fixed[4]) << 24) | (uint32_t(fixed[5]) << 16) | (uint32_t(fixed[6]) << 8) |
                                  fixed[7]);
      if (!RecvAll(server, rest.data(), rest.size()) || !RecvAll(server, sealed.data(), sealed.size())) break;
      // A failed message is still answered, so the client does not hang in its receive; it sees
      // the flag right after the answer.
      if (!OpenPlain(ctx, sealed, mail.size())) failed = true;
      if (!SendAll(server, answer.data(), answer.size())) break;
    }
    EVP_CIPHER_CTX_free(ctx);
  });
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    std::vector<uint8_t> sealed = SealPlain(ctx, mail);
    // Must equal the length of the ack header built by the peer; otherwise the client would wait
    // for more bytes or leave some for the next round.
    uint8_t answer[15];
    if (!SendAll(client, sealed.data(), sealed.size()) || !RecvAll(client, answer, sizeof answer) || failed) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  ::shutdown(client, SHUT_RDWR);
  // The shutdown makes the peer's pending receive return zero, which ends its loop; without it the
  // join would wait forever.
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mail.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The peer keeps what it receives, so the message counts are bounded.
constexpr int kIters1k = 3000;
// At 64 KiB each, 1000 messages leave about 62.5 MiB of bodies with the peer.
constexpr int kIters64k = 1000;
constexpr int kItersTrace = 1000;
// Real time is used because the round trip includes sleeping in waits, which the CPU time of this
// thread would not show. The plain pair needs no fixed count, as its peer drops each message after
// checking it.
BENCHMARK(BM_TransportStopAndWait)->Arg(1 << 10)->Iterations(kIters1k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTcpPingPong)->Arg(1 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportStopAndWait)->Arg(64 << 10)->Iterations(kIters64k)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTcpPingPong)->Arg(64 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransportStopAndWaitTraceFile)->Arg(1 << 10)->Iterations(kItersTrace)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
