#pragma once

// A scripted stand-in for the engine: each operation appends one line to `calls` and returns the
// result set for it.

#include <string>
#include <vector>

#include "api/api_engine.hpp"

namespace tolvin::testing {

class FakeApiEngine final : public api::ApiEngine {
 public:
  Result<std::vector<PendingDevice>> pending;
  Result<std::string> provision;
  Error deprovision;
  Result<std::vector<RouteRecord>> state;
  Result<ReplayOutcome> replay;
  std::vector<std::string> calls;

  Result<std::vector<PendingDevice>> GetPendingDevices() override {
    calls.push_back("GetPendingDevices");
    return pending;
  }
  Result<std::string> Provision(const std::string& mac, bool dnsOnly) override {
    calls.push_back("Provision " + quote(mac) + (dnsOnly ? " dnsOnly" : " full"));
    return provision;
  }
  Error Deprovision(const std::string& mac) override {
    calls.push_back("Deprovision " + quote(mac));
    return deprovision;
  }
  Result<std::vector<RouteRecord>> GetState() override {
    calls.push_back("GetState");
    return state;
  }
  Result<ReplayOutcome> ReplayCaddy() override {
    calls.push_back("ReplayCaddy");
    return replay;
  }
};

}  // namespace tolvin::testing
