// One entry's routes on two Caddy instances beside one, against the real Caddy 2.6.2 in a private
// network namespace: the instances share one certificate storage; a listens on 127.0.0.1 (where
// the test names resolve, as the floating address would) and 127.0.0.2, b on 127.0.0.3.
//  1. AddRoute (install, certificate wait, restarts) of `guests` new names, alternately into a
//     alone and into a and b;
//  2. ReplayRoutes of `routes` routes into fresh instances: a alone, then a and b.
// Usage: instances_bench [guests=5] [routes=1000] [restart=1]  (restart 0: caddy.restart never)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_instances.hpp"
#include "caddy/caddy_lab.hpp"
#include "common/logger.hpp"

using namespace tolvin;
using Clock = std::chrono::steady_clock;

namespace {

// Compares the same work done through two CaddyInstances objects, one over process a alone and one
// over a and b, and prints the medians and their ratio. The function start builds both processes
// and both objects from a tag that keeps their directories and storage apart from those of other
// calls. The lab supplies the ACME server, the root file and the working directory, so it has to
// be started first and outlive them. Additions alternate within one pair of processes, while each
// replay gets a fresh pair.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts a copy and needs at least one value. With an even count it returns the upper middle value,
// v[2] of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both objects reach the same process a. Members are destroyed in reverse order, so the objects go
// before the processes they talk to.
struct Instances {
  std::unique_ptr<lab::CaddyProcess> a, b;
  std::unique_ptr<CaddyInstances> one, two;  // a alone; a and b
};

// Ends the whole program if the process does not start, so callers need no check. The text in
// listen goes into the configuration as it is and has to be a JSON array.
std::unique_ptr<lab::CaddyProcess> startInstance(const std::string& dir, const std::string& host,
                                                 const std::string& listen, const std::string& storage) {
  const int port = lab::freePort();
  // The server starts with an empty route list, ready to take routes. Turning install_trust off
  // keeps Caddy from adding its local root to the system's trust store.
  const std::string config =
      sprintf(R"({"admin":{"listen":"%s:%d"},"storage":{"module":"file_system","root":"%s"},)"
              R"("apps":{"http":{"servers":{"srv0":{"listen":%s,"routes":[]}}},)"
              R"("pki":{"certificate_authorities":{"local":{"install_trust":false}}}}})",
              host, port, storage, listen);
  auto p = std::make_unique<lab::CaddyProcess>(dir, port, config, host);
  std::string why;
  if (!p->start(&why)) {
    std::fprintf(stderr, "instances_bench: %s\n", why.c_str());
    std::exit(1);
  }
  return p;
}

// Set once from the arguments, before the first call of start copies it into the client settings.
bool restartAfterChange = true;

Instances start(const lab::CaddyLab& lab, const std::string& tag) {
  Instances out;
  // Both processes get this one directory, so a certificate obtained by one can be found by the
  // other.
  const std::string storage = lab.dir() + "/storage-" + tag;
  out.a =
      startInstance(lab.dir() + "/a-" + tag, "127.0.0.2", R"(["127.0.0.1:443", "127.0.0.2:443"])", storage);
  out.b = startInstance(lab.dir() + "/b-" + tag, "127.0.0.3", R"(["127.0.0.3:443"])", storage);
  CaddySettings settings{.ACMEURL = lab.acmeURL(), .CARoots = lab.rootsFile(), .Listen = ":443"};
  settings.RestartAfterChange = restartAfterChange;
  // Each call makes a new client, so a is reached through two separate ones. The callback holds
  // its own reference to the client it queries.
  auto instance = [&](lab::CaddyProcess& p) {
    std::shared_ptr<CaddyClient> client = NewCaddyClient({{"lab", p.adminURL()}}, settings);
    return CaddyInstance{p.adminURL(), client,
                         [client](const std::string& n) { return client->ObjectIDs(n); }};
  };
  CaddyInstancesSettings spread;
  spread.CertWait = std::chrono::seconds(30);
  out.one = std::make_unique<CaddyInstances>(
      std::map<std::string, std::vector<CaddyInstance>>{{"lab", {instance(*out.a)}}}, spread);
  out.two = std::make_unique<CaddyInstances>(
      std::map<std::string, std::vector<CaddyInstance>>{{"lab", {instance(*out.a), instance(*out.b)}}},
      spread);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int guests = argc > 1 ? std::atoi(argv[1]) : 5;
  const int routes = argc > 2 ? std::atoi(argv[2]) : 1000;
  // Without the argument restarts stay on; text that is not a number counts as 0 and turns them
  // off.
  restartAfterChange = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  if (auto why = lab::enterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "instances_bench: %s\n", why.c_str());
    return 1;
  }
  lab::recordPrivateNetwork("");
  // Drops every log line, so that writing them does not add to the timings.
  setDefaultLogger(
      std::make_shared<Logger>([](std::string_view) {}, [] { return std::chrono::system_clock::now(); }));
  lab::CaddyLab lab;
  std::string why;
  if (!lab.start(lab::CaddyLab::Node::kEmpty, &why)) {
    std::fprintf(stderr, "instances_bench: %s\n", why.c_str());
    return 1;
  }

  if (guests > 0) {
    Instances in = start(lab, "add");
    std::vector<double> one, two;
    // Odd numbers go to a alone, even ones to both: 5 guests make 10 names, 5 on each side.
    // Alternating spreads any drift during the run over both sides.
    for (int i = 1; i <= 2 * guests; ++i) {
      auto& into = i % 2 ? one : two;
      auto& caddy = i % 2 ? *in.one : *in.two;
      const auto t0 = Clock::now();
      Error err = caddy.AddRoute("lab", lab::guestDomain(i), "127.0.0.1", "9", "http",
                                 sprintf("proxy-%d-lab", 1000 + i), sprintf("tls-%d-lab", 1000 + i));
      into.push_back(ms(Clock::now() - t0));
      if (err) {
        std::fprintf(stderr, "guest %d: %s\n", i, err.text().c_str());
        return 1;
      }
      // Either process may have been restarted by the addition, so both must answer before the
      // next clock starts.
      if (!in.a->waitReady() || !in.b->waitReady()) return 1;
    }
    std::printf(
        "AddRoute (%d guests each, restart %s): one instance median %.0f ms, two %.0f ms, ratio %.2f\n",
        guests, restartAfterChange ? "always" : "never", median(one), median(two), median(two) / median(one));
  }

  if (routes > 0) {
    std::vector<RouteRecord> records;
    for (int i = 0; i < routes; ++i) {
      records.push_back({sprintf("r%d.tolvin.test", i), "127.0.0.1", "9", "http",
                         sprintf("proxy-%d-lab", 5000 + i), sprintf("tls-%d-lab", 5000 + i), "lab", ""});
    }
    std::vector<double> one, two;
    for (int round = 0; round < 3; ++round) {
      for (auto* into : {&one, &two}) {
        // The tag differs for each round and side, as in replay0one and replay0two, so no run
        // finds the storage of another. Both processes are started even when only a is used, and
        // before the clock.
        Instances in = start(lab, sprintf("replay%d%s", round, into == &one ? "one" : "two"));
        auto& caddy = into == &one ? *in.one : *in.two;
        const auto t0 = Clock::now();
        for (const auto& err : caddy.ReplayRoutes("lab", records)) {
          if (err) {
            std::fprintf(stderr, "replay: %s\n", err.text().c_str());
            return 1;
          }
        }
        into->push_back(ms(Clock::now() - t0));
        // The next pair listens on the same addresses and port 443, so these have to be free by
        // then.
        in.a->stop();
        in.b->stop();
      }
    }
    std::printf(
        "ReplayRoutes of %d routes into fresh instances (3 rounds): one median %.0f ms, two %.0f ms, "
        "ratio %.2f\n",
        routes, median(one), median(two), median(two) / median(one));
  }
  return 0;
}
