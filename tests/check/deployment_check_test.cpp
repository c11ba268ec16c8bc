/*
 * Runs checkDeployment against a deployment held entirely in memory and compares the report line
 * by line. World describes two healthy nodes, a fake transport answers HTTP by exact URL, and
 * FakeLocal stands for the machine's files, users and name lookups. A test builds a World, breaks
 * one thing in its public members, calls run() and checks the status, detail, fix and drift that
 * result, along with the lines that should still be ok. Other tests check the requests that were
 * sent and how a report is rendered.
 */
#include "check/deployment_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "caddy/caddy_documents.hpp"
#include "fakes/fake_transport.hpp"
#include "state/file_system.hpp"

namespace tolvin {
namespace {

using fakes::Answer;
using fakes::jsonReply;
using fakes::reply;

// A complete PEM certificate for the roots file. Two of the cases further down erase the file or
// replace it with text that only begins like one.
const std::string kRootPEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgDCCASWgAwIBAgIUbuNEW4GsUCLnLPj6l+vl6hZCQhAwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJVGVzdCBSb290MCAXDTI2MTIxNTE0MzMwM1oYDzIxMjYxMTIx\n"
    "MTQzMzAzWjAUMRIwEAYDVQQDDAlUZXN0IFJvb3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAR0YvqQIQpZ/qbwCDiu1bE17gUd6KGPR6dtTYNJo1Cb78Bq7F7Q4DPO\n"
    "VlgJizQor/GxA6CEV2oX0zQEaBddhXh6o1MwUTAdBgNVHQ4EFgQUx2VuJM4AsTIc\n"
    "lmVpR3uT1G3K2HIwHwYDVR0jBBgwFoAUx2VuJM4AsTIclmVpR3uT1G3K2HIwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEArhGp+eulnOypSybmXsN4\n"
    "e08rEWZH1YRaAyOVNW/gtZMCIQCBHzDyH9uF2PNe+EdcyCLrJiOBmvH6xTN5ApYs\n"
    "/PXgkA==\n"
    "-----END CERTIFICATE-----\n";

// The local machine as maps. Each method takes the mutex, so the check may call them from several
// threads; the tests fill the maps directly, but only while no check is running.
class FakeLocal final : public LocalSystem {
 public:
  Result<std::string> readFile(const std::string& path) override {
    std::lock_guard lock(mu);
    auto it = files.find(path);
    // The error wraps ErrNotExist, so the caller can tell an absent file from one that cannot be
    // read for another reason.
    if (it == files.end())
      return {{}, Error::Wrap("open " + path + ": No such file or directory", {ErrNotExist})};
    return {it->second, {}};
  }
  Error checkWritable(const std::string& dir) override {
    std::lock_guard lock(mu);
    // A directory is writable unless a test lists it, and the listing holds for root too.
    return readOnly.count(dir) ? Error::New("access " + dir + ": Permission denied") : Error{};
  }
  ProcessUser effectiveUser() override {
    std::lock_guard lock(mu);
    return user;
  }
  Result<ProcessUser> fileOwner(const std::string& path) override {
    std::lock_guard lock(mu);
    auto it = owners.find(path);
    // World sets no owners, so by default the owner of the state file cannot be determined.
    if (it == owners.end())
      return {{}, Error::Wrap("stat " + path + ": No such file or directory", {ErrNotExist})};
    return {it->second, {}};
  }
  Result<std::vector<std::string>> resolve(const std::string& name, Duration) override {
    std::lock_guard lock(mu);
    // Recorded before the lookup, so names that do not resolve appear in the list as well.
    resolved.push_back(name);
    auto it = names.find(name);
    if (it == names.end()) return {{}, Error::New("resolve " + name + ": Name or service not known")};
    return {it->second, {}};
  }

  std::mutex mu;
  std::map<std::string, std::string> files;
  std::set<std::string> readOnly;
  // The flag says whether the user is root; the default is an ordinary user whom permissions do
  // stop.
  ProcessUser user{"quensel", false};
  std::map<std::string, ProcessUser> owners;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> resolved;
};

const std::string kState = "/var/lib/tolvin/routes.json";
const std::string kRoots = "/etc/caddy/root_ca.crt";
const std::string kACME = "https://acme.internal:9000/acme/acme/directory";
// This and the URLs below are spelled as the check requests them. World gives some of the base
// addresses with a trailing slash and some without, and both forms have to lead here, because the
// fake transport compares whole strings.
const std::string kHosts = "http://127.0.0.1:8080/api/hosts";
const std::string kPve1 = "https://10.20.0.11:8006/api2/json/cluster/resources";
const std::string kPve2 = "https://10.20.0.12:8006/api2/json/cluster/resources";
const std::string kCaddy1 = "http://10.20.30.2:2019/config/";
const std::string kCaddy2 = "http://10.20.31.2:2019/config/";

const std::string kRecords = R"([{"domain":"web.pve1.lan","target_ip":"10.20.30.7","target_port":"80",
  "protocol":"http","route_id":"proxy-105-pve1","tls_id":"tls-105-pve1","node":"pve1","updated_at":"x"}])";

// The route of guest 105 on pve1 (the record of kRecords) as the service renders it, to `ip`.
std::string routeOf(const std::string& ip, const AccessPolicy* access = nullptr) {
  // Built with the service's own makeRoute, so a comparison by content finds no difference unless
  // a test passes another address or a policy.
  return json::encode(makeRoute("web.pve1.lan", ip, "80", "http", "proxy-105-pve1", false, access));
}
// Uses kACME and kRoots while it is initialised, so it has to stay below them: constants in one
// source file are initialised from top to bottom.
const std::string kPolicy = json::encode(makePolicy("web.pve1.lan", "tls-105-pve1", kACME, kRoots));

// A node's /config/ whose srv0 holds `routes` and whose TLS app holds `policies` (JSON array elements).
std::string caddyWith(const std::string& routes, const std::string& policies) {
  // Both arguments are spliced in as they are: an empty string gives an empty array, and several
  // elements must already be joined by commas.
  return R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[)" + routes +
         R"(]}}},"tls":{"automation":{"policies":[)" + policies + "]}}}}";
}

// Two standalone nodes, pve1 with one published guest and pve2 with none, nothing broken.
struct World {
  Deployment d;
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::shared_ptr<fakes::FakeTransport> net = std::make_shared<fakes::FakeTransport>();
  std::map<std::string, Answer> answers;  // URL -> answer; anything else is 404
  // "<host>:<port> <name>" -> the serial of the certificate served there for that name; a handshake
  // anywhere else is refused.
  std::map<std::string, std::string> serials;

  World() {
    d.QuenselURL = "http://127.0.0.1:8080/api/";
    d.QuenselKey = "key";
    d.BaseDomain = ".lan";
    d.ACMEURL = kACME;
    d.CARoots = kRoots;
    d.Listen = ":443";
    d.Timeout = std::chrono::milliseconds(300);
    d.StatePath = kState;
    // The node addresses are written without a trailing slash here and with one for pve2, which
    // covers both spellings in every test.
    d.Nodes["pve1"] = {"10.20.30", "http://10.20.30.2:2019", "https://10.20.0.11:8006/api2/json", "t@pve!t",
                       "s1"};
    d.Nodes["pve2"] = {"10.20.31", "http://10.20.31.2:2019/", "https://10.20.0.12:8006/api2/json/", "t@pve!t",
                       "s2"};

    local->files[kState] = kRecords;
    local->files[kRoots] = kRootPEM;
    // pve1 has a recorded guest, so its real name is looked up. pve2 has none, so the probe name
    // tolvin-check.pve2.lan is used there. The probe name for pve1 is only needed by a case that
    // empties the state file.
    local->names["web.pve1.lan"] = {"10.20.30.2"};
    local->names["tolvin-check.pve2.lan"] = {"10.20.31.2"};
    local->names["tolvin-check.pve1.lan"] = {"10.20.30.2"};

    answers[kHosts] = jsonReply("[]");
    answers[kACME] = jsonReply(R"({"newNonce":"x"})");
    answers[kPve1] = jsonReply(
        R"({"data":[{"node":"pve1","type":"node"},{"node":"pve1","type":"lxc","vmid":105,"name":"web"}]})");
    answers[kPve2] = jsonReply(R"({"data":[{"node":"pve2","type":"qemu","vmid":120,"name":"db"}]})");
    // Besides the guest's own route, this node holds one with a foreign @id and one with none.
    // Neither may be reported as drift, or the healthy deployment would not be ok.
    answers[kCaddy1] =
        jsonReply(caddyWith(routeOf("10.20.30.7") + R"(,{"@id":"hand-written"},{"handle":[]})", kPolicy));
    // There is no tls app at all here, and that counts as healthy; an app that is present but
    // lacks its policies array does not.
    answers[kCaddy2] = jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[]}}}}})");
    net->setHandler([this](const HttpRequest& r) {
      // Looks the answer up when the request arrives, so a change to `answers` between two runs
      // takes effect.
      auto it = answers.find(r.url);
      return it == answers.end() ? reply(404) : it->second;
    });
  }

  CheckReport run() {
    auto served = [this](const std::string& host, const std::string& port, const std::string& name,
                         Duration) -> Result<std::string> {
      auto it = serials.find(host + ":" + port + " " + name);
      if (it == serials.end())
        return {{}, Error::New("connect " + host + ":" + port + ": connection refused")};
      return {it->second, {}};
    };
    // The same fake transport fills all four places, so its record of calls covers everything the
    // check sends over HTTP.
    return checkDeployment(d, CheckSeams{net, net, net, net, local, served});
  }
};

// Keeps the order of the report, so comparing the keys also pins the order of the lines.
std::vector<std::string> keysOf(const CheckReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) out.push_back(c.Node + " " + c.Check);
  return out;
}

// The healthy report: five lines for the deployment as a whole, then ten for each node, 25 in all.
// Two kinds of line are not listed because they depend on the setup: "- access" needs an access
// policy, and "caddy.storage" needs an entry with several Caddy instances.
const std::vector<std::string> kAllChecks = {
    "- config",         "- state",         "- host",         "- ca.roots",      "- acme.directory",
    "pve1 config",      "pve1 pve.api",    "pve1 pve.token", "pve1 pve.guests", "pve1 pve.cluster",
    "pve1 caddy.admin", "pve1 caddy.srv0", "pve1 caddy.tls", "pve1 dns",        "pve1 drift",
    "pve2 config",      "pve2 pve.api",    "pve2 pve.token", "pve2 pve.guests", "pve2 pve.cluster",
    "pve2 caddy.admin", "pve2 caddy.srv0", "pve2 caddy.tls", "pve2 dns",        "pve2 drift",
};

TEST(DeploymentCheckTest, AHealthyDeploymentIsOkEverywhere) {
  World w;
  CheckReport r = w.run();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(keysOf(r), kAllChecks);
  for (const auto& c : r.Checks) {
    SCOPED_TRACE(c.Node + " " + c.Check);
    EXPECT_EQ(c.Status, "ok");
    EXPECT_EQ(c.Detail, "");
    EXPECT_EQ(c.Fix, "");
  }
  EXPECT_TRUE(r.Drift.empty());
  // Compared as sets, so neither the order nor the number of lookups matters. What matters is that
  // pve1 is tested by its recorded name and pve2 by the probe name.
  EXPECT_EQ(std::set<std::string>(w.local->resolved.begin(), w.local->resolved.end()),
            (std::set<std::string>{"web.pve1.lan", "tolvin-check.pve2.lan"}));
}

// pve1 behind two Caddy instances and a floating address (10.20.30.4): each instance is read and
// compared with the records by content, every Caddy line names the instance that is not ok, and the
// instances must serve one certificate for a recorded name.
TEST(DeploymentCheckTest, EachCaddyInstanceIsComparedByContentAndTheyMustServeOneCertificate) {
  // Two admin endpoints behind one entry. They are captured by the cases below, and the drift
  // expectations use `b` as the name of the instance at fault.
  const std::string a = "http://10.20.30.2:2019", b = "http://10.20.30.5:2019";
  const std::string kCaddy1b = b + "/config/";
  const AccessPolicy office{{"10.0.0.0/24"}, {}};
  // The lines and drift that differ from two healthy instances. A line not mentioned in `lines` is
  // expected to be ok.
  struct Case {
    std::string name;
    std::function<void(World&)> breakIt;  // on two instances alike that serve one certificate
    std::map<std::string, std::pair<std::string, std::string>> lines;  // "node check" -> status, detail
    std::vector<std::string> drift;                                    // "<instance> <kind> <id>"
  };
  const std::vector<Case> cases{
      {"alike", [](World&) {}, {}, {}},
      {"the second lost its routes and serves a certificate of its own",
       [&](World& w) {
         // This answer has neither the guest's route nor a tls app, so both recorded objects are
         // gone from the second instance, which makes the 2 in the drift line.
         w.answers[kCaddy1b] =
             jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[]}}}}})");
         // The first instance keeps serial 1F. Different certificates for one name fail the
         // storage line, while the lost objects above only warn.
         w.serials["10.20.30.5:443 web.pve1.lan"] = "2E";
       },
       {{"pve1 caddy.storage",
         {"fail",
          "the instances serve web.pve1.lan under different certificates, so they do not share one storage: "
          "http://10.20.30.2:2019 serial 1F; http://10.20.30.5:2019 serial 2E"}},
        {"pve1 drift",
         {"warn", "http://10.20.30.5:2019: 2 objects recorded in the state file are missing from Caddy"}}},
       {b + " missing proxy-105-pve1", b + " missing tls-105-pve1"}},
      {"the second serves open a name recorded behind a policy",
       [&](World& w) {
         // The record says that web.pve1.lan sits behind `office`, with the digest of the policy
         // as it now stands, so the only disagreement left is the one on the second instance.
         w.d.Access["office"] = office;
         w.local->files[kState] = R"([{"domain":"web.pve1.lan","target_ip":"10.20.30.7","target_port":"80",
           "protocol":"http","route_id":"proxy-105-pve1","tls_id":"tls-105-pve1","node":"pve1",
           "updated_at":"x","access":"office","access_digest":")" +
                                  accessDigest(office) + "\"}]";
         // Only the first instance gets the route with the policy. The second keeps the open route
         // copied to it before breakIt ran, and a name served open is a failure on both the access
         // line and the drift line.
         w.answers[kCaddy1] = jsonReply(caddyWith(routeOf("10.20.30.7", &office), kPolicy));
       },
       {{"- access", {"fail", "http://10.20.30.5:2019 serves web.pve1.lan without access policy \"office\""}},
        {"pve1 drift", {"fail", "http://10.20.30.5:2019: web.pve1.lan access none, recorded office"}}},
       {b + " differs proxy-105-pve1"}},
      {"the second proxies elsewhere",
       [&](World& w) { w.answers[kCaddy1b] = jsonReply(caddyWith(routeOf("10.20.30.8"), kPolicy)); },
       {{"pve1 drift",
         {"warn", "http://10.20.30.5:2019: web.pve1.lan target 10.20.30.8:80, recorded 10.20.30.7:80"}}},
       {b + " differs proxy-105-pve1"}},
      {"the second holds a guest no record names",
       [&](World& w) {
         // Its ID has the form of our own routes, so it is an orphan and not a foreign object to
         // be left alone.
         const std::string db =
             json::encode(makeRoute("db.pve1.lan", "10.20.30.20", "80", "http", "proxy-120-pve1", false));
         w.answers[kCaddy1b] = jsonReply(caddyWith(routeOf("10.20.30.7") + "," + db, kPolicy));
       },
       {{"pve1 drift", {"warn", "http://10.20.30.5:2019: db.pve1.lan (proxy-120-pve1) has no record"}}},
       {b + " orphan proxy-120-pve1"}},
      {"the second down",
       [&](World& w) {
         // An instance that cannot be read is not compared with the records: its failure is on the
         // admin line, and pve1 drift stays ok on the strength of the other instance.
         w.answers[kCaddy1b] = fakes::failure(fakes::timeoutError());
         // With no handshake there is no second serial to compare, so the storage line warns
         // instead of failing.
         w.serials.erase("10.20.30.5:443 web.pve1.lan");
       },
       {{"pve1 caddy.admin",
         {"fail", b + ": Operation timed out after 300 milliseconds with 0 bytes received"}},
        {"pve1 caddy.storage",
         {"warn", b + ": no TLS handshake with 10.20.30.5:443 for web.pve1.lan: connect 10.20.30.5:443: "
                      "connection refused"}}},
       {}},
      {"nothing recorded on the entry to compare",
       [&](World& w) {
         // With no record for pve1 the DNS line falls back to the probe name, which is why that
         // name is pointed at the floating address below. Both instances are emptied as well,
         // since the guest's route would otherwise be an orphan.
         w.local->files[kState] = "[]";
         w.local->names["tolvin-check.pve1.lan"] = {"10.20.30.4"};
         w.answers[kCaddy1] = w.answers[kCaddy1b] = jsonReply(caddyWith("", ""));
       },
       {{"pve1 caddy.storage",
         {"warn",
          "no name is recorded on this entry, so the certificates its instances serve cannot be compared"}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.d.Nodes["pve1"].CaddyURLs = {a, b};
    // Copied before breakIt, so both start out alike and a case that later changes one answer
    // leaves the other as it was.
    w.answers[kCaddy1b] = w.answers[kCaddy1];
    w.serials = {{"10.20.30.2:443 web.pve1.lan", "1F"}, {"10.20.30.5:443 web.pve1.lan", "1F"}};
    w.local->names["web.pve1.lan"] = {"10.20.30.4"};
    c.breakIt(w);
    CheckReport r = w.run();
    std::vector<std::string> keys = kAllChecks;
    // The storage line appears only for an entry with several instances and stands just before the
    // DNS line.
    keys.insert(std::find(keys.begin(), keys.end(), "pve1 dns"), "pve1 caddy.storage");
    // Depends on the configured policies, so it is decided after breakIt has run.
    if (!w.d.Access.empty()) keys.insert(keys.begin() + 1, "- access");
    EXPECT_EQ(keysOf(r), keys);
    bool failed = false;
    for (const auto& line : r.Checks) {
      SCOPED_TRACE(line.Node + " " + line.Check);
      auto want = c.lines.find(line.Node + " " + line.Check);
      if (want == c.lines.end()) {
        EXPECT_EQ(line.Status, "ok") << line.Detail;
        continue;
      }
      // Only a "fail" line turns the report's OK off; a case with nothing but warnings still
      // expects true.
      failed = failed || want->second.first == "fail";
      EXPECT_EQ(line.Status, want->second.first);
      EXPECT_EQ(line.Detail, want->second.second);
    }
    EXPECT_EQ(r.OK, !failed);
    std::vector<std::string> drift;
    for (const auto& item : r.Drift)
      drift.push_back(item.Instance.value_or("-") + " " + item.Kind + " " + item.ID);
    EXPECT_EQ(drift, c.drift);
  }
  // A name that resolves to one instance's own address would not follow a failover.
  World w;
  // No floating address is configured yet, so the check can only notice that the name resolves to
  // the address of one instance, here the default 10.20.30.2.
  w.d.Nodes["pve1"].CaddyURLs = {"http://10.20.30.2:2019", "http://10.20.30.5:2019"};
  w.answers[kCaddy1b] = w.answers[kCaddy1];
  CheckReport r = w.run();
  auto dns = std::find_if(r.Checks.begin(), r.Checks.end(),
                          [](const CheckLine& l) { return l.Node == "pve1" && l.Check == "dns"; });
  ASSERT_NE(dns, r.Checks.end());
  EXPECT_EQ(dns->Status, "warn");
  EXPECT_EQ(
      dns->Detail,
      "web.pve1.lan resolves to 10.20.30.2, the address of one Caddy instance, not the floating address");
  // With the floating address named, the names must resolve to it.
  w.d.Nodes["pve1"].VirtualAddress = "10.20.30.4";
  r = w.run();
  // The assignment to `r` replaced the lines that the earlier iterator pointed into, so the line
  // is searched for again.
  dns = std::find_if(r.Checks.begin(), r.Checks.end(),
                     [](const CheckLine& l) { return l.Node == "pve1" && l.Check == "dns"; });
  ASSERT_NE(dns, r.Checks.end());
  EXPECT_EQ(dns->Status, "warn");
  EXPECT_EQ(dns->Detail, "web.pve1.lan resolves to 10.20.30.2, not to the floating address 10.20.30.4");
  EXPECT_EQ(dns->Fix,
            "Add `address=/pve1.lan/10.20.30.4` to /etc/dnsmasq.d/tolvin-names.conf and restart "
            "dnsmasq (docs/failover.md).");
}

TEST(DeploymentCheckTest, AccessPoliciesGetOneLinePerProblemAfterTheConfigLine) {
  // As `caddy hash-password --plaintext 'open sesame'` (Caddy 2.6.2) printed it.
  const std::string hash = "$2a$14$L6lUUA2jm.AsPy6J5hp4Vets1O3BQlI7FTMrg.a5oiDzF6KZDmesG";
  const std::string fix =
      "Correct the policy under `access` in the configuration: IPv4 addresses or CIDR ranges in `allow`, "
      "hashes printed by `caddy hash-password` in `basic_auth` (docs/configuration.md).";
  // A policy without problems still gets its line, with status ok, directly after the config line.
  World good;
  good.d.Access["office"] = {{"10.0.0.0/24"}, {{"admin", hash}}};
  CheckReport ok = good.run();
  EXPECT_TRUE(ok.OK);
  std::vector<std::string> keys = kAllChecks;
  keys.insert(keys.begin() + 1, "- access");
  EXPECT_EQ(keysOf(ok), keys);
  EXPECT_EQ(ok.Checks[1].Status, "ok");

  World bad;
  // One policy with two problems: a prefix length above 32 and a password that is no hash. They
  // are expected as two separate lines, with the address first.
  bad.d.Access["office"] = {{"10.0.0.0/24", "10.0.0.0/40"}, {{"admin", "secret-in-clear"}}};
  // A sound policy next to the broken one. It adds no line of its own, which is why the state line
  // is expected at index 3.
  bad.d.Access["lan"] = {{"192.168.0.0/16"}, {}};
  CheckReport r = bad.run();
  EXPECT_FALSE(r.OK);
  ASSERT_GE(r.Checks.size(), 4u);
  EXPECT_EQ(r.Checks[0].Check, "config");
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Checks[i].Node, "-");
    EXPECT_EQ(r.Checks[i].Check, "access");
    EXPECT_EQ(r.Checks[i].Status, "fail");
    EXPECT_EQ(r.Checks[i].Fix, fix);
    // The value that should have been a hash may be a real password, so no detail may quote it.
    EXPECT_EQ(r.Checks[i].Detail.find("secret-in-clear"), std::string::npos);
  }
  EXPECT_NE(r.Checks[1].Detail.find("\"10.0.0.0/40\""), std::string::npos) << r.Checks[1].Detail;
  EXPECT_NE(r.Checks[2].Detail.find("user \"admin\" is no bcrypt hash"), std::string::npos)
      << r.Checks[2].Detail;
  EXPECT_EQ(r.Checks[3].Check, "state");
}

TEST(DeploymentCheckTest, ARecordBehindAnUnconfiguredPolicyFails) {
  World w;
  // Caddy holds the route as it went in, behind the policy.
  const AccessPolicy office{{"10.0.0.0/24"}, {}};
  // Caddy already has the route behind its policy, so the drift comparison has nothing to add and
  // the trouble lies in the configuration alone.
  w.answers[kCaddy1] = jsonReply(caddyWith(routeOf("10.20.30.7", &office), kPolicy));
  w.local->files[kState] = R"([{"domain":"web.pve1.lan","target_ip":"10.20.30.7","target_port":"80",
    "protocol":"http","route_id":"proxy-105-pve1","tls_id":"tls-105-pve1","node":"pve1","updated_at":"x",
    "access":"office"}])";
  CheckReport r = w.run();
  EXPECT_FALSE(r.OK);
  ASSERT_GE(r.Checks.size(), 2u);
  // World configures no policy here, yet the access line is present: a record that names a policy
  // is enough to bring it up.
  EXPECT_EQ(r.Checks[1].Node + " " + r.Checks[1].Check + " " + r.Checks[1].Status, "- access fail");
  EXPECT_EQ(
      r.Checks[1].Detail,
      "access policy \"office\" is not configured, but the state file records web.pve1.lan behind it: a "
      "replay cannot install them");
  w.d.Access["office"] = office;
  auto recordedAs = [&](const std::string& digest) {
    w.local->files[kState] = R"([{"domain":"web.pve1.lan","target_ip":"10.20.30.7","target_port":"80",
      "protocol":"http","route_id":"proxy-105-pve1","tls_id":"tls-105-pve1","node":"pve1","updated_at":"x",
      "access":"office")" + digest +
                             "}]";
    return w.run().Checks[1];
  };
  EXPECT_EQ(recordedAs("").Status, "warn") << "installed before digests were kept: maybe an older form";
  // The digest of the policy as it stands before the edit below. It is kept in a variable so that
  // the last run can record the old digest against the new policy.
  const std::string now = accessDigest(w.d.Access["office"]);
  EXPECT_EQ(recordedAs(R"(,"access_digest":")" + now + "\"").Status, "ok");
  // The policy edited after the route went in: Caddy still serves the old form.
  w.d.Access["office"].Allow = {"10.0.0.7"};
  const CheckLine edited = recordedAs(R"(,"access_digest":")" + now + "\"");
  EXPECT_EQ(
      edited.Status + " " + edited.Detail,
      "fail access policy \"office\" changed since web.pve1.lan went in: Caddy still serves the old form");
}

struct Expected {
  std::string key;  // "node check"
  std::string status;
  std::string detail;  // a part of the detail
  std::string fix;     // the whole fix
};

// One fault and all its consequences. `leftOut` names the lines that disappear from the report
// because an earlier check on the same subject failed and left them nothing to test. Lines in
// neither `broken` nor `leftOut` are expected to be ok.
struct Case {
  std::string name;
  std::function<void(World&)> breakIt;
  std::vector<Expected> broken;
  std::vector<std::string> leftOut = {};
  std::vector<DriftItem> drift = {};
};

// The fixes are compared as whole strings, so a change of wording in the check has to be repeated
// in these constants.
const std::string kFixCaddyReach =
    "Bind the admin endpoint to the address in `caddy_url` and set `tolvin_host` in the node's nftables "
    "table to "
    "the address Tolvin's host connects from (node guide, step 5).";
const std::string kFixSrv0 =
    "Give the node's Caddy the server srv0 of deploy/caddy-node.json, listening on `caddy.listen` with "
    "\"routes\": [] (node guide, step 5).";
// Separate from kFixSrv0 because the two faults can occur alone or together. When both apply, the
// expected fix is the two texts joined by a space.
const std::string kFixSrv0Port =
    "Let srv0 listen on the port of `caddy.listen` (any address on that port will do): the ACME "
    "authority's TLS-ALPN validation reaches the node there.";
const std::string kFixReplay = "Replay the routes (console: \"Повторить маршруты\", or POST /api/replay).";
const std::string kFixPveReach =
    "Check `pve_url` and the node's certificate with `curl --cacert` as in the node guide, step 6.";
const std::string kFixACME =
    "Check `curl --cacert` with `caddy.ca_roots` against `acme_url` from this machine: the authority must "
    "answer and `acme_url` must name it by a name its certificate covers (node guide, steps 3 to 5).";
const std::string kFixRoots = "Copy the CA root to `caddy.ca_roots` on Tolvin's machine too.";
const std::string kFixStateDir =
    "Give /var/lib/tolvin to the user the host runs Tolvin as (`systemctl show -p User,Group quensel` names "
    "them): `install -d -m 0750 -o <user> -g <group> /var/lib/tolvin` (node guide, step 6); then check as "
    "that user: `runuser -u <user> -- tolvin check` with the service's environment.";

TEST(DeploymentCheckTest, EachBrokenThingFailsOrWarnsItsCheckWithItsFix) {
  const std::vector<Case> cases = {
      {"subnet out of range",
       [](World& w) { w.d.Nodes["pve2"].Subnet = "10.20.256"; },
       {{"pve2 config", "fail",
         "nodes.pve2.subnet \"10.20.256\" is neither three dotted octets 0-255 nor a network a.b.c.d/16 to "
         "/24",
         "Fix `nodes.pve2.subnet`, such as 10.20.30 or 10.20.28.0/22."}}},
      {"subnet out of range under a key in upper case",
       [](World& w) {
         // The entry moves to an upper-case key. The report still calls the node pve2, while the
         // detail and the fix quote the key as the configuration has it, nodes.PVE2.
         w.d.Nodes["PVE2"] = w.d.Nodes["pve2"];
         w.d.Nodes.erase("pve2");
         w.d.Nodes["PVE2"].Subnet = "10.20.256";
       },
       {{"pve2 config", "fail",
         "nodes.PVE2.subnet \"10.20.256\" is neither three dotted octets 0-255 nor a network a.b.c.d/16 to "
         "/24",
         "Fix `nodes.PVE2.subnet`, such as 10.20.30 or 10.20.28.0/22."}}},
      {"subnet of four octets",
       [](World& w) { w.d.Nodes["pve1"].Subnet = "10.20.30.0"; },
       {{"pve1 config", "fail", "is neither three dotted octets",
         "Fix `nodes.pve1.subnet`, such as 10.20.30 or 10.20.28.0/22."}}},
      {"networks that overlap",
       [](World& w) { w.d.Nodes["pve2"].Subnet = "10.20.28.0/22"; },
       {{"pve2 config", "fail", "nodes.pve2.subnet 10.20.28.0/22 overlaps nodes.pve1.subnet 10.20.30",
         "Give each entry a network of its own: one cluster is one entry."}}},
      {"two keys equal but for case",
       [](World& w) { w.d.Nodes["PVE1"] = w.d.Nodes["pve1"]; },
       {{"- config", "fail", "node keys \"PVE1\" and \"pve1\" are equal when lower-cased",
         "Keep one entry per node: keys that differ only in case collapse into one entry."}}},
      // The node's lines describe the entry the service keeps (the last in key order), not the other.
      {"two keys equal but for case, the one not used broken",
       [](World& w) {
         // Upper-case letters sort before lower-case ones, so pve1 is the last of the two keys and
         // the one in use. The bad subnet and the address nobody answers therefore cause no lines
         // of their own.
         w.d.Nodes["PVE1"] = w.d.Nodes["pve1"];
         w.d.Nodes["PVE1"].Subnet = "10.20.256";
         w.d.Nodes["PVE1"].PveURLs = "https://10.20.0.99:8006/api2/json";
       },
       {{"- config", "fail",
         "node keys \"PVE1\" and \"pve1\" are equal when lower-cased; the service uses \"pve1\"",
         "Keep one entry per node: keys that differ only in case collapse into one entry."}}},
      {"base domain without its dot",
       [](World& w) { w.d.BaseDomain = "lan"; },
       {{"- config", "warn", "base_domain \"lan\" does not start with \".\"",
         "Set `base_domain` with its leading dot, such as \".lan\"."},
        {"pve2 dns", "warn", "tolvin-check.pve2lan does not resolve",
         "Add `address=/pve2lan/10.20.31.2` to "
         "/etc/dnsmasq.d/tolvin-names.conf and restart dnsmasq (node guide, step 4)."}}},
      {"no caddy_url",
       [](World& w) { w.d.Nodes["pve2"].CaddyURLs = ""; },
       {{"pve2 config", "fail", "nodes.pve2.caddy_url: ",
         "Set `caddy_url` to the node's Caddy admin endpoint, such as http://10.20.30.2:2019."}},
       {"pve2 caddy.admin", "pve2 caddy.srv0", "pve2 caddy.tls", "pve2 dns", "pve2 drift"}},
      {"state file not JSON",
       [](World& w) { w.local->files[kState] = "{oops"; },
       {{"- state", "fail", kState + ": ",
         "Restore the state file named by STATE_FILE from a backup or repair its JSON: Tolvin never "
         "overwrites a "
         "file it cannot read."}},
       {"pve1 drift", "pve2 drift"}},
      {"state directory read-only for the user the check runs as",
       [](World& w) { w.local->readOnly.insert("/var/lib/tolvin"); },
       {{"- state", "fail",
         "the state directory takes no new file from user quensel: access /var/lib/tolvin: Permission denied",
         kFixStateDir}}},
      {"state directory read-only even for root",
       [](World& w) {
         // A directory that refuses even root is a definite failure, unlike the next case, where
         // root's success proves nothing about the service's user.
         w.local->user = {"root", true};
         w.local->readOnly.insert("/var/lib/tolvin");
       },
       {{"- state", "fail", "the state directory takes no new file from user root: access /var/lib/tolvin",
         kFixStateDir}}},
      {"checked as root, who writes anywhere",
       [](World& w) {
         w.local->user = {"root", true};
       },
       {{"- state", "warn",
         "tested as user root, whom permissions do not stop: whether the service's user can write to "
         "/var/lib/tolvin is unknown",
         "Run the check as the user the host runs Tolvin as: `runuser -u <user> -- tolvin check` with the "
         "service's environment, <user> from `systemctl show -p User quensel` (node guide, step 6)."}}},
      {"checked as root, the state file another user's",
       [](World& w) {
         // The file belongs to somebody other than root, so the service presumably runs as that
         // user, and what root may write says nothing about it.
         w.local->user = {"root", true};
         w.local->owners[kState] = {"quensel", false};
       },
       {{"- state", "warn",
         "tested as user root, whom permissions do not stop: whether the service's user can write to "
         "/var/lib/tolvin is unknown",
         "Run the check as the user the host runs Tolvin as: `runuser -u <user> -- tolvin check` with the "
         "service's environment, <user> from `systemctl show -p User quensel` (node guide, step 6)."}}},
      {"checked as root, the state file root's: the service runs as root",
       [](World& w) {
         // When root owns the state file, the test as root counts for the service as well and the
         // line is ok.
         w.local->user = {"root", true};
         w.local->owners[kState] = {"root", true};
       },
       {}},
      {"host API down",
       [](World& w) { w.answers[kHosts] = fakes::failure(fakes::refusedError()); },
       {{"- host", "fail", "quensel connection error: connect 127.0.0.1:2019: connection refused",
         "Check `quensel_url` from Tolvin's machine."}}},
      {"host key wrong",
       [](World& w) { w.answers[kHosts] = reply(401, "unauthorized"); },
       {{"- host", "fail", "quensel API error (401): unauthorized",
         "Let the host pass `QUENSEL_KEY`, or fix `quensel_key`."}}},
      {"pve API unreachable",
       [](World& w) { w.answers[kPve2] = fakes::failure(fakes::timeoutError()); },
       {{"pve2 pve.api", "fail", "Operation timed out", kFixPveReach}},
       {"pve2 pve.token", "pve2 pve.guests", "pve2 pve.cluster"}},
      {"one of a cluster's API addresses down",
       [](World& w) {
         // The first address refuses and the second answers. One working address is enough for the
         // token, guest and cluster lines, so only the API line warns.
         w.d.Nodes["pve2"].PveURLs = {"https://10.20.0.13:8006/api2/json",
                                      "https://10.20.0.12:8006/api2/json/"};
         // Without an entry of its own this URL would get the default 404, which is an answer and
         // not a dead address.
         w.answers["https://10.20.0.13:8006/api2/json/cluster/resources"] =
             fakes::failure(fakes::refusedError());
       },
       {{"pve2 pve.api", "warn",
         "https://10.20.0.13:8006/api2/json: connect 127.0.0.1:2019: connection refused (1 of 2 API "
         "addresses "
         "answer)",
         "Bring that node's API back, or take its address out of `pve_url`."}}},
      {"every API address of a cluster down",
       [](World& w) {
         w.d.Nodes["pve2"].PveURLs = {"https://10.20.0.13:8006/api2/json",
                                      "https://10.20.0.12:8006/api2/json/"};
         w.answers["https://10.20.0.13:8006/api2/json/cluster/resources"] =
             fakes::failure(fakes::refusedError());
         // With the second address gone too, nothing is known about the cluster: the API line
         // fails with both causes in the order of the addresses, and the three lines that depend
         // on it are left out.
         w.answers[kPve2] = fakes::failure(fakes::timeoutError());
       },
       {{"pve2 pve.api", "fail",
         "every API address failed: https://10.20.0.13:8006/api2/json: connect 127.0.0.1:2019: connection "
         "refused; https://10.20.0.12:8006/api2/json/: Operation timed out",
         kFixPveReach}},
       {"pve2 pve.token", "pve2 pve.guests", "pve2 pve.cluster"}},
      {"pve URL without /api2/json",
       [](World& w) { w.answers[kPve1] = reply(200, "<html>"); },
       {{"pve1 pve.api", "fail", "the answer was not the JSON API", "Add `/api2/json` to `pve_url`."}},
       {"pve1 pve.token", "pve1 pve.guests", "pve1 pve.cluster"}},
      {"pve token wrong",
       [](World& w) { w.answers[kPve1] = reply(401); },
       {{"pve1 pve.token", "fail", "pve GET /cluster/resources: HTTP 401",
         "Set `pve_token_id` and `pve_secret` to the token of the node guide, step 2."}},
       {"pve1 pve.guests", "pve1 pve.cluster"}},
      {"token without ACL",
       [](World& w) { w.answers[kPve2] = jsonReply(R"({"data":[{"node":"pve2","type":"node"}]})"); },
       {{"pve2 pve.guests", "warn", "the token sees no guest",
         "Grant `PVEAuditor` on `/vms` to both the user and the token (`pveum acl modify /vms --users "
         "tolvin@pve "
         "--roles PVEAuditor`, the same with `--tokens 'tolvin@pve!tolvin'`)."}}},
      {"one cluster behind two keys",
       [](World& w) { w.answers[kPve2] = w.answers[kPve1]; },
       {{"pve2 pve.cluster", "fail", "pve1 and pve2 list the same guests",
         "One entry per standalone host, or one entry per cluster (node guide, \"Before you start\")."}}},
      {"two clusters, each with a node pve1, their names carrying the node",
       [](World& w) {
         // The guests differ (120 here, 105 on pve1) and so do the token secrets, so this is not
         // one cluster entered twice. What clashes is the node name pve1, from which both entries
         // would build their domains.
         w.answers[kPve2] = jsonReply(R"({"data":[{"node":"pve1","type":"qemu","vmid":120,"name":"db"}]})");
       },
       {{"pve2 pve.cluster", "fail",
         "pve1 and pve2 are two clusters (their API tokens differ) that both have a node pve1: with "
         "name_scope "
         "\"node\" their names <name>.pve1.lan and host files collide",
         "Set `name_scope` to \"entry\" on one of the two entries (its names then carry its key), or rename "
         "one of the nodes."}}},
      {"two clusters, each with a node pve1, one named by its entry",
       [](World& w) {
         w.answers[kPve2] = jsonReply(R"({"data":[{"node":"pve1","type":"qemu","vmid":120,"name":"db"}]})");
         // The same answer as in the case before, but the names of this entry now carry its key,
         // pve2, so nothing collides.
         w.d.Nodes["pve2"].NameScope = "entry";
       },
       {}},
      {"caddy admin unreachable",
       [](World& w) { w.answers[kCaddy1] = fakes::failure(fakes::timeoutError()); },
       {{"pve1 caddy.admin", "fail", "Operation timed out", kFixCaddyReach}},
       {"pve1 caddy.srv0", "pve1 caddy.tls", "pve1 drift"}},
      {"caddy admin bound to another name",
       [](World& w) { w.answers[kCaddy2] = reply(403, R"({"error":"host not allowed: 10.20.31.2:2019"})"); },
       {{"pve2 caddy.admin", "fail", "(403): {\"error\":\"host not allowed",
         "Use exactly the bound address of the admin endpoint in `caddy_url`."}},
       {"pve2 caddy.srv0", "pve2 caddy.tls", "pve2 drift"}},
      {"srv0 without routes",
       [](World& w) {
         w.answers[kCaddy2] = jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"]}}}}})");
       },
       {{"pve2 caddy.srv0", "fail", "srv0 has no \"routes\" array", kFixSrv0}}},
      {"srv0 on another port: routes still land in it, the certificate wait dials elsewhere",
       [](World& w) {
         // The routes array is there and only the port is off, which is a warning: routes can
         // still be installed.
         w.answers[kCaddy2] =
             jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":8443"],"routes":[]}}}}})");
       },
       {{"pve2 caddy.srv0", "warn",
         "srv0 listens on [\":8443\"], none on the port of caddy.listen \":443\", which the certificate "
         "wait dials",
         kFixSrv0Port}}},
      {"srv0 without routes and on another port",
       [](World& w) {
         // Both faults end up in one line. The status is that of the worse one, and the details
         // are joined by a semicolon.
         w.answers[kCaddy2] = jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"]}}}}})");
       },
       {{"pve2 caddy.srv0", "fail",
         "srv0 has no \"routes\" array: provisioning fails with \"init skipped to avoid clobber\"; srv0 "
         "listens on [\":80\"], none on the port of caddy.listen",
         kFixSrv0 + " " + kFixSrv0Port}}},
      {"srv0 not an object",
       [](World& w) { w.answers[kCaddy2] = jsonReply(R"({"apps":{"http":{"servers":{"srv0":[]}}}})"); },
       {{"pve2 caddy.srv0", "fail", "srv0 has no \"routes\" array", kFixSrv0 + " " + kFixSrv0Port}}},
      {"http app without srv0",
       [](World& w) { w.answers[kCaddy2] = jsonReply(R"({"apps":{"http":{"servers":{"srv1":{}}}}})"); },
       {{"pve2 caddy.srv0", "fail", "the http app has no server srv0", kFixSrv0}}},
      {"tls app without policies",
       [](World& w) {
         // Unlike the healthy pve2, which has no tls app, this one has an app without the policies
         // array.
         w.answers[kCaddy2] =
             jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[]}}},"tls":{}}})");
       },
       {{"pve2 caddy.tls", "fail", "the tls app has no automation policies array",
         "Give the tls app \"automation\": {\"policies\": []}, or remove the tls app so that provisioning "
         "creates "
         "it."}}},
      {"caddy without --resume lost everything",
       [](World& w) { w.answers[kCaddy1] = jsonReply("null"); },
       {{"pve1 caddy.srv0", "fail", "Caddy has no http app, yet the state file records 1 routes on this node",
         "Run the node's Caddy as `caddy-api.service` (`--resume`, node guide, step 5), then replay "
         "(console: "
         "\"Повторить маршруты\", or POST /api/replay)."},
        {"pve1 drift", "warn", "2 objects recorded in the state file are missing from Caddy", kFixReplay}},
       {},
       {{"pve1", "missing", "proxy-105-pve1", "web.pve1.lan"},
        {"pve1", "missing", "tls-105-pve1", "web.pve1.lan"}}},
      {"roots file missing",
       [](World& w) { w.local->files.erase(kRoots); },
       {{"- ca.roots", "fail", "open /etc/caddy/root_ca.crt: No such file or directory", kFixRoots}},
       {"- acme.directory"}},
      {"roots file without a certificate",
       [](World& w) { w.local->files[kRoots] = "-----BEGIN CERTIFICATE-----\nxx\n"; },
       {{"- ca.roots", "fail", "/etc/caddy/root_ca.crt holds no PEM certificate", kFixRoots}},
       {"- acme.directory"}},
      {"acme directory not trusted",
       [](World& w) {
         // A transport error without an HTTP status. The roots file is still good, so the acme
         // line is tested and fails by itself.
         w.answers[kACME] = fakes::failure(Error::New("SSL certificate problem: unable to get local issuer"));
       },
       {{"- acme.directory", "fail", "SSL certificate problem", kFixACME}}},
      {"name resolving elsewhere",
       [](World& w) { w.local->names["web.pve1.lan"] = {"10.20.0.99"}; },
       {{"pve1 dns", "warn", "web.pve1.lan resolves to 10.20.0.99, not to the node's Caddy 10.20.30.2",
         "Add `address=/pve1.lan/10.20.30.2` to /etc/dnsmasq.d/tolvin-names.conf and restart dnsmasq (node "
         "guide, "
         "step 4)."}}},
      {"no wildcard line for a node without routes",
       [](World& w) { w.local->names.erase("tolvin-check.pve2.lan"); },
       {{"pve2 dns", "warn", "tolvin-check.pve2.lan does not resolve to the node's Caddy 10.20.31.2",
         "Add `address=/pve2.lan/10.20.31.2` to /etc/dnsmasq.d/tolvin-names.conf and restart dnsmasq (node "
         "guide, "
         "step 4)."}}},
      {"a recorded policy missing from caddy",
       [](World& w) {
         // The route has the right @id and nothing else. With a single instance that is enough for
         // it to count as present, so only the policy is reported.
         w.answers[kCaddy1] = jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[
             {"@id":"proxy-105-pve1"}]}}},"tls":{"automation":{"policies":[]}}}})");
       },
       {{"pve1 drift", "warn", "1 objects recorded in the state file are missing from Caddy", kFixReplay}},
       {},
       {{"pve1", "missing", "tls-105-pve1", "web.pve1.lan"}}},
      {"an object of ours that no record names",
       [](World& w) {
         // Two routes without a record, but only the first is an orphan: proxy-x-pve2 has no guest
         // number and is treated as somebody else's. The drift expectation has just one item for
         // this reason.
         w.answers[kCaddy2] = jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[
             {"@id":"proxy-120-pve2","match":[{"host":["db.pve2.lan"]}]},{"@id":"proxy-x-pve2"}]}}}}})");
       },
       {{"pve2 drift", "warn", "db.pve2.lan (proxy-120-pve2) has no record",
         "Deprovision the guest each orphan belongs to."}},
       {},
       {{"pve2", "orphan", "proxy-120-pve2", "db.pve2.lan"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.breakIt(w);
    CheckReport r = w.run();

    std::vector<std::string> keys;
    for (const auto& k : kAllChecks) {
      // Filtering the healthy list keeps its order, so this also checks that the remaining lines
      // do not move.
      if (std::find(c.leftOut.begin(), c.leftOut.end(), k) == c.leftOut.end()) keys.push_back(k);
    }
    EXPECT_EQ(keysOf(r), keys);
    bool anyFail = false;
    for (const auto& line : r.Checks) {
      const std::string key = line.Node + " " + line.Check;
      SCOPED_TRACE(key);
      auto e =
          std::find_if(c.broken.begin(), c.broken.end(), [&](const Expected& x) { return x.key == key; });
      if (e == c.broken.end()) {
        // A fault must not spill over: each line that the case does not name has to stay ok.
        EXPECT_EQ(line.Status, "ok") << line.Detail;
        continue;
      }
      anyFail = anyFail || e->status == "fail";
      EXPECT_EQ(line.Status, e->status);
      // Only a part of the detail is required, which lets a case leave out text such as a parser's
      // message.
      EXPECT_NE(line.Detail.find(e->detail), std::string::npos) << line.Detail;
      EXPECT_EQ(line.Fix, e->fix);
    }
    EXPECT_EQ(r.OK, !anyFail);
    // Asserted before the loop, because the items are then compared by index.
    ASSERT_EQ(r.Drift.size(), c.drift.size());
    for (std::size_t i = 0; i < c.drift.size(); ++i) {
      EXPECT_EQ(r.Drift[i].Node, c.drift[i].Node);
      EXPECT_EQ(r.Drift[i].Kind, c.drift[i].Kind);
      EXPECT_EQ(r.Drift[i].ID, c.drift[i].ID);
      EXPECT_EQ(r.Drift[i].Domain, c.drift[i].Domain);
    }
    // However broken, the check only reads.
    for (const auto& call : w.net->calls()) EXPECT_TRUE(call.starts_with("GET ")) << call;
    // With one Caddy instance per node there are no certificates to compare, so no connection is
    // dialled besides the GET requests.
    EXPECT_TRUE(w.net->dials().empty());
  }
}

// Routes go into srv0 whatever it listens on, so any listener on the port of caddy.listen will do:
// the lab's nodes share a machine and each Caddy listens on its own address.
TEST(DeploymentCheckTest, Srv0IsOkWithAnyListenerOnThePortOfCaddyListen) {
  // `srv0Listen` is pasted into the configuration as JSON, so a case can also give an empty array
  // or null.
  struct ListenCase {
    std::string caddyListen;
    std::string srv0Listen;  // JSON
    std::string status;
  };
  // Only the port counts; host and network prefix are ignored. A range matches when it contains
  // the port, so 440-450 covers 443 and 444-450 does not. 4430 shows that the port is compared as
  // a number and not by its first digits. A socket path, an unresolved placeholder and a bare
  // "443" without a colon offer no port to compare and end in the warning.
  const std::vector<ListenCase> cases = {
      {":443", R"([":443"])", "ok"},
      {":443", R"(["127.0.0.2:443"])", "ok"},
      {":443", R"(["tcp/127.0.0.2:443"])", "ok"},
      {":443", R"(["[::1]:443"])", "ok"},
      {":443", R"(["tcp6/[::]:443"])", "ok"},
      {":443", R"(["127.0.0.2:440-450"])", "ok"},
      {":443", R"([":80","10.0.0.1:443"])", "ok"},
      {"10.20.31.2:443", R"([":443"])", "ok"},
      {":8443", R"(["127.0.0.2:8443"])", "ok"},
      {":443", R"(["127.0.0.2:4430"])", "warn"},
      {":443", R"(["127.0.0.2:444-450"])", "warn"},
      {":443", R"(["unix//run/caddy.sock"])", "warn"},
      {":443", R"(["{env.PORT}"])", "warn"},
      {":443", R"(["443"])", "warn"},
      {":443", R"([])", "warn"},
      {":443", "null", "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caddyListen + " " + c.srv0Listen);
    World w;
    w.d.Listen = c.caddyListen;
    // The routes array is present in all the cases, so the listener alone decides the status of
    // the line.
    w.answers[kCaddy2] =
        jsonReply(R"({"apps":{"http":{"servers":{"srv0":{"listen":)" + c.srv0Listen + R"(,"routes":[]}}}}})");
    CheckReport r = w.run();
    // Holds for the rows that warn as well, since a warning leaves the report ok.
    EXPECT_TRUE(r.OK);
    for (const auto& line : r.Checks) {
      if (line.Node + " " + line.Check != "pve2 caddy.srv0") continue;
      EXPECT_EQ(line.Status, c.status) << line.Detail;
      EXPECT_EQ(line.Fix, c.status == "ok" ? "" : kFixSrv0Port);
    }
  }
}

TEST(DeploymentCheckTest, SendsOnlyGetsWithTheServicesCredentials) {
  World w;
  w.run();
  // A multiset, so that asking for the same URL twice would fail the comparison at the end.
  std::multiset<std::string> urls;
  for (const auto& r : w.net->requests()) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.body.has_value());
    // The Caddy client gives each read what is left of its time limit.
    EXPECT_GT(r.timeout, std::chrono::milliseconds(250));
    EXPECT_LE(r.timeout, std::chrono::milliseconds(300));
    urls.insert(r.url);
    if (r.url == kHosts) {
      EXPECT_EQ(fakes::headerOf(r, "X-API-Key"), "key");
    }
    if (r.url == kPve1) {
      // The token ID and the secret of the node entry, "t@pve!t" and "s1", joined by an equals
      // sign.
      EXPECT_EQ(fakes::headerOf(r, "Authorization"), "PVEAPIToken=t@pve!t=s1");
    }
  }
  // One request for each of the six addresses. The slashes that some configured addresses end in
  // are not doubled in these URLs.
  EXPECT_EQ(urls, (std::multiset<std::string>{kHosts, kACME, kPve1, kPve2, kCaddy1, kCaddy2}));
}

TEST(DeploymentCheckTest, RendersTheReportAsJsonAndText) {
  CheckReport r;
  r.add({"-", "config", "ok", "", ""});
  r.add({"pve1", "pve.token", "fail", "pve GET /cluster/resources: HTTP 401", "Set the token."});
  // The instance is left unset, and the JSON below then has no such key for the item.
  r.Drift.push_back({"pve1", "missing", "proxy-105-pve1", "web.pve1.lan"});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(
      renderJson(r),
      R"({"ok":false,"checks":[{"node":"-","check":"config","status":"ok","detail":"","fix":""},)"
      R"({"node":"pve1","check":"pve.token","status":"fail","detail":"pve GET /cluster/resources: HTTP 401",)"
      R"("fix":"Set the token."}],"drift":[{"node":"pve1","kind":"missing","id":"proxy-105-pve1",)"
      R"("domain":"web.pve1.lan"}]})");
  // The columns are padded to their widest entry: "pve1" makes the first four wide and "pve.token"
  // the second nine, each followed by two spaces. An ok line ends after its status, and the drift
  // items follow the checks.
  EXPECT_EQ(renderText(r),
            "-     config     ok\n"
            "pve1  pve.token  fail  cause: pve GET /cluster/resources: HTTP 401  fix: Set the token.\n"
            "pve1  drift      missing  proxy-105-pve1  web.pve1.lan\n");
  r.add({"pve1", "dns", "warn", "d", "f"});
  // A warning added later does not undo the failure recorded before it.
  EXPECT_FALSE(r.OK);
  CheckReport warnOnly;
  warnOnly.add({"pve1", "dns", "warn", "d", "f"});
  // A report starts out ok, and a warning by itself does not change that.
  EXPECT_TRUE(warnOnly.OK);
}

}  // namespace
}  // namespace tolvin
