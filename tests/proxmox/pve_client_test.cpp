#include "proxmox/pve_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/logger.hpp"
#include "fakes/fake_transport.hpp"
#include "fakes/log_capture.hpp"
#include "support/fake_http_server.hpp"
#include "support/gate.hpp"

namespace tolvin {
namespace {

using fakes::Answer;
using fakes::FakeTransport;
using fakes::LogCapture;
using fakes::reply;
using ::testing::ElementsAre;
using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;
using testing::FakeReply;
using testing::Gate;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::TestCertificate;

// The answers of one fake Proxmox VE API: "/cluster/resources" and one config per guest path.
struct FakePve {
  std::string listing;
  std::map<std::string, Answer> configs;  // "/nodes/pve1/lxc/105/config" -> answer
  std::optional<Answer> listingAnswer;    // instead of `listing`

  // `target`: the path from "/api2/json" on.
  Answer answer(std::string target) const {
    const std::string api = "/api2/json";
    if (target.rfind(api, 0) != 0) return reply(404);
    target = target.substr(api.size());
    if (target == "/cluster/resources") return listingAnswer ? *listingAnswer : fakes::jsonReply(listing);
    if (auto it = configs.find(target); it != configs.end()) return it->second;
    return fakes::jsonReply(
        R"({"data":null,"message":"Configuration file 'nodes/x/qemu-server/1.conf' does not exist\n"})", 500);
  }

  // The same API on a loopback server.
  FakeReply operator()(const RecordedRequest& r) const {
    Answer a = answer(r.path());
    FakeReply out = FakeReply::Status(static_cast<int>(a.value.status), a.value.body);
    out.headers = a.value.headers;
    return out;
  }
};

// Several fake APIs behind one transport, told apart by the base URL their node is configured with.
std::shared_ptr<FakeTransport> apis(std::map<std::string, FakePve> byBase) {
  return std::make_shared<FakeTransport>([byBase = std::move(byBase)](const HttpRequest& r) {
    for (const auto& [base, api] : byBase) {
      if (r.url.rfind(base, 0) == 0) return api.answer(r.url.substr(base.size()));
    }
    return reply(404);
  });
}

std::string entry(const std::string& type, const std::string& vmid, const std::string& node,
                  const std::string& name, const std::string& status = "running") {
  return R"({"id":")" + type + "/" + vmid + R"(","vmid":)" + vmid + R"(,"node":")" + node + R"(","type":")" +
         type + R"(","status":")" + status + R"(","name":")" + name + R"("})";
}

std::string listing(const std::vector<std::string>& entries) {
  std::string s = R"({"data":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

Answer config(const std::string& members) {
  return fakes::jsonReply(R"({"data":{)" + members + "}}");
}

const char* kToken = "finder@pve!tolvin";
const char* kSecret = "0b0c7a3e-5f3c-4a59-9d5e-2c8f0e4b1a77";

NodeConfig nodeAt(const std::string& base, const std::string& token = kToken,
                  const std::string& secret = kSecret) {
  NodeConfig n;
  n.Subnet = "10.20.30";
  n.PveURLs = base + "/api2/json";
  n.PveTokenID = token;
  n.PveSecret = secret;
  return n;
}

// A client over `transport`, with the configuration's usual tag prefixes.
std::shared_ptr<PveClient> client(const std::map<std::string, NodeConfig>& nodes,
                                  std::shared_ptr<const HttpTransport> transport,
                                  Duration timeout = Duration(0)) {
  return std::make_shared<PveClient>(nodes, ProxmoxSettings{"port-", "proto-", "name-", false, timeout},
                                     std::move(transport));
}

// A client over the libcurl transport, as the service builds it.
std::shared_ptr<PveClient> wireClient(const std::map<std::string, NodeConfig>& nodes, bool insecure = false,
                                      ThreadStart start = {}) {
  return NewPveClient(nodes, "port-", "proto-", "name-", insecure, Duration(0), {}, std::move(start));
}

// Starts a client's threads and tells when all of them have ended: a search may return while
// requests it no longer needs are still in flight, and a test that counts requests waits for them.
// Must outlive the clients it starts threads for.
class TrackedThreads {
 public:
  ThreadStart start() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      ++live_;
      return std::thread([this, task = std::move(task)] {
        task();
        std::lock_guard lock(mu_);
        --live_;
        ended_.notify_all();
      });
    };
  }
  void awaitNone() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  int live_ = 0;
};

const char* kMac = "bc:24:11:5e:7a:01";
const std::string kBase = "https://pve1.lab:8006";

TEST(PveClient, NodeKeysAreLowerCasedAndEveryRequestCarriesTheLimit) {
  FakePve a;
  a.listing = listing({entry("lxc", "200", "pa", "a")});
  a.configs["/nodes/pa/lxc/200/config"] = config(R"("net0":"hwaddr=BC:24:11:00:00:01")");
  FakePve b;
  b.listing = listing({entry("lxc", "201", "pb", "b")});
  b.configs["/nodes/pb/lxc/201/config"] = config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-80")");
  const std::pair<Duration, Duration> limits[] = {
      {Duration(0), std::chrono::seconds(10)},
      {std::chrono::seconds(3), std::chrono::seconds(3)},
      {std::chrono::seconds(-1), std::chrono::seconds(-1)},
  };
  for (const auto& [configured, want] : limits) {
    SCOPED_TRACE(configured.count());
    auto transport = apis({{"https://a.lab", a}, {"https://b.lab", b}});
    auto [info, err] =
        client({{"PVE1", nodeAt("https://a.lab")}, {"Pve2", nodeAt("https://b.lab")}}, transport, configured)
            ->FindByMAC(kMac);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(info.NodeKey, "pve2");
    // The nodes are scanned at once: the order between them is not fixed.
    auto calls = transport->calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{
                  "GET /api2/json/cluster/resources", "GET /api2/json/cluster/resources",
                  "GET /api2/json/nodes/pa/lxc/200/config", "GET /api2/json/nodes/pb/lxc/201/config"}));
    // A node before the winner has one more limit from the moment the winner is known, so a request
    // it starts after that moment carries what is left of it.
    for (const auto& r : transport->requests()) {
      if (want < Duration::zero()) {
        EXPECT_EQ(r.timeout, want) << r.url;
      } else {
        EXPECT_LE(r.timeout, want) << r.url;
        EXPECT_GT(r.timeout, want / 2) << r.url;
      }
    }
  }
}

TEST(PveClient, NoNodes) {
  LogCapture log;
  auto transport = std::make_shared<FakeTransport>();
  auto [info, err] = client({}, transport)->FindByMAC("BC:24:11:5E:7A:01");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "MAC bc:24:11:5e:7a:01 не найден нигде");
  EXPECT_TRUE(err.causes().empty());
  EXPECT_THAT(log.records(), ElementsAre("level=INFO msg=\"proxmox search by mac\" mac=bc:24:11:5e:7a:01"));
  EXPECT_TRUE(transport->requests().empty());
}

// The realistic cluster listing: pools, guests of three nodes, nodes, storages, sdn and network entries.
const char* kCluster = R"({"data":[
 {"id":"/pool/prod","pool":"prod","type":"pool","uptime":81418,"mem":74940416,"maxmem":2147483648,"cpu":0.0026,"maxcpu":2},
 {"id":"lxc/105","vmid":105,"node":"pve1","type":"lxc","status":"running","name":"web01","uptime":81418,"template":0,"cpu":0.0026296288129705,"maxcpu":2,"mem":74940416,"maxmem":2147483648,"pool":"prod","tags":"name-web;port-8080;proto-http"},
 {"id":"qemu/110","vmid":110,"node":"pve2","type":"qemu","status":"running","name":"gitea","uptime":7200,"template":0,"cpu":0.0312,"maxcpu":4,"mem":2254857830,"memhost":2361393152,"tags":"port-3000"},
 {"id":"qemu/111","vmid":111,"node":"pve2","type":"qemu","status":"stopped","name":"win-machine-ver","uptime":0,"template":0},
 {"id":"lxc/120","vmid":120,"node":"pve2","type":"lxc","status":"running","name":"caddy-pve2","tags":"caddy"},
 {"id":"qemu/130","vmid":130,"node":"pve3","type":"qemu","status":"unknown","tags":"port-443;proto-https"},
 {"id":"lxc/140","vmid":140,"node":"pve1","type":"lxc","status":"stopped","name":"vpn"},
 {"id":"node/pve1","node":"pve1","type":"node","status":"online","level":"","uptime":8445689,"cpu":0.02,"maxcpu":16,"cgroup-mode":2,"host-arch":"x86_64"},
 {"id":"node/pve3","node":"pve3","type":"node","status":"offline"},
 {"id":"storage/pve1/local","storage":"local","node":"pve1","type":"storage","plugintype":"dir","status":"available","shared":0,"content":"backup,iso,vztmpl"},
 {"id":"sdn/pve1/localnetwork","sdn":"localnetwork","node":"pve1","type":"sdn","status":"ok"},
 {"id":"network/pve2/zone/localnetwork","type":"network","network-type":"zone","network":"localnetwork","node":"pve2","status":"ok"}
]})";

FakePve realisticCluster() {
  FakePve pve;
  pve.listing = kCluster;
  pve.configs["/nodes/pve1/lxc/105/config"] = fakes::jsonReply(R"({"data":{
    "arch":"amd64","cores":2,"description":"Web front for the lab\n","digest":"b02a95e4e7c16663de4dd6c277a0ff4ce11e1504",
    "features":"nesting=1","hostname":"web01","memory":1024,
    "net0":"name=eth0,bridge=vmbr0,firewall=1,hwaddr=BC:24:11:5E:7A:01,ip=dhcp,type=veth",
    "onboot":1,"ostype":"debian","rootfs":"local-lvm:vm-105-disk-0,size=8G","swap":512,
    "tags":"name-web;port-8080;proto-http","unprivileged":1}})");
  pve.configs["/nodes/pve2/lxc/120/config"] = fakes::jsonReply(R"({"data":{
    "arch":"amd64","cores":1,"hostname":"caddy-pve2","memory":512,"nameserver":"192.168.1.1",
    "net0":"name=eth0,bridge=vmbr0,gw=192.168.1.1,hwaddr=BC:24:11:63:88:F1,ip=192.168.1.8/24,type=veth",
    "net1":"name=eth1,bridge=vmbr1,firewall=1,hwaddr=BC:24:11:0A:41:7C,ip=dhcp,ip6=auto,tag=30,type=veth",
    "tags":"caddy","unprivileged":1}})");
  pve.configs["/nodes/pve1/lxc/140/config"] = fakes::jsonReply(R"({"data":{
    "arch":"amd64","hostname":"vpn",
    "lxc":[["lxc.cgroup2.devices.allow","c 10:200 rwm"],["lxc.mount.entry","/dev/net/tun dev/net/tun none bind,create=file"]],
    "memory":512,"net0":"bridge=vmbr0,hwaddr=bc:24:11:9f:10:2a,ip=dhcp,name=eth0,type=veth",
    "tags":"Port-51820,proto-http"}})");
  pve.configs["/nodes/pve2/qemu/110/config"] = fakes::jsonReply(R"({"data":{
    "agent":"1","boot":"order=scsi0;ide2;net0","cores":2,"memory":"4096","name":"gitea",
    "net0":"virtio=BC:24:11:2D:8B:7D,bridge=vmbr0,firewall=1","numa":0,"onboot":1,"sockets":1,"tags":"port-3000"}})");
  pve.configs["/nodes/pve2/qemu/111/config"] = fakes::jsonReply(R"({"data":{
    "cores":4,"memory":"4096","name":"win-machine-ver",
    "net0":"virtio=BC:24:11:A3:DA:B1,bridge=vnet0,firewall=1","net1":"e1000=BC:24:11:79:D5:65,bridge=vnet0,firewall=1",
    "parent":"win19_5_2_plus_stuff"}})");
  // Node pve3 is offline: its guest's configuration is not reachable.
  pve.configs["/nodes/pve3/qemu/130/config"] = reply(595);
  return pve;
}

// Over the wire: the requests a search sends, their credentials, and one kept connection.
TEST(PveClient, FindsGuestsOfARealisticCluster) {
  FakeHttpServer server(realisticCluster());
  TrackedThreads threads;
  auto c = wireClient({{"Lab", nodeAt(server.url())}}, false, threads.start());
  struct Case {
    std::string mac;
    ContainerInfo want;
    std::vector<std::string> wantPaths;  // after the listing
  };
  const Case cases[] = {
      {"BC:24:11:5E:7A:01",
       {"lab", "pve1", 105, "web", "running", "8080", "http", false, {"name-web", "port-8080", "proto-http"}},
       {"/nodes/pve1/lxc/105/config"}},
      {"bc:24:11:0a:41:7c",
       {"lab", "pve2", 120, "caddy-pve2", "running", "", "http", true, {"caddy"}},
       {"/nodes/pve1/lxc/105/config", "/nodes/pve2/lxc/120/config"}},
      {"BC:24:11:9F:10:2A",
       {"lab", "pve1", 140, "vpn", "stopped", "51820", "http", false, {"port-51820", "proto-http"}},
       {"/nodes/pve1/lxc/105/config", "/nodes/pve2/lxc/120/config", "/nodes/pve1/lxc/140/config"}},
      // LXC guests come first, whatever their places in the listing.
      {"bc:24:11:2d:8b:7d",
       {"lab", "pve2", 110, "gitea", "running", "3000", "http", false, {"port-3000"}},
       {"/nodes/pve1/lxc/105/config", "/nodes/pve2/lxc/120/config", "/nodes/pve1/lxc/140/config",
        "/nodes/pve2/qemu/110/config"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mac);
    server.clear();
    auto [info, err] = c->FindByMAC(tc.mac);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(info, tc.want);
    // Every guest up to the match is examined; a few more may be, as four requests run at once (the
    // search does not wait for those).
    threads.awaitNone();
    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), tc.wantPaths.size() + 1);
    ASSERT_LE(reqs.size(), tc.wantPaths.size() + 4);
    EXPECT_EQ(reqs[0].target, "/api2/json/cluster/resources");
    std::set<std::string> targets;
    for (const auto& r : reqs) targets.insert(r.target);
    for (const auto& path : tc.wantPaths) EXPECT_EQ(targets.count("/api2/json" + path), 1u) << path;
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Authorization"),
                "PVEAPIToken=finder@pve!tolvin=0b0c7a3e-5f3c-4a59-9d5e-2c8f0e4b1a77");
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    }
  }
  // The searches reuse their few connections.
  EXPECT_LE(server.accepts(), 4u);
}

TEST(PveClient, LogsEveryStepOfARealisticSearch) {
  auto c = client({{"lab", nodeAt(kBase)}}, apis({{kBase, realisticCluster()}}));
  LogCapture log;
  // e1000 is not a model word of the pattern: guest 111 is never found by its second NIC.
  auto [info, err] = c->FindByMAC("BC:24:11:79:D5:65");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "MAC bc:24:11:79:d5:65 не найден нигде");
  EXPECT_THAT(log.records(), ElementsAre("level=INFO msg=\"proxmox search by mac\" mac=bc:24:11:79:d5:65",
                                         "level=WARN msg=\"vm config fetch failed\" vmid=130 node=pve3 "
                                         "err=\"pve GET /nodes/pve3/qemu/130/config: HTTP 595\""));
  // Guest 111 has the MAC on its virtio NIC but no publishing tag.
  LogCapture log2;
  auto r = c->FindByMAC("BC:24:11:A3:DA:B1");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(
      log2.records(),
      ElementsAre(
          "level=INFO msg=\"proxmox search by mac\" mac=bc:24:11:a3:da:b1",
          "level=INFO msg=\"proxmox container found\" name=win-machine-ver vmid=111 node=pve2 key=lab",
          "level=WARN msg=\"vm config fetch failed\" vmid=130 node=pve3 "
          "err=\"pve GET /nodes/pve3/qemu/130/config: HTTP 595\""));
}

// One guest (LXC 200 on node "pve") with the given configuration members, searched by `mac`.
Result<ContainerInfo> findOne(const std::string& members, const std::string& mac,
                              const std::string& listingName = "guest") {
  FakePve pve;
  pve.listing = listing({entry("lxc", "200", "pve", listingName)});
  pve.configs["/nodes/pve/lxc/200/config"] = config(members);
  return client({{"n", nodeAt(kBase)}}, apis({{kBase, pve}}))->FindByMAC(mac);
}

TEST(PveClient, MatchesMacsOnNetworkMembersOnly) {
  const std::string tags = R"("tags":"port-80")";
  struct Case {
    std::string name;
    std::string members;
    std::string mac;
    bool found;
  };
  const Case cases[] = {
      {"hwaddr upper case", R"("net0":"name=eth0,hwaddr=BC:24:11:00:00:01,ip=dhcp")", "bc:24:11:00:00:01",
       true},
      {"asked in upper case", R"("net0":"name=eth0,hwaddr=bc:24:11:00:00:01")", "BC:24:11:00:00:01", true},
      {"virtio", R"("net0":"virtio=BC:24:11:00:00:01,bridge=vmbr0")", "bc:24:11:00:00:01", true},
      {"mac= word", R"("net0":"mac=BC:24:11:00:00:01")", "bc:24:11:00:00:01", true},
      {"word in any case", R"("net0":"VirtIO=BC:24:11:00:00:01")", "bc:24:11:00:00:01", true},
      {"e1000 model", R"("net0":"e1000=BC:24:11:00:00:01")", "bc:24:11:00:00:01", false},
      {"e1000e model", R"("net0":"e1000e=BC:24:11:00:00:01")", "bc:24:11:00:00:01", false},
      {"vmxnet3 model", R"("net0":"vmxnet3=BC:24:11:00:00:01")", "bc:24:11:00:00:01", false},
      {"macaddr spelling", R"("net0":"model=virtio,macaddr=BC:24:11:00:00:01")", "bc:24:11:00:00:01", false},
      {"second of several members", R"("net0":"virtio=BC:24:11:00:00:02","net7":"virtio=BC:24:11:00:00:01")",
       "bc:24:11:00:00:01", true},
      {"second match within a member", R"("net0":"virtio=BC:24:11:00:00:02,hwaddr=BC:24:11:00:00:01")",
       "bc:24:11:00:00:01", true},
      {"capital Net member", R"("Net0":"virtio=BC:24:11:00:00:01")", "bc:24:11:00:00:01", false},
      {"member named net", R"("net":"virtio=BC:24:11:00:00:01")", "bc:24:11:00:00:01", true},
      {"non-network member", R"("description":"virtio=BC:24:11:00:00:01")", "bc:24:11:00:00:01", false},
      {"non-text member", R"("net0":["virtio=BC:24:11:00:00:01"])", "bc:24:11:00:00:01", true},
      {"dash separators asked", R"("net0":"virtio=BC:24:11:00:00:01")", "bc-24-11-00-00-01", false},
      {"no separators asked", R"("net0":"virtio=BC:24:11:00:00:01")", "bc2411000001", false},
      {"dash separators in config", R"("net0":"virtio=BC-24-11-00-00-01")", "bc-24-11-00-00-01", false},
      {"other MAC", R"("net0":"virtio=BC:24:11:00:00:02")", "bc:24:11:00:00:01", false},
      {"data empty", "", "bc:24:11:00:00:01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, err] = findOne(c.members.empty() ? tags : c.members + "," + tags, c.mac);
    EXPECT_EQ(!err, c.found) << err.text();
  }
}

TEST(PveClient, ReadsTags) {
  struct Case {
    std::string tags;  // JSON value of "tags"; empty: no member
    bool accepted;
    std::string port;
    std::string protocol;
    std::string name;
    bool isCaddy;
  };
  const Case cases[] = {
      {R"("name-web;port-8080;proto-http")", true, "8080", "http", "web", false},
      {R"("port-80;proto-https;name-web")", true, "80", "https", "web", false},
      {R"("port-80,proto-https,name-web")", true, "80", "https", "web", false},
      {R"("port-80 proto-https  name-web")", true, "80", "https", "web", false},
      {R"(" port-80 ;, proto-https\tname-web\n")", true, "80", "https", "web", false},
      {R"("Port-80,proto-https")", true, "80", "https", "Guest", false},
      {R"("name-Web;port-80")", true, "80", "http", "web", false},
      {R"("name-web.lab;port-80")", true, "80", "http", "web.lab", false},
      {R"("port-443;port-8080")", true, "8080", "http", "Guest", false},
      {R"("port-8080;port-443")", true, "443", "http", "Guest", false},
      {R"("port-http")", true, "http", "http", "Guest", false},
      {R"("caddy")", true, "", "http", "Guest", true},
      {R"("CADDY;port-")", true, "", "http", "Guest", true},
      {R"("port-")", false, "", "", "", false},
      {R"("foo bar")", false, "", "", "", false},
      {R"("proto-https;name-web")", false, "", "", "", false},
      {R"("")", false, "", "", "", false},
      {"", false, "", "", "", false},
      {R"(["port-80"])", false, "", "", "", false},
      {"80", false, "", "", "", false},
      {"null", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    std::string members = R"("net0":"hwaddr=BC:24:11:00:00:01")";
    if (!c.tags.empty()) members += R"(,"tags":)" + c.tags;
    auto [info, err] = findOne(members, "bc:24:11:00:00:01", "Guest");
    ASSERT_EQ(!err, c.accepted) << err.text();
    if (!c.accepted) {
      EXPECT_EQ(err.text(), "MAC bc:24:11:00:00:01 не найден нигде");
      continue;
    }
    EXPECT_EQ(info.Port, c.port);
    EXPECT_EQ(info.Protocol, c.protocol);
    EXPECT_EQ(info.Name, c.name);
    EXPECT_EQ(info.IsCaddy, c.isCaddy);
  }
}

TEST(PveClient, PrefixesAreComparedAsConfigured) {
  FakePve pve;
  pve.listing = listing({entry("lxc", "200", "pve", "g")});
  pve.configs["/nodes/pve/lxc/200/config"] =
      config(R"("net0":"hwaddr=BC:24:11:00:00:01","tags":"svc:80;x-https")");
  auto transport = apis({{kBase, pve}});
  auto custom =
      std::make_shared<PveClient>(std::map<std::string, NodeConfig>{{"n", nodeAt(kBase)}},
                                  ProxmoxSettings{"svc:", "x-", "n-", false, Duration(0)}, transport);
  auto [info, err] = custom->FindByMAC("bc:24:11:00:00:01");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info.Port, "80");
  EXPECT_EQ(info.Protocol, "https");

  // Tags are lower-cased before the comparison, so a prefix with capitals matches nothing.
  auto upper =
      std::make_shared<PveClient>(std::map<std::string, NodeConfig>{{"n", nodeAt(kBase)}},
                                  ProxmoxSettings{"SVC:", "x-", "n-", false, Duration(0)}, transport);
  EXPECT_TRUE(upper->FindByMAC("bc:24:11:00:00:01").err);
}

TEST(PveClient, ReadsListingEntries) {
  struct Case {
    std::string name;
    std::string entry;
    std::string wantPath;  // empty: no configuration asked
    std::int64_t vmid;
  };
  const Case cases[] = {
      {"fractional vmid", R"({"vmid":105.0,"node":"pve","type":"lxc"})", "/nodes/pve/lxc/105/config", 105},
      {"truncated toward zero", R"({"vmid":105.9,"node":"pve","type":"lxc"})", "/nodes/pve/lxc/105/config",
       105},
      {"negative", R"({"vmid":-7.5,"node":"pve","type":"lxc"})", "/nodes/pve/lxc/-7/config", -7},
      {"missing vmid and node", R"({"type":"qemu"})", "/nodes//qemu/0/config", 0},
      {"node name kept as sent", R"({"vmid":1,"node":"PVE-A","type":"qemu"})", "/nodes/PVE-A/qemu/1/config",
       1},
      {"vmid beyond integers", R"({"vmid":1e300,"node":"pve","type":"lxc"})", "", 0},
      {"type in capitals", R"({"vmid":1,"node":"pve","type":"LXC"})", "", 0},
      {"openvz", R"({"vmid":1,"node":"pve","type":"openvz"})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePve pve;
    pve.listing = R"({"data":[)" + c.entry + "]}";
    if (!c.wantPath.empty())
      pve.configs[c.wantPath] = config(R"("net0":"hwaddr=BC:24:11:00:00:01","tags":"caddy")");
    auto transport = apis({{kBase, pve}});
    auto [info, err] = client({{"n", nodeAt(kBase)}}, transport)->FindByMAC("bc:24:11:00:00:01");
    auto calls = transport->calls();
    if (c.wantPath.empty()) {
      EXPECT_TRUE(err);
      EXPECT_EQ(calls.size(), 1u);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(info.VMID, c.vmid);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], "GET /api2/json" + c.wantPath);
  }
}

TEST(PveClient, NodeFailuresAreLoggedAndPassedOver) {
  struct Case {
    std::string name;
    Answer answer;
    std::string wantLog;  // the whole line after "level=WARN msg=", or its start when it ends in "err="
  };
  const Error cut = Error::New(
      "read answer body of GET \"https://a.lab/api2/json/cluster/resources\": transfer closed with 1200 "
      "bytes "
      "remaining to read");
  const Case cases[] = {
      {"401", reply(401),
       R"("cluster/resources fetch failed" node=a err="pve GET /cluster/resources: HTTP 401")"},
      {"500 JSON error", fakes::jsonReply(R"({"data":null,"message":"boom\n"})", 500),
       R"("cluster/resources fetch failed" node=a err="pve GET /cluster/resources: HTTP 500")"},
      {"no answer", fakes::failure(fakes::timeoutError()),
       R"("cluster/resources fetch failed" node=a err="Operation timed out after 300 milliseconds with 0 bytes received")"},
      {"refused", fakes::failure(fakes::refusedError()),
       R"("cluster/resources fetch failed" node=a err="connect 127.0.0.1:2019: connection refused")"},
      {"cut body", fakes::cutReply(200, R"({"data":[)", cut),
       R"("cluster/resources fetch failed" node=a err="read answer body of GET \"https://a.lab/api2/json/cluster/resources\": transfer closed with 1200 bytes remaining to read")"},
      {"body over the cap",
       fakes::cutReply(200, "", Error::New("read answer body: larger than 16777216 bytes")),
       R"("cluster/resources fetch failed" node=a err="read answer body: larger than 16777216 bytes")"},
      {"not JSON", reply(200, "<html>proxy error</html>"), R"("parse cluster resources failed" node=a err=)"},
      {"empty body", reply(204), R"("parse cluster resources failed" node=a err=)"},
      {"data not an array", fakes::jsonReply(R"({"data":{"a":1}})"),
       R"("parse cluster resources failed" node=a err=)"},
      {"vmid a text", fakes::jsonReply(R"({"data":[{"vmid":"105","type":"lxc"}]})"),
       R"("parse cluster resources failed" node=a err=)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePve bad;
    bad.listingAnswer = c.answer;
    auto transport = apis({{"https://a.lab", bad}, {"https://b.lab", realisticCluster()}});
    LogCapture log;
    // Node "a" is visited before node "b".
    auto [info, err] =
        client({{"b", nodeAt("https://b.lab")}, {"A", nodeAt("https://a.lab")}}, transport)->FindByMAC(kMac);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(info.NodeKey, "b");
    EXPECT_EQ(info.VMID, 105);
    auto lines = log.records();
    ASSERT_GE(lines.size(), 2u);
    if (c.wantLog.ends_with("err=")) {
      EXPECT_THAT(lines[1], ::testing::StartsWith("level=WARN msg=" + c.wantLog));
    } else {
      EXPECT_EQ(lines[1], "level=WARN msg=" + c.wantLog);
    }
    // A failed node is asked once: nothing is sent again.
    auto reqs = transport->requests();
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                            [](const HttpRequest& r) { return r.url.starts_with("https://a.lab/"); }),
              1);
    EXPECT_EQ(std::count_if(
                  reqs.begin(), reqs.end(),
                  [](const HttpRequest& r) { return r.url == "https://b.lab/api2/json/cluster/resources"; }),
              1);
  }
}

TEST(PveClient, GuestFailuresAreLoggedAndPassedOver) {
  struct Case {
    std::string name;
    Answer answer;
    std::string wantLog;  // empty: no line
  };
  const Case cases[] = {
      {"403",
       fakes::jsonReply(R"({"data":null,"message":"Permission check failed (/vms/101, VM.Audit)\n"})", 403),
       R"(level=WARN msg="vm config fetch failed" vmid=101 node=pve err="pve GET /nodes/pve/lxc/101/config: HTTP 403")"},
      {"no answer", fakes::failure(fakes::timeoutError()),
       R"(level=WARN msg="vm config fetch failed" vmid=101 node=pve err="Operation timed out after 300 milliseconds with 0 bytes received")"},
      {"cut body", fakes::cutReply(200, "{", Error::New("read answer body: cut")),
       R"(level=WARN msg="vm config fetch failed" vmid=101 node=pve err="read answer body: cut")"},
      {"not JSON", reply(200, "oops"), R"(level=WARN msg="parse vm config failed" vmid=101 node=pve err=)"},
      {"data an array", fakes::jsonReply(R"({"data":[1]})"),
       R"(level=WARN msg="parse vm config failed" vmid=101 node=pve err=)"},
      {"trailing garbage", fakes::jsonReply(R"({"data":{}} x)"),
       R"(level=WARN msg="parse vm config failed" vmid=101 node=pve err=)"},
      {"no data", fakes::jsonReply(R"({"message":"x"})"), ""},
      {"data null", fakes::jsonReply(R"({"data":null})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePve pve;
    pve.listing = listing({entry("lxc", "101", "pve", "first"), entry("lxc", "105", "pve", "web01")});
    pve.configs["/nodes/pve/lxc/101/config"] = c.answer;
    pve.configs["/nodes/pve/lxc/105/config"] =
        config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-80")");
    LogCapture log;
    auto [info, err] = client({{"n", nodeAt(kBase)}}, apis({{kBase, pve}}))->FindByMAC(kMac);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(info.VMID, 105);
    auto lines = log.records();
    ASSERT_EQ(lines.size(), c.wantLog.empty() ? 2u : 3u);
    if (!c.wantLog.empty()) {
      EXPECT_THAT(lines[1], ::testing::StartsWith(c.wantLog));
    }
  }
}

TEST(PveClient, UntaggedGuestDoesNotEndTheSearch) {
  // The same MAC on an untagged guest of node "a" and on a tagged guest of node "b".
  FakePve a;
  a.listing = listing({entry("qemu", "300", "pa", "untagged")});
  a.configs["/nodes/pa/qemu/300/config"] = config(R"("net0":"virtio=BC:24:11:5E:7A:01")");
  FakePve b;
  b.listing = listing({entry("lxc", "301", "pb", "other"), entry("qemu", "302", "pb", "tagged")});
  b.configs["/nodes/pb/lxc/301/config"] = config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"name-x")");
  b.configs["/nodes/pb/qemu/302/config"] = config(R"("net0":"virtio=BC:24:11:5E:7A:01","tags":"port-9000")");
  LogCapture log;
  auto [info, err] = client({{"a", nodeAt("https://a.lab")}, {"b", nodeAt("https://b.lab")}},
                            apis({{"https://a.lab", a}, {"https://b.lab", b}}))
                         ->FindByMAC(kMac);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info, (ContainerInfo{"b", "pb", 302, "tagged", "running", "9000", "http", false, {"port-9000"}}));
  EXPECT_THAT(log.records(),
              ElementsAre("level=INFO msg=\"proxmox search by mac\" mac=bc:24:11:5e:7a:01",
                          "level=INFO msg=\"proxmox container found\" name=untagged vmid=300 node=pa key=a",
                          "level=INFO msg=\"proxmox container found\" name=other vmid=301 node=pb key=b",
                          "level=INFO msg=\"proxmox container found\" name=tagged vmid=302 node=pb key=b"));
}

TEST(PveClient, SameClusterBehindTwoNodesIsReportedUnderTheFirstKey) {
  auto transport = apis({{"https://one.lab", realisticCluster()}, {"https://two.lab", realisticCluster()}});
  auto [info, err] =
      client({{"Zeta", nodeAt("https://two.lab")}, {"alpha", nodeAt("https://one.lab")}}, transport)
          ->FindByMAC(kMac);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info.NodeKey, "alpha");
  EXPECT_EQ(info.RealNode, "pve1");
}

// Node "a" matches late (its answers are slow), "b" at once: "a" still wins, and the records are
// those of a search that visits "a" first and stops there.
TEST(PveClient, SeveralNodesMatchTheFirstKeyWins) {
  FakePve slowA, fastB;
  slowA.listing = listing({entry("lxc", "301", "pa", "skip"), entry("lxc", "300", "pa", "web-a")});
  slowA.configs["/nodes/pa/lxc/301/config"] = config(R"("net0":"hwaddr=BC:24:11:00:00:09")");
  slowA.configs["/nodes/pa/lxc/300/config"] = config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-80")");
  fastB.listing = listing({entry("lxc", "400", "pb", "untagged"), entry("lxc", "401", "pb", "web-b")});
  fastB.configs["/nodes/pb/lxc/400/config"] = config(R"("net0":"hwaddr=BC:24:11:5E:7A:01")");
  fastB.configs["/nodes/pb/lxc/401/config"] = config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-81")");
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) {
    if (r.url.starts_with("https://a.lab")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return slowA.answer(r.url.substr(std::string("https://a.lab").size()));
    }
    return fastB.answer(r.url.substr(std::string("https://b.lab").size()));
  });
  LogCapture log;
  auto [info, err] =
      client({{"b", nodeAt("https://b.lab")}, {"a", nodeAt("https://a.lab")}}, transport)->FindByMAC(kMac);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info.NodeKey, "a");
  EXPECT_EQ(info.VMID, 300);
  EXPECT_THAT(log.records(),
              ElementsAre("level=INFO msg=\"proxmox search by mac\" mac=bc:24:11:5e:7a:01",
                          "level=INFO msg=\"proxmox container found\" name=web-a vmid=300 node=pa key=a"));
}

// A node that never answers holds up a match on another node for at most one time limit, whether it
// is silent from its listing on or only on its guests.
TEST(PveClient, ASilentNodeHoldsUpAMatchElsewhereAtMostOneLimit) {
  FakePve silent, b;
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(entry("lxc", std::to_string(500 + i), "ps", "g"));
  silent.listing = listing(many);
  b.listing = listing({entry("lxc", "401", "pb", "web-b")});
  b.configs["/nodes/pb/lxc/401/config"] = config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-81")");
  for (bool listingToo : {true, false}) {
    SCOPED_TRACE(listingToo);
    auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) -> Answer {
      if (r.url.starts_with("https://a.lab")) {
        if (listingToo || r.url.find("/config") != std::string::npos) {
          std::this_thread::sleep_for(r.timeout);
          return fakes::failure(fakes::timeoutError());
        }
        return silent.answer(r.url.substr(std::string("https://a.lab").size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return b.answer(r.url.substr(std::string("https://b.lab").size()));
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto [info, err] = client({{"a", nodeAt("https://a.lab")}, {"b", nodeAt("https://b.lab")}}, transport,
                              std::chrono::milliseconds(300))
                           ->FindByMAC(kMac);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(info.NodeKey, "b");
    // A search node after node would take 40 limits here; the bound is the limit (plus the one
    // request of each of a's four workers that had started before b matched).
    EXPECT_LT(took, std::chrono::milliseconds(300 * 2 + 200));
  }
}

// Opens the gate when the scope ends, so that a failed assertion cannot leave a request waiting.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// Runs `body` on a thread of its own and ends the test program if it has not returned within
// `limit`: a search that hangs would otherwise stop the whole suite.
void underWatchdog(std::chrono::seconds limit, const char* what, const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: %s did not end within %llds\n", what,
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  done.get();
}

// Eight nodes before the winner list guests whose configurations never answer within the limit;
// each search ends their scans at the limit past the match, at any point of a worker's cycle.
TEST(PveClient, StressSilentNodesBeforeTheWinnerNeverHang) {
  FakePve winner;
  winner.listing = listing({entry("lxc", "401", "pz", "web-z")});
  winner.configs["/nodes/pz/lxc/401/config"] =
      config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-81")");
  FakePve silent;
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(entry("lxc", std::to_string(500 + i), "ps", "g"));
  silent.listing = listing(many);
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) -> Answer {
    if (r.url.starts_with("https://z.lab"))
      return winner.answer(r.url.substr(std::string("https://z.lab").size()));
    if (r.url.find("/config") != std::string::npos) {
      std::this_thread::sleep_for(r.timeout);
      return fakes::failure(fakes::timeoutError());
    }
    return silent.answer(r.url.substr(r.url.find("/api2/json")));
  });
  std::map<std::string, NodeConfig> nodes{{"z", nodeAt("https://z.lab")}};
  for (int n = 0; n < 8; ++n)
    nodes["a" + std::to_string(n)] = nodeAt("https://a" + std::to_string(n) + ".lab");
  constexpr int kSearchers = 2;
  // Per searcher; TOLVIN_STRESS_SEARCHES sets another count (a longer soak, or a short run under a
  // sanitizer, whose threads start slowly).
  const char* knob = std::getenv("TOLVIN_STRESS_SEARCHES");
  const int kSearches = knob ? std::atoi(knob) : 200;
  std::atomic<int> wrong{0};
  LogCapture log;
  // Generous: a search takes some milliseconds here, and many more on a loaded machine.
  underWatchdog(std::chrono::seconds(60 + kSearches / 10), "the stress of searches", [&] {
    auto c = client(nodes, transport, std::chrono::milliseconds(5));
    std::vector<std::thread> searchers;
    for (int s = 0; s < kSearchers; ++s) {
      searchers.emplace_back([&] {
        for (int i = 0; i < kSearches; ++i) {
          auto [info, err] = c->FindByMAC(kMac);
          if (err || info.NodeKey != "z") ++wrong;
        }
      });
    }
    for (auto& t : searchers) t.join();
  });
  EXPECT_EQ(wrong.load(), 0);
}

// A later node that never answers does not hold up the winner: the search returns while the later
// node's listing is still in flight, and the abandoned request ends on its own afterwards.
TEST(PveClient, ASilentLaterNodeDoesNotHoldUpTheWinner) {
  FakePve alpha;
  alpha.listing = listing({entry("lxc", "105", "pve1", "web01")});
  alpha.configs["/nodes/pve1/lxc/105/config"] =
      config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-80")");
  Gate later;
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) -> Answer {
    if (r.url.starts_with("https://zz.lab")) {
      later.pass();
      return fakes::failure(fakes::timeoutError());
    }
    // The later node's listing is in flight before the first node can yield the guest.
    EXPECT_TRUE(later.waitEntered(1));
    return alpha.answer(r.url.substr(std::string("https://alpha.lab").size()));
  });
  underWatchdog(std::chrono::seconds(60), "the search with a silent later node", [&] {
    auto c = client({{"alpha", nodeAt("https://alpha.lab")}, {"zz", nodeAt("https://zz.lab")}}, transport,
                    std::chrono::seconds(4));
    OpenOnExit release{later};
    LogCapture log;
    auto search = std::async(std::launch::async, [&] { return c->FindByMAC(kMac); });
    // Ordering, not timing: the later node is released only after the search has returned (or,
    // should it wait for that node, after a generous while, so that the test fails instead of hanging).
    const bool returnedFirst = search.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    later.open();
    auto [info, err] = search.get();
    EXPECT_TRUE(returnedFirst) << "the search waited for the silent later node";
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(info,
              (ContainerInfo{"alpha", "pve1", 105, "web01", "running", "80", "http", false, {"port-80"}}));
    EXPECT_THAT(
        log.records(),
        ElementsAre("level=INFO msg=\"proxmox search by mac\" mac=bc:24:11:5e:7a:01",
                    "level=INFO msg=\"proxmox container found\" name=web01 vmid=105 node=pve1 key=alpha"));
  });
}

// A node's guest is started, then held before it decides whether to send, while the search ends
// the node (a node before it yields the guest) or passes it over (its time past the match is up).
// Every held guest still fills its place when let go: the search and the client's end do not
// hang, and no held guest sends its request once its node is stopped.
TEST(PveClient, AGuestHeldBetweenItsStartAndItsDecisionNeverHangsTheSearch) {
  struct Case {
    std::string name;
    std::string held;    // key of the node whose guests are held
    std::string winner;  // key of the node that yields the guest
  };
  const Case cases[] = {
      {"held node after the winner", "z", "a"},
      {"held node before the winner, passed over at the deadline", "a", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePve held, winner;
    std::vector<std::string> many;
    for (int i = 0; i < 8; ++i) many.push_back(entry("lxc", std::to_string(500 + i), "ph", "g"));
    held.listing = listing(many);
    winner.listing = listing({entry("lxc", "401", "pw", "web")});
    winner.configs["/nodes/pw/lxc/401/config"] =
        config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-81")");
    const std::string heldBase = "https://" + c.held + ".lab";
    Gate guests;  // the held node's guest threads wait here before they run
    std::mutex mu;
    std::optional<std::thread::id> heldScan;  // the thread scanning the held node
    auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) -> Answer {
      if (r.url.starts_with(heldBase)) {
        {
          std::lock_guard lock(mu);
          heldScan = std::this_thread::get_id();
        }
        return held.answer(r.url.substr(heldBase.size()));
      }
      // The winner answers once the held node has four guests started and held.
      EXPECT_TRUE(guests.waitEntered(4));
      return winner.answer(r.url.substr(std::string("https://" + c.winner + ".lab").size()));
    });
    // Threads started by the held node's scan (its guests) wait at the gate first.
    ThreadStart start = [&](std::function<void()> task) {
      bool hold;
      {
        std::lock_guard lock(mu);
        hold = heldScan == std::this_thread::get_id();
      }
      if (!hold) return std::thread(std::move(task));
      return std::thread([&guests, task = std::move(task)] {
        guests.pass();
        task();
      });
    };
    underWatchdog(std::chrono::seconds(60), "the search with held guests", [&] {
      OpenOnExit release{guests};
      auto pve = std::make_shared<PveClient>(
          std::map<std::string, NodeConfig>{{c.held, nodeAt(heldBase)},
                                            {c.winner, nodeAt("https://" + c.winner + ".lab")}},
          ProxmoxSettings{"port-", "proto-", "name-", false, std::chrono::milliseconds(100)}, transport,
          start);
      auto [info, err] = pve->FindByMAC(kMac);
      guests.open();
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(info.NodeKey, c.winner);
      pve.reset();  // waits for the held guests to end
      for (const auto& call : transport->calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("/nodes/ph/")));
    });
  }
}

// Starting any one thread of a search fails (as at a pid or task limit): the search answers with
// an error or, when the failed thread could not have changed the result, with the guest; the
// process goes on and the client's next search finds the guest.
TEST(PveClient, AThreadThatCannotStartFailsTheSearchNotTheProcess) {
  struct Case {
    std::string name;
    std::map<std::string, FakePve> apis;  // node key -> its API at https://<key>.lab
    bool alwaysFails;                     // every failed start must fail the search
  };
  FakePve one;
  {
    std::vector<std::string> guests;
    for (int i = 0; i < 6; ++i) guests.push_back(entry("lxc", std::to_string(100 + i), "p1", "g"));
    one.listing = listing(guests);
    one.configs["/nodes/p1/lxc/104/config"] = config(R"("net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-80")");
  }
  FakePve other;
  {
    std::vector<std::string> guests;
    for (int i = 0; i < 5; ++i) guests.push_back(entry("lxc", std::to_string(200 + i), "p2", "g"));
    other.listing = listing(guests);
  }
  const Case cases[] = {
      {"one node", {{"a", one}}, true},
      {"the guest on the first of two nodes", {{"a", one}, {"b", other}}, false},
      {"the guest on the second of two nodes", {{"a", other}, {"b", one}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, NodeConfig> nodes;
    std::map<std::string, FakePve> byBase;
    for (const auto& [key, api] : c.apis) {
      nodes[key] = nodeAt("https://" + key + ".lab");
      byBase["https://" + key + ".lab"] = api;
    }
    auto transport = apis(byBase);
    const std::string failingNode = c.apis.begin()->first;
    bool fired = true;
    for (int failAt = 1; fired; ++failAt) {
      SCOPED_TRACE(failAt);
      std::atomic<int> starts{0};
      std::atomic<bool> failed{false};
      std::atomic<bool> armed{true};
      ThreadStart start = [&](std::function<void()> task) {
        if (++starts == failAt && armed) {
          failed = true;
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
        }
        return std::thread(std::move(task));
      };
      auto pve = std::make_shared<PveClient>(nodes, ProxmoxSettings{"port-", "proto-", "name-", false, {}},
                                             transport, start);
      LogCapture log;
      auto [info, err] = pve->FindByMAC(kMac);
      fired = failed;
      if (err) {
        EXPECT_TRUE(fired);
        EXPECT_THAT(err.text(), ::testing::MatchesRegex("search node [ab]: start a thread: thread: .+"));
      } else {
        EXPECT_FALSE(fired && c.alwaysFails) << "a failed start went unnoticed";
        EXPECT_EQ(info.VMID, 104);
      }
      if (failAt == 1) {
        // The first thread is the first node's scan.
        EXPECT_EQ(err.text(), "search node " + failingNode + ": start a thread: thread: " +
                                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
      }
      // The next search of the same client no longer meets the failure.
      armed = false;
      auto again = pve->FindByMAC(kMac);
      ASSERT_FALSE(again.err) << again.err.text();
      EXPECT_EQ(again.value.VMID, 104);
    }
  }
}

TEST(PveClient, EachNodeUsesItsOwnCredentialsAndBase) {
  FakePve empty;
  empty.listing = R"({"data":[{"id":"node/pve1","node":"pve1","type":"node","status":"online"}]})";
  auto transport = apis({{"https://one.lab", empty}, {"https://two.lab", realisticCluster()}});
  NodeConfig n1 = nodeAt("https://one.lab", "a@pam!t1", "s1");
  NodeConfig n2 = nodeAt("https://two.lab", "b@pve!t2", "s=2");
  n2.PveURLs.items[0] += "///";
  auto [info, err] = client({{"n1", n1}, {"n2", n2}}, transport)->FindByMAC(kMac);
  ASSERT_FALSE(err) << err.text();
  // Each node's requests go to its own base with its own credentials (the nodes are scanned at once).
  auto reqs = transport->requests();
  std::set<std::string> urls;
  for (const auto& r : reqs) {
    urls.insert(r.url);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, std::nullopt);
    const std::string want =
        r.url.starts_with("https://one.lab/") ? "PVEAPIToken=a@pam!t1=s1" : "PVEAPIToken=b@pve!t2=s=2";
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", want}}))
        << r.url;
  }
  EXPECT_EQ(urls.count("https://one.lab/api2/json/cluster/resources"), 1u);
  EXPECT_EQ(urls.count("https://two.lab/api2/json/cluster/resources"), 1u);
  EXPECT_EQ(urls.count("https://two.lab/api2/json/nodes/pve1/lxc/105/config"), 1u);
  EXPECT_LE(reqs.size(), 6u);
}

TEST(PveClient, UnusableBaseUrl) {
  LogCapture log;
  NodeConfig n;
  n.PveURLs = "pve1.lab:8006/api2/json";
  auto transport = std::make_shared<FakeTransport>();
  auto [info, err] = client({{"n", n}}, transport)->FindByMAC(kMac);
  ASSERT_TRUE(err);
  auto lines = log.records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1],
              ::testing::StartsWith(
                  "level=WARN msg=\"cluster/resources fetch failed\" node=n err=\"build request: parse "));
  EXPECT_TRUE(transport->requests().empty());
}

// One cluster behind three API addresses, each up, refusing or silent as the test sets it.
TEST(PveClient, ACallMovesOnFromADeadAddressAndStaysWithTheOneThatAnswered) {
  enum class Mode { kUp, kRefused, kSilent };
  std::mutex mu;
  std::map<std::string, Mode> modes{
      {"https://a.lab", Mode::kUp}, {"https://b.lab", Mode::kUp}, {"https://c.lab", Mode::kUp}};
  const FakePve cluster = realisticCluster();
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) -> Answer {
    const std::string base = r.url.substr(0, std::string("https://a.lab").size());
    std::lock_guard lock(mu);
    switch (modes.at(base)) {
      case Mode::kRefused:
        return fakes::failure(fakes::refusedError());
      case Mode::kSilent:
        return fakes::failure(fakes::timeoutError());
      case Mode::kUp:
        break;
    }
    return cluster.answer(r.url.substr(base.size()));
  });
  NodeConfig node = nodeAt("https://a.lab");
  node.PveURLs = {"https://a.lab/api2/json", "https://b.lab/api2/json", "https://c.lab/api2/json"};
  auto pve = client({{"cl", node}}, transport, std::chrono::seconds(10));
  auto set = [&](Mode a, Mode b, Mode c) {
    std::lock_guard lock(mu);
    modes = {{"https://a.lab", a}, {"https://b.lab", b}, {"https://c.lab", c}};
  };
  // The hosts the listings of one call went to, in order.
  auto listingHosts = [&] {
    std::vector<std::string> hosts;
    for (const auto& r : transport->requests()) hosts.push_back(r.url.substr(8, 5));
    transport->clear();
    return hosts;
  };
  struct Case {
    const char* name;
    Mode a, b, c;
    std::vector<std::string> want;  // hosts asked, in order
    bool ok;
  };
  const std::vector<Case> cases{
      {"all up: the first address", Mode::kUp, Mode::kUp, Mode::kUp, {"a.lab"}, true},
      {"first refused: the next", Mode::kRefused, Mode::kUp, Mode::kUp, {"a.lab", "b.lab"}, true},
      {"then the one that answered first", Mode::kUp, Mode::kUp, Mode::kUp, {"b.lab"}, true},
      {"it goes silent: on to c", Mode::kUp, Mode::kSilent, Mode::kUp, {"b.lab", "c.lab"}, true},
      {"c goes, around to a", Mode::kUp, Mode::kRefused, Mode::kRefused, {"c.lab", "a.lab"}, true},
      {"all down: each once",
       Mode::kRefused,
       Mode::kSilent,
       Mode::kRefused,
       {"a.lab", "b.lab", "c.lab"},
       false},
      {"back: where the last answer came from", Mode::kUp, Mode::kUp, Mode::kUp, {"a.lab"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.a, c.b, c.c);
    auto [guests, err] = pve->ListGuests("CL");
    EXPECT_EQ(!err, c.ok) << err.text();
    EXPECT_EQ(listingHosts(), c.want);
    if (!c.ok) {
      EXPECT_THAT(err.text(), ::testing::StartsWith("every API address failed: https://a.lab/api2/json: "));
      EXPECT_THAT(err.text(), HasSubstr("; https://c.lab/api2/json: "));
      EXPECT_TRUE(is(err, ErrConnectionRefused));
    }
  }
  // Every request to one of several addresses carries a connect limit well under the whole limit.
  set(Mode::kRefused, Mode::kUp, Mode::kUp);
  auto [info, err] = pve->FindByMAC(kMac);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info.NodeKey, "cl");
  const auto reqs = transport->requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].url, "https://a.lab/api2/json/cluster/resources");
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].connectTimeout, std::chrono::seconds(3)) << reqs[i].url;
    // Every guest's configuration goes where the listing was answered.
    if (i > 0) {
      EXPECT_TRUE(reqs[i].url.starts_with("https://b.lab/")) << reqs[i].url;
    }
  }
}

// An entry with one address is asked as ever: no connect limit of its own, its error unchanged.
TEST(PveClient, OneAddressFailsWithItsOwnError) {
  auto transport = std::make_shared<FakeTransport>(
      [](const HttpRequest&) { return fakes::failure(fakes::refusedError()); });
  auto [guests, err] = client({{"n", nodeAt("https://a.lab")}}, transport)->ListGuests("n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), fakes::refusedError().text());
  ASSERT_EQ(transport->requests().size(), 1u);
  EXPECT_EQ(transport->requests()[0].connectTimeout, Duration::zero());
}

// Two API addresses of one cluster: the first answers every request as the case says, the second
// as the cluster does unless the case says otherwise. A guest's configuration is read twice: which
// addresses the first read asks, its outcome, and which address the second read asks first.
TEST(PveClient, AnAddressThatCannotServeIsLeftAndOnlySuccessIsRemembered) {
  const FakePve cluster = realisticCluster();
  const std::string path = "GET /nodes/pve1/lxc/105/config";
  const std::string a = "https://a.lab/api2/json", b = "https://b.lab/api2/json";
  struct Case {
    const char* name;
    Answer first;
    std::optional<Answer> second;  // none: the cluster's answer
    std::vector<std::string> asked;
    std::string err;  // empty: the configuration is read
    std::string nextFirst;
  };
  const Case cases[] = {
      {"500: the node's cluster service is down", reply(500), {}, {"a.lab", "b.lab"}, "", "b.lab"},
      {"401: the token is not taken there", reply(401), {}, {"a.lab", "b.lab"}, "", "b.lab"},
      {"403", reply(403), {}, {"a.lab", "b.lab"}, "", "b.lab"},
      {"refused", fakes::failure(fakes::refusedError()), {}, {"a.lab", "b.lab"}, "", "b.lab"},
      {"404: no such guest is the answer", reply(404), {}, {"a.lab"}, "pve " + path + ": HTTP 404", "a.lab"},
      {"400 is the answer", reply(400), {}, {"a.lab"}, "pve " + path + ": HTTP 400", "a.lab"},
      {"a 404 after a refusal is no success",
       fakes::failure(fakes::refusedError()),
       reply(404),
       {"a.lab", "b.lab"},
       "pve " + path + ": HTTP 404",
       "a.lab"},
      {"all fail",
       reply(500),
       reply(401),
       {"a.lab", "b.lab"},
       "every API address failed: " + a + ": pve " + path + ": HTTP 500; " + b + ": pve " + path +
           ": HTTP 401",
       "a.lab"},
      {"all fail, one refused",
       fakes::failure(fakes::refusedError()),
       reply(503),
       {"a.lab", "b.lab"},
       "every API address failed: " + a + ": " + fakes::refusedError().text() + "; " + b + ": pve " + path +
           ": HTTP 503",
       "a.lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) -> Answer {
      if (r.url.starts_with("https://a.lab")) return c.first;
      if (c.second) return *c.second;
      return cluster.answer(r.url.substr(std::string("https://b.lab").size()));
    });
    NodeConfig node = nodeAt("https://a.lab");
    node.PveURLs = {a, b};
    auto pve = client({{"cl", node}}, transport);
    auto hosts = [&] {
      std::vector<std::string> out;
      for (const auto& r : transport->requests()) out.push_back(r.url.substr(8, 5));
      transport->clear();
      return out;
    };
    auto [details, err] = pve->ReadGuest("cl", "pve1", "lxc", 105);
    EXPECT_EQ(hosts(), c.asked);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(details.MAC, "bc:24:11:5e:7a:01");
    } else {
      EXPECT_EQ(err.text(), c.err);
    }
    pve->ReadGuest("cl", "pve1", "lxc", 105);
    auto next = hosts();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front(), c.nextFirst);
  }
}

// Three API addresses: the first answers 500 after a while, the others never answer. Each call
// ends within its one limit, each address given what is left of it, the last none at all.
TEST(PveClient, TheLimitHoldsForTheWholeRequestAcrossAddresses) {
  constexpr auto kLimit = std::chrono::milliseconds(600);
  constexpr auto kSlow = std::chrono::milliseconds(200);
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& r) -> Answer {
    if (r.url.starts_with("https://a.lab")) {
      std::this_thread::sleep_for(kSlow);
      return reply(500);
    }
    std::this_thread::sleep_for(r.timeout);
    return fakes::failure(fakes::timeoutError());
  });
  NodeConfig node = nodeAt("https://a.lab");
  node.PveURLs = {"https://a.lab/api2/json", "https://b.lab/api2/json", "https://c.lab/api2/json"};
  std::shared_ptr<PveClient> pve;
  auto failedAll = [](const std::string& path) {
    return "every API address failed: https://a.lab/api2/json: pve GET " + path +
           ": HTTP 500; https://b.lab/api2/json: " + fakes::timeoutError().text() +
           "; https://c.lab/api2/json: not tried: the time limit has passed";
  };
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string err;
  };
  const Case cases[] = {
      {"listing", [&] { return pve->ListGuests("cl").err; }, failedAll("/cluster/resources")},
      {"guest", [&] { return pve->ReadGuest("cl", "pve1", "lxc", 105).err; },
       failedAll("/nodes/pve1/lxc/105/config")},
      {"search", [&] { return pve->FindByMAC(kMac).err; }, "MAC bc:24:11:5e:7a:01 не найден нигде"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clear();
    pve = client({{"cl", node}}, transport, kLimit);
    const auto t0 = std::chrono::steady_clock::now();
    Error err = c.call();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err.text(), c.err);
    // One limit, where a limit per address would take more than two.
    EXPECT_LT(took, kLimit + kLimit / 2);
    const auto reqs = transport->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].timeout, kLimit);
    EXPECT_LE(reqs[1].timeout, kLimit - kSlow);
    EXPECT_GT(reqs[1].timeout, Duration::zero());
  }
  // The request that ran out of time on b leaves c to be asked first next time.
  transport->clear();
  pve->ListGuests("cl");
  EXPECT_TRUE(transport->requests().at(0).url.starts_with("https://c.lab"))
      << transport->requests().at(0).url;
}

TEST(PveClient, ConcurrentSearches) {
  auto c = client({{"lab", nodeAt(kBase)}}, apis({{kBase, realisticCluster()}}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto [info, err] = c->FindByMAC(t % 2 ? "bc:24:11:2d:8b:7d" : kMac);
        EXPECT_FALSE(err);
        EXPECT_EQ(info.VMID, t % 2 ? 110 : 105);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Over the wire: the libcurl transport caps a listing as NewPveClient configures it.
TEST(PveClient, HugeListingIsRefused) {
  std::string huge = R"({"data":[)" + std::string(17 * 1024 * 1024, ' ') + "]}";
  FakePve pve;
  pve.listing = huge;
  FakeHttpServer server(pve);
  LogCapture log;
  auto [info, err] = wireClient({{"n", nodeAt(server.url())}})->FindByMAC(kMac);
  ASSERT_TRUE(err);
  auto lines = log.records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "level=WARN msg=\"cluster/resources fetch failed\" node=n "
            "err=\"read answer body: larger than 16777216 bytes\"");
}

// Over the wire: certificates are verified unless the configuration says otherwise.
TEST(PveClient, Https) {
  TestCertificate cert;
  FakeHttpServer server(realisticCluster(), FakeHttpServerOptions{&cert});
  {
    LogCapture log;
    auto [info, err] = wireClient({{"n", nodeAt(server.url())}}, false)->FindByMAC(kMac);
    ASSERT_TRUE(err);
    auto lines = log.records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("cluster/resources fetch failed"));
    EXPECT_EQ(server.requestCount(), 0u);
  }
  auto [info, err] = wireClient({{"n", nodeAt(server.url())}}, true)->FindByMAC(kMac);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(info.VMID, 105);
}

}  // namespace
}  // namespace tolvin
