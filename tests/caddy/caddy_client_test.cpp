/*
 * Checks which requests a CaddyClient sends to Caddy's admin API, in which order, and how it turns
 * the answers into errors and log lines. Tests on a FakeTransport script answers or supply a
 * handler, run client operations and inspect the recorded requests; others run a client from
 * NewCaddyClient against a local HTTP server. A full install writes the TLS policy, then the
 * route, waits for the certificate and restarts Caddy, while a replay only writes the two objects.
 * ReplayRoutes changes /config/apps for all records at once and goes record by record when Caddy
 * refuses that. Tests that reuse a transport clear it between scenarios, since scripts and
 * recorded calls live in it.
 */
#include "caddy/caddy_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "caddy/caddy_test_util.hpp"
#include "caddy/tls_test_server.hpp"
#include "fakes/fake_transport.hpp"
#include "fakes/log_capture.hpp"

namespace tolvin {
namespace {

using fakes::Answer;
using fakes::FakeTransport;
using fakes::LogCapture;
using testing::FakeReply;
using testing::Fault;
using testing::ScriptedCaddy;
using Step = FakeTransport::Step;
using namespace std::chrono_literals;

const std::string kPolicies = "/config/apps/tls/automation/policies";
const std::string kRoutes = "/config/apps/http/servers/srv0/routes";
// What Caddy answers, with status 400, when an ancestor of the requested path is missing. The
// client has to read it as "not there" and not as a failed request.
const std::string kTraversal = "{\"error\":\"invalid traversal path at: config/apps/tls\"}\n";
const std::string kAdmin = "http://127.0.0.1:2019";

Answer ok(std::string body = {}) {
  return fakes::reply(200, std::move(body));
}
Answer status(int s, std::string body = {}) {
  return fakes::reply(s, std::move(body));
}

// A client over `transport`, for node "n" at kAdmin unless `nodes` says otherwise.
CaddyClient client(std::shared_ptr<const HttpTransport> transport, CaddySettings settings = {},
                   std::map<std::string, std::string> nodes = {{"n", kAdmin}}) {
  return CaddyClient(nodes, settings, std::move(transport));
}

// Comparing this list with the recorded calls finds missing, extra and reordered requests alike,
// so the cases need not repeat their expected calls.
std::vector<std::string> callsOf(const std::vector<Step>& script) {
  std::vector<std::string> out;
  for (const auto& s : script) out.push_back(s.method + " " + s.target);
  return out;
}

TEST(CaddyClientSetup, NodeLookup) {
  // Two trailing slashes and mixed case are deliberate: lookup ignores the case of the node name,
  // and the base URL comes back without any slash at its end.
  CaddyClient c({{"PVE1", "http://10.0.0.1:2019//"}, {"pve2", "http://10.0.0.2:2019"}, {"empty", ""}}, {},
                std::make_shared<FakeTransport>());
  for (const std::string node : {"pve1", "Pve1", "PVE1"}) {
    SCOPED_TRACE(node);
    auto [base, err] = c.baseURL(node);
    EXPECT_FALSE(err);
    EXPECT_EQ(base, "http://10.0.0.1:2019");
  }
  // The error quotes the name as the caller wrote it, not in the form used for the lookup. A node
  // configured with an empty URL fails exactly like an unknown one.
  EXPECT_EQ(c.baseURL("Xy").err.text(), "caddy URL not found for node \"Xy\"");
  EXPECT_EQ(c.baseURL("empty").err.text(), "caddy URL not found for node \"empty\"");
}

// Each request carries what is left of the operation's limit: 10 seconds unless configured.
TEST(CaddyClientSetup, TimeLimitOfEveryRequest) {
  // A configured limit of 0 stands for the default of 10 seconds and does not mean "no limit" or
  // "fail at once".
  for (const auto& [configured, limit] : {std::pair<Duration, Duration>{0s, 10s}, {5s, 5s}}) {
    SCOPED_TRACE(formatDuration(configured));
    auto transport = std::make_shared<FakeTransport>();
    // Nothing is scripted, and the transport's default answer lets both DELETEs succeed, so two
    // requests show their time limits.
    EXPECT_FALSE(client(transport, CaddySettings{.Timeout = configured}).DeleteRouteAndTLS("n", "r", "t"));
    auto reqs = transport->requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
      // The second request gets what the first one left over, so neither may exceed the limit. The
      // fake answers at once, so less than a second should be used up; the slack is for a busy
      // machine.
      EXPECT_LE(r.timeout, limit);
      EXPECT_GT(r.timeout, limit - 1s);
    }
  }
}

TEST(CaddyClientSetup, TrailingSlashesGiveOneSlashBeforeId) {
  auto transport = std::make_shared<FakeTransport>();
  transport->script({{"GET", "/id/x", ok("{}")}, {"PATCH", "/id/x", ok()}});
  CaddyClient c = client(transport, {}, {{"n", kAdmin + "//"}});
  auto [base, err] = c.baseURL("n");
  ASSERT_FALSE(err);
  // The null callbacks are not needed here: they matter after a refused append, and this object is
  // found and patched.
  EXPECT_FALSE(c.upsertByID(base, "x", "/p", "{}", nullptr, nullptr));
  auto reqs = transport->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, kAdmin + "/id/x");
  EXPECT_EQ(reqs[1].url, kAdmin + "/id/x");
}

struct UpsertCase {
  std::string name;
  std::vector<Step> script;
  // Whether upsertByID gets an initialiser for the missing parent. Without one, a 500 from the
  // append is the final result.
  bool withInit;
  std::string err;  // empty: success
};

TEST(CaddyUpsert, Sequences) {
  const std::string doc = R"({"@id":"x","v":1})";
  // The lookup by ID decides the path: found leads to PATCH, 404 leads to POST on the array, and
  // any other status ends the call before a write. With an initialiser, a 500 from the POST leads
  // to a probe of the parent, and only an absent parent is created with PUT. A 400 from the POST
  // is final even with an initialiser, as "append refused" shows.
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
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", status(500, "e")},
        {"GET", "/parent", ok("{\"a\":1}")}},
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
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", status(500, "e")},
        {"GET", "/parent", status(403, "host")}},
       true,
       "parent check before init: GET /parent (403): host"},
      // A write whose connection Caddy dropped before answering: a PATCH goes again; a POST goes
      // again only when Caddy does not know the @id (else it was applied); a time limit is final.
      {"patch lost, sent again",
       {{"GET", "/id/x", ok("{}")},
        {"PATCH", "/id/x", fakes::failure(fakes::lostError())},
        {"PATCH", "/id/x", ok()}},
       true,
       ""},
      {"post lost, applied",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", fakes::failure(fakes::lostError())},
        {"GET", "/id/x", ok("{}")}},
       true,
       ""},
      {"post lost, not applied",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", fakes::failure(fakes::lostError())},
        {"GET", "/id/x", status(404)},
        {"POST", "/arr", ok()}},
       true,
       ""},
      {"post lost twice",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", fakes::failure(fakes::lostError())},
        {"GET", "/id/x", status(404)},
        {"POST", "/arr", fakes::failure(fakes::lostError())}},
       true,
       fakes::lostError().text()},
      {"post timed out",
       {{"GET", "/id/x", status(404)}, {"POST", "/arr", fakes::failure(fakes::timeoutError())}},
       true,
       fakes::timeoutError().text()},
      {"probe 400 other",
       {{"GET", "/id/x", status(404)},
        {"POST", "/arr", status(500, "e")},
        {"GET", "/parent", status(400, "x")}},
       true,
       "parent check before init: GET /parent (400): x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so calls recorded for one case cannot show up in the next.
    auto transport = std::make_shared<FakeTransport>();
    transport->script(c.script);
    CaddyClient caddy = client(transport);
    // Goes through pathExists, so a 404, a null body and the traversal error all count as absent.
    // A parent that exists must not be initialised, because the PUT would replace everything
    // already in it.
    CaddyClient::ParentExists exists = [&] { return caddy.pathExists(kAdmin, "/parent"); };
    // After a successful initialiser upsertByID sends nothing more. A real initialiser must
    // therefore place the document inside the parent it creates; this one only sends "{}" because
    // the test looks at the sequence.
    CaddyClient::InitParent init = [&]() -> Error {
      auto [res, err] = caddy.doJSON("PUT", kAdmin + "/parent", "{}");
      // Checked before the status, since a request without an answer has no status to judge.
      if (err) return err;
      return res.status < 400 ? Error{} : errorf("init: %s", res.body);
    };
    Error err = caddy.upsertByID(kAdmin, "x", "/arr", doc, exists, c.withInit ? init : nullptr);
    // An Error without a failure has empty text, so one comparison covers success and failure.
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(transport->calls(), callsOf(c.script));
    for (const auto& r : transport->requests()) {
      // Repeated writes are included: a PATCH or POST sent again after a lost connection must
      // carry the same document. PUT is in neither branch because its body comes from the
      // initialiser above.
      if (r.method == "PATCH" || r.method == "POST") {
        EXPECT_EQ(r.body, doc);
        EXPECT_EQ(fakes::headerOf(r, "Content-Type"), "application/json");
      } else if (r.method == "GET") {
        EXPECT_EQ(r.body, std::nullopt);
        EXPECT_TRUE(r.headers.empty());
      }
    }
  }
}

TEST(CaddyUpsert, LookupWithoutAnswerIsWrapped) {
  const Error cause = fakes::timeoutError();
  auto transport = std::make_shared<FakeTransport>();
  transport->script({{"GET", "/id/x", fakes::failure(cause)}});
  Error err = client(transport).upsertByID(kAdmin, "x", "/arr", "{}", nullptr, nullptr);
  // The text gains the request as a prefix while the original error stays attached as a cause, so
  // callers can still ask with is() whether it was, say, a timeout or a refused connection.
  EXPECT_EQ(err.text(), "GET x: " + cause.text());
  ASSERT_EQ(err.causes().size(), 1u);
  EXPECT_TRUE(is(err, cause));
  EXPECT_TRUE(transport->scriptDone());
}

// An ID that makes the URL unusable is named before anything is written.
TEST(CaddyUpsert, UnusableURLs) {
  auto transport = std::make_shared<FakeTransport>();
  // The lookup is scripted to succeed so that the call gets as far as its write. The space in the
  // ID then stops that write from being built, and the GET remains the one recorded request.
  transport->script({{"GET", "/id/a b", ok("{}")}});
  Error err = client(transport).upsertByID(kAdmin, "a b", "/arr", "{}", nullptr, nullptr);
  // rfind with start position 0 can match only at the front, so this tests for a prefix. What
  // follows the colon is the URL parser's own reason and is left open.
  EXPECT_EQ(err.text().rfind("build request: parse \"http://127.0.0.1:2019/id/a b\": ", 0), 0u) << err.text();
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST(CaddyPathExists, Answers) {
  struct Case {
    Answer answer;
    bool exists;
    std::string err;
  };
  const Error cut = Error::New("read answer body: cut");
  // A body of null counts as absent, with or without a newline, and so do a 404 and a 400 with the
  // traversal text; a 400 with other text is an error. If the body was cut off, it matters what
  // arrived: the start of an object already proves that the path exists, while an empty body
  // proves nothing, so the read error is returned.
  const std::vector<Case> cases = {
      {ok("{\"automation\":{}}\n"), true, ""},
      {ok("null\n"), false, ""},
      {ok("null"), false, ""},
      {status(404), false, ""},
      {status(400, kTraversal), false, ""},
      {status(400, "{\"error\":\"other\"}"), false, "GET /p (400): {\"error\":\"other\"}"},
      {status(500, "boom"), false, "GET /p (500): boom"},
      {status(403, "host not allowed"), false, "GET /p (403): host not allowed"},
      {fakes::cutReply(200, "", cut), false, "read answer body: cut"},
      {fakes::cutReply(200, "{\"a\":", cut), true, ""},
      {fakes::failure(fakes::timeoutError()), false, fakes::timeoutError().text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value.status);
    auto transport = std::make_shared<FakeTransport>();
    transport->script({{"GET", "/p", c.answer}});
    auto [exists, err] = client(transport).pathExists(kAdmin, "/p");
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(err.text(), c.err);
  }
}

// A Caddy whose every answer is scripted, a TLS listener that serves a matching certificate, and a
// client for node "Pve1" pointed at both. The stopped Caddy refuses connections at once.
class CaddyInstall : public ::testing::Test {
 protected:
  CaddyInstall() {
    tls_.setCert(testing::makeCert("", {"a.example.lan"}));
    // Needs the running listener's port and must be set before the client is built, because
    // settings() copies listen_ into the client's settings. The certificate wait then connects to
    // the test's own listener.
    listen_ = sprintf(":%d", tls_.port());
    transport_->setDial([](const std::string&) { return fakes::refusedError(); });
    // The key is upper case while add() asks for "Pve1", so each install also exercises the lookup
    // that ignores case; log lines keep the caller's spelling.
    client_ = std::make_unique<CaddyClient>(std::map<std::string, std::string>{{"PVE1", kAdmin}}, settings(),
                                            transport_);
  }

  CaddySettings settings() const {
    // RestartAfterChange is not set, and its default lets the restart happen. A test that wants no
    // /stop has to turn it off.
    return CaddySettings{
        .ACMEURL = "https://ca/acme/directory", .CARoots = "", .Listen = listen_, .Timeout = 2s};
  }
  Error add() {
    return client_->AddRoute("Pve1", "a.example.lan", "10.0.0.7", "8080", "http", "proxy-7-pve1",
                             "tls-7-pve1");
  }
  // Built by the client's own document function, so comparisons with it check where and when a
  // document is sent, not whether its contents are right. The same holds for route().
  std::string policy() const {
    return json::encode(client_->tlsPolicyDocument("a.example.lan", "tls-7-pve1"));
  }
  std::string route() const {
    return json::encode(client_->routeDocument("a.example.lan", "10.0.0.7", "8080", "http", "proxy-7-pve1"));
  }

  testing::TlsTestServer tls_;
  std::string listen_;
  // Shared with the client, so a test can replace client_ and go on scripting and reading the same
  // transport.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::unique_ptr<CaddyClient> client_;
};

// Over the wire: the whole installation into an empty Caddy, as its admin API receives it.
TEST_F(CaddyInstall, FromAnEmptyNode) {
  ScriptedCaddy caddy;
  // Replaces the fixture's client with one that speaks real HTTP to the scripted server. The
  // settings are the same, so the certificate wait still goes to tls_.
  client_ = NewCaddyClient({{"PVE1", caddy.url()}}, settings());
  LogCapture log;
  // A refusal of this first request must not stop the install; it ends up as one warning in the
  // log.
  const std::string refused = "{\"error\":\"loading config: unknown field \\\"local_certs_disabled\\\"\"}\n";
  // Both parents are missing, so the policy and then the route each take the long way: lookup 404,
  // POST 500, probe 400, PUT of the parent. The srv0 probe answers with a shorter text that names
  // no path, and it still has to count as absent. The last lookup comes after /stop and shows that
  // the new Caddy has the route.
  caddy.script({
      {"POST", "/config/apps/tls/local_certs_disabled", FakeReply::Status(500, refused)},
      {"GET", "/id/tls-7-pve1", FakeReply::Status(404, "{\"error\":\"unknown object ID 'tls-7-pve1'\"}\n")},
      {"POST", kPolicies, FakeReply::Status(500, kTraversal)},
      {"GET", "/config/apps/tls", FakeReply::Status(400, kTraversal)},
      {"PUT", "/config/apps/tls", FakeReply::Status(200)},
      {"GET", "/id/proxy-7-pve1", FakeReply::Status(404)},
      {"POST", kRoutes,
       FakeReply::Status(500, "{\"error\":\"invalid traversal path at: config/apps/http\"}\n")},
      {"GET", "/config/apps/http/servers/srv0",
       FakeReply::Status(400, "{\"error\":\"invalid traversal path\"}")},
      {"PUT", "/config/apps/http/servers/srv0", FakeReply::Status(200)},
      {"POST", "/stop", FakeReply::Status(200)},
      {"GET", "/id/proxy-7-pve1", FakeReply::Status(200, "{}")},
  });
  EXPECT_FALSE(add());
  EXPECT_EQ(caddy.calls(),
            (std::vector<std::string>{
                "POST /config/apps/tls/local_certs_disabled", "GET /id/tls-7-pve1", "POST " + kPolicies,
                "GET /config/apps/tls", "PUT /config/apps/tls", "GET /id/proxy-7-pve1", "POST " + kRoutes,
                "GET /config/apps/http/servers/srv0", "PUT /config/apps/http/servers/srv0", "POST /stop",
                "GET /id/proxy-7-pve1"}));
  auto reqs = caddy.requests();
  EXPECT_EQ(reqs[0].body, "true");
  // The policy already sits inside the new parent, which is why no second POST to the policies
  // array follows.
  EXPECT_EQ(reqs[4].body, R"({"automation":{"policies":[)" + policy() + "]}}");
  // The server is created with the listen address from the settings and with the route in it, so
  // it never exists without its first route.
  EXPECT_EQ(reqs[8].body, R"({"listen":[")" + listen_ + R"("],"routes":[)" + route() + "]}");
  EXPECT_EQ(reqs[9].body, "");
  // Writes carry the JSON content type even when the body is empty, as with /stop; GETs carry
  // none.
  for (const auto& r : reqs) {
    if (r.method != "GET") {
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json") << r.target;
    } else {
      EXPECT_FALSE(r.header("Content-Type")) << r.target;
    }
  }
  // The wait names the domain in its TLS handshake. One entry means that the first connection
  // already found a matching certificate, so no further poll was needed.
  EXPECT_EQ(tls_.serverNames(), std::vector<std::string>{"a.example.lan"});
  // The order shows the course of an install: the route is in place before the certificate wait
  // begins, and the restart comes only after that wait.
  EXPECT_EQ(
      log.records(),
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
  // Both objects exist, so each is patched under its own ID and no parent is probed or created.
  // The first step gets no answer at all, and that too is only a warning.
  const std::vector<Step> script = {
      {"POST", "/config/apps/tls/local_certs_disabled", fakes::failure(fakes::timeoutError())},
      {"GET", "/id/tls-7-pve1", ok("{}")},
      {"PATCH", "/id/tls-7-pve1", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
      {"PATCH", "/id/proxy-7-pve1", ok()},
      {"POST", "/stop", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
  };
  transport_->script(script);
  LogCapture log;
  EXPECT_FALSE(add());
  EXPECT_EQ(transport_->calls(), callsOf(script));
  auto reqs = transport_->requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[2].body, policy());
  EXPECT_EQ(reqs[4].body, route());
  // Stops the test before records()[1] is read from a shorter list. Entry 0 is the line that
  // announces the install.
  ASSERT_GE(log.records().size(), 2u);
  EXPECT_EQ(log.records()[1], "level=WARN msg=\"disable local_certs failed\" node=Pve1 err=" +
                                  logValue(fakes::timeoutError().text()));
}

TEST_F(CaddyInstall, WithoutRestartEverythingButTheStop) {
  // The client is rebuilt because its settings are given at construction; it shares the fixture's
  // transport.
  client_ = std::make_unique<CaddyClient>(
      std::map<std::string, std::string>{{"PVE1", kAdmin}},
      CaddySettings{.Listen = listen_, .Timeout = 2s, .RestartAfterChange = false}, transport_);
  const std::vector<Step> script = {
      {"POST", "/config/apps/tls/local_certs_disabled", status(500)},
      {"GET", "/id/tls-7-pve1", ok("{}")},
      {"PATCH", "/id/tls-7-pve1", ok()},
      {"GET", "/id/proxy-7-pve1", ok("{}")},
      {"PATCH", "/id/proxy-7-pve1", ok()},
  };
  transport_->script(script);
  LogCapture log;
  EXPECT_FALSE(add());
  // Called directly, a restart that is switched off reports success and sends nothing, so callers
  // need not check the setting themselves.
  EXPECT_FALSE(client_->RestartCaddy("pve1", "proxy-7-pve1"));
  EXPECT_EQ(transport_->calls(), callsOf(script));
  // No dial means that the wait for the old Caddy to go away is skipped together with the /stop.
  EXPECT_TRUE(transport_->dials().empty());
  EXPECT_EQ(tls_.serverNames(), std::vector<std::string>{"a.example.lan"});  // the certificate wait stays
  EXPECT_EQ(
      log.records(),
      (std::vector<std::string>{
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
  // Fails in all the cases below and shows up in none of the expected errors, because an install
  // goes on without it.
  const Step disable{"POST", "/config/apps/tls/local_certs_disabled", status(500, "x")};
  const Step policyAbsent{"GET", "/id/tls-7-pve1", status(404)};
  const Step policyAdded{"POST", kPolicies, ok()};
  const Step routeAbsent{"GET", "/id/proxy-7-pve1", status(404)};
  const Error down = fakes::timeoutError();
  // Each script ends at the step that fails, so a refused policy also proves that the route was
  // not tried. The error starts with the stage: "tls policy: ", "route: " or "restart: ". The
  // exception is a policy refused although its parent exists, which is reported as Caddy's
  // refusal. In "srv0 init" the POST fails with 500, the null body makes srv0 absent, and the
  // PUT's 500 gives "route: init srv0 (500): s".
  const std::vector<Case> cases = {
      {"policy lookup",
       {disable, {"GET", "/id/tls-7-pve1", status(502, "gw")}},
       "tls policy: GET tls-7-pve1 (502): gw"},
      {"policy lookup without answer",
       {disable, {"GET", "/id/tls-7-pve1", fakes::failure(down)}},
       "tls policy: GET tls-7-pve1: " + down.text()},
      {"tls parent present",
       {disable,
        policyAbsent,
        {"POST", kPolicies, status(500, "dup")},
        {"GET", "/config/apps/tls", ok("{}")}},
       "caddy refused the TLS policy: dup"},
      {"tls parent init",
       {disable,
        policyAbsent,
        {"POST", kPolicies, status(500, "e")},
        {"GET", "/config/apps/tls", status(404)},
        {"PUT", "/config/apps/tls", status(500, "kx")}},
       "tls policy: init tls parent (500): kx"},
      {"policy append without answer",
       {disable, policyAbsent, {"POST", kPolicies, fakes::failure(down)}},
       "tls policy: " + down.text()},
      {"route append",
       {disable, policyAbsent, policyAdded, routeAbsent, {"POST", kRoutes, status(400, "bad")}},
       "route: POST " + kRoutes + " (400): bad"},
      {"srv0 init",
       {disable,
        policyAbsent,
        policyAdded,
        routeAbsent,
        {"POST", kRoutes, status(500, "e")},
        {"GET", "/config/apps/http/servers/srv0", ok("null\n")},
        {"PUT", "/config/apps/http/servers/srv0", status(500, "s")}},
       "route: init srv0 (500): s"},
      {"restart",
       {disable,
        policyAbsent,
        policyAdded,
        routeAbsent,
        {"POST", kRoutes, ok()},
        {"POST", "/stop", status(500, "st")}},
       "restart: restart /stop (500): st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has one transport for the whole loop; without this, calls of earlier cases would
    // be compared with the current script.
    transport_->clear();
    transport_->script(c.script);
    EXPECT_EQ(add().text(), c.err);
    EXPECT_EQ(transport_->calls(), callsOf(c.script));
  }
}

TEST_F(CaddyInstall, CertWaitFailureStillRestarts) {
  // The listener accepts connections but shows a certificate for another name, so the wait runs
  // out on a mismatch and not on a refused connection.
  tls_.setCert(testing::makeCert("", {"other.example.lan"}));
  // The uneven 334ms makes the setting recognisable in the error below: the 5.01s reported there
  // is 15 times 334ms.
  client_ = std::make_unique<CaddyClient>(
      std::map<std::string, std::string>{{"pve1", kAdmin}},
      CaddySettings{.Listen = listen_, .Timeout = 2s, .CertSettle = 334ms}, transport_);
  // The lookups answer 200 with an empty body, and that is enough for "found": the status decides
  // and the body is not needed.
  transport_->script({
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
  // The last call is the lookup that waits for the new Caddy, so the stop is the one before it.
  // Without a ready certificate the restart still has to happen.
  EXPECT_EQ(transport_->calls().end()[-2], "POST /stop");
  auto lines = log.records();
  // Fixes the length before lines[3] is read: announcement, local_certs warning, route installed,
  // poll failed, restart, done.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3],
            "level=WARN msg=\"cert poll failed, restarting anyway\" domain=a.example.lan err=\"cert for "
            "a.example.lan not ready after 5.01s: connected but cert does not match a.example.lan\"");
}

TEST(CaddyReplay, InstallsOnlyAndUnknownNodeSendsNothing) {
  auto transport = std::make_shared<FakeTransport>();
  // The complete traffic of a replay: no local_certs request, no certificate wait and no /stop.
  // The policy is found and patched, the absent route is appended.
  const std::vector<Step> script = {{"GET", "/id/tls-1-n", ok()},
                                    {"PATCH", "/id/tls-1-n", ok()},
                                    {"GET", "/id/proxy-1-n", status(404)},
                                    {"POST", kRoutes, ok()}};
  transport->script(script);
  CaddyClient c = client(transport, {}, {{"N", kAdmin}, {"nourl", ""}});
  LogCapture log;
  EXPECT_FALSE(c.ReplayRoute("n", "d.lan", "1.2.3.4", "80", "https", "proxy-1-n", "tls-1-n"));
  EXPECT_EQ(transport->calls(), callsOf(script));
  EXPECT_EQ(c.ReplayRoute("Nope", "d.lan", "1.2.3.4", "80", "http", "r", "t").text(),
            "caddy URL not found for node \"Nope\"");
  EXPECT_EQ(c.ReplayRoute("nourl", "d.lan", "1.2.3.4", "80", "http", "r", "t").text(),
            "caddy URL not found for node \"nourl\"");
  // ReplayRoute logs before it looks up the node, so the two calls that fail are announced as
  // well.
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{"level=INFO msg=\"caddy replay route\" domain=d.lan route_id=proxy-1-n",
                                      "level=INFO msg=\"caddy replay route\" domain=d.lan route_id=r",
                                      "level=INFO msg=\"caddy replay route\" domain=d.lan route_id=r"}));
  // These operations, unlike ReplayRoute, look up the node before they log, so the number of log
  // lines stays at three.
  for (auto* op : {"add", "delete", "restart", "wait"}) {
    SCOPED_TRACE(op);
    // Makes the comparisons below compare text; with the bare pointers they would compare
    // addresses.
    std::string o = op;
    Error err = o == "add"       ? c.AddRoute("Nope", "d", "i", "p", "http", "r", "t")
                : o == "delete"  ? c.DeleteRouteAndTLS("Nope", "r", "t")
                : o == "restart" ? c.RestartCaddy("Nope", "r")
                                 : c.WaitForCert("Nope", "d", 1s);
    EXPECT_EQ(err.text(), "caddy URL not found for node \"Nope\"");
  }
  // The four requests of the first replay are still the only ones, so none of the failed calls
  // reached the transport. The empty dial list shows the same for the certificate wait.
  EXPECT_EQ(transport->requests().size(), 4u);
  EXPECT_TRUE(transport->dials().empty());
  EXPECT_EQ(log.records().size(), 3u);
}

TEST(CaddyDelete, Outcomes) {
  struct Case {
    Answer route, policy;
    std::string err;
  };
  const Error down = fakes::timeoutError();
  // A 404 counts as deleted, so a removal can be repeated. Any other failure is collected, and the
  // policy is tried even when the route failed. With 500 for both, the two parts are joined by ";
  // " in the order of the requests.
  const std::vector<Case> cases = {
      {ok(), ok(), ""},
      {status(404), ok(), ""},
      {status(404), status(404), ""},
      {status(500), status(404), "delete errors: proxy-1-n: HTTP 500"},
      {status(500), status(500), "delete errors: proxy-1-n: HTTP 500; tls-1-n: HTTP 500"},
      {ok(), status(403), "delete errors: tls-1-n: HTTP 403"},
      // A transport failure is named and the other is still tried.
      {fakes::failure(down), ok(), "delete errors: proxy-1-n: " + down.text()},
      {fakes::failure(down), status(500), "delete errors: proxy-1-n: " + down.text() + "; tls-1-n: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto transport = std::make_shared<FakeTransport>();
    transport->script({{"DELETE", "/id/proxy-1-n", c.route}, {"DELETE", "/id/tls-1-n", c.policy}});
    Error err = client(transport).DeleteRouteAndTLS("n", "proxy-1-n", "tls-1-n");
    EXPECT_EQ(err.text(), c.err);
    // The failures are joined as plain text, so a caller cannot find the transport error among the
    // causes and has only the message.
    EXPECT_TRUE(err.causes().empty());
    EXPECT_EQ(transport->calls(), (std::vector<std::string>{"DELETE /id/proxy-1-n", "DELETE /id/tls-1-n"}));
    for (const auto& r : transport->requests()) {
      EXPECT_TRUE(r.headers.empty());
      EXPECT_EQ(r.body, std::nullopt);
    }
  }
}

TEST(CaddyRestart, Answers) {
  struct Case {
    Answer answer;
    std::string err;
    std::string log;  // the INFO line after the first one; empty for none
  };
  const Error down = fakes::timeoutError();
  const Error cut = Error::New("read answer body of POST \"http://127.0.0.1:2019/stop\": transfer closed");
  // No answer, or one cut off in the middle, is what a stopping process gives, so both count as
  // success and leave an INFO line. A complete 500 means that Caddy refused to stop, and it is the
  // one error here.
  const std::vector<Case> cases = {
      {ok(), "", ""},
      {fakes::failure(down), "",
       "level=INFO msg=\"caddy /stop transport error (expected, process is dying)\" node=N err=" +
           logValue(down.text())},
      {fakes::cutReply(200, "01234", cut), "",
       "level=INFO msg=\"caddy /stop body read error (expected, process is dying)\" node=N err=" +
           logValue(cut.text())},
      {status(500, "{\"error\":\"x\"}\n"), "restart /stop (500): {\"error\":\"x\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log + c.err);
    auto transport = std::make_shared<FakeTransport>();
    // The wait for the old Caddy ends with the first refused dial, so no case spends time on it.
    transport->setDial([](const std::string&) { return fakes::refusedError(); });
    // Without a route ID the client asks for /config/admin to see whether the new Caddy answers.
    // The refused /stop never gets that far, so the test does not ask for a finished script.
    transport->script({{"POST", "/stop", c.answer}, {"GET", "/config/admin", ok("{}")}});
    LogCapture log;
    EXPECT_EQ(client(transport).RestartCaddy("N", "").text(), c.err);
    auto lines = log.records();
    ASSERT_EQ(lines.size(), c.log.empty() ? 1u : 2u);
    EXPECT_EQ(lines[0], "level=INFO msg=\"caddy restart (POST /stop)\" node=N");
    if (!c.log.empty()) {
      EXPECT_EQ(lines[1], c.log);
    }
    auto r = transport->requests().at(0);
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    // The stop has no body at all, yet it still carries the JSON content type checked above.
    EXPECT_EQ(r.body, std::nullopt);
  }
}

// After /stop the client waits for the old Caddy to go (a refused dial, at most 0.5 s), then for a
// new one to answer within the time limit, and says what it found.
TEST(CaddyRestart, WaitsForTheNewCaddy) {
  struct Case {
    std::string name;
    std::string routeID;
    std::vector<Step> after;  // the answers after /stop
    Duration timeout;
    std::string warn;   // the one WARN line, or its start when it ends in "waited="; empty for none
    bool gone = false;  // the new Caddy answers 404 for good after the script (else: refused)
  };
  const Answer refused = fakes::failure(fakes::refusedError());
  // A refused connection is asked again, since the new Caddy may not be listening yet. A 404 is
  // not believed at once either, because a lookup moments later can find the route; only a Caddy
  // that keeps answering 404 has lost its configuration. Without a route ID there is nothing to
  // miss, so an answer is enough. In the last case the lookup fails with a timeout and not a
  // refusal, and the client reports the new Caddy as not back.
  const std::vector<Case> cases = {
      {"back with the route",
       "proxy-1-n",
       {{"GET", "/id/proxy-1-n", refused},
        {"GET", "/id/proxy-1-n", refused},
        {"GET", "/id/proxy-1-n", ok("{}")}},
       2s,
       ""},
      {"back without a route to look for", "", {{"GET", "/config/admin", ok("{}")}}, 2s, ""},
      {"back without it",
       "proxy-1-n",
       {{"GET", "/id/proxy-1-n", status(404)}},
       1s,
       "level=WARN msg=\"caddy lost its configuration on restart\" node=n route_id=proxy-1-n "
       "hint=\"start caddy with --resume so that it restores its last configuration\"",
       true},
      {"back, its configuration indexed a moment later",
       "proxy-1-n",
       {{"GET", "/id/proxy-1-n", status(404)}, {"GET", "/id/proxy-1-n", ok("{}")}},
       2s,
       ""},
      {"not back", "proxy-1-n", {}, 300ms, "level=WARN msg=\"caddy not back after restart\" node=n waited="},
      {"something else answers",
       "proxy-1-n",
       {{"GET", "/id/proxy-1-n", fakes::failure(fakes::timeoutError())}},
       2s,
       "level=WARN msg=\"caddy not back after restart\" node=n waited="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler answers what comes after the script. It decides whether a client that goes on
    // asking meets a Caddy without the route or none at all.
    auto transport =
        std::make_shared<FakeTransport>([&](const HttpRequest&) { return c.gone ? status(404) : refused; });
    // The stopping Caddy still accepts two connections.
    auto dials = std::make_shared<int>(0);
    transport->setDial(
        [dials](const std::string&) { return ++*dials > 2 ? fakes::refusedError() : Error(); });
    std::vector<Step> script = {{"POST", "/stop", ok()}};
    script.insert(script.end(), c.after.begin(), c.after.end());
    transport->script(script);
    LogCapture log;
    // Only a Caddy back without its configuration is an error: every route of the node is gone.
    const Error err = client(transport, CaddySettings{.Timeout = c.timeout}).RestartCaddy("n", c.routeID);
    // The expectation hangs on the text of the case's name, so renaming that case means changing
    // this line too.
    EXPECT_EQ(err.sameAs(ErrConfigLost), c.name == "back without it") << err.text();
    EXPECT_EQ(transport->dials(), std::vector<std::string>(3, kAdmin));
    EXPECT_TRUE(transport->scriptDone());
    std::vector<std::string> warns;
    for (const auto& l : log.records()) {
      if (l.rfind("level=WARN", 0) == 0) warns.push_back(l);
    }
    if (c.warn.empty()) {
      // The message is evaluated only when the check fails, and then the list has a first element.
      EXPECT_TRUE(warns.empty()) << warns.front();
    } else if (c.warn.ends_with("waited=")) {
      // The line ends with the measured waiting time, which differs from run to run, so only its
      // start is compared.
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].rfind(c.warn, 0), 0u) << warns[0];
    } else {
      EXPECT_EQ(warns, std::vector<std::string>{c.warn});
    }
  }
}

// Caddy re-opens its admin listener around every load: a connection refused in between sent
// nothing and is tried again within the time limit; any other failure is returned at once.
TEST(CaddyAdmin, OnlyRefusedConnectionsAreTriedAgainWithinTheLimit) {
  const Answer refused = fakes::failure(fakes::refusedError());
  {
    auto transport = std::make_shared<FakeTransport>();
    // The first DELETE is refused twice and goes through at the third attempt; the second then
    // needs one. The removal as a whole succeeds, with no trace of the refusals in its result.
    transport->script({{"DELETE", "/id/r", refused},
                       {"DELETE", "/id/r", refused},
                       {"DELETE", "/id/r", ok()},
                       {"DELETE", "/id/t", ok()}});
    EXPECT_FALSE(client(transport, CaddySettings{.Timeout = 3s}).DeleteRouteAndTLS("n", "r", "t"));
    EXPECT_TRUE(transport->scriptDone());
  }
  {
    const Error down = fakes::timeoutError();
    auto transport = std::make_shared<FakeTransport>();
    // After a timeout the request may have reached Caddy, so it is not repeated. A single answer
    // is scripted and a single request is expected.
    transport->script({{"GET", "/id/x", fakes::failure(down)}});
    EXPECT_EQ(client(transport, CaddySettings{.Timeout = 3s}).pathExists(kAdmin, "/id/x").err.text(),
              down.text());
    EXPECT_EQ(transport->requests().size(), 1u);
  }
  {
    // A Caddy that is down fails once its listener could have re-opened, not after the whole limit.
    auto down = std::make_shared<FakeTransport>([&](const HttpRequest&) { return refused; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is(client(down, CaddySettings{.Timeout = 10s}).pathExists(kAdmin, "/id/x").err,
                   ErrConnectionRefused));
    // Five seconds is well below the configured ten, so passing shows that the retries stop on
    // their own before the operation's limit. The wide margin keeps a slow machine from failing
    // the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // Nothing ever listens: the refusal is returned once the limit has passed, and no attempt is
  // given more time than is left.
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest&) { return refused; });
  const auto start = std::chrono::steady_clock::now();
  Error err = client(transport, CaddySettings{.Timeout = 300ms})
                  .ReplayRoute("n", "d.lan", "1.2.3.4", "80", "http", "proxy-1-n", "tls-1-n");
  // The client has to use up nearly all of its 300ms before it gives up. The 20ms of slack allow
  // for an end slightly before the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
  // The refusal is wrapped twice, by the lookup and by the stage, and is() still finds it beneath
  // both.
  EXPECT_EQ(err.text(), "tls policy: GET tls-1-n: " + fakes::refusedError().text());
  EXPECT_TRUE(is(err, ErrConnectionRefused));
  auto reqs = transport->requests();
  // How many attempts fit depends on the machine's load; at least one more than the first does.
  EXPECT_GE(reqs.size(), 2u);
  // Each attempt asks for the first object, since the operation never gets past it. Its time limit
  // is what remains of the 300ms, so from one attempt to the next it can stay equal or shrink but
  // not grow.
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(fakes::targetOf(reqs[i].url), "/id/tls-1-n");
    EXPECT_LE(reqs[i].timeout, Duration(300ms));
    if (i > 0) {
      EXPECT_LE(reqs[i].timeout, reqs[i - 1].timeout);
    }
  }
}

// Answers that are slow, cut off or not JSON end as errors that show what arrived.
TEST(CaddyBadAnswers, EndAsErrors) {
  struct Case {
    std::string name;
    Answer answer;
    std::string err;
  };
  const Error down = fakes::timeoutError();
  const Error cut = Error::New("read answer body of GET \"http://127.0.0.1:2019/id/x\": timed out");
  // Once a status has arrived it is shown with whatever came of the body, and the read error is
  // left out. Without an answer there is no status, so the text goes straight from "GET x: " to
  // the cause.
  const std::vector<Case> cases = {
      {"no answer", fakes::failure(down), "GET x: " + down.text()},
      {"cut error body", fakes::cutReply(500, std::string(50, 'y'), cut),
       "GET x (500): " + std::string(50, 'y')},
      {"not json", status(500, "<html>bad gateway</html>"), "GET x (500): <html>bad gateway</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>();
    transport->script({{"GET", "/id/x", c.answer}});
    Error err = client(transport).upsertByID(kAdmin, "x", "/arr", "{}", nullptr, nullptr);
    EXPECT_EQ(err.text(), c.err);
    // A lookup that ends badly does not tell whether the object exists, so nothing may be written
    // after it.
    EXPECT_EQ(transport->requests().size(), 1u);
  }
}

// ---- ReplayRoutes: a node's records in one configuration change ----

RouteRecord batchRecord(int n) {
  // n = 1 gives the domain g1.lan, the route proxy-1-n and the policy tls-1-n, all on node "n".
  // Distinct IDs let a test tell its records apart, while the target is the same for each.
  return {sprintf("g%d.lan", n),  "10.0.0.1", "80", "http", sprintf("proxy-%d-n", n),
          sprintf("tls-%d-n", n), "n",        ""};
}

// The batch sends this value back as If-Match, so giving each read its own tag shows which read a
// write was based on.
Answer withETag(Answer a, std::string etag) {
  a.value.headers.emplace_back("Etag", std::move(etag));
  return a;
}

// The documents the client writes for record n, as JSON values.
boost::json::value routeOf(int n) {
  RouteRecord r = batchRecord(n);
  // Goes through text and back so that the result is built like a parsed request body and can be
  // compared with one.
  return json::parse(
             json::encode(makeRoute(r.Domain, r.TargetIP, r.TargetPort, r.Protocol, r.RouteID, false)))
      .value;
}
boost::json::value policyOf(int n) {
  RouteRecord r = batchRecord(n);
  // The empty strings fit a client whose settings name no certificate authority, which is what the
  // tests using this have.
  return json::parse(json::encode(makePolicy(r.Domain, r.TLSID, "", ""))).value;
}

// A node's /config/apps with these routes and policies in srv0 and the TLS app, beside another app.
std::string appsWith(const boost::json::array& routes, const boost::json::array& policies) {
  boost::json::object apps;
  apps["http"] = {{"servers", {{"srv0", {{"listen", {":443"}}, {"routes", routes}}}}}};
  apps["tls"] = {{"automation", {{"policies", policies}}}};
  // The batch writes the whole of /config/apps, so an app it does not know would be lost unless it
  // is sent back as it was read. This entry makes such a loss visible.
  apps["pki"] = {{"certificate_authorities", {{"local", {{"install_trust", false}}}}}};
  return boost::json::serialize(apps) + "\n";
}

TEST(CaddyBatch, ReplacesInPlaceAppendsTheRestAndTouchesNothingElse) {
  const boost::json::value other = {{"@id", "other-app"}, {"handle", {{{"handler", "static_response"}}}}};
  // Has no "@id" at all; the merge must pass over such an entry and keep it.
  const boost::json::value otherPolicy = {{"subjects", {"other.lan"}}};
  boost::json::value stale = routeOf(2);
  // Keeps the ID of route 2 but not its contents, so it has to be recognised by the ID and
  // replaced.
  stale.as_object()["handle"] = boost::json::array();
  // Route 2 is there twice (a stale copy first), route 1 and both policies are missing.
  const std::string before = appsWith({other, stale, routeOf(5), routeOf(2)}, {otherPolicy, policyOf(5)});
  auto transport = std::make_shared<FakeTransport>();
  transport->script({{"GET", "/config/apps", withETag(ok(before), "\"/config/apps 1a2b3c4d\"")},
                     {"PATCH", "/config/apps", ok()}});
  LogCapture log;
  auto errs = client(transport).ReplayRoutes("n", {batchRecord(1), batchRecord(2)});
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_FALSE(errs[0] || errs[1]);
  ASSERT_TRUE(transport->scriptDone());
  const HttpRequest patch = transport->requests().at(1);
  // The tag goes back exactly as received, including its quotes.
  EXPECT_EQ(fakes::headerOf(patch, "If-Match"), "\"/config/apps 1a2b3c4d\"");
  EXPECT_EQ(fakes::headerOf(patch, "Content-Type"), "application/json");
  // The routes other, stale 2, 5, 2 become other, 2, 5, 1: the first copy is replaced where it
  // stands, the second is dropped, and the missing route 1 goes to the end. Both policies are
  // missing, so they follow the existing ones in the order of the records.
  const boost::json::value want = json::parse(appsWith({other, routeOf(2), routeOf(5), routeOf(1)},
                                                       {otherPolicy, policyOf(5), policyOf(1), policyOf(2)}))
                                      .value;
  EXPECT_EQ(json::parse(*patch.body).value, want) << *patch.body;
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "level=INFO msg=\"caddy replay route\" domain=g1.lan route_id=proxy-1-n",
                               "level=INFO msg=\"caddy replay route\" domain=g2.lan route_id=proxy-2-n"}));

  // The same records again: everything is already in place, so nothing is written.
  transport->clear();
  // The previous request body serves as Caddy's new state, and the records come in the opposite
  // order. Neither that order nor the spelling of the node may cause a write.
  transport->script({{"GET", "/config/apps", withETag(ok(*patch.body + "\n"), "\"/config/apps 99\"")}});
  errs = client(transport).ReplayRoutes("N", {batchRecord(2), batchRecord(1)});
  EXPECT_FALSE(errs.at(0) || errs.at(1));
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"GET /config/apps"});
}

TEST(CaddyBatch, RecordsCarryTheirPolicyAndAnUnknownOneStaysOut) {
  CaddySettings settings;
  settings.Access["office"] = {{"10.0.0.0/24"}, {}};
  // The three records differ in their access policy: one is configured, one is not, and the last
  // names none. The errors keep these positions even though the middle record is left out of the
  // batch.
  RouteRecord guarded = batchRecord(1), unknown = batchRecord(2), open = batchRecord(3);
  guarded.Access = "office";
  unknown.Access = "gone";
  auto transport = std::make_shared<FakeTransport>();
  transport->script({{"GET", "/config/apps", withETag(ok(appsWith({}, {})), "\"/config/apps 1\"")},
                     {"PATCH", "/config/apps", ok()}});
  LogCapture log;
  auto errs = client(transport, settings).ReplayRoutes("n", {guarded, unknown, open});
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(errs[1].text(), "access policy \"gone\" is not configured");
  EXPECT_FALSE(errs[2]);
  ASSERT_TRUE(transport->scriptDone());
  // The access policy goes in as an extra argument, so this route differs from routeOf(1). Its TLS
  // policy does not change, which is why policyOf(1) can be used below.
  const auto guardedRoute =
      json::parse(
          json::encode(makeRoute(guarded.Domain, guarded.TargetIP, guarded.TargetPort, guarded.Protocol,
                                 guarded.RouteID, false, &settings.Access["office"])))
          .value;
  const boost::json::value want =
      json::parse(appsWith({guardedRoute, routeOf(3)}, {policyOf(1), policyOf(3)})).value;
  EXPECT_EQ(json::parse(*transport->requests().at(1).body).value, want) << *transport->requests().at(1).body;
  // Only the records that go to Caddy are announced.
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "level=INFO msg=\"caddy replay route\" domain=g1.lan route_id=proxy-1-n",
                               "level=INFO msg=\"caddy replay route\" domain=g3.lan route_id=proxy-3-n"}));

  // Every record's policy unknown: nothing is sent at all.
  transport->clear();
  // The records are checked before Caddy is asked, so not even the GET is sent.
  errs = client(transport, settings).ReplayRoutes("n", {unknown});
  EXPECT_EQ(errs.at(0).text(), "access policy \"gone\" is not configured");
  EXPECT_TRUE(transport->calls().empty());
}

TEST(CaddyBatch, CreatesWhatTheInitialisersWould) {
  // An empty configuration (no ancestor: PUT without If-Match) and one without apps (200 null).
  for (const auto& first : {status(400, "{\"error\":\"invalid traversal path at: config/apps\"}\n"),
                            withETag(ok("null\n"), "\"/config/apps 0e7c22ea\"")}) {
    auto transport = std::make_shared<FakeTransport>();
    transport->script({{"GET", "/config/apps", first}, {"PUT", "/config/apps", ok()}});
    // An address other than the usual :443 proves that the new server takes its listen address
    // from the settings.
    auto errs = client(transport, CaddySettings{.Listen = ":8443"}).ReplayRoutes("n", {batchRecord(1)});
    EXPECT_FALSE(errs.at(0));
    ASSERT_TRUE(transport->scriptDone());
    const HttpRequest put = transport->requests().at(1);
    // Only the 200 answer brought an ETag. After the 400 there is no state to compare with, so the
    // header has to be absent and not empty.
    EXPECT_EQ(fakes::headerOf(put, "If-Match").has_value(), first.value.status == 200);
    // Nothing is there to change, so one write has to bring the complete tree for both apps, down
    // to the arrays holding the single route and policy.
    boost::json::object want;
    want["http"] = {{"servers", {{"srv0", {{"listen", {":8443"}}, {"routes", {routeOf(1)}}}}}}};
    want["tls"] = {{"automation", {{"policies", {policyOf(1)}}}}};
    EXPECT_EQ(json::parse(*put.body).value, boost::json::value(want)) << *put.body;
  }
}

TEST(CaddyBatch, AConcurrentChangeOrALostWriteReadsAgain) {
  const std::string empty = appsWith({}, {});
  const std::string done = appsWith({routeOf(1)}, {policyOf(1)});
  auto transport = std::make_shared<FakeTransport>();
  // Attempt one reads tag 1 and meets a conflict. Attempt two reads tag 2 and its write gets no
  // answer. Attempt three finds the record already in place and stops. Writing again without that
  // read would repeat a change that may already have been applied.
  transport->script({
      {"GET", "/config/apps", withETag(ok(empty), "\"/config/apps 1\"")},
      {"PATCH", "/config/apps",
       status(412, "{\"error\":\"If-Match header did not match current config hash\"}\n")},
      {"GET", "/config/apps", withETag(ok(empty), "\"/config/apps 2\"")},
      {"PATCH", "/config/apps", fakes::failure(fakes::lostError())},
      // The lost write was applied: nothing left to write.
      {"GET", "/config/apps", withETag(ok(done), "\"/config/apps 3\"")},
  });
  auto errs = client(transport).ReplayRoutes("n", {batchRecord(1)});
  EXPECT_FALSE(errs.at(0)) << errs.at(0).text();
  EXPECT_TRUE(transport->scriptDone());
  // Request 3 is the second PATCH. It must carry the tag of the second read, because the old tag
  // would conflict again.
  EXPECT_EQ(fakes::headerOf(transport->requests().at(3), "If-Match"), "\"/config/apps 2\"");

  // The PUT that creates /config/apps finds it made meanwhile (409, or Caddy 2.6's "key already
  // exists"): read again and change what is there.
  for (const Answer& made :
       {status(409), status(500, "{\"error\":\"[/config/apps] key already exists: apps\"}\n")}) {
    transport->clear();
    // The second round no longer creates anything: it finds what was made in the meantime and adds
    // to it with a guarded PATCH. A repeated PUT would fail the same way.
    transport->script({
        {"GET", "/config/apps", status(400, "{\"error\":\"invalid traversal path at: config/apps\"}\n")},
        {"PUT", "/config/apps", made},
        {"GET", "/config/apps", withETag(ok(empty), "\"/config/apps 4\"")},
        {"PATCH", "/config/apps", ok()},
    });
    errs = client(transport).ReplayRoutes("n", {batchRecord(1)});
    EXPECT_FALSE(errs.at(0)) << errs.at(0).text();
    EXPECT_TRUE(transport->scriptDone()) << ::testing::PrintToString(transport->calls());
  }
}

// Every write of the batch failing: the error says what happened. Conflicts are Caddy's answer, so
// the records go one by one; writes lost every time fail every record at once.
TEST(CaddyBatch, WritesFailingEveryAttemptSayWhatHappened) {
  const Answer conflict = status(412, "{\"error\":\"If-Match header did not match current config hash\"}\n");
  const Answer lost = fakes::failure(fakes::lostError());
  struct Case {
    std::string name;
    std::vector<Answer> writes;
    std::string err;
    bool oneByOne;
  };
  // Three attempts are made, and the error counts the two kinds of failure apart: lost, conflict,
  // lost gives one change and two lost connections. A single conflict is enough for the records to
  // go one by one, since it proves that Caddy answers.
  const std::vector<Case> cases = {
      {"conflicts", {conflict, conflict, conflict}, "configuration changed during 3 attempts", true},
      {"lost writes",
       {lost, lost, lost},
       "connection lost during all 3 writes of /config/apps: " + fakes::lostError().text(),
       false},
      {"both",
       {lost, conflict, lost},
       "configuration changed during 1 and connection lost during 2 of 3 attempts: " +
           fakes::lostError().text(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the writes of the whole configuration and picks their answers. A fourth write would
    // run past the list, and at() would throw.
    std::size_t writes = 0;
    auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) {
      const std::string target = fakes::targetOf(r.url);
      // Matches the full path only, so requests below it, such as those to the policies array,
      // take the other branch and are not counted as batch writes.
      if (target == "/config/apps") {
        // Each read shows an empty configuration, so each attempt has something to write.
        return r.method == "GET" ? withETag(ok(appsWith({}, {})), "\"/config/apps 1\"")
                                 : c.writes.at(writes++);
      }
      return r.method == "GET" ? status(404) : ok();  // one by one: nothing there, every POST taken
    });
    LogCapture log;
    auto errs = client(transport).ReplayRoutes("n", {batchRecord(1)});
    EXPECT_EQ(writes, 3u);
    std::vector<std::string> warns;
    for (const auto& l : log.records()) {
      if (l.rfind("level=WARN", 0) == 0) warns.push_back(l);
    }
    if (c.oneByOne) {
      EXPECT_FALSE(errs.at(0)) << errs.at(0).text();
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0],
                "level=WARN msg=\"caddy batch refused, replaying one by one\" node=n err=" + logValue(c.err));
    } else {
      EXPECT_EQ(errs.at(0).text(), c.err);
      EXPECT_TRUE(is(errs.at(0), ErrConnectionLost));
      EXPECT_TRUE(warns.empty()) << warns.front();
      // Three reads and three writes of the batch, and nothing for the single record.
      EXPECT_EQ(transport->requests().size(), 6u);
    }
  }
}

// Caddy cannot be reached: every record fails with the one transport error, after one time limit
// for the batch's read, and nothing is tried record by record.
TEST(CaddyBatch, AnUnreachableCaddyFailsEveryRecordAtOnce) {
  auto transport = std::make_shared<FakeTransport>(
      [](const HttpRequest&) { return fakes::failure(fakes::refusedError()); });
  LogCapture log;
  auto errs = client(transport, CaddySettings{.Timeout = 100ms})
                  .ReplayRoutes("n", {batchRecord(1), batchRecord(2), batchRecord(3)});
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& err : errs) {
    // The text names the batch's own read. A record sent alone would have failed with "tls policy:
    // " in front.
    EXPECT_EQ(err.text(), "GET /config/apps: " + fakes::refusedError().text());
    EXPECT_TRUE(is(err, ErrConnectionRefused));
  }
  // How many attempts fit into 100ms varies, so each call is checked and their number is left
  // open.
  for (const auto& call : transport->calls()) EXPECT_EQ(call, "GET /config/apps");
  for (const auto& l : log.records()) EXPECT_NE(l.rfind("level=WARN", 0), 0u) << l;
}

TEST(CaddyBatch, ARefusedBatchGoesRecordByRecord) {
  const std::string apps = appsWith({}, {});
  auto transport = std::make_shared<FakeTransport>();
  const std::string refusal =
      "{\"error\":\"loading config: cannot apply more than one automation policy\"}\n";
  // Record 1's policy fails with 500 while the tls app exists, so no parent is created and its
  // route is skipped; a route must not go in without its policy. Record 2 is then handled as if
  // nothing had happened before it.
  transport->script({
      {"GET", "/config/apps", withETag(ok(apps), "\"/config/apps 1\"")},
      {"PATCH", "/config/apps", status(500, refusal)},
      // Record 1: its policy is refused, its route is not tried.
      {"GET", "/id/tls-1-n", status(404)},
      {"POST", kPolicies, status(500, refusal)},
      {"GET", "/config/apps/tls", ok("{\"automation\":{}}")},
      // Record 2 goes in.
      {"GET", "/id/tls-2-n", status(404)},
      {"POST", kPolicies, ok()},
      {"GET", "/id/proxy-2-n", ok("{}")},
      {"PATCH", "/id/proxy-2-n", ok()},
  });
  LogCapture log;
  auto errs = client(transport).ReplayRoutes("n", {batchRecord(1), batchRecord(2)});
  ASSERT_TRUE(transport->scriptDone()) << ::testing::PrintToString(transport->calls());
  // The message is taken out of Caddy's JSON answer, without the braces and the final newline.
  EXPECT_EQ(errs.at(0).text(),
            "caddy refused the TLS policy: loading config: cannot apply more than one automation policy");
  EXPECT_FALSE(errs.at(1));
  // Entries 0 and 1 announce the two records, so the warning is the third line. Only its start is
  // compared, since Caddy's whole answer follows.
  EXPECT_EQ(log.records().at(2).rfind("level=WARN msg=\"caddy batch refused, replaying one by one\" node=n "
                                      "err=\"PATCH /config/apps (500): {\\\"error\\\":",
                                      0),
            0u)
      << log.records().at(2);

  // A node without an admin URL: the same error for every record, nothing sent.
  transport->clear();
  errs = client(transport).ReplayRoutes("Xy", {batchRecord(1), batchRecord(2)});
  EXPECT_EQ(errs.at(0).text(), "caddy URL not found for node \"Xy\"");
  EXPECT_EQ(errs.at(1).text(), errs.at(0).text());
  EXPECT_TRUE(transport->calls().empty());
}

// Over the wire: the libcurl transport caps Caddy's answers as NewCaddyClient configures it, and a
// slow or garbled answer ends within the time limit.
TEST(CaddyBadAnswers, OnTheWire) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string prefix;
    // The huge answer needs time to cross a busy machine's loopback; the cap, not the limit, ends it.
    Duration limit = 500ms;
  };
  // 4000 bytes at 10 bytes every 50ms would take 20 seconds, so the 500ms limit cuts the answer
  // after a few pieces. The expected error then shows the status and at least one byte of the
  // body.
  FakeReply slow = FakeReply::Status(500, std::string(4000, 'x'));
  slow.fault = Fault::kSlow;
  slow.slowChunk = 10;
  slow.slowDelay = 50ms;
  // Three ways to end: the size cap stops the huge body, the time limit stops the slow one, and
  // the garbage has no status line, so its error shows no status.
  const std::vector<Case> cases = {
      {"huge", FakeReply::Status(500, std::string(kCaddyMaxBody + 4096, 'h')), "GET x (500): ", 30s},
      {"slow", slow, "GET x (500): x"},
      {"garbage", FakeReply::WithFault(Fault::kRaw, "\x01\x02 not http\r\n\r\n"), "GET x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaddy caddy;
    caddy.script({{"GET", "/id/x", c.reply}});
    // The node list can stay empty, because upsertByID is handed the base URL and looks up no
    // node.
    auto wire = NewCaddyClient({}, CaddySettings{.Timeout = c.limit});
    Error err = wire->upsertByID(caddy.url(), "x", "/arr", "{}", nullptr, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text().substr(0, 200);
    // The error may hold the body up to the cap; the extra 100 characters leave room for the text
    // in front of it.
    EXPECT_LE(err.text().size(), kCaddyMaxBody + 100);
    EXPECT_EQ(caddy.calls().size(), 1u);
  }
}

// Over the wire: the Caddy that answered /stop goes away, and after a pause a new one listens on
// the same port; a refused connection in between is tried again.
TEST(CaddyRestart, WaitsForTheNewCaddyOnTheWire) {
  auto old = std::make_unique<testing::FakeHttpServer>(
      [](const testing::RecordedRequest&) { return FakeReply::Status(200); });
  // Read now, because the server is gone by the time the new one needs its port.
  const unsigned short port = old->port();
  auto wire = NewCaddyClient({{"n", old->url()}}, CaddySettings{.Timeout = 3s});
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // The future is declared after the client, so it is destroyed first, and its destructor waits
  // for the task. Even if a check ends the test early, the task does not use a client that no
  // longer exists.
  auto restart = std::async(std::launch::async, [&] { return wire->RestartCaddy("n", "proxy-1-n"); });
  // Waits until /stop has arrived, for 1000 rounds of 1ms at least if it does not. Removing the
  // server earlier could leave the client with nobody to stop.
  for (int i = 0; i < 1000 && old->requestCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  old.reset();
  // For this time nothing listens on the port, so the client sees the old Caddy gone and its first
  // lookups can be refused.
  std::this_thread::sleep_for(300ms);
  testing::FakeHttpServer fresh([](const testing::RecordedRequest&) { return FakeReply::Status(200, "{}"); },
                                testing::FakeHttpServerOptions{.port = port});
  ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(restart.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  for (const auto& l : log.records()) EXPECT_NE(l.rfind("level=WARN", 0), 0u) << l;
  // Refused attempts never reach a server, so the new one sees just the lookup that succeeded.
  ASSERT_EQ(fresh.requests().size(), 1u);
  EXPECT_EQ(fresh.requests()[0].target, "/id/proxy-1-n");
}

// Over the wire: a removal started while nothing listens goes through once Caddy is back.
TEST(CaddyAdmin, RefusedConnectionsAreTriedAgainOnTheWire) {
  // Provides an address where nothing listens yet; the port is taken from behind the last colon so
  // that a server can be started there later.
  const std::string url = testing::FakeHttpServer::refusedUrl();
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto wire = NewCaddyClient({{"n", url}}, CaddySettings{.Timeout = 3s});
  auto removal =
      std::async(std::launch::async, [&] { return wire->DeleteRouteAndTLS("n", "proxy-1-n", "tls-1-n"); });
  // Gives the removal time to meet refused connections before the server starts. The 3 second
  // limit leaves enough time to get through afterwards.
  std::this_thread::sleep_for(200ms);
  testing::FakeHttpServer caddy([](const testing::RecordedRequest&) { return FakeReply::Status(200); },
                                testing::FakeHttpServerOptions{.port = port});
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(removal.get());
  std::vector<std::string> calls;
  for (const auto& r : caddy.requests()) calls.push_back(r.method + " " + r.target);
  // Each DELETE arrives once, the route before its policy: the refused attempts sent nothing, so
  // the retries cause no duplicates.
  EXPECT_EQ(calls, (std::vector<std::string>{"DELETE /id/proxy-1-n", "DELETE /id/tls-1-n"}));
}

}  // namespace
}  // namespace tolvin
