#pragma once

// An entry's routes on every Caddy instance that serves it behind one floating address. Each
// instance is driven on its own (the instances share their certificate storage, never their
// configuration), every change goes to all of them at once, and an instance that is down or refuses
// blocks nothing: what it missed is its drift, restored by the next replay or pass.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/thread_group.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

// One Caddy instance of an entry: its admin URL, which names it in logs and errors, its route
// operations, and the "@id"s its configuration holds.
struct CaddyInstance {
  std::string URL;
  std::shared_ptr<RouteManager> Routes;
  std::function<Result<std::set<std::string>>(const std::string& node)> ObjectIDs;
  // Whether the instance serves HTTPS on its listener: a handshake presenting the certificate of a
  // name it holds (the route `routeID`'s when it holds it), within `limit`. None: taken as serving.
  std::function<Error(const std::string& node, const std::string& routeID, Duration limit)> Serves{};
};

struct CaddyInstancesSettings {
  // The limit of the certificate wait of AddRoute.
  Duration CertWait = std::chrono::seconds(30);
  // Once one instance presents the certificate, how much longer the others are waited for; the
  // instances share their storage, so the others follow within moments unless they are down.
  Duration CertGrace = std::chrono::seconds(2);
  // After an instance's restart, once it serves HTTPS again, how long before the next instance is
  // stopped: keepalived's rise (2 checks 1 s apart, deploy/keepalived-caddy.conf) must have put the
  // restarted one back in line for the floating address, or stopping the holder leaves none.
  Duration RestartSettle = std::chrono::seconds(3);
  // How long a restarted instance may take to serve HTTPS again.
  Duration ServeLimit = std::chrono::seconds(10);
  // How long another instance's handshake may take before a stop: one that does not serve now
  // counts as not serving, and is not waited for.
  Duration ServingNow = std::chrono::seconds(2);
  // Told of each change an instance missed while another took it, on the calling thread.
  std::function<void(const std::string& node, const std::string& instance, const std::string& what,
                     const Error& err)>
      OnMissed{};
};

// Implements RouteManager over the instances of each entry. An entry with one instance is driven
// exactly as that instance's RouteManager drives it: same calls, same errors, nothing logged here.
// With several, each operation runs on every instance at once and succeeds when one instance at
// least took it; each instance that failed gets a WARN "caddy instance missed a change" and
// OnMissed. When every instance failed, the error is "every Caddy instance failed: <url>: <its
// error>; …", wrapping each.
class CaddyInstances final : public RouteManager {
 public:
  // `nodes`: node key (lower case) -> its instances, in the configured order.
  CaddyInstances(std::map<std::string, std::vector<CaddyInstance>> nodes, CaddyInstancesSettings settings);
  // Waits for certificate waits that AddRoute stopped waiting for; each ends within its limit.
  ~CaddyInstances() override = default;

  // The route goes into every instance (ReplayRoute), then the certificate is waited for on each
  // that took it, at once (a failure is only logged), then they are restarted one after another
  // (RestartCaddy).
  Error AddRoute(const std::string& node, const std::string& domain, const std::string& ip,
                 const std::string& port, const std::string& protocol, const std::string& routeID,
                 const std::string& tlsID) override;
  Error DeleteRouteAndTLS(const std::string& node, const std::string& routeID,
                          const std::string& tlsID) override;
  Error ReplayRoute(const std::string& node, const std::string& domain, const std::string& ip,
                    const std::string& port, const std::string& protocol, const std::string& routeID,
                    const std::string& tlsID) override;
  // A record's error is kept only when every instance failed it.
  std::vector<Error> ReplayRoutes(const std::string& node, const std::vector<RouteRecord>& records) override;
  std::vector<Error> ApplyRoutes(const std::string& node, const std::vector<RouteRecord>& upserts,
                                 const std::vector<RouteRecord>& removals) override;
  // Restarts only the instances that took a change since their own last restart (none: nothing at
  // all), one after another, so that one of them always serves: an instance is stopped only while
  // every other instance of the entry serves HTTPS (Serves; else WARN "caddy restart held: another
  // instance is not serving" and it and those after it wait for the next restart), and the next one
  // only once the one before answers, serves HTTPS again and RestartSettle passed. After an instance
  // that lost its configuration or is not back, the others are left alone (WARN "caddy restarts
  // stopped"): they would lose theirs too, or leave none serving. Errors: the lost configuration
  // (wrapping ErrConfigLost), or every instance's when one is not back and none was restarted; an
  // instance down, held or not back is otherwise a missed change (it is restarted with its next one).
  Error RestartCaddy(const std::string& node, const std::string& routeID) override;
  // Every instance read at once; one that cannot be read carries its error.
  std::vector<InstanceDrift> Drift(const std::string& node, const std::vector<RouteRecord>& records) override;
  // The one instance's ApplyRoutes; when a change of it went in, the instance is restarted by the next
  // RestartCaddy.
  std::vector<Error> ApplyRoutesOn(const std::string& node, const std::string& instance,
                                   const std::vector<RouteRecord>& upserts,
                                   const std::vector<RouteRecord>& removals) override;
  // Waits on every instance at once within `timeout`; succeeds when one presents the certificates
  // (the others are then given CertGrace, and each still without them is a missed change).
  Error WaitForCert(const std::string& node, const std::string& domain, Duration timeout) override;
  Result<std::size_t> WaitForCerts(const std::string& node, const std::vector<std::string>& domains,
                                   Duration timeout) override;

  // The instances of `node`, empty when the node has none.
  const std::vector<CaddyInstance>& instances(const std::string& node) const;

 private:
  void missed(const std::string& node, const CaddyInstance& instance, const std::string& what,
              const Error& err) const;
  // `call` on every instance of `node`: its error when all of them failed, each failure a missed
  // change (`what`) when another took it; with one instance, that instance's result unchanged.
  template <class Call>
  Error change(const std::string& node, const std::string& what, Call call) const;
  // The same for calls with one error per record: a record's error is kept when every instance
  // failed it; an instance that failed any is one missed change.
  template <class Call>
  std::vector<Error> changeEach(const std::string& node, std::size_t count, Call call) const;
  // Every instance's error joined, for an operation none of them took.
  static Error allFailed(const std::vector<CaddyInstance>& instances, std::vector<Error> errors);

  std::map<std::string, std::vector<CaddyInstance>> nodes_;
  CaddyInstancesSettings settings_;
  mutable std::mutex mu_;
  void touched(const std::string& node, const std::string& instance) const;
  // Node key -> the instances that took a change since their last restart. Guarded by mu_.
  mutable std::map<std::string, std::set<std::string>> touched_;
  // Declared last, so destroyed first: certificate waits abandoned by AddRoute and WaitForCert.
  ThreadGroup waits_;
};

}  // namespace tolvin
