// ApplyRoutes and ObjectIDs: a pass's installs and removals of one node in one guarded change.

#include <gtest/gtest.h>

#include "caddy/caddy_client.hpp"
#include "fakes/fake_transport.hpp"

namespace tolvin {
namespace {

using fakes::Answer;
using fakes::FakeTransport;

RouteRecord numbered(int n) {
  return {sprintf("g%d.lan", n),  "10.0.0.1", "80", "http", sprintf("proxy-%d-n", n),
          sprintf("tls-%d-n", n), "n",        ""};
}

// Encoding and parsing again gives the same kind of value a parsed request body has, so the two
// can be compared with ==. No access policy is passed, so this is the open form of the route.
boost::json::value routeOf(int n) {
  RouteRecord r = numbered(n);
  return json::parse(
             json::encode(makeRoute(r.Domain, r.TargetIP, r.TargetPort, r.Protocol, r.RouteID, false)))
      .value;
}
// The two empty strings match what a client with default CaddySettings writes. A test that sets
// accounts or a base domain gets other policies and cannot compare with this.
boost::json::value policyOf(int n) {
  RouteRecord r = numbered(n);
  return json::parse(json::encode(makePolicy(r.Domain, r.TLSID, "", ""))).value;
}

// JSON arrays compare by position, so a caller must list routes and policies in the exact order it
// expects; the order of object keys does not matter.
std::string appsWith(const boost::json::array& routes, const boost::json::array& policies) {
  boost::json::object apps;
  apps["http"] = {{"servers", {{"srv0", {{"listen", {":443"}}, {"routes", routes}}}}}};
  apps["tls"] = {{"automation", {{"policies", policies}}}};
  return boost::json::serialize(apps);
}

// The client has to send this value back as If-Match, which is what guards its write against a
// change made after the read.
Answer okWithETag(std::string body, std::string etag) {
  Answer a = fakes::jsonReply(std::move(body));
  a.value.headers.emplace_back("Etag", std::move(etag));
  return a;
}

CaddyClient client(std::shared_ptr<FakeTransport> t) {
  return CaddyClient({{"n", "http://caddy:2019"}}, CaddySettings{}, std::move(t));
}

TEST(CaddyApply, InstallsAndRemovesInOneGuardedChange) {
  // Belongs to no record in the test, so it has to come through the change untouched and in its
  // place.
  const boost::json::value other = {{"@id", "other"}, {"handle", boost::json::array()}};
  auto transport = std::make_shared<FakeTransport>();
  transport->script(
      {{"GET", "/config/apps", okWithETag(appsWith({other, routeOf(2)}, {policyOf(2)}), "\"e1\"")},
       {"PATCH", "/config/apps", fakes::reply(200)}});
  // Results come in argument order, installs first and removals after them: 0 is g1, 1 is g2, 2 is
  // g3. Record 3 is not in Caddy's configuration at all, and removing it still counts as a
  // success.
  auto errs = client(transport).ApplyRoutes("n", {numbered(1)}, {numbered(2), numbered(3)});
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  ASSERT_TRUE(transport->scriptDone());
  const HttpRequest patch = transport->requests().at(1);
  EXPECT_EQ(fakes::headerOf(patch, "If-Match"), "\"e1\"");
  // One write does both: proxy-2-n and tls-2-n are gone, proxy-1-n stands behind the foreign
  // route, and tls-1-n is the single policy left.
  EXPECT_EQ(json::parse(*patch.body).value, json::parse(appsWith({other, routeOf(1)}, {policyOf(1)})).value);

  // Only removals of objects already gone: nothing is written.
  transport->clear();
  transport->script({{"GET", "/config/apps", okWithETag(appsWith({other}, {}), "\"e2\"")}});
  errs = client(transport).ApplyRoutes("n", {}, {numbered(2)});
  EXPECT_FALSE(errs.at(0));
  EXPECT_EQ(transport->calls(), std::vector<std::string>{"GET /config/apps"});
}

// Caddy refuses the batch: each route goes in on its own, still behind its policy, and a record whose
// policy is not configured goes in nowhere.
TEST(CaddyApply, ARefusedBatchNeverLeavesARouteWithoutItsPolicy) {
  CaddySettings settings;
  settings.Access["office"] = {{"10.0.0.0/24"}, {}};
  RouteRecord guarded = numbered(1), unknown = numbered(2);
  guarded.Access = "office";
  unknown.Access = "gone";
  auto transport = std::make_shared<FakeTransport>();
  // After the refusal the order protects the routes: an install writes tls-1-n before proxy-1-n,
  // and a removal deletes proxy-3-n before tls-3-n. No step mentions record 2, so a request for it
  // would not match the script.
  transport->script({{"GET", "/config/apps", okWithETag(appsWith({}, {}), "\"e1\"")},
                     {"PATCH", "/config/apps", fakes::reply(500, "{\"error\":\"refused\"}")},
                     {"GET", "/id/tls-1-n", fakes::reply(200, "{}")},
                     {"PATCH", "/id/tls-1-n", fakes::reply(200)},
                     {"GET", "/id/proxy-1-n", fakes::reply(200, "{}")},
                     {"PATCH", "/id/proxy-1-n", fakes::reply(200)},
                     {"DELETE", "/id/proxy-3-n", fakes::reply(200)},
                     {"DELETE", "/id/tls-3-n", fakes::reply(200)}});
  auto errs = CaddyClient({{"n", "http://caddy:2019"}}, settings, transport)
                  .ApplyRoutes("n", {guarded, unknown}, {numbered(3)});
  ASSERT_TRUE(transport->scriptDone()) << ::testing::PrintToString(transport->calls());
  EXPECT_FALSE(errs.at(0)) << errs.at(0).text();
  EXPECT_EQ(errs.at(1).text(), "access policy \"gone\" is not configured");
  EXPECT_FALSE(errs.at(2)) << errs.at(2).text();
  // Dereferences the body, so it may be used only for requests that carry one. Here those are 1,
  // the batch, and 3 and 5, the two PATCHes by ID.
  const auto sent = [&](std::size_t i) { return json::parse(*transport->requests().at(i).body).value; };
  // The batch held neither the unknown policy's route nor an open copy of the guarded one.
  EXPECT_EQ(sent(1).at("http").at("servers").at("srv0").at("routes").as_array().size(), 1u);
  const auto behindPolicy =
      json::parse(
          json::encode(makeRoute(guarded.Domain, guarded.TargetIP, guarded.TargetPort, guarded.Protocol,
                                 guarded.RouteID, false, &settings.Access["office"])))
          .value;
  EXPECT_EQ(sent(1).at("http").at("servers").at("srv0").at("routes").at(0), behindPolicy);
  EXPECT_EQ(sent(5), behindPolicy);
}

// Each policy names its guest's account, in the batch and one by one alike.
TEST(CaddyApply, PoliciesNameTheirGuestsAccountOnEveryPath) {
  CaddySettings settings;
  // With four accounts both expected numbers equal the guest number's remainder: 1 % 4 = 1 and 6 %
  // 4 = 2. The leading dot of the base domain does not appear in the address.
  settings.ACMEAccounts = 4;
  settings.BaseDomain = ".apps.lan";
  auto transport = std::make_shared<FakeTransport>();
  // Guest 1 is absent and gets appended with POST, guest 6 is present and gets patched, so both
  // ways of writing a policy are covered. Their bodies are requests 3 and 7.
  transport->script({{"GET", "/config/apps", okWithETag(appsWith({}, {}), "\"e1\"")},
                     {"PATCH", "/config/apps", fakes::reply(500, "{\"error\":\"refused\"}")},
                     {"GET", "/id/tls-1-n", fakes::reply(404)},
                     {"POST", "/config/apps/tls/automation/policies", fakes::reply(200)},
                     {"GET", "/id/proxy-1-n", fakes::reply(404)},
                     {"POST", "/config/apps/http/servers/srv0/routes", fakes::reply(200)},
                     {"GET", "/id/tls-6-n", fakes::reply(200, "{}")},
                     {"PATCH", "/id/tls-6-n", fakes::reply(200)},
                     {"GET", "/id/proxy-6-n", fakes::reply(200, "{}")},
                     {"PATCH", "/id/proxy-6-n", fakes::reply(200)}});
  auto errs = CaddyClient({{"n", "http://caddy:2019"}}, settings, transport)
                  .ApplyRoutes("n", {numbered(1), numbered(6)}, {});
  ASSERT_TRUE(transport->scriptDone()) << ::testing::PrintToString(transport->calls());
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  const auto sent = [&](std::size_t i) { return json::parse(*transport->requests().at(i).body).value; };
  const auto email = [](const boost::json::value& policy) {
    return policy.at("issuers").at(0).at("email").as_string();
  };
  // A copy, because sent() returns a temporary that is gone after this statement.
  const auto batch = sent(1).at("tls").at("automation").at("policies").as_array();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(email(batch.at(0)), "acme-1@apps.lan");
  EXPECT_EQ(email(batch.at(1)), "acme-2@apps.lan");
  EXPECT_EQ(email(sent(3)), "acme-1@apps.lan");
  EXPECT_EQ(email(sent(7)), "acme-2@apps.lan");
}

TEST(CaddyApply, ObjectIDsAreEveryIdOfTheApps) {
  auto transport = std::make_shared<FakeTransport>();
  // One answer for each of the three ObjectIDs calls below, in order.
  transport->script({{"GET", "/config/apps", fakes::jsonReply(appsWith({routeOf(1)}, {policyOf(1)}))},
                     {"GET", "/config/apps",
                      fakes::jsonReply("{\"error\":\"invalid traversal path at: config/apps\"}", 400)},
                     {"GET", "/config/apps", fakes::reply(500, "boom")}});
  // The node is configured as "n"; asking for "N" finds it too.
  auto [ids, err] = client(transport).ObjectIDs("N");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ids, (std::set<std::string>{"proxy-1-n", "tls-1-n"}));
  // A 400 that reports an invalid traversal path means there is no apps section yet, so the result
  // is an empty set and no error. A 500 says nothing about the IDs and is returned as an error.
  auto empty = client(transport).ObjectIDs("n");
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
  EXPECT_EQ(client(transport).ObjectIDs("n").err.text(), "GET /config/apps (500): boom");
}

}  // namespace
}  // namespace tolvin
