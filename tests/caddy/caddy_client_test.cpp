#include "caddy/caddy_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "caddy/caddy_test_util.hpp"
#include "caddy/tls_test_server.hpp"

namespace tolvin {
namespace {

using testing::FakeReply;
using testing::Fault;
using fakes::LogCapture;
using testing::ScriptedCaddy;
using Step = ScriptedCaddy::Step;
using namespace std::chrono_literals;

const std::string kPolicies = "/config/apps/tls/automation/policies";
const std::string kRoutes = "/config/apps/http/servers/srv0/routes";
const std::string kTraversal = "{\"error\":\"invalid traversal path at: config/apps/tls\"}\n";

FakeReply ok(std::string body = {}) { return FakeReply::Status(200, std::move(body)); }
FakeReply status(int s, std::string body = {}) { return FakeReply::Status(s, std::move(body)); }

TEST(CaddyClientSetup, NodeLookup) {
  CaddyClient client({{"PVE1", "http://10.0.0.1:2019//"}, {"pve2", "http://10.0.0.2:2019"}, {"empty", ""}}, {});
  for (const std::string node : {"pve1", "Pve1", "PVE1"}) {
    SCOPED_TRACE(node);
    auto [base, err] = client.baseURL(node);
    EXPECT_FALSE(err);
    EXPECT_EQ(base, "http://10.0.0.1:2019");
  }
  EXPECT_EQ(client.baseURL("Xy").err.text(), "caddy URL not found for node \"Xy\"");
  EXPECT_EQ(client.baseURL("empty").err.text(), "caddy URL not found for node \"empty\"");
}

TEST(CaddyClientSetup, TimeoutDefault) {
  EXPECT_EQ(CaddyClient({}, {}).client().options().timeout, Duration(10s));
  EXPECT_EQ(CaddyClient({}, {}).settings().Timeout, Duration(10s));
  EXPECT_EQ(CaddyClient({}, CaddySettings{.Timeout = 5s}).client().options().timeout, Duration(5s));
}

TEST(CaddyClientSetup, TrailingSlashesGiveOneSlashBeforeId) {
  ScriptedCaddy caddy;
  caddy.script({{"GET", "/id/x", ok("{}")}, {"PATCH", "/id/x", ok()}});
  CaddyClient client({{"n", caddy.url() + "//"}}, {});
  auto [base, err] = client.baseURL("n");
  ASSERT_FALSE(err);
  EXPECT_FALSE(client.upsertByID(base, "x", "/p", "{}", nullptr, nullptr));
  EXPECT_EQ(caddy.calls(), (std::vector<std::string>{"GET /id/x", "PATCH /id/x"}));
}

struct UpsertCase {
  std::string name;
  std::vector<Step> script;
  bool withInit;
  std::string err;  // empty: success
};

TEST(CaddyUpsert, Sequences) {
  const std::string doc = R"({"@id":"x","v":1})";
  const std::vector<UpsertCase> cases = {
      {"found: patched", {{"GET", "/id/x", ok("{}")}, {"PATCH", "/id/x", ok()}}, true, ""},
      {"patch refused",
       {{"GET", "/id/x", ok("{}")}, {"PATCH", "/id/x", status(500, "nope")}},
       true,
       "PATCH x (500): nope"},
      {"absent: appended", {{"GET", "/id/x", status(404)}, {"POST", "/arr", ok()}}, true, ""},
      {"append refused",
       {{"GET", "/id/x", status(404)}, {"POST", "/arr", status(400, "bad")}},
       true,
       "POST /arr (400): bad"},
      {"lookup 400", {{"GET", "/id/x", status(400, "what")}}, true, "GET x (400): what"},
      {"lookup 502", {{"GET", "/id/x", status(502, "gw")}}, true, "GET x (502): gw"},
      {"500 without init",
       {{"GET", "/id/x", status(404)}, {"POST", "/arr", status(500, "e")}},
       false,
       "POST /arr (500): e"},
      {"parent present",
       {{"GET", "/id/x", status(404)}, {"POST", "/arr", status(500, "e")}, {"GET", "/parent", ok("{\"a\":1}")}},
       true,
       "POST /arr (500): parent already exists, init skipped to avoid clobber: e"},
      {"parent absent 404",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", status(500, "e")},
        {"GET", "/parent", status(404)},
        {"PUT", "/parent", ok()}},
       true,
       ""},
      {"parent absent null",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", status(500, "e")},
        {"GET", "/parent", ok("null\n")},
        {"PUT", "/parent", ok()}},
       true,
       ""},
      {"ancestor absent",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", status(500, "e")},
        {"GET", "/parent", status(400, kTraversal)},
        {"PUT", "/parent", ok()}},
       true,
       ""},
      {"init refused",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", status(500, "e")},
        {"GET", "/parent", status(404)},
        {"PUT", "/parent", status(500, "no")}},
       true,
       "init: no"},
      {"probe 403",
       {{"GET", "/id/x", status(404)}, {"POST", "/arr", status(500, "e")}, {"GET", "/parent", status(403, "host")}},
       true,
       "parent check before init: GET /parent (403): host"},
      {"probe 400 other",
       {{"GET", "/id/x", status(404)}, {"POST", "/arr", status(500, "e")}, {"GET", "/parent", status(400, "x")}},
       true,
       "parent check before init: GET /parent (400): x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaddy caddy;
    caddy.script(c.script);
    CaddyClient client({{"n", caddy.url()}}, {});
    const std::string base = caddy.url();
    CaddyClient::ParentExists exists = [&] { return client.pathExists(base, "/parent"); };
    CaddyClient::InitParent init = [&]() -> Error {
      auto [res, err] = client.doJSON("PUT", base + "/parent", "{}");
      if (err) return err;
      return res.status < 400 ? Error{} : errorf("init: %s", res.body);
    };
    Error err = client.upsertByID(base, "x", "/arr", doc, exists, c.withInit ? init : nullptr);
    EXPECT_EQ(err.text(), c.err);
    std::vector<std::string> want;
    for (const auto& s : c.script) want.push_back(s.method + " " + s.path);
    EXPECT_EQ(caddy.calls(), want);
    for (const auto& r : caddy.requests()) {
      if (r.method == "PATCH" || r.method == "POST") {
        EXPECT_EQ(r.body, doc);
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
      } else if (r.method == "GET") {
        EXPECT_FALSE(r.header("Content-Type"));
      }
    }
  }
}

TEST(CaddyUpsert, LookupWithoutAnswerIsWrapped) {
  ScriptedCaddy caddy;
  caddy.script({{"GET", "/id/x", FakeReply::WithFault(Fault::kClose)}});
  CaddyClient client({}, {});
  Error err = client.upsertByID(caddy.url(), "x", "/arr", "{}", nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("GET x: ", 0), 0u) << err.text();
  ASSERT_EQ(err.causes().size(), 1u);
}

TEST(CaddyPathExists, Answers) {
  struct Case {
    FakeReply reply;
    bool exists;
    std::string err;
  };
  const std::vector<Case> cases = {
      {ok("{\"automation\":{}}\n"), true, ""},
      {ok("null\n"), false, ""},
      {ok("null"), false, ""},
      {status(404), false, ""},
      {status(400, kTraversal), false, ""},
      {status(400, "{\"error\":\"other\"}"), false, "GET /p (400): {\"error\":\"other\"}"},
      {status(500, "boom"), false, "GET /p (500): boom"},
      {status(403, "host not allowed"), false, "GET /p (403): host not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    ScriptedCaddy caddy;
    caddy.script({{"GET", "/p", c.reply}});
    CaddyClient client({}, {});
    auto [exists, err] = client.pathExists(caddy.url(), "/p");
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(err.text(), c.err);
  }
}

// A Caddy whose every answer is scripted, a TLS listener that serves a matching certificate, and a
// client for node "Pve1" pointed at both.
class CaddyInstall : public ::testing::Test {
 protected:
  CaddyInstall() {
    tls_.setCert(testing::makeCert("", {"a.example.lan"}));
    listen_ = sprintf(":%d", tls_.port());
    client_ = NewCaddyClient({{"PVE1", caddy_.url()}}, CaddySettings{.ACMEURL = "https://ca/acme/directory",
                                                                   .CARoots = "",
                                                                   .Listen = listen_,
                                                                   .Timeout = 2s});
  }

  Error add() { return client_->AddRoute("Pve1", "a.example.lan", "10.0.0.7", "8080", "http", "proxy-7-pve1", "tls-7-pve1"); }
  std::string policy() const { return json::encode(client_->tlsPolicyDocument("a.example.lan", "tls-7-pve1")); }
  std::string route() const {
    return json::encode(client_->routeDocument("a.example.lan", "10.0.0.7", "8080", "http", "proxy-7-pve1"));
  }

  ScriptedCaddy caddy_;
  testing::TlsTestServer tls_;
  std::string listen_;
  std::unique_ptr<CaddyClient> client_;
};

TEST_F(CaddyInstall, FromAnEmptyNode) {
  LogCapture log;
  const std::string refused = "{\"error\":\"loading config: unknown field \\\"local_certs_disabled\\\"\"}\n";
  caddy_.script({
      {"POST", "/config/apps/tls/local_certs_disabled", status(500, refused)},
      {"GET", "/id/tls-7-pve1", status(404, "{\"error\":\"unknown object ID 'tls-7-pve1'\"}\n")},
      {"POST", kPolicies, status(500, kTraversal)},
      {"GET", "/config/apps/tls", status(400, kTraversal)},
      {"PUT", "/config/apps/tls", ok()},
      {"GET", "/id/proxy-7-pve1", status(404)},
      {"POST", kRoutes, status(500, "{\"error\":\"invalid traversal path at: config/apps/http\"}\n")},
      {"GET", "/config/apps/http/servers/srv0", status(400, "{\"error\":\"invalid traversal path\"}")},
      {"PUT", "/config/apps/http/servers/srv0", ok()},
      {"POST", "/stop", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
  });
  EXPECT_FALSE(add());
  EXPECT_EQ(caddy_.calls(), (std::vector<std::string>{
                                "POST /config/apps/tls/local_certs_disabled", "GET /id/tls-7-pve1", "POST " + kPolicies,
                                "GET /config/apps/tls", "PUT /config/apps/tls", "GET /id/proxy-7-pve1", "POST " + kRoutes,
                                "GET /config/apps/http/servers/srv0", "PUT /config/apps/http/servers/srv0", "POST /stop",
                                "GET /id/proxy-7-pve1"}));
  auto reqs = caddy_.requests();
  EXPECT_EQ(reqs[0].body, "true");
  EXPECT_EQ(reqs[4].body, R"({"automation":{"policies":[)" + policy() + "]}}");
  EXPECT_EQ(reqs[8].body, R"({"listen":[")" + listen_ + R"("],"routes":[)" + route() + "]}");
  EXPECT_EQ(reqs[9].body, "");
  for (const auto& r : reqs) {
    if (r.method != "GET") {
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json") << r.target;
    } else {
      EXPECT_FALSE(r.header("Content-Type")) << r.target;
    }
  }
  EXPECT_EQ(tls_.serverNames(), std::vector<std::string>{"a.example.lan"});
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{
                "level=INFO msg=\"caddy add route\" domain=a.example.lan node=Pve1",
                "level=WARN msg=\"disable local_certs failed\" node=Pve1 err=" +
                    logValue("disable local_certs (500): " + refused),
                "level=INFO msg=\"caddy route installed, waiting for cert before restart\" domain=a.example.lan",
                "level=INFO msg=\"caddy restart (POST /stop)\" node=Pve1",
                "level=INFO msg=\"caddy add route done\" domain=a.example.lan",
            }));
}

TEST_F(CaddyInstall, AgainReplacesBothInPlace) {
  caddy_.script({
      {"POST", "/config/apps/tls/local_certs_disabled", FakeReply::WithFault(Fault::kClose)},
      {"GET", "/id/tls-7-pve1", ok("{}")},
      {"PATCH", "/id/tls-7-pve1", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
      {"PATCH", "/id/proxy-7-pve1", ok()},
      {"POST", "/stop", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
  });
  LogCapture log;
  EXPECT_FALSE(add());
  auto reqs = caddy_.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[2].body, policy());
  EXPECT_EQ(reqs[4].body, route());
  ASSERT_GE(log.records().size(), 2u);
  EXPECT_EQ(log.records()[1].rfind("level=WARN msg=\"disable local_certs failed\" node=Pve1 err=", 0), 0u);
}

TEST_F(CaddyInstall, WithoutRestartEverythingButTheStop) {
  client_ = NewCaddyClient({{"PVE1", caddy_.url()}},
                           CaddySettings{.Listen = listen_, .Timeout = 2s, .RestartAfterChange = false});
  caddy_.script({
      {"POST", "/config/apps/tls/local_certs_disabled", status(500)},
      {"GET", "/id/tls-7-pve1", ok("{}")},
      {"PATCH", "/id/tls-7-pve1", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
      {"PATCH", "/id/proxy-7-pve1", ok()},
  });
  LogCapture log;
  EXPECT_FALSE(add());
  EXPECT_FALSE(client_->RestartCaddy("pve1", "proxy-7-pve1"));
  EXPECT_EQ(caddy_.calls().size(), 5u);
  EXPECT_EQ(tls_.serverNames(), std::vector<std::string>{"a.example.lan"});  // the certificate wait stays
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                             "level=INFO msg=\"caddy add route\" domain=a.example.lan node=Pve1",
                             "level=WARN msg=\"disable local_certs failed\" node=Pve1 err=\"disable local_certs (500): \"",
                             "level=INFO msg=\"caddy route installed, waiting for cert before restart\" domain=a.example.lan",
                             "level=INFO msg=\"caddy add route done\" domain=a.example.lan",
                         }));
}

TEST_F(CaddyInstall, Failures) {
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::string err;
  };
  const Step disable{"POST", "/config/apps/tls/local_certs_disabled", status(500, "x")};
  const Step policyAbsent{"GET", "/id/tls-7-pve1", status(404)};
  const Step policyAdded{"POST", kPolicies, ok()};
  const Step routeAbsent{"GET", "/id/proxy-7-pve1", status(404)};
  const std::vector<Case> cases = {
      {"policy lookup", {disable, {"GET", "/id/tls-7-pve1", status(502, "gw")}}, "tls policy: GET tls-7-pve1 (502): gw"},
      {"tls parent present",
       {disable, policyAbsent, {"POST", kPolicies, status(500, "dup")}, {"GET", "/config/apps/tls", ok("{}")}},
       "tls policy: POST " + kPolicies + " (500): parent already exists, init skipped to avoid clobber: dup"},
      {"tls parent init",
       {disable, policyAbsent, {"POST", kPolicies, status(500, "e")}, {"GET", "/config/apps/tls", status(404)},
        {"PUT", "/config/apps/tls", status(500, "kx")}},
       "tls policy: init tls parent (500): kx"},
      {"route append", {disable, policyAbsent, policyAdded, routeAbsent, {"POST", kRoutes, status(400, "bad")}},
       "route: POST " + kRoutes + " (400): bad"},
      {"srv0 init",
       {disable, policyAbsent, policyAdded, routeAbsent, {"POST", kRoutes, status(500, "e")},
        {"GET", "/config/apps/http/servers/srv0", ok("null\n")}, {"PUT", "/config/apps/http/servers/srv0", status(500, "s")}},
       "route: init srv0 (500): s"},
      {"restart",
       {disable, policyAbsent, policyAdded, routeAbsent, {"POST", kRoutes, ok()}, {"POST", "/stop", status(500, "st")}},
       "restart: restart /stop (500): st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    caddy_.server().clear();
    caddy_.script(c.script);
    EXPECT_EQ(add().text(), c.err);
    std::vector<std::string> want;
    for (const auto& s : c.script) want.push_back(s.method + " " + s.path);
    EXPECT_EQ(caddy_.calls(), want);
  }
}

TEST_F(CaddyInstall, CertWaitFailureStillRestarts) {
  tls_.setCert(testing::makeCert("", {"other.example.lan"}));
  client_ = NewCaddyClient({{"pve1", caddy_.url()}},
                           CaddySettings{.Listen = listen_, .Timeout = 2s, .CertSettle = 334ms});
  caddy_.script({
      {"POST", "/config/apps/tls/local_certs_disabled", status(500)},
      {"GET", "/id/tls-7-pve1", ok()},
      {"PATCH", "/id/tls-7-pve1", ok()},
      {"GET", "/id/proxy-7-pve1", ok()},
      {"PATCH", "/id/proxy-7-pve1", ok()},
      {"POST", "/stop", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
  });
  LogCapture log;
  EXPECT_FALSE(add());
  EXPECT_EQ(caddy_.calls().end()[-2], "POST /stop");
  auto lines = log.records();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "level=WARN msg=\"cert poll failed, restarting anyway\" domain=a.example.lan err=\"cert for "
                      "a.example.lan not ready after 5.01s: connected but cert does not match a.example.lan\"");
}

TEST(CaddyReplay, InstallsOnlyAndUnknownNodeSendsNothing) {
  ScriptedCaddy caddy;
  caddy.script({{"GET", "/id/tls-1-n", ok()}, {"PATCH", "/id/tls-1-n", ok()},
                {"GET", "/id/proxy-1-n", status(404)}, {"POST", kRoutes, ok()}});
  auto client = NewCaddyClient({{"N", caddy.url()}, {"nourl", ""}}, {});
  LogCapture log;
  EXPECT_FALSE(client->ReplayRoute("n", "d.lan", "1.2.3.4", "80", "https", "proxy-1-n", "tls-1-n"));
  EXPECT_EQ(caddy.calls().size(), 4u);
  EXPECT_EQ(client->ReplayRoute("Nope", "d.lan", "1.2.3.4", "80", "http", "r", "t").text(),
            "caddy URL not found for node \"Nope\"");
  EXPECT_EQ(client->ReplayRoute("nourl", "d.lan", "1.2.3.4", "80", "http", "r", "t").text(),
            "caddy URL not found for node \"nourl\"");
  EXPECT_EQ(log.records(), (std::vector<std::string>{"level=INFO msg=\"caddy replay route\" domain=d.lan route_id=proxy-1-n",
                                                   "level=INFO msg=\"caddy replay route\" domain=d.lan route_id=r",
                                                   "level=INFO msg=\"caddy replay route\" domain=d.lan route_id=r"}));
  for (auto* op : {"add", "delete", "restart", "wait"}) {
    SCOPED_TRACE(op);
    std::string o = op;
    Error err = o == "add"      ? client->AddRoute("Nope", "d", "i", "p", "http", "r", "t")
                : o == "delete" ? client->DeleteRouteAndTLS("Nope", "r", "t")
                : o == "restart" ? client->RestartCaddy("Nope", "r")
                                 : client->WaitForCert("Nope", "d", 1s);
    EXPECT_EQ(err.text(), "caddy URL not found for node \"Nope\"");
  }
  EXPECT_EQ(caddy.calls().size(), 4u);
  EXPECT_EQ(log.records().size(), 3u);
}

TEST(CaddyDelete, Outcomes) {
  struct Case {
    FakeReply route, policy;
    std::string err;
  };
  const std::vector<Case> cases = {
      {ok(), ok(), ""},
      {status(404), ok(), ""},
      {status(404), status(404), ""},
      {status(500), status(404), "delete errors: proxy-1-n: HTTP 500"},
      {status(500), status(500), "delete errors: proxy-1-n: HTTP 500; tls-1-n: HTTP 500"},
      {ok(), status(403), "delete errors: tls-1-n: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ScriptedCaddy caddy;
    caddy.script({{"DELETE", "/id/proxy-1-n", c.route}, {"DELETE", "/id/tls-1-n", c.policy}});
    CaddyClient client({{"n", caddy.url()}}, {});
    EXPECT_EQ(client.DeleteRouteAndTLS("n", "proxy-1-n", "tls-1-n").text(), c.err);
    EXPECT_EQ(caddy.calls(), (std::vector<std::string>{"DELETE /id/proxy-1-n", "DELETE /id/tls-1-n"}));
    for (const auto& r : caddy.requests()) {
      EXPECT_FALSE(r.header("Content-Type"));
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(CaddyDelete, TransportFailureIsNamedAndTheOtherStillTried) {
  ScriptedCaddy caddy;
  caddy.script({{"DELETE", "/id/proxy-1-n", FakeReply::WithFault(Fault::kClose)}, {"DELETE", "/id/tls-1-n", ok()}});
  CaddyClient client({{"n", caddy.url()}}, {});
  Error err = client.DeleteRouteAndTLS("n", "proxy-1-n", "tls-1-n");
  EXPECT_EQ(err.text().rfind("delete errors: proxy-1-n: DELETE ", 0), 0u) << err.text();
  EXPECT_TRUE(err.causes().empty());
  EXPECT_EQ(caddy.calls().size(), 2u);
}

TEST(CaddyRestart, Answers) {
  struct Case {
    FakeReply reply;
    std::string err;
    std::string log;
  };
  const std::vector<Case> cases = {
      {ok(), "", ""},
      {FakeReply::WithFault(Fault::kClose), "", "caddy /stop transport error (expected, process is dying)"},
      {FakeReply::WithFault(Fault::kCutBody, "0123456789"), "", "caddy /stop body read error (expected, process is dying)"},
      {status(500, "{\"error\":\"x\"}\n"), "restart /stop (500): {\"error\":\"x\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log + c.err);
    ScriptedCaddy caddy;
    caddy.script({{"POST", "/stop", c.reply}});
    CaddyClient client({{"n", caddy.url()}}, {});
    LogCapture log;
    EXPECT_EQ(client.RestartCaddy("N", "").text(), c.err);
    auto lines = log.records();
    ASSERT_EQ(lines.size(), c.log.empty() ? 1u : 2u);
    EXPECT_EQ(lines[0], "level=INFO msg=\"caddy restart (POST /stop)\" node=N");
    if (!c.log.empty()) {
      EXPECT_EQ(lines[1].rfind("level=INFO msg=" + logValue(c.log) + " node=N err=", 0), 0u) << lines[1];
    }
    auto r = caddy.requests().at(0);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.body, "");
  }
}

// Answers that are slow, cut off, huge or not JSON end as errors within the client's time limit.
TEST(CaddyBadAnswers, EndAsErrors) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string prefix;
  };
  FakeReply slow = FakeReply::Status(500, std::string(4000, 'x'));
  slow.fault = Fault::kSlow;
  slow.slowChunk = 10;
  slow.slowDelay = 50ms;
  const std::vector<Case> cases = {
      {"hang", FakeReply::WithFault(Fault::kHang), "GET x: "},
      {"stall", [] { auto r = FakeReply::WithFault(Fault::kStallBody, std::string(100, 'y')); r.status = 500; return r; }(),
       "GET x (500): " + std::string(50, 'y')},
      {"slow", slow, "GET x (500): x"},
      {"huge", FakeReply::Status(500, std::string(3 << 20, 'h')), "GET x (500): "},
      {"not json", FakeReply::Status(500, "<html>bad gateway</html>"), "GET x (500): <html>bad gateway</html>"},
      {"garbage", FakeReply::WithFault(Fault::kRaw, "\x01\x02 not http\r\n\r\n"), "GET x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaddy caddy;
    caddy.script({{"GET", "/id/x", c.reply}});
    CaddyClient client({}, CaddySettings{.Timeout = 500ms});
    Error err = client.upsertByID(caddy.url(), "x", "/arr", "{}", nullptr, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text().substr(0, 200);
    EXPECT_LE(err.text().size(), kCaddyMaxBody + 100);
    EXPECT_EQ(caddy.calls().size(), 1u);
  }
}

// The node's Caddy as its supervision plays it: the process that answered /stop goes away, and
// after a pause a new one listens on the same port, or none does.
TEST(CaddyRestart, WaitsForTheNewCaddy) {
  struct Case {
    std::string name;
    bool comesBack;
    int idStatus;
    std::string warn;  // prefix of the one WARN line; empty for none
  };
  const std::vector<Case> cases = {
      {"back with the route", true, 200, ""},
      {"back without it", true, 404,
       "level=WARN msg=\"caddy lost its configuration on restart\" node=n route_id=proxy-1-n "
       "hint=\"start caddy with --resume so that it restores its last configuration\""},
      {"not back", false, 0, "level=WARN msg=\"caddy not back after restart\" node=n waited=1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = std::make_unique<testing::FakeHttpServer>([](const testing::RecordedRequest&) { return ok(); });
    const unsigned short port = old->port();
    CaddyClient client({{"n", old->url()}}, CaddySettings{.Timeout = 1500ms});
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto restart = std::async(std::launch::async, [&] { return client.RestartCaddy("n", "proxy-1-n"); });
    for (int i = 0; i < 1000 && old->requestCount() == 0; ++i) std::this_thread::sleep_for(1ms);
    old.reset();
    std::this_thread::sleep_for(300ms);
    std::unique_ptr<testing::FakeHttpServer> fresh;
    if (c.comesBack) {
      fresh = std::make_unique<testing::FakeHttpServer>(
          [&](const testing::RecordedRequest&) { return status(c.idStatus); },
          testing::FakeHttpServerOptions{.port = port});
    }
    ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(restart.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    std::vector<std::string> warns;
    for (const auto& l : log.records()) {
      if (l.rfind("level=WARN", 0) == 0) warns.push_back(l);
    }
    if (c.warn.empty()) {
      EXPECT_TRUE(warns.empty()) << warns.front();
    } else {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].rfind(c.warn, 0), 0u) << warns[0];
    }
    if (fresh) {
      ASSERT_EQ(fresh->requests().size(), 1u);
      EXPECT_EQ(fresh->requests()[0].target, "/id/proxy-1-n");
    }
  }
}

// Caddy re-opens its admin listener around every load: a connection refused in between sent
// nothing and is tried again within the time limit.
TEST(CaddyAdmin, RefusedConnectionsAreTriedAgainWithinTheLimit) {
  const std::string url = testing::FakeHttpServer::refusedUrl();
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  CaddyClient client({{"n", url}}, CaddySettings{.Timeout = 3s});
  auto removal = std::async(std::launch::async, [&] { return client.DeleteRouteAndTLS("n", "proxy-1-n", "tls-1-n"); });
  std::this_thread::sleep_for(200ms);
  testing::FakeHttpServer caddy([](const testing::RecordedRequest&) { return ok(); },
                                testing::FakeHttpServerOptions{.port = port});
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(removal.get());
  std::vector<std::string> calls;
  for (const auto& r : caddy.requests()) calls.push_back(r.method + " " + r.target);
  EXPECT_EQ(calls, (std::vector<std::string>{"DELETE /id/proxy-1-n", "DELETE /id/tls-1-n"}));

  // Nothing ever listens: the refusal is returned once the limit has passed.
  CaddyClient gone({{"n", testing::FakeHttpServer::refusedUrl()}}, CaddySettings{.Timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  Error err = gone.ReplayRoute("n", "d.lan", "1.2.3.4", "80", "http", "proxy-1-n", "tls-1-n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
  EXPECT_EQ(err.text().rfind("tls policy: GET tls-1-n: GET \"", 0), 0u) << err.text();
}

}  // namespace
}  // namespace tolvin
