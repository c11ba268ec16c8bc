// Cost of the state store's operations against the size of the file. Every operation reads the
// whole file and decodes it unless it holds the bytes the store decoded last; Upsert and Remove
// also encode it and replace it (write, sync, rename, sync directory), so the time per operation
// grows linearly with the number of records.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "state/route_record_json.hpp"
#include "state/state_store.hpp"

namespace tolvin {
namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

RouteRecord numbered(std::int64_t i) {
  std::string n = std::to_string(i);
  return {"guest-" + n + ".pve1.lan",
          "10.1.7." + std::to_string(i % 256),
          "8080",
          "http",
          "proxy-" + n + "-pve1",
          "tls-" + n + "-pve1",
          "pve1",
          "2025-03-01T14:05:09+03:00"};
}

// A state file holding `n` records.
std::string seed(const BenchDir& dir, std::int64_t n) {
  std::vector<RouteRecord> records;
  for (std::int64_t i = 0; i < n; ++i) records.push_back(numbered(i));
  std::string path = dir.path() + "/routes.json";
  std::ofstream(path, std::ios::binary) << json::encodeIndented(records);
  return path;
}

void perRecord(benchmark::State& state, std::int64_t n) {
  state.counters["records"] = static_cast<double>(n);
  state.counters["time_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reads of a file that has not changed since the store's last read.
void BM_Load(benchmark::State& state) {
  BenchDir dir;
  auto store = NewStateStore(seed(dir, state.range(0)));
  for (auto _ : state) {
    auto result = store->Load();
    if (result.err) state.SkipWithError(result.err.text().c_str());
    benchmark::DoNotOptimize(result);
  }
  perRecord(state, state.range(0));
}

// The first read of a store, which decodes the file.
void BM_LoadDecoding(benchmark::State& state) {
  BenchDir dir;
  std::string path = seed(dir, state.range(0));
  for (auto _ : state) {
    auto result = NewStateStore(path)->Load();
    if (result.err) state.SkipWithError(result.err.text().c_str());
    benchmark::DoNotOptimize(result);
  }
  perRecord(state, state.range(0));
}

// Replaces the record in the middle: the list keeps its size.
void BM_Upsert(benchmark::State& state) {
  BenchDir dir;
  auto store = NewStateStore(seed(dir, state.range(0)));
  RouteRecord middle = numbered(state.range(0) / 2);
  for (auto _ : state) {
    if (auto err = store->Upsert(middle)) state.SkipWithError(err.text().c_str());
  }
  perRecord(state, state.range(0));
}

// Removes an ID that is not stored: the same read, scan and rewrite as a real removal, while
// the list keeps its size.
void BM_Remove(benchmark::State& state) {
  BenchDir dir;
  auto store = NewStateStore(seed(dir, state.range(0)));
  for (auto _ : state) {
    if (auto err = store->Remove("proxy-absent-pve1")) state.SkipWithError(err.text().c_str());
  }
  perRecord(state, state.range(0));
}

BENCHMARK(BM_Load)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoadDecoding)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Upsert)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Remove)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tolvin

BENCHMARK_MAIN();
