// The engine's own overhead per call, over in-memory collaborators that answer at once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "engine/engine.hpp"
#include "fakes/fakes.hpp"

namespace tolvin {
namespace {

// Builds an engine over in-memory fakes with one known guest and three configured nodes, which the
// benchmarks below call in a loop. Each benchmark makes its own World and adds its records before
// the timed loop, so the setup stays out of the figures. The fakes are shared with the engine, so
// records or a hook set on them afterwards take effect in its calls.
struct World {
  World() {
    ContainerInfo web;
    web.NodeKey = "pve1";
    web.RealNode = "PVE1";
    web.VMID = 110;
    web.Name = "Web";
    web.Status = "stopped";
    web.Port = "8080";
    finder->guests = {{"AA:BB:CC:DD:EE:01", web}};
    NodeConfig node;
    node.Subnet = "10.1.7";
    engine =
        NewEngine(finder, hosts, routes, state, {{"pve1", node}, {"pve2", node}, {"pve3", node}}, ".lan", {});
  }

  // No call log: the fakes only answer.
  std::shared_ptr<fakes::FakeFinder> finder = std::make_shared<fakes::FakeFinder>(nullptr);
  std::shared_ptr<fakes::FakeHosts> hosts = std::make_shared<fakes::FakeHosts>(nullptr);
  std::shared_ptr<fakes::FakeRoutes> routes = std::make_shared<fakes::FakeRoutes>(nullptr);
  std::shared_ptr<fakes::FakeState> state = std::make_shared<fakes::FakeState>(nullptr);
  std::shared_ptr<Engine> engine;
};

// An argument of 0 runs the full provisioning, anything else the DNS-only form. The address has to
// be the one World gives its guest.
void BM_Provision(benchmark::State& st) {
  World w;
  const bool dnsOnly = st.range(0) != 0;
  for (auto _ : st) {
    auto result = w.engine->Provision("AA:BB:CC:DD:EE:01", dnsOnly);
    if (result.err) st.SkipWithError(result.err.text().c_str());
    benchmark::DoNotOptimize(result);
  }
  st.SetLabel(dnsOnly ? "dns-only" : "full");
}

// Records spread over three nodes.
void BM_ReplayCaddy(benchmark::State& st) {
  World w;
  for (std::int64_t i = 0; i < st.range(0); ++i) {
    // The remainder deals the records out in turn: 0 goes to pve1, 1 to pve2, 2 to pve3 and 3 to
    // pve1 again.
    std::string n = std::to_string(i), node = "pve" + std::to_string(1 + i % 3);
    w.state->records.push_back({"g" + n + ".lan", "10.1.7.1", "80", "http", "proxy-" + n + "-" + node,
                                "tls-" + n + "-" + node, node, "t"});
  }
  for (auto _ : st) {
    auto result = w.engine->ReplayCaddy();
    // The count is checked too, so a replay that left records out is not reported as a fast one.
    if (result.err || result.value.count != st.range(0)) st.SkipWithError("replay failed");
    benchmark::DoNotOptimize(result);
  }
  // A rate divides by the measured time and kInvert flips it: 100 iterations over 1000 records in
  // 0.5 s show as 5 microseconds per record.
  st.counters["time_per_record"] =
      benchmark::Counter(static_cast<double>(st.iterations() * st.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One record on each of N nodes, each node's certificate wait taking 200 ms: a replay's wall time
// against the 200 ms of one wait.
void BM_ReplayWaits(benchmark::State& st) {
  World w;
  // Only the certificate wait is slowed down; the other operations still answer at once.
  w.routes->during = [](const std::string& op, const std::string&) {
    if (op == "WaitForCerts") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  for (std::int64_t i = 0; i < st.range(0); ++i) {
    // Every record has a node of its own, so N records mean N waits: with 50, about 10 s one after
    // the other, but near 200 ms if they overlap.
    std::string n = std::to_string(i), node = "node" + n;
    w.state->records.push_back(
        {"g" + n + ".lan", "10.1.7.1", "80", "http", "proxy-1-" + node, "tls-1-" + node, node, "t"});
  }
  for (auto _ : st) {
    auto result = w.engine->ReplayCaddy();
    if (result.err || result.value.count != st.range(0)) st.SkipWithError("replay failed");
  }
  st.SetLabel("wait 200 ms per node");
}

BENCHMARK(BM_Provision)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplayCaddy)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
// Real time is needed because a sleeping thread uses no CPU time, and three fixed iterations keep
// the run short.
BENCHMARK(BM_ReplayWaits)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(50)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvin

BENCHMARK_MAIN();
