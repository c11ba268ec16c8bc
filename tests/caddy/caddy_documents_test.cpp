#include "caddy/caddy_documents.hpp"

#include <gtest/gtest.h>

#include "caddy/caddy_client.hpp"
#include "fakes/fake_transport.hpp"

namespace tolvin {
namespace {

TEST(CaddyDocuments, RouteBytes) {
  struct Case {
    std::string protocol;
    bool insecure;
    std::string transport;
  };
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

TEST(CaddyDocuments, PolicyBytes) {
  CaddyClient client(
      {}, CaddySettings{.ACMEURL = "https://ca.lan/acme/acme/directory", .CARoots = "/etc/ca/root.pem"},
      std::make_shared<fakes::FakeTransport>());
  EXPECT_EQ(
      json::encode(client.tlsPolicyDocument("a.example.lan", "tls-7-pve1")),
      R"({"@id":"tls-7-pve1","issuers":[{"ca":"https://ca.lan/acme/acme/directory",)"
      R"("challenges":{"http":{"disabled":true}},"module":"acme","trusted_roots_pem_files":["/etc/ca/root.pem"]}],)"
      R"("subjects":["a.example.lan"]})");
  CaddyClient noRoots({}, CaddySettings{.ACMEURL = "u"}, std::make_shared<fakes::FakeTransport>());
  EXPECT_EQ(json::encode(noRoots.tlsPolicyDocument("d", "t")),
            R"({"@id":"t","issuers":[{"ca":"u","challenges":{"http":{"disabled":true}},"module":"acme",)"
            R"("trusted_roots_pem_files":[""]}],"subjects":["d"]})");
}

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
