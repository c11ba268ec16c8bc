#pragma once

// What the service is built from: the clients of the outside services, the state store, the
// engine over them and the API server, each made once from the completed configuration. None of
// the constructors contacts its service, so the service starts when they cannot be reached.

#include <memory>
#include <string>

#include "api/api_server.hpp"
#include "app/config.hpp"
#include "app/telemetry.hpp"
#include "auto/reconciler.hpp"
#include "caddy/caddy_client.hpp"
#include "check/deployment_check.hpp"
#include "engine/engine.hpp"
#include "proxmox/pve_client.hpp"
#include "quensel/quensel_client.hpp"
#include "server/router.hpp"
#include "state/state_store.hpp"

namespace tolvin {

struct Clients {
  std::shared_ptr<PveClient> pve;
  std::shared_ptr<QuenselClient> quensel;
  std::shared_ptr<CaddyClient> caddy;
};

// The host API key: QUENSEL_KEY when set and non-empty, otherwise `quensel_key`.
std::string quenselAPIKey(const Config& cfg);

// The journal's path: `plugin.journal_path`, or else "journal.jsonl" beside the state file.
std::string journalPath(const Config& cfg, const std::string& statePath);

// What the deployment check looks at: the configuration with QUENSEL_KEY and STATE_FILE read as
// the service reads them.
Deployment deploymentOf(const Config& cfg);

// The metrics and the journal over the state file at `statePath`.
std::shared_ptr<Telemetry> buildTelemetry(const Config& cfg, const std::string& statePath);

// The three clients, from a completed configuration; with `telemetry`, their requests and
// certificate waits are measured. Never fails.
Clients buildClients(const Config& cfg, const std::shared_ptr<Telemetry>& telemetry = nullptr);

// The engine over the clients and the state store at `statePath`; its operations are reported to
// `telemetry` when given.
std::shared_ptr<Engine> buildEngine(const Config& cfg, const Clients& clients, const std::string& statePath,
                                    std::shared_ptr<Telemetry> telemetry = nullptr);

// The automatic mode's reconciler over the clients and the engine, with its managed set in
// "auto.json" beside the state file; its passes are told to `observer` when given. Not started.
std::shared_ptr<autopub::Reconciler> buildReconciler(
    const Config& cfg, const Clients& clients, std::shared_ptr<Engine> engine, const std::string& statePath,
    std::shared_ptr<autopub::PassObserver> observer = nullptr);

// The API server over the engine.
std::shared_ptr<const api::ApiServer> buildApiServer(std::shared_ptr<Engine> engine);

// The router: "/" (the console page; also every unmatched path), with `plugin.console_assets`
// "local" the page's libraries under "/assets/", "/health", then the five API routes and
// "/api/check" (the deployment check, GET only), which may block on outside services and so run on
// the server's workers. With `telemetry`, also "/metrics" and "/api/journal".
Router buildMux(std::shared_ptr<const api::ApiServer> apiServer, const Config& cfg,
                std::shared_ptr<const Telemetry> telemetry = nullptr);

}  // namespace tolvin
