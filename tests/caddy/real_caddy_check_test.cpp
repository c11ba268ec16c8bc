// The deployment check against a real Caddy 2.6.2 node run with --resume and the lab's ACME
// authority; the Proxmox VE and host APIs are in-memory stand-ins.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "check/deployment_check.hpp"
#include "common/http_client.hpp"
#include "fakes/fake_transport.hpp"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

class RealCaddyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    ASSERT_TRUE(lab_.start(lab::CaddyLab::Node::kPrepared, &why)) << why;
    caddy_ = NewCaddyClient(
        {{"pve1", lab_.adminURL()}},
        CaddySettings{
            .ACMEURL = lab_.acmeURL(), .CARoots = lab_.rootsFile(), .Listen = ":443", .Timeout = 10s});
    d_.Nodes["pve1"] = {"127.0.0", lab_.adminURL(), "https://pve.invalid:8006/api2/json", "t@pve!t", "s"};
    d_.QuenselURL = "http://quensel.invalid/api";
    d_.BaseDomain = ".tolvin.test";
    d_.ACMEURL = lab_.acmeURL();
    d_.CARoots = lab_.rootsFile();
    d_.Listen = ":443";
    d_.Timeout = 10s;
    d_.StatePath = lab_.dir() + "/state/routes.json";
    // Only the two stand-ins are in memory; Caddy, the authority, the files and the names are real.
    auto standIns = std::make_shared<fakes::FakeTransport>([](const HttpRequest& r) {
      if (r.url.ends_with("/cluster/resources")) {
        return fakes::jsonReply(R"({"data":[{"node":"tolvin","type":"lxc","vmid":101,"name":"guest1"}]})");
      }
      return fakes::jsonReply("[]");
    });
    seams_ = NewCheckSeams(d_);
    seams_.pve = standIns;
    seams_.quensel = standIns;
  }

  void TearDown() override {
    if (HasFailure() && caddy_) std::cerr << "--- node log\n" << lab_.node().logTail();
  }

  // "node check status" of every line that is not ok.
  static std::vector<std::string> notOK(const CheckReport& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Checks) {
      if (c.Status != kCheckOK) out.push_back(c.Node + " " + c.Check + " " + c.Status + ": " + c.Detail);
    }
    return out;
  }

  static void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  lab::CaddyLab lab_;
  std::unique_ptr<CaddyClient> caddy_;
  Deployment d_;
  CheckSeams seams_;
};

std::string record(int n) {
  return sprintf(R"({"domain":"%s","target_ip":"127.0.0.%d","target_port":"8080","protocol":"http",)"
                 R"("route_id":"proxy-%d-pve1","tls_id":"tls-%d-pve1","node":"pve1","updated_at":"x"})",
                 lab::guestDomain(n), n, 100 + n, 100 + n);
}

TEST_F(RealCaddyCheck, FindsDriftBothWaysAfterARestartThenABrokenServerAndRoots) {
  // Guests 1 and 2 are in Caddy, guests 1 and 3 in the state file.
  for (int n : {1, 2}) {
    ASSERT_FALSE(caddy_->ReplayRoute("pve1", lab::guestDomain(n), sprintf("127.0.0.%d", n), "8080", "http",
                                     sprintf("proxy-%d-pve1", 100 + n), sprintf("tls-%d-pve1", 100 + n)));
  }
  std::filesystem::create_directories(lab_.dir() + "/state");
  writeFile(d_.StatePath, "[" + record(1) + "," + record(3) + "]");
  // The node keeps its configuration over a restart (--resume), so the check reads it back.
  ASSERT_FALSE(caddy_->RestartCaddy("pve1", "proxy-101-pve1"));
  ASSERT_TRUE(lab_.node().waitReady());
  ASSERT_GE(lab_.node().restarts(), 1);
  const std::string before = lab_.config();

  CheckReport r = checkDeployment(d_, seams_);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(notOK(r), (std::vector<std::string>{
                          "pve1 drift warn: 2 objects recorded in the state file are missing from Caddy; " +
                          lab::guestDomain(2) + " (proxy-102-pve1) has no record"}));
  std::vector<std::string> drift;
  for (const auto& item : r.Drift) drift.push_back(item.Kind + " " + item.ID + " " + item.Domain);
  EXPECT_EQ(drift, (std::vector<std::string>{"missing proxy-103-pve1 " + lab::guestDomain(3),
                                             "missing tls-103-pve1 " + lab::guestDomain(3),
                                             "orphan proxy-102-pve1 " + lab::guestDomain(2),
                                             "orphan tls-102-pve1 " + lab::guestDomain(2)}));
  // It changed nothing.
  EXPECT_EQ(lab_.config(), before);

  // srv0 loses its "routes" (and with them the routes of guests 1 and 2), and the roots file on
  // this machine holds no certificate.
  HttpClient admin;
  auto [res, err] = admin.send(HttpRequest{"PATCH",
                                           lab_.adminURL() + "/config/apps/http/servers/srv0",
                                           {{"Content-Type", "application/json"}},
                                           R"({"listen":[":443"]})"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_LT(res.status, 400) << res.body;
  const std::string badRoots = lab_.dir() + "/bad-roots.pem";
  writeFile(badRoots, "not a certificate\n");
  d_.CARoots = badRoots;
  r = checkDeployment(d_, seams_);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(notOK(r),
            (std::vector<std::string>{
                "- ca.roots fail: " + badRoots + " holds no PEM certificate",
                "pve1 caddy.srv0 fail: srv0 has no \"routes\" array: provisioning fails with \"init "
                "skipped to avoid clobber\"",
                "pve1 drift warn: 3 objects recorded in the state file are missing from Caddy; " +
                    lab::guestDomain(2) + " (proxy-102-pve1) has no record"}));
}

}  // namespace
}  // namespace tolvin
