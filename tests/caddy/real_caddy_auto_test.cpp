// Automatic mode against a real Caddy 2.6.2: a tagged guest is published, healed after its route
// is lost, and removed once untagged; each pass's Caddy work is one configuration change.

#include <gtest/gtest.h>

#include <iostream>

#include "auto/engine_publisher.hpp"
#include "auto/managed_file.hpp"
#include "auto/reconciler.hpp"
#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "engine/engine.hpp"
#include "fakes/fakes.hpp"
#include "state/state_store.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

class Listing final : public autopub::GuestSource {
 public:
  Result<std::vector<autopub::ListedGuest>> ListGuests(const std::string&) override {
    std::lock_guard lock(mu);
    return {guests, {}};
  }
  Result<autopub::GuestFacts> ReadGuest(const std::string&, const std::string&, const std::string&,
                                        std::int64_t vmid) override {
    std::lock_guard lock(mu);
    return {facts.at(vmid), {}};
  }
  std::mutex mu;
  std::vector<autopub::ListedGuest> guests;
  std::map<std::int64_t, autopub::GuestFacts> facts;
};

class CaddyObjects final : public autopub::CaddyView {
 public:
  explicit CaddyObjects(std::shared_ptr<CaddyClient> c) : caddy_(std::move(c)) {}
  std::vector<InstanceDrift> Drift(const std::string& node,
                                   const std::vector<RouteRecord>& records) override {
    return caddy_->Drift(node, records);
  }

 private:
  std::shared_ptr<CaddyClient> caddy_;
};

class RealCaddyAuto : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    ASSERT_TRUE(lab_.start(lab::CaddyLab::Node::kEmpty, &why)) << why;
    caddy_ = NewCaddyClient({{"pve1", lab_.adminURL()}}, CaddySettings{.ACMEURL = lab_.acmeURL(),
                                                                       .CARoots = lab_.rootsFile(),
                                                                       .Listen = ":443",
                                                                       .Timeout = 10s,
                                                                       .CertSettle = 2s});
    NodeConfig pve1;
    pve1.Subnet = "127.0.0";
    auto engine = NewEngine(std::make_shared<fakes::FakeFinder>(nullptr), hosts_, caddy_,
                            NewStateStore(lab_.dir() + "/routes.json"), {{"pve1", pve1}}, ".test",
                            EngineSettings{.DnsmasqDir = lab_.dir(),
                                           .CaddyFile = lab_.dir() + "/caddy.conf",
                                           .VMIDBase = 100,
                                           .CertSettle = 2s});
    autopub::ReconcilerSettings settings;
    settings.Decision.Nodes = {{"pve1", pve1}};
    settings.Decision.Publication = engine->publicationSettings();
    settings.Decision.RemoveAfter = Duration(0);
    reconciler_ = std::make_unique<autopub::Reconciler>(
        listing_, std::make_shared<CaddyObjects>(caddy_), std::make_shared<autopub::EnginePublisher>(engine),
        std::make_shared<autopub::ManagedFile>(lab_.dir() + "/auto.json",
                                               std::make_shared<PosixFileSystem>()),
        settings);
  }

  void TearDown() override {
    if (HasFailure() && reconciler_) {
      std::cerr << "--- node log\n" << lab_.node().logTail();
    }
  }

  // Runs a pass and gives its lines as "action vmid".
  std::vector<std::string> pass() {
    auto [report, err] = reconciler_->RunPass();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(report.Outcome, "ok") << report.Error;
    std::vector<std::string> out;
    for (const auto& c : report.Applied) out.push_back(sprintf("%s %d", c.Action, c.VMID));
    return out;
  }

  void expectServed(bool served) {
    lab::Census c = lab::census(lab_.config());
    const std::map<std::string, int> one = {{"proxy-101-pve1", 1}}, policy = {{"tls-101-pve1", 1}}, none;
    EXPECT_EQ(c.routes, served ? one : none) << lab_.config();
    EXPECT_EQ(c.policies, served ? policy : none) << lab_.config();
    if (!served) return;
    auto [res, err] = lab_.fetch(lab::guestDomain(1));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.body, "upstream says hi");
  }

  lab::CaddyLab lab_;
  std::shared_ptr<CaddyClient> caddy_;
  std::shared_ptr<fakes::FakeHosts> hosts_ = std::make_shared<fakes::FakeHosts>(nullptr);
  std::shared_ptr<Listing> listing_ = std::make_shared<Listing>();
  std::unique_ptr<autopub::Reconciler> reconciler_;
};

TEST_F(RealCaddyAuto, PublishHealRemove) {
  testing::FakeHttpServer upstream(
      [](const testing::RecordedRequest&) { return testing::FakeReply::Status(200, "upstream says hi"); },
      testing::FakeHttpServerOptions{.host = "127.0.0.1"});
  {
    std::lock_guard lock(listing_->mu);
    listing_->guests = {{"tolvin", "lxc", 101, "guest1", "running", "publish;port-x", "", false, ""},
                        {"tolvin", "lxc", 150, "other", "running", "", "", false, ""}};
    listing_->facts[101] = {"bc:24:11:00:01:01", false, std::to_string(upstream.port()), "http",
                            std::nullopt};
  }
  EXPECT_EQ(pass(), std::vector<std::string>{"publish 101"});
  expectServed(true);
  EXPECT_TRUE(pass().empty());

  // Caddy loses the guest's objects: the next pass puts them back.
  ASSERT_FALSE(caddy_->DeleteRouteAndTLS("pve1", "proxy-101-pve1", "tls-101-pve1"));
  expectServed(false);
  EXPECT_EQ(pass(), std::vector<std::string>{"restore 101"});
  expectServed(true);

  // The tag goes: with no grace period the next pass removes the guest entirely.
  {
    std::lock_guard lock(listing_->mu);
    listing_->guests[0].Tags = "port-x";
  }
  EXPECT_EQ(pass(), std::vector<std::string>{"remove 101"});
  expectServed(false);
  EXPECT_TRUE(hosts_->hosts.empty());
  EXPECT_TRUE(pass().empty());
}

}  // namespace
}  // namespace tolvin
