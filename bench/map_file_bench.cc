// Cost of the e-mail map file as the map grows: the whole file is rewritten
// (and synced) after every received mail, and read once at start-up. The
// rewrite's baseline, in the same run: the same number of bytes written
// with one write, synced, renamed over the file and the folder synced.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "bench/bench_support.h"
#include "foundation/map_file.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"

namespace {

const WCHAR kMapPath[] = u"TovMap.bin";
const int kIdBytes = 40;  // about the size of a MAPI entry id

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

// A map of n entries, filled once per size for the whole run: each add
// walks the list, so filling 100,000 entries again for every benchmark would
// take minutes. Benchmarks that change it put it back as it was.
NuvMailIdMap& Filled(int n) {
  static std::map<int, NuvMailIdMap*> maps;
  NuvMailIdMap*& map = maps[n];
  if (!map) {
    map = new NuvMailIdMap;
    Fill(*map, n);
  }
  return *map;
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
  NuvMailIdMap& map = Filled(n);
  for (auto _ : state) {
    if (!map.WriteMapFile(kMapPath)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * FileBytes(n));
}

// The baseline: the bytes written with one write, synced, renamed over the
// file and the folder synced. False when a step fails.
bool PlainWriteSyncRename(const std::string& folder, const std::string& bytes) {
  const std::string temp = folder + "/plain.bin.tmp";
  const std::string name = folder + "/plain.bin";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), name.c_str()) == 0;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok;
}

void BM_PlainWriteSyncRename(benchmark::State& state) {
  std::string bytes(static_cast<size_t>(FileBytes(static_cast<int>(state.range(0)))), 'x');
  for (auto _ : state) {
    if (!PlainWriteSyncRename(Root()->path(), bytes)) state.SkipWithError("plain write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Both in turn in every iteration, so that they meet the same disk: the
// shared machine's sync times swing too much between separate runs. The
// counter "ratio" is the map write's time over the baseline's.
void BM_WriteMapFileAgainstPlain(benchmark::State& state) {
  Root();
  int n = static_cast<int>(state.range(0));
  NuvMailIdMap& map = Filled(n);
  std::string bytes(static_cast<size_t>(FileBytes(n)), 'x');
  double ours = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = map.WriteMapFile(kMapPath);
    auto t1 = std::chrono::steady_clock::now();
    ok = PlainWriteSyncRename(Root()->path(), bytes) && ok;
    auto t2 = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("write failed");
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    plain += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["map_ms"] = ours / static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / static_cast<double>(state.iterations());
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}

void BM_ReadMapFile(benchmark::State& state) {
  Root();
  int n = static_cast<int>(state.range(0));
  if (!Filled(n).WriteMapFile(kMapPath)) abort();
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
  NuvMailIdMap& map = Filled(n);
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
  NuvMailIdMap& map = Filled(n);
  NuvMailIdEntry fresh(2);
  MakeUnheldId(fresh);
  for (auto _ : state) benchmark::DoNotOptimize(map.Contains(fresh));
}

BENCHMARK(BM_WriteMapFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteSyncRename)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMapFileAgainstPlain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMapFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveOneMail)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainsMiss)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
