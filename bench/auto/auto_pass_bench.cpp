// A pass of automatic mode with nothing to change, over 20 000 guests in 50 node entries (400
// each: 250 tagged and published, 150 untagged), against in-memory sources and Caddy instances (one
// or two per entry) that answer with their whole configuration, which the pass compares with the
// records by content: the requests it makes (listings, configuration reads, Caddy reads) and its CPU
// time, the listing threads included.
// The first pass (reads every tagged guest's configuration and adopts it) runs before timing.
// Beside it, 1 000 published guests two ways: a cluster of four nodes as one entry (name_scope
// "entry", a /22), and four standalone node entries of 250 guests each.

#include <benchmark/benchmark.h>

#include <atomic>

#include "auto/reconciler.hpp"
#include "caddy/apps_merge.hpp"
#include "caddy/caddy_client.hpp"
#include "caddy/caddy_instances.hpp"

namespace tolvin::autopub {
namespace {

std::string instanceURL(const std::string& key, int k) {
  return sprintf("http://%s-%c:2019", key, static_cast<char>('a' + k));
}

// The node entries of a pass and their guests.
struct Layout {
  int entries = 50;
  int perEntry = 400;
  int tagged = 250;  // the first guests of each entry carry the opt-in tag
  // Proxmox nodes the guests of one entry run on, in turn; 0: the entry is one standalone node.
  int clusterNodes = 0;
  int instances = 1;  // Caddy instances per entry

  std::string key(int n) const { return clusterNodes > 0 ? sprintf("lab%d", n) : sprintf("pve%02d", n); }
  std::string realNode(int n, int i) const {
    return clusterNodes > 0 ? sprintf("pve%d", i % clusterNodes + 1) : key(n);
  }
  std::int64_t vmid(int i) const { return (clusterNodes > 0 ? 1010 : 98) + i; }
  NodeConfig config(int n) const {
    NodeConfig node;
    if (clusterNodes > 0) {
      node.Subnet = sprintf("10.%d.28.0/22", n);
      node.NameScope = "entry";
      node.VMIDBase = 1000;
    } else {
      node.Subnet = sprintf("10.%d.0", n);
    }
    return node;
  }
};

class Source final : public GuestSource {
 public:
  explicit Source(const Layout& l) {
    for (int n = 0; n < l.entries; ++n) {
      auto& list = guests[l.key(n)];
      for (int i = 0; i < l.perEntry; ++i) {
        const std::int64_t vmid = l.vmid(i);
        list.push_back({l.realNode(n, i), "lxc", vmid, sprintf("g%d", vmid), "running",
                        i < l.tagged ? "port-80;publish" : "port-80", "", false, ""});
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

// Every Caddy instance answers GET /config/apps with the canned configuration of its entry, which
// holds every record as the client renders it: a pass parses, renders and compares all of it.
class CannedApps final : public HttpTransport {
 public:
  explicit CannedApps(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {}
  Result<HttpResponse> send(const HttpRequest& req) const override {
    ++reads;
    auto it = bodies_.find(req.url);
    if (it == bodies_.end()) return {{404, {}, "not found", {}}, {}};
    return {{200, {}, it->second, {}}, {}};
  }
  Error dial(const std::string&, Duration) const override { return {}; }
  mutable std::atomic<int> reads{0};

 private:
  std::map<std::string, std::string> bodies_;  // URL -> body
};

class Caddy final : public CaddyView {
 public:
  explicit Caddy(std::shared_ptr<CaddyInstances> instances) : instances_(std::move(instances)) {}
  std::vector<InstanceDrift> Drift(const std::string& node,
                                   const std::vector<RouteRecord>& records) override {
    return instances_->Drift(node, records);
  }

 private:
  std::shared_ptr<CaddyInstances> instances_;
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
  Result<AutoState> Load() override { return {stored, {}}; }
  Error Save(const AutoState& s) override {
    ++saves;
    stored = s;
    return {};
  }
  AutoState stored;
  int saves = 0;
};

void passWithNothingToChange(benchmark::State& state, const Layout& l) {
  ReconcilerSettings settings;
  settings.Resync = std::chrono::hours(24);
  settings.Decision.Publication = {"/d", "/d/caddy.conf", 98, ".lan"};
  std::vector<RouteRecord> records;
  std::map<std::string, std::string> bodies;
  const CaddySettings caddySettings{.ACMEURL = "https://acme.internal/acme/acme/directory",
                                    .CARoots = "/etc/caddy/root_ca.crt"};
  const CaddyClient renderer({}, caddySettings, nullptr);
  for (int n = 0; n < l.entries; ++n) {
    settings.Decision.Nodes[l.key(n)] = l.config(n);
    std::vector<IdentifiedDocument> routes, policies;
    for (int i = 0; i < l.tagged; ++i) {
      ContainerInfo info{l.key(n), l.realNode(n, i), l.vmid(i), sprintf("g%d", l.vmid(i)), "running",
                         "80",     "http",           false};
      auto pub = publicationOf(info, settings.Decision.Nodes, settings.Decision.Publication).value;
      const RouteRecord& r = pub.Routes.front();
      records.push_back(r);
      routes.push_back({r.RouteID, json::encode(renderer.routeDocument(r.Domain, r.TargetIP, r.TargetPort,
                                                                       r.Protocol, r.RouteID))});
      policies.push_back({r.TLSID, json::encode(renderer.tlsPolicyDocument(r.Domain, r.TLSID))});
    }
    const std::string apps = mergeIntoApps(std::nullopt, ":443", policies, routes).value.document;
    for (int k = 0; k < l.instances; ++k) bodies[instanceURL(l.key(n), k) + "/config/apps"] = apps;
  }
  auto transport = std::make_shared<CannedApps>(bodies);
  std::map<std::string, std::vector<CaddyInstance>> instances;
  for (int n = 0; n < l.entries; ++n) {
    for (int k = 0; k < l.instances; ++k) {
      const std::string url = instanceURL(l.key(n), k);
      auto client = std::make_shared<CaddyClient>(std::map<std::string, std::string>{{l.key(n), url}},
                                                  caddySettings, transport);
      instances[l.key(n)].push_back({url, client, {}});
    }
  }
  auto source = std::make_shared<Source>(l);
  auto caddy = std::make_shared<Caddy>(std::make_shared<CaddyInstances>(instances, CaddyInstancesSettings{}));
  auto publisher = std::make_shared<State>(records);
  auto store = std::make_shared<Memory>();
  Reconciler r(source, caddy, publisher, store, settings);
  r.RunPass();  // reads and adopts every tagged guest
  source->listings = 0;
  source->reads = 0;
  transport->reads = 0;
  const int saves = store->saves;
  std::int64_t passes = 0;
  for (auto _ : state) {
    auto report = r.RunPass();
    benchmark::DoNotOptimize(report);
    ++passes;
  }
  state.counters["listings_per_pass"] = static_cast<double>(source->listings) / static_cast<double>(passes);
  state.counters["config_reads_per_pass"] = static_cast<double>(source->reads) / static_cast<double>(passes);
  state.counters["caddy_reads_per_pass"] =
      static_cast<double>(transport->reads) / static_cast<double>(passes);
  state.counters["applies"] = publisher->applies.load();
  state.counters["managed_saves"] = store->saves - saves;
}

void BM_PassWithNothingToChange(benchmark::State& state) {
  Layout l;
  l.instances = static_cast<int>(state.range(0));
  passWithNothingToChange(state, l);
}
// The argument: Caddy instances per entry.
BENCHMARK(BM_PassWithNothingToChange)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_PassOver1000Guests(benchmark::State& state, Layout l) {
  passWithNothingToChange(state, l);
}
BENCHMARK_CAPTURE(BM_PassOver1000Guests, cluster_entry, Layout{1, 1000, 1000, 4})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PassOver1000Guests, four_node_entries, Layout{4, 250, 250, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace tolvin::autopub

BENCHMARK_MAIN();
