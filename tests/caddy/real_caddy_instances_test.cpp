// Against the real Caddy 2.6.2: one entry served by two Caddy instances that share one certificate
// storage. The test domains resolve to 127.0.0.1, which instance a holds as the floating address
// would; b listens on 127.0.0.3 alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_instances.hpp"
#include "caddy/caddy_lab.hpp"
#include "check/deployment_check.hpp"
#include "common/http_client.hpp"
#include "fakes/fake_transport.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

RouteRecord guest(int n, int port) {
  RouteRecord r;
  r.Domain = lab::guestDomain(n);
  r.TargetIP = "127.0.0.1";
  r.TargetPort = std::to_string(port);
  r.Protocol = "http";
  r.RouteID = sprintf("proxy-%d-lab", 1000 + n);
  r.TLSID = sprintf("tls-%d-lab", 1000 + n);
  r.Node = "lab";
  return r;
}

class RealCaddyInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    ASSERT_TRUE(lab_.start(lab::CaddyLab::Node::kEmpty, &why)) << why;
    storage_ = lab_.dir() + "/shared-storage";
    a_ = startInstance("a", "127.0.0.2", R"(["127.0.0.1:443", "127.0.0.2:443"])");
    b_ = startInstance("b", "127.0.0.3", R"(["127.0.0.3:443"])");
    ASSERT_TRUE(a_ && b_);
    CaddySettings settings{.ACMEURL = lab_.acmeURL(),
                           .CARoots = lab_.rootsFile(),
                           .Listen = ":443",
                           .Timeout = 10s,
                           // No client of the lab comes from this range: every one gets 403.
                           .Access = {{"office", AccessPolicy{{"10.99.0.0/24"}, {}}}},
                           .CertSettle = 2s};
    std::vector<CaddyInstance> instances;
    for (const auto* p : {a_.get(), b_.get()}) {
      std::shared_ptr<CaddyClient> client = NewCaddyClient({{"lab", p->adminURL()}}, settings);
      instances.push_back(
          {p->adminURL(), client, [client](const std::string& n) { return client->ObjectIDs(n); }});
      clients_.push_back(client);
    }
    CaddyInstancesSettings spread;
    spread.CertWait = 30s;
    // On a loaded machine the second instance takes up a stored certificate well after the first.
    spread.CertGrace = 10s;
    spread.OnMissed = [this](const std::string&, const std::string& instance, const std::string& what,
                             const Error&) {
      std::lock_guard lock(mu_);
      missed_.push_back(instance + " " + what);
    };
    caddy_ = std::make_unique<CaddyInstances>(
        std::map<std::string, std::vector<CaddyInstance>>{{"lab", instances}}, spread);
  }
  void TearDown() override {
    if (HasFailure() && a_ && b_) {
      std::cerr << "--- a\n"
                << a_->logTail() << "--- b\n"
                << b_->logTail() << "--- authority\n"
                << lab_.authority().logTail();
    }
  }

  std::unique_ptr<lab::CaddyProcess> startInstance(const std::string& name, const std::string& host,
                                                   const std::string& listen) {
    const int port = ports_.contains(name) ? ports_[name] : (ports_[name] = lab::freePort());
    const std::string config =
        sprintf(R"({"admin":{"listen":"%s:%d"},"storage":{"module":"file_system","root":"%s"},)"
                R"("apps":{"http":{"servers":{"srv0":{"listen":%s,"routes":[]}}},)"
                R"("pki":{"certificate_authorities":{"local":{"install_trust":false}}}}})",
                host, port, storage_, listen);
    auto p = std::make_unique<lab::CaddyProcess>(lab_.dir() + "/" + name, port, config, host);
    std::string why;
    if (!p->start(&why)) {
      ADD_FAILURE() << name << ": " << why;
      return nullptr;
    }
    return p;
  }
  // Whether each instance's configuration holds both objects of `r`.
  std::pair<bool, bool> held(const RouteRecord& r) {
    std::pair<bool, bool> out;
    for (auto [client, has] :
         {std::pair{clients_[0].get(), &out.first}, std::pair{clients_[1].get(), &out.second}}) {
      auto [ids, err] = client->ObjectIDs("lab");
      *has = !err && ids.contains(r.RouteID) && ids.contains(r.TLSID);
    }
    return out;
  }

  testing::FakeHttpServer upstream_{
      [](const testing::RecordedRequest&) { return testing::FakeReply::Status(200, "upstream says hi"); }};
  lab::CaddyLab lab_;
  std::string storage_;
  std::map<std::string, int> ports_;
  std::unique_ptr<lab::CaddyProcess> a_, b_;
  std::vector<std::shared_ptr<CaddyClient>> clients_;
  std::unique_ptr<CaddyInstances> caddy_;
  std::mutex mu_;
  std::vector<std::string> missed_;
};

TEST_F(RealCaddyInstances, BothServeOneCertificateAndOneDownBlocksNothing) {
  const RouteRecord one = guest(1, upstream_.port()), two = guest(2, upstream_.port());
  // Published on both; each presents the certificate, ordered once into the shared storage.
  ASSERT_EQ(caddy_->AddRoute("lab", one.Domain, one.TargetIP, one.TargetPort, "http", one.RouteID, one.TLSID)
                .text(),
            "");
  EXPECT_EQ(held(one), std::pair(true, true));
  EXPECT_EQ(caddy_->WaitForCert("lab", one.Domain, 30s).text(), "");
  EXPECT_EQ(clients_[1]->WaitForCert("lab", one.Domain, 30s).text(), "");
  auto [res, err] = lab_.fetch(one.Domain);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.body, "upstream says hi");
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(missed_.empty());
  }
  // The deployment check finds both holding it as recorded and serving the one certificate.
  Deployment d;
  d.Nodes["lab"] = {"127.0.0", "", "https://pve.invalid:8006/api2/json", "t@pve!t", "s"};
  d.Nodes["lab"].CaddyURLs = {a_->adminURL(), b_->adminURL()};
  d.QuenselURL = "http://quensel.invalid/api";
  d.BaseDomain = ".tolvin.test";
  d.ACMEURL = lab_.acmeURL();
  d.CARoots = lab_.rootsFile();
  d.Listen = ":443";
  d.Timeout = 10s;
  d.StatePath = lab_.dir() + "/routes.json";
  std::ofstream(d.StatePath) << sprintf(
      R"([{"domain":"%s","target_ip":"%s","target_port":"%s","protocol":"http","route_id":"%s",)"
      R"("tls_id":"%s","node":"lab","updated_at":"x"}])",
      one.Domain, one.TargetIP, one.TargetPort, one.RouteID, one.TLSID);
  CheckSeams seams = NewCheckSeams(d);
  seams.pve = seams.quensel = std::make_shared<fakes::FakeTransport>(
      [](const HttpRequest&) { return fakes::jsonReply(R"({"data":[]})"); });
  std::map<std::string, std::string> lines;  // check -> status and detail
  for (const auto& line : checkDeployment(d, seams).Checks) {
    if (line.Node == "lab") lines[line.Check] = line.Status + line.Detail;
  }
  EXPECT_EQ(lines["caddy.storage"], "ok");
  EXPECT_EQ(lines["drift"], "ok");

  // a goes away: the next change goes into b alone, and a's miss is named.
  const std::string aURL = a_->adminURL();
  a_->stop();
  a_.reset();
  auto errs = caddy_->ApplyRoutes("lab", {two}, {});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].text(), "");
  EXPECT_EQ(held(two), std::pair(false, true));
  EXPECT_EQ(caddy_->WaitForCert("lab", one.Domain, 10s).text(), "");  // b still presents it
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(missed_,
              (std::vector<std::string>{aURL + " 1 of 1 changes", aURL + " certificate " + one.Domain}));
  }

  // a comes back with what it had (--resume): what it lacks is missing there until a replay.
  a_ = startInstance("a", "127.0.0.2", R"(["127.0.0.1:443", "127.0.0.2:443"])");
  ASSERT_TRUE(a_);
  auto drift = caddy_->Drift("lab", {one, two});
  ASSERT_EQ(drift.size(), 2u);
  ASSERT_FALSE(drift[0].Err) << drift[0].Err.text();
  EXPECT_EQ(drift[0].Missing, std::vector<RouteRecord>{two});
  EXPECT_TRUE(drift[1].Clean());
  errs = caddy_->ReplayRoutes("lab", {one, two});
  EXPECT_EQ(errs[0].text() + errs[1].text(), "");
  EXPECT_EQ(held(two), std::pair(true, true));
  // Orders for two failed while nothing held the address its name resolves to; one is served again.
  auto served = lab_.fetch(one.Domain);
  ASSERT_FALSE(served.err) << served.err.text();
  EXPECT_EQ(served.value.body, "upstream says hi");
}

class RealCaddyInstancesConvergence : public RealCaddyInstances {
 protected:
  // Brings each instance to `records` as a pass does: what it lacks or holds otherwise goes in, and
  // what no record names goes out, on that instance alone. Returns the instances written to.
  std::vector<std::string> converge(const std::vector<RouteRecord>& records) {
    std::vector<std::string> written;
    for (const auto& d : caddy_->Drift("lab", records)) {
      EXPECT_FALSE(d.Err) << d.Instance << ": " << d.Err.text();
      std::vector<RouteRecord> upserts = d.Missing;
      for (const auto& x : d.Differs) upserts.push_back(x.Record);
      if (upserts.empty() && d.Orphans.empty()) continue;
      written.push_back(d.Instance);
      for (const auto& err : caddy_->ApplyRoutesOn("lab", d.Instance, upserts, d.Orphans))
        EXPECT_FALSE(err) << err.text();
    }
    return written;
  }
  // The answer through one instance's own listener.
  std::string answerVia(const RouteRecord& r, const std::string& address) {
    auto [res, err] = lab_.fetchFrom(r.Domain, "127.0.0.1", "", address);
    return err ? err.text() : std::to_string(res.status) + " " + res.body;
  }
};

// b misses the policy put on a name while it reboots, and serves the name open once back; the next
// convergence finds it by content and writes b alone.
TEST_F(RealCaddyInstancesConvergence, APolicyMissedByAnInstanceIsPutOnItAndTheOtherIsNotWritten) {
  RouteRecord open = guest(1, upstream_.port());
  ASSERT_TRUE(converge({open}).size() == 2u);
  b_->stop();
  RouteRecord guarded = open;
  guarded.Access = "office";
  auto errs = caddy_->ApplyRoutes("lab", {guarded}, {});
  EXPECT_EQ(errs.at(0).text(), "");
  b_ = startInstance("b", "127.0.0.3", R"(["127.0.0.3:443"])");
  ASSERT_TRUE(b_);
  for (const auto& client : clients_) ASSERT_EQ(client->WaitForCert("lab", open.Domain, 30s).text(), "");
  EXPECT_EQ(answerVia(open, "127.0.0.2"), "403 ");
  EXPECT_EQ(answerVia(open, "127.0.0.3"), "200 upstream says hi");

  auto drift = caddy_->Drift("lab", {guarded});
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_TRUE(drift[0].Clean());
  ASSERT_EQ(drift[1].Differs.size(), 1u);
  EXPECT_EQ(drift[1].Differs[0].What, open.Domain + " access none, recorded office");
  EXPECT_TRUE(drift[1].Differs[0].OpensAccess);

  auto configOfA = [&] {
    return clients_[0]->doJSON("GET", a_->adminURL() + "/config/", std::nullopt).value.body;
  };
  const std::string before = configOfA();
  EXPECT_EQ(converge({guarded}), std::vector<std::string>{b_->adminURL()});
  ASSERT_EQ(clients_[1]->WaitForCert("lab", open.Domain, 30s).text(), "");
  EXPECT_EQ(answerVia(open, "127.0.0.3"), "403 ");
  EXPECT_EQ(configOfA(), before);
  EXPECT_TRUE(converge({guarded}).empty());
}

// b misses a removal; another guest then takes the name, which b cannot take while it holds the old
// one. The convergence takes the stale objects out of b in the same change as it puts the new ones
// in, and the entry settles.
TEST_F(RealCaddyInstancesConvergence, ARemovalMissedByAnInstanceIsDoneThereWhenTheNameIsTakenAgain) {
  testing::FakeHttpServer second{
      [](const testing::RecordedRequest&) { return testing::FakeReply::Status(200, "the new guest"); }};
  const RouteRecord old = guest(1, upstream_.port());
  ASSERT_EQ(converge({old}).size(), 2u);
  b_->stop();
  EXPECT_EQ(caddy_->ApplyRoutes("lab", {}, {old}).at(0).text(), "");
  b_ = startInstance("b", "127.0.0.3", R"(["127.0.0.3:443"])");
  ASSERT_TRUE(b_);
  RouteRecord taken = guest(2, second.port());
  taken.Domain = old.Domain;
  caddy_->ApplyRoutes("lab", {taken}, {});

  auto drift = caddy_->Drift("lab", {taken});
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_TRUE(drift[0].Clean());
  ASSERT_EQ(drift[1].Orphans.size(), 1u);
  EXPECT_EQ(drift[1].Orphans[0].RouteID, old.RouteID);

  EXPECT_EQ(converge({taken}), std::vector<std::string>{b_->adminURL()});
  // Each instance loaded a new policy for the name: each serves it again once it took it up.
  for (const auto& client : clients_) ASSERT_EQ(client->WaitForCert("lab", taken.Domain, 30s).text(), "");
  EXPECT_EQ(answerVia(taken, "127.0.0.2"), "200 the new guest");
  EXPECT_EQ(answerVia(taken, "127.0.0.3"), "200 the new guest");
  EXPECT_TRUE(converge({taken}).empty());
}

}  // namespace
}  // namespace tolvin