// Timings of the Caddy client against the real Caddy 2.6.2, inside a private network namespace:
//  1. AddRoute, split into route installation, Caddy's issuance (installation -> first handshake
//     presenting the certificate, seen by a 5 ms side poller) and the client's own detection delay
//     (first such handshake -> WaitForCert returned), over several guests;
//  2. ReplayRoute of 100 routes on one node, first into an empty node, then over the same routes.
//  3. with `batch`: a replay of `batch` routes into a node that lost its configuration, and again
//     over the same routes, end to end (ReplayRoutes, certificate wait, restart).
// Usage: caddy_bench [guests=5] [routes=100] [batch=0]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "caddy/tls_probe.hpp"
#include "common/http_client.hpp"
#include "common/logger.hpp"

using namespace tolvin;
using Clock = std::chrono::steady_clock;

namespace {

// Runs up to three measurements one after the other, each against labs of its own that start
// empty. The client is timed from outside: a log sink turns two of its log messages into time
// stamps in a shared Marks, and a side thread notes when the certificate is first served. Main
// combines these with its own clock readings into milliseconds, which summary prints. The private
// network has to be entered before a lab starts, and a failing step ends the run with status 1.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Written by the log sink on whichever thread logs and read by main, hence the mutex. Each field
// keeps the time of the latest matching line, so it has to be read before the next guest
// overwrites it.
struct Marks {
  std::mutex mu;
  Clock::time_point installed, waited;
};

// Sorts its own copy, so the caller's order stays. It needs at least one value. For an even count
// the median is the upper of the two middle values: with 4 values it is v[2].
void summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%-44s n=%zu min=%.1f median=%.1f max=%.1f mean=%.1f ms\n", what, v.size(), v.front(),
              v[v.size() / 2], v.back(), sum / static_cast<double>(v.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number. For routes and batch, 0 or less skips that
  // measurement.
  int guests = argc > 1 ? std::atoi(argv[1]) : 5;
  int routes = argc > 2 ? std::atoi(argv[2]) : 100;
  int batch = argc > 3 ? std::atoi(argv[3]) : 0;
  if (auto why = lab::enterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "caddy_bench: %s\n", why.c_str());
    return 1;
  }
  lab::recordPrivateNetwork("");

  // The sink captures its own reference, so the marks live as long as the logger does, even past
  // the end of main.
  auto marks = std::make_shared<Marks>();
  setDefaultLogger(std::make_shared<Logger>(
      [marks](std::string_view line) {
        std::lock_guard<std::mutex> lock(marks->mu);
        // The marks depend on the wording of the client's messages: if one is reworded, its time
        // stamp silently stays at its old value. The missing closing quote makes this a prefix
        // match.
        if (line.find("msg=\"caddy route installed") != std::string_view::npos)
          marks->installed = Clock::now();
        // The restart follows the certificate wait, so its log line serves as the end of that
        // wait.
        if (line.find("msg=\"caddy restart (POST /stop)\"") != std::string_view::npos)
          marks->waited = Clock::now();
      },
      [] { return std::chrono::system_clock::now(); }));

  {
    // The enclosing block destroys this lab before the next measurement starts another one.
    lab::CaddyLab lab;
    std::string why;
    if (!lab.start(lab::CaddyLab::Node::kEmpty, &why)) {
      std::fprintf(stderr, "caddy_bench: %s\n", why.c_str());
      return 1;
    }
    CaddySettings settings{.ACMEURL = lab.acmeURL(), .CARoots = lab.rootsFile(), .Listen = ":443"};
    auto client = NewCaddyClient({{"pve1", lab.adminURL()}}, settings);
    std::vector<double> install, issuance, detect, total;
    for (int i = 1; i <= guests; ++i) {
      std::string domain = lab::guestDomain(i);
      std::atomic<bool> stop{false};
      // Written by the poller alone and read only after join, so it needs no lock. The zero value
      // means that no matching handshake was seen.
      Clock::time_point served{};
      // Starts before AddRoute, which blocks until the whole installation is done; started later,
      // it could miss the first handshake that presents the certificate.
      std::thread poller([&] {
        TlsProber prober({});
        while (!stop) {
          // The stop flag is looked at only between attempts, so the one-second limit also limits
          // how long join has to wait.
          auto [leaf, err] = prober.handshake("127.0.0.1", "443", domain, std::chrono::seconds(1));
          // A completed handshake is not enough: the leaf has to match this guest's domain.
          if (!err && certMatches(leaf.get(), domain)) {
            served = Clock::now();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      auto t0 = Clock::now();
      // Each guest gets its own pair of IDs, so no route replaces an earlier one: guest 1 uses
      // proxy-101-pve1 and tls-101-pve1.
      Error err = client->AddRoute("pve1", domain, "127.0.0.1", "9", "http",
                                   sprintf("proxy-%d-pve1", 100 + i), sprintf("tls-%d-pve1", 100 + i));
      auto t1 = Clock::now();
      stop = true;
      poller.join();
      // A successful AddRoute without a sighting by the poller also counts as a failure, because
      // issuance and detection could not be computed from it.
      if (err || served == Clock::time_point{}) {
        std::fprintf(stderr, "guest %d: %s (served seen: %d)\n", i, err.text().c_str(),
                     served != Clock::time_point{});
        return 1;
      }
      std::lock_guard<std::mutex> lock(marks->mu);
      // The first three spans follow each other without a gap. With installed at 40 ms after t0,
      // served at 900, waited at 950 and t1 at 1000, they are 40, 860 and 50 ms; the total of 1000
      // also holds the 50 ms after the wait.
      install.push_back(ms(marks->installed - t0));
      issuance.push_back(ms(served - marks->installed));
      detect.push_back(ms(marks->waited - served));
      total.push_back(ms(t1 - t0));
      // AddRoute ends with a restart, so the node must answer again before the next guest's clock
      // starts.
      if (!lab.node().waitReady()) return 1;
    }
    std::printf("AddRoute against Caddy 2.6.2 (%d guests, one node)\n", guests);
    summary("  route installation (admin requests)", install);
    summary("  Caddy issuance (installed -> served)", issuance);
    summary("  detection delay (served -> wait returned)", detect);
    summary("  whole AddRoute (incl. /stop)", total);
  }

  if (routes > 0) {
    lab::CaddyLab lab;
    std::string why;
    if (!lab.start(lab::CaddyLab::Node::kEmpty, &why)) {
      std::fprintf(stderr, "caddy_bench: %s\n", why.c_str());
      return 1;
    }
    CaddySettings settings{.ACMEURL = lab.acmeURL(), .CARoots = lab.rootsFile(), .Listen = ":443"};
    auto client = NewCaddyClient({{"pve1", lab.adminURL()}}, settings);
    // Both passes build the same names and IDs from i, which is what makes the second one replace
    // routes instead of adding them.
    for (int pass = 1; pass <= 2; ++pass) {
      auto t0 = Clock::now();
      for (int i = 0; i < routes; ++i) {
        Error err = client->ReplayRoute("pve1", sprintf("bench%d.tolvin.test", i), "127.0.0.1", "9", "http",
                                        sprintf("proxy-%d-pve1", 1000 + i), sprintf("tls-%d-pve1", 1000 + i));
        if (err) {
          std::fprintf(stderr, "replay %d: %s\n", i, err.text().c_str());
          return 1;
        }
      }
      auto d = Clock::now() - t0;
      std::printf("ReplayRoute x%d, %s: %.0f ms total, %.1f ms per route\n", routes,
                  pass == 1 ? "into an empty node (create)" : "over the same routes (replace)", ms(d),
                  ms(d) / routes);
    }
  }
  if (batch > 0) {
    // A node that lost its configuration but kept its certificates gets `batch` routes back, as a
    // replay does it on one node: ReplayRoutes, the wait for the last record's certificate, the restart.
    // Then the same routes over the node that holds them all. A fresh lab per round.
    std::vector<double> empty, full, change;
    // Overwritten in each round, so the size printed at the end is that of the last lab.
    std::size_t configBytes = 0;
    for (int round = 0; round < 3; ++round) {
      lab::CaddyLab lab;
      std::string why;
      if (!lab.start(lab::CaddyLab::Node::kEmpty, &why)) {
        std::fprintf(stderr, "caddy_bench: %s\n", why.c_str());
        return 1;
      }
      CaddySettings settings{.ACMEURL = lab.acmeURL(), .CARoots = lab.rootsFile(), .Listen = ":443"};
      auto client = NewCaddyClient({{"pve1", lab.adminURL()}}, settings);
      const std::string probe = lab::guestDomain(1);
      // Has the probe's certificate issued before the configuration is dropped, so that the timed
      // wait below does not include a first issuance.
      if (Error err =
              client->AddRoute("pve1", probe, "127.0.0.1", "9", "http", "proxy-101-pve1", "tls-101-pve1")) {
        std::fprintf(stderr, "install probe: %s\n", err.text().c_str());
        return 1;
      }
      if (!lab.node().waitReady()) return 1;
      HttpClient admin;
      // Removes the whole apps subtree, routes and TLS policies alike, while the process and its
      // admin endpoint keep running.
      auto [gone, goneErr] =
          admin.send(HttpRequest{"DELETE", lab.adminURL() + "/config/apps", {}, std::nullopt});
      if (goneErr || gone.status != 200) return 1;
      std::vector<RouteRecord> records;
      // One record fewer than batch, as the probe takes the last place: batch 3 gives r0, r1 and
      // the probe, batch 1 the probe alone.
      for (int i = 0; i < batch - 1; ++i) {
        records.push_back({sprintf("r%d.tolvin.test", i), "127.0.0.1", "9", "http",
                           sprintf("proxy-%d-pve1", 1000 + i), sprintf("tls-%d-pve1", 1000 + i), "pve1", ""});
      }
      records.push_back({probe, "127.0.0.1", "9", "http", "proxy-101-pve1", "tls-101-pve1", "pve1", ""});
      // The order matters: the first pass fills the node that the second one then goes over.
      for (auto* into : {&empty, &full}) {
        auto t0 = Clock::now();
        for (const auto& err : client->ReplayRoutes("pve1", records)) {
          if (err) {
            std::fprintf(stderr, "replay: %s\n", err.text().c_str());
            return 1;
          }
        }
        // Taken before the wait and the restart, so this value is a part of the one stored in
        // empty for the same round.
        if (into == &empty) change.push_back(ms(Clock::now() - t0));
        if (Error err = client->WaitForCert("pve1", probe, std::chrono::seconds(30))) {
          std::fprintf(stderr, "wait: %s\n", err.text().c_str());
          return 1;
        }
        // The clock is read when the restart call returns; the time until the node is ready again
        // is left out.
        if (Error err = client->RestartCaddy("pve1", "proxy-101-pve1")) return 1;
        into->push_back(ms(Clock::now() - t0));
        if (!lab.node().waitReady()) return 1;
      }
      configBytes = lab.config().size();
      // Checked after both passes: with batch 3 there must be 3 routes and 3 policies, so a second
      // replay that added instead of replacing would fail here.
      lab::Census c = lab::census(lab.config());
      if (c.routes.size() != static_cast<std::size_t>(batch) ||
          c.policies.size() != static_cast<std::size_t>(batch)) {
        std::fprintf(stderr, "census: %zu routes, %zu policies\n", c.routes.size(), c.policies.size());
        return 1;
      }
    }
    std::printf("Replay of %d routes on one node (ReplayRoutes + certificate wait + restart), 3 fresh labs\n",
                batch);
    std::printf("  node configuration afterwards: %zu bytes\n", configBytes);
    summary("  the one configuration change (empty node)", change);
    summary("  into an empty node", empty);
    summary("  into a node holding them all", full);
  }
  return 0;
}
