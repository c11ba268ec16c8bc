#pragma once

// The engine as the API sees it: exactly the five operations the handlers call. The assembly
// adapts the real engine to it; tests put a fake in its place.
//
// Implementations must accept concurrent calls: the HTTP server runs each request on a task of
// its own and the API layer takes no lock.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/contracts.hpp"

namespace tolvin::api {

class ApiEngine {
 public:
  virtual ~ApiEngine() = default;

  // The MACs that hold a lease but have no host entry, in the engine's order.
  virtual Result<std::vector<PendingDevice>> GetPendingDevices() = 0;
  // Publishes the guest owning `mac` (passed exactly as the caller sent it); the value is the
  // operator's message. The sentinels of the contracts stay recognisable through any wrapping.
  virtual Result<std::string> Provision(const std::string& mac, bool dnsOnly) = 0;
  // Removes everything published for the stopped guest owning `mac`.
  virtual Error Deprovision(const std::string& mac) = 0;
  // The recorded routes exactly as the state store loads them.
  virtual Result<std::vector<RouteRecord>> GetState() = 0;
  // Installs every recorded route again; per-route problems are in the outcome, not the error.
  virtual Result<ReplayOutcome> ReplayCaddy() = 0;
};

}  // namespace tolvin::api
