#include "shell/assembly.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>

#include "common/logger.hpp"
#include "shell/config.hpp"
#include "shell/health.hpp"
#include "shell/http_server.hpp"
#include "shell/listener.hpp"
#include "shell/run.hpp"

namespace tolvin {

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

void handleConsolePlaceholder(const HttpReq&, HttpRes& res) {
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() =
      "<!DOCTYPE html>\n<html lang=\"ru\">\n<head><meta charset=\"utf-8\"><title>Tolvin</title></head>\n"
      "<body><h1>Tolvin</h1><p>The console is not part of this build.</p></body>\n</html>\n";
}

Router buildMux(std::vector<RouteSpec> apiRoutes) {
  Router mux;
  mux.handle("/", handleConsolePlaceholder, Router::Kind::Quick);
  mux.handle("/health", handleHealth, Router::Kind::Quick);
  for (auto& r : apiRoutes) mux.handle(std::move(r.path), std::move(r.handler), r.kind);
  return mux;
}

int runService() {
  setDefaultLogger(std::make_shared<Logger>());

  const std::string configPath = envOr("CONFIG_PATH", kDefaultConfigPath);
  auto [cfg, cfgErr] = loadConfig(configPath);
  if (cfgErr) {
    logger().error("config load failed", {{"path", configPath}, {"err", cfgErr}});
    return 1;
  }

  // The clients of the outside services are built here from `cfg` (none of them contacts its
  // service while being built), then the state store at `statePath` and the engine over them.
  const std::string statePath = envOr("STATE_FILE", kDefaultStatePath);

  auto [listener, cleanup, listenErr] = newListener(cfg.Plugin.TCPDebugPort);
  if (listenErr) {
    logger().error("listener failed", {{"err", listenErr}});
    return 1;
  }

  // The API server over the engine supplies the routes under "/api/".
  Router mux = buildMux({});
  HttpServer server(mux);

  logger().info("tolvin starting",
                {{"version", kVersion}, {"state", statePath}, {"nodes", static_cast<std::int64_t>(cfg.Nodes.size())}});

  Error err = run(server, std::move(listener), cleanup);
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
