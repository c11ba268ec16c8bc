// One Caddy instance against the records of its node, by content: what it lacks, what it holds
// otherwise (and whether that opens access), and what it holds that no record names.

#include "caddy/instance_drift.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "caddy/caddy_client.hpp"
#include "fakes/fake_transport.hpp"

namespace tolvin {
namespace {

RouteRecord web(std::optional<std::string> access = std::nullopt) {
  return {"web.pve1.lan", "10.1.7.12", "80", "http", "proxy-110-pve1", "tls-110-pve1", "pve1", "", access};
}
RouteRecord db() {
  return {"db.pve1.lan", "10.1.7.13", "5432", "https", "proxy-111-pve1", "tls-111-pve1", "pve1", ""};
}

CaddySettings settings() {
  CaddySettings s;
  s.ACMEURL = "https://acme.internal/directory";
  s.Access = {{"office", {{"10.20.0.0/24"}, {}}}, {"lan", {{"10.0.0.0/8"}, {}}}};
  return s;
}

// The documents the client renders for `r`, as Caddy would hold them.
boost::json::value routeOf(const RouteRecord& r, const AccessPolicy* access = nullptr) {
  return json::parse(json::encode(
                         makeRoute(r.Domain, r.TargetIP, r.TargetPort, r.Protocol, r.RouteID, false, access)))
      .value;
}
boost::json::value policyOf(const RouteRecord& r) {
  return json::parse(json::encode(makePolicy(r.Domain, r.TLSID, "https://acme.internal/directory", "")))
      .value;
}

std::string appsWith(const boost::json::array& routes, const boost::json::array& policies) {
  boost::json::object apps;
  apps["http"] = {{"servers", {{"srv0", {{"listen", {":443"}}, {"routes", routes}}}}}};
  apps["tls"] = {{"automation", {{"policies", policies}}}};
  return boost::json::serialize(apps);
}

TEST(InstanceDrift, Table) {
  const AccessPolicy office = settings().Access.at("office");
  const AccessPolicy lan = settings().Access.at("lan");
  struct Case {
    std::string name;
    std::vector<RouteRecord> records;
    boost::json::array routes, policies;
    std::vector<std::string> missing{};  // route IDs
    std::vector<std::string> differs{};  // "<what>" + " OPENS" when it opens access
    std::vector<std::string> orphans{};  // "<domain> <route ID> <TLS ID>"
  };
  RouteRecord moved = web();
  moved.TargetIP = "10.1.7.99";
  RouteRecord other = db();
  other.RouteID = "proxy-111-pve2";  // another node's object in a shared Caddy: not this node's
  other.TLSID = "tls-111-pve2";
  const std::vector<Case> cases = {
      {"as recorded", {web(), db()}, {routeOf(web()), routeOf(db())}, {policyOf(web()), policyOf(db())}},
      {"route missing",
       {web(), db()},
       {routeOf(db())},
       {policyOf(web()), policyOf(db())},
       {"proxy-110-pve1"}},
      {"policy missing", {web()}, {routeOf(web())}, {}, {"proxy-110-pve1"}},
      {"policy added while it was away: served open",
       {web("office")},
       {routeOf(web())},
       {policyOf(web())},
       {},
       {"web.pve1.lan access none, recorded office OPENS"}},
      {"another policy",
       {web("office")},
       {routeOf(web(), &lan)},
       {policyOf(web())},
       {},
       {"web.pve1.lan access lan, recorded office OPENS"}},
      {"a policy it no longer has",
       {web()},
       {routeOf(web(), &office)},
       {policyOf(web())},
       {},
       {"web.pve1.lan access office, recorded none"}},
      {"different target",
       {web()},
       {routeOf(moved)},
       {policyOf(web())},
       {},
       {"web.pve1.lan target 10.1.7.99:80, recorded 10.1.7.12:80"}},
      {"different protocol and policy",
       {db()},
       {[&] {
         RouteRecord plain = db();
         plain.Protocol = "http";
         return routeOf(plain);
       }()},
       {[&] {
         boost::json::value p = policyOf(db());
         p.as_object()["subjects"] = {"other.pve1.lan"};
         return p;
       }()},
       {},
       {"db.pve1.lan protocol http, recorded https, tls policy differs"}},
      {"orphan: a removal it missed",
       {web()},
       {routeOf(web()), routeOf(db())},
       {policyOf(web()), policyOf(db())},
       {},
       {},
       {"db.pve1.lan proxy-111-pve1 tls-111-pve1"}},
      {"orphan policy alone",
       {web()},
       {routeOf(web())},
       {policyOf(web()), policyOf(db())},
       {},
       {},
       {"db.pve1.lan proxy-111-pve1 tls-111-pve1"}},
      {"another node's objects are not this node's orphans",
       {web()},
       {routeOf(web()), routeOf(other)},
       {policyOf(web()), policyOf(other)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<fakes::FakeTransport>();
    transport->script({{"GET", "/config/apps", fakes::jsonReply(appsWith(c.routes, c.policies))}});
    CaddyClient client({{"pve1", "http://caddy:2019"}}, settings(), transport);
    auto drifts = client.Drift("pve1", c.records);
    ASSERT_EQ(drifts.size(), 1u);
    const InstanceDrift& d = drifts.front();
    ASSERT_FALSE(d.Err) << d.Err.text();
    EXPECT_EQ(d.Instance, "http://caddy:2019");
    std::vector<std::string> missing, differs, orphans;
    for (const auto& r : d.Missing) missing.push_back(r.RouteID);
    for (const auto& r : d.Differs) differs.push_back(r.What + (r.OpensAccess ? " OPENS" : ""));
    for (const auto& r : d.Orphans) orphans.push_back(r.Domain + " " + r.RouteID + " " + r.TLSID);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(differs, c.differs);
    EXPECT_EQ(orphans, c.orphans);
  }
}

// The client keeps what each record rendered to from one comparison to the next: a record changed
// since is compared as it is now.
TEST(InstanceDrift, ARecordChangedSinceTheLastComparisonIsComparedAsItIsNow) {
  const std::string apps = appsWith({routeOf(web())}, {policyOf(web())});
  auto transport = std::make_shared<fakes::FakeTransport>();
  transport->script({{"GET", "/config/apps", fakes::jsonReply(apps)},
                     {"GET", "/config/apps", fakes::jsonReply(apps)},
                     {"GET", "/config/apps", fakes::jsonReply(apps)}});
  CaddyClient client({{"pve1", "http://caddy:2019"}}, settings(), transport);
  EXPECT_TRUE(client.Drift("pve1", {web()}).at(0).Clean());
  auto d = client.Drift("pve1", {web("office")}).at(0);
  ASSERT_EQ(d.Differs.size(), 1u);
  EXPECT_TRUE(d.Differs[0].OpensAccess);
  EXPECT_TRUE(client.Drift("pve1", {web()}).at(0).Clean());
}

TEST(InstanceDrift, AnInstanceThatCannotBeReadCarriesItsError) {
  auto transport = std::make_shared<fakes::FakeTransport>();
  transport->script({{"GET", "/config/apps", fakes::reply(500, "boom")},
                     {"GET", "/config/apps",
                      fakes::jsonReply("{\"error\":\"invalid traversal path at: config/apps\"}", 400)}});
  CaddyClient client({{"pve1", "http://caddy:2019"}}, settings(), transport);
  auto d = client.Drift("pve1", {web()});
  EXPECT_EQ(d.at(0).Err.text(), "GET /config/apps (500): boom");
  // A Caddy without apps lacks everything.
  d = client.Drift("pve1", {web()});
  EXPECT_FALSE(d.at(0).Err);
  EXPECT_EQ(d.at(0).Missing, std::vector<RouteRecord>{web()});
  EXPECT_THAT(client.Drift("pve9", {}).at(0).Err.text(), ::testing::HasSubstr("caddy URL not found"));
}

}  // namespace
}  // namespace tolvin
