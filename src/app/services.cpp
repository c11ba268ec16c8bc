#include "app/services.hpp"

#include <chrono>

#include "api/console.hpp"
#include "app/environment.hpp"
#include "app/health.hpp"
#include "auto/managed_file.hpp"
#include "common/text.hpp"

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
      out.push_back({std::move(g.Node), std::move(g.Type), g.VMID, std::move(g.Name), std::move(g.Status),
                     std::move(g.Tags), std::move(g.Lock), g.Template, std::move(g.HaState)});
    }
    return {std::move(out), {}};
  }
  Result<autopub::GuestFacts> ReadGuest(const std::string& nodeKey, const std::string& realNode,
                                        const std::string& type, std::int64_t vmid) override {
    auto [d, err] = pve_->ReadGuest(nodeKey, realNode, type, vmid);
    if (err) return {{}, err};
    return {{std::move(d.MAC), d.Tags.IsCaddy, std::move(d.Tags.Port), std::move(d.Tags.Protocol),
             std::move(d.Tags.Name)},
            {}};
  }

 private:
  std::shared_ptr<PveClient> pve_;
};

class CaddyObjects final : public autopub::CaddyView {
 public:
  explicit CaddyObjects(std::shared_ptr<CaddyClient> caddy) : caddy_(std::move(caddy)) {}
  Result<std::set<std::string>> ObjectIDs(const std::string& nodeKey) override {
    return caddy_->ObjectIDs(nodeKey);
  }

 private:
  std::shared_ptr<CaddyClient> caddy_;
};

class EnginePublisher final : public autopub::Publisher {
 public:
  explicit EnginePublisher(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  Result<std::vector<RouteRecord>> Records() override { return engine_->GetState(); }
  std::vector<NodeApplied> Apply(const std::vector<NodeChanges>& nodes, std::stop_token stop) override {
    return engine_->Apply(nodes, stop);
  }

 private:
  std::shared_ptr<Engine> engine_;
};

Duration seconds(std::int64_t s) {
  return std::chrono::seconds(s);
}

}  // namespace

std::string quenselAPIKey(const Config& cfg) {
  return envOr("QUENSEL_KEY", cfg.QuenselKey);
}

std::string journalPath(const Config& cfg, const std::string& statePath) {
  if (!cfg.Plugin.JournalPath.empty()) return cfg.Plugin.JournalPath;
  auto slash = statePath.rfind('/');
  return (slash == std::string::npos ? std::string() : statePath.substr(0, slash + 1)) + "journal.jsonl";
}

std::shared_ptr<Telemetry> buildTelemetry(const Config& cfg, const std::string& statePath) {
  return std::make_shared<Telemetry>(statePath, journalPath(cfg, statePath), cfg.Plugin.JournalMaxBytes);
}

Clients buildClients(const Config& cfg, const std::shared_ptr<Telemetry>& telemetry) {
  std::map<std::string, std::string> caddyURLs, pveURLs;
  for (const auto& [key, node] : cfg.Nodes) {
    caddyURLs[lowerASCII(key)] = node.CaddyURL;
    pveURLs[lowerASCII(key)] = node.PveURL;
  }
  auto wrap = [&](const char* peer, const std::map<std::string, std::string>& urls) {
    return telemetry ? telemetry->peerTransport(peer, urls) : TransportWrap{};
  };
  Clients c;
  c.pve = NewPveClient(cfg.Nodes, cfg.Proxmox.PortPrefix, cfg.Proxmox.ProtoPrefix, cfg.Proxmox.NamePrefix,
                       cfg.Proxmox.InsecureSkipVerify.value_or(false), seconds(cfg.HTTP.TimeoutSeconds),
                       wrap("pve", pveURLs));
  c.quensel = NewQuenselClient(cfg.QuenselURL, quenselAPIKey(cfg), seconds(cfg.HTTP.TimeoutSeconds),
                               wrap("host", {}));

  CaddySettings settings;
  settings.ACMEURL = cfg.Caddy.ACMEURL;
  settings.CARoots = cfg.Caddy.CARoots;
  settings.Listen = cfg.Caddy.Listen;
  settings.UpstreamInsecure = cfg.Caddy.UpstreamInsecure.value_or(false);
  settings.Timeout = seconds(cfg.HTTP.TimeoutSeconds);
  settings.CertSettle = seconds(cfg.Plugin.CertSettleSeconds);
  settings.RestartAfterChange = cfg.Caddy.Restart != "never";
  if (telemetry) settings.OnCertWait = telemetry->certWaitHook();
  c.caddy = NewCaddyClient(caddyURLs, settings, wrap("caddy", caddyURLs));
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
  d.PveInsecureSkipVerify = cfg.Proxmox.InsecureSkipVerify.value_or(false);
  d.Timeout = seconds(cfg.HTTP.TimeoutSeconds);
  d.StatePath = envOr("STATE_FILE", kDefaultStatePath);
  return d;
}

std::shared_ptr<Engine> buildEngine(const Config& cfg, const Clients& clients, const std::string& statePath,
                                    std::shared_ptr<Telemetry> telemetry) {
  EngineSettings settings;
  settings.DnsmasqDir = cfg.Dnsmasq.ConfDir;
  settings.CaddyFile = cfg.Dnsmasq.CaddyFile;
  settings.VMIDBase = cfg.Proxmox.VMIDBase;
  settings.CertSettle = seconds(cfg.Plugin.CertSettleSeconds);
  settings.Observer = std::move(telemetry);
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
  for (const auto& [key, node] : cfg.Nodes) settings.Decision.Nodes[lowerASCII(key)] = node;
  settings.Decision.Publication = engine->publicationSettings();
  return std::make_shared<autopub::Reconciler>(
      std::make_shared<PveGuestSource>(clients.pve), std::make_shared<CaddyObjects>(clients.caddy),
      std::make_shared<EnginePublisher>(std::move(engine)),
      std::make_shared<autopub::ManagedFile>(autopub::managedPathBeside(statePath),
                                             std::make_shared<PosixFileSystem>()),
      std::move(settings), std::move(observer));
}

std::shared_ptr<const api::ApiServer> buildApiServer(std::shared_ptr<Engine> engine) {
  return api::NewApiServer(std::make_shared<EngineForApi>(std::move(engine)));
}

Router buildMux(std::shared_ptr<const api::ApiServer> apiServer, const Config& cfg,
                std::shared_ptr<const Telemetry> telemetry) {
  using Kind = Router::Kind;
  using api::ApiServer;
  auto route = [apiServer](void (ApiServer::*h)(const HttpReq&, HttpRes&) const) -> Handler {
    return [apiServer, h](const HttpReq& req, HttpRes& res) { ((*apiServer).*h)(req, res); };
  };
  Router mux;
  if (cfg.Plugin.ConsoleAssets == "local") {
    mux.handle("/", api::NewLocalConsoleHandler(), Kind::Quick);
    for (const api::ConsoleLibrary& lib : api::consoleLibraries()) {
      mux.handle(
          "/" + std::string(lib.path),
          [&lib](const HttpReq& req, HttpRes& res) { api::HandleConsoleLibrary(lib, req, res); },
          Kind::Quick);
    }
  } else {
    mux.handle("/", api::HandleConsole, Kind::Quick);
  }
  mux.handle("/health", handleHealth, Kind::Quick);
  mux.handle("/api/pending", route(&ApiServer::HandleGetPending), Kind::Blocking);
  mux.handle("/api/provision", route(&ApiServer::HandleProvision), Kind::Blocking);
  mux.handle("/api/deprovision", route(&ApiServer::HandleDeprovision), Kind::Blocking);
  mux.handle("/api/state", route(&ApiServer::HandleGetState), Kind::Blocking);
  mux.handle("/api/replay", route(&ApiServer::HandleReplay), Kind::Blocking);
  const Deployment deployment = deploymentOf(cfg);
  mux.handle(
      "/api/check",
      [deployment, seams = NewCheckSeams(deployment)](const HttpReq& req, HttpRes& res) {
        if (!api::allowMethod(res, req, {"GET"})) return;
        // 200 whatever the checks found: the answer is the report.
        api::jsonResponseText(res, http::status::ok, renderJson(checkDeployment(deployment, seams)));
      },
      Kind::Blocking);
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
