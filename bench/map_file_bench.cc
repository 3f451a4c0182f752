// Cost of the e-mail map file as the map grows: the whole file is rewritten
// (and synced) after every received mail, and read once at start-up.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "foundation/map_file.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"

namespace {

const WCHAR kMapPath[] = u"TovMap.bin";
const int kIdBytes = 40;  // about the size of a MAPI entry id

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A temporary device root for the whole run.
class BenchRoot {
 public:
  BenchRoot() {
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tov-bench-XXXXXX";
    if (!mkdtemp(&path_[0])) abort();
    PlatformSetDeviceRoot(path_.c_str());
  }
  ~BenchRoot() {
    PlatformSetDeviceRoot(nullptr);
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string path_;
};

BenchRoot* Root() {
  static BenchRoot root;
  return &root;
}

void Fill(NuvMailIdMap& map, int n) {
  uint8_t id[kIdBytes] = {};
  for (int i = 0; i < n; ++i) {
    for (int b = 0; b < 4; ++b) id[kIdBytes - 1 - b] = static_cast<uint8_t>(i >> (8 * b));
    NuvMailIdEntry e(i % 3 + 1);
    if (!e.Initialize(kIdBytes, id) || !map.Add(e, static_cast<uint32_t>(i + 1))) abort();
  }
}

// An id that no entry made by Fill holds.
void MakeUnheldId(NuvMailIdEntry& e) {
  uint8_t id[kIdBytes];
  for (int i = 0; i < kIdBytes; ++i) id[i] = 0xEE;
  if (!e.Initialize(kIdBytes, id)) abort();
}

int64_t FileBytes(int n) { return 4 + static_cast<int64_t>(n) * (4 + 4 + kIdBytes + 4); }

void BM_WriteMapFile(benchmark::State& state) {
  Root();
  int n = static_cast<int>(state.range(0));
  NuvMailIdMap map;
  Fill(map, n);
  for (auto _ : state) {
    if (!map.WriteMapFile(kMapPath)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(n));
}

void BM_ReadMapFile(benchmark::State& state) {
  Root();
  int n = static_cast<int>(state.range(0));
  {
    NuvMailIdMap map;
    Fill(map, n);
    if (!map.WriteMapFile(kMapPath)) abort();
  }
  for (auto _ : state) {
    NuvMailIdMap map;
    if (!map.ReadMapFile(kMapPath)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(map.Head());
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(n));
}

// One received mail: look for its id, add it, rewrite the file. (The mail is
// taken out again outside the timing so that every iteration sees n entries.)
void BM_ReceiveOneMail(benchmark::State& state) {
  Root();
  int n = static_cast<int>(state.range(0));
  NuvMailIdMap map;
  Fill(map, n);
  NuvMailIdEntry fresh(2);
  MakeUnheldId(fresh);
  for (auto _ : state) {
    if (map.Contains(fresh) || !map.Add(fresh, 0x7FFFFFFFu) || !map.WriteMapFile(kMapPath))
      state.SkipWithError("receive failed");
    state.PauseTiming();
    map.Remove(0x7FFFFFFFu);
    state.ResumeTiming();
  }
}

// The in-memory share of a receive: the id lookup walks the whole list.
void BM_ContainsMiss(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  NuvMailIdMap map;
  Fill(map, n);
  NuvMailIdEntry fresh(2);
  MakeUnheldId(fresh);
  for (auto _ : state) benchmark::DoNotOptimize(map.Contains(fresh));
}

BENCHMARK(BM_WriteMapFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMapFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveOneMail)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainsMiss)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
