#pragma once

// The engine as the reconciler's publisher: the service uses it, and the reconciler's tests run it
// over the engine's fakes.

#include <memory>
#include <stop_token>
#include <vector>

#include "auto/sources.hpp"
#include "engine/engine.hpp"

namespace tolvin::autopub {

class EnginePublisher final : public Publisher {
 public:
  explicit EnginePublisher(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  Result<std::vector<RouteRecord>> Records() override { return engine_->GetState(); }
  std::vector<NodeApplied> Apply(const std::vector<NodeChanges>& nodes, std::stop_token stop) override {
    return engine_->Apply(nodes, stop);
  }
  Result<std::vector<HostEntry>> Hosts() override { return engine_->GetHosts(); }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace tolvin::autopub
