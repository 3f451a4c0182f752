// Throughput of the platform context and the event loop (records posted and
// dispatched, timers scheduled and fired) and of loopback bytes through the
// TCP/IP provider, against a plain blocking send/recv pair on this machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/hub.h"
#include "foundation/trace.h"
#include "transport/event_loop.h"
#include "transport/network.h"
#include "transport/platform_context.h"
#include "transport/tcpip.h"

namespace {

// Measures the loop's own work and the cost of moving bytes through it. Apart from the plain
// socket baseline, the benchmarks own a KivEnvironment each and do their work on the calling
// thread, where KivBlock or KivDispatchOne runs the record callbacks. In the provider benchmark
// those calls also lead to OnPairNotify and CountSentBack, which update the Pair that the waiting
// loops test. Both loopback benchmarks move these 8388608 bytes per iteration in the same chunk
// sizes, so their byte rates can be compared.
constexpr int kStreamBytes = 8 << 20;

// Declared first in its benchmarks, so it is destroyed last, after the locals that use env.
struct Environment {
  Environment() {
    KivEnvironmentInit(&env, nullptr, 0);
    TraceSetLevel(&env, -1, 1);
  }
  ~Environment() { KivEnvironmentDeinit(&env); }
  KivEnvironment env;
};

// A new record per post, freed by the default callback.
void BM_PostAndDispatch(benchmark::State& state) {
  Environment e;
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) KivPost(&e.env, KivRecordNew(&e.env));
    KivBlock(&e.env, 0, nullptr);
  }
  // Counting records rather than iterations makes the batches of 1 and 1000 comparable: the larger
  // one spreads a KivBlock call over 1000 records.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAndDispatch)->Arg(1)->Arg(1000);

// One record that posts itself again: the queue and dispatch alone.
int g_reposts_left = 0;
// With the counter at 1000 the callback runs 1000 times: the first post comes from the benchmark,
// 999 from here, and the last run brings the counter to 0 without posting. The record is not freed
// here, so it can be used again.
int Repost(KivEnvironment* env, KivRecord* record) {
  if (--g_reposts_left > 0) KivPost(env, record);
  return 0;
}

void BM_RepostOneRecord(benchmark::State& state) {
  Environment e;
  KivRecord* record = KivRecordNew(&e.env);
  record->callback = Repost;
  const int batch = 1000;
  for (auto _ : state) {
    g_reposts_left = batch;
    KivPost(&e.env, record);
    KivBlock(&e.env, 0, nullptr);
  }
  KivRecordFree(&e.env, record);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RepostOneRecord);

// Timers scheduled with spread due times, then all fired.
void BM_ScheduleAndFireTimers(benchmark::State& state) {
  Environment e;
  const int count = static_cast<int>(state.range(0));
  std::vector<KivRecord*> timers;
  for (int i = 0; i < count; ++i) {
    KivRecord* r = KivRecordNew(&e.env);
    r->callback = [](KivEnvironment*, KivRecord*) { return 0; };  // kept for the next round
    timers.push_back(r);
  }
  TheHub* hub = GetHub(&e.env);
  for (auto _ : state) {
    // The factor scatters the delays over 0 to 49: i = 1, 2, 3 give 19, 38, 7.
    for (int i = 0; i < count; ++i) KivScheduleTimer(&e.env, timers[static_cast<size_t>(i)], static_cast<uint32_t>(i * 7919 % 50));
    // No delay reaches 50, so moving the cached tick by 50 makes the whole round due without real
    // waiting.
    hub->cached_tick += 50;
    // Starts true to enter the loop, which then runs until a call reports that it dispatched
    // nothing.
    bool did = true;
    while (did) KivDispatchOne(&e.env, &did);
  }
  for (KivRecord* r : timers) KivRecordFree(&e.env, r);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ScheduleAndFireTimers)->Arg(1)->Arg(16)->Arg(256);

// Loopback through the provider: both ends in this thread, the receiver
// reading on each data notification.
struct Pair {
  KivTicConnection* client = nullptr;
  KivTicConnection* server = nullptr;
  KivTicListener* listener = nullptr;
  KivTicNotifier* notifier = nullptr;
  // Bytes received and records handed back, both set to zero at the start of an iteration.
  int received = 0;
  int sent_back = 0;
  bool accept_waiting = false;
  bool established = false;
  int32_t read_size = 65536;
};

// Listener, client and server share this callback and the one Pair; the code alone tells what
// happened.
void OnPairNotify(KivEnvironment* env, void* context, uint32_t code) {
  Pair* p = static_cast<Pair*>(context);
  if (code == KIV_TIC_N_CONN_RECEIVED) p->accept_waiting = true;
  if (code == KIV_TIC_N_CONN_ESTABLISHED) p->established = true;
  if (code == KIV_TIC_N_DATA_RECEIVED && p->server) {
    uint8_t* buffer = nullptr;
    // Goes in as the most to read and comes back as the bytes read, which is what gets counted.
    int32_t length = p->read_size;
    if (KivTicRecv(env, p->server, &buffer, &length) == 0) p->received += length;
    // The buffer is the caller's to free; it stays null if none was given, which free accepts.
    std::free(buffer);
  }
}

// Takes the place of the default callback, so it has to free the record as well as count it.
int CountSentBack(KivEnvironment* env, KivRecord* record) {
  static_cast<Pair*>(record->user_context)->sent_back++;
  KivRecordFree(env, record);
  return 0;
}

// Only the number is kept; the socket is closed so that the listener can bind the same port.
uint16_t FreePort() {
  sockaddr_in a;
  ::close(BoundLoopback(&a));
  return ntohs(a.sin_port);
}

void BM_ProviderLoopback(benchmark::State& state) {
  Environment e;
  KivEnvironment* env = &e.env;
  KivTicInit(env);
  Pair p;
  p.read_size = static_cast<int32_t>(state.range(0));
  KivTicCreateNotifier(env, &p.notifier, OnPairNotify, &p);
  const uint16_t port = FreePort();
  KivTicAddress *here = nullptr, *any = nullptr;
  KivTicIpCreateAddress(env, &here, "127.0.0.1", port);
  KivTicIpCreateAddress(env, &any, nullptr, 0);
  if (KivTicCreateListener(env, &p.listener, here, p.notifier) != 0 ||
      KivTicCreateConnection(env, &p.client, any, here, p.notifier) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  while (!p.accept_waiting) KivBlock(env, 1, nullptr);
  KivTicAcceptConnection(env, p.listener, &p.server, p.notifier);
  while (!p.established) KivBlock(env, 1, nullptr);

  const int chunk = static_cast<int>(state.range(0));
  // 2048 records of 4096 bytes or 128 of 65536. A chunk size must divide kStreamBytes evenly, or
  // the wait below would never see enough bytes.
  const int records = kStreamBytes / chunk;
  for (auto _ : state) {
    // Safe to reset because the previous iteration waited for both its bytes and its records.
    p.received = 0;
    p.sent_back = 0;
    for (int i = 0; i < records; ++i) {
      KivRecord* r = KivRecordNew(env);
      KivRecordReserve(env, r, chunk);
      std::memset(r->data, i, static_cast<size_t>(chunk));
      r->end_offset = chunk;
      r->callback = CountSentBack;
      r->user_context = &p;
      // The record now belongs to the send until CountSentBack gets it; the whole stream is queued
      // before the loop runs.
      KivTicSend(env, p.client, r);
    }
    while (p.received < kStreamBytes || p.sent_back < records) KivBlock(env, 1, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kStreamBytes));

  KivTicDestroyConnection(env, &p.client);
  KivTicDestroyConnection(env, &p.server);
  KivTicDestroyListener(env, &p.listener);
  KivTicDestroyAddress(env, &here);
  KivTicDestroyAddress(env, &any);
  // Lets callbacks still queued after the destroy calls run while the notifier and p exist.
  KivBlock(env, 0, nullptr);
  KivTicDestroyNotifier(env, &p.notifier);
  KivTicDeinit(env);
}
BENCHMARK(BM_ProviderLoopback)->Arg(4096)->Arg(65536)->UseRealTime();

// The plain pair: a blocking sender thread and a blocking receiver.
void BM_PlainBlockingLoopback(benchmark::State& state) {
  const int chunk = static_cast<int>(state.range(0));
  PlainPair pair;
  if (!pair.Open()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const int client = pair.client, server = pair.server;
  std::vector<char> out(static_cast<size_t>(chunk), 'x');
  std::vector<char> in(static_cast<size_t>(chunk));
  for (auto _ : state) {
    // Sending needs its own thread: a blocking send of the whole stream could fill the socket
    // buffers and stall with nobody reading.
    std::thread sender([&] {
      for (int sent = 0; sent < kStreamBytes;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that ends the
        // program.
        ssize_t n = ::send(client, out.data(), static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<int>(n);
      }
    });
    for (int got = 0; got < kStreamBytes;) {
      ssize_t n = ::recv(server, in.data(), in.size(), 0);
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kStreamBytes));
}
// Real time, because part of the work is done on the sender thread.
BENCHMARK(BM_PlainBlockingLoopback)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
