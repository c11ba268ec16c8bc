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
#include "caddy/caddy_instances.hpp"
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
  std::shared_ptr<CaddyInstances> caddy;  // every instance of every entry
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

// The API server over the engine and, when given, automatic mode (without it, the automatic-mode
// routes answer 503).
std::shared_ptr<const api::ApiServer> buildApiServer(std::shared_ptr<Engine> engine,
                                                     std::shared_ptr<api::ApiAuto> automatic = nullptr);

// The API's view of `reconciler`; null without one.
std::shared_ptr<api::ApiAuto> autoForApi(std::shared_ptr<autopub::Reconciler> reconciler);

// The write limit of the API routes that may block (pending, provision, deprovision, state, replay,
// check): the longest a provisioning takes while each of its steps still ends within its own limit.
// A provisioning makes its client requests one after another, each bounded by T =
// http.timeout_seconds:
//   guest search  3  the node's guest listing, the round of configuration reads (four at a time)
//                    that finds the guest, and the one more T that nodes before the finding one get
//   host entry    1  POST /hosts
//   Caddy        13  the local_certs switch; the policy and the route 6 each (GET by @id, PATCH or
//                    POST, the GET and second POST after a lost write, the GET and PUT of a
//                    missing parent)
//   restart       2  POST /stop and the wait until Caddy answers again (caddy.restart "always")
//   reload        1  POST /reload
// then the certificate wait W = certWaitLimit(plugin.cert_settle_seconds), and a settle margin S =
// 10 s for the wait's last TLS handshake (it may start just before W ends and take 5 s) and for
// writing the answer:
//   limit = (18 + 2 when restarting) * T + W + S      (240 s under the defaults)
// The other operations fit within it: a deprovisioning makes 7 requests, a pending list 2, the
// check about 2 T, and a replay's node (nodes at once) reads and writes /config/apps up to three
// times per wave, waits W for each wave but no longer than 4 W for its waves together (the rest
// then goes in one change) and restarts: about 5 W + 8 T when each wave's requests are quick. Not
// covered: waiting for another operation on the same node, a guest search held up by many slow
// configuration reads, many waves whose requests are each slow, and a replay whose batch Caddy
// refused, which installs record by record (12 T per record).
Duration apiWriteLimit(const Config& cfg);

// How many names a node's Caddy is given at once by automatic mode and the replay:
// caddy.names_at_once, but no more than Caddy lets the accounts order at once.
std::size_t namesPerWave(const CaddyConfig& caddy);

// The router: "/" (the console page; also every unmatched path), with `plugin.console_assets`
// "local" the page's libraries under "/assets/", "/health", then the five API routes, the three of
// automatic mode ("/api/plan", "/api/auto/run", "/api/auto") and "/api/check" (the deployment
// check, GET only), which may block on outside services and so run on the server's workers, each
// with the write limit apiWriteLimit. With `telemetry`, also "/metrics" and "/api/journal".
Router buildMux(std::shared_ptr<const api::ApiServer> apiServer, const Config& cfg,
                std::shared_ptr<const Telemetry> telemetry = nullptr);

}  // namespace tolvin
