// Operations that meet on one node's real Caddy 2.6.2 at the same time: the engine over the real
// Caddy client, a real state store, and in-memory stand-ins for the guest finder and the host.
// Caddy restarts after every provisioning and replay, under a supervisor, with --resume.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "common/http_client.hpp"
#include "engine/engine.hpp"
#include "fakes/fakes.hpp"
#include "state/route_record_json.hpp"
#include "state/state_store.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

// Guest n: VMID 100 + n, MAC m<n>, published as guest<n>.tolvin.test, upstream on 127.0.0.<n>.
struct Guest {
  int n;
  std::string mac() const { return sprintf("m%d", n); }
  std::string domain() const { return lab::guestDomain(n); }
  std::string ip() const { return sprintf("127.0.0.%d", n); }
  std::string routeID() const { return sprintf("proxy-%d-pve1", 100 + n); }
  std::string tlsID() const { return sprintf("tls-%d-pve1", 100 + n); }
  std::string success() const { return "Успех! " + domain() + " -> " + ip(); }
};

class RealCaddyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    ASSERT_TRUE(lab_.start(lab::CaddyLab::Node::kEmpty, &why)) << why;
    CaddySettings caddySettings{.ACMEURL = lab_.acmeURL(),
                                .CARoots = lab_.rootsFile(),
                                .Listen = ":443",
                                .Timeout = 10s,
                                .CertSettle = 2s,
                                .RestartAfterChange = restartAfterChange_};
    caddySettings.Access = access_;
    auto caddy = NewCaddyClient({{"pve1", lab_.adminURL()}}, caddySettings);
    state_ = NewStateStore(lab_.dir() + "/routes.json");
    NodeConfig pve1;
    pve1.Subnet = "127.0.0";
    EngineSettings settings{
        .DnsmasqDir = lab_.dir(), .CaddyFile = lab_.dir() + "/caddy.conf", .VMIDBase = 100, .CertSettle = 2s};
    for (const auto& [name, policy] : access_) settings.AccessPolicies.insert(name);
    engine_ = NewEngine(finder_, hosts_, std::move(caddy), state_, {{"pve1", pve1}}, ".test", settings);
  }

  void TearDown() override {
    if (HasFailure() && engine_) {
      std::cerr << "--- node log\n"
                << lab_.node().logTail() << "--- authority log\n"
                << lab_.authority().logTail();
    }
  }

  // A stopped guest of node pve1 with an upstream of its own.
  void addGuest(const Guest& g) {
    upstreams_.push_back(std::make_unique<testing::FakeHttpServer>(
        [](const testing::RecordedRequest&) { return testing::FakeReply::Status(200, "upstream says hi"); },
        testing::FakeHttpServerOptions{.host = g.ip()}));
    ContainerInfo info;
    info.NodeKey = "pve1";
    info.RealNode = "tolvin";
    info.VMID = 100 + g.n;
    info.Name = sprintf("guest%d", g.n);
    info.Status = "stopped";
    info.Port = std::to_string(upstreams_.back()->port());
    std::lock_guard lock(finder_->mu);
    finder_->guests.emplace_back(g.mac(), info);
    ports_[g.n] = info.Port;
  }

  // The operator's message, or the error's text when the provisioning failed.
  std::string provision(const Guest& g) {
    auto [msg, err] = engine_->Provision(g.mac(), false);
    return err ? "error: " + err.text() : msg;
  }

  // Runs the jobs at once and waits for all of them (each ends within its own time limits).
  static void together(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::future<void>> running;
    for (const auto& job : jobs) running.push_back(std::async(std::launch::async, job));
    for (auto& f : running) ASSERT_EQ(f.wait_for(180s), std::future_status::ready);
  }

  // Caddy holds exactly one route and one policy per published guest, each is served over HTTPS,
  // and the state file records exactly them.
  void expectPublished(const std::vector<Guest>& gs) {
    lab::Census c = lab::census(lab_.config());
    std::map<std::string, int> routes, policies;
    for (const auto& g : gs) routes[g.routeID()] = 1, policies[g.tlsID()] = 1;
    EXPECT_EQ(c.routes, routes) << lab_.config();
    EXPECT_EQ(c.policies, policies) << lab_.config();

    for (const auto& g : gs) {
      auto [res, err] = lab_.fetch(g.domain());
      ASSERT_FALSE(err) << g.domain() << ": " << err.text();
      EXPECT_EQ(res.status, 200) << g.domain();
      EXPECT_EQ(res.body, "upstream says hi") << g.domain();
    }

    auto [records, err] = state_->Load();
    ASSERT_FALSE(err) << err.text();
    std::vector<RouteRecord> want;
    for (const auto& g : gs) {
      want.push_back({g.domain(), g.ip(), ports_[g.n], "http", g.routeID(), g.tlsID(), "pve1", ""});
    }
    for (auto& r : records) r.UpdatedAt.clear();
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.RouteID < b.RouteID; });
    EXPECT_EQ(records, want);
  }

  bool restartAfterChange_ = true;
  AccessPolicies access_;
  lab::CaddyLab lab_;
  std::shared_ptr<fakes::FakeFinder> finder_ = std::make_shared<fakes::FakeFinder>(nullptr);
  std::shared_ptr<fakes::FakeHosts> hosts_ = std::make_shared<fakes::FakeHosts>(nullptr);
  std::shared_ptr<StateStore> state_;
  std::shared_ptr<Engine> engine_;
  std::vector<std::unique_ptr<testing::FakeHttpServer>> upstreams_;
  std::map<int, std::string> ports_;
};

TEST_F(RealCaddyEngine, TwoDevicesAtOnceOnOneNode) {
  Guest a{1}, b{2};
  addGuest(a);
  addGuest(b);
  together({[&] { EXPECT_EQ(provision(a), a.success()); }, [&] { EXPECT_EQ(provision(b), b.success()); }});
  expectPublished({a, b});
}

TEST_F(RealCaddyEngine, TheSameDeviceTwiceAtOnce) {
  Guest a{3};
  addGuest(a);
  together({[&] { EXPECT_EQ(provision(a), a.success()); }, [&] { EXPECT_EQ(provision(a), a.success()); }});
  expectPublished({a});
}

TEST_F(RealCaddyEngine, DeprovisionRightAfterAndDuringAProvision) {
  Guest gone{4}, stays{5}, also{6}, late{7};
  for (const auto& g : {gone, stays, also, late}) addGuest(g);
  ASSERT_EQ(provision(gone), gone.success());
  ASSERT_EQ(provision(also), also.success());
  // The moment a provisioning answers, its restart is over: the removal meets a Caddy that answers.
  ASSERT_EQ(provision(stays), stays.success());
  EXPECT_EQ(engine_->Deprovision(gone.mac()).text(), "");
  // A removal sent while another guest's provisioning runs waits for that node's turn.
  together({[&] { EXPECT_EQ(provision(late), late.success()); },
            [&] {
              std::this_thread::sleep_for(300ms);
              EXPECT_EQ(engine_->Deprovision(also.mac()).text(), "");
            }});
  expectPublished({stays, late});
}

TEST_F(RealCaddyEngine, ReplayWhileAProvisioningRunsOnTheSameNode) {
  Guest a{8}, b{9}, c{10};
  for (const auto& g : {a, b, c}) addGuest(g);
  ASSERT_EQ(provision(a), a.success());
  ASSERT_EQ(provision(b), b.success());
  together({[&] { EXPECT_EQ(provision(c), c.success()); },
            [&] {
              std::this_thread::sleep_for(300ms);
              auto [out, err] = engine_->ReplayCaddy();
              EXPECT_FALSE(err);
              EXPECT_GE(out.count, 2);
              EXPECT_TRUE(out.errors.empty()) << out.errors.front();
            }});
  expectPublished({a, b, c});
}

// A node that lost its configuration (its certificates stay in its storage) gets 1 000 recorded
// routes back in one change, then the same 1 000 over a node that holds them all.
TEST_F(RealCaddyEngine, ReplayOfAThousandRoutes) {
  std::vector<RouteRecord> records;
  for (int i = 0; i < 999; ++i) {
    records.push_back({sprintf("r%d.tolvin.test", i), "127.0.0.1", "9", "http",
                       sprintf("proxy-%d-pve1", 1000 + i), sprintf("tls-%d-pve1", 1000 + i), "pve1",
                       "2025-03-01T14:05:09+03:00"});
  }
  std::ofstream(lab_.dir() + "/routes.json") << json::encodeIndented(records);
  // The last record, the node's probe: a guest whose certificate the node has issued.
  Guest g{14};
  addGuest(g);
  ASSERT_EQ(provision(g), g.success());
  HttpClient admin;
  auto [gone, err] = admin.send(HttpRequest{"DELETE", lab_.adminURL() + "/config/apps", {}, std::nullopt});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(gone.status, 200) << gone.body;

  for (const char* node : {"empty", "full"}) {
    SCOPED_TRACE(node);
    const auto t0 = std::chrono::steady_clock::now();
    auto [out, replayErr] = engine_->ReplayCaddy();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(replayErr) << replayErr.text();
    EXPECT_EQ(out.count, 1000);
    EXPECT_TRUE(out.errors.empty()) << out.errors.front();
    std::cout << "replay of 1000 routes into the " << node
              << " node: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    ASSERT_TRUE(lab_.node().waitReady());
    lab::Census c = lab::census(lab_.config());
    EXPECT_EQ(c.routes.size(), 1000u);
    EXPECT_EQ(c.policies.size(), 1000u);
    std::size_t copies = 0;
    for (const auto& [id, n] : c.routes) copies += n;
    for (const auto& [id, n] : c.policies) copies += n;
    EXPECT_EQ(copies, 2000u);
  }
  auto [res, fetchErr] = lab_.fetch(g.domain());
  ASSERT_FALSE(fetchErr) << fetchErr.text();
  EXPECT_EQ(res.body, "upstream says hi");
}

class RealCaddyEngineWithAccess : public RealCaddyEngine {
 protected:
  RealCaddyEngineWithAccess() { access_["office"] = {{"127.0.0.1/32"}, {}}; }
};

TEST_F(RealCaddyEngineWithAccess, AGuestWithSeveralNamesBehindAPolicy) {
  Guest g{15};
  addGuest(g);
  // Two more services of the same guest, on ports of their own, answering apart.
  std::vector<std::unique_ptr<testing::FakeHttpServer>> services;
  for (const char* body : {"admin says hi", "api says hi"}) {
    services.push_back(std::make_unique<testing::FakeHttpServer>(
        [body](const testing::RecordedRequest&) { return testing::FakeReply::Status(200, body); },
        testing::FakeHttpServerOptions{.host = g.ip()}));
  }
  // guest16 and guest17 are names of the lab's hosts file: the extra routes' names.
  auto tag = [&](const char* name, std::size_t i) {
    return sprintf("route.%s.%d", name, services[i]->port());
  };
  {
    std::lock_guard lock(finder_->mu);
    finder_->guests.back().second.Tags = {"access-office", tag("guest16", 0), tag("guest17", 1)};
  }
  ASSERT_EQ(provision(g), g.success());
  lab::Census c = lab::census(lab_.config());
  EXPECT_EQ(c.routes,
            (std::map<std::string, int>{
                {"proxy-115-pve1", 1}, {"proxy-115.guest16.pve1", 1}, {"proxy-115.guest17.pve1", 1}}))
      << lab_.config();
  EXPECT_EQ(c.policies.size(), 3u);
  struct Case {
    std::string domain, source, body;
    long status;
  };
  const std::vector<Case> cases = {
      {g.domain(), "127.0.0.1", "upstream says hi", 200},
      {lab::guestDomain(16), "127.0.0.1", "admin says hi", 200},
      {lab::guestDomain(17), "127.0.0.1", "api says hi", 200},
      {g.domain(), "127.0.0.3", "", 403},
      {lab::guestDomain(16), "127.0.0.3", "", 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.domain + " from " + k.source);
    auto [res, err] = lab_.fetchFrom(k.domain, k.source);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(res.body, k.body);
    }
  }
  auto [records, loadErr] = state_->Load();
  ASSERT_FALSE(loadErr) << loadErr.text();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) EXPECT_EQ(r.Access, "office") << r.RouteID;

  // One name's tag gone: provisioning again removes its route, policy and record.
  {
    std::lock_guard lock(finder_->mu);
    finder_->guests.back().second.Tags = {"access-office", tag("guest16", 0)};
  }
  ASSERT_EQ(provision(g), g.success());
  c = lab::census(lab_.config());
  EXPECT_EQ(c.routes, (std::map<std::string, int>{{"proxy-115-pve1", 1}, {"proxy-115.guest16.pve1", 1}}));
  EXPECT_EQ(c.policies, (std::map<std::string, int>{{"tls-115-pve1", 1}, {"tls-115.guest16.pve1", 1}}));
  EXPECT_EQ(state_->Load().value.size(), 2u);

  ASSERT_EQ(engine_->Deprovision(g.mac()).text(), "");
  c = lab::census(lab_.config());
  EXPECT_TRUE(c.routes.empty()) << lab_.config();
  EXPECT_TRUE(c.policies.empty()) << lab_.config();
  EXPECT_TRUE(state_->Load().value.empty());
}

class RealCaddyEngineWithoutRestart : public RealCaddyEngine {
 protected:
  RealCaddyEngineWithoutRestart() { restartAfterChange_ = false; }
};

// Without the stop after each change, publishing guests costs a published one not a single request.
TEST_F(RealCaddyEngineWithoutRestart, OtherGuestsOfTheNodeMissNoRequest) {
  Guest served{11}, b{12}, c{13};
  for (const auto& g : {served, b, c}) addGuest(g);
  ASSERT_EQ(provision(served), served.success());

  std::atomic<bool> done{false};
  int probes = 0, failed = 0;
  // What the main thread is doing, for the failure's text.
  std::atomic<int> phase{0};
  const char* const phases[] = {"provisioning b", "provisioning c", "replaying"};
  std::vector<std::string> failures;
  // The probe is a visitor's browser: it keeps its connection, and a GET that meets a connection
  // Caddy is closing is sent once more at once on a new one. Caddy loads every change beside the
  // running configuration and closes idle connections (HTTP/2: a GOAWAY, which libcurl 7.88 reports
  // as an error where browsers send again). A Caddy that is down fails the second try too.
  int retried = 0;
  std::thread probe([&] {
    HttpClient https(HttpClientOptions{.timeout = 5s, .caFile = lab_.rootsFile(), .proxyFromEnv = false});
    while (!done) {
      auto get = [&] {
        return https.send(HttpRequest{"GET", "https://" + served.domain() + "/", {}, std::nullopt});
      };
      Result<HttpResponse> answer = get();
      if (answer.err) {
        ++retried;
        answer = get();
      }
      const auto& [res, err] = answer;
      ++probes;
      if (err || res.status != 200) {
        ++failed;
        failures.push_back(std::string(phases[phase.load()]) + ": " +
                           (err ? err.text() : std::to_string(res.status) + " " + res.body));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(provision(b), b.success());
  phase = 1;
  EXPECT_EQ(provision(c), c.success());
  phase = 2;
  auto [out, err] = engine_->ReplayCaddy();
  EXPECT_EQ(out.count, 3);
  EXPECT_TRUE(out.errors.empty());
  done = true;
  probe.join();
  EXPECT_GT(probes, 10);
  EXPECT_EQ(failed, 0) << "of " << probes << ": " << (failures.empty() ? "" : failures.front());
  std::cout << "probes " << probes << ", sent again after a closed connection " << retried << "\n";
  EXPECT_EQ(lab_.node().restarts(), 0);
  expectPublished({served, b, c});
}

}  // namespace
}  // namespace tolvin
