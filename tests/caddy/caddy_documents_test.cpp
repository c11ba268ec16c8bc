/*
 * Pins the exact JSON text that the Caddy client builds for reverse proxy routes and TLS
 * automation policies, since a changed byte counts as a failure here. Most tests build a client
 * from in-memory settings and a fake transport, ask it for a document, encode that and compare
 * strings. An access policy is looked up by name first, and the resulting pointer is then handed
 * to the route builder. The free functions for account choice, skeletons and object IDs are called
 * directly, without a client.
 */
#include "caddy/caddy_documents.hpp"

#include <gtest/gtest.h>

#include "caddy/caddy_client.hpp"
#include "fakes/fake_transport.hpp"

namespace tolvin {
namespace {

TEST(CaddyDocuments, RouteBytes) {
  // One upstream scheme and skip-verify setting, with the transport object expected inside the
  // reverse_proxy handler.
  struct Case {
    std::string protocol;
    bool insecure;
    std::string transport;
  };
  // The transport protocol stays "http" even for an HTTPS upstream; the tls object is what turns
  // encryption on. The match on "https" is exact, so "HTTPS" and an empty protocol both give plain
  // HTTP and the insecure flag then leaves no trace. With "https" the flag is written out even
  // when false.
  const std::vector<Case> cases = {
      {"http", false, R"({"protocol":"http"})"},
      {"", true, R"({"protocol":"http"})"},
      {"HTTPS", true, R"({"protocol":"http"})"},
      {"https", true, R"({"protocol":"http","tls":{"insecure_skip_verify":true}})"},
      {"https", false, R"({"protocol":"http","tls":{"insecure_skip_verify":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.insecure ? " insecure" : ""));
    CaddyClient client({}, CaddySettings{.UpstreamInsecure = c.insecure},
                       std::make_shared<fakes::FakeTransport>());
    EXPECT_EQ(
        json::encode(client.routeDocument("a.example.lan", "10.1.2.3", "8080", c.protocol, "proxy-7-pve1")),
        R"({"@id":"proxy-7-pve1","handle":[{"handler":"reverse_proxy","transport":)" + c.transport +
            R"(,"upstreams":[{"dial":"10.1.2.3:8080"}]}],"match":[{"host":["a.example.lan"]}]})");
  }
}

TEST(CaddyDocuments, RouteBehindAnAccessPolicyBytes) {
  const std::string h1 = "$2a$14$L6lUUA2jm.AsPy6J5hp4Vets1O3BQlI7FTMrg.a5oiDzF6KZDmesG";
  const std::string h2 = "$2a$14$Pi0lUv//KdXslhIh5SwXFOa1QVz0AZ.tSxFP5EvhAe5EiKf1JFzPm";
  // The same handler a route has without a policy; a policy wraps it in a subroute but must leave
  // its own bytes unchanged.
  const std::string proxy =
      R"({"handler":"reverse_proxy","transport":{"protocol":"http"},"upstreams":[{"dial":"10.1.2.3:8080"}]})";
  // The allow list is expressed as a negated match: a client outside the ranges gets 403, and
  // terminal stops routing there. This route has to precede the proxying one, or the request would
  // be proxied before the address was checked.
  const std::string deny = R"({"match":[{"not":[{"remote_ip":{"ranges":["10.0.0.0/24","192.168.1.7"]}}]}],)"
                           R"("handle":[{"handler":"static_response","status_code":403}],"terminal":true})";
  // Accounts in user order whatever order the file gives; the hash as caddy hash-password prints it.
  const std::string auth = R"({"handler":"authentication","providers":{"http_basic":{"accounts":[)"
                           R"({"username":"alice","password":")" +
                           h2 + R"("},{"username":"bob","password":")" + h1 +
                           R"("}],"hash":{"algorithm":"bcrypt"},"hash_cache":{}}}})";
  struct Case {
    std::string name;
    AccessPolicy policy;
    std::string routes;
  };
  // Each half of a policy adds its own part. An empty allow list yields no deny route, and empty
  // accounts yield no authentication handler. When present, authentication sits before the proxy
  // in the same handle list, so credentials are checked before anything reaches the upstream.
  const std::vector<Case> cases = {
      {"allow", {{"10.0.0.0/24", "192.168.1.7"}, {}}, deny + R"(,{"handle":[)" + proxy + "]}"},
      {"basic auth", {{}, {{"bob", h1}, {"alice", h2}}}, R"({"handle":[)" + auth + "," + proxy + "]}"},
      {"both",
       {{"10.0.0.0/24", "192.168.1.7"}, {{"bob", h1}, {"alice", h2}}},
       deny + R"(,{"handle":[)" + auth + "," + proxy + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaddySettings settings;
    settings.Access["office"] = c.policy;
    CaddyClient client({}, settings, std::make_shared<fakes::FakeTransport>());
    auto [policy, err] = client.accessPolicy("office");
    // A fatal check leaves the whole test, so the policy pointer is never used after a failed
    // lookup.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(json::encode(
                  client.routeDocument("a.example.lan", "10.1.2.3", "8080", "http", "proxy-7-pve1", policy)),
              R"({"@id":"proxy-7-pve1","handle":[{"handler":"subroute","routes":[)" + c.routes +
                  R"(]}],"match":[{"host":["a.example.lan"]}]})");
  }
}

TEST(CaddyDocuments, AccessPolicyLookup) {
  CaddySettings settings;
  settings.Access["office"] = {{"10.0.0.1"}, {}};
  CaddyClient client({}, settings, std::make_shared<fakes::FakeTransport>());
  // An empty name means that no policy was asked for: a null pointer without an error, unlike an
  // unknown name.
  auto [none, noneErr] = client.accessPolicy("");
  EXPECT_FALSE(noneErr);
  EXPECT_EQ(none, nullptr);
  auto [found, foundErr] = client.accessPolicy("office");
  EXPECT_FALSE(foundErr);
  // Fatal because the next check dereferences the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Allow, std::vector<std::string>{"10.0.0.1"});
  // Names are case-sensitive, so "Office" does not find "office". The lookup must report an error,
  // because a null pointer alone would read as a route without restrictions.
  auto [missing, missingErr] = client.accessPolicy("Office");
  EXPECT_EQ(missingErr.text(), "access policy \"Office\" is not configured");
  EXPECT_EQ(missing, nullptr);
  // Without a policy the route stays the reverse proxy itself (the bytes of RouteBytes).
  EXPECT_EQ(json::encode(client.routeDocument("d", "1.2.3.4", "80", "http", "p")),
            json::encode(makeRoute("d", "1.2.3.4", "80", "http", "p", false)));
}

TEST(CaddyDocuments, PolicyBytes) {
  CaddyClient client(
      {}, CaddySettings{.ACMEURL = "https://ca.lan/acme/acme/directory", .CARoots = "/etc/ca/root.pem"},
      std::make_shared<fakes::FakeTransport>());
  EXPECT_EQ(
      json::encode(client.tlsPolicyDocument("a.example.lan", "tls-7-pve1")),
      R"({"@id":"tls-7-pve1","issuers":[{"ca":"https://ca.lan/acme/acme/directory",)"
      R"("challenges":{"http":{"disabled":true}},"module":"acme","trusted_roots_pem_files":["/etc/ca/root.pem"]}],)"
      R"("subjects":["a.example.lan"]})");
  // With CARoots unset the roots list is still written, holding one empty string.
  CaddyClient noRoots({}, CaddySettings{.ACMEURL = "u"}, std::make_shared<fakes::FakeTransport>());
  EXPECT_EQ(json::encode(noRoots.tlsPolicyDocument("d", "t")),
            R"({"@id":"t","issuers":[{"ca":"u","challenges":{"http":{"disabled":true}},"module":"acme",)"
            R"("trusted_roots_pem_files":[""]}],"subjects":["d"]})");
}

// One account leaves the policy byte for byte as it was before accounts could be spread.
TEST(CaddyDocuments, PolicyNamesAnAccountOnlyWhenThereAreSeveral) {
  const std::string before = R"({"@id":"tls-7-pve1","issuers":[{"ca":"u",)";
  const std::string after = R"("challenges":{"http":{"disabled":true}},"module":"acme",)"
                            R"("trusted_roots_pem_files":["r"]}],"subjects":["a.apps.lan"]})";
  // The email fragment carries its own trailing comma, so an empty one joins the two halves into
  // the text expected without an account. Counts 0 and 1 both add no email. With 4 accounts, guest
  // 7 gets 7 mod 4 = 3, hence acme-3.
  struct Case {
    std::int64_t accounts;
    std::string email;
  } cases[] = {{0, ""}, {1, ""}, {4, R"("email":"acme-3@apps.lan",)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accounts);
    CaddyClient client(
        {},
        CaddySettings{.ACMEURL = "u", .CARoots = "r", .ACMEAccounts = c.accounts, .BaseDomain = ".apps.lan"},
        std::make_shared<fakes::FakeTransport>());
    EXPECT_EQ(json::encode(client.tlsPolicyDocument("a.apps.lan", "tls-7-pve1")), before + c.email + after);
  }
}

// The account index is the guest number modulo the account count: 105 mod 8 = 1, 1105 mod 64 = 17.
// Leading dots of the base domain are dropped, even two of them, and a single account gives an
// empty address. An ID without the tls- prefix, without a separator after the number, or with a
// number too large for 64 bits falls back to index 0.
TEST(CaddyDocuments, AccountOfAGuest) {
  struct Case {
    std::string tlsID;
    std::int64_t accounts;
    std::string baseDomain, want;
  } cases[] = {
      {"tls-105-pve1", 1, ".apps.lan", ""},
      {"tls-105-pve1", 8, ".apps.lan", "acme-1@apps.lan"},
      // Every name of a guest shares its account, whatever its node key holds.
      {"tls-105.admin.pve1", 8, ".apps.lan", "acme-1@apps.lan"},
      {"tls-105-pve-2", 8, ".apps.lan", "acme-1@apps.lan"},
      {"tls-104-pve1", 8, ".apps.lan", "acme-0@apps.lan"},
      {"tls-1105-lab", 64, "apps.lan", "acme-17@apps.lan"},
      {"tls-99-pve1", 2, "..lab.test", "acme-1@lab.test"},
      // Not a guest's policy ID: the first account.
      {"tls-x-pve1", 8, ".apps.lan", "acme-0@apps.lan"},
      {"tls-105", 8, ".apps.lan", "acme-0@apps.lan"},
      {"tls--105-pve1", 8, ".apps.lan", "acme-0@apps.lan"},
      {"proxy-105-pve1", 8, ".apps.lan", "acme-0@apps.lan"},
      {"tls-99999999999999999999-pve1", 8, ".apps.lan", "acme-0@apps.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tlsID + " " + std::to_string(c.accounts));
    EXPECT_EQ(acmeAccountEmail(c.tlsID, c.accounts, c.baseDomain), c.want);
  }
}

// The skeleton functions return finished text rather than a JSON value. Embedding the encoded
// policy or route in the expected string means just the wrapper around it is pinned here.
TEST(CaddyDocuments, SkeletonsSortTheirKeys) {
  auto policy = makePolicy("d", "t", "u", "r");
  EXPECT_EQ(tlsAppSkeleton(policy), R"({"automation":{"policies":[)" + json::encode(policy) + "]}}");
  auto route = makeRoute("d", "1.2.3.4", "80", "http", "p", false);
  EXPECT_EQ(serverSkeleton(":443", route), R"({"listen":[":443"],"routes":[)" + json::encode(route) + "]}");
}

TEST(CaddyDocuments, EscapesMarkupCharacters) {
  auto route = makeRoute("a<b>&c", "1.2.3.4", "80", "http", "p", false);
  EXPECT_NE(json::encode(route).find(R"("host":["a\u003cb\u003e\u0026c"])"), std::string::npos);
}

// The result has one entry per array element, so an index in it is also the index in the array.
// Elements with no @id, a non-string @id or no object at all give an empty string instead of being
// skipped; dropping them would shift "b" from index 3. Anything but an array, even an object with
// an @id, gives an empty list.
TEST(CaddyDocuments, ObjectIDsByPosition) {
  auto ids = [](const char* text) { return objectIDs(json::parse(text).value); };
  EXPECT_EQ(ids(R"([{"@id":"a"},{"handle":[]},{"@id":5},{"@id":"b"},"c"])"),
            (std::vector<std::string>{"a", "", "", "b", ""}));
  EXPECT_EQ(ids("[]"), std::vector<std::string>{});
  EXPECT_EQ(ids("null"), std::vector<std::string>{});
  EXPECT_EQ(ids(R"({"@id":"a"})"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvin
