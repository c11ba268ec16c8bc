#pragma once

// The assembly: what the service is built from, in which order, and the program's outcome.

#include <memory>
#include <string>

#include "app/config.hpp"
#include "app/services.hpp"

namespace tolvin {

// What the running service is built from, once, from the completed configuration.
struct Services {
  std::shared_ptr<Telemetry> telemetry;
  Clients clients;
  std::shared_ptr<Engine> engine;
  // The automatic mode: GetPlan, RunPass and GetStatus for the API; started by runService when
  // `auto.enabled`, stopped at shutdown.
  std::shared_ptr<autopub::Reconciler> reconciler;
};

// Never fails; contacts nothing.
Services buildServices(const Config& cfg, const std::string& statePath);

// The whole life of the process: logger, configuration, listener, router, server, start line,
// the automatic mode's loop (when enabled), serving and shutdown (the loop ends first, a pass in
// flight with it). Returns the exit status: 1 when the configuration or the listener
// cannot be had or serving fails, 0 after SIGINT or SIGTERM.
int runService();

}  // namespace tolvin
