#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "caddy/caddy_test_util.hpp"
#include "caddy/tls_probe.hpp"
#include "caddy/tls_test_server.hpp"
#include "fakes/fake_transport.hpp"

namespace tolvin {
namespace {

using namespace std::chrono_literals;
using fakes::LogCapture;
using testing::KeyedCert;
using testing::makeCert;
using testing::TlsTestServer;

const std::string kDomain = "a.example.lan";

class CertWait : public ::testing::Test {
 protected:
  CertWait() {
    ca_ = makeCert("Test Root", {}, nullptr, true);
    rootsFile_ = dir_.path() + "/roots.pem";
    write(rootsFile_, ca_.pem());
  }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  CaddyClient client(const std::string& roots, const std::string& listen, bool ipv6 = false) {
    return CaddyClient({{"n", ipv6 ? "http://[::1]:2019" : "http://127.0.0.1:2019"}},
                       CaddySettings{.CARoots = roots, .Listen = listen},
                       std::make_shared<fakes::FakeTransport>());
  }
  std::string listen() const { return sprintf(":%d", server_.port()); }

  lab::TempDir dir_;
  KeyedCert ca_;
  std::string rootsFile_;
  TlsTestServer server_;
};

TEST_F(CertWait, MatchingCertificates) {
  struct Case {
    std::string name;
    KeyedCert cert;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"dns name", makeCert("", {"x.lan", kDomain}), true},
      {"common name", makeCert(kDomain, {}), true},
      {"other name", makeCert("b.example.lan", {"b.example.lan"}), false},
      {"wildcard only", makeCert("", {"*.example.lan"}), false},
      {"case differs", makeCert("", {"A.example.lan"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setCert(c.cert);
    Error err = client("", listen()).WaitForCert("n", kDomain, 600ms);
    if (c.matches) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(
          err.text(),
          "cert for a.example.lan not ready after 600ms: connected but cert does not match a.example.lan");
      ASSERT_EQ(err.causes().size(), 1u);
    }
  }
  for (const auto& name : server_.serverNames()) EXPECT_EQ(name, kDomain);
}

// The wait dials the port of `caddy.listen`, whatever address it names: Caddy's listener forms.
TEST_F(CertWait, DialsThePortOfAnyListenForm) {
  server_.setCert(makeCert("", {kDomain}));
  const std::string port = std::to_string(server_.port());
  for (const std::string& listen : {":" + port, "127.0.0.2:" + port, "[::]:" + port, "tcp/:" + port}) {
    SCOPED_TRACE(listen);
    Error err = client("", listen).WaitForCert("n", kDomain, 2s);
    EXPECT_FALSE(err) << err.text();
  }
}

TEST_F(CertWait, VerifiesAgainstTheRootsFileOnly) {
  KeyedCert leaf = makeCert("", {kDomain}, &ca_);
  server_.setCert(leaf);
  EXPECT_FALSE(client(rootsFile_, listen()).WaitForCert("n", kDomain, 2s));

  // A self-signed certificate naming the domain is refused when verifying, and accepted without roots.
  server_.setCert(makeCert("", {kDomain}));
  Error err = client(rootsFile_, listen()).WaitForCert("n", kDomain, 400ms);
  EXPECT_EQ(err.text().rfind(
                "cert for a.example.lan not ready after 400ms: tls handshake: certificate verify failed", 0),
            0u)
      << err.text();
  EXPECT_FALSE(client("", listen()).WaitForCert("n", kDomain, 400ms));
}

TEST_F(CertWait, UnusableRootsFallBackWithWarning) {
  server_.setCert(makeCert("", {kDomain}));
  write(dir_.path() + "/junk.pem",
        "not a certificate\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases = {
      {dir_.path() + "/junk.pem",
       "level=WARN msg=\"cert roots parse failed, falling back to insecure check\" path=" + dir_.path() +
           "/junk.pem"},
      {dir_.path() + "/missing.pem",
       "level=WARN msg=\"cert roots unreadable, falling back to insecure check\" path=" + dir_.path() +
           "/missing.pem err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    EXPECT_FALSE(client(c.path, listen()).WaitForCert("n", kDomain, 2s));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].rfind(c.line, 0), 0u) << log.records()[0];
  }
}

TEST_F(CertWait, SucceedsOnceTheCertificateIsServed) {
  server_.setCert(std::nullopt);
  std::thread later([&] {
    while (server_.connections() < 2) std::this_thread::sleep_for(10ms);
    server_.setCert(makeCert("", {kDomain}));
  });
  EXPECT_FALSE(client("", listen()).WaitForCert("n", kDomain, 20s));
  later.join();
  EXPECT_GE(server_.connections(), 3u);
}

// A batch's wait asks each name until it is served, and succeeds with how many were once the limit
// passes; none served is the one failure.
TEST_F(CertWait, ABatchCountsTheNamesServed) {
  server_.setCert(makeCert("", {"a.lan", "b.lan"}));
  auto asked = [&](const std::string& name) {
    const auto names = server_.serverNames();
    return std::count(names.begin(), names.end(), name);
  };
  auto [all, allErr] = client("", listen()).WaitForCerts("n", {"a.lan", "b.lan"}, 20s);
  EXPECT_FALSE(allErr);
  EXPECT_EQ(all, 2u);
  EXPECT_EQ(server_.connections(), 2u);

  auto [some, someErr] = client("", listen()).WaitForCerts("n", {"a.lan", "c.lan", "b.lan"}, 700ms);
  EXPECT_FALSE(someErr);
  EXPECT_EQ(some, 2u);
  EXPECT_EQ(asked("a.lan"), 2);  // once in each call: a served name is not asked again
  EXPECT_GE(asked("c.lan"), 2);

  auto [none, noneErr] = client("", listen()).WaitForCerts("n", {"c.lan", "d.lan"}, 300ms);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(noneErr.text(), "no cert of 2 names ready after 300ms: connected but cert does not match d.lan");
}

// Once a certificate came, the wait ends when no other came for CertStall, long before its limit.
TEST_F(CertWait, ABatchEndsWhenNoFurtherCertificateComes) {
  server_.setCert(makeCert("", {"a.lan"}));
  CaddyClient stalling({{"n", "http://127.0.0.1:2019"}},
                       CaddySettings{.Listen = listen(), .CertStall = 300ms},
                       std::make_shared<fakes::FakeTransport>());
  const auto started = std::chrono::steady_clock::now();
  auto [served, err] = stalling.WaitForCerts("n", {"c.lan", "a.lan"}, 60s);
  EXPECT_FALSE(err);
  EXPECT_EQ(served, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the wait ran to its limit";
}

// The hook hears of every wait that reached the listener, served or timed out, with its node.
TEST_F(CertWait, ReportsEachWaitToTheHook) {
  server_.setCert(makeCert("", {kDomain}));
  std::vector<std::pair<std::string, Duration>> waits;
  auto hooked = [&](const std::string& listen) {
    CaddySettings settings{.Listen = listen};
    settings.OnCertWait = [&](const std::string& node, Duration waited) { waits.emplace_back(node, waited); };
    return CaddyClient({{"n", "http://127.0.0.1:2019"}}, settings, std::make_shared<fakes::FakeTransport>());
  };
  EXPECT_FALSE(hooked(listen()).WaitForCert("N", kDomain, 2s));
  TlsTestServer other;
  other.setCert(makeCert("", {"other.lan"}));
  EXPECT_TRUE(hooked(sprintf(":%d", other.port())).WaitForCert("N", kDomain, 300ms));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].first, "N");
  EXPECT_LT(waits[0].second, 2s);
  EXPECT_GE(waits[1].second, 300ms);
}

TEST_F(CertWait, DialAddress) {
  // The listen port with or without its colon; an empty one means 443 (nothing listens there here).
  server_.setCert(makeCert("", {kDomain}));
  EXPECT_FALSE(client("", listen()).WaitForCert("n", kDomain, 1s));
  EXPECT_FALSE(client("", std::to_string(server_.port())).WaitForCert("n", kDomain, 1s));
  if (lab::inPrivateNetwork()) {
    Error err = client("", "").WaitForCert("n", kDomain, 100ms);
    EXPECT_NE(err.text().find("127.0.0.1:443"), std::string::npos) << err.text();
  }
  TlsTestServer v6(true);
  v6.setCert(makeCert("", {kDomain}));
  EXPECT_FALSE(client("", sprintf(":%d", v6.port()), true).WaitForCert("n", kDomain, 1s));
  EXPECT_GE(v6.connections(), 1u);
}

TEST_F(CertWait, FailuresWrapTheLastProblem) {
  // Handshakes that fail because nothing is served yet.
  server_.setCert(std::nullopt);
  Error err = client("", listen()).WaitForCert("n", kDomain, 1200ms);
  EXPECT_EQ(err.text().rfind("cert for a.example.lan not ready after 1.2s: tls handshake: ", 0), 0u)
      << err.text();
  EXPECT_GE(server_.connections(), 2u);

  // A refused port.
  std::string refused = testing::FakeHttpServer::refusedUrl();
  std::string port = refused.substr(refused.rfind(':') + 1);
  err = client("", ":" + port).WaitForCert("n", kDomain, 1s);
  EXPECT_EQ(err.text(), "cert for a.example.lan not ready after 1s: dial tcp 127.0.0.1:" + port +
                            ": connect: Connection refused");
  ASSERT_EQ(err.causes().size(), 1u);

  // A listener that never answers: each attempt ends at its own limit, so the wait ends too.
  TlsTestServer silent;
  silent.setSilent(true);
  err = client("", sprintf(":%d", silent.port())).WaitForCert("n", kDomain, 300ms);
  EXPECT_EQ(err.text(), "cert for a.example.lan not ready after 300ms: tls handshake: i/o timeout");

  err = client("", listen()).WaitForCert("n", kDomain, 0s);
  EXPECT_EQ(err.text(), "cert for a.example.lan not ready after 0s: no attempt made");

  CaddyClient bad({{"n", "::not a url"}}, {}, std::make_shared<fakes::FakeTransport>());
  EXPECT_EQ(bad.WaitForCert("n", kDomain, 1s).text().rfind("parse base url: ", 0), 0u);
}

TEST(CertMatches, NullNeverMatches) {
  EXPECT_FALSE(certMatches(nullptr, "a"));
}

TEST(ParseCertificates, SkipsOtherBlocks) {
  KeyedCert a = makeCert("a", {});
  KeyedCert b = makeCert("b", {});
  std::string pem =
      "junk\n" + a.pem() + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + b.pem();
  EXPECT_EQ(parseCertificates(pem).size(), 2u);
  EXPECT_TRUE(parseCertificates("nothing").empty());
}

}  // namespace
}  // namespace tolvin
