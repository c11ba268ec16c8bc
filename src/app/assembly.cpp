#include "app/assembly.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/console.hpp"
#include "app/config.hpp"
#include "app/environment.hpp"
#include "app/health.hpp"
#include "app/run.hpp"
#include "app/service_listener.hpp"
#include "app/services.hpp"
#include "common/logger.hpp"
#include "server/http_server.hpp"

namespace tolvin {

Services buildServices(const Config& cfg, const std::string& statePath) {
  Services s;
  s.telemetry = buildTelemetry(cfg, statePath);
  s.clients = buildClients(cfg, s.telemetry);
  s.engine = buildEngine(cfg, s.clients, statePath, s.telemetry);
  s.reconciler = buildReconciler(cfg, s.clients, s.engine, statePath, s.telemetry);
  s.telemetry->autoSchedule(cfg.Auto.Enabled.value_or(false), cfg.Auto.IntervalSeconds);
  return s;
}

int runService() {
  // A stop signal during start-up (after the socket exists, say) must still end in a graceful
  // shutdown that removes the socket, not in the default action.
  blockStopSignals();
  setDefaultLogger(std::make_shared<Logger>());

  const std::string configPath = envOr("CONFIG_PATH", kDefaultConfigPath);
  auto [cfg, cfgErr] = loadConfig(configPath);
  if (cfgErr) {
    logger().error("config load failed", {{"path", configPath}, {"err", cfgErr}});
    return 1;
  }

  const std::string statePath = envOr("STATE_FILE", kDefaultStatePath);
  Services services = buildServices(cfg, statePath);
  const auto& telemetry = services.telemetry;

  auto [listener, cleanup, listenErr] = newListener(cfg.Plugin.TCPDebugAddress);
  if (listenErr) {
    logger().error("listener failed", {{"err", listenErr}});
    return 1;
  }

  Router mux = buildMux(buildApiServer(services.engine, autoForApi(services.reconciler)), cfg, telemetry);
  HttpServer server(mux);

  logger().info(
      "tolvin starting",
      {{"version", kVersion}, {"state", statePath}, {"nodes", static_cast<std::int64_t>(cfg.Nodes.size())}});
  if (cfg.Plugin.ConsoleAssets == "local" && !api::consoleLibrariesBuiltIn()) {
    logger().warn(
        "console assets not built in",
        {{"effect", "the console page cannot start"},
         {"fix", "build Tolvin after npm ci in tests/browser, or set plugin.console_assets to cdn"}});
  }

  if (cfg.Auto.Enabled.value_or(false)) {
    logger().info("auto mode on", {{"tag", cfg.Auto.Tag}, {"interval_seconds", cfg.Auto.IntervalSeconds}});
  }
  services.reconciler->Start();
  Error err = run(server, std::move(listener), cleanup);
  services.reconciler->Stop();
  // The process only ends from here on; a late signal must not end it differently.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  int status = 0;
  if (err) {
    logger().error("server stopped with error", {{"err", err}});
    status = 1;
  }
  // Handlers that outlived the shutdown end with the process; nothing they use may be destroyed
  // under them, so the process ends here without unwinding.
  if (!server.quiet()) std::_Exit(status);
  return status;
}

}  // namespace tolvin
