// Engine::Apply: the automatic mode's changes of one pass, node by node in one Caddy change each.

#include <gtest/gtest.h>

#include <set>

#include "engine/engine.hpp"
#include "fakes/fakes.hpp"
#include "fakes/log_capture.hpp"

namespace tolvin {
namespace {

// Handed to the fakes as the failure of a chosen call. Its short text makes the prefix that Apply
// adds for the failed step easy to read, as in "add DNS host: injected".
const Error kInjected = Error::New("injected");

NodeConfig subnet(std::string s) {
  NodeConfig n;
  n.Subnet = std::move(s);
  return n;
}

// Runs Apply against fakes that write to one shared call log, so a test can compare the order of
// calls across DNS hosts, Caddy routes and state as a single list. Failures are set on that log
// too, by position (failAt) or by call name (failOn).
class ApplyTest : public ::testing::Test {
 protected:
  // With one node at a time the order of calls is fixed, which the exact lists below depend on.
  ApplyTest() { settings.NodesAtOnce = 1; }

  // Builds a new engine from the current settings on each call, while the fakes and what they hold
  // carry over. A test therefore changes settings before calling this.
  std::shared_ptr<Engine> engine() {
    return NewEngine(finder, hosts, routes, state, {{"pve1", subnet("10.1.7")}, {"pve2", subnet("10.1.8")}},
                     ".lan", settings);
  }

  // A route guest of pve1 as publicationOf gives it.
  GuestChange change(GuestChange::Kind kind, std::int64_t vmid, const std::string& name,
                     const std::string& node = "pve1") {
    ContainerInfo info;
    info.NodeKey = node;
    info.RealNode = node;
    info.VMID = vmid;
    info.Name = name;
    info.Port = "80";
    auto [pub, err] = publicationOf(info, {{node, subnet(node == "pve1" ? "10.1.7" : "10.1.8")}},
                                    PublicationSettings{"/d", "/d/caddy.conf", 98, ".lan"});
    EXPECT_FALSE(err);
    // The VMID stands in the last part of the MAC, so 110 gives aa:00:00:00:00:110. That is not a
    // real MAC, but it is unique per guest and easy to find in the log.
    return {kind, "aa:00:00:00:00:" + std::to_string(vmid), pub, std::nullopt};
  }

  fakes::LogCapture logs;
  // Must stay above the four fakes: members are initialized in the order of declaration, and each
  // fake takes this pointer.
  std::shared_ptr<fakes::CallLog> log = std::make_shared<fakes::CallLog>();
  std::shared_ptr<fakes::FakeFinder> finder = std::make_shared<fakes::FakeFinder>(log);
  std::shared_ptr<fakes::FakeHosts> hosts = std::make_shared<fakes::FakeHosts>(log);
  std::shared_ptr<fakes::FakeRoutes> routes = std::make_shared<fakes::FakeRoutes>(log);
  std::shared_ptr<fakes::FakeState> state = std::make_shared<fakes::FakeState>(log);
  EngineSettings settings;
};

using Kind = GuestChange::Kind;

// Three kinds of change share one Caddy write. The restored route appears in the write and in the
// certificate wait but gets neither a host entry nor a state record, and the removed guest's host
// entry goes last, after its route and record. pve2 has no changes: it gets a result, yet no call.
TEST_F(ApplyTest, OneCaddyChangeOneWaitOneRestartPerNodeAndOneReload) {
  auto out = engine()->Apply({{"pve1",
                               {change(Kind::Publish, 110, "web"), change(Kind::Restore, 111, "db"),
                                change(Kind::Remove, 112, "old")}},
                              {"pve2", {}}});
  ASSERT_EQ(out.size(), 2u);
  for (const auto& e : out[0].Changes) EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(log->calls(), (std::vector<std::string>{
                              "AddHost(aa:00:00:00:00:110, 10.1.7.12, web, /d/pve1x07.conf)",
                              "GetHosts()",
                              "ApplyRoutes(pve1, +proxy-110-pve1, +proxy-111-pve1, -proxy-112-pve1)",
                              "WaitForCerts(pve1, web.pve1.lan db.pve1.lan, 30s)",
                              "RestartCaddy(pve1, proxy-110-pve1)",
                              "UpsertAndRemove(+proxy-110-pve1, -proxy-112-pve1)",
                              "Load()",
                              "DeleteHost(aa:00:00:00:00:112, /d/pve1x07.conf)",
                              "Reload()",
                          }));
}

// Neither an empty pass nor nodes with empty lists may cause a call, not even a reload of dnsmasq.
TEST_F(ApplyTest, NothingToApplyTouchesNothing) {
  engine()->Apply({});
  engine()->Apply({{"pve1", {}}, {"pve2", {}}});
  EXPECT_TRUE(log->calls().empty());
}

TEST_F(ApplyTest, AGuestWhoseHostEntryFailsGoesNoFurtherAndTheOthersGoOn) {
  // Call 0 is AddHost for web. Call 1 is AddHost for db, so the Caddy write is call 2 and carries
  // db's route alone.
  log->failAt(0, kInjected);
  auto out =
      engine()->Apply({{"pve1", {change(Kind::Publish, 110, "web"), change(Kind::Publish, 111, "db")}}});
  EXPECT_EQ(out[0].Changes[0].text(), "add DNS host: injected");
  EXPECT_FALSE(out[0].Changes[1]);
  EXPECT_EQ(log->calls().at(2), "ApplyRoutes(pve1, +proxy-111-pve1)");
}

TEST_F(ApplyTest, ARemovalWhoseRoutesStayKeepsItsRecordAndHostEntry) {
  // The list of calls ends at the failed write: no restart, no change of the record and no
  // deletion of the host entry, since the route may still be serving.
  log->failOn("ApplyRoutes", kInjected);
  auto out = engine()->Apply({{"pve1", {change(Kind::Remove, 112, "old")}}});
  EXPECT_EQ(out[0].Changes[0].text(), "caddy: injected");
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"GetHosts()", "ApplyRoutes(pve1, -proxy-112-pve1)"}));
}

// A removal deletes no host entry another publication still uses, and once its VMID is published
// again for another MAC, it takes away only its own host entry.
TEST_F(ApplyTest, ARemovalTakesOnlyWhatIsStillItsOwn) {
  GuestChange gone = change(Kind::Remove, 112, "old");
  // A copy under another route ID still has the same address and host file, so the host entry
  // counts as used and stays. Without a DeleteHost there is no Reload either.
  RouteRecord other = gone.Pub.Routes.front();
  other.RouteID = "proxy-112-pve2";
  state->records = {other};
  auto out = engine()->Apply({{"pve1", {gone}}});
  EXPECT_FALSE(out[0].Changes[0]) << out[0].Changes[0].text();
  // Nothing went in, so there is no certificate to wait for and the restart gets an empty route
  // ID.
  EXPECT_EQ(log->calls(),
            (std::vector<std::string>{"GetHosts()", "ApplyRoutes(pve1, -proxy-112-pve1)",
                                      "RestartCaddy(pve1, )", "Remove(proxy-112-pve1)", "Load()"}));

  log->clear();
  // KeepHost ends the removal at the state write, although no record uses the host entry any more.
  gone.KeepHost = true;
  state->records.clear();
  engine()->Apply({{"pve1", {gone}}});
  EXPECT_EQ(log->calls().back(), "Remove(proxy-112-pve1)");

  log->clear();
  gone.KeepHost = false;
  // Route IDs are built from VMID and node, not from the MAC, so the new guest's route is also
  // proxy-112-pve1. Removing it from Caddy or from the state would take down the newcomer, hence
  // only the old MAC's host entry goes.
  state->records = gone.Pub.Routes;
  hosts->hosts = {{"bb:00:00:00:00:01", gone.Pub.IP, "new", gone.Pub.HostFile}};
  out = engine()->Apply({{"pve1", {gone}}});
  EXPECT_FALSE(out[0].Changes[0]) << out[0].Changes[0].text();
  EXPECT_EQ(log->calls(), (std::vector<std::string>{
                              "GetHosts()", "DeleteHost(aa:00:00:00:00:112, /d/pve1x07.conf)", "Reload()"}));
  EXPECT_EQ(state->records, gone.Pub.Routes);
}

// A restore aimed at the instances that differ writes to those alone, beside the node's change for
// every instance, under one wait and one restart; an object left by a missed removal goes from the
// instance that holds it unless a record names it by the time the node's turn comes.
TEST_F(ApplyTest, AnAimedRestoreWritesOnlyToItsInstances) {
  GuestChange restore = change(Kind::Restore, 111, "db");
  restore.Instances = {"http://b:2019"};
  GuestChange stale = change(Kind::Restore, 120, "old");
  // Dropped has to be filled before Pub.Routes is cleared. Afterwards the change carries removals
  // alone.
  stale.Dropped = stale.Pub.Routes;
  stale.Pub.Routes.clear();
  stale.Instances = {"http://a:2019", "http://b:2019"};
  GuestChange taken = change(Kind::Restore, 121, "new");
  taken.Dropped = taken.Pub.Routes;
  taken.Pub.Routes.clear();
  taken.Instances = {"http://b:2019"};
  // Because this record names proxy-121-pve1, the removal asked for in `taken` is skipped, and no
  // call below mentions that route.
  state->records = {change(Kind::Publish, 121, "new").Pub.Routes.front()};  // published in the meantime
  auto out = engine()->Apply({{"pve1", {change(Kind::Publish, 110, "web"), restore, stale, taken}}});
  for (const auto& e : out[0].Changes) EXPECT_FALSE(e) << e.text();
  // Instance b gets its addition and its removal in one write. The db name joins the node's
  // certificate wait even though it went to b only, and the restart checks the first route that
  // went in, proxy-110-pve1.
  EXPECT_EQ(log->calls(),
            (std::vector<std::string>{
                "AddHost(aa:00:00:00:00:110, 10.1.7.12, web, /d/pve1x07.conf)",
                "Load()",
                "ApplyRoutes(pve1, +proxy-110-pve1)",
                "ApplyRoutesOn(pve1, http://a:2019, -proxy-120-pve1)",
                "ApplyRoutesOn(pve1, http://b:2019, +proxy-111-pve1, -proxy-120-pve1)",
                "WaitForCerts(pve1, web.pve1.lan db.pve1.lan, 30s)",
                "RestartCaddy(pve1, proxy-110-pve1)",
                "Upsert(proxy-110-pve1, web.pve1.lan, 10.1.7.12, 80, http, tls-110-pve1, pve1, )",
                "Reload()",
            }));
  // The failed instance is named in the error. As nothing else went in, neither a wait nor a
  // restart follows.
  log->clear();
  log->failOn("ApplyRoutesOn", kInjected);
  out = engine()->Apply({{"pve1", {restore}}});
  EXPECT_EQ(out[0].Changes[0].text(), "caddy http://b:2019: injected");
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"ApplyRoutesOn(pve1, http://b:2019, +proxy-111-pve1)"}));
}

// FormerHost pairs a MAC with a file. The old entry is deleted just before the final reload, so
// dnsmasq takes up the new entry and the loss of the old one together.
TEST_F(ApplyTest, AReplacedHostEntryIsDeletedAfterTheNewOne) {
  GuestChange c = change(Kind::Publish, 110, "web");
  c.FormerHost = {{"aa:00:00:00:00:99", "/d/pve1x07.conf"}};
  engine()->Apply({{"pve1", {c}}});
  EXPECT_EQ(log->calls().back(), "Reload()");
  EXPECT_EQ(log->calls().at(log->calls().size() - 2), "DeleteHost(aa:00:00:00:00:99, /d/pve1x07.conf)");
}

TEST_F(ApplyTest, DroppedRoutesGoInTheSameChangeAndLoseTheirRecords) {
  // An extra route's ID has the form proxy-<vmid>.<name>.<node>, against proxy-<vmid>-<node> for
  // the main one. The position checks below follow from the calls: 0 AddHost, 1 ApplyRoutes, 2 the
  // wait, 3 the restart, 4 the state write.
  GuestChange c = change(Kind::Publish, 110, "web");
  RouteRecord admin = c.Pub.Routes.front();
  admin.RouteID = "proxy-110.admin.pve1";
  admin.TLSID = "tls-110.admin.pve1";
  c.Dropped = {admin};
  state->records = {admin};
  auto out = engine()->Apply({{"pve1", {c}}});
  EXPECT_FALSE(out[0].Changes[0]);
  EXPECT_EQ(log->calls().at(1), "ApplyRoutes(pve1, +proxy-110-pve1, -proxy-110.admin.pve1)");
  EXPECT_EQ(log->calls().at(4), "UpsertAndRemove(+proxy-110-pve1, -proxy-110.admin.pve1)");
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].RouteID, "proxy-110-pve1");
}

// The wait covers every name that went in (Caddy issues them in no set order); the restart checks
// the first of them.
TEST_F(ApplyTest, TheCertificateWaitCoversTheNamesThatWentIn) {
  // Web's AddHost fails, so web is missing from write, wait and restart alike. The restore makes
  // no AddHost, which leaves three of them (calls 0 to 2) ahead of ApplyRoutes at 3.
  log->failAt(0, kInjected);
  engine()->Apply({{"pve1",
                    {change(Kind::Publish, 110, "web"), change(Kind::Publish, 111, "db"),
                     change(Kind::Restore, 112, "app"), change(Kind::Publish, 113, "api")}}});
  EXPECT_EQ(log->calls().at(3), "ApplyRoutes(pve1, +proxy-111-pve1, +proxy-112-pve1, +proxy-113-pve1)");
  EXPECT_EQ(log->calls().at(4), "WaitForCerts(pve1, db.pve1.lan app.pve1.lan api.pve1.lan, 30s)");
  EXPECT_EQ(log->calls().at(5), "RestartCaddy(pve1, proxy-111-pve1)");
}

// Each node's records go in one write of the state; a write that fails takes nothing away: every
// record stays as it was, and a removed guest keeps its host entry.
TEST_F(ApplyTest, OneStateWritePerNodeAndAFailedOneLosesNothing) {
  // Two nodes run at once, so the order between them is open. That is why the state writes are
  // gathered in a multiset below instead of being compared as a list.
  settings.NodesAtOnce = 2;
  const GuestChange gone = change(Kind::Remove, 112, "old");
  const GuestChange goneOn2 = change(Kind::Remove, 122, "old2", "pve2");
  const std::vector<RouteRecord> before = {gone.Pub.Routes.front(), goneOn2.Pub.Routes.front()};
  const std::vector<NodeChanges> pass = {
      {"pve1", {change(Kind::Publish, 110, "web"), change(Kind::Publish, 111, "db"), gone}},
      {"pve2", {change(Kind::Publish, 120, "web2", "pve2"), goneOn2}}};
  auto writes = [&] {
    std::multiset<std::string> out;
    for (const auto& c : log->calls()) {
      // The prefix "Upsert" also matches UpsertAndRemove, so each form of state write is counted.
      if (c.find("Upsert") == 0 || c.find("Remove") == 0) out.insert(c);
    }
    return out;
  };

  state->records = before;
  log->failOn("UpsertAndRemove", kInjected);
  auto out = engine()->Apply(pass);
  EXPECT_EQ(writes(),
            (std::multiset<std::string>{"UpsertAndRemove(+proxy-110-pve1, +proxy-111-pve1, -proxy-112-pve1)",
                                        "UpsertAndRemove(+proxy-120-pve2, -proxy-122-pve2)"}));
  EXPECT_EQ(state->records, before);
  ASSERT_EQ(out.size(), 2u);
  // One failed write is reported on each change it carried, worded by what that change wanted:
  // "state upsert" for the two publications, "state remove" for the removal.
  EXPECT_EQ(out[0].Changes[0].text(), "state upsert: injected");
  EXPECT_EQ(out[0].Changes[1].text(), "state upsert: injected");
  EXPECT_EQ(out[0].Changes[2].text(), "state remove: injected");
  EXPECT_EQ(out[1].Changes[1].text(), "state remove: injected");
  for (const auto& c : log->calls()) EXPECT_EQ(c.find("DeleteHost"), std::string::npos) << c;

  // clear() has to lift the failure set by failOn as well as empty the log, or the second pass
  // would fail like the first.
  log->clear();
  out = engine()->Apply(pass);
  for (const auto& node : out) {
    for (const auto& e : node.Changes) EXPECT_FALSE(e) << e.text();
  }
  EXPECT_EQ(writes().size(), 2u);
  std::set<std::string> ids;
  for (const auto& r : state->records) ids.insert(r.RouteID);
  // The records of 112 and 122, which survived the failed pass, are gone now and the three
  // publications have taken their place.
  EXPECT_EQ(ids, (std::set<std::string>{"proxy-110-pve1", "proxy-111-pve1", "proxy-120-pve2"}));
}

TEST_F(ApplyTest, NodesAfterAStopAreLeftAlone) {
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before Apply starts, so the node's change comes back with an error
  // instead of being dropped without a word.
  auto out = engine()->Apply({{"pve1", {change(Kind::Publish, 110, "web")}}}, stop.get_token());
  EXPECT_EQ(out[0].Changes[0].text(), "stopped before applying");
  EXPECT_TRUE(log->calls().empty());
}

}  // namespace
}  // namespace tolvin
