/*
 * Checks how a configuration turns into working parts: which API key wins, what the built clients
 * send, how large a wave is, how long an API answer may take, and what the routes answer. The
 * tests get their Config from configFrom. The client test sends real requests to loopback servers
 * and reads back what they recorded. The router tests build clients, engine, API server and router
 * in that order, then call the router directly instead of going through a listening server.
 */
#include "app/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/console.hpp"
#include "support/env_guard.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using testing::EnvGuard;

// Defaults are applied after decoding, so a test names only the settings it cares about, and "{}"
// gives a fully defaulted Config. A decoding error marks the test as failed but does not end it,
// because ASSERT cannot be used in a function that returns a value.
Config configFrom(const std::string& text) {
  Config cfg;
  auto err = json::decode(text, cfg);
  EXPECT_FALSE(err) << err.text();
  cfg.applyDefaults();
  return cfg;
}

// An empty variable counts as not set, so the key from the file survives it; nullptr in the table
// means that the variable is absent.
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
  }
}

// The clients built from a configuration send where it says, with what it says: each outside
// service is a loopback stand-in that records what reaches it.
TEST(Assembly, ClientsSpeakAsConfigured) {
  using testing::FakeHttpServer;
  using testing::FakeReply;
  using testing::RecordedRequest;
  // Empty replies are enough, since the assertions look at the requests that arrived and not at
  // the data returned.
  FakeHttpServer host([](const RecordedRequest&) { return FakeReply::Json("[]"); });
  FakeHttpServer pve([](const RecordedRequest&) { return FakeReply::Json(R"({"data":[]})"); });
  // Reads are answered 404 and all other methods 200, so the client finds nothing in place while
  // its writes are accepted.
  FakeHttpServer caddy(
      [](const RecordedRequest& r) { return FakeReply::Status(r.method == "GET" ? 404 : 200); });
  // The configuration below has no quensel_key, so "k-env" in the X-API-Key header can only have
  // come from the environment.
  EnvGuard g("QUENSEL_KEY", "k-env");
  // The URLs end differently on purpose: quensel_url has two trailing slashes, caddy_url one and
  // pve_url none. The lease request must still arrive at /api/leases with single slashes.
  Config cfg =
      configFrom(R"({"quensel_url":")" + host.url() + R"(/api//","nodes":{"PVE1":{"caddy_url":")" +
                 caddy.url() + R"(/","pve_url":")" + pve.url() + R"(/api2/json","pve_token_id":"t@pve!x",
      "pve_secret":"s"}},"caddy":{"acme_url":"https://acme:9000/acme/acme/directory","ca_roots":"/r.pem",
      "upstream_insecure":true,"restart":"never"}})");
  Clients c = buildClients(cfg);

  ASSERT_FALSE(c.quensel->GetLeases().err);
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0].target, "/api/leases");
  EXPECT_EQ(host.requests()[0].header("X-API-Key").value_or(""), "k-env");

  // An error is expected because the resource list is empty and no guest can match. The request is
  // still sent, and it is what the next lines examine.
  EXPECT_TRUE(c.pve->FindByMAC("aa:bb:cc:dd:ee:ff").err);
  ASSERT_EQ(pve.requests().size(), 1u);
  EXPECT_EQ(pve.requests()[0].target, "/api2/json/cluster/resources");
  // The header joins the token id and the secret with "=": "t@pve!x" and "s" become "t@pve!x=s".
  EXPECT_EQ(pve.requests()[0].header("Authorization").value_or(""), "PVEAPIToken=t@pve!x=s");

  // A route to an https upstream carries the configured authority, roots and upstream switch; with
  // restart "never" no /stop is sent.
  ASSERT_FALSE(
      c.caddy->ReplayRoute("pve1", "d.lan", "10.0.0.1", "443", "https", "proxy-1-pve1", "tls-1-pve1"));
  // The node is written "PVE1" here and "pve1" in the call above; both spellings must find the
  // node configured as "PVE1".
  ASSERT_FALSE(c.caddy->RestartCaddy("PVE1", "proxy-1-pve1"));
  // All requests are joined into one text, so the checks do not depend on which request carries
  // which setting or on their order.
  std::string sent;
  for (const auto& r : caddy.requests()) sent += r.method + " " + r.target + " " + r.body + "\n";
  EXPECT_NE(sent.find(R"("ca":"https://acme:9000/acme/acme/directory")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("trusted_roots_pem_files":["/r.pem"])"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("insecure_skip_verify":true)"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("/stop"), std::string::npos) << sent;
}

// A wave is caddy.names_at_once names, but no more than 10 per ACME account: more would wait in
// Caddy's own pace.
TEST(Assembly, NamesPerWave) {
  // The result is the smaller of names_at_once and 10 times the accounts. 16 accounts allow 160,
  // so 40 stands; 2 accounts allow 20, so 40 is cut to 20. With 8 accounts the 20 is the default
  // names_at_once, and with nothing set the 10 is the share of a single account.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"{}", 10},
      {R"({"caddy":{"acme_accounts":8}})", 20},
      {R"({"caddy":{"acme_accounts":16,"names_at_once":40}})", 40},
      {R"({"caddy":{"acme_accounts":2,"names_at_once":40}})", 20},
  };
  for (const auto& [text, wave] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(namesPerWave(configFrom(text).Caddy), wave);
  }
}

// A provisioning's requests run one after another, each within http.timeout_seconds (T), then the
// certificate wait (W): 18 requests, 2 more with the restart, plus W and 10 s to settle.
TEST(Assembly, ApiWriteLimitCoversTheLongestProvisioning) {
  using std::chrono::seconds;
  // W is 15 times cert_settle_seconds: 1 gives 15, 4 gives 60 and 10 gives 150. With the default
  // 10 s timeout and the restart, a settle time of 10 makes 200 + 150 + 10 = 360 s.
  const std::vector<std::pair<std::string, Duration>> cases = {
      {"{}", seconds(20 * 10 + 30 + 10)},
      {R"({"caddy":{"restart":"never"}})", seconds(18 * 10 + 30 + 10)},
      {R"({"http":{"timeout_seconds":3}})", seconds(20 * 3 + 30 + 10)},
      {R"({"plugin":{"cert_settle_seconds":1}})", seconds(20 * 10 + 15 + 10)},
      {R"({"plugin":{"cert_settle_seconds":10}})", seconds(20 * 10 + 150 + 10)},
      {R"({"http":{"timeout_seconds":60},"plugin":{"cert_settle_seconds":4},"caddy":{"restart":"never"}})",
       seconds(18 * 60 + 60 + 10)},
  };
  for (const auto& [text, limit] : cases) {
    SCOPED_TRACE(text);
    Config cfg = configFrom(text);
    EXPECT_EQ(apiWriteLimit(cfg), limit);
    // The routes are only resolved and no request is served, so a state path that does not exist
    // is good enough.
    Router mux =
        buildMux(buildApiServer(buildEngine(cfg, buildClients(cfg), "/nonexistent/routes.json")), cfg);
    for (const char* path :
         {"/api/pending", "/api/provision", "/api/deprovision", "/api/state", "/api/replay", "/api/check"}) {
      SCOPED_TRACE(path);
      // The limit belongs to the path and not to the method: POST is used for all of them, even
      // for /api/state and /api/check, which are read with GET.
      EXPECT_EQ(mux.resolve(HttpReq{http::verb::post, path, 11}).writeLimit, limit);
    }
    // Everything else keeps the server's own limit.
    for (const char* path : {"/", "/health", "/anything"}) {
      SCOPED_TRACE(path);
      // Zero is how a route says that it sets no write limit of its own.
      EXPECT_EQ(mux.resolve(HttpReq{http::verb::get, path, 11}).writeLimit, Router::Duration::zero());
    }
  }
}

TEST(Assembly, RoutesServeConsoleHealthAndApi) {
  Config cfg = configFrom("{}");
  // The process id keeps test processes that run side by side apart. The test does not create this
  // directory, and /api/state below still answers an empty list.
  std::string dir = ::testing::TempDir() + "tolvin-assembly-" + std::to_string(::getpid());
  Router mux = buildMux(buildApiServer(buildEngine(cfg, buildClients(cfg), dir + "/routes.json")), cfg);
  auto call = [&](http::verb method, const char* target) {
    HttpReq req{method, target, 11};
    // The response starts out as 200, so a handler that sets no status answers 200.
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
  // Replay is refused for GET, so merely opening the URL does not start one.
  auto wrongMethod = call(http::verb::get, "/api/replay");
  EXPECT_EQ(wrongMethod.result_int(), 405);
  EXPECT_EQ(mux.resolve(HttpReq{http::verb::post, "/api/provision", 11}).kind, Router::Kind::Blocking);

  // The check answers 200 whatever it found (here: no quensel_url, no node, so nothing is sent),
  // and refuses other methods as the other API routes do.
  auto check = call(http::verb::get, "/api/check");
  EXPECT_EQ(check.result_int(), 200);
  EXPECT_EQ(check[http::field::content_type], "application/json");
  EXPECT_TRUE(
      check.body().starts_with(R"({"ok":false,"checks":[{"node":"-","check":"config","status":"fail",)"))
      << check.body();
  EXPECT_TRUE(check.body().ends_with("}\n"));
  auto checkPost = call(http::verb::post, "/api/check");
  EXPECT_EQ(checkPost.result_int(), 405);
  EXPECT_EQ(checkPost[http::field::allow], "GET");
  EXPECT_EQ(checkPost.body(), "{\"error\":\"method POST not allowed\"}\n");
  EXPECT_EQ(mux.resolve(HttpReq{http::verb::get, "/api/check", 11}).kind, Router::Kind::Blocking);
  EXPECT_EQ(mux.resolve(HttpReq{http::verb::get, "/health", 11}).kind, Router::Kind::Quick);

  // Automatic mode's routes exist; without automatic mode they say so, after the method check.
  for (const char* target : {"/api/plan", "/api/auto"}) {
    SCOPED_TRACE(target);
    auto res = call(http::verb::get, target);
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "{\"error\":\"automatic mode is not available\"}\n");
  }
  // POST gets past the method check and meets the 503, while GET on the same path stops at 405.
  // Swapping the two checks would turn the 405 into a 503.
  EXPECT_EQ(call(http::verb::post, "/api/auto/run").result_int(), 503);
  EXPECT_EQ(call(http::verb::get, "/api/auto/run").result_int(), 405);
  EXPECT_EQ(mux.resolve(HttpReq{http::verb::post, "/api/auto/run", 11}).kind, Router::Kind::Blocking);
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
    // Comparing each finding with the mode lets one line test both directions: the page equals
    // consolePage() in "cdn" mode and must differ from it in "local" mode.
    EXPECT_EQ(page.body() == api::consolePage(), !local);
    EXPECT_EQ(page.body().find(R"(src="assets/vue.global.prod.js")") != std::string::npos, local);

    // Without local assets the path is just another unmatched path: the page.
    auto vue = get("/assets/vue.global.prod.js");
    if (!local) {
      EXPECT_EQ(vue[http::field::content_type], "text/html; charset=utf-8");
    } else if (api::consoleLibrariesBuiltIn()) {
      EXPECT_EQ(vue[http::field::content_type], "text/javascript; charset=utf-8");
      // This relies on the order of consoleLibraries(): the Vue file has to be the entry at index
      // 1.
      EXPECT_EQ(vue.body(), api::consoleLibraries()[1].bytes());
    } else {
      // A build without the libraries answers 404 in local mode. Falling back to the page would
      // hand HTML to a script tag.
      EXPECT_EQ(vue.result_int(), 404);
    }
  }
}

}  // namespace
}  // namespace tolvin
