// The reconciler over fakes: what a pass applies, that a second pass changes (and writes) nothing,
// its safety on a failed listing, and its loop's concurrency and shutdown.

#include "auto/reconciler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "auto/engine_publisher.hpp"
#include "fakes/fakes.hpp"
#include "fakes/log_capture.hpp"

namespace tolvin::autopub {
namespace {

using std::chrono::seconds;

// Listings and configurations from memory; counts its requests.
class FakeSource final : public GuestSource {
 public:
  Result<std::vector<ListedGuest>> ListGuests(const std::string& nodeKey) override {
    std::lock_guard lock(mu);
    ++listings;
    if (nodeKey == throwOn) throw std::runtime_error("listing of " + nodeKey + " blew up");
    if (listErr) return {{}, listErr};
    return {guests[nodeKey], {}};
  }
  Result<GuestFacts> ReadGuest(const std::string& nodeKey, const std::string&, const std::string&,
                               std::int64_t vmid) override {
    std::lock_guard lock(mu);
    ++reads;
    return {facts[{nodeKey, vmid}], {}};
  }

  std::mutex mu;
  std::map<std::string, std::vector<ListedGuest>> guests;
  std::map<GuestKey, GuestFacts> facts;
  Error listErr;
  std::string throwOn;  // the node key whose listing throws
  int listings = 0;
  int reads = 0;
};

// A Caddy that holds exactly the recorded routes, but for those a test has it lose.
class FakeCaddy final : public CaddyView {
 public:
  explicit FakeCaddy(std::shared_ptr<fakes::FakeState> state) : state_(std::move(state)) {}
  std::vector<InstanceDrift> Drift(const std::string& node,
                                   const std::vector<RouteRecord>& records) override {
    InstanceDrift d{"http://caddy:2019", {}};
    for (const auto& r : records) {
      if (lost.count(r.RouteID)) d.Missing.push_back(r);
    }
    for (const auto& r : strays) {
      if (r.Node == node) d.Orphans.push_back(r);
    }
    return {d};
  }
  std::vector<RouteRecord> strays;  // objects it holds that no record names
  std::set<std::string> lost;

 private:
  std::shared_ptr<fakes::FakeState> state_;
};

class MemoryStore final : public ManagedStore {
 public:
  explicit MemoryStore(std::shared_ptr<fakes::CallLog> log) : log_(std::move(log)) {}
  Result<AutoState> Load() override { return {stored, {}}; }
  Error Save(const AutoState& s) override {
    stored = s;
    return log_->record("SaveManaged", {std::to_string(s.Guests.size())});
  }
  AutoState stored;

 private:
  std::shared_ptr<fakes::CallLog> log_;
};

class ReconcilerTest : public ::testing::Test {
 protected:
  ReconcilerTest() {
    NodeConfig node;
    node.Subnet = "10.1.7";
    settings.Decision.Nodes = {{"pve1", node}};
    settings.Decision.Publication = {"/d", "/d/caddy.conf", 98, ".lan"};
    settings.Interval = std::chrono::milliseconds(1);
    engineSettings.NodesAtOnce = 1;
    source->guests["pve1"] = {{"pve1", "lxc", 200, "other", "running", "", "", false, ""}};
  }

  void tag(std::int64_t vmid, const std::string& name) {
    source->guests["pve1"].push_back(
        {"pve1", "lxc", vmid, name, "running", "publish;port-80", "", false, ""});
    source->facts[{"pve1", vmid}] = {sprintf("aa:00:00:00:00:%02d", vmid % 100), false, "80", "http",
                                     std::nullopt};
  }

  std::unique_ptr<Reconciler> reconciler() {
    auto engine = NewEngine(std::make_shared<fakes::FakeFinder>(log), hosts, routes, state,
                            settings.Decision.Nodes, ".lan", engineSettings);
    return std::make_unique<Reconciler>(source, caddy, std::make_shared<EnginePublisher>(engine), store,
                                        settings, nullptr, [this] { return now; });
  }

  // The calls that change something anywhere (the state's and the host's reads left out).
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : log->calls()) {
      if (c != "Load()" && c != "GetHosts()") out.push_back(c);
    }
    return out;
  }

  fakes::LogCapture logs;
  TimePoint now = TimePoint(seconds(1'800'000'000));
  std::shared_ptr<fakes::CallLog> log = std::make_shared<fakes::CallLog>();
  std::shared_ptr<fakes::FakeHosts> hosts = std::make_shared<fakes::FakeHosts>(log);
  std::shared_ptr<fakes::FakeRoutes> routes = std::make_shared<fakes::FakeRoutes>(log);
  std::shared_ptr<fakes::FakeState> state = std::make_shared<fakes::FakeState>(log);
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeCaddy> caddy = std::make_shared<FakeCaddy>(state);
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>(log);
  ReconcilerSettings settings;
  EngineSettings engineSettings;
};

TEST_F(ReconcilerTest, APassAppliesThePlanAndASecondChangesAndWritesNothing) {
  tag(110, "web");
  auto r = reconciler();
  auto [plan, planErr] = r->GetPlan();
  ASSERT_FALSE(planErr);
  EXPECT_TRUE(writes().empty());

  auto [report, err] = r->RunPass();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(report.Outcome, "ok") << report.Error;
  EXPECT_EQ(report.Applied, plan.Changes);
  EXPECT_EQ(writes(), (std::vector<std::string>{
                          "AddHost(aa:00:00:00:00:10, 10.1.7.12, web, /d/pve1x07.conf)",
                          "ApplyRoutes(pve1, +proxy-110-pve1)",
                          "WaitForCerts(pve1, web.pve1.lan, 30s)",
                          "RestartCaddy(pve1, proxy-110-pve1)",
                          "Upsert(proxy-110-pve1, web.pve1.lan, 10.1.7.12, 80, http, tls-110-pve1, pve1, )",
                          "Reload()",
                          "SaveManaged(1)",
                      }));
  const int reads = source->reads;

  log->clear();
  auto [second, secondErr] = r->RunPass();
  ASSERT_FALSE(secondErr);
  EXPECT_EQ(second.Outcome, "ok");
  EXPECT_TRUE(second.Applied.empty());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(source->reads, reads) << "no configuration read for an unchanged listing";
  EXPECT_EQ(source->listings, 3);

  // Caddy loses the route: the next pass restores it, and only it, on the instance that lacks it.
  caddy->lost = {"proxy-110-pve1"};
  r->RunPass();
  EXPECT_EQ(writes(), (std::vector<std::string>{"ApplyRoutesOn(pve1, http://caddy:2019, +proxy-110-pve1)",
                                                "WaitForCerts(pve1, web.pve1.lan, 30s)",
                                                "RestartCaddy(pve1, proxy-110-pve1)"}));
}

// An entry's last guest was removed while an instance was away: with no record left on the entry,
// its Caddy is still read, and what the instance kept goes from it.
TEST_F(ReconcilerTest, AnEntryWithNoRecordLeftIsStillReadForWhatAnInstanceKept) {
  settings.Decision.Nodes["pve1"].CaddyURLs = {"http://caddy:2019"};
  caddy->strays = {{"old.pve1.lan", "10.1.7.20", "80", "http", "proxy-120-pve1", "tls-120-pve1", "pve1", ""}};
  auto r = reconciler();
  auto [report, err] = r->RunPass();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(report.Outcome, "ok") << report.Error;
  EXPECT_EQ(writes(), (std::vector<std::string>{"ApplyRoutesOn(pve1, http://caddy:2019, -proxy-120-pve1)",
                                                "RestartCaddy(pve1, )", "SaveManaged(0)"}));
}

TEST_F(ReconcilerTest, AFailedListingRemovesNothingAndTheGuestGoesAfterItsGrace) {
  tag(110, "web");
  auto r = reconciler();
  r->RunPass();
  source->guests["pve1"].pop_back();
  source->listErr = Error::New("pve GET /cluster/resources: HTTP 500");
  now += seconds(1000);
  log->clear();
  auto [failed, err] = r->RunPass();
  ASSERT_FALSE(err);
  EXPECT_EQ(failed.Outcome, "failed");
  EXPECT_EQ(failed.Error, "pve1: pve GET /cluster/resources: HTTP 500");
  EXPECT_TRUE(writes().empty());

  source->listErr = {};
  r->RunPass();
  EXPECT_EQ(writes(), std::vector<std::string>{"SaveManaged(1)"})
      << "the grace period starts with the first good listing, and is kept";
  log->clear();
  now += seconds(300);
  auto [removed, removeErr] = r->RunPass();
  ASSERT_FALSE(removeErr);
  ASSERT_EQ(removed.Applied.size(), 1u);
  EXPECT_EQ(removed.Applied[0].Action, "remove");
  EXPECT_EQ(writes(),
            (std::vector<std::string>{
                "ApplyRoutes(pve1, -proxy-110-pve1)", "RestartCaddy(pve1, )", "Remove(proxy-110-pve1)",
                "DeleteHost(aa:00:00:00:00:10, /d/pve1x07.conf)", "Reload()", "SaveManaged(0)"}));
}

TEST_F(ReconcilerTest, AListingThatThrowsReachesTheCallerAndThePoolStaysUsable) {
  // Enough node entries that the listings run on the kept helpers beside the pass's thread.
  for (const char* key : {"pve2", "pve3", "pve4"})
    settings.Decision.Nodes[key] = settings.Decision.Nodes["pve1"];
  tag(110, "web");
  auto r = reconciler();
  for (const char* key : {"pve1", "pve3"}) {
    SCOPED_TRACE(key);
    source->throwOn = key;
    auto [report, err] = r->RunPass();
    EXPECT_EQ(err.text(), sprintf("pass failed: listing of %s blew up", key));
    EXPECT_EQ(r->GetStatus().Last->Outcome, "failed");
  }
  source->throwOn.clear();
  auto [report, err] = r->RunPass();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(report.Outcome, "ok");
}

// A pass that throws keeps the managed set: the guest it published is still removed once untagged.
TEST_F(ReconcilerTest, APassThatThrowsForgetsNoManagedGuest) {
  tag(110, "web");
  auto r = reconciler();
  r->RunPass();
  source->throwOn = "pve1";
  EXPECT_TRUE(r->RunPass().err);
  EXPECT_TRUE(r->GetPlan().err);
  source->throwOn.clear();
  source->guests["pve1"].pop_back();
  r->RunPass();
  now += seconds(300);
  log->clear();
  auto [report, err] = r->RunPass();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(report.Applied.size(), 1u);
  EXPECT_EQ(report.Applied[0].Action, "remove");
  EXPECT_EQ(store->stored.Guests.size(), 0u);
}

TEST_F(ReconcilerTest, HeldRemovalsAreLoggedOnce) {
  settings.Decision.MaxRemovals = 0;
  settings.Decision.RemoveAfter = Duration(0);
  tag(110, "web");
  auto r = reconciler();
  r->RunPass();
  source->guests["pve1"].pop_back();
  logs.clear();
  auto [report, err] = r->RunPass();
  ASSERT_FALSE(err);
  ASSERT_EQ(report.Applied.size(), 1u);
  EXPECT_EQ(report.Applied[0].Action, "hold");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{std::string("time=") + fakes::LogCapture::kTime +
                                      " level=WARN msg=\"auto removals held back\" count=1 max=0"}));
}

// Removals count over an hour; the operator's release lets those held go once; a restart keeps
// each guest's grace period.
TEST_F(ReconcilerTest, RemovalsCountOverAnHourAndAReleaseLetsTheHeldOnesGo) {
  settings.Decision.MaxRemovals = 1;
  for (std::int64_t v : {110, 111, 112}) tag(v, sprintf("g%d", v));
  auto r = reconciler();
  r->RunPass();
  source->guests["pve1"].pop_back();  // 112 and 111 gone
  source->guests["pve1"].pop_back();
  r->RunPass();
  ASSERT_TRUE(store->stored.Guests.at(2).AbsentSince.has_value()) << "saved as soon as the guest is gone";

  // A restart: the grace period goes on from the stored time.
  r = reconciler();
  now += seconds(300);
  auto [first, err] = r->RunPass();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(first.Applied.size(), 2u);
  EXPECT_EQ(first.Applied[0].Action, "hold") << "two removals due, one allowed";
  EXPECT_EQ(r->Release(), 2);
  auto [released, releasedErr] = r->RunPass();
  ASSERT_FALSE(releasedErr);
  ASSERT_EQ(released.Applied.size(), 2u);
  EXPECT_EQ(released.Applied[0].Action, "remove");
  EXPECT_EQ(released.Applied[1].Action, "remove");
  EXPECT_EQ(r->Release(), 0) << "approved once";

  // Within the hour, a further removal is held; after it, it goes.
  source->guests["pve1"].pop_back();
  r->RunPass();
  now += seconds(300);
  EXPECT_EQ(r->RunPass().value.Applied.at(0).Action, "hold");
  now += seconds(3600);
  EXPECT_EQ(r->RunPass().value.Applied.at(0).Action, "remove");
}

// The removals of the hour and an approval outlive the process: a new reconciler over the same
// store holds what the old one would have held, and removes what was approved.
TEST_F(ReconcilerTest, TheSafetyStateSurvivesARestart) {
  settings.Decision.MaxRemovals = 1;
  settings.Decision.RemoveAfter = Duration(0);
  for (std::int64_t v : {110, 111}) tag(v, sprintf("g%d", v));
  reconciler()->RunPass();
  source->guests["pve1"].pop_back();  // 111 gone
  EXPECT_EQ(reconciler()->RunPass().value.Applied.at(0).Action, "remove");

  source->guests["pve1"].pop_back();  // 110 gone
  now += seconds(600);
  auto r = reconciler();
  EXPECT_EQ(r->RunPass().value.Applied.at(0).Action, "hold") << "one removal in the last hour already";
  EXPECT_EQ(r->Release(), 1);
  log->clear();
  EXPECT_EQ(reconciler()->RunPass().value.Applied.at(0).Action, "remove") << "approved before the restart";
  EXPECT_TRUE(store->stored.Safety.Approvals.empty());
  EXPECT_EQ(recentRemovals(store->stored.Safety, now), 2);
}

// A Caddy that loses its configuration on every restart: one restore, then restores are held
// until it holds the routes again.
TEST_F(ReconcilerTest, NoRestoreLoopOnACaddyThatLosesItsConfiguration) {
  tag(110, "web");
  auto r = reconciler();
  r->RunPass();
  caddy->lost = {"proxy-110-pve1"};
  log->clear();
  log->failOn("RestartCaddy", ErrConfigLost);
  auto [restored, err] = r->RunPass();
  ASSERT_FALSE(err);
  EXPECT_EQ(restored.Outcome, "failed");
  EXPECT_EQ(restored.Applied.at(0).Action, "restore");

  log->clear();
  log->failOn("RestartCaddy", ErrConfigLost);
  auto [held, heldErr] = r->RunPass();
  ASSERT_FALSE(heldErr);
  ASSERT_EQ(held.Applied.size(), 1u);
  EXPECT_EQ(held.Applied[0].Action, "hold");
  EXPECT_TRUE(writes().empty());
  auto plan = r->GetPlan().value;
  ASSERT_EQ(plan.Changes.size(), 1u);
  EXPECT_EQ(plan.Changes[0].Action + " | " + plan.Changes[0].Reason,
            "hold | caddy lost its configuration on restart: run it with --resume");

  // Replayed by hand (with --resume set): nothing missing, nothing held any more.
  caddy->lost.clear();
  r->RunPass();
  caddy->lost = {"proxy-110-pve1"};
  log->clear();
  EXPECT_EQ(r->RunPass().value.Applied.at(0).Action, "restore");
}

// A pass whose listing failed saw nothing of the node's Caddy: the hold stays, and the restore with
// it.
TEST_F(ReconcilerTest, AConfigLostHoldOutlivesAPassThatCouldNotLook) {
  tag(110, "web");
  auto r = reconciler();
  r->RunPass();
  caddy->lost = {"proxy-110-pve1"};
  log->failOn("RestartCaddy", ErrConfigLost);
  r->RunPass();
  source->listErr = Error::New("pve GET /cluster/resources: HTTP 500");
  EXPECT_EQ(r->RunPass().value.Outcome, "failed");
  source->listErr = {};
  log->clear();
  auto [held, err] = r->RunPass();
  ASSERT_FALSE(err);
  ASSERT_EQ(held.Applied.size(), 1u);
  EXPECT_EQ(held.Applied[0].Action, "hold");
  EXPECT_TRUE(writes().empty());
}

// A change that fails is marked in the report.
TEST_F(ReconcilerTest, AFailedChangeSaysWhy) {
  tag(110, "web");
  log->failOn("AddHost", Error::New("host down"));
  auto [report, err] = reconciler()->RunPass();
  ASSERT_FALSE(err);
  EXPECT_EQ(report.Outcome, "failed");
  ASSERT_EQ(report.Applied.size(), 1u);
  EXPECT_EQ(report.Applied[0].Error, "add DNS host: host down");
}

// A release during the loop's pass waits for it, then wakes the loop at once (its interval is an
// hour) for the pass that removes what was held.
TEST_F(ReconcilerTest, AReleaseWaitsForThePassAndWakesTheLoop) {
  settings.Decision.MaxRemovals = 0;
  settings.Decision.RemoveAfter = Duration(0);
  tag(110, "web");
  {
    auto first = reconciler();
    first->RunPass();
  }
  source->guests["pve1"].pop_back();
  settings.Enabled = true;
  settings.Interval = std::chrono::hours(1);
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::latch held(1);
  std::atomic<int> passes{0};
  settings.BeforeApply = [&] {
    if (passes++ == 0) {
      held.count_down();
      going.wait();
    }
  };
  auto r = reconciler();
  r->Start();
  held.wait();
  auto release = std::async(std::launch::async, [&] { return r->Release(); });
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  go.set_value();
  EXPECT_EQ(release.get(), 1) << "the hold of the pass it waited for";
  // Watchdog: the loop has 30 s for the pass an hour's interval would otherwise put off.
  auto removed = [&] {
    const AutoStatus status = r->GetStatus();
    return status.Last && !status.Last->Applied.empty() && status.Last->Applied[0].Action == "remove";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!removed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r->Stop();
  ASSERT_TRUE(removed()) << "the loop slept on";
  EXPECT_TRUE(store->stored.Guests.empty());
}

// Names left for the next wave are published by the passes that follow at once, not an interval
// later; a wave of which nothing went in waits for the interval as usual.
TEST_F(ReconcilerTest, TheLoopRunsTheNextWaveAtOnce) {
  settings.Enabled = true;
  settings.Interval = std::chrono::hours(1);
  settings.Decision.NamesAtOnce = 1;
  for (std::int64_t vmid : {110, 111, 112}) tag(vmid, sprintf("g%d", vmid));
  std::atomic<int> passes{0};
  settings.BeforeApply = [&] { ++passes; };
  auto recorded = [&] {
    std::lock_guard lock(state->mu);
    return state->records.size();
  };
  {
    auto r = reconciler();
    r->Start();
    // Watchdog: the loop has 30 s for passes an hour's interval would otherwise put off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (recorded() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r->Stop();
    ASSERT_EQ(recorded(), 3u) << "the loop slept on";
    EXPECT_EQ(passes, 3);
    // Caddy is restarted once, after the last wave.
    const auto calls = log->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("RestartCaddy("); }),
              1);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RestartCaddy(pve1, proxy-112-pve1)"), calls.end());
  }

  passes = 0;
  tag(113, "g113");
  tag(114, "g114");
  log->failOn("ApplyRoutes", Error::New("caddy down"));
  auto r = reconciler();
  r->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (passes == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r->Stop();
  EXPECT_EQ(passes, 1);
}

// Restores that come back on every pass (a Caddy that keeps losing its routes) take turns in the
// waves with a new guest, and the loop runs the next wave at once only while such a guest went in.
TEST_F(ReconcilerTest, ChangesThatComeBackEveryPassDoNotRunTheLoopWithoutPause) {
  for (std::int64_t vmid : {110, 111}) tag(vmid, sprintf("g%d", vmid));
  reconciler()->RunPass();
  caddy->lost = {"proxy-110-pve1", "proxy-111-pve1"};
  tag(112, "g112");
  settings.Enabled = true;
  settings.Interval = std::chrono::hours(1);
  settings.Decision.NamesAtOnce = 1;
  std::atomic<int> passes{0};
  settings.BeforeApply = [&] { ++passes; };
  auto r = reconciler();
  r->Start();
  // Watchdog: the loop has 30 s for the passes it runs at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (passes < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r->Stop();
  EXPECT_EQ(passes, 2) << "the new guest's wave, then the one restore that had waited; then the interval";
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->records.size(), 3u);
}

TEST_F(ReconcilerTest, RunPassNeverOverlapsTheLoopsPass) {
  tag(110, "web");
  settings.Enabled = true;
  std::atomic<int> inside{0}, most{0}, entered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch firstIn(1);
  settings.BeforeApply = [&] {
    const int n = ++inside;
    most = std::max(most.load(), n);
    if (entered++ == 0) {
      firstIn.count_down();
      released.wait();
    }
    --inside;
  };
  auto r = reconciler();
  r->Start();
  firstIn.wait();
  auto now = std::async(std::launch::async, [&] { return r->RunPass(); });
  // The race opens here: RunPass would enter the pass while the loop's pass is held.
  EXPECT_EQ(now.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(now.get().err);
  r->Stop();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(entered.load(), 2);
}

TEST_F(ReconcilerTest, StopDuringPassesEndsCleanly) {
  tag(110, "web");
  settings.Enabled = true;
  auto watchdog = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      std::atomic<int> passes{0};
      settings.BeforeApply = [&] { ++passes; };
      auto r = reconciler();
      r->Start();
      std::thread other([&] { r->RunPass(); });
      while (passes.load() < i % 3) std::this_thread::yield();
      r->Stop();
      other.join();
    }
  });
  ASSERT_EQ(watchdog.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a stop hung";
  watchdog.get();
}

}  // namespace
}  // namespace tolvin::autopub
