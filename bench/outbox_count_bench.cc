// The Outbox count the controller asks for on every step while connected
// (the main tick, the Connected state and the queue's pick: three times a
// step, up to 100 steps a second): TovMailStore::CountSendMail over an
// Outbox of n mails, each already in the sent map, against the listing of
// the Outbox's contents table alone (NuvMapi_EnumerateMails with a callback
// that only goes on), in the same run on the same device.
//
// Two shapes: every mail marked sent (all waiting for their SendAck, the
// common state of a large Outbox while connected) and none marked (none
// sent yet; the count is the same walk).
//
// Counters: count_us and list_us (one call each), ratio (count over list),
// busy_share (the share of one second spent counting at three counts a step
// and 100 steps a second).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/map_file.h"
#include "mail/mail_store.h"
#include "mail/mapi_helpers.h"
#include "mail/mapi_util.h"
#include "platform/mapi.h"
#include "platform/mapi_control.h"

namespace {

class DescendingIds : public TovPaldMailIdSource {
 public:
  int32_t NextSendMailId() override { return --next_; }

 private:
  int32_t next_ = 0;
};

int GoOn(void*, int, const uint8_t*, uint32_t, int) { return 1; }

// A fresh device whose Outbox holds n mails, and the store opened over it
// with every mail in its sent map (marked sent or not).
class OutboxDevice {
 public:
  OutboxDevice(int n, bool marked) {
    root_.reset(new BenchRoot());
    CreateDirectoryW(u"\\Kavro Mail", nullptr);
    PlatformMapiSetManualDispatch(true);
    if (FAILED(PlatformMapiCreateStore(kNuvMapiServiceName)) ||
        FAILED(NuvMapi_InitialiseSession(nullptr, &session_, &msg_store_)) ||
        FAILED(NuvMapi_OpenFolderByProp(nullptr, msg_store_, PR_IPM_OUTBOX_ENTRYID, &outbox_)))
      abort();
    store_.reset(new TovMailStore(nullptr, nullptr, nullptr, &ids_, nullptr, 300));
    if (!store_->OpenMailStore()) abort();
    for (int i = 1; i <= n; ++i) {
      IMessage* m = nullptr;
      SPropValue subject = {};
      subject.ulPropTag = PR_SUBJECT_W;
      subject.Value.lpszW = const_cast<WCHAR*>(u"Outgoing");
      SPropValue* id = nullptr;
      if (FAILED(outbox_->CreateMessage(nullptr, 0, &m)) || FAILED(m->SetProps(1, &subject, nullptr)) ||
          FAILED(MapiGetOneProp(m, PR_ENTRYID, &id)))
        abort();
      NuvMailIdEntry entry;
      const uint32_t key = static_cast<uint32_t>(-i);
      if (!entry.Initialize(id->Value.bin.cb, id->Value.bin.lpb) || !store_->sent_map()->Add(entry, key)) abort();
      store_->sent_map()->Find(key)->marked = marked ? 1 : 0;
      MAPIFreeBuffer(id);
      m->Release();
    }
    if (store_->CountSendMail() != (marked ? 0 : n)) abort();
  }
  ~OutboxDevice() {
    store_.reset();
    outbox_->Release();
    NuvMapi_CloseSession(nullptr, session_, msg_store_);
  }
  OutboxDevice(const OutboxDevice&) = delete;
  OutboxDevice& operator=(const OutboxDevice&) = delete;

  TovMailStore* store() { return store_.get(); }
  IMAPIFolder* outbox() { return outbox_; }

 private:
  std::unique_ptr<BenchRoot> root_;
  DescendingIds ids_;
  IMAPISession* session_ = nullptr;
  IMsgStore* msg_store_ = nullptr;
  IMAPIFolder* outbox_ = nullptr;
  std::unique_ptr<TovMailStore> store_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_CountSendMailAgainstListingTheOutbox(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool marked = state.range(1) != 0;
  OutboxDevice device(n, marked);
  constexpr int kCalls = 20;
  double count = 0, list = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(device.store()->CountSendMail());
    count += Seconds(t0);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) NuvMapi_EnumerateMails(nullptr, device.outbox(), GoOn, nullptr);
    list += Seconds(t1);
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["count_us"] = count * 1e6 / calls;
  state.counters["list_us"] = list * 1e6 / calls;
  state.counters["ratio"] = list > 0 ? count / list : 0;
  state.counters["busy_share"] = count / calls * 3 * 100;
}

BENCHMARK(BM_CountSendMailAgainstListingTheOutbox)
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
