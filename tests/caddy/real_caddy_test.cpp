// Against the real Caddy 2.6.2: an internal ACME authority and a supervised node Caddy on
// loopback inside the test's private network namespace.

#include <gtest/gtest.h>

#include <iostream>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "common/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

struct Guest {
  int n;
  std::string domain() const { return lab::guestDomain(n); }
  std::string routeID() const { return sprintf("proxy-%d-pve1", 100 + n); }
  std::string tlsID() const { return sprintf("tls-%d-pve1", 100 + n); }
};

class RealCaddy : public ::testing::Test {
 protected:
  void start(lab::CaddyLab::Node node) {
    if (auto why = lab::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    ASSERT_TRUE(lab_.start(node, &why)) << why;
    client_ = NewCaddyClient({{"PVE1", lab_.adminURL()}}, CaddySettings{.ACMEURL = lab_.acmeURL(),
                                                                        .CARoots = lab_.rootsFile(),
                                                                        .Listen = ":443",
                                                                        .Timeout = 10s,
                                                                        .CertSettle = 2s});
  }

  void TearDown() override {
    if (HasFailure() && client_) {
      std::cerr << "--- node log\n"
                << lab_.node().logTail() << "--- authority log\n"
                << lab_.authority().logTail();
    }
  }

  Error add(const Guest& g) {
    return client_->AddRoute("pve1", g.domain(), "127.0.0.1", std::to_string(upstream_.port()), "http",
                             g.routeID(), g.tlsID());
  }
  Error replay(const Guest& g) {
    return client_->ReplayRoute("Pve1", g.domain(), "127.0.0.1", std::to_string(upstream_.port()), "http",
                                g.routeID(), g.tlsID());
  }
  // One of each object per guest in `gs`, and nothing else.
  void expectExactly(const std::vector<Guest>& gs) {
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
    EXPECT_EQ(res.body, "upstream says hi");
  }

  testing::FakeHttpServer upstream_{
      [](const testing::RecordedRequest&) { return testing::FakeReply::Status(200, "upstream says hi"); }};
  lab::CaddyLab lab_;
  std::unique_ptr<CaddyClient> client_;
};

TEST_F(RealCaddy, InstallOnAnEmptyNode) {
  start(lab::CaddyLab::Node::kEmpty);
  Guest g{1};
  ASSERT_EQ(add(g).text(), "");
  // AddRoute ends with /stop; the supervisor brings the node back with the saved configuration.
  ASSERT_TRUE(lab_.node().waitRestarts(1));
  ASSERT_TRUE(lab_.node().waitReady());
  expectExactly({g});
  EXPECT_EQ(lab::census(lab_.config()).listen, std::vector<std::string>{":443"});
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
  EXPECT_EQ(refused.text().rfind("disable local_certs (500): ", 0), 0u) << refused.text();
  // An unreadable roots file makes Caddy refuse the policy; the TLS app exists then, so it is not touched.
  ASSERT_EQ(replay(Guest{7}).text(), "");
  auto broken = NewCaddyClient({{"pve1", lab_.adminURL()}},
                               CaddySettings{.ACMEURL = lab_.acmeURL(), .CARoots = "/nonexistent.pem"});
  Error e = broken->ReplayRoute("pve1", lab::guestDomain(8), "127.0.0.1", "1", "http", "proxy-8", "tls-8");
  EXPECT_EQ(
      e.text().rfind("tls policy: POST /config/apps/tls/automation/policies (500): parent already exists, "
                     "init skipped to avoid clobber: ",
                     0),
      0u)
      << e.text();
  expectExactly({Guest{7}});
}

}  // namespace
}  // namespace tolvin
