// A pass of automatic mode with nothing to change, over 20 000 guests in 50 node entries (400
// each: 250 tagged and published, 150 untagged), against in-memory sources: the requests it makes
// (listings, configuration reads, Caddy reads) and its CPU time, the listing threads included.
// The first pass (reads every tagged guest's configuration and adopts it) runs before timing.

#include <benchmark/benchmark.h>

#include <atomic>

#include "auto/reconciler.hpp"

namespace tolvin::autopub {
namespace {

constexpr int kNodes = 50;
constexpr int kPerNode = 400;
constexpr int kTagged = 250;

std::string nodeKey(int n) {
  return sprintf("pve%02d", n);
}

class Source final : public GuestSource {
 public:
  Source() {
    for (int n = 0; n < kNodes; ++n) {
      auto& list = guests[nodeKey(n)];
      for (int i = 0; i < kPerNode; ++i) {
        const std::int64_t vmid = 98 + i;
        list.push_back({nodeKey(n), "lxc", vmid, sprintf("g%d", vmid), "running",
                        i < kTagged ? "port-80;publish" : "port-80", "", false, ""});
      }
    }
  }
  Result<std::vector<ListedGuest>> ListGuests(const std::string& nodeKey) override {
    ++listings;
    return {guests.at(nodeKey), {}};
  }
  Result<GuestFacts> ReadGuest(const std::string&, const std::string&, const std::string&,
                               std::int64_t vmid) override {
    ++reads;
    return {{sprintf("bc:24:11:00:%02d:%02d", vmid / 100, vmid % 100), false, "80", "http", std::nullopt},
            {}};
  }
  std::map<std::string, std::vector<ListedGuest>> guests;
  std::atomic<int> listings{0}, reads{0};
};

class Caddy final : public CaddyView {
 public:
  explicit Caddy(std::map<std::string, std::set<std::string>> ids) : ids_(std::move(ids)) {}
  Result<std::set<std::string>> ObjectIDs(const std::string& node) override {
    ++reads;
    return {ids_.at(node), {}};
  }
  std::atomic<int> reads{0};

 private:
  std::map<std::string, std::set<std::string>> ids_;
};

class State final : public Publisher {
 public:
  explicit State(std::vector<RouteRecord> r) : records_(std::move(r)) {}
  Result<std::vector<RouteRecord>> Records() override { return {records_, {}}; }
  std::vector<NodeApplied> Apply(const std::vector<NodeChanges>& nodes, std::stop_token) override {
    ++applies;
    return std::vector<NodeApplied>(nodes.size());
  }
  Result<std::vector<HostEntry>> Hosts() override { return {}; }
  std::atomic<int> applies{0};

 private:
  std::vector<RouteRecord> records_;
};

class Memory final : public ManagedStore {
 public:
  Result<std::vector<ManagedGuest>> Load() override { return {guests, {}}; }
  Error Save(const std::vector<ManagedGuest>& g) override {
    ++saves;
    guests = g;
    return {};
  }
  std::vector<ManagedGuest> guests;
  int saves = 0;
};

void BM_PassWithNothingToChange(benchmark::State& state) {
  ReconcilerSettings settings;
  settings.Resync = std::chrono::hours(24);
  settings.Decision.Publication = {"/d", "/d/caddy.conf", 98, ".lan"};
  std::vector<RouteRecord> records;
  std::map<std::string, std::set<std::string>> ids;
  for (int n = 0; n < kNodes; ++n) {
    NodeConfig node;
    node.Subnet = sprintf("10.%d.0", n);
    settings.Decision.Nodes[nodeKey(n)] = node;
    for (int i = 0; i < kTagged; ++i) {
      ContainerInfo info{nodeKey(n), nodeKey(n), 98 + i, sprintf("g%d", 98 + i),
                         "running",  "80",       "http", false};
      auto pub = publicationOf(info, settings.Decision.Nodes, settings.Decision.Publication).value;
      records.push_back(pub.Routes.front());
      ids[nodeKey(n)].insert(pub.Routes.front().RouteID);
      ids[nodeKey(n)].insert(pub.Routes.front().TLSID);
    }
  }
  auto source = std::make_shared<Source>();
  auto caddy = std::make_shared<Caddy>(ids);
  auto publisher = std::make_shared<State>(records);
  auto store = std::make_shared<Memory>();
  Reconciler r(source, caddy, publisher, store, settings);
  r.RunPass();  // reads and adopts every tagged guest
  source->listings = 0;
  source->reads = 0;
  caddy->reads = 0;
  const int saves = store->saves;
  std::int64_t passes = 0;
  for (auto _ : state) {
    auto report = r.RunPass();
    benchmark::DoNotOptimize(report);
    ++passes;
  }
  state.counters["listings_per_pass"] = static_cast<double>(source->listings) / static_cast<double>(passes);
  state.counters["config_reads_per_pass"] = static_cast<double>(source->reads) / static_cast<double>(passes);
  state.counters["caddy_reads_per_pass"] = static_cast<double>(caddy->reads) / static_cast<double>(passes);
  state.counters["applies"] = publisher->applies.load();
  state.counters["managed_saves"] = store->saves - saves;
}
BENCHMARK(BM_PassWithNothingToChange)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace tolvin::autopub

BENCHMARK_MAIN();
