// Drives one change's restart of an entry's Caddy instances as Tolvin does under caddy.restart
// "always": the record goes to every instance given (so each took a change), then CaddyInstances
// restarts them. scripts/failover-proof --restart times what clients see through the floating
// address meanwhile.
//
//   restart_pair ROOTS SETTLE_SECONDS NAME UPSTREAM ADMIN_URL...
//
// Prints the restart's time and error; exits 1 when the change or the restart failed.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_instances.hpp"

int main(int argc, char** argv) {
  using namespace tolvin;
  using namespace std::chrono_literals;
  if (argc < 6) {
    std::fprintf(stderr, "usage: restart_pair ROOTS SETTLE_SECONDS NAME UPSTREAM ADMIN_URL...\n");
    return 2;
  }
  const std::string roots = argv[1], name = argv[3], upstream = argv[4];
  const auto settle = std::chrono::seconds(std::stoi(argv[2]));
  CaddySettings settings{.ACMEURL = "https://acme.internal:9000/acme/acme/directory",
                         .CARoots = roots,
                         .Listen = ":443",
                         .Timeout = 10s,
                         .CertSettle = 2s};
  std::vector<CaddyInstance> instances;
  for (int i = 5; i < argc; ++i) {
    std::shared_ptr<CaddyClient> client = NewCaddyClient({{"lab", argv[i]}}, settings);
    instances.push_back({argv[i], client, [client](const std::string& n) { return client->ObjectIDs(n); },
                         [client](const std::string& n, const std::string& routeID, Duration limit) {
                           auto [held, err] = client->HeldName(n, routeID);
                           return err ? err : client->WaitForCert(n, held, limit);
                         }});
  }
  CaddyInstancesSettings spread;
  spread.RestartSettle = settle;
  spread.ServeLimit = 10s;
  CaddyInstances caddy({{"lab", instances}}, spread);
  const RouteRecord record{name,
                           upstream.substr(0, upstream.find(':')),
                           upstream.substr(upstream.find(':') + 1),
                           "http",
                           "proxy-1105-lab",
                           "tls-1105-lab",
                           "lab",
                           ""};
  for (const auto& err : caddy.ApplyRoutes("lab", {record}, {})) {
    if (err) {
      std::fprintf(stderr, "change: %s\n", err.text().c_str());
      return 1;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Error err = caddy.RestartCaddy("lab", record.RouteID);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("restart %lld ms%s%s\n", static_cast<long long>(ms), err ? ": " : "", err.text().c_str());
  return err ? 1 : 0;
}
