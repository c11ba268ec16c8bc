/*
 * Drives CaddyInstances against Caddys held in memory and checks how one call for a node spreads
 * over its instances: who takes a change, who is restarted and in what order, and what the caller
 * hears when some are down. Entry builds the object under test over FakeInstance objects and ties
 * each one's route calls, id listing and handshake probe to the same fake. The fakes write to one
 * shared Events list, so order across instances can be asserted, while the OnMissed callback
 * gathers what an instance did not take. A test sets flags on the fakes, calls through `caddy`,
 * then reads ids, events, missed changes and log records.
 */
#include "caddy/caddy_instances.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "common/http_transport.hpp"
#include "fakes/log_capture.hpp"
#include "support/gate.hpp"

namespace tolvin {
namespace {

using ::testing::ElementsAre;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What every fake instance of a test writes, in order: "<url> <event>".
struct Events {
  // Fakes can be called from several threads at once, so adding a line and draining the list both
  // take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  // Hands over the lines gathered so far and empties the list in one step under the lock, so no
  // line is lost or seen by two takes. Tests use it to drop the events of their preparation before
  // the part they assert on.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// One Caddy instance in memory: the "@id"s it holds. Down: every call fails as an unreachable
// Caddy's would. A restart loses its configuration when `resume` is off.
class FakeInstance final : public RouteManager {
 public:
  // The fakes of one Entry share `events` by reference, so it has to outlive them.
  FakeInstance(std::string url, Events& events) : url_(std::move(url)), events_(events) {}

  // The one route writer that leaves an event. The batch and replay paths change `ids` silently,
  // so restart tests that use them see nothing but stop and back lines.
  Error AddRoute(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&, const std::string& routeID, const std::string& tlsID) override {
    if (auto err = reach()) return err;
    put(routeID, tlsID);
    events_.add(url_ + " add " + routeID);
    return {};
  }
  // Erasing an id that is not held is no error, so a delete may be repeated.
  Error DeleteRouteAndTLS(const std::string&, const std::string& routeID, const std::string& tlsID) override {
    if (auto err = reach()) return err;
    std::lock_guard lock(mu);
    ids.erase(routeID);
    ids.erase(tlsID);
    return {};
  }
  Error ReplayRoute(const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&, const std::string& routeID, const std::string& tlsID) override {
    if (auto err = reach()) return err;
    put(routeID, tlsID);
    return {};
  }
  std::vector<Error> ReplayRoutes(const std::string& node, const std::vector<RouteRecord>& records) override {
    return ApplyRoutes(node, records, {});
  }
  // Gives one result per change, upserts first and removals after them. An unreachable instance
  // repeats its one error for each: two upserts and one removal give three copies.
  std::vector<Error> ApplyRoutes(const std::string&, const std::vector<RouteRecord>& upserts,
                                 const std::vector<RouteRecord>& removals) override {
    if (auto err = reach()) return std::vector<Error>(upserts.size() + removals.size(), err);
    // Runs before this method locks `mu`, because put() takes that lock itself and a std::mutex
    // locked twice by one thread would hang.
    for (const auto& r : upserts) put(r.RouteID, r.TLSID);
    std::lock_guard lock(mu);
    for (const auto& r : removals) {
      ids.erase(r.RouteID);
      ids.erase(r.TLSID);
    }
    return std::vector<Error>(upserts.size() + removals.size());
  }
  // Writes "stop", runs the hook, applies what the restart costs and writes "back". The "back"
  // line comes even when `staysDown` has just set `down`, and the call itself still succeeds then;
  // the failure shows in the next call that goes through reach().
  Error RestartCaddy(const std::string&, const std::string& routeID) override {
    if (auto err = reach()) return err;
    events_.add(url_ + " stop");
    // Called with no lock held, so the hook can look at the events or at this fake.
    if (duringRestart) duringRestart();
    std::lock_guard lock(mu);
    if (!resume) ids.clear();
    if (staysDown) down = true;
    events_.add(url_ + " back");
    if (!servesAfterRestart) serving = false;
    // An empty routeID skips this check: a restart that cleared every id then still returns
    // success. Tests of a lost configuration must therefore name a route.
    if (!routeID.empty() && !ids.contains(routeID)) return ErrConfigLost;
    return {};
  }
  Error WaitForCert(const std::string& node, const std::string& domain, Duration timeout) override {
    return WaitForCerts(node, {domain}, timeout).err;
  }
  Result<std::size_t> WaitForCerts(const std::string&, const std::vector<std::string>& domains,
                                   Duration timeout) override {
    // A set certWait replaces the whole wait. It decides before reach() is asked, so `down` plays
    // no part, and it leaves no cert event.
    if (certWait) {
      if (auto err = certWait(timeout)) return {0, err};
      return {domains.size(), {}};
    }
    if (auto err = reach()) return {0, err};
    for (const auto& d : domains) events_.add(url_ + " cert " + d);
    return {domains.size(), {}};
  }
  // Gives a single element, for this instance. A record counts as missing when either of its two
  // ids is absent, so a route without its TLS policy is drift as well. When the instance is
  // unreachable, Missing stays empty and Err tells why.
  std::vector<InstanceDrift> Drift(const std::string&, const std::vector<RouteRecord>& records) override {
    InstanceDrift d{url_, reach()};
    if (d.Err) return {d};
    std::lock_guard lock(mu);
    for (const auto& r : records) {
      if (!ids.contains(r.RouteID) || !ids.contains(r.TLSID)) d.Missing.push_back(r);
    }
    return {d};
  }
  // A fake is one instance, so the instance argument is not looked at; picking the right fake is
  // the job of CaddyInstances.
  std::vector<Error> ApplyRoutesOn(const std::string& node, const std::string&,
                                   const std::vector<RouteRecord>& upserts,
                                   const std::vector<RouteRecord>& removals) override {
    return ApplyRoutes(node, upserts, removals);
  }
  // A handshake on its listener: fails while it is down or not `serving`.
  Error serves() {
    // Asked first, so a stopped instance reports "connect" and one that merely does not serve
    // reports "handshake". The restart tests tell the two cases apart by that word.
    if (auto err = reach()) return err;
    if (!serving) return Error::New("handshake " + url_ + ": connection refused");
    return {};
  }
  // Returns a copy made under the lock, which the caller can read while other threads go on
  // changing `ids`.
  Result<std::set<std::string>> objectIDs() {
    if (auto err = reach()) return {{}, err};
    std::lock_guard lock(mu);
    return {ids, {}};
  }

  // Guards `ids`. Tests read the set directly once the calls that change it have returned.
  std::mutex mu;
  std::set<std::string> ids;
  // Atomic because the stress test switches it while calls are running.
  std::atomic<bool> down{false};
  // The plain fields here and below carry no lock: a test sets them before it makes the call that
  // reads them.
  bool resume = true;
  bool staysDown = false;  // its restart does not bring it back
  std::atomic<bool> serving{true};
  bool servesAfterRestart = true;
  std::function<void()> duringRestart;
  std::function<Error(Duration)> certWait;

 private:
  // Wraps ErrConnectionRefused rather than giving bare text, so is() still finds the cause after
  // CaddyInstances has put its own words around it.
  Error reach() const {
    if (down) return Error::Wrap("connect " + url_ + ": connection refused", {ErrConnectionRefused});
    return {};
  }
  void put(const std::string& routeID, const std::string& tlsID) {
    std::lock_guard lock(mu);
    ids.insert(routeID);
    ids.insert(tlsID);
  }

  std::string url_;
  Events& events_;
};

// Whether every change went in.
bool allTaken(const std::vector<Error>& errs) {
  // An Error converts to true when it holds a failure. An empty list counts as all taken, so tests
  // that care about the number of results check the size too.
  return std::none_of(errs.begin(), errs.end(), [](const Error& e) { return bool(e); });
}

// The same vmid gives an equal record each time, so tests build one anew instead of keeping it.
// 1001 gives g1001.lab.lan, proxy-1001-lab and tls-1001-lab.
RouteRecord record(int vmid) {
  RouteRecord r;
  r.Domain = sprintf("g%d.lab.lan", vmid);
  r.TargetIP = "10.20.28.5";
  r.TargetPort = "80";
  r.Protocol = "http";
  r.RouteID = sprintf("proxy-%d-lab", vmid);
  r.TLSID = sprintf("tls-%d-lab", vmid);
  r.Node = "lab";
  return r;
}

// An entry "lab" served by instances a, b (and more when asked), and the changes they missed.
struct Entry {
  // Declared before the fakes, so it is destroyed after the list that holds them.
  Events events;
  std::vector<std::shared_ptr<FakeInstance>> fakes;
  std::vector<std::string> missed;  // "<instance> <what>"
  std::mutex missedMu;
  // Declared last and so destroyed first, while `missed` and `missedMu`, which its callback uses,
  // still exist.
  std::unique_ptr<CaddyInstances> caddy;

  // `grace` bounds how long a certificate wait goes on for the other instances once one has
  // succeeded. Tests that hold an instance back pass a short one.
  explicit Entry(int count = 2, Duration grace = std::chrono::seconds(2)) {
    std::vector<CaddyInstance> instances;
    for (int i = 0; i < count; ++i) {
      const std::string url = sprintf("http://10.20.28.%d:2019", 2 + i);
      auto fake = std::make_shared<FakeInstance>(url, events);
      fakes.push_back(fake);
      // Both lambdas hold the fake by shared_ptr, and both ask the same one that takes the route
      // calls. Setting `down` therefore fails the changes, the listing and the probe together.
      instances.push_back(
          {url, fake, [fake](const std::string&) { return fake->objectIDs(); },
           [fake](const std::string&, const std::string&, Duration) { return fake->serves(); }});
    }
    CaddyInstancesSettings settings;
    settings.RestartSettle = Duration::zero();
    settings.CertWait = std::chrono::seconds(30);
    settings.CertGrace = grace;
    // Captures `this`. The mutex member keeps an Entry from being copied or moved, so the pointer
    // stays valid for its whole life.
    settings.OnMissed = [this](const std::string& node, const std::string& instance, const std::string& what,
                               const Error&) {
      std::lock_guard lock(missedMu);
      missed.push_back(node + " " + instance + " " + what);
    };
    // Keyed "LAB" while the tests ask for "lab": the lookup has to ignore case, or they would get
    // the "caddy URL not found" error.
    caddy = std::make_unique<CaddyInstances>(
        std::map<std::string, std::vector<CaddyInstance>>{{"LAB", instances}}, settings);
  }
  FakeInstance& a() { return *fakes[0]; }
  FakeInstance& b() { return *fakes[1]; }
};

// Routes go in through a batch and a replay and come out through a delete and a batch, with both
// instances compared after each half. Three records make six ids; taking out 1001 and 1002 leaves
// the two of 1003.
TEST(CaddyInstances, EveryInstanceGetsEveryRouteAndLosesIt) {
  fakes::LogCapture log;
  Entry e;
  auto errs = e.caddy->ApplyRoutes("lab", {record(1001), record(1002)}, {});
  EXPECT_TRUE(allTaken(errs));
  EXPECT_FALSE(e.caddy->ReplayRoute("lab", "g1003.lab.lan", "10.20.28.7", "80", "http", "proxy-1003-lab",
                                    "tls-1003-lab"));
  const std::set<std::string> all{"proxy-1001-lab", "tls-1001-lab",   "proxy-1002-lab",
                                  "tls-1002-lab",   "proxy-1003-lab", "tls-1003-lab"};
  EXPECT_EQ(e.a().ids, all);
  EXPECT_EQ(e.b().ids, all);
  EXPECT_FALSE(e.caddy->DeleteRouteAndTLS("lab", "proxy-1001-lab", "tls-1001-lab"));
  errs = e.caddy->ApplyRoutes("lab", {}, {record(1002)});
  EXPECT_TRUE(allTaken(errs));
  const std::set<std::string> left{"proxy-1003-lab", "tls-1003-lab"};
  EXPECT_EQ(e.a().ids, left);
  EXPECT_EQ(e.b().ids, left);
  // With every instance up, nothing may be reported as missed and nothing logged.
  EXPECT_THAT(e.missed, IsEmpty());
  EXPECT_THAT(log.records(), IsEmpty());
}

TEST(CaddyInstances, AnInstanceDownBlocksNothingAndIsNamed) {
  fakes::LogCapture log;
  Entry e;
  e.b().down = true;
  auto errs = e.caddy->ApplyRoutes("lab", {record(1001), record(1002)}, {});
  EXPECT_TRUE(allTaken(errs));
  // Two records with a route id and a TLS id each.
  EXPECT_EQ(e.a().ids.size(), 4u);
  // AddRoute goes on to the certificate and the restart after the install, so this one call adds
  // three lines to `missed`, where the batch above added one for both of its changes.
  EXPECT_FALSE(e.caddy->AddRoute("lab", "g1003.lab.lan", "10.20.28.7", "80", "http", "proxy-1003-lab",
                                 "tls-1003-lab"));
  // a alone serves while b is down, so a is not stopped: its restart waits for the next one.
  EXPECT_THAT(e.missed, ElementsAre("lab http://10.20.28.3:2019 2 of 2 changes",
                                    "lab http://10.20.28.3:2019 install proxy-1003-lab",
                                    "lab http://10.20.28.3:2019 certificate g1003.lab.lan",
                                    "lab http://10.20.28.2:2019 restart"));
  EXPECT_THAT(
      log.records().front(),
      HasSubstr("level=WARN msg=\"caddy instance missed a change\" node=lab instance=http://10.20.28.3:2019 "
                "change=\"2 of 2 changes\" err=\"connect http://10.20.28.3:2019: connection refused\""));
  // Each instance is compared on its own: b's drift carries its error while it is down, and what
  // it lacks as soon as it answers again; a holds everything.
  const std::vector<RouteRecord> records{record(1001), record(1002), record(1003)};
  auto drift = e.caddy->Drift("lab", records);
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_TRUE(drift[0].Clean());
  EXPECT_EQ(drift[1].Instance, "http://10.20.28.3:2019");
  EXPECT_TRUE(is(drift[1].Err, ErrConnectionRefused));
  e.b().down = false;
  drift = e.caddy->Drift("lab", records);
  EXPECT_TRUE(drift[0].Clean());
  // b was down through both calls, so it lacks all three records, in the order they were asked
  // for.
  EXPECT_EQ(drift[1].Missing, records);
  // The restore goes to b alone.
  e.events.take();
  errs = e.caddy->ApplyRoutesOn("lab", "http://10.20.28.3:2019", records, {});
  EXPECT_TRUE(allTaken(errs));
  EXPECT_TRUE(e.caddy->Drift("lab", records)[1].Clean());
}

// A change fails only when no instance took it. The error then lists each instance with its own
// error, in the order of the entry, and is() still finds the cause inside.
TEST(CaddyInstances, EveryInstanceDownFailsWithEachError) {
  Entry e;
  e.a().down = true;
  e.b().down = true;
  auto errs = e.caddy->ApplyRoutes("lab", {record(1001)}, {});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].text(),
            "every Caddy instance failed: http://10.20.28.2:2019: connect http://10.20.28.2:2019: connection "
            "refused; "
            "http://10.20.28.3:2019: connect http://10.20.28.3:2019: connection refused");
  EXPECT_TRUE(is(errs[0], ErrConnectionRefused));
  EXPECT_TRUE(e.caddy->DeleteRouteAndTLS("lab", "proxy-1001-lab", "tls-1001-lab"));
  EXPECT_TRUE(e.caddy->Drift("lab", {record(1001)})[0].Err);
  // The caller already has the failure as a returned error, so it is not reported a second time as
  // a missed change.
  EXPECT_THAT(e.missed, IsEmpty());
  EXPECT_EQ(e.caddy->ReplayRoute("nowhere", "d", "i", "p", "http", "r", "t").text(),
            "caddy URL not found for node \"nowhere\"");
}

// One instance is driven exactly as its own client drives it: its errors unchanged, nothing logged.
TEST(CaddyInstances, OneInstanceIsItsOwnClient) {
  fakes::LogCapture log;
  Entry e(1);
  e.a().down = true;
  // The text lacks the "every Caddy instance failed" opening that an entry of two puts before it.
  EXPECT_EQ(e.caddy->ApplyRoutes("lab", {record(1001)}, {})[0].text(),
            "connect http://10.20.28.2:2019: connection refused");
  e.a().down = false;
  EXPECT_FALSE(
      e.caddy->AddRoute("lab", "g1.lab.lan", "10.20.28.7", "80", "http", "proxy-1001-lab", "tls-1001-lab"));
  // Just the add: with a single instance, AddRoute brings neither a certificate wait nor a restart
  // with it.
  EXPECT_THAT(e.events.take(), ElementsAre("http://10.20.28.2:2019 add proxy-1001-lab"));
  EXPECT_THAT(log.records(), IsEmpty());
}

// Each block builds its own Entry, because a change marks the instances that took it for the next
// restart and such marks would carry over.
TEST(CaddyInstances, RestartsOnlyChangedInstancesOneAfterAnotherWhileTheOthersServe) {
  const std::string a = "http://10.20.28.2:2019", b = "http://10.20.28.3:2019", c = "http://10.20.28.4:2019";
  {
    SCOPED_TRACE("nothing changed: nothing stopped");
    Entry e(2);
    EXPECT_FALSE(e.caddy->RestartCaddy("lab", ""));
    EXPECT_THAT(e.events.take(), IsEmpty());
  }
  {
    SCOPED_TRACE("only the instance a change was aimed at");
    Entry e(3);
    EXPECT_TRUE(allTaken(e.caddy->ApplyRoutesOn("lab", b, {record(1001)}, {})));
    EXPECT_EQ(e.a().ids.size(), 0u);
    // An instance the entry does not know gives an error for the change and marks nobody, as the
    // restart below shows by touching b alone.
    EXPECT_THAT(e.caddy->ApplyRoutesOn("lab", "http://elsewhere:2019", {record(1001)}, {})[0].text(),
                "caddy instance \"http://elsewhere:2019\" not found for node \"lab\"");
    EXPECT_FALSE(e.caddy->RestartCaddy("lab", "proxy-1001-lab"));
    EXPECT_THAT(e.events.take(), ElementsAre(b + " stop", b + " back"));
  }
  {
    SCOPED_TRACE("in order, each once the one before is back");
    Entry e(3);
    e.caddy->ApplyRoutes("lab", {record(1001)}, {});
    // While a restarts, nothing else is stopped.
    e.a().duringRestart = [&] { EXPECT_THAT(e.events.lines, ElementsAre(a + " stop")); };
    EXPECT_FALSE(e.caddy->RestartCaddy("lab", ""));
    EXPECT_THAT(e.events.take(),
                ElementsAre(a + " stop", a + " back", b + " stop", b + " back", c + " stop", c + " back"));
  }
  {
    SCOPED_TRACE("another not serving: none is stopped, and both wait for the next restart");
    fakes::LogCapture log;
    Entry e(2);
    e.caddy->ApplyRoutes("lab", {record(1001)}, {});
    e.b().serving = false;
    // A held restart is no error to the caller: the change is in, and only the restart is put off.
    EXPECT_FALSE(e.caddy->RestartCaddy("lab", "proxy-1001-lab"));
    EXPECT_THAT(e.events.take(), IsEmpty());
    EXPECT_THAT(e.missed, ElementsAre("lab " + a + " restart", "lab " + b + " restart"));
    EXPECT_THAT(log.records().front(),
                HasSubstr("msg=\"caddy restart held: another instance is not serving\" "
                          "node=lab instance=" +
                          a + " other=" + b));
    e.b().serving = true;
    // No change was made in between, so this restart proves that the held ones were remembered.
    EXPECT_FALSE(e.caddy->RestartCaddy("lab", "proxy-1001-lab"));
    EXPECT_THAT(e.events.take(), ElementsAre(a + " stop", a + " back", b + " stop", b + " back"));
  }
  {
    SCOPED_TRACE("a restarted one that does not serve HTTPS again: the next is left serving");
    Entry e(2);
    e.caddy->ApplyRoutes("lab", {record(1001)}, {});
    // a answers its admin calls after the restart but fails the handshake. That alone keeps it
    // from counting as back, so b is not stopped.
    e.a().servesAfterRestart = false;
    EXPECT_THAT(e.caddy->RestartCaddy("lab", "proxy-1001-lab").text(),
                HasSubstr("every Caddy instance failed: " + a + ": not back: handshake"));
    EXPECT_THAT(e.events.take(), ElementsAre(a + " stop", a + " back"));
  }
  {
    SCOPED_TRACE("a Caddy run without --resume: the others keep theirs");
    fakes::LogCapture log;
    Entry e(3);
    e.caddy->ApplyRoutes("lab", {record(1001)}, {});
    e.a().resume = false;
    Error err = e.caddy->RestartCaddy("lab", "proxy-1001-lab");
    EXPECT_TRUE(is(err, ErrConfigLost));
    EXPECT_EQ(err.text(), a + ": caddy lost its configuration on restart");
    EXPECT_THAT(e.events.take(), ElementsAre(a + " stop", a + " back"));
    // Stopping at the first loss is what saves b: had the restarts gone on, an instance run the
    // same way would have lost its routes too.
    EXPECT_EQ(e.b().ids.size(), 2u);
    EXPECT_THAT(log.records().back(), HasSubstr("msg=\"caddy restarts stopped\" node=lab instance=" + a));
  }
  {
    SCOPED_TRACE("one not back: the next is left serving");
    Entry e(2);
    e.caddy->ApplyRoutes("lab", {record(1001)}, {});
    e.a().staysDown = true;
    EXPECT_THAT(e.caddy->RestartCaddy("lab", "").text(),
                HasSubstr("every Caddy instance failed: " + a + ": not back: connect"));
    EXPECT_THAT(e.events.take(), ElementsAre(a + " stop", a + " back"));
  }
  {
    SCOPED_TRACE("one that refused the change is left out: it never had the route");
    Entry e(2);
    e.caddy->ApplyRoutes("lab", {record(1001)}, {});
    // Uses up the marks left by 1001, so that only 1002 decides who is restarted below.
    e.caddy->RestartCaddy("lab", "proxy-1001-lab");
    e.b().down = true;
    e.caddy->ApplyRoutes("lab", {record(1002)}, {});
    // b must serve again, or a's restart would be held. It is still left out, because it never
    // took 1002.
    e.b().down = false;
    e.events.take();
    EXPECT_FALSE(e.caddy->RestartCaddy("lab", "proxy-1002-lab"));
    EXPECT_THAT(e.events.take(), ElementsAre(a + " stop", a + " back"));
  }
  {
    SCOPED_TRACE("one already down: the other is not stopped, it alone serves");
    Entry e(2);
    e.caddy->ApplyRoutes("lab", {record(1001)}, {});
    e.a().down = true;
    // Both instances took the change, but a cannot be reached and b is the only one left serving,
    // so both restarts are put off.
    EXPECT_FALSE(e.caddy->RestartCaddy("lab", ""));
    EXPECT_THAT(e.events.take(), IsEmpty());
    EXPECT_THAT(e.missed, ElementsAre("lab " + a + " restart", "lab " + b + " restart"));
  }
}

TEST(CaddyInstances, ACertificateOnOneInstanceEndsTheWaitAfterTheGrace) {
  Gate gate;
  Entry e(2, std::chrono::milliseconds(50));
  // b's wait hangs until the test ends it: the call must not wait for it past the grace.
  e.b().certWait = [&](Duration) {
    gate.pass();
    return Error::New("cert for g.lab.lan not ready after 30s");
  };
  // Runs on another thread so that a call that hangs fails the test instead of blocking it.
  auto done = std::async(std::launch::async,
                         [&] { return e.caddy->WaitForCert("lab", "g.lab.lan", std::chrono::seconds(30)); });
  // The limit lies far above the 50 ms grace and below the 30 s timeout, so a return within it
  // cannot come from the timeout.
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Opened before the assertion. A failing ASSERT leaves the test, and the future from std::async
  // waits for its thread on destruction, which could not end while b's wait was still blocked.
  gate.open();
  ASSERT_TRUE(returned) << "the wait held on to the silent instance";
  EXPECT_FALSE(done.get());
  EXPECT_THAT(e.missed, ElementsAre("lab http://10.20.28.3:2019 certificate g.lab.lan"));

  // None presents it: the error names each.
  e.a().down = true;
  // Back to the default wait, where `down` counts; a set certWait would be asked in its place.
  e.b().certWait = nullptr;
  e.b().down = true;
  EXPECT_THAT(e.caddy->WaitForCert("lab", "g.lab.lan", std::chrono::seconds(1)).text(),
              ::testing::StartsWith("every Caddy instance failed: http://10.20.28.2:2019: "));
}

// Many changes at once over three instances that come and go: every call returns, and whatever an
// instance that stayed up was told it holds.
TEST(CaddyInstances, StressChangesWhileInstancesComeAndGo) {
  Entry e(3, std::chrono::milliseconds(10));
  std::atomic<bool> stop{false};
  std::thread flapper([&] {
    // The fixed seed repeats the same sequence of flips, though their timing against the workers
    // still varies.
    std::mt19937 rng(7);
    while (!stop) {
      // Picks index 1 or 2 and never 0, so a stays up and each change finds at least one instance
      // to take it.
      e.fakes[1 + rng() % 2]->down = (rng() % 2) == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The workers run inside one task, so a single time limit covers all of them.
  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          // Gives each thread a range of its own, 1000 to 1039 for the first and 1700 to 1739 for
          // the last, so no id is written twice and the final count is exact.
          const int vmid = 1000 + t * 100 + i;
          for (const auto& err : e.caddy->ApplyRoutes("lab", {record(vmid)}, {}))
            EXPECT_FALSE(err) << err.text();
          EXPECT_FALSE(e.caddy->WaitForCert("lab", record(vmid).Domain, std::chrono::seconds(5)));
          // front() is a, the instance that is never down, so its drift has to come without an
          // error.
          EXPECT_FALSE(e.caddy->Drift("lab", {record(vmid)}).front().Err);
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  const bool finished = work.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The flapper is ended before the assertion can leave the test, since destroying a thread that
  // is still joinable terminates the program.
  stop = true;
  flapper.join();
  ASSERT_TRUE(finished) << "a change hung";
  work.get();
  // 8 threads with 40 changes of 2 ids each make 640, all held by a.
  EXPECT_EQ(e.a().ids.size(), 8u * 40u * 2u);
}

}  // namespace
}  // namespace tolvin
