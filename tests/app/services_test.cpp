#include "app/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/console.hpp"
#include "support/env_guard.hpp"

namespace tolvin {
namespace {

using testing::EnvGuard;

Config configFrom(const std::string& text) {
  Config cfg;
  auto err = json::decode(text, cfg);
  EXPECT_FALSE(err) << err.text();
  cfg.applyDefaults();
  return cfg;
}

TEST(Assembly, QuenselKeyFromEnvironmentWhenSetAndNonEmpty) {
  Config cfg = configFrom(R"({"quensel_key":"from-file"})");
  struct Case {
    const char* env;
    std::string want;
  };
  for (const auto& c : {Case{"from-env", "from-env"}, Case{"", "from-file"}, Case{nullptr, "from-file"}}) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    EnvGuard g("QUENSEL_KEY", c.env);
    EXPECT_EQ(quenselAPIKey(cfg), c.want);
    EXPECT_EQ(buildClients(cfg).quensel->ApiKey(), c.want);
  }
}

TEST(Assembly, ClientsGetTheirSettings) {
  EnvGuard g("QUENSEL_KEY", nullptr);
  Config cfg = configFrom(R"({"quensel_url":"http://host:8080/api//","nodes":{"PVE1":{"caddy_url":"http://c:2019/",
      "subnet":"10.1.7"},"pve2":{}},"http":{"timeout_seconds":7},"plugin":{"cert_settle_seconds":3},
      "caddy":{"acme_url":"https://acme:9000/acme/acme/directory","listen":":8443"}})");
  Clients c = buildClients(cfg);
  EXPECT_EQ(c.quensel->BaseURL(), "http://host:8080/api");
  EXPECT_EQ(c.pve->Nodes().count("pve1"), 1u);
  EXPECT_EQ(c.pve->tags().PortPrefix, "port-");
  EXPECT_EQ(c.pve->tags().Timeout, std::chrono::seconds(7));
  EXPECT_EQ(c.caddy->BaseURLs().at("pve1"), "http://c:2019");
  const CaddySettings& s = c.caddy->settings();
  EXPECT_EQ(s.ACMEURL, "https://acme:9000/acme/acme/directory");
  EXPECT_EQ(s.CARoots, "/etc/caddy/root_ca.crt");
  EXPECT_EQ(s.Listen, ":8443");
  EXPECT_EQ(s.Timeout, std::chrono::seconds(7));
  EXPECT_EQ(s.CertSettle, std::chrono::seconds(3));
}

TEST(Assembly, OptionalBooleansReachBothClients) {
  struct Case {
    const char* text;
    bool want;
  };
  for (const auto& c : {Case{"{}", false}, Case{R"({"caddy":{"upstream_insecure":null},"proxmox":{}})", false},
                        Case{R"({"caddy":{"upstream_insecure":true},"proxmox":{"insecure_skip_verify":true}})",
                             true}}) {
    SCOPED_TRACE(c.text);
    Clients clients = buildClients(configFrom(c.text));
    EXPECT_EQ(clients.caddy->settings().UpstreamInsecure, c.want);
    EXPECT_EQ(clients.pve->tags().InsecureSkipVerify, c.want);
  }
}

TEST(Assembly, RoutesServeConsoleHealthAndApi) {
  Config cfg = configFrom("{}");
  std::string dir = ::testing::TempDir() + "tolvin-assembly-" + std::to_string(::getpid());
  Router mux = buildMux(buildApiServer(buildEngine(cfg, buildClients(cfg), dir + "/routes.json")), cfg);
  auto call = [&](http::verb method, const char* target) {
    HttpReq req{method, target, 11};
    HttpRes res{http::status::ok, 11};
    mux.serve(req, res);
    return res;
  };
  auto health = call(http::verb::get, "/health");
  EXPECT_EQ(health.body(), "{\"plugin\":\"tolvin\",\"status\":\"ok\",\"version\":\"1.0.0\"}\n");
  auto page = call(http::verb::get, "/anything/else");
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("Tolvin"), std::string::npos);
  auto state = call(http::verb::get, "/api/state");
  EXPECT_EQ(state.result_int(), 200);
  EXPECT_EQ(state.body(), "[]\n");
  auto wrongMethod = call(http::verb::get, "/api/replay");
  EXPECT_EQ(wrongMethod.result_int(), 405);
  EXPECT_EQ(mux.resolve(HttpReq{http::verb::post, "/api/provision", 11}).kind, Router::Kind::Blocking);
  EXPECT_EQ(mux.resolve(HttpReq{http::verb::get, "/health", 11}).kind, Router::Kind::Quick);
}

TEST(Assembly, LocalConsoleAssetsServeThePageWithRelativeLibrariesAndTheLibraries) {
  std::string dir = ::testing::TempDir() + "tolvin-assembly-" + std::to_string(::getpid());
  for (const std::string mode : {"cdn", "local"}) {
    SCOPED_TRACE(mode);
    Config cfg = configFrom(R"({"plugin":{"console_assets":")" + mode + R"("}})");
    Router mux = buildMux(buildApiServer(buildEngine(cfg, buildClients(cfg), dir + "/routes.json")), cfg);
    auto get = [&](const char* target) {
      HttpReq req{http::verb::get, target, 11};
      HttpRes res{http::status::ok, 11};
      mux.serve(req, res);
      return res;
    };
    const bool local = mode == "local";
    auto page = get("/");
    EXPECT_EQ(page.body() == api::consolePage(), !local);
    EXPECT_EQ(page.body().find(R"(src="assets/vue.global.prod.js")") != std::string::npos, local);

    // Without local assets the path is just another unmatched path: the page.
    auto vue = get("/assets/vue.global.prod.js");
    if (!local) {
      EXPECT_EQ(vue[http::field::content_type], "text/html; charset=utf-8");
    } else if (api::consoleLibrariesBuiltIn()) {
      EXPECT_EQ(vue[http::field::content_type], "text/javascript; charset=utf-8");
      EXPECT_EQ(vue.body(), api::consoleLibraries()[1].bytes());
    } else {
      EXPECT_EQ(vue.result_int(), 404);
    }
  }
}

}  // namespace
}  // namespace tolvin
