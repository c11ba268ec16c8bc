/*
 * Turns the completed configuration into the running object graph: the clients first, then the
 * engine over them, the reconciler over both, and finally the API server with the router in front.
 * Small adapter classes narrow the engine, the reconciler and the clients to the interfaces their
 * callers declare, so those layers need not know each other's concrete types. The long-lived parts
 * are shared pointers, and route handlers and certificate callbacks hold their own copies, which
 * keeps the objects alive as long as something can call them. Telemetry is optional: a null
 * pointer leaves out the hooks, the transport wrappers and two routes.
 */
#include "app/services.hpp"

#include <algorithm>
#include <chrono>

#include "api/console.hpp"
#include "app/environment.hpp"
#include "app/health.hpp"
#include "auto/engine_publisher.hpp"
#include "auto/managed_file.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "engine/cert_wait.hpp"

namespace tolvin {

namespace {

// The API layer names just the calls it makes; the engine offers exactly those.
class EngineForApi final : public api::ApiEngine {
 public:
  explicit EngineForApi(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  Result<std::vector<PendingDevice>> GetPendingDevices() override { return engine_->GetPendingDevices(); }
  Result<std::string> Provision(const std::string& mac, bool dnsOnly) override {
    return engine_->Provision(mac, dnsOnly);
  }
  Error Deprovision(const std::string& mac) override { return engine_->Deprovision(mac); }
  Result<std::vector<RouteRecord>> GetState() override { return engine_->GetState(); }
  Result<ReplayOutcome> ReplayCaddy() override { return engine_->ReplayCaddy(); }

 private:
  std::shared_ptr<Engine> engine_;
};

// The API layer's view of automatic mode; the reconciler offers exactly those calls.
class ReconcilerForApi final : public api::ApiAuto {
 public:
  explicit ReconcilerForApi(std::shared_ptr<autopub::Reconciler> reconciler)
      : reconciler_(std::move(reconciler)) {}

  Result<autopub::Plan> GetPlan() override { return reconciler_->GetPlan(); }
  Result<autopub::PassReport> RunPass() override { return reconciler_->RunPass(); }
  autopub::AutoStatus GetStatus() override { return reconciler_->GetStatus(); }
  std::int64_t Release() override { return reconciler_->Release(); }

 private:
  std::shared_ptr<autopub::Reconciler> reconciler_;
};

// The reconciler names the calls it makes; the clients and the engine offer them.
class PveGuestSource final : public autopub::GuestSource {
 public:
  explicit PveGuestSource(std::shared_ptr<PveClient> pve) : pve_(std::move(pve)) {}
  Result<std::vector<autopub::ListedGuest>> ListGuests(const std::string& nodeKey) override {
    auto [guests, err] = pve_->ListGuests(nodeKey);
    if (err) return {{}, err};
    std::vector<autopub::ListedGuest> out;
    out.reserve(guests.size());
    for (auto& g : guests) {
      // The braces fill ListedGuest by position, so the order here has to follow its declaration;
      // two strings swapped would still compile.
      out.push_back({std::move(g.Node), std::move(g.Type), g.VMID, std::move(g.Name), std::move(g.Status),
                     std::move(g.Tags), std::move(g.Lock), g.Template, std::move(g.HaState)});
    }
    return {std::move(out), {}};
  }
  Result<autopub::GuestFacts> ReadGuest(const std::string& nodeKey, const std::string& realNode,
                                        const std::string& type, std::int64_t vmid) override {
    auto [d, err] = pve_->ReadGuest(nodeKey, realNode, type, vmid);
    if (err) return {{}, err};
    // Filled by position as well: the single MAC comes first and the list of MACs last, with the
    // tag values between them.
    return {{std::move(d.MAC), d.Tags.IsCaddy, std::move(d.Tags.Port), std::move(d.Tags.Protocol),
             std::move(d.Tags.Name), std::move(d.Tags.All), std::move(d.MACs)},
            {}};
  }

 private:
  std::shared_ptr<PveClient> pve_;
};

class CaddyObjects final : public autopub::CaddyView {
 public:
  explicit CaddyObjects(std::shared_ptr<CaddyInstances> caddy) : caddy_(std::move(caddy)) {}
  std::vector<InstanceDrift> Drift(const std::string& nodeKey,
                                   const std::vector<RouteRecord>& records) override {
    return caddy_->Drift(nodeKey, records);
  }

 private:
  std::shared_ptr<CaddyInstances> caddy_;
};

Duration seconds(std::int64_t s) {
  return std::chrono::seconds(s);
}

}  // namespace

// Used by both buildClients and deploymentOf, so the deployment check works with the same key as
// the client.
std::string quenselAPIKey(const Config& cfg) {
  return envOr("QUENSEL_KEY", cfg.QuenselKey);
}

std::string journalPath(const Config& cfg, const std::string& statePath) {
  if (!cfg.Plugin.JournalPath.empty()) return cfg.Plugin.JournalPath;
  // The slash stays in the prefix: "/data/state.json" gives "/data/journal.jsonl", while a bare
  // "state.json" gives "journal.jsonl" in the working directory.
  auto slash = statePath.rfind('/');
  return (slash == std::string::npos ? std::string() : statePath.substr(0, slash + 1)) + "journal.jsonl";
}

std::shared_ptr<Telemetry> buildTelemetry(const Config& cfg, const std::string& statePath) {
  return std::make_shared<Telemetry>(statePath, journalPath(cfg, statePath), cfg.Plugin.JournalMaxBytes);
}

Clients buildClients(const Config& cfg, const std::shared_ptr<Telemetry>& telemetry) {
  std::map<std::string, TextList> caddyURLs, pveURLs;
  // One pass collects both URL maps under the same keys, so a node carries the same label in the
  // metrics of either peer.
  for (const auto& [key, node] : byLowerKey(cfg.Nodes)) {
    caddyURLs[key] = node.CaddyURLs;
    pveURLs[key] = node.PveURLs;
  }
  // Without telemetry this yields an empty TransportWrap, so the calls below need no test of their
  // own. The URL map is what lets the wrapper turn a request's URL into node and instance labels.
  auto wrap = [&](const char* peer, const std::map<std::string, TextList>& urls) {
    return telemetry ? telemetry->peerTransport(peer, urls) : TransportWrap{};
  };
  Clients c;
  c.pve = NewPveClient(cfg.Nodes, cfg.Proxmox.PortPrefix, cfg.Proxmox.ProtoPrefix, cfg.Proxmox.NamePrefix,
                       cfg.Proxmox.InsecureSkipVerify.value_or(false), seconds(cfg.HTTP.TimeoutSeconds),
                       wrap("pve", pveURLs));
  // No node URLs are given, so PeerTransport has no bases to match and records these requests with
  // empty node and instance labels.
  c.quensel = NewQuenselClient(cfg.QuenselURL, quenselAPIKey(cfg), seconds(cfg.HTTP.TimeoutSeconds),
                               wrap("host", {}));

  CaddySettings settings;
  settings.ACMEURL = cfg.Caddy.ACMEURL;
  settings.CARoots = cfg.Caddy.CARoots;
  settings.ACMEAccounts = cfg.Caddy.ACMEAccounts;
  settings.BaseDomain = cfg.BaseDomain;
  settings.Listen = cfg.Caddy.Listen;
  settings.UpstreamInsecure = cfg.Caddy.UpstreamInsecure.value_or(false);
  settings.Timeout = seconds(cfg.HTTP.TimeoutSeconds);
  settings.CertSettle = seconds(cfg.Plugin.CertSettleSeconds);
  // Any value other than exactly "never" counts as restarting. buildReconciler and apiWriteLimit
  // make the same comparison, and the three must agree, or the time allowed would not match the
  // work done.
  settings.RestartAfterChange = cfg.Caddy.Restart != "never";
  settings.Access = cfg.Access;
  // Has to be set before the loop below, because each CaddyClient is constructed from `settings`
  // as it stands there.
  if (telemetry) settings.OnCertWait = telemetry->certWaitHook();
  // Every instance of every entry over one transport, each driven by a client of its own.
  HttpClientOptions options;
  options.maxBody = kCaddyMaxBody;
  const auto http = std::make_shared<HttpClient>(std::move(options));
  const TransportWrap caddyWrap = wrap("caddy", caddyURLs);
  std::map<std::string, std::vector<CaddyInstance>> instances;
  for (const auto& [key, urls] : caddyURLs) {
    for (const auto& url : urls.items) {
      // The one-entry map gives each client a single URL for its node. An entry "a" with two URLs
      // thus becomes two clients, both addressed as "a", collected in order under instances["a"].
      auto client = std::make_shared<CaddyClient>(std::map<std::string, std::string>{{key, url}}, settings,
                                                  http, caddyWrap);
      // The URL is trimmed as PeerTransport trims it, so both write an instance the same way. Each
      // callback holds the client by shared_ptr and so keeps it alive after this loop.
      instances[key].push_back(
          {trimTrailingSlashes(url), client,
           [client](const std::string& node) { return client->ObjectIDs(node); },
           [client](const std::string& node, const std::string& routeID, Duration limit) {
             // The caller knows the route's ID, but WaitForCert needs a name, so the name held
             // under that ID is looked up first. A failed lookup is returned in place of a wait.
             auto [name, err] = client->HeldName(node, routeID);
             return err ? err : client->WaitForCert(node, name, limit);
           }});
    }
  }
  CaddyInstancesSettings spread;
  // This limit and ServeLimit below derive from the same settle time that apiWriteLimit adds to
  // its total; a longer wait here has to be allowed for there.
  spread.CertWait = certWaitLimit(settings.CertSettle);
  spread.RestartSettle = seconds(cfg.Caddy.RestartSettleSeconds);
  spread.ServeLimit = certWaitLimit(settings.CertSettle);
  if (telemetry) spread.OnMissed = telemetry->instanceMissHook();
  c.caddy = std::make_shared<CaddyInstances>(std::move(instances), std::move(spread));
  return c;
}

Deployment deploymentOf(const Config& cfg) {
  Deployment d;
  d.Nodes = cfg.Nodes;
  d.QuenselURL = cfg.QuenselURL;
  d.QuenselKey = quenselAPIKey(cfg);
  d.BaseDomain = cfg.BaseDomain;
  d.ACMEURL = cfg.Caddy.ACMEURL;
  d.CARoots = cfg.Caddy.CARoots;
  d.Listen = cfg.Caddy.Listen;
  d.ACMEAccounts = cfg.Caddy.ACMEAccounts;
  // Unset switches read as false, just as in buildClients, so that the check judges the
  // connections the service really makes.
  d.UpstreamInsecure = cfg.Caddy.UpstreamInsecure.value_or(false);
  d.PveInsecureSkipVerify = cfg.Proxmox.InsecureSkipVerify.value_or(false);
  d.Timeout = seconds(cfg.HTTP.TimeoutSeconds);
  d.StatePath = envOr("STATE_FILE", kDefaultStatePath);
  d.Access = cfg.Access;
  return d;
}

std::shared_ptr<Engine> buildEngine(const Config& cfg, const Clients& clients, const std::string& statePath,
                                    std::shared_ptr<Telemetry> telemetry) {
  EngineSettings settings;
  settings.DnsmasqDir = cfg.Dnsmasq.ConfDir;
  settings.CaddyFile = cfg.Dnsmasq.CaddyFile;
  settings.VMIDBase = cfg.Proxmox.VMIDBase;
  settings.CertSettle = seconds(cfg.Plugin.CertSettleSeconds);
  settings.NamesAtOnce = namesPerWave(cfg.Caddy);
  settings.Observer = std::move(telemetry);
  // The engine gets the names of the policies and a digest of each; the policies themselves go to
  // the Caddy clients through CaddySettings.
  for (const auto& [name, policy] : cfg.Access) {
    settings.AccessPolicies.insert(name);
    settings.AccessDigests[name] = accessDigest(policy);
  }
  return NewEngine(clients.pve, clients.quensel, clients.caddy, NewStateStore(statePath), cfg.Nodes,
                   cfg.BaseDomain, settings);
}

std::shared_ptr<autopub::Reconciler> buildReconciler(const Config& cfg, const Clients& clients,
                                                     std::shared_ptr<Engine> engine,
                                                     const std::string& statePath,
                                                     std::shared_ptr<autopub::PassObserver> observer) {
  autopub::ReconcilerSettings settings;
  settings.Enabled = cfg.Auto.Enabled.value_or(false);
  settings.Interval = seconds(cfg.Auto.IntervalSeconds);
  settings.Resync = seconds(cfg.Auto.ResyncSeconds);
  settings.Decision.Tag = cfg.Auto.Tag;
  settings.Decision.RemoveAfter = seconds(cfg.Auto.RemoveAfterSeconds);
  settings.Decision.MaxRemovals = cfg.Auto.MaxRemovals;
  settings.Decision.Nodes = byLowerKey(cfg.Nodes);
  // Needs a non-null engine, and has to come before the return statement, where moving `engine`
  // into the publisher leaves this pointer empty.
  settings.Decision.Publication = engine->publicationSettings();
  // The same figure as in buildEngine, so a change to the wave size belongs in namesPerWave and
  // reaches both.
  settings.Decision.NamesAtOnce = namesPerWave(cfg.Caddy);
  settings.RestartAfterChange = cfg.Caddy.Restart != "never";
  return std::make_shared<autopub::Reconciler>(
      std::make_shared<PveGuestSource>(clients.pve), std::make_shared<CaddyObjects>(clients.caddy),
      std::make_shared<autopub::EnginePublisher>(std::move(engine)),
      std::make_shared<autopub::ManagedFile>(autopub::managedPathBeside(statePath),
                                             std::make_shared<PosixFileSystem>()),
      std::move(settings), std::move(observer));
}

std::shared_ptr<const api::ApiServer> buildApiServer(std::shared_ptr<Engine> engine,
                                                     std::shared_ptr<api::ApiAuto> automatic) {
  return api::NewApiServer(std::make_shared<EngineForApi>(std::move(engine)), std::move(automatic));
}

std::shared_ptr<api::ApiAuto> autoForApi(std::shared_ptr<autopub::Reconciler> reconciler) {
  // Null has to stay null: an adapter around a null reconciler would look present to the API
  // server and dereference the null pointer at its first call.
  if (!reconciler) return nullptr;
  return std::make_shared<ReconcilerForApi>(std::move(reconciler));
}

std::size_t namesPerWave(const CaddyConfig& caddy) {
  // The configured number holds until the accounts' combined allowance falls below it; adding
  // accounts raises that ceiling. Both operands must not be negative, since the cast to an
  // unsigned type would turn a negative one into a huge count.
  return static_cast<std::size_t>(
      std::min(caddy.NamesAtOnce, CaddyConfig::kOrdersAtOncePerAccount * caddy.ACMEAccounts));
}

Duration apiWriteLimit(const Config& cfg) {
  constexpr std::int64_t kSearch = 3, kHostEntry = 1, kCaddy = 13, kRestart = 2, kReload = 1;
  constexpr auto kSettle = std::chrono::seconds(10);
  // An entry's instances are restarted one after another.
  std::int64_t instances = 1;
  // The entry with the most instances decides, because one limit serves all the nodes. Starting
  // from 1 still counts one restart when no entry lists a URL.
  for (const auto& [key, node] : cfg.Nodes) {
    instances = std::max<std::int64_t>(instances, static_cast<std::int64_t>(node.CaddyURLs.items.size()));
  }
  // With restarts and a largest entry of three instances this is 3 + 1 + 13 + 2 * 3 + 1 = 24
  // requests. With restart "never" it is 18 however many instances there are.
  const std::int64_t requests =
      kSearch + kHostEntry + kCaddy + (cfg.Caddy.Restart != "never" ? kRestart * instances : 0) + kReload;
  // At T = 10 s those 24 requests allow 240 s, to which the certificate wait and the 10 s margin
  // are added once each, not per instance.
  return requests * seconds(cfg.HTTP.TimeoutSeconds) + certWaitLimit(seconds(cfg.Plugin.CertSettleSeconds)) +
         kSettle;
}

Router buildMux(std::shared_ptr<const api::ApiServer> apiServer, const Config& cfg,
                std::shared_ptr<const Telemetry> telemetry) {
  using Kind = Router::Kind;
  using api::ApiServer;
  // Turns a member function of the API server into a plain handler. The pointer type is
  // const-qualified because the server is shared as const, so a non-const method cannot be routed
  // this way.
  auto route = [apiServer](void (ApiServer::*h)(const HttpReq&, HttpRes&) const) -> Handler {
    // The handler's own copy of the shared_ptr keeps the server alive for as long as the router
    // holds the handler.
    return [apiServer, h](const HttpReq& req, HttpRes& res) { ((*apiServer).*h)(req, res); };
  };
  const Duration apiLimit = apiWriteLimit(cfg);
  Router mux;
  if (cfg.Plugin.ConsoleAssets == "local") {
    mux.handle("/", api::NewLocalConsoleHandler(), Kind::Quick);
    for (const api::ConsoleLibrary& lib : api::consoleLibraries()) {
      // The handler refers to the list entry instead of copying it, so the list behind
      // consoleLibraries has to outlive the router.
      mux.handle(
          "/" + std::string(lib.path),
          [&lib](const HttpReq& req, HttpRes& res) { api::HandleConsoleLibrary(lib, req, res); },
          Kind::Quick);
    }
  } else {
    mux.handle("/", api::HandleConsole, Kind::Quick);
  }
  mux.handle("/health", handleHealth, Kind::Quick);
  mux.handle("/api/pending", route(&ApiServer::HandleGetPending), Kind::Blocking, apiLimit);
  mux.handle("/api/provision", route(&ApiServer::HandleProvision), Kind::Blocking, apiLimit);
  mux.handle("/api/deprovision", route(&ApiServer::HandleDeprovision), Kind::Blocking, apiLimit);
  mux.handle("/api/state", route(&ApiServer::HandleGetState), Kind::Blocking, apiLimit);
  mux.handle("/api/replay", route(&ApiServer::HandleReplay), Kind::Blocking, apiLimit);
  mux.handle("/api/plan", route(&ApiServer::HandlePlan), Kind::Blocking, apiLimit);
  mux.handle("/api/auto/run", route(&ApiServer::HandleAutoRun), Kind::Blocking, apiLimit);
  mux.handle("/api/auto/release", route(&ApiServer::HandleAutoRelease), Kind::Blocking, apiLimit);
  mux.handle("/api/auto", route(&ApiServer::HandleAutoStatus), Kind::Blocking, apiLimit);
  // Built once and captured by value in the handler: the environment is read here and not per
  // request, while the checks themselves run anew at each call.
  const Deployment deployment = deploymentOf(cfg);
  mux.handle(
      "/api/check",
      [deployment, seams = NewCheckSeams(deployment)](const HttpReq& req, HttpRes& res) {
        if (!api::allowMethod(res, req, {"GET"})) return;
        // 200 whatever the checks found: the answer is the report.
        api::jsonResponseText(res, http::status::ok, renderJson(checkDeployment(deployment, seams)));
      },
      Kind::Blocking, apiLimit);
  // Without telemetry neither path is registered, so both fall through to "/" and answer with the
  // console page. They take no apiLimit, because neither waits on an outside service.
  if (telemetry) {
    // Both read files (/proc, the state file, the journal).
    mux.handle(
        "/metrics", [telemetry](const HttpReq& req, HttpRes& res) { telemetry->handleMetrics(req, res); },
        Kind::Blocking);
    mux.handle(
        "/api/journal", [telemetry](const HttpReq& req, HttpRes& res) { telemetry->handleJournal(req, res); },
        Kind::Blocking);
  }
  return mux;
}

}  // namespace tolvin
