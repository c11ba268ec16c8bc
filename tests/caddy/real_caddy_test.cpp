// Against the real Caddy 2.6.2: an internal ACME authority and a supervised node Caddy on
// loopback inside the test's private network namespace.

#include <gtest/gtest.h>

#include <iostream>
#include <tuple>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "common/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

// One number yields a guest's domain, route ID and TLS ID, so guests with different numbers cannot
// collide on a node. Guest{1} has the IDs proxy-101-pve1 and tls-101-pve1. The IDs spell the node
// in lower case, however a test writes the node key in its calls.
struct Guest {
  int n;
  std::string domain() const { return lab::guestDomain(n); }
  std::string routeID() const { return sprintf("proxy-%d-pve1", 100 + n); }
  std::string tlsID() const { return sprintf("tls-%d-pve1", 100 + n); }
};

// gtest builds a new fixture for each test, so each has its own upstream, lab and client. client_
// stays null until start() has brought the lab up; add(), replay() and the direct calls all go
// through it, so start() comes first in a test.
class RealCaddy : public ::testing::Test {
 protected:
  void start(lab::CaddyLab::Node node) {
    if (auto why = lab::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    ASSERT_TRUE(lab_.start(node, &why)) << why;
    // The node key is registered as PVE1 while the tests ask for pve1, Pve1 and PVE1, so the calls
    // also show that the client finds a node whatever the case of its key.
    client_ = NewCaddyClient({{"PVE1", lab_.adminURL()}}, CaddySettings{.ACMEURL = lab_.acmeURL(),
                                                                        .CARoots = lab_.rootsFile(),
                                                                        .Listen = ":443",
                                                                        .Timeout = 10s,
                                                                        .CertSettle = 2s});
  }

  void TearDown() override {
    // TearDown runs before the members are destroyed, so both logs can still be read. If the lab
    // itself did not start, client_ is null and the text from start() is all there is to print.
    if (HasFailure() && client_) {
      std::cerr << "--- node log\n"
                << lab_.node().logTail() << "--- authority log\n"
                << lab_.authority().logTail();
    }
  }

  // The full installation. It ends by stopping the node's Caddy, so a test has to wait for the
  // restart before it reads the configuration again.
  Error add(const Guest& g) {
    return client_->AddRoute("pve1", g.domain(), "127.0.0.1", std::to_string(upstream_.port()), "http",
                             g.routeID(), g.tlsID());
  }
  // Takes the same values as add() but goes through ReplayRoute, which leaves the node running:
  // the tests read the configuration straight afterwards without waiting for a restart.
  Error replay(const Guest& g) {
    return client_->ReplayRoute("Pve1", g.domain(), "127.0.0.1", std::to_string(upstream_.port()), "http",
                                g.routeID(), g.tlsID());
  }
  // One of each object per guest in `gs`, and nothing else.
  void expectExactly(const std::vector<Guest>& gs) {
    // The census maps each ID to the number of objects that carry it. Comparing whole maps catches
    // three things at once: an absent ID, an ID that no guest in `gs` accounts for, and a
    // duplicate, which would show as 2 against the expected 1.
    lab::Census c = lab::census(lab_.config());
    std::map<std::string, int> routes, policies;
    for (const auto& g : gs) routes[g.routeID()] = 1, policies[g.tlsID()] = 1;
    EXPECT_EQ(c.routes, routes) << lab_.config();
    EXPECT_EQ(c.policies, policies) << lab_.config();
  }
  // An HTTPS request to the guest's domain through the node reaches the upstream.
  void expectServed(const Guest& g) {
    auto [res, err] = lab_.fetch(g.domain());
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.status, 200);
    // Caddy answers 200 with an empty body when no route matches, so the status alone would not
    // prove that the request was proxied. The body can only come from upstream_.
    EXPECT_EQ(res.body, "upstream says hi");
  }

  // Declared before lab_ and therefore destroyed after it, so the upstream outlives the node that
  // proxies to it.
  testing::FakeHttpServer upstream_{
      [](const testing::RecordedRequest&) { return testing::FakeReply::Status(200, "upstream says hi"); }};
  lab::CaddyLab lab_;
  std::unique_ptr<CaddyClient> client_;
};

TEST_F(RealCaddy, InstallOnAnEmptyNode) {
  start(lab::CaddyLab::Node::kEmpty);
  Guest g{1};
  // Comparing the text with "" instead of testing the error makes gtest print Caddy's own words
  // when the call fails.
  ASSERT_EQ(add(g).text(), "");
  // AddRoute ends with /stop; the supervisor brings the node back with the saved configuration.
  ASSERT_TRUE(lab_.node().waitRestarts(1));
  // Readiness is asked for after the restart has been counted. The other way round, the process
  // that is about to stop could still answer and satisfy the wait.
  ASSERT_TRUE(lab_.node().waitReady());
  expectExactly({g});
  EXPECT_EQ(lab::census(lab_.config()).listen, std::vector<std::string>{":443"});
  // The certificate is issued after the route goes in, so the HTTPS request below would race with
  // the authority without this wait.
  EXPECT_EQ(client_->WaitForCert("pve1", g.domain(), 30s).text(), "");
  expectServed(g);
}

TEST_F(RealCaddy, InstallAgainRemoveOnAPreparedNode) {
  start(lab::CaddyLab::Node::kPrepared);
  Guest a{2}, b{3};
  ASSERT_EQ(add(a).text(), "");
  ASSERT_TRUE(lab_.node().waitRestarts(1));
  ASSERT_TRUE(lab_.node().waitReady());
  expectExactly({a});

  // The same guest again, by replay and by a full installation, replaces its objects in place.
  ASSERT_EQ(replay(a).text(), "");
  ASSERT_EQ(replay(a).text(), "");
  ASSERT_EQ(add(a).text(), "");
  // The argument is the node's running total, not the number of new restarts: one from each of the
  // two add() calls, none from the replays between them.
  ASSERT_TRUE(lab_.node().waitRestarts(2));
  ASSERT_TRUE(lab_.node().waitReady());
  ASSERT_EQ(replay(b).text(), "");
  expectExactly({a, b});
  EXPECT_EQ(client_->WaitForCert("pve1", b.domain(), 30s).text(), "");
  expectServed(a);
  expectServed(b);

  ASSERT_EQ(client_->DeleteRouteAndTLS("PVE1", a.routeID(), a.tlsID()).text(), "");
  expectExactly({b});
  // Already gone: no error.
  EXPECT_EQ(client_->DeleteRouteAndTLS("PVE1", a.routeID(), a.tlsID()).text(), "");
  expectExactly({b});
}

TEST_F(RealCaddy, ReplayAfterRestart) {
  start(lab::CaddyLab::Node::kEmpty);
  std::vector<Guest> gs = {{4}, {5}, {6}};
  // Only replays are used, so nothing has restarted the node yet and the restart counted below is
  // the one RestartCaddy asks for.
  for (const auto& g : gs) ASSERT_EQ(replay(g).text(), "");
  expectExactly(gs);
  ASSERT_EQ(client_->RestartCaddy("pve1", gs[0].routeID()).text(), "");
  ASSERT_TRUE(lab_.node().waitRestarts(1));
  ASSERT_TRUE(lab_.node().waitReady());
  expectExactly(gs);
  for (const auto& g : gs) EXPECT_EQ(client_->WaitForCert("pve1", g.domain(), 30s).text(), "") << g.domain();
  // A second replay over the restored configuration adds nothing.
  for (const auto& g : gs) ASSERT_EQ(replay(g).text(), "");
  expectExactly(gs);
  expectServed(gs[1]);
}

TEST_F(RealCaddy, RefusalsAreReported) {
  start(lab::CaddyLab::Node::kEmpty);
  // Caddy has no local_certs_disabled field.
  auto [base, err] = client_->baseURL("pve1");
  ASSERT_FALSE(err);
  Error refused = client_->disableLocalCerts(base);
  // rfind(prefix, 0) == 0 tests for a prefix. What follows the prefix is Caddy's wording and is
  // not pinned down here.
  EXPECT_EQ(refused.text().rfind("disable local_certs (500): ", 0), 0u) << refused.text();
  // An unreadable roots file makes Caddy refuse the policy; the TLS app exists then, so it is not touched.
  ASSERT_EQ(replay(Guest{7}).text(), "");
  // A second client for the same node that differs in its roots file. Guest 7 went in through the
  // good client first, so the TLS app already exists when this one tries to add its policy.
  auto broken = NewCaddyClient({{"pve1", lab_.adminURL()}},
                               CaddySettings{.ACMEURL = lab_.acmeURL(), .CARoots = "/nonexistent.pem"});
  Error e = broken->ReplayRoute("pve1", lab::guestDomain(8), "127.0.0.1", "1", "http", "proxy-8", "tls-8");
  EXPECT_EQ(e.text().rfind("caddy refused the TLS policy: loading new config: ", 0), 0u) << e.text();
  // Guest 8 leaves nothing behind: its policy was refused, and no route was put in without one.
  expectExactly({Guest{7}});
}

// ---- a node's records in one configuration change ----

RouteRecord recordOf(const Guest& g, const std::string& port) {
  // Leaves Access unset, so a record describes an open route unless the test names a policy
  // afterwards.
  return {g.domain(), "127.0.0.1", port, "http", g.routeID(), g.tlsID(), "pve1", ""};
}

TEST_F(RealCaddy, BatchLeavesOtherObjectsAloneAndFallsBackWhenRefused) {
  start(lab::CaddyLab::Node::kPrepared);
  auto [base, baseErr] = client_->baseURL("pve1");
  ASSERT_FALSE(baseErr);
  // Another application's route and policy (guest 31's name), placed before ours.
  const std::string otherRoute =
      R"({"@id":"other-app","match":[{"host":["guest30.tolvin.test"]}],"handle":[{"handler":"static_response","body":"other"}]})";
  // This policy has no @id, so the test addresses it by its position, index 0. It must still be
  // there after each batch, which holds as long as our own policies are placed after it.
  const std::string otherPolicy = sprintf(
      R"({"subjects":["%s"],"issuers":[{"module":"acme","ca":"%s","trusted_roots_pem_files":["%s"]}]})",
      lab::guestDomain(31), lab_.acmeURL(), lab_.rootsFile());
  HttpClient admin;
  // A POST to the routes array appends to it, while the PUT creates the tls app as a whole with
  // this one policy inside.
  for (const auto& [method, path, doc] :
       {std::tuple<std::string, std::string, std::string>{"POST", "/config/apps/http/servers/srv0/routes",
                                                          otherRoute},
        {"PUT", "/config/apps/tls", R"({"automation":{"policies":[)" + otherPolicy + "]}}"}}) {
    auto [res, err] =
        admin.send(HttpRequest{method, base + path, {{"Content-Type", "application/json"}}, doc});
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(res.status, 200) << res.body;
  }
  // Returns the raw text of the object, so the comparisons further down are byte for byte and
  // would notice even a reordered key.
  auto objectAt = [&](const std::string& path) {
    auto [res, err] = admin.send(HttpRequest{"GET", base + path, {}, std::nullopt});
    return err ? err.text() : res.body;
  };
  const std::string otherRouteBefore = objectAt("/id/other-app");
  const std::string otherPolicyBefore = objectAt("/config/apps/tls/automation/policies/0");

  const std::string port = std::to_string(upstream_.port());
  std::vector<Guest> gs = {{1}, {2}, {3}};
  std::vector<RouteRecord> records;
  for (const auto& g : gs) records.push_back(recordOf(g, port));
  for (const auto& err : client_->ReplayRoutes("pve1", records)) EXPECT_EQ(err.text(), "");
  // Again, with one more: the three are replaced in place, the fourth appended.
  gs.push_back({4});
  records.push_back(recordOf(gs.back(), port));
  for (const auto& err : client_->ReplayRoutes("PVE1", records)) EXPECT_EQ(err.text(), "");
  lab::Census c = lab::census(lab_.config());
  EXPECT_EQ(c.routes, (std::map<std::string, int>{{"other-app", 1},
                                                  {"proxy-101-pve1", 1},
                                                  {"proxy-102-pve1", 1},
                                                  {"proxy-103-pve1", 1},
                                                  {"proxy-104-pve1", 1}}));
  EXPECT_EQ(objectAt("/id/other-app"), otherRouteBefore);
  EXPECT_EQ(objectAt("/config/apps/tls/automation/policies/0"), otherPolicyBefore);
  EXPECT_EQ(client_->WaitForCert("pve1", gs[3].domain(), 30s).text(), "");
  expectServed(gs[3]);

  // Guest 31's policy collides with the other application's: Caddy refuses the whole batch, and
  // record by record only that record fails, with its own text.
  records = {recordOf(Guest{5}, port), recordOf(Guest{31}, port), recordOf(Guest{2}, port)};
  // The errors come back in the order of the records, one for each, which is what lets the checks
  // below go by index.
  auto errs = client_->ReplayRoutes("pve1", records);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].text(), "");
  EXPECT_EQ(errs[1].text().rfind("caddy refused the TLS policy: ", 0), 0u) << errs[1].text();
  EXPECT_NE(errs[1].text().find("cannot apply more than one automation policy to host"), std::string::npos)
      << errs[1].text();
  EXPECT_EQ(errs[2].text(), "");
  c = lab::census(lab_.config());
  // Six routes: other-app, guests 1 to 4 from the earlier batches, and guest 5. Guest 31 adds
  // none.
  EXPECT_EQ(c.routes.size(), 6u);
  EXPECT_EQ(c.routes.count("proxy-131-pve1"), 0u);
  EXPECT_EQ(c.routes["proxy-105-pve1"], 1);
  EXPECT_EQ(c.policies["tls-105-pve1"], 1);
  EXPECT_EQ(objectAt("/id/other-app"), otherRouteBefore);
}

// ---- access policies, as Caddy enforces them ----

// As `caddy hash-password --plaintext 'open sesame'` (this Caddy 2.6.2) printed it.
constexpr const char* kOpenSesame = "$2a$14$L6lUUA2jm.AsPy6J5hp4Vets1O3BQlI7FTMrg.a5oiDzF6KZDmesG";

TEST_F(RealCaddy, AccessPoliciesAreEnforced) {
  start(lab::CaddyLab::Node::kPrepared);
  // The fixture's client knows no access policies, so this test makes its own with three: by
  // address only, by password only, and by both together.
  CaddySettings settings{
      .ACMEURL = lab_.acmeURL(), .CARoots = lab_.rootsFile(), .Listen = ":443", .Timeout = 10s};
  settings.Access["office"] = {{"127.0.0.1", "10.0.0.0/8"}, {}};
  settings.Access["pw"] = {{}, {{"admin", kOpenSesame}}};
  settings.Access["both"] = {{"127.0.0.1/32"}, {{"admin", kOpenSesame}}};
  auto client = NewCaddyClient({{"pve1", lab_.adminURL()}}, settings);

  const std::string port = std::to_string(upstream_.port());
  const Guest open{10}, office{11}, pw{12}, both{13}, unknown{14};
  std::vector<RouteRecord> records = {recordOf(open, port), recordOf(office, port), recordOf(pw, port),
                                      recordOf(both, port), recordOf(unknown, port)};
  records[1].Access = "office";
  records[2].Access = "pw";
  records[3].Access = "both";
  records[4].Access = "gone";
  auto errs = client->ReplayRoutes("pve1", records);
  ASSERT_EQ(errs.size(), 5u);
  // The unknown policy of the fifth record does not hold up the four others in the same batch.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(errs[i].text(), "") << i;
  EXPECT_EQ(errs[4].text(), "access policy \"gone\" is not configured");
  // A route whose policy is unknown is not published without it.
  expectExactly({open, office, pw, both});
  for (const Guest& g : {open, office, pw, both}) {
    EXPECT_EQ(client->WaitForCert("pve1", g.domain(), 30s).text(), "") << g.domain();
  }

  struct Case {
    Guest guest;
    std::string source, credentials;
    long status;
  };
  const std::vector<Case> cases = {
      {open, "127.0.0.3", "", 200},
      {office, "127.0.0.1", "", 200},
      {office, "127.0.0.3", "", 403},
      {pw, "127.0.0.3", "", 401},
      {pw, "127.0.0.3", "admin:wrong", 401},
      {pw, "127.0.0.3", "admin:open sesame", 200},
      {both, "127.0.0.1", "", 401},
      {both, "127.0.0.1", "admin:open sesame", 200},
      {both, "127.0.0.3", "admin:open sesame", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest.domain() + " from " + c.source + (c.credentials.empty() ? "" : " with credentials"));
    auto [res, err] = lab_.fetchFrom(c.guest.domain(), c.source, c.credentials);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, "upstream says hi");
    } else {
      // A refusal with the right status must not carry the upstream's reply along with it.
      EXPECT_NE(res.body, "upstream says hi");
    }
  }

  // Replayed without its policy, the same route is open again: the policy lives in the document alone.
  records[1].Access.reset();
  for (const auto& err : client->ReplayRoutes("pve1", {records[1]})) EXPECT_EQ(err.text(), "");
  auto [res, err] = lab_.fetchFrom(office.domain(), "127.0.0.3");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.status, 200);
  expectExactly({open, office, pw, both});
}

// 1 000 guests: into an empty node, then over the same 1 000 (a single change each time).
TEST_F(RealCaddy, AThousandRoutesInOneChange) {
  start(lab::CaddyLab::Node::kEmpty);
  std::vector<RouteRecord> records;
  for (int i = 0; i < 1000; ++i) {
    // Nothing is fetched in this test and no certificate is waited for, so the target only has to
    // be well formed.
    records.push_back({sprintf("r%d.tolvin.test", i), "127.0.0.1", "9", "http",
                       sprintf("proxy-%d-pve1", 1000 + i), sprintf("tls-%d-pve1", 1000 + i), "pve1", ""});
  }
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto errs = client_->ReplayRoutes("pve1", records);
    std::size_t failed = 0;
    for (const auto& e : errs) failed += e ? 1 : 0;
    ASSERT_EQ(failed, 0u) << errs[0].text();
    lab::Census c = lab::census(lab_.config());
    EXPECT_EQ(c.routes.size(), 1000u);
    EXPECT_EQ(c.policies.size(), 1000u);
    // The sizes above count distinct IDs and would stay at 1000 if the second pass appended
    // instead of replacing. Summing the occurrences tells the two apart: 1000 routes and 1000
    // policies make 2000, whereas appended copies would make 4000.
    std::size_t copies = 0;
    for (const auto& [id, n] : c.routes) copies += n;
    for (const auto& [id, n] : c.policies) copies += n;
    EXPECT_EQ(copies, 2000u);
  }
}

}  // namespace
}  // namespace tolvin
