// FindByMAC over one node listing 1 000 LXC guests, the match being the last one, against a local
// fake Proxmox VE API over HTTPS; compared in the same run with one curl invocation fetching the
// same 1 001 URLs over one kept-alive connection.
//
// Usage: pve_bench [rounds]   (default 5; the median round of each side is reported)
//        pve_bench [rounds] cluster [latency_us]   (8 nodes of 500 guests against the last node
//        alone; each fake node answers one request at a time, each after `latency_us`, default 0)
//        pve_bench [rounds] failover [calls]   (an entry whose pve_url lists a dead address before
//        its good one: the first of `calls` searches and listings of a new client, then the others)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.hpp"
#include "proxmox/pve_client.hpp"
#include "support/fake_http_server.hpp"

namespace {

using namespace tolvin;
using Clock = std::chrono::steady_clock;

constexpr int kGuests = 1000;
const std::string kToken = "bench@pve!tolvin";
const std::string kSecret = "0b0c7a3e-5f3c-4a59-9d5e-2c8f0e4b1a77";

std::string macOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "BC:24:11:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A node's fake API over HTTPS listing `guests` LXC guests of node `name`, MACs from `firstMac` on.
struct FakeNode {
  FakeNode(const std::string& name, int guests, int firstMac, testing::TestCertificate& cert,
           std::chrono::microseconds latency) {
    listing = R"({"data":[)";
    for (int i = 0; i < guests; ++i) {
      std::string id = std::to_string(1000 + i);
      if (i > 0) listing += ",";
      listing += R"({"id":"lxc/)" + id + R"(","vmid":)" + id + R"(,"node":")" + name +
                 R"(","type":"lxc","status":"running","name":"ct)" + id + R"("})";
      configs["/api2/json/nodes/" + name + "/lxc/" + id + "/config"] =
          R"({"data":{"hostname":"ct)" + id + R"(","net0":"name=eth0,bridge=vmbr0,hwaddr=)" +
          macOf(firstMac + i) + R"(,ip=dhcp,type=veth","tags":"port-8080"}})";
    }
    listing += "]}";
    server = std::make_unique<testing::FakeHttpServer>(
        [this, latency](const testing::RecordedRequest& r) {
          // The time a node's API takes per answer; the fake answers one request at a time.
          if (latency.count() > 0) std::this_thread::sleep_for(latency);
          if (r.target == "/api2/json/cluster/resources") return testing::FakeReply::Json(listing);
          auto it = configs.find(r.target);
          if (it == configs.end()) return testing::FakeReply::Status(404);
          return testing::FakeReply::Json(it->second);
        },
        testing::FakeHttpServerOptions{&cert});
    config.PveURLs = server->url() + "/api2/json";
    config.PveTokenID = kToken;
    config.PveSecret = kSecret;
  }
  std::string listing;
  std::map<std::string, std::string> configs;
  std::unique_ptr<testing::FakeHttpServer> server;
  NodeConfig config;
};

// 8 nodes of 500 guests, the match being the last guest of the last node in key order, against
// the same search over that node alone, in alternating rounds.
int clusterRounds(int rounds, std::chrono::microseconds latency) {
  constexpr int kNodes = 8, kPerNode = 500;
  testing::TestCertificate cert;
  std::vector<std::unique_ptr<FakeNode>> nodes;
  std::map<std::string, NodeConfig> all;
  for (int n = 1; n <= kNodes; ++n) {
    std::string name = "pve" + std::to_string(n);
    nodes.push_back(std::make_unique<FakeNode>(name, kPerNode, n * 100000, cert, latency));
    all[name] = nodes.back()->config;
  }
  const std::string wantMac = macOf(kNodes * 100000 + kPerNode - 1);
  std::vector<double> cluster, alone;
  for (int round = 0; round < rounds; ++round) {
    for (bool whole : {true, false}) {
      std::map<std::string, NodeConfig> which =
          whole ? all : std::map<std::string, NodeConfig>{{"pve8", all["pve8"]}};
      auto client = NewPveClient(which, "port-", "proto-", "name-", true, std::chrono::seconds(10));
      std::size_t accepts = 0;
      for (const auto& n : nodes) accepts += n->server->accepts();
      auto t0 = Clock::now();
      auto [info, err] = client->FindByMAC(wantMac);
      auto t1 = Clock::now();
      if (err || info.NodeKey != "pve8" || info.VMID != 1000 + kPerNode - 1) {
        std::cerr << "FindByMAC failed: " << err.text() << "\n";
        return 1;
      }
      (whole ? cluster : alone).push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      std::size_t after = 0;
      for (const auto& n : nodes) after += n->server->accepts();
      if (round == 0) std::printf("%s: %zu TCP connections\n", whole ? "cluster" : "alone", after - accepts);
    }
  }
  double a = medianMs(cluster), b = medianMs(alone);
  std::printf("added latency per answer: %lld us\n", static_cast<long long>(latency.count()));
  std::printf("%d nodes x %d guests, match last on the last node: median %.1f ms\n", kNodes, kPerNode, a);
  std::printf("that node alone:                                  median %.1f ms\n", b);
  std::printf("ratio cluster / node alone: %.2f (target <= 1.5)\n", a / b);
  return 0;
}

// A loopback address that neither refuses nor takes a connection, as a node that is down but
// whose address still routes: a listening socket whose backlog of one is full, so that the kernel
// drops every further SYN and a client waits out its connect limit.
class SilentAddress {
 public:
  SilentAddress() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Connections complete into the backlog until it is full; the first one left hanging proves it.
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        ::close(fd);
        silent_ = true;
        return;
      }
      fillers_.push_back(fd);
    }
  }
  ~SilentAddress() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;

  // Empty when the kernel did not leave a connection hanging.
  std::string url() const { return silent_ ? "https://127.0.0.1:" + std::to_string(port_) : ""; }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  bool silent_ = false;
  std::vector<int> fillers_;
};

// One node entry of 1 000 guests whose pve_url lists a dead address first: per round and per kind
// of dead address, a new client makes `calls` searches (the match the last guest) and another
// new client `calls` listings; the first call pays for the dead address, the others should not.
int failoverRounds(int rounds, int calls) {
  testing::TestCertificate cert;
  FakeNode good("pve1", kGuests, 0, cert, std::chrono::microseconds(0));
  // Takes the connection and the request, never answers: the request's whole time limit.
  testing::FakeHttpServer mute(
      [](const testing::RecordedRequest&) { return testing::FakeReply::WithFault(testing::Fault::kHang); },
      testing::FakeHttpServerOptions{&cert});
  SilentAddress silent;
  if (silent.url().empty()) {
    std::cerr << "no silent address: the kernel took every connection into the backlog\n";
    return 1;
  }
  const std::string goodURL = good.config.PveURLs.first();
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"none (good address alone)", ""},
      {"refused (nothing listens)", testing::FakeHttpServer::refusedUrl(true)},
      {"silent (SYN dropped)", silent.url()},
      {"mute (accepts, never answers)", mute.url()},
  };
  const std::string wantMac = macOf(kGuests - 1);
  struct Samples {
    std::vector<double> firstSearch, nextSearch, firstListing, nextListing;
  };
  std::vector<Samples> samples(kinds.size());
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      NodeConfig node = good.config;
      if (!kinds[k].second.empty()) node.PveURLs = {kinds[k].second + "/api2/json", goodURL};
      std::vector<double> search, listing;
      auto finder = NewPveClient({{"lab", node}}, "port-", "proto-", "name-", true, std::chrono::seconds(10));
      for (int c = 0; c < calls; ++c) {
        auto t0 = Clock::now();
        auto [info, err] = finder->FindByMAC(wantMac);
        auto t1 = Clock::now();
        if (err || info.VMID != 1000 + kGuests - 1) {
          std::cerr << kinds[k].first << ": FindByMAC failed: " << err.text() << "\n";
          return 1;
        }
        search.push_back(ms(t0, t1));
      }
      auto lister = NewPveClient({{"lab", node}}, "port-", "proto-", "name-", true, std::chrono::seconds(10));
      for (int c = 0; c < calls; ++c) {
        auto t0 = Clock::now();
        auto [guests, err] = lister->ListGuests("lab");
        auto t1 = Clock::now();
        if (err || guests.size() != static_cast<std::size_t>(kGuests)) {
          std::cerr << kinds[k].first << ": ListGuests failed: " << err.text() << "\n";
          return 1;
        }
        listing.push_back(ms(t0, t1));
      }
      samples[k].firstSearch.push_back(search.front());
      samples[k].nextSearch.push_back(medianMs({search.begin() + 1, search.end()}));
      samples[k].firstListing.push_back(listing.front());
      samples[k].nextListing.push_back(medianMs({listing.begin() + 1, listing.end()}));
    }
  }
  std::printf(
      "one entry of %d guests, pve_url [dead, good]; %d rounds of %d calls per client, medians over rounds\n",
      kGuests, rounds, calls);
  std::printf("%-30s %14s %16s %14s %16s\n", "dead address", "first search", "next searches", "first listing",
              "next listings");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::printf("%-30s %11.1f ms %13.1f ms %11.1f ms %13.1f ms\n", kinds[k].first.c_str(),
                medianMs(samples[k].firstSearch), medianMs(samples[k].nextSearch),
                medianMs(samples[k].firstListing), medianMs(samples[k].nextListing));
  }
  std::printf("connections the mute address took: %zu (one per client)\n", mute.accepts());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  setDefaultLogger(
      std::make_shared<Logger>([](std::string_view) {}, [] { return std::chrono::system_clock::now(); }));
  if (argc > 2 && std::string(argv[2]) == "cluster") {
    return clusterRounds(rounds, std::chrono::microseconds(argc > 3 ? std::atoi(argv[3]) : 0));
  }
  if (argc > 2 && std::string(argv[2]) == "failover") {
    return failoverRounds(rounds, argc > 3 ? std::max(2, std::atoi(argv[3])) : 5);
  }

  std::string listing = R"({"data":[)";
  std::map<std::string, std::string> configs;
  for (int i = 0; i < kGuests; ++i) {
    int vmid = 1000 + i;
    std::string id = std::to_string(vmid);
    if (i > 0) listing += ",";
    listing.append(R"({"id":"lxc/)").append(id).append(R"(","vmid":)").append(id);
    listing.append(R"(,"node":"pve1","type":"lxc","status":"running","name":"ct)").append(id);
    listing.append(R"(","maxmem":2147483648,"cpu":0.0026296288129705})");
    configs["/api2/json/nodes/pve1/lxc/" + std::to_string(vmid) + "/config"] =
        R"({"data":{"arch":"amd64","cores":2,"hostname":"ct)" + std::to_string(vmid) +
        R"(","memory":1024,"net0":"name=eth0,bridge=vmbr0,firewall=1,hwaddr=)" + macOf(i) +
        R"(,ip=dhcp,type=veth","ostype":"debian","rootfs":"local-lvm:vm-)" + std::to_string(vmid) +
        R"(-disk-0,size=8G","tags":"port-8080;proto-http","unprivileged":1}})";
  }
  listing += "]}";

  testing::TestCertificate cert;
  testing::FakeHttpServer server(
      [&](const testing::RecordedRequest& r) {
        if (r.target == "/api2/json/cluster/resources") return testing::FakeReply::Json(listing);
        auto it = configs.find(r.target);
        if (it == configs.end()) return testing::FakeReply::Status(404);
        return testing::FakeReply::Json(it->second);
      },
      testing::FakeHttpServerOptions{&cert});

  NodeConfig node;
  node.PveURLs = server.url() + "/api2/json";
  node.PveTokenID = kToken;
  node.PveSecret = kSecret;
  const std::string wantMac = macOf(kGuests - 1);

  // curl's list of the same 1 001 URLs, in the order FindByMAC asks for them.
  std::string curlConfig = cert.certFile() + ".curl";
  {
    std::ofstream out(curlConfig);
    out << "header = \"Authorization: PVEAPIToken=" << kToken << "=" << kSecret << "\"\n";
    out << "url = \"" << node.PveURLs.first() << "/cluster/resources\"\noutput = \"/dev/null\"\n";
    for (int i = 0; i < kGuests; ++i) {
      out << "url = \"" << node.PveURLs.first() << "/nodes/pve1/lxc/" << 1000 + i
          << "/config\"\noutput = \"/dev/null\"\n";
    }
  }
  std::string curlCmd = "curl -k -s -S --noproxy '*' -K '" + curlConfig + "'";

  std::vector<double> ours, theirs;
  std::vector<std::size_t> oursAccepts, theirsAccepts;
  for (int round = 0; round < rounds; ++round) {
    // A new client each round, so each round pays for its connection and TLS handshake as curl does.
    auto client = NewPveClient({{"pve1", node}}, "port-", "proto-", "name-", true, std::chrono::seconds(10));
    std::size_t before = server.accepts();
    std::size_t requestsBefore = server.requestCount();
    auto t0 = Clock::now();
    auto [info, err] = client->FindByMAC(wantMac);
    auto t1 = Clock::now();
    if (err || info.VMID != 1000 + kGuests - 1) {
      std::cerr << "FindByMAC failed: " << err.text() << "\n";
      return 1;
    }
    if (server.requestCount() - requestsBefore != kGuests + 1) {
      std::cerr << "unexpected request count\n";
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    oursAccepts.push_back(server.accepts() - before);

    before = server.accepts();
    requestsBefore = server.requestCount();
    t0 = Clock::now();
    int rc = std::system(curlCmd.c_str());
    t1 = Clock::now();
    if (rc != 0 || server.requestCount() - requestsBefore != kGuests + 1) {
      std::cerr << "curl failed (" << rc << ")\n";
      return 1;
    }
    theirs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirsAccepts.push_back(server.accepts() - before);
  }
  std::remove(curlConfig.c_str());

  double a = medianMs(ours), b = medianMs(theirs);
  std::printf("guests listed: %d, requests per search: %d, rounds: %d\n", kGuests, kGuests + 1, rounds);
  std::printf("FindByMAC (HTTPS, keep-alive): median %.1f ms, TCP connections per search: %zu\n", a,
              *std::max_element(oursAccepts.begin(), oursAccepts.end()));
  std::printf("curl -k, one invocation:       median %.1f ms, TCP connections per run:    %zu\n", b,
              *std::max_element(theirsAccepts.begin(), theirsAccepts.end()));
  std::printf("ratio FindByMAC / curl: %.2f (target <= 1.30)\n", a / b);
  return 0;
}
